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
    for (std::string_view suffix : kSqliteSideFiles) free = free && !taken(sqlite_side_file(kept, suffix));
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

// Sets the file examined aside, found damaged as `damage` says.
Result<std::optional<SetAsideIndex>> set_aside(const fs::path& index,
                                               const std::optional<FileIdentity>& examined,
                                               std::string damage) {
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
      (void)rename_no_replace(sqlite_side_file(kept, suffix), sqlite_side_file(index, suffix));
    return fail(std::move(error));
  };
  for (std::string_view suffix : kSqliteSideFiles) {
    const fs::path side = sqlite_side_file(index, suffix);
    if (!taken(side)) continue;
    if (auto done = move_aside(side, sqlite_side_file(kept, suffix), index); !done)
      return moved_back(std::move(done).error());
    moved.push_back(suffix);
  }
  if (auto done = move_aside(index, kept, index); !done) return moved_back(std::move(done).error());
  (void)fsync_path(folder);
  log::debug(kLogTarget, "Set the damaged index aside ({}): {}", damage, file_path_text(kept));
  return SetAsideIndex{kept, std::move(damage)};
}

// FTS5's own examination of the full-text index, against the units it is built
// from too (rank 1), and its rebuild from them.
constexpr Sql kCheckFullText =
    "INSERT INTO memory_fts(memory_fts, rank) VALUES('integrity-check', 1)";
constexpr Sql kRebuildFullText = "INSERT INTO memory_fts(memory_fts) VALUES('rebuild')";

// SQLite's words when the statement, run on a connection of its own, meets damage;
// none when it works. Fails for anything else: a lock, an I/O error, no such table.
Result<std::optional<std::string>> damage_met(const fs::path& index, Sql statement) {
  auto pool = TRY(open_local_index(index, OpenMode::ReadWrite));
  auto done = pool.exec(statement);
  if (done) return std::nullopt;
  if (pool.damage_seen()) return std::optional<std::string>(done.error().message());
  return fail(std::move(done).error());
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
  return set_aside(index, examined, std::move(**damage));
}

Result<std::optional<MendedIndex>> mend_damaged_index(const fs::path& root) {
  if (auto aside = TRY(set_aside_damaged_index(root))) return MendedIndex{std::move(*aside)};
  // The b-trees are sound (or the file is gone, or cannot be examined): what SQLite
  // met may be in the full-text index, which quick_check does not read.
  const fs::path index = local_index_path(root);
  const std::optional<FileIdentity> examined = file_identity(index);
  if (!examined || !refuse_link_out(index, root)) return std::nullopt;
  auto unknown = [&](Error error) -> Result<std::optional<MendedIndex>> {
    if (is_busy_error(error)) return fail(std::move(error));
    log::debug(kLogTarget, "Cannot examine the full-text index of {}: {}", file_path_text(index),
               error.full());
    return std::nullopt;
  };
  auto found = damage_met(index, kCheckFullText);
  if (!found) return unknown(std::move(found).error());
  if (!*found) return std::nullopt;
  auto rebuilt = damage_met(index, kRebuildFullText);
  if (!rebuilt) return unknown(std::move(rebuilt).error());
  if (*rebuilt) {
    // The units it is built from cannot be read either: no rebuild can mend that.
    auto aside = TRY(set_aside(index, examined, std::move(**rebuilt)));
    if (!aside) return std::nullopt;
    return MendedIndex{std::move(*aside)};
  }
  log::debug(kLogTarget, "Rebuilt the damaged full-text index ({}) of {}", **found,
             file_path_text(index));
  return MendedIndex{RebuiltFullText{std::move(**found)}};
}

std::string set_aside_notice(const SetAsideIndex& aside) {
  return fmt::format(
      "The index was damaged ({}): it is kept as {} (with the commits it recorded) and a new "
      "one is built from the files on disk",
      shown_line(aside.damage), shown_name(aside.kept.native()));
}

std::string mended_notice(const MendedIndex& mended) {
  if (const auto* aside = std::get_if<SetAsideIndex>(&mended)) return set_aside_notice(*aside);
  return fmt::format(
      "The full-text index was damaged ({}): it was rebuilt from the units the index holds",
      shown_line(std::get<RebuiltFullText>(mended).damage));
}

bool is_set_aside_index(const fs::path& path) {
  return path.filename().string().starts_with(kKeptPrefix);
}

}  // namespace tavrin::store
