/*
 * Tests LoopGuard, which counts events per key within a time window and, when one key reaches the
 * threshold, prints an alert block, sends a desktop notification and reports the key and count to
 * an alert sink. Also tests the formatting and notification helpers it relies on. The fixture
 * injects the clock, printing, notification, sleep and alert-sink hooks, so time moves only
 * through advance() and every side effect lands in a string or vector the test compares. After a
 * firing, tests call pause_and_reset, which sleeps five seconds through the hook and empties the
 * history.
 */
#include "daemon/loop_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "common/console.h"
#include "daemon/notify.h"
#include "platform/notifier.h"

namespace tavrin::daemon {
namespace {

using namespace std::chrono_literals;

// A guard whose clock, console, notifications and sleep are all in the test's hands.
class LoopGuardTest : public ::testing::Test {
 protected:
  // The window is in seconds and the threshold is an event count. Every hook captures this, so the
  // returned guard must not outlive the fixture.
  LoopGuard make(int64_t window, uint32_t threshold) {
    LoopGuardHooks hooks;
    hooks.clock = [this] { return now; };
    hooks.print = [this](std::string_view text) { printed += text; };
    hooks.notify = [this](std::string_view title, std::string_view body) {
      notes.emplace_back(std::string(title), std::string(body));
    };
    hooks.sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
    hooks.alert_sink = [this](const std::string& pattern, uint32_t count) {
      sunk.emplace_back(pattern, count);
    };
    return LoopGuard(window, threshold, hooks);
  }
  void advance(std::chrono::milliseconds d) { now += d; }

  // A fixed start makes runs reproducible. It lies far past zero, which leaves room for the test
  // that moves the clock back 30 seconds.
  Timestamp now = from_unix_seconds(1'700'000'000);
  std::string printed;
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<std::chrono::milliseconds> slept;
  std::vector<std::pair<std::string, uint32_t>> sunk;
};

TEST_F(LoopGuardTest, FiresOnTheThresholdthEventOfOneKeyAndStartsAfreshAfterThePause) {
  auto guard = make(60, 5);
  // Four events one second apart, all inside the 60 s window, stay one short of the threshold of
  // 5.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(guard.record_and_check("/p/src/a.rs")) << i;
    advance(1s);
  }
  EXPECT_TRUE(printed.empty());
  EXPECT_TRUE(guard.record_and_check("/p/src/a.rs"));
  // The last argument false gives the uncoloured block, so the guard prints without colour here.
  EXPECT_EQ(printed, loop_alert_block("/p/src/a.rs", 5, 60, false));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "⚡ TAVRIN Loop Guardian");
  EXPECT_EQ(notes[0].second,
            "AI agent appears stuck!\nPattern \"/p/src/a.rs\" detected 5× in 60s.\nReview your agent "
            "or press Ctrl+C to stop.");
  // The sink receives the key and the count at which the guard fired.
  EXPECT_EQ(sunk, (std::vector<std::pair<std::string, uint32_t>>{{"/p/src/a.rs", 5}}));

  guard.pause_and_reset("/p/src/a.rs");
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{5000ms});
  EXPECT_EQ(guard.history_size(), 0u);
  EXPECT_FALSE(guard.record_and_check("/p/src/a.rs"));  // a new count at 1
}

TEST_F(LoopGuardTest, KeysDoNotAddUp) {
  auto guard = make(60, 5);
  for (int round = 0; round < 3; ++round)
    for (const char* key : {"/p/a", "/p/b", "/p/c", "/p/d", "/p/e"})
      EXPECT_FALSE(guard.record_and_check(key));
  // All 15 events stay in the history, each key at a count of 3. Keys share one history, but the
  // threshold applies to each key on its own.
  EXPECT_EQ(guard.history_size(), 15u);
  EXPECT_EQ(notes.size(), 0u);
}

TEST_F(LoopGuardTest, AnEntryAsOldAsTheWindowInWholeSecondsStillCounts) {
  auto guard = make(60, 2);
  EXPECT_FALSE(guard.record_and_check("/p/a"));
  advance(60900ms);  // 60.9 s, cut to 60
  // Age is cut to whole seconds: 60900 ms counts as 60, which is not beyond the 60 s window. Both
  // events count, reaching the threshold of 2.
  EXPECT_TRUE(guard.record_and_check("/p/a"));

  guard.reset();
  EXPECT_FALSE(guard.record_and_check("/p/a"));
  advance(61s);
  // 61 s is beyond the window, so the earlier event is dropped and this one starts a count of 1.
  EXPECT_FALSE(guard.record_and_check("/p/a"));  // the first was evicted
  EXPECT_EQ(guard.history_size(), 1u);
}

TEST_F(LoopGuardTest, EvictionStopsAtTheFirstEntryYoungEnough) {
  auto guard = make(10, 100);
  guard.record_and_check("/p/old");
  advance(-30s);  // the clock went back
  guard.record_and_check("/p/b");
  advance(35s);
  // "/p/old" is 5 s old and stops the eviction, although "/p/b" behind it is 35 s old.
  guard.record_and_check("/p/c");
  EXPECT_EQ(guard.history_size(), 3u);
  // After this step "/p/old" is 11 s old, beyond the 10 s window, "/p/b" is 41 s old, and "/p/c"
  // is 6 s old and stays.
  advance(6s);
  guard.record_and_check("/p/d");  // now both old ones go
  EXPECT_EQ(guard.history_size(), 2u);
}

TEST_F(LoopGuardTest, ThresholdOneOrZeroFiresOnEveryEvent) {
  for (uint32_t threshold : {0u, 1u}) {
    // Notes are cleared so that each round's check sees only its own two notifications.
    notes.clear();
    auto guard = make(60, threshold);
    // A threshold of 0 behaves like 1: the first event of a key already fires.
    EXPECT_TRUE(guard.record_and_check("/p/.git/COMMIT_EDITMSG"));
    guard.pause_and_reset("/p/.git/COMMIT_EDITMSG");
    EXPECT_TRUE(guard.record_and_check("/p/.git/COMMIT_EDITMSG"));
    EXPECT_EQ(notes.size(), 2u);
  }
}

TEST(LoopAlertBlock, ReadsAsTheAlertLines) {
  // The alert block is framed by rules of 60 "═" characters, with every line indented by two
  // spaces.
  const std::string rule = console::repeat("═", 60);
  EXPECT_EQ(loop_alert_block("/p/a.rs", 7, 30, false),
            "\n  " + rule + "\n  ⚡⚡⚡ LOOP GUARDIAN ALERT\n  " + rule +
                "\n  Pattern detected 7 times in 30s window:\n  Key: /p/a.rs\n  Action: HALTING "
                "WATCHER — Pausing for 5 seconds …\n  " + rule + "\n\n");
  std::string colored = loop_alert_block("/p/a.rs", 7, 30, true);
  // With colour on, the count is wrapped in bold bright red and the key in yellow ANSI escape
  // codes, each followed by a reset.
  EXPECT_NE(colored.find("\x1b[1;91m7\x1b[0m"), std::string::npos) << colored;
  EXPECT_NE(colored.find("\x1b[33m/p/a.rs\x1b[0m"), std::string::npos) << colored;
}

TEST(WindowFromConfig, SaturatesAtTheSignedMaximum) {
  EXPECT_EQ(window_from_config(60), 60);
  // The configured window is unsigned. Values above INT64_MAX clamp to it instead of wrapping to a
  // negative window.
  EXPECT_EQ(window_from_config(UINT64_MAX), INT64_MAX);
}

// ---------------------------------------------------------------------------

TEST(SendNotification, PassesTextsUnchangedAndReportsAFailureOnStandardError) {
  // The fake records each shown title and body pair. Setting refuse makes it fail with that text.
  platform::FakeNotifier fake;
  send_notification(fake, "", "line one\nline two");
  ASSERT_EQ(fake.shown.size(), 1u);
  EXPECT_EQ(fake.shown[0].first, "");
  EXPECT_EQ(fake.shown[0].second, "line one\nline two");

  fake.refuse = "service gone";
  ::testing::internal::CaptureStderr();
  send_notification(fake, "t", "b");
  // A failure is not returned to the caller. It is written to standard error with the
  // "[tavrin-notify]" prefix and the notifier's message.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[tavrin-notify] Notification failed: service gone\n");
}

TEST(SendNotification, WithoutASessionBusTheDesktopNotifierFailsAtOnce) {
  // getenv returns null for an unset variable, and a std::string must not be built from null,
  // hence the check. The values are saved so they can be restored after the test.
  std::string saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  std::string saved_runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::testing::internal::CaptureStderr();
  // This overload uses the desktop notifier. With the bus address unset, its error names the
  // missing variable.
  send_notification("⚡ TAVRIN Loop Guardian", "body");
  std::string err = ::testing::internal::GetCapturedStderr();
  // The environment is restored only after the captured output has been read, so later tests see
  // it as before. An empty saved value is left unset.
  if (!saved_bus.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
  if (!saved_runtime.empty()) ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  EXPECT_EQ(err,
            "[tavrin-notify] Notification failed: no D-Bus session bus "
            "(DBUS_SESSION_BUS_ADDRESS is not set)\n");
}

}  // namespace
}  // namespace tavrin::daemon
