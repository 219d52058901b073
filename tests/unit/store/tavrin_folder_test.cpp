#include "store/tavrin_folder.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// Where a file at the root is staged: only in a .tavrin folder that is the project's
// own. Before `init`, or with a .tavrin that is no folder or leads out of the project,
// the temp goes beside the file as it always did.
TEST(StagingFolder, OnlyAFolderInsideTheProject) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& root, const fs::path& outside)> make;
    bool staged;
  };
  const Case cases[] = {
      {"no .tavrin yet", [](const fs::path&, const fs::path&) {}, false},
      {"a folder", [](const fs::path& root, const fs::path&) { fs::create_directory(root / ".tavrin"); },
       true},
      {"a regular file", [](const fs::path& root, const fs::path&) { write_text(root / ".tavrin", "x"); },
       false},
      {"a link to a folder inside",
       [](const fs::path& root, const fs::path&) {
         fs::create_directory(root / "meta");
         fs::create_directory_symlink(root / "meta", root / ".tavrin");
       },
       true},
      {"a link to a folder outside",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directory_symlink(outside, root / ".tavrin");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path root = dir / "proj", outside = dir / "elsewhere";
    fs::create_directories(root);
    fs::create_directories(outside);
    c.make(root, outside);
    EXPECT_EQ(staging_folder(root), c.staged ? root / ".tavrin" : fs::path());
  }
}

// The file is made once, and whatever stands at its name afterwards is left alone; no
// temp file stays behind either way.
TEST(KeepOutOfGit, WritesItsFileOnceAndNeverReplacesOne) {
  TempDir dir;
  const fs::path root = dir / "proj", ignore = root / ".tavrin" / ".gitignore";
  fs::create_directories(root / ".tavrin");
  EXPECT_TRUE(keep_out_of_git(root));
  EXPECT_EQ(test::read_text(ignore), kTavrinGitignore);
  write_text(ignore, "");
  EXPECT_FALSE(keep_out_of_git(root));
  EXPECT_EQ(test::read_text(ignore), "");
  fs::remove(ignore);
  fs::create_symlink(root / "missing", ignore);
  EXPECT_FALSE(keep_out_of_git(root)) << "a dangling link is the user's too";
  EXPECT_FALSE(fs::exists(root / "missing"));
  fs::remove(ignore);
  fs::remove_all(root / ".tavrin");
  EXPECT_FALSE(keep_out_of_git(root)) << "no folder to write in";
  size_t entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) entries += !e.path().empty();
  EXPECT_EQ(entries, 0u);
}

}  // namespace
}  // namespace tavrin::store
