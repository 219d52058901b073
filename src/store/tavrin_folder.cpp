#include "store/tavrin_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.h"
#include "common/ids.h"
#include "common/log.h"
#include "store/utils.h"

namespace tavrin::store {

namespace {

constexpr std::string_view kLogTarget = "tavrin::workspace";

Result<bool> write_gitignore(const fs::path& root) {
  const fs::path folder = root / ".tavrin";
  const fs::path path = folder / ".gitignore";
  TRY_VOID(refuse_link_out(path, root));
  // The common case, a start in a project that has one, makes no temp file.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return fail_errno(errno);
  const fs::path temp = folder / (".gitignore." + new_uuid_v4() + ".tmp");
  if (!TRY(write_new_file(temp, kTavrinGitignore))) return fail_errno(EEXIST);
  // The name is taken only while it is free: a file the user made meanwhile stays.
  auto published = rename_no_replace(temp, path);
  if (!published || !*published) ::unlink(temp.c_str());
  return published;
}

}  // namespace

bool keep_out_of_git(const fs::path& root) {
  auto written = write_gitignore(root);
  if (written) return *written;
  log::warn(kLogTarget, "Could not write {}: {}", (root / ".tavrin" / ".gitignore").string(),
            written.error().message());
  return false;
}

fs::path staging_folder(const fs::path& root) {
  fs::path folder = root / ".tavrin";
  std::error_code ec;
  if (!fs::is_directory(folder, ec) || !lies_inside(folder, root)) return {};
  return folder;
}

}  // namespace tavrin::store
