/*
 * Tests LinkTargets, which records symbolic links passed to note() and answers links_to(path) with
 * every noted link whose resolved target is that path or lies below it. Each test builds real
 * links in a fresh temporary folder, notes them, and queries through a helper that joins the path
 * to the canonical root. Results come back sorted by path, whatever order the links were noted in.
 * Noting a path again replaces what was recorded for it.
 */
#include "daemon/link_targets.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tavrin::daemon {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

class LinkTargetsTest : public ::testing::Test {
 protected:
  // Queries take absolute paths, so the helper joins each relative name to the canonical root.
  std::vector<fs::path> links_to(const char* rel) const { return links.links_to(root / rel); }
  std::vector<fs::path> paths(std::initializer_list<const char*> rels) const {
    std::vector<fs::path> out;
    for (const char* rel : rels) out.push_back(root / rel);
    return out;
  }

  TempDir dir;
  // dir is declared before root, so it already exists when canonical() runs. Links are compared by
  // resolved paths, so expected paths must be built from an already-resolved root to match.
  fs::path root = fs::canonical(dir.path());
  LinkTargets links;
};

TEST_F(LinkTargetsTest, AChangeOfATargetOrAFolderAboveItNamesItsLinks) {
  write_text(root / "src/real.py", "x = 1\n");
  fs::create_directories(root / "other");
  fs::create_symlink("real.py", root / "src/same_folder.py");
  fs::create_symlink("../src/real.py", root / "other/up.py");
  fs::create_symlink(root / "src/real.py", root / "absolute.py");
  for (const char* link : {"src/same_folder.py", "other/up.py", "absolute.py", "src/real.py"})
    links.note(root / link);
  EXPECT_EQ(links.size(), 3u);  // a regular file is no link

  const auto all = paths({"absolute.py", "other/up.py", "src/same_folder.py"});
  EXPECT_EQ(links_to("src/real.py"), all);
  EXPECT_EQ(links_to("src"), all);  // a folder removed or moved away
  // A name that only extends the target's name, such as real.py.bak, is not below it.
  EXPECT_TRUE(links_to("src/real.py.bak").empty());
  // "sr" is a text prefix of "src" but not a folder above it, so matching works on whole path
  // components.
  EXPECT_TRUE(links_to("sr").empty());
  EXPECT_TRUE(links_to("src/same_folder.py").empty());  // the link's own change is its own
}

TEST_F(LinkTargetsTest, FollowsChainsFoldersBehindLinksAndMissingTargets) {
  write_text(root / "data/real/file.py", "x = 1\n");
  fs::create_directory_symlink("real", root / "data/alias_dir");
  fs::create_symlink("data/alias_dir/file.py", root / "through_dir.py");  // resolved: data/real/file.py
  fs::create_symlink("through_dir.py", root / "chain.py");                // a link to a link
  fs::create_symlink("later.py", root / "dangling.py");                   // nothing there yet
  for (const char* link : {"through_dir.py", "chain.py", "dangling.py"}) links.note(root / link);

  // chain.py reaches the file through through_dir.py and then through the folder link alias_dir,
  // so both links name it.
  EXPECT_EQ(links_to("data/real/file.py"), paths({"chain.py", "through_dir.py"}));
  EXPECT_EQ(links_to("data/alias_dir"), paths({"chain.py", "through_dir.py"}));  // the folder link
  // Every hop of a chain counts. chain.py points at the link through_dir.py, so a change to that
  // link alone names chain.py.
  EXPECT_EQ(links_to("through_dir.py"), paths({"chain.py"}));
  EXPECT_EQ(links_to("later.py"), paths({"dangling.py"}));  // a file appearing there counts
}

TEST_F(LinkTargetsTest, ALinkNotedAgainLeadsOnlyWhereItLeadsNow) {
  write_text(root / "a.py", "a = 1\n");
  write_text(root / "b.py", "b = 1\n");
  fs::create_symlink("a.py", root / "l.py");
  links.note(root / "l.py");
  EXPECT_EQ(links_to("a.py"), paths({"l.py"}));

  fs::remove(root / "l.py");
  fs::create_symlink("b.py", root / "l.py");
  links.note(root / "l.py");
  // The second note() drops the old target a.py rather than adding b.py beside it.
  EXPECT_TRUE(links_to("a.py").empty());
  EXPECT_EQ(links_to("b.py"), paths({"l.py"}));

  fs::remove(root / "l.py");
  write_text(root / "l.py", "now a file\n");
  links.note(root / "l.py");
  EXPECT_TRUE(links_to("b.py").empty());
  // Noting a path that is now a regular file forgets it as a link.
  EXPECT_EQ(links.size(), 0u);

  fs::create_symlink("loop.py", root / "loop.py");  // a link to itself ends
  links.note(root / "loop.py");
  // A self-referencing link is still recorded; noting it neither fails nor keeps resolving.
  EXPECT_EQ(links.size(), 1u);
}

}  // namespace
}  // namespace tavrin::daemon
