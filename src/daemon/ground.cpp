#include "daemon/ground.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <utility>

#include "store/manifest.h"
#include "store/shown.h"

namespace tavrin::daemon {

namespace fs = std::filesystem;

namespace {

fs::path data_folder(const fs::path& root) { return root / ".tavrin"; }

std::string shown(const fs::path& path) { return store::shown_name(path.native()); }

// The folder holds no project any more; `what` went.
Error project_gone(const fs::path& root, const std::string& what) {
  return Error::format(
      "Watcher stopped: {}\n\nTo make {} a project again, run there:\n  tavrin init",
      what, shown(root));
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
  if (!root_folder_.still_at(root_))
    return fail("Watcher stopped: the project folder {} was moved or removed\n\nTo watch it where it "
                "is now, run there:\n  tavrin watch",
                shown(root_));
  if (!data_folder_.still_at(data_folder(root_)))
    return fail(project_gone(
        root_, fmt::format("the project's data folder {} was removed or replaced (it held the index, "
                           "the manifest and this watcher's lock)",
                           shown(data_folder(root_)))));
  if (file_identity(store::manifest_path(root_))) {
    manifest_missing_since_.reset();
    return {};
  }
  if (!manifest_missing_since_) manifest_missing_since_ = now;
  if (now - *manifest_missing_since_ < kManifestRecheck) return {};
  return fail(project_gone(
      root_, fmt::format("the project's manifest {} was removed",
                         shown(store::manifest_path(root_)))));
}

Ground::Clock::time_point Ground::next_look() const {
  if (manifest_missing_since_) return *manifest_missing_since_ + kManifestRecheck;
  return last_look_ + kLookEvery;
}

}  // namespace tavrin::daemon
