#include "daemon/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "support/test_support.h"

namespace tavrin::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_text;

// ---------------------------------------------------------------------------
// Classification

struct ClassifyCase {
  const char* name;
  const char* below;
  std::optional<ChangeKind> reported;
  std::optional<ChangeKind> expected;
};

class ClassifyPath : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyPath, GivesTheKindOrDropsThePath) {
  const auto& c = GetParam();
  EXPECT_EQ(classify_path(c.below, c.reported), c.expected) << c.below;
}

constexpr auto M = ChangeKind::Modified;
constexpr auto C = ChangeKind::Created;
constexpr auto R = ChangeKind::Removed;
constexpr auto Commit = ChangeKind::GitCommit;
constexpr auto Branch = ChangeKind::BranchSwitch;
constexpr std::optional<ChangeKind> None;

INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyPath,
    ::testing::Values(
        ClassifyCase{"OrdinaryFile", "/src/main.rs", M, M},
        ClassifyCase{"CreatedFile", "/src/new.rs", C, C},
        ClassifyCase{"RemovedFile", "/src/old.rs", R, R},
        ClassifyCase{"NothingReported", "/src/main.rs", None, None},
        ClassifyCase{"BuildOutput", "/target/debug/app", M, None},
        ClassifyCase{"NestedBuildOutput", "/crates/a/target/debug/app", M, None},
        ClassifyCase{"WindowsBuildOutput", "\\target\\debug\\app.exe", M, None},
        ClassifyCase{"NameContainingTarget", "/src/target.rs", M, M},
        ClassifyCase{"GitObjects", "/.git/objects/ab/cdef", M, None},
        ClassifyCase{"WindowsGitObjects", "C:\\p\\.git\\objects\\ab", M, None},
        ClassifyCase{"TempFile", "/src/main.rs.tmp", M, None},
        ClassifyCase{"OwnManifest", "/.tavrin/tavrin_manifest.json", M, None},
        ClassifyCase{"OwnIndex", "/.tavrin/index.sqlite", M, None},
        ClassifyCase{"OwnFolderItself", "/.tavrin", C, None},
        ClassifyCase{"NestedProjectBackups", "/sub/.tavrin/backups/x", M, None},
        ClassifyCase{"NestedProjectManifest", "/sub/.tavrin/tavrin_manifest.json", M, M},
        ClassifyCase{"NodeModules", "/node_modules/x/index.js", M, M},
        ClassifyCase{"LockFile", "/Cargo.lock", M, M},
        ClassifyCase{"CommitMessage", "/.git/COMMIT_EDITMSG", M, Commit},
        ClassifyCase{"CommitMessageRemoved", "/.git/COMMIT_EDITMSG", R, Commit},
        ClassifyCase{"CommitMessageNothingReported", "/.git/COMMIT_EDITMSG", None, Commit},
        ClassifyCase{"BranchRefMovedIntoPlace", "/.git/refs/heads/main", M, Commit},
        ClassifyCase{"NestedBranchRef", "/.git/refs/heads/feature/x", M, Commit},
        ClassifyCase{"BranchRefLock", "/.git/refs/heads/main.lock", M, None},
        ClassifyCase{"RemoteRef", "/.git/refs/remotes/origin/main", M, None},
        ClassifyCase{"NestedRepositoryBranchRef", "/vendor/lib/.git/refs/heads/main", M, None},
        ClassifyCase{"Reflog", "/.git/logs/HEAD", M, None},
        ClassifyCase{"Head", "/.git/HEAD", M, Branch},
        ClassifyCase{"HeadNothingReported", "/.git/HEAD", None, Branch},
        ClassifyCase{"WindowsHead", "C:\\p\\.git\\HEAD", M, Branch},
        ClassifyCase{"NestedRepositoryHead", "/vendor/lib/.git/HEAD", M, Branch},
        ClassifyCase{"GitIndex", "/.git/index", M, None},
        ClassifyCase{"HeadLock", "/.git/HEAD.lock", R, None},
        ClassifyCase{"BranchReflog", "/.git/logs/refs/heads/main", M, None},
        ClassifyCase{"NestedRepositoryIndex", "/vendor/lib/.git/index", M, None},
        ClassifyCase{"RepositoryExcludeFile", "/.git/info/exclude", M, M},
        ClassifyCase{"RepositoryExcludeFileRemoved", "/.git/info/exclude", R, R},
        ClassifyCase{"RepositoryExcludeEditorCopy", "/.git/info/exclude~", M, None},
        ClassifyCase{"RepositoryInfoRefs", "/.git/info/refs", M, None},
        ClassifyCase{"NestedRepositoryExcludeFile", "/vendor/lib/.git/info/exclude", M, None},
        ClassifyCase{"GitFileOfAWorktree", "/.git", M, M},
        ClassifyCase{"FileNamedLikeGit", "/docs/.gitignore", M, M}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextBelowRoot, KeepsTheLeadingSeparatorAndOnlyTheRootsOwnPart) {
  EXPECT_EQ(text_below_root("/home/target/p", "/home/target/p/src/a.rs"), "/src/a.rs");
  EXPECT_EQ(text_below_root("/p/", "/p/src/a.rs"), "/src/a.rs");
  EXPECT_EQ(text_below_root("/p", "/p"), "/");
  EXPECT_EQ(text_below_root("/p", "/pq/a.rs"), "/pq/a.rs");  // not below: the whole path
  EXPECT_EQ(text_below_root("/", "/a.rs"), "/a.rs");
  EXPECT_EQ(text_below_root("/p", fs::path("/p/bad\xff.rs")), "/bad\xEF\xBF\xBD.rs");
  // A root below a folder named "target" does not drop the project's files.
  EXPECT_EQ(classify_path(text_below_root("/w/target/p", "/w/target/p/src/a.rs"), M), M);
}

TEST(WatchesFolder, LeavesOutFoldersWhoseEventsWouldAllBeDropped) {
  for (const char* watched : {"/", "/src", "/node_modules", "/.git", "/.git/refs", "/.git/refs/heads",
                              "/.git/refs/heads/feature", "/.git/info", "/sub/.git", "/src/target.d",
                              "/sub/.tavrin"})
    EXPECT_TRUE(watches_folder(watched)) << watched;
  for (const char* skipped : {"/.tavrin", "/.tavrin/backups", "/target", "/a/target/debug",
                              "/.git/objects", "/.git/logs", "/.git/refs/tags", "/.git/refs/headsx",
                              "/sub/.git/refs", "/sub/.git/info", "/.git/info/x", "/sub/.tavrin/backups"})
    EXPECT_FALSE(watches_folder(skipped)) << skipped;
}

// A path in one of the repository's git folders is named as git names it, as if
// that folder were the root's own .git; of a linked worktree's common folder only
// what every checkout shares counts.
TEST(ClassifiedText, NamesGitFoldersPathsAsTheRootsOwnGit) {
  const store::GitFolders worktree{"/r/target/.git/worktrees/wt", "/r/target/.git"};
  const store::GitFolders plain{"/p/.git", "/p/.git"};
  const struct {
    const char* root;
    std::optional<store::GitFolders> git;
    const char* path;
    std::optional<std::string> text;
  } cases[] = {
      {"/w/wt", worktree, "/w/wt/src/a.rs", "/src/a.rs"},
      {"/w/wt", worktree, "/w/wt/.git", "/.git"},
      {"/w/wt", worktree, "/r/target/.git/worktrees/wt", "/.git"},
      {"/w/wt", worktree, "/r/target/.git/worktrees/wt/HEAD", "/.git/HEAD"},
      {"/w/wt", worktree, "/r/target/.git/worktrees/wt/logs/HEAD", "/.git/logs/HEAD"},
      {"/w/wt", worktree, "/r/target/.git/worktrees/wt/COMMIT_EDITMSG", "/.git/COMMIT_EDITMSG"},
      {"/w/wt", worktree, "/r/target/.git/worktrees/wt/index", "/.git/index"},
      {"/w/wt", worktree, "/r/target/.git", "/.git"},
      {"/w/wt", worktree, "/r/target/.git/refs/heads/feature/x", "/.git/refs/heads/feature/x"},
      {"/w/wt", worktree, "/r/target/.git/info/exclude", "/.git/info/exclude"},
      // The main worktree's own files, and the other worktrees'.
      {"/w/wt", worktree, "/r/target/.git/HEAD", std::nullopt},
      {"/w/wt", worktree, "/r/target/.git/COMMIT_EDITMSG", std::nullopt},
      {"/w/wt", worktree, "/r/target/.git/logs/HEAD", std::nullopt},
      {"/w/wt", worktree, "/r/target/.git/logs", std::nullopt},
      {"/w/wt", worktree, "/r/target/.git/worktrees/other/HEAD", std::nullopt},
      {"/w/wt", worktree, "/r/target/.git/worktrees", std::nullopt},
      {"/w/wt", worktree, "/r/target/.git/objects/ab", std::nullopt},
      {"/w/wt", worktree, "/r/target/.gitx/HEAD", "/r/target/.gitx/HEAD"},
      // A plain checkout: as the root's text; a project in a subfolder of one.
      {"/p", plain, "/p/.git/HEAD", "/.git/HEAD"},
      {"/p", plain, "/p/.git/logs/refs/heads/main", "/.git/logs/refs/heads/main"},
      {"/p", plain, "/p/src/a.rs", "/src/a.rs"},
      {"/p/sub", plain, "/p/.git/refs/heads/main", "/.git/refs/heads/main"},
      {"/p/sub", plain, "/p/.git/HEAD", "/.git/HEAD"},
      {"/p", std::nullopt, "/p/.git/HEAD", "/.git/HEAD"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classified_text(c.root, c.git, c.path), c.text) << c.root << " " << c.path;
  // The worktree's own HEAD and branches are events; the main worktree's HEAD is none.
  EXPECT_EQ(classify_path(*classified_text("/w/wt", worktree, "/r/target/.git/worktrees/wt/HEAD"), M), Branch);
  EXPECT_EQ(classify_path(*classified_text("/w/wt", worktree, "/r/target/.git/refs/heads/main"), M), Commit);
}

// ---------------------------------------------------------------------------
// Throttle

class ThrottleTest : public ::testing::Test {
 protected:
  Throttle::Clock::time_point t0 = Throttle::Clock::time_point(std::chrono::hours(1));
  Throttle::Clock::time_point at(std::chrono::milliseconds ms) { return t0 + ms; }
  static WatchEvent ev(const char* path, ChangeKind kind = M) { return WatchEvent{path, kind}; }
};

TEST_F(ThrottleTest, PassesTheFirstEventAndHoldsThoseWithinTheWindow) {
  Throttle t(300ms);
  EXPECT_TRUE(t.offer(ev("/p/a"), at(0ms)));
  EXPECT_FALSE(t.offer(ev("/p/a"), at(100ms)));
  EXPECT_FALSE(t.offer(ev("/p/a"), at(300ms)));  // equal to the window: still within
  EXPECT_TRUE(t.take_due(at(300ms)).empty());
  // The held change comes out once more than the window has passed.
  auto due = t.next_due();
  ASSERT_TRUE(due);
  EXPECT_GT(*due, at(300ms));
  EXPECT_LE(*due, at(301ms));
  EXPECT_EQ(t.take_due(at(301ms)), std::vector<WatchEvent>{ev("/p/a")});
  EXPECT_FALSE(t.next_due());
}

TEST_F(ThrottleTest, AHeldEventDoesNotMoveTheWindow) {
  Throttle t(300ms);
  ASSERT_TRUE(t.offer(ev("/p/a"), at(0ms)));
  EXPECT_FALSE(t.offer(ev("/p/a"), at(200ms)));
  // 350 ms after the last passed event: passes at once and the held one is absorbed.
  auto passed = t.offer(ev("/p/a"), at(350ms));
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, ev("/p/a"));
  EXPECT_FALSE(t.next_due());
  // The window now runs from 350 ms.
  EXPECT_FALSE(t.offer(ev("/p/a"), at(600ms)));
  EXPECT_TRUE(t.offer(ev("/p/b"), at(600ms)));  // per path
}

TEST_F(ThrottleTest, ReleasesTheLatestKindOfABurstInHoldingOrder) {
  Throttle t(300ms);
  ASSERT_TRUE(t.offer(ev("/p/a", C), at(0ms)));
  ASSERT_TRUE(t.offer(ev("/p/b"), at(10ms)));
  EXPECT_FALSE(t.offer(ev("/p/b"), at(50ms)));
  EXPECT_FALSE(t.offer(ev("/p/a", M), at(100ms)));
  EXPECT_FALSE(t.offer(ev("/p/a", R), at(150ms)));  // modified, then removed: the removal counts
  EXPECT_EQ(t.take_due(at(305ms)), std::vector<WatchEvent>{ev("/p/a", R)});
  EXPECT_EQ(t.take_due(at(400ms)), std::vector<WatchEvent>{ev("/p/b")});
  EXPECT_TRUE(t.take_due(at(10s)).empty());
}

TEST_F(ThrottleTest, ZeroWindowHoldsOnlyASimultaneousEvent) {
  Throttle t(0ms);
  EXPECT_TRUE(t.offer(ev("/p/a"), at(0ms)));
  EXPECT_TRUE(t.offer(ev("/p/a"), at(1ms)));
  EXPECT_FALSE(t.offer(ev("/p/a"), at(1ms)));
  EXPECT_EQ(t.take_due(at(2ms)).size(), 1u);
}

TEST_F(ThrottleTest, AClockGoingBackCountsAsNoTimePassed) {
  Throttle t(300ms);
  ASSERT_TRUE(t.offer(ev("/p/a"), at(1000ms)));
  EXPECT_FALSE(t.offer(ev("/p/a"), at(500ms)));
}

TEST_F(ThrottleTest, ForgetsOnlyPathsWhoseWindowHasRunOut) {
  Throttle t(300ms);
  for (int i = 0; i < 5000; ++i) t.offer(ev(("/p/f" + std::to_string(i)).c_str()), at(0ms));
  ASSERT_FALSE(t.offer(ev("/p/f1"), at(100ms)));  // held: must survive pruning
  t.offer(ev("/p/late"), at(1s));
  EXPECT_LT(t.tracked_paths(), 10u);
  EXPECT_EQ(t.take_due(at(2s)), std::vector<WatchEvent>{ev("/p/f1")});
}

// ---------------------------------------------------------------------------
// Channel

TEST(EventChannel, SendWaitsWhileFullAndKeepsTheOrder) {
  EventChannel channel(2);
  ASSERT_TRUE(channel.send({"/a", M}));
  ASSERT_TRUE(channel.send({"/b", M}));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    channel.send({"/c", M});
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(channel.receive()->path, "/a");
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(channel.receive()->path, "/b");
  EXPECT_EQ(channel.receive()->path, "/c");
  EXPECT_FALSE(channel.try_receive());
}

TEST(EventChannel, CloseEndsWaitersButQueuedEventsStayReadable) {
  EventChannel channel(1);
  ASSERT_TRUE(channel.send({"/a", M}));
  std::thread sender([&] { EXPECT_FALSE(channel.send({"/b", M})); });
  std::this_thread::sleep_for(20ms);
  channel.close();
  sender.join();
  EXPECT_EQ(channel.receive()->path, "/a");
  EXPECT_FALSE(channel.receive());
  EXPECT_FALSE(channel.send({"/c", M}));
}

TEST(EventChannel, ARescanRequestNeverWaitsComesFirstAndMergesWithPendingOnes) {
  EventChannel channel(1);
  ASSERT_TRUE(channel.send({"/a", M}));
  channel.request_rescan("/root");  // the channel is full: no wait
  channel.request_rescan("/root");
  EXPECT_EQ(channel.receive(), (WatchEvent{"/root", ChangeKind::Rescan}));
  EXPECT_EQ(channel.receive(), (WatchEvent{"/a", M}));
  EXPECT_FALSE(channel.try_receive());
  // Requests for two folders make one rescan of the nearest folder that holds both.
  const struct {
    std::vector<fs::path> requested;
    fs::path rescanned;
  } merges[] = {
      {{"/root/src/a", "/root/src/b/c"}, "/root/src"},
      {{"/root/src/a", "/root/src/a/b"}, "/root/src/a"},
      {{"/root/src", "/root/lib", "/root/src/a"}, "/root"},
  };
  for (const auto& merge : merges) {
    for (const auto& folder : merge.requested) channel.request_rescan(folder);
    EXPECT_EQ(channel.receive(), (WatchEvent{merge.rescanned, ChangeKind::Rescan}));
    EXPECT_FALSE(channel.try_receive());
  }
  // A receiver already waiting is woken by the request.
  std::thread requester([&] {
    std::this_thread::sleep_for(20ms);
    channel.request_rescan("/root");
  });
  EXPECT_EQ(channel.receive_for(5s), (WatchEvent{"/root", ChangeKind::Rescan}));
  requester.join();
  EXPECT_FALSE(channel.closed());
  channel.close();
  EXPECT_TRUE(channel.closed());
}

// A wake ends a wait that nothing else would end, once, and never goes before
// an event that is queued.
TEST(EventChannel, AWakeEndsTheReceiversWaitWithoutAnEvent) {
  EventChannel channel;
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    channel.wake();
  });
  EXPECT_EQ(channel.receive(), std::nullopt);  // would wait for good without the wake
  waker.join();
  EXPECT_FALSE(channel.closed());

  channel.wake();
  ASSERT_TRUE(channel.send({"/a", M}));
  EXPECT_EQ(channel.receive(), (WatchEvent{"/a", M}));
  EXPECT_EQ(channel.try_receive(), std::nullopt);  // the wake, taken
  ASSERT_TRUE(channel.send({"/b", M}));
  EXPECT_EQ(channel.receive(), (WatchEvent{"/b", M}));
  channel.close();
}

// ---------------------------------------------------------------------------
// The watcher on a real folder

class FileWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(dir.path());
    fs::create_directories(root / ".tavrin");
    fs::create_directories(root / "src");
  }
  void start(std::chrono::milliseconds debounce = 0ms) {
    auto w = FileWatcher::start(root, channel, debounce);
    ASSERT_TRUE(w) << w.error().full();
    watcher = std::move(*w);
  }
  void TearDown() override {
    channel->close();
    if (watcher) watcher->stop();
  }
  // Events until none arrives for `quiet`.
  std::vector<WatchEvent> drain(std::chrono::milliseconds quiet = 300ms) {
    std::vector<WatchEvent> out;
    while (auto e = channel->receive_for(quiet)) out.push_back(*e);
    return out;
  }
  std::optional<WatchEvent> next() { return channel->receive_for(5s); }

  TempDir dir;
  fs::path root;
  std::shared_ptr<EventChannel> channel = std::make_shared<EventChannel>();
  std::unique_ptr<FileWatcher> watcher;
};

TEST_F(FileWatcherTest, ReportsFinishedWritesRenamesAndRemovals) {
  start();
  write_text(root / "src/a.rs", "fn a() {}\n");
  EXPECT_EQ(next(), (WatchEvent{root / "src/a.rs", C}));
  write_text(root / "src/a.rs", "fn a() { 1 }\n");
  EXPECT_EQ(next(), (WatchEvent{root / "src/a.rs", M}));
  write_text(root / "src/b.rs.tmp", "fn b() {}\n");
  fs::rename(root / "src/b.rs.tmp", root / "src/b.rs");  // the temp name is dropped
  EXPECT_EQ(next(), (WatchEvent{root / "src/b.rs", M}));
  fs::rename(root / "src/b.rs", root / "src/c.rs");
  EXPECT_EQ(next(), (WatchEvent{root / "src/b.rs", R}));
  EXPECT_EQ(next(), (WatchEvent{root / "src/c.rs", M}));
  fs::remove(root / "src/c.rs");
  EXPECT_EQ(next(), (WatchEvent{root / "src/c.rs", R}));
  EXPECT_TRUE(drain().empty());
}

TEST_F(FileWatcherTest, DropsTheProjectsOwnFolderAndBuildOutput) {
  fs::create_directories(root / "target/debug");
  start();
  EXPECT_EQ(watcher->watched_folders(), 2u);  // the root and src
  write_text(root / ".tavrin/tavrin_manifest.json", "{}");
  write_text(root / "target/debug/app", "binary");
  fs::create_directories(root / ".tavrin/backups/b1");
  write_text(root / "src/kept.rs", "");
  EXPECT_EQ(drain(), (std::vector<WatchEvent>{{root / "src/kept.rs", C}}));
}

TEST_F(FileWatcherTest, WatchesAndScansFoldersThatAppearLater) {
  start();
  // Made elsewhere and moved in whole: its files were never seen being written.
  TempDir outside;
  write_text(outside / "pkg/deep/x.py", "def x(): pass\n");
  fs::rename(outside / "pkg", root / "pkg");
  fs::create_directories(root / "new/inner");
  write_text(root / "new/inner/y.rs", "fn y() {}\n");
  auto events = drain();
  EXPECT_NE(std::find(events.begin(), events.end(), WatchEvent{root / "pkg/deep/x.py", C}), events.end());
  bool saw_y = std::any_of(events.begin(), events.end(),
                           [&](const WatchEvent& e) { return e.path == root / "new/inner/y.rs"; });
  EXPECT_TRUE(saw_y);
  // Once watched, later writes arrive too.
  write_text(root / "pkg/deep/x.py", "def x(): return 1\n");
  EXPECT_EQ(next(), (WatchEvent{root / "pkg/deep/x.py", M}));
}

TEST_F(FileWatcherTest, FolderMovedAwayIsNoLongerReported) {
  fs::create_directories(root / "gone");
  start();
  TempDir outside;
  fs::rename(root / "gone", outside / "gone");
  write_text(outside / "gone/a.rs", "fn a() {}\n");
  // The folder's own removal stands for the files it took along; nothing written
  // in its new place is reported.
  EXPECT_EQ(drain(), (std::vector<WatchEvent>{{root / "gone", ChangeKind::Removed}}));
  EXPECT_EQ(watcher->watched_folders(), 2u);
}

TEST_F(FileWatcherTest, ThrottlesABurstAndReportsItsLastChange) {
  start(1000ms);
  write_text(root / "src/a.rs", "1");
  EXPECT_EQ(next(), (WatchEvent{root / "src/a.rs", C}));
  // Within the window (the kernel may merge the two into one notification).
  write_text(root / "src/a.rs", "2");
  write_text(root / "src/a.rs", "3");
  auto held = next();  // once the window has run out
  EXPECT_EQ(held, (WatchEvent{root / "src/a.rs", M}));
  EXPECT_TRUE(drain().empty());
}

TEST_F(FileWatcherTest, GitFolderYieldsCommitAndBranchEventsOnly) {
  fs::create_directories(root / ".git/logs");
  fs::create_directories(root / ".git/refs/heads");
  start();
  write_text(root / ".git/index", "x");
  write_text(root / ".git/logs/HEAD", "line\n");
  write_text(root / ".git/COMMIT_EDITMSG", "msg\n");
  write_text(root / ".git/refs/heads/main.lock", "x");
  fs::rename(root / ".git/refs/heads/main.lock", root / ".git/refs/heads/main");
  write_text(root / ".git/HEAD.lock", "ref: refs/heads/other\n");
  fs::rename(root / ".git/HEAD.lock", root / ".git/HEAD");
  // A branch folder made later (feature/...) is watched as it appears.
  fs::create_directories(root / ".git/refs/heads/feature");
  write_text(root / ".git/refs/heads/feature/x", "y");
  auto events = drain();
  // The new folder's scan and its file's write may both report the file.
  events.erase(std::unique(events.begin(), events.end()), events.end());
  EXPECT_EQ(events, (std::vector<WatchEvent>{{root / ".git/COMMIT_EDITMSG", Commit},
                                             {root / ".git/refs/heads/main", Commit},
                                             {root / ".git/HEAD", Branch},
                                             {root / ".git/refs/heads/feature/x", Commit}}));
}

// A linked worktree keeps HEAD and the commit message in a git folder of its
// own and its branches in the repository's common one, both outside the
// worktree: both are watched, and of the common folder only what the worktree
// shares. A commit in the main worktree moves a shared branch alone.
TEST(FileWatcherWorktree, WatchesItsOwnGitFolderAndTheSharedBranches) {
  TempDir dir;
  const fs::path repo = fs::canonical(dir.path()) / "repo";
  test::git_init(repo);
  write_text(repo / "a.rs", "fn a() {}\n");
  test::git(repo, {"add", "a.rs"});
  test::git(repo, {"commit", "-q", "-m", "first"});
  const fs::path wt = repo.parent_path() / "wt";
  test::git(repo, {"worktree", "add", "-q", wt.string(), "-b", "feature"});
  const fs::path own = repo / ".git/worktrees/wt";
  auto channel = std::make_shared<EventChannel>();
  auto started = FileWatcher::start(wt, channel, 0ms);
  ASSERT_TRUE(started) << started.error().full();
  std::unique_ptr<FileWatcher> watcher = std::move(*started);
  auto drain = [&] {
    std::vector<WatchEvent> out;
    while (auto e = channel->receive_for(500ms)) out.push_back(*e);
    return out;
  };
  auto holds = [](const std::vector<WatchEvent>& events, const WatchEvent& wanted) {
    return std::find(events.begin(), events.end(), wanted) != events.end();
  };

  write_text(wt / "b.rs", "fn b() {}\n");
  test::git(wt, {"add", "b.rs"});
  test::git(wt, {"commit", "-q", "-m", "in the worktree"});
  auto events = drain();
  for (const WatchEvent& wanted : {WatchEvent{wt / "b.rs", C}, WatchEvent{own / "COMMIT_EDITMSG", Commit},
                                   WatchEvent{repo / ".git/refs/heads/feature", Commit}})
    EXPECT_TRUE(holds(events, wanted)) << wanted.path;

  write_text(repo / "c.rs", "fn c() {}\n");
  test::git(repo, {"add", "c.rs"});
  test::git(repo, {"commit", "-q", "-m", "in the main worktree"});
  EXPECT_EQ(drain(), (std::vector<WatchEvent>{{repo / ".git/refs/heads/main", Commit}}));

  test::git(wt, {"checkout", "-q", "-b", "other"});
  EXPECT_TRUE(holds(drain(), WatchEvent{own / "HEAD", Branch}));
  channel->close();
  watcher->stop();
}

// The kernel keeps at most max_queued_events notifications per instance and
// drops the rest. With the channel full and never read, the watcher thread waits
// in its send while the test makes more notifications than that.
TEST(FileWatcherOverflow, AsksForARescanAndWatchesFoldersMadeMeanwhile) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  size_t limit = 0;
  if (!(limit_file >> limit) || limit > 200000) GTEST_SKIP() << "kernel queue limit " << limit;
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "src");
  auto channel = std::make_shared<EventChannel>(1);
  auto watcher = FileWatcher::start(root, channel, 0ms);
  ASSERT_TRUE(watcher) << watcher.error().full();

  // A close after opening for writing is a notification. Two files in turn: the
  // kernel merges a notification only into an identical last one. Beyond the
  // limit come the watcher's own read buffer and the one event in the channel.
  const fs::path files[] = {root / "src/a.rs", root / "src/b.rs"};
  for (size_t i = 0; i < limit + 8192; ++i) {
    int fd = ::open(files[i % 2].c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  fs::create_directories(root / "late");  // its creation falls in the dropped part

  std::optional<WatchEvent> rescan;
  for (size_t taken = 0; !rescan && taken < limit + 20000; ++taken) {
    auto event = channel->receive_for(10s);
    ASSERT_TRUE(event) << "no rescan request after " << taken << " events";
    if (event->kind == ChangeKind::Rescan) rescan = event;
  }
  EXPECT_EQ(rescan, (WatchEvent{root, ChangeKind::Rescan}));
  // The folder made while notifications were dropped is watched now.
  write_text(root / "late/x.rs", "fn x() {}\n");
  bool seen = false;
  while (auto event = channel->receive_for(5s)) {
    if (event->path == root / "late/x.rs") {
      seen = true;
      break;
    }
  }
  EXPECT_TRUE(seen);
  channel->close();
  (*watcher)->stop();
}

// The root moved or removed, or its .tavrin folder gone: the watcher wakes the
// daemon, which then looks at its ground at once (daemon/ground.h).
struct GroundCase {
  const char* name;
  std::function<void(const fs::path& root)> act;
  bool data_folder = true;  // the root holds a .tavrin folder
};
void PrintTo(const GroundCase& c, std::ostream* os) { *os << c.name; }

class FileWatcherGround : public ::testing::TestWithParam<GroundCase> {};

TEST_P(FileWatcherGround, WakesTheReceiver) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "proj";
  if (GetParam().data_folder) fs::create_directories(root / ".tavrin");
  fs::create_directories(root / "src");
  auto channel = std::make_shared<EventChannel>();
  auto watcher = FileWatcher::start(root, channel, 0ms);
  ASSERT_TRUE(watcher) << watcher.error().full();
  // A receiver that takes events until a receive ends with none: only a wake (or
  // the close below) does that.
  auto waiter = std::async(std::launch::async, [&] {
    for (;;)
      if (auto event = channel->receive(); !event) return event;
  });
  GetParam().act(root);
  const bool ended = waiter.wait_for(30s) == std::future_status::ready;
  channel->close();
  EXPECT_TRUE(ended);
  EXPECT_EQ(waiter.get(), std::nullopt);
  (*watcher)->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileWatcherGround,
    ::testing::Values(
        GroundCase{"DataFolderRemoved", [](const fs::path& r) { fs::remove_all(r / ".tavrin"); }},
        GroundCase{"DataFolderMovedAway",
                   [](const fs::path& r) { fs::rename(r / ".tavrin", r.parent_path() / "kept"); }},
        GroundCase{"RootRenamed", [](const fs::path& r) { fs::rename(r, r.string() + "-moved"); }},
        GroundCase{"RootRemoved", [](const fs::path& r) { fs::remove_all(r); }, /*data_folder=*/false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileWatcherSetUp, FailsWithTheFatalMessageWhenTheRootCannotBeWatched) {
  TempDir dir;
  auto channel = std::make_shared<EventChannel>();
  auto missing = FileWatcher::start(dir / "missing", channel, 300ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to watch project root");
  EXPECT_EQ(missing.error().full(), "Failed to watch project root: No such file or directory (os error 2)");
  write_text(dir / "file", "x");
  auto not_folder = FileWatcher::start(dir / "file", channel, 300ms);
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().full(), "Failed to watch project root: Not a directory (os error 20)");
}

}  // namespace
}  // namespace tavrin::daemon
