#include "daemon/ground.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <utility>

#include "common/console.h"
#include "store/echo.h"
#include "store/manifest.h"

namespace tavrin::daemon {

namespace fs = std::filesystem;

namespace {

fs::path data_folder(const fs::path& root) { return root / ".tavrin"; }

console::Styled command(std::string text) {
  return console::styled(std::move(text), console::Color::Cyan);
}

// The folder holds no project any more: its data folder, or the manifest in it, went.
Error data_folder_gone(const fs::path& root) {
  return store::error_showing(
      "Watcher stopped: the project's data folder {} was removed or replaced (it held the index, "
      "the manifest and this watcher's lock)\n\nTo make {} a project again, run there:\n  {}",
      data_folder(root), root, command("tavrin init"));
}

Error manifest_gone(const fs::path& root) {
  return store::error_showing(
      "Watcher stopped: the project's manifest {} was removed\n\nTo make {} a project again, "
      "run there:\n  {}",
      store::manifest_path(root), root, command("tavrin init"));
}

Error root_gone(const fs::path& root) {
  return store::error_showing(
      "Watcher stopped: the project folder {} was moved or removed\n\nTo watch it where it is "
      "now, run there:\n  {}",
      root, command("tavrin watch"));
}

}  // namespace

Ground::Held::Held(const fs::path& folder)
    : fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
  struct stat st {};
  if (fd.valid() && ::fstat(fd.get(), &st) == 0)
    identity = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool Ground::Held::still_at(const fs::path& folder) const {
  return identity && file_identity(folder) == identity;
}

Ground::Ground(fs::path root)
    : root_(std::move(root)), root_folder_(root_), data_folder_(data_folder(root_)) {}

Result<void> Ground::check(Clock::time_point now) {
  last_look_ = now;
  if (!root_folder_.still_at(root_)) return fail(root_gone(root_));
  if (!data_folder_.still_at(data_folder(root_))) return fail(data_folder_gone(root_));
  if (file_identity(store::manifest_path(root_))) {
    manifest_missing_since_.reset();
    return {};
  }
  if (!manifest_missing_since_) manifest_missing_since_ = now;
  if (now - *manifest_missing_since_ < kManifestRecheck) return {};
  return fail(manifest_gone(root_));
}

Ground::Clock::time_point Ground::next_look() const {
  if (manifest_missing_since_) return *manifest_missing_since_ + kManifestRecheck;
  return last_look_ + kLookEvery;
}

}  // namespace tavrin::daemon
