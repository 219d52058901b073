#include "daemon/ground.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <string_view>
#include <system_error>
#include <utility>

#include "common/console.h"
#include "store/echo.h"
#include "store/manifest.h"
#include "store/shown.h"

namespace tavrin::daemon {

namespace fs = std::filesystem;

namespace {

fs::path data_folder(const fs::path& root) { return root / ".tavrin"; }

console::Styled command(std::string text) {
  return console::styled(std::move(text), console::Color::Cyan);
}

// The folder holds no project any more: its data folder went.
Error data_folder_gone(const fs::path& root) {
  return store::error_showing(
      "Watcher stopped: the project's data folder {} was removed or replaced (it held the index, "
      "the manifest and this watcher's lock)\n\nTo make {} a project again, run there:\n  {}",
      data_folder(root), root, command("tavrin init"));
}

Error root_gone(const fs::path& root) {
  return store::error_showing(
      "Watcher stopped: the project folder {} was moved or removed\n\nTo watch it where it is "
      "now, run there:\n  {}",
      root, command("tavrin watch"));
}

// What stands at a path, or the error of the look.
struct Seen {
  std::optional<FileIdentity> identity;
  int error = 0;
};

Seen seen_at(const fs::path& path) {
  Seen seen;
  seen.identity = file_identity(path, &seen.error);
  return seen;
}

// The error of a folder the daemon may not use as `mode` asks (0: it may).
int use_denied(const fs::path& folder, int mode) {
  if (::faccessat(AT_FDCWD, folder.c_str(), mode, AT_EACCESS) == 0) return 0;
  const int error = errno;
  return access_denied(error) ? error : 0;  // a read-only file system is met by the writes
}

// A folder of the ground as the log names it, and the use the daemon makes of it.
struct GroundFolder {
  std::string_view name;
  std::string_view use;
};
constexpr GroundFolder kRootFolder{"The project folder", "read"};
constexpr GroundFolder kDataFolder{"The project's data folder", "read or written"};

Ground::Look unreachable(const GroundFolder& what, const fs::path& folder, int error) {
  return {Ground::Standing::Unreachable,
          fmt::format("{} {} cannot be {} ({}): watching waits until it can", what.name,
                      store::shown_name(folder.native()), what.use,
                      std::generic_category().message(error))};
}

}  // namespace

Ground::Held::Held(const fs::path& folder)
    : fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
  if (fd.valid()) identity = file_identity(fd.get());
}

Ground::Ground(fs::path root)
    : root_(std::move(root)), root_folder_(root_), data_folder_(data_folder(root_)) {}

// Each folder is judged once it can be looked at: a folder that may not be read
// says nothing of whether what is below it went.
Result<Ground::Look> Ground::check(Clock::time_point now) {
  last_look_ = now;
  const Seen root = seen_at(root_);
  if (access_denied(root.error)) return unreachable(kRootFolder, root_, root.error);
  if (!root_folder_.identity || root.identity != root_folder_.identity) return fail(root_gone(root_));
  if (int error = use_denied(root_, R_OK | X_OK)) return unreachable(kRootFolder, root_, error);

  const fs::path data = data_folder(root_);
  const Seen folder = seen_at(data);
  if (access_denied(folder.error)) return unreachable(kRootFolder, root_, folder.error);
  if (!data_folder_.identity || folder.identity != data_folder_.identity)
    return fail(data_folder_gone(root_));
  if (int error = use_denied(data, R_OK | W_OK | X_OK)) return unreachable(kDataFolder, data, error);

  const fs::path manifest = store::manifest_path(root_);
  const Seen held = seen_at(manifest);
  if (access_denied(held.error)) return unreachable(kDataFolder, data, held.error);
  if (held.identity) {
    manifest_missing_since_.reset();
    return Look{};
  }
  if (!manifest_missing_since_) manifest_missing_since_ = now;
  if (now - *manifest_missing_since_ < kManifestRecheck) return Look{};
  return Look{Standing::ManifestMissing,
              fmt::format("The project's manifest {} is missing: watching goes on without it",
                          store::shown_name(manifest.native()))};
}

Ground::Clock::time_point Ground::next_look() const {
  if (manifest_missing_since_ && last_look_ < *manifest_missing_since_ + kManifestRecheck)
    return *manifest_missing_since_ + kManifestRecheck;
  return last_look_ + kLookEvery;
}

}  // namespace tavrin::daemon
