// brain_sync_all_recorded: what one sync reports having written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "context/brain_sync.h"
#include "support/test_support.h"

namespace tavrin::context {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Points ANTIGRAVITY_KI_DIR at dir/ki for each test, so the knowledge item is written inside the
// temp folder. TearDown restores or unsets the previous value.
class BrainSyncRecorded : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into saved_ before setenv replaces it.
    if (const char* old = std::getenv("ANTIGRAVITY_KI_DIR")) saved_ = old;
    setenv("ANTIGRAVITY_KI_DIR", (dir / "ki").c_str(), 1);
    fs::create_directories(root);
  }
  void TearDown() override {
    saved_ ? setenv("ANTIGRAVITY_KI_DIR", saved_->c_str(), 1) : unsetenv("ANTIGRAVITY_KI_DIR");
  }
  // Linear search by exact path; returns nullptr when the sync did not report that file.
  const WrittenFile* find(const std::vector<WrittenFile>& files, const fs::path& path) {
    auto it = std::find_if(files.begin(), files.end(), [&](const WrittenFile& f) { return f.path == path; });
    return it == files.end() ? nullptr : &*it;
  }

  TempDir dir;
  fs::path root = dir / "project";

 private:
  std::optional<std::string> saved_;
};

TEST_F(BrainSyncRecorded, ReportsEveryFileWithTheBytesNowInIt) {
  write_text(root / ".cursorrules", "my own rule\n");
  auto files = brain_sync_all_recorded(root);
  for (const char* name : {"TAVRIN_CONTEXT.md", "CLAUDE.md", ".cursorrules"}) {
    const WrittenFile* f = find(files, root / name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->bytes, read_text(root / name)) << name;
  }
  EXPECT_NE(find(files, root / ".cursorrules")->bytes.find("my own rule"), std::string::npos);
  // The knowledge item is found under the folder set in SetUp, outside the project root.
  const WrittenFile* meta = find(files, dir / "ki/tavrin/metadata.json");
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->bytes, read_text(dir / "ki/tavrin/metadata.json"));
  EXPECT_EQ(files.size(), 6u);  // three in the root, three in the knowledge item
}

TEST_F(BrainSyncRecorded, LeavesOutWhatWasNotWritten) {
  // A .cursorrules that is not valid UTF-8 is not rewritten, so it must be missing from the
  // report. The other outputs are still written.
  write_text(root / ".cursorrules", std::string("\xff\xfe not text"));
  auto files = brain_sync_all_recorded(root);
  EXPECT_EQ(find(files, root / ".cursorrules"), nullptr);
  EXPECT_NE(find(files, root / "CLAUDE.md"), nullptr);
}

}  // namespace
}  // namespace tavrin::context
