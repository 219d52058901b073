#include "common/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tavrin::log {
namespace {

// 2026-12-13T18:19:42.123456789Z
const Timestamp kTime =
    Timestamp(std::chrono::seconds(1797185982)) + std::chrono::nanoseconds(123'456'789);

TEST(LogLine, PlainFormat) {
  const std::pair<Level, const char*> cases[] = {
      {Level::Trace, "2026-12-13T18:19:42.123456Z TRACE tavrin::mcp: msg\n"},
      {Level::Debug, "2026-12-13T18:19:42.123456Z DEBUG tavrin::mcp: msg\n"},
      {Level::Info, "2026-12-13T18:19:42.123456Z  INFO tavrin::mcp: msg\n"},
      {Level::Warn, "2026-12-13T18:19:42.123456Z  WARN tavrin::mcp: msg\n"},
      {Level::Error, "2026-12-13T18:19:42.123456Z ERROR tavrin::mcp: msg\n"},
  };
  for (const auto& [level, line] : cases)
    EXPECT_EQ(format_line(kTime, level, "tavrin::mcp", "msg", false), line);
  // Six fraction digits even on a whole second.
  EXPECT_EQ(format_line(Timestamp(std::chrono::seconds(0)), Level::Info, "tavrin", "x", false),
            "1970-01-01T00:00:00.000000Z  INFO tavrin: x\n");
}

TEST(LogLine, ColouredFormat) {
  const std::pair<Level, const char*> cases[] = {
      {Level::Trace, "\x1b[35mTRACE\x1b[0m"}, {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
      {Level::Info, "\x1b[32m INFO\x1b[0m"},  {Level::Warn, "\x1b[33m WARN\x1b[0m"},
      {Level::Error, "\x1b[31mERROR\x1b[0m"},
  };
  for (const auto& [level, coloured] : cases) {
    // The time and the target with its colon are dimmed; the message is not styled.
    EXPECT_EQ(format_line(kTime, level, "tavrin::watcher", "started", true),
              std::string("\x1b[2m2026-12-13T18:19:42.123456Z\x1b[0m ") + coloured +
                  " \x1b[2mtavrin::watcher:\x1b[0m started\n");
  }
}

TEST(LogColor, OnUnlessNoColorIsNonEmpty) {
  EXPECT_TRUE(decide_log_color(std::nullopt));
  EXPECT_TRUE(decide_log_color(""));
  EXPECT_FALSE(decide_log_color("1"));
  EXPECT_FALSE(decide_log_color("0"));
}

struct FilterCase {
  unsigned verbose;
  Level level;
  const char* target;
  bool shown;
};

TEST(LogFilter, FollowsTheVerbosityCount) {
  EXPECT_EQ(filter_text(0), "tavrin=info,warn");
  EXPECT_EQ(filter_text(1), "tavrin=debug");
  EXPECT_EQ(filter_text(2), "tavrin=trace,debug");
  EXPECT_EQ(filter_text(3), "tavrin=trace,debug");

  const FilterCase cases[] = {
      // 0: own INFO and above, others WARN and above.
      {0, Level::Info, "tavrin::watcher", true},
      {0, Level::Debug, "tavrin::watcher", false},
      {0, Level::Info, "tavrin", true},
      {0, Level::Warn, "hyper", true},
      {0, Level::Info, "hyper", false},
      // 1: own DEBUG and above, nothing of other targets.
      {1, Level::Debug, "tavrin::mcp", true},
      {1, Level::Trace, "tavrin::mcp", false},
      {1, Level::Error, "sqlx", false},
      {1, Level::Warn, "sqlx", false},
      // 2 or more: own TRACE, others DEBUG and above.
      {2, Level::Trace, "tavrin::git", true},
      {2, Level::Debug, "sqlx", true},
      {2, Level::Trace, "sqlx", false},
      {255, Level::Trace, "tavrin::git", true},
      {255, Level::Trace, "sqlx", false},
      // Only "tavrin" itself and targets under "tavrin::" are the program's own.
      {1, Level::Debug, "tavrinx", false},
      {1, Level::Debug, "tavrin_store", false},
      {0, Level::Info, "other::tavrin", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(filter_allows(c.verbose, c.level, c.target), c.shown)
        << "verbose " << c.verbose << " level " << static_cast<int>(c.level) << " " << c.target;
}

std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// The one subscriber of the process: installed once, it writes whole filtered lines.
TEST(LogSubscriber, WritesFilteredLinesToItsStream) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ::setenv("NO_COLOR", "1", 1);
  init(0, f);
  ::unsetenv("NO_COLOR");
  info("tavrin::parser", "parsed {} files", 3);
  debug("tavrin::parser", "hidden");
  warn("rusqlite", "library warning");
  info("rusqlite", "library info is hidden");
  std::string text = contents(f);
  init(0, nullptr);  // nothing may write to the closed file after this test
  std::fclose(f);
  auto first = text.find(" INFO tavrin::parser: parsed 3 files\n");
  auto second = text.find(" WARN rusqlite: library warning\n");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "NO_COLOR=1 turns log colour off";
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// A masker that knows one secret only by the tab before it: it still sees the tab,
// so it ran before the line was made printable.
std::string mask_after_tab(std::string_view message) {
  constexpr std::string_view kSecret = "key:\tvalue42";
  std::string out(message);
  if (auto at = out.find(kSecret); at != std::string::npos) out.replace(at, kSecret.size(), "key: [MASKED]");
  return out;
}

TEST(LogSubscriber, MasksEachMessageBeforeItIsMadePrintable) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ::setenv("NO_COLOR", "1", 1);
  init(0, f, mask_after_tab);
  ::unsetenv("NO_COLOR");
  warn("tavrin::watcher", "Error processing src/key:\tvalue42.py: gone\x1b[2J");
  std::string text = contents(f);
  init(0, nullptr);
  std::fclose(f);
  EXPECT_NE(text.find(" WARN tavrin::watcher: Error processing src/key: [MASKED].py: gone\uFFFD[2J\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("value42"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavrin::log
