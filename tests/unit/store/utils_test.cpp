/*
 * Tests the store's project helpers: finding the project root upward from a start folder, making
 * folders, hashing files, backing up the .tavrin folder, copying trees, refusing links that lead
 * out of the project, and formatting ages. Each test builds its own files under a TempDir. The
 * working directory and the console's color setting are shared by every test, so CwdGuard and the
 * explicit set_color_enabled(std::nullopt) calls put them back. The backup tests capture stdout
 * because backup_workspace prints a result line.
 */
#include "store/utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "common/console.h"
#include "common/ids.h"
#include "store/config.h"
#include "store/database.h"
#include "store/local_index.h"
#include "store/manifest.h"
#include "support/test_support.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using test::read_text;
using test::TempDir;
using test::write_text;

// Changes the working directory for one test and puts it back.
class CwdGuard {
 public:
  // The current directory is saved before it is changed, so the destructor can restore it even
  // when an ASSERT ends the test early; a directory left changed would break the relative-path
  // tests that follow.
  explicit CwdGuard(const fs::path& to) : saved_(fs::current_path()) { fs::current_path(to); }
  ~CwdGuard() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// dir/proj/.tavrin, dir/proj/a/b, dir/plain/x, dir/fake/.tavrin (a file),
// dir/linked/.tavrin -> dir/proj/.tavrin
class ProjectTree : public ::testing::Test {
 protected:
  // Builds the cases find_project_root must tell apart: a real project with nested folders, a tree
  // with no marker, a .tavrin that is a regular file, and a .tavrin that is a directory link into
  // the real project's .tavrin.
  void SetUp() override {
    fs::create_directories(dir_ / "proj" / ".tavrin");
    fs::create_directories(dir_ / "proj" / "a" / "b");
    fs::create_directories(dir_ / "plain" / "x");
    fs::create_directories(dir_ / "fake" / "sub");
    write_text(dir_ / "fake" / ".tavrin", "");
    fs::create_directories(dir_ / "linked" / "sub");
    fs::create_directory_symlink(dir_ / "proj" / ".tavrin", dir_ / "linked" / ".tavrin");
  }
  fs::path at(const std::string& rel) const { return dir_ / rel; }

  TempDir dir_;
};

// The expected root is the nearest folder, the start itself included, that holds a .tavrin which
// is a folder. Starting inside proj/.tavrin still gives proj. A regular file named .tavrin is
// passed over. linked/sub gives linked rather than proj, so a linked .tavrin counts where it
// stands and is not resolved to its target.
TEST_F(ProjectTree, FindsTheNearestRootUpward) {
  struct Case {
    std::string start;
    std::optional<std::string> root;
  };
  for (const Case& c : std::vector<Case>{{"proj/a/b", "proj"},
                                         {"proj/a", "proj"},
                                         {"proj", "proj"},
                                         {"proj/.tavrin", "proj"},
                                         {"plain/x", std::nullopt},
                                         {"fake/sub", std::nullopt},
                                         {"linked/sub", "linked"}}) {
    auto found = find_project_root(at(c.start));
    if (c.root) {
      EXPECT_EQ(found, std::optional<fs::path>(at(*c.root))) << c.start;
    } else {
      EXPECT_EQ(found, std::nullopt) << c.start;
    }
  }
}

// A relative start is searched without leaving the current directory, and the root comes back
// relative. From proj, both "a/b" and "." give ".". From proj/a, the same searches stop before
// reaching proj, and only the absolute start finds it.
TEST_F(ProjectTree, RelativeStartStopsAtTheCurrentDirectory) {
  {
    CwdGuard cwd(at("proj"));
    EXPECT_EQ(find_project_root("a/b"), std::optional<fs::path>("."));
    EXPECT_EQ(find_project_root("."), std::optional<fs::path>("."));
  }
  {
    // The project lies above the current directory: a relative search never goes there.
    CwdGuard cwd(at("proj/a"));
    EXPECT_EQ(find_project_root("b"), std::nullopt);
    EXPECT_EQ(find_project_root("."), std::nullopt);
    EXPECT_EQ(find_project_root(at("proj/a")), std::optional<fs::path>(at("proj")));
  }
}

TEST_F(ProjectTree, RequireProjectRootUsesTheCurrentDirectory) {
  // Color is off so the whole message can be compared exactly. The later block turns color on to
  // check that the command is wrapped in escape codes, and the closing call clears the override so
  // later tests see the default.
  console::set_color_enabled(false);
  {
    CwdGuard cwd(at("proj/a/b"));
    // require_project_root takes no start path; it searches from the current directory, so the
    // guard above decides what it finds.
    auto root = require_project_root();
    ASSERT_TRUE(root) << root.error().full();
    EXPECT_EQ(*root, at("proj"));
  }
  {
    CwdGuard cwd(at("plain/x"));
    auto root = require_project_root();
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message(),
              "No Tavrin project detected in current directory or parents.\n\n"
              "To start a new project:\n  tavrin init\n\n"
              "Or switch to an existing project:\n  tavrin switch <name>");
  }
  console::set_color_enabled(true);
  {
    CwdGuard cwd(at("plain/x"));
    auto root = require_project_root();
    ASSERT_FALSE(root);
    EXPECT_THAT(root.error().message(), HasSubstr("\x1b[36mtavrin init\x1b[0m"));
  }
  console::set_color_enabled(std::nullopt);
}

// The start path is quoted as given, relative and unresolved.
TEST(NoProjectUpwardError, NamesTheStartFolder) {
  EXPECT_EQ(no_project_upward_error("some/dir").message(),
            "No .tavrin/ folder found upward from some/dir");
}

// Making a folder that already exists succeeds again. A regular file at the path, or a file where
// a parent folder must be, fails with a message naming the path, and the second entry of the error
// chain carries the OS error.
TEST(CreateDirAll, CreatesParentsAcceptsExistingRefusesAFile) {
  TempDir dir;
  ASSERT_TRUE(create_dir_all_async(dir / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_TRUE(create_dir_all_async(dir / "a" / "b"));
  write_text(dir / "file", "x");
  for (const fs::path& p : {dir / "file", dir / "file" / "sub"}) {
    auto r = create_dir_all_async(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "Failed to create directory: " + p.string());
    EXPECT_THAT(r.error().chain().at(1), HasSubstr("os error"));
  }
}

TEST(HashFile, HashesBytesAndNamesUnreadableFiles) {
  TempDir dir;
  write_text(dir / "empty", "");
  write_text(dir / "abc", "abc");
  write_text(dir / "binary", std::string("\0\xff\n", 3));
  EXPECT_EQ(hash_file(dir / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_file(dir / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Larger than one read buffer.
  std::string big(200000, 'x');
  write_text(dir / "big", big);
  // The 200000-byte file spans more than one read buffer, so matching sha256_hex of the same
  // string shows that every chunk is fed into the hash, not only the first.
  EXPECT_EQ(hash_file(dir / "big").value(), sha256_hex(big));
  // A missing file and a directory both fail to read, and each gives the same message naming its
  // path.
  for (const fs::path& p : {dir / "missing", dir.path()}) {
    auto r = hash_file(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "Failed to read file for hashing: " + p.string());
  }
}

// Lists every entry below root relative to it, folders with a trailing slash and links as "name ->
// target". Recursion stops at links, so a linked folder's contents do not appear, and the set
// shows whether a copy kept its links as links.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) rel += " -> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) rel += "/";
    out.insert(rel);
    if (it->is_symlink()) it.disable_recursion_pending();
  }
  return out;
}

// The .tavrin tree is copied into .tavrin/backups/backup_<date>_<time>. Any entry named backups is
// left out at any depth, folder or file alike, so conversations/deep is kept but empty. The
// directory link is copied as a link that still points outside.
TEST(Backup, CopiesTavrinWithoutAnyBackupsEntry) {
  TempDir dir;
  fs::path tavrin = dir / ".tavrin";
  write_text(tavrin / "tavrin_manifest.json", "{}");
  write_text(tavrin / "conversations" / "one.md", "# one");
  write_text(tavrin / "conversations" / "backups" / "hidden.md", "no");
  write_text(tavrin / "conversations" / "deep" / "backups", "a file named backups");
  write_text(tavrin / "backups" / "backup_20000101_000000" / "old.json", "old");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", tavrin / "outside-link");

  console::set_color_enabled(false);
  ::testing::internal::CaptureStdout();
  auto folder = backup_workspace(dir.path());
  std::string out = ::testing::internal::GetCapturedStdout();
  console::set_color_enabled(std::nullopt);
  ASSERT_TRUE(folder) << folder.error().full();

  EXPECT_EQ(folder->parent_path(), tavrin / "backups");
  EXPECT_THAT(folder->filename().string(), MatchesRegex("backup_[0-9]{8}_[0-9]{6}"));
  // With color off, the printed line is plain text holding the check mark, the arrow and the new
  // folder's path.
  EXPECT_EQ(out, "  ✓ Backup → " + folder->string() + "\n");
  EXPECT_EQ(tree_of(*folder),
            (std::set<std::string>{"tavrin_manifest.json", "conversations/", "conversations/one.md",
                                   "conversations/deep/",
                                   "outside-link -> " + (dir / "outside").string()}));
  EXPECT_EQ(read_text(*folder / "conversations" / "one.md"), "# one");
}

// When .tavrin/backups is a link to a folder outside the project, the backup fails before writing
// anything, and the outside folder stays empty.
TEST(Backup, ABackupsFolderLinkedOutOfTheProjectIsRefused) {
  TempDir dir;
  const fs::path root = dir / "proj";
  write_text(root / ".tavrin" / "tavrin_manifest.json", "{}");
  fs::create_directories(dir / "public");
  fs::create_directory_symlink(dir / "public", root / ".tavrin" / "backups");
  auto folder = backup_workspace(root);
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().message(), HasSubstr("outside the project; not followed"));
  EXPECT_TRUE(fs::is_empty(dir / "public"));
}

// Three backups in a row may fall within the same second. The optional _N suffix lets each take a
// folder of its own, and a set size of three shows no folder was reused.
TEST(Backup, EveryBackupGetsAFolderOfItsOwn) {
  TempDir dir;
  write_text(dir / ".tavrin" / "tavrin_manifest.json", "{}");
  std::set<fs::path> folders;
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {  // well within one second, mostly
    auto folder = backup_workspace(dir.path());
    ASSERT_TRUE(folder) << folder.error().full();
    folders.insert(*folder);
    EXPECT_THAT(folder->filename().string(), MatchesRegex("backup_[0-9]{8}_[0-9]{6}(_[0-9]+)?"));
    EXPECT_EQ(read_text(*folder / "tavrin_manifest.json"), "{}");
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(folders.size(), 3u);
}

// The database is copied through a SQLite connection, so the copy opens read-only and still holds
// its row. The database's -journal file and the .tmp save files are left out, while the
// conversations folder remains. notes-journal is kept, since no database by that name stands
// beside it.
TEST(Backup, DatabasesAreCopiedOnlineAndTempFilesLeftOut) {
  TempDir dir;
  const fs::path tavrin = dir / ".tavrin";
  fs::create_directories(tavrin);
  {
    auto db = Connection::open(tavrin / "index.sqlite");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept');"));
  }
  // A journal beside the database, and temp files of saves.
  write_text(tavrin / "index.sqlite-journal", "");
  write_text(tavrin / ("tavrin_manifest.json." + new_uuid_v4() + ".tmp"), "half");
  write_text(tavrin / "conversations" / "note.md.tmp", "half");
  write_text(tavrin / "notes-journal", "not a database's journal");
  ::testing::internal::CaptureStdout();
  auto folder = backup_workspace(dir.path());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(folder) << folder.error().full();
  EXPECT_EQ(tree_of(*folder), (std::set<std::string>{"index.sqlite", "conversations/", "notes-journal"}));
  auto copy = Connection::open(*folder / "index.sqlite", {.mode = OpenMode::ReadOnly});
  ASSERT_TRUE(copy);
  auto row = copy->query_one("SELECT v FROM t");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text(0), "kept");
}

// With no .tavrin folder the call still succeeds and makes an empty backup folder.
TEST(Backup, WithoutTavrinFolderMakesAnEmptyBackup) {
  TempDir dir;
  ::testing::internal::CaptureStdout();
  auto folder = backup_workspace(dir.path());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(folder) << folder.error().full();
  EXPECT_TRUE(fs::is_directory(*folder));
  EXPECT_TRUE(fs::is_empty(*folder));
}

// Copying into an existing target overwrites changed files and adds new ones. The link src/self
// points at its own folder; it is copied as a link, not followed, so the copy does not descend
// into itself.
TEST(Backup, SecondCopyIntoTheSameFolderOverwritesAndAdds) {
  TempDir dir;
  write_text(dir / "src" / "a.txt", "first");
  fs::create_directory_symlink(dir / "src", dir / "src" / "self");
  ASSERT_TRUE(copy_dir_recursive(dir / "src", dir / "dst"));
  write_text(dir / "src" / "a.txt", "second");
  write_text(dir / "src" / "b.txt", "new");
  auto again = copy_dir_recursive(dir / "src", dir / "dst");
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(read_text(dir / "dst" / "a.txt"), "second");
  EXPECT_EQ(read_text(dir / "dst" / "b.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(dir / "dst" / "self"));
}

// symlink_status checks that nothing at all was made at the pipe's name, not even a link.
TEST(Backup, SkipsPipes) {
  TempDir dir;
  write_text(dir / "src" / "a.txt", "a");
  ASSERT_EQ(::mkfifo((dir / "src" / "pipe").c_str(), 0644), 0);
  ASSERT_TRUE(copy_dir_recursive(dir / "src", dir / "dst"));
  EXPECT_TRUE(fs::exists(dir / "dst" / "a.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst" / "pipe")));
}

// Each failure names its paths. A missing source fails at the listing, after the target folder has
// already been made. A folder standing in the way of a file copy fails as source → target. A
// regular file given as the target fails when the folder is created.
TEST(Backup, CopyErrorsNameTheirPaths) {
  TempDir dir;
  auto missing = copy_dir_recursive(dir / "nope", dir / "dst");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Cannot read dir: " + (dir / "nope").string());
  EXPECT_TRUE(fs::is_directory(dir / "dst")) << "the target is made before the listing";

  write_text(dir / "src" / "a.txt", "a");
  fs::create_directories(dir / "dst2" / "a.txt" / "in-the-way");
  auto blocked = copy_dir_recursive(dir / "src", dir / "dst2");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Copy failed: " + (dir / "src" / "a.txt").string() + " → " +
                                           (dir / "dst2" / "a.txt").string());

  write_text(dir / "target-file", "");
  auto no_target = copy_dir_recursive(dir / "src", dir / "target-file");
  ASSERT_FALSE(no_target);
  EXPECT_EQ(no_target.error().message(),
            "Failed to create directory: " + (dir / "target-file").string());
}

// Files of a project reached through a link are read while the link stays inside the
// project, never when it leads out: the manifest, the index and Tavrin.toml alike.
TEST(ProjectFiles, LinksLeadingOutOfTheProjectAreNotFollowed) {
  // refuse_link_out lets through paths that are not links, that do not exist, or that link inside
  // root. It refuses links whose target lies outside, dangling ones included, and paths reached
  // through a folder linked outside.
  TempDir dir;
  const fs::path root = dir / "proj";
  const fs::path outside = dir / "outside";
  fs::create_directories(root / ".tavrin");
  const std::string credentials = "aws_secret_access_key = marker-4417\n";
  write_text(outside / "credentials", credentials);
  write_text(outside / "Tavrin.toml", "profile = \"claude\"\n");
  write_text(root / "conf" / "Tavrin.toml", "profile = \"openai\"\n");
  fs::create_symlink(outside / "credentials", root / "out");
  fs::create_symlink(outside / "missing", root / "dangling-out");
  fs::create_symlink(root / "conf" / "Tavrin.toml", root / "in");
  fs::create_directory_symlink(outside, root / "dir-out");
  struct Case {
    fs::path path;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{{root / "not-there", false},
                                         {root / "conf" / "Tavrin.toml", false},
                                         {root / "in", false},
                                         {root / "out", true},
                                         {root / "dangling-out", true},
                                         {root / "dir-out" / "credentials", true}})
    EXPECT_EQ(!refuse_link_out(c.path, root), c.refused) << c.path;
  EXPECT_EQ(refuse_link_out(root / "out", root).error().message(),
            (root / "out").string() + " is a symbolic link to " + (outside / "credentials").string() +
                ", outside the project; not followed");

  // With the manifest linked outside, loading it, keeping it as damaged and saving over it all
  // fail, and the link stays a link instead of being replaced by a regular file.
  fs::create_symlink(outside / "credentials", manifest_path(root));
  auto loaded = load_manifest(root);
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().full(), HasSubstr("outside the project; not followed"));
  EXPECT_FALSE(keep_damaged_manifest(root));
  EXPECT_FALSE(save_manifest(new_manifest("proj", root, "rust"), root));
  EXPECT_TRUE(fs::is_symlink(manifest_path(root)));

  // The index path is linked to a real database elsewhere. Applying the schema through either
  // entry point must fail, and that database must still hold only its one table.
  auto other = DatabasePool::open(outside / "other.sqlite", {});
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("CREATE TABLE kept(x)"));
  fs::create_symlink(outside / "other.sqlite", local_index_path(root));
  EXPECT_FALSE(apply_local_schema(root));
  EXPECT_FALSE(SharedLocalIndex(root).acquire(SharedLocalIndex::SchemaUse::Apply));
  auto tables = other->query_one("SELECT COUNT(*) FROM sqlite_master");
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->int64(0), 1) << "no schema applied to a database elsewhere";

  // A Tavrin.toml linked outside is not read, so its profile is not used. The same name linked
  // inside the project is read. At the end the outside credentials file is unchanged.
  fs::create_symlink(outside / "Tavrin.toml", root / "Tavrin.toml");
  EXPECT_EQ(load_brain_config(root).profile, "antigravity");
  fs::remove(root / "Tavrin.toml");
  fs::create_symlink(root / "conf" / "Tavrin.toml", root / "Tavrin.toml");
  EXPECT_EQ(load_brain_config(root).profile, "openai");
  EXPECT_EQ(read_text(outside / "credentials"), credentials);
}

// Seconds are shown in the largest unit that reaches one, truncated: 3599 gives 59m, 86399 gives
// 23h and 864005 gives 10d. Zero and negative inputs stay in seconds.
TEST(FormatAge, UsesTheLargestWholeUnit) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{-5, "-5s ago"},
                                         {0, "0s ago"},
                                         {59, "59s ago"},
                                         {60, "1m ago"},
                                         {3599, "59m ago"},
                                         {3600, "1h ago"},
                                         {86399, "23h ago"},
                                         {86400, "1d ago"},
                                         {10 * 86400 + 5, "10d ago"}}) {
    EXPECT_EQ(format_age(c.seconds), c.text) << c.seconds;
  }
}

}  // namespace
}  // namespace tavrin::store
