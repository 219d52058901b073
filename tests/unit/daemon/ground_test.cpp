#include "daemon/ground.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/test_support.h"

namespace tavrin::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = Ground::Clock;
using test::TempDir;
using test::write_text;

class GroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(dir.path()) / "proj";
    fs::create_directories(root / ".tavrin");
    write_text(manifest(), "{}");
  }
  fs::path manifest() const { return root / ".tavrin/tavrin_manifest.json"; }
  // The message of a failed look, empty while the ground stands.
  static std::string lost(Ground& ground, Clock::time_point now) {
    auto looked = ground.check(now);
    return looked ? std::string() : looked.error().message();
  }

  TempDir dir;
  fs::path root;
  const Clock::time_point t0{};
};

// What stays where it was, or is replaced the way the daemon's own writers do it,
// is no reason to stop.
TEST_F(GroundTest, StandsThroughEditsAndAManifestSavedByRename) {
  Ground ground(root);
  EXPECT_EQ(lost(ground, t0), "");
  EXPECT_EQ(ground.next_look(), t0 + Ground::kLookEvery);
  write_text(root / "src/a.rs", "fn a() {}\n");
  write_text(root / ".tavrin/index.sqlite", "");
  write_text(root / ".tavrin/tavrin_manifest.json.1.tmp", "{\"saved\": 1}");
  fs::rename(root / ".tavrin/tavrin_manifest.json.1.tmp", manifest());
  EXPECT_EQ(lost(ground, t0 + 1s), "");
  EXPECT_EQ(ground.next_look(), t0 + 1s + Ground::kLookEvery);
}

struct GoneCase {
  const char* name;
  std::function<void(const fs::path& root)> act;
  const char* expected;  // the error's first line, with ROOT for the root's path
};
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class GroundGone : public GroundTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(GroundGone, IsSeenAtTheNextLookAndNamesWhatWent) {
  Ground ground(root);
  ASSERT_EQ(lost(ground, t0), "");
  GetParam().act(root);
  std::string expected = GetParam().expected;
  expected.replace(expected.find("ROOT"), 4, root.string());
  const std::string message = lost(ground, t0 + 1ms);
  EXPECT_EQ(message.substr(0, message.find('\n')), expected);
  EXPECT_NE(message.find(expected.find(".tavrin") == std::string::npos ? "\n  tavrin watch"
                                                                       : "\n  tavrin init"),
            std::string::npos)
      << message;
}

const char* const kDataGone =
    "Watcher stopped: the project's data folder ROOT/.tavrin was removed or replaced (it held "
    "the index, the manifest and this watcher's lock)";
const char* const kRootGone = "Watcher stopped: the project folder ROOT was moved or removed";

INSTANTIATE_TEST_SUITE_P(
    Cases, GroundGone,
    ::testing::Values(
        GoneCase{"DataFolderRemoved", [](const fs::path& r) { fs::remove_all(r / ".tavrin"); }, kDataGone},
        GoneCase{"DataFolderReplaced",
                 [](const fs::path& r) {
                   fs::rename(r / ".tavrin", r / ".tavrin-old");
                   fs::create_directories(r / ".tavrin");
                   fs::copy_file(r / ".tavrin-old/tavrin_manifest.json", r / ".tavrin/tavrin_manifest.json");
                 },
                 kDataGone},
        GoneCase{"DataFolderRemovedAndMadeAgain",
                 [](const fs::path& r) {
                   fs::remove_all(r / ".tavrin");
                   write_text(r / ".tavrin/tavrin_manifest.json", "{}");
                 },
                 kDataGone},
        GoneCase{"DataFolderNowAFile",
                 [](const fs::path& r) {
                   fs::remove_all(r / ".tavrin");
                   write_text(r / ".tavrin", "");
                 },
                 kDataGone},
        GoneCase{"RootRenamed", [](const fs::path& r) { fs::rename(r, r.string() + "-moved"); }, kRootGone},
        GoneCase{"RootRemoved", [](const fs::path& r) { fs::remove_all(r); }, kRootGone},
        GoneCase{"RootReplaced",
                 [](const fs::path& r) {
                   fs::rename(r, r.string() + "-moved");
                   fs::create_directories(r / ".tavrin");
                 },
                 kRootGone}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing manifest never stops the daemon: it is told once still missing at
// the recheck (a save by rename never leaves it missing for a moment), at each
// look while it is, and no more once it is back.
TEST_F(GroundTest, AMissingManifestIsToldAtTheRecheckAndNeverEndsTheWatch) {
  Ground ground(root);
  auto standing = [&](Clock::time_point now) {
    auto look = ground.check(now);
    EXPECT_TRUE(look) << (look ? "" : look.error().message());
    return look ? look->standing : Ground::Standing::Unreachable;
  };
  using Standing = Ground::Standing;
  fs::remove(manifest());
  EXPECT_EQ(standing(t0), Standing::Whole);
  EXPECT_EQ(ground.next_look(), t0 + Ground::kManifestRecheck);
  EXPECT_EQ(standing(t0 + Ground::kManifestRecheck - 1ms), Standing::Whole);
  write_text(manifest(), "{}");  // back in time: forgotten
  EXPECT_EQ(standing(t0 + Ground::kManifestRecheck), Standing::Whole);
  EXPECT_EQ(ground.next_look(), t0 + Ground::kManifestRecheck + Ground::kLookEvery);

  fs::remove(manifest());
  const Clock::time_point t1 = t0 + 10s;
  EXPECT_EQ(standing(t1), Standing::Whole);
  auto look = ground.check(t1 + Ground::kManifestRecheck);
  ASSERT_TRUE(look) << look.error().message();
  EXPECT_EQ(look->standing, Standing::ManifestMissing);
  EXPECT_EQ(look->why, "The project's manifest " + manifest().string() +
                           " is missing: watching goes on without it");
  // Looked at again a second later, not at once over and over.
  EXPECT_EQ(ground.next_look(), t1 + Ground::kManifestRecheck + Ground::kLookEvery);
  EXPECT_EQ(standing(t1 + 5s), Standing::ManifestMissing);
  write_text(manifest(), "{}");
  EXPECT_EQ(standing(t1 + 6s), Standing::Whole);
}

// A folder the daemon may not read or write is named as such, never taken for gone,
// and the daemon goes on. Looked at by a process the permission bits bind: root
// passes them, so the look is made in a child that drops to another user first (the
// folders made its own), as a daemon run by a user is.
struct DeniedCase {
  const char* name;
  const char* folder;  // below the root, or empty for the root itself
  mode_t mode;
  const char* expected;  // the look's text, with ROOT for the root's path
};
void PrintTo(const DeniedCase& c, std::ostream* os) { *os << c.name; }

class GroundDenied : public GroundTest, public ::testing::WithParamInterface<DeniedCase> {};

TEST_P(GroundDenied, IsNamedAsSuchAndNeverStopsTheWatch) {
  const DeniedCase& c = GetParam();
  constexpr uid_t kOther = 65534;
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), kOther, kOther), 0) << entry.path();
  }
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (as_root && (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0))
      ::_exit(2);
    Ground ground(root);
    const fs::path folder = root / c.folder;
    std::string seen;
    if (auto first = ground.check(t0); !first || first->standing != Ground::Standing::Whole) ::_exit(3);
    if (::chmod(folder.c_str(), c.mode) != 0) ::_exit(4);
    auto look = ground.check(t0 + 1ms);
    seen = !look ? "stopped: " + look.error().message()
                 : (look->standing == Ground::Standing::Unreachable ? "unreachable: " : "other: ") + look->why;
    ::chmod(folder.c_str(), 0755);
    auto again = ground.check(t0 + 2s);
    if (!again || again->standing != Ground::Standing::Whole) seen += " / not whole once access is back";
    (void)!::write(out[1], seen.data(), seen.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string seen;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::string expected = std::string("unreachable: ") + c.expected;
  expected.replace(expected.find("ROOT"), 4, root.string());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(seen.find("removed"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("tavrin init"), std::string::npos) << seen;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GroundDenied,
    ::testing::Values(
        DeniedCase{"DataFolderMode000", ".tavrin", 0,
                   "The project's data folder ROOT/.tavrin cannot be read or written (Permission "
                   "denied): watching waits until it can"},
        DeniedCase{"DataFolderReadOnly", ".tavrin", 0555,
                   "The project's data folder ROOT/.tavrin cannot be read or written (Permission "
                   "denied): watching waits until it can"},
        DeniedCase{"RootMode000", "", 0,
                   "The project folder ROOT cannot be read (Permission denied): watching waits until it can"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::daemon
