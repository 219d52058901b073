#include "store/utils.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "common/console.h"
#include "common/fs.h"
#include "platform/process.h"
#include "common/ids.h"
#include "common/log.h"
#include "common/time.h"
#include "store/damaged_index.h"
#include "store/echo.h"
#include "store/sqlite_backup.h"

namespace tavrin::store {

namespace fs = std::filesystem;

namespace {

bool holds_tavrin_folder(const fs::path& candidate) {
  std::error_code ec;
  return fs::is_directory(candidate / ".tavrin", ec);  // follows links; unreadable → no
}

Result<void> copy_entry(const fs::directory_entry& entry, const fs::file_status& st, const fs::path& to) {
  std::error_code ec;
  const std::string failed = fmt::format("Copy failed: {} → {}", entry.path().string(), to.string());
  if (fs::is_symlink(st)) {
    // An earlier backup in the same second may have left the link already.
    if (fs::is_symlink(fs::symlink_status(to, ec))) fs::remove(to, ec);
    fs::copy_symlink(entry.path(), to, ec);
    if (ec) return fail(write_error(ec, to).context(failed));
    return {};
  }
  if (!fs::is_regular_file(st)) {
    // Opening a pipe would block the copy for good; such entries are not data.
    log::debug("tavrin::utils", "Skipping special file in copy: {}", entry.path().string());
    return {};
  }
  // The copy replaces a file at `to`; the system's own copy would call a full disk
  // an I/O error.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return fail(Error::from_errno(errno).context(failed));
  return with_context(copy_regular_file(entry.path(), to, static_cast<unsigned>(st.permissions()) & 0777),
                      failed);
}

// True when nothing is at `path` any more.
bool gone(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

std::optional<fs::path> find_project_root(const fs::path& start) {
  fs::path candidate = start;
  for (;;) {
    if (holds_tavrin_folder(candidate)) return candidate.empty() ? fs::path(".") : candidate;
    if (candidate.empty()) return std::nullopt;
    fs::path parent = candidate.parent_path();
    if (parent == candidate) return std::nullopt;  // the file-system root
    candidate = std::move(parent);
  }
}

Result<fs::path> require_project_root() {
  fs::path cwd = TRY(current_dir());
  if (auto root = find_project_root(cwd)) return *root;
  using console::Color;
  return fail(error_showing(
      "No Tavrin project detected in current directory or parents.\n\nTo start a new "
      "project:\n  {}\n\nOr switch to an existing project:\n  {}",
      console::styled("tavrin init", Color::Cyan),
      console::styled("tavrin switch <name>", Color::Cyan)));
}

Error no_project_upward_error(const fs::path& start) {
  return error_showing("No .tavrin/ folder found upward from {}", start);
}

Result<void> create_dir_all_async(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_directories reports success for an existing non-folder on some paths;
  // the folder must really be there afterwards.
  if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
  if (ec) return fail(write_error(ec, dir).context(fmt::format("Failed to create directory: {}", dir.string())));
  return {};
}

Result<std::string> hash_file(const fs::path& file) {
  Sha256 digest;
  TRY_VOID_CTX(read_file_chunks(file, [&digest](std::string_view bytes) { digest.update(bytes); }),
               "Failed to read file for hashing: {}", file.string());
  return digest.hex_digest();
}

namespace {

// What a backup copies differently from a plain copy: a live database goes through
// SQLite's online backup (its journal is not needed then), a temp file of a save
// in progress or killed is not data, and a damaged index set aside is kept where it
// is (SQLite could not copy it: every backup would fail).
enum class CopyKind { Plain, Backup };

bool left_out_of_backup(const fs::directory_entry& entry, const fs::file_status& st) {
  if (!fs::is_regular_file(st)) return false;
  return entry.path().filename().string().ends_with(".tmp") ||
         is_database_side_file(entry.path()) || is_set_aside_index(entry.path());
}

Result<void> copy_tree(const fs::path& source, const fs::path& target, CopyKind kind);

Result<void> copy_listed(const fs::directory_entry& entry, const fs::path& to, CopyKind kind) {
  std::error_code ec;
  const fs::file_status st = entry.symlink_status(ec);
  if (ec)
    return fail(Error::from_error_code(ec).context(fmt::format("Cannot read {}", entry.path().string())));
  if (fs::is_directory(st)) return copy_tree(entry.path(), to, kind);
  if (kind == CopyKind::Backup && left_out_of_backup(entry, st)) return {};
  if (kind == CopyKind::Backup && fs::is_regular_file(st) && is_sqlite_database(entry.path()))
    return backup_database(entry.path(), to);
  return copy_entry(entry, st, to);
}

Result<void> copy_tree(const fs::path& source, const fs::path& target, CopyKind kind) {
  TRY_VOID(create_dir_all_async(target));
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec)
    return fail(Error::from_error_code(ec).context(
        fmt::format("Cannot read dir: {}", source.string())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const fs::path name = entry.path().filename();
    if (name == "backups") continue;
    auto copied = copy_listed(entry, target / name, kind);
    // What went since the listing is not part of the copy: a database's side files
    // above all, which SQLite removes as the copy of the database closes it.
    if (!copied && gone(entry.path())) {
      log::debug("tavrin::utils", "Gone before it was copied: {}", entry.path().string());
      continue;
    }
    TRY_VOID(copied);
  }
  if (ec)
    return fail(Error::from_error_code(ec).context(
        fmt::format("Cannot read dir: {}", source.string())));
  return {};
}

// A backup is built in a folder of this name, "<prefix><pid>_<random>", and renamed
// to its "backup_<time>" name once complete, so a backup killed half-way never
// looks like a whole one. The leading dot keeps it apart from every backup name.
constexpr std::string_view kPartialBackupPrefix = ".partial_backup_";

// Removes what killed backups left behind: only folders of the name above whose
// process is gone (a running backup of another process keeps its folder).
void remove_partial_backups(const fs::path& backups) {
  std::error_code ec;
  for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPartialBackupPrefix)) continue;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string rest = name.substr(kPartialBackupPrefix.size());
    char* after = nullptr;
    const long pid = std::strtol(rest.c_str(), &after, 10);
    if (pid <= 0 || after == rest.c_str() || *after != '_') continue;
    if (pid > UINT32_MAX || platform::pid_is_running(static_cast<uint32_t>(pid)) ||
        pid == ::getpid())
      continue;
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
    if (rm_ec)
      log::warn("tavrin::utils", "Could not remove the unfinished backup {}: {}", it->path().string(),
                rm_ec.message());
  }
}

Result<fs::path> make_partial_backup_folder(const fs::path& backups) {
  const std::string stem = fmt::format("{}{}_", kPartialBackupPrefix, ::getpid());
  for (;;) {
    fs::path folder = backups / (stem + new_uuid_v4().substr(0, 8));
    if (::mkdir(folder.c_str(), 0755) == 0) return folder;
    if (errno != EEXIST)
      return fail(write_error(errno, folder).context(fmt::format("Failed to create directory: {}", folder.string())));
  }
}

// Gives the complete backup `built` its own name: "backup_<time>", or
// "backup_<time>_2", "_3", ... when an earlier backup in the same second (of any
// process) has the name already. The rename never replaces an existing folder.
Result<fs::path> publish_backup(const fs::path& built, const fs::path& backups) {
  const std::string stem = "backup_" + format_utc(now_utc(), "%Y%m%d_%H%M%S");
  for (int n = 1;; ++n) {
    fs::path folder = backups / (n == 1 ? stem : fmt::format("{}_{}", stem, n));
    auto moved = rename_no_replace(built, folder);
    if (!moved)
      return fail(std::move(moved).error().context(
          fmt::format("Failed to create directory: {}", folder.string())));
    if (*moved) return folder;
  }
}

}  // namespace

Result<void> copy_dir_recursive(const fs::path& source, const fs::path& target) {
  return copy_tree(source, target, CopyKind::Plain);
}

Result<fs::path> backup_workspace(const fs::path& root) {
  const fs::path tavrin = root / ".tavrin";
  // Copies of the project's memory never land outside it through a link.
  TRY_VOID(refuse_link_out(tavrin / "backups", root));
  TRY_VOID(create_dir_all_async(tavrin / "backups"));
  remove_partial_backups(tavrin / "backups");
  const fs::path partial = TRY(make_partial_backup_folder(tavrin / "backups"));
  if (auto copied = copy_tree(tavrin, partial, CopyKind::Backup); !copied) {
    std::error_code ec;
    fs::remove_all(partial, ec);
    return fail(copied.error());
  }
  const fs::path folder = TRY(publish_backup(partial, tavrin / "backups"));
  log::info("tavrin::utils", "Backup created at: {}", folder.string());
  console::print("  {} Backup → {}\n", console::styled("✓", console::Color::Green),
                 console::styled(folder.string()).dimmed());
  return folder;
}

fs::path resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) p = path;
  // Links are followed one at a time so that a dangling one still shows where it
  // points; 40 hops is the kernel's own limit for a chain of links.
  for (int hop = 0; hop < 40; ++hop) {
    fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
    if (ec) parent = p.parent_path();
    p = parent / p.filename();
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    fs::path link = fs::read_symlink(p, ec);
    if (ec) break;
    p = link.is_absolute() ? link : parent / link;
  }
  return p.lexically_normal();
}

bool lies_inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  fs::path rel = resolved_path(path).lexically_relative(base);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

Result<void> refuse_link_out(const fs::path& path, const fs::path& root) {
  if (lies_inside(path, root)) return {};
  const fs::path target = resolved_path(path);
  std::error_code ec;
  fs::path plain = fs::absolute(path, ec);
  if (ec) plain = path;
  if (target == plain.lexically_normal()) return {};  // no link on the way
  return fail("{} is a symbolic link to {}, outside the project; not followed", path.string(),
              target.string());
}

void warn_if_not_regular(std::string_view target, const fs::path& path) {
  const auto kind = irregular_file_kind(path);
  if (kind && *kind != "a folder")
    log::warn(target, "{} is {}, not a regular file; not read", path.string(), *kind);
}

void warn_once(std::string_view target, const Error& refusal, std::string_view goes_on) {
  static std::mutex mutex;
  static std::set<std::string> told;
  std::string text = refusal.full();
  {
    std::lock_guard lock(mutex);
    if (!told.insert(text).second) return;
  }
  log::warn(target, "{}; {}", text, goes_on);
}

std::string format_age(int64_t seconds) {
  if (seconds < 60) return fmt::format("{}s ago", seconds);
  if (seconds < 3600) return fmt::format("{}m ago", seconds / 60);
  if (seconds < 86400) return fmt::format("{}h ago", seconds / 3600);
  return fmt::format("{}d ago", seconds / 86400);
}

}  // namespace tavrin::store
