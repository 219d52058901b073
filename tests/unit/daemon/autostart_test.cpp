/*
 * Checks the autostart helpers against an in-memory fake list. The entry runs the binary in tray
 * mode under the name "tavrin". Adding reports whether it wrote anything, and any enabled entry of
 * that name counts as registered whatever its path. A switched-off entry is rewritten by add and
 * left alone by remove. A list that cannot be read fails both calls without a write.
 */
#include "daemon/autostart.h"

#include <gtest/gtest.h>

namespace tavrin::daemon {
namespace {

using platform::FakeAutostart;

// Built once from an install path; every test below registers or removes this same entry.
const AutoStartEntry kEntry = autostart_entry("/opt/tavrin/bin/tavrin");

TEST(AutostartEntry, RunsTrayModeUnderTheNameTavrin) {
  EXPECT_EQ(kEntry.app_name, "tavrin");
  EXPECT_EQ(kEntry.app_path, "/opt/tavrin/bin/tavrin");
  EXPECT_EQ(kEntry.args, std::vector<std::string>{"tray"});
}

TEST(Autostart, AddThenAddAgainThenRemove) {
  FakeAutostart list;
  EXPECT_EQ(autostart_enabled(list, kEntry), false);
  EXPECT_EQ(autostart_add(list, kEntry), true);
  ASSERT_EQ(list.entries.count("tavrin"), 1u);
  EXPECT_EQ(list.entries["tavrin"].argv,
            (std::vector<std::string>{"/opt/tavrin/bin/tavrin", "tray"}));

  // The second add finds the entry it wrote and returns false, so the fake's write counter stays
  // at one.
  EXPECT_EQ(autostart_add(list, kEntry), false);
  EXPECT_EQ(list.writes, 1);

  EXPECT_TRUE(autostart_remove(list, kEntry));
  EXPECT_EQ(list.entries.count("tavrin"), 0u);
  EXPECT_TRUE(autostart_remove(list, kEntry));  // nothing there: still fine
}

TEST(Autostart, EntryForAnotherPathCountsAsRegistered) {
  FakeAutostart list;
  // A fake entry is an argv plus an enabled flag; this one is enabled but points at another
  // install path.
  list.entries["tavrin"] = {{"/old/place/tavrin", "tray"}, true};
  EXPECT_EQ(autostart_add(list, kEntry), false);
  EXPECT_EQ(list.entries["tavrin"].argv[0], "/old/place/tavrin");
  EXPECT_EQ(list.writes, 0);
  EXPECT_TRUE(autostart_remove(list, kEntry));
  EXPECT_TRUE(list.entries.empty());
}

TEST(Autostart, EntrySwitchedOffIsRewrittenByAddAndLeftByRemove) {
  FakeAutostart list;
  list.entries["tavrin"] = {{"/old/place/tavrin", "tray"}, false};
  // Remove succeeds here but keeps the disabled entry, which a later add then rewrites and
  // enables.
  EXPECT_TRUE(autostart_remove(list, kEntry));
  EXPECT_EQ(list.entries.count("tavrin"), 1u);

  EXPECT_EQ(autostart_add(list, kEntry), true);
  EXPECT_TRUE(list.entries["tavrin"].enabled);
  EXPECT_EQ(list.entries["tavrin"].argv[0], "/opt/tavrin/bin/tavrin");
}

TEST(Autostart, UnreadableListFailsAddAndRemove) {
  FakeAutostart list;
  list.unreadable = "Not a directory (os error 20)";
  auto added = autostart_add(list, kEntry);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "Not a directory (os error 20)");
  EXPECT_FALSE(autostart_remove(list, kEntry));
  EXPECT_EQ(list.writes, 0);
}

}  // namespace
}  // namespace tavrin::daemon
