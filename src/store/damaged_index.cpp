#include "store/damaged_index.h"

#include <fcntl.h>
#include <sys/file.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/log.h"
#include "common/time.h"
#include "store/busy_retry.h"
#include "store/database.h"
#include "store/local_index.h"
#include "store/shown.h"
#include "store/utils.h"

namespace tavrin::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tavrin::search";
constexpr std::string_view kKeptPrefix = "index.sqlite.damaged-";
// The files SQLite keeps beside a database, named after it; moved before the file.
constexpr std::array<std::string_view, 3> kSideFiles{"-journal", "-wal", "-shm"};

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

// Anything at the path, a dangling link included; a path that cannot be examined
// counts as taken.
bool taken(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// A free name for the file and each of its side files.
fs::path free_kept_name(const fs::path& folder) {
  const std::string stem = std::string(kKeptPrefix) + format_utc(now_utc(), "%Y%m%d_%H%M%S");
  for (int n = 1;; ++n) {
    fs::path kept = folder / (n == 1 ? stem : fmt::format("{}-{}", stem, n));
    bool free = !taken(kept);
    for (std::string_view suffix : kSideFiles) free = free && !taken(with_suffix(kept, suffix));
    if (free) return kept;
  }
}

Result<void> move_aside(const fs::path& from, const fs::path& to, const fs::path& index) {
  auto moved = rename_no_replace(from, to);
  if (moved && *moved) return {};
  Error cause = moved ? Error::from_errno(EEXIST) : std::move(moved).error();
  return fail(std::move(cause).context(
      fmt::format("Cannot set the damaged index aside: {}", file_path_text(index))));
}

}  // namespace

Result<std::optional<SetAsideIndex>> set_aside_damaged_index(const fs::path& root) {
  const fs::path index = local_index_path(root);
  const std::optional<FileIdentity> examined = file_identity(index);
  if (!examined) return std::nullopt;
  // An index that leads out of the project is not this project's to move.
  if (!refuse_link_out(index, root)) return std::nullopt;
  auto damage = find_damage(index, kBusyTimeoutShort);
  if (!damage) {
    if (is_busy_error(damage.error())) return fail(std::move(damage).error());
    log::debug(kLogTarget, "Cannot examine {}: {}", file_path_text(index), damage.error().full());
    return std::nullopt;
  }
  if (!*damage) return std::nullopt;

  // One process at a time moves files of this folder aside, and only the file it
  // examined: another may have set it aside and made a new index meanwhile.
  const fs::path folder = index.parent_path();
  UniqueFd lock{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  while (lock.valid() && ::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  if (file_identity(index) != examined) return std::nullopt;
  const fs::path kept = free_kept_name(folder);
  std::vector<std::string_view> moved;
  auto moved_back = [&](Error error) {
    // A journal never stays apart from its file: what went ahead comes back.
    for (std::string_view suffix : moved)
      (void)rename_no_replace(with_suffix(kept, suffix), with_suffix(index, suffix));
    return fail(std::move(error));
  };
  for (std::string_view suffix : kSideFiles) {
    const fs::path side = with_suffix(index, suffix);
    if (!taken(side)) continue;
    if (auto done = move_aside(side, with_suffix(kept, suffix), index); !done)
      return moved_back(std::move(done).error());
    moved.push_back(suffix);
  }
  if (auto done = move_aside(index, kept, index); !done) return moved_back(std::move(done).error());
  (void)fsync_path(folder);
  log::debug(kLogTarget, "Set the damaged index aside ({}): {}", **damage, file_path_text(kept));
  return SetAsideIndex{kept, std::move(**damage)};
}

std::string set_aside_notice(const SetAsideIndex& aside) {
  return fmt::format(
      "The index was damaged ({}): it is kept as {} (with the commits it recorded) and a new "
      "one is built from the files on disk",
      shown_line(aside.damage), shown_name(aside.kept.native()));
}

bool is_set_aside_index(const fs::path& path) {
  return path.filename().string().starts_with(kKeptPrefix);
}

}  // namespace tavrin::store
