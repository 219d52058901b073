#include "common/console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace tavrin::console {
namespace {

using Env = std::optional<std::string_view>;
constexpr Env kUnset = std::nullopt;

struct ColorCase {
  const char* name;
  Env force, no_color, clicolor;
  bool tty;
  bool color;
};

TEST(ConsoleColor, DecisionFollowsTheThreeVariables) {
  const ColorCase cases[] = {
      {"terminal, nothing set", kUnset, kUnset, kUnset, true, true},
      {"redirected, nothing set", kUnset, kUnset, kUnset, false, false},
      {"force on a file", "1", kUnset, kUnset, false, true},
      {"force any non-zero value", "yes", kUnset, kUnset, false, true},
      {"force empty is not 0", "", kUnset, kUnset, false, true},
      {"force beats NO_COLOR", "1", "1", kUnset, true, true},
      {"force beats CLICOLOR=0", "1", kUnset, "0", false, true},
      {"force 0 has no effect on a terminal", "0", kUnset, kUnset, true, true},
      {"force 0 has no effect on a file", "0", kUnset, kUnset, false, false},
      {"force 0 leaves NO_COLOR to decide", "0", "1", kUnset, true, false},
      {"NO_COLOR turns it off", kUnset, "1", kUnset, true, false},
      {"NO_COLOR empty still turns it off", kUnset, "", kUnset, true, false},
      {"NO_COLOR=0 still turns it off", kUnset, "0", kUnset, true, false},
      {"CLICOLOR=0 on a terminal", kUnset, kUnset, "0", true, false},
      {"CLICOLOR=1 on a terminal", kUnset, kUnset, "1", true, true},
      {"CLICOLOR=1 does not colour a file", kUnset, kUnset, "1", false, false},
      {"CLICOLOR empty counts as on", kUnset, kUnset, "", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_color(c.force, c.no_color, c.clicolor, c.tty), c.color) << c.name;
}

TEST(Styled, SgrSequences) {
  EXPECT_EQ(check_mark().render(true), "\x1b[92m✅\x1b[0m");
  EXPECT_EQ(cross_mark().render(true), "\x1b[31m✗\x1b[0m");
  EXPECT_EQ(styled("for AI Coding Agents").dimmed().render(true),
            "\x1b[2mfor AI Coding Agents\x1b[0m");
  // Style codes first, then the colour.
  EXPECT_EQ(styled("v18", Color::BrightYellow).bold().render(true), "\x1b[1;93mv18\x1b[0m");
  EXPECT_EQ(styled("x", Color::Cyan).bold().dimmed().render(true), "\x1b[1;2;36mx\x1b[0m");
  EXPECT_EQ(styled("w", Color::White).render(true), "\x1b[37mw\x1b[0m");
  EXPECT_EQ(styled("c", Color::BrightCyan).render(true), "\x1b[96mc\x1b[0m");
  // No colour and no flag: only the text, even with colour on.
  EXPECT_EQ(styled("plain").render(true), "plain");
  // Colour off: only the text.
  EXPECT_EQ(check_mark().render(false), "✅");
  EXPECT_EQ(styled("x", Color::Red).bold().dimmed().render(false), "x");
}

// A piece is formatted only by the console's own formatting, which renders it with the
// process's decision; plain fmt cannot format it, so it cannot slip into a plain string
// (an error's message) that is later shown whole as outside text.
static_assert(!fmt::is_formattable<Styled>::value);

TEST(Styled, FormatsThroughTheConsoleWithTheProcessDecision) {
  set_color_enabled(true);
  EXPECT_EQ(console::format("  {} done {}", check_mark(), 3), "  \x1b[92m✅\x1b[0m done 3");
  set_color_enabled(false);
  EXPECT_EQ(console::format("  {} done {}", check_mark(), 3), "  ✅ done 3");
  set_color_enabled(std::nullopt);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
  return lines;
}

TEST(Banner, LayoutWithoutColour) {
  auto lines = lines_of(banner(false));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "");
  for (int i = 1; i <= 6; ++i) {
    EXPECT_TRUE(lines[i].starts_with("  ")) << lines[i];
    EXPECT_NE(lines[i].find_first_not_of(' '), std::string::npos);
    // Only block letters and their double-line shadows.
    std::string rest = lines[i];
    for (const char* glyph : {"█", "╗", "╔", "═", "║", "╚", "╝", " "}) {
      for (size_t p; (p = rest.find(glyph)) != std::string::npos;) rest.erase(p, std::strlen(glyph));
    }
    EXPECT_EQ(rest, "") << "row " << i;
  }
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "  TAVRIN™ — Universal Persistent Memory Layer v18  for AI Coding Agents");
  EXPECT_EQ(lines[9], "");
  EXPECT_EQ(banner(false).find('\x1b'), std::string::npos);
}

TEST(Banner, ColouredPieces) {
  auto lines = lines_of(banner(true));
  ASSERT_EQ(lines.size(), 10u);
  for (int i = 1; i <= 6; ++i) {
    EXPECT_TRUE(lines[i].starts_with("  \x1b[1;96m")) << i;
    EXPECT_TRUE(lines[i].ends_with("\x1b[0m")) << i;
  }
  EXPECT_EQ(lines[8],
            "  \x1b[1;96mTAVRIN™\x1b[0m \x1b[1;37m— Universal Persistent Memory Layer\x1b[0m "
            "\x1b[1;93mv18\x1b[0m  \x1b[2mfor AI Coding Agents\x1b[0m");
}

TEST(Printable, ControlCharactersAndBadBytesBecomeReplacements) {
  const std::string r = "\uFFFD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain ü 日本 ✓", "plain ü 日本 ✓"},
      {"a\x1b[31mred", "a" + r + "[31mred"},
      {"t\tab\nline\r", "t" + r + "ab" + r + "line" + r},
      {"del\x7f", "del" + r},
      {"c1 \u0085 \u009b", "c1 " + r + " " + r},  // NEL and CSI as UTF-8
      {"bad \xff\xfe", "bad " + r + r},
      // bidirectional overrides and isolates reorder what a reader sees
      {"a\u202Eb\u2066c\u2069d\u202Ae", "a" + r + "b" + r + "c" + r + "d" + r + "e"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(printable(in), out) << in;
  // Text shown with its lines keeps its line feeds ("\r\n" as "\n") and tabs, and
  // nothing else.
  EXPECT_EQ(printable("one\r\n\ttwo\x1b[2J\rthree\n\r\v\f\x7f", /*keep_lines=*/true),
            "one\n\ttwo" + r + "[2J" + r + "three\n" + r + r + r + r);
}

TEST(OneLine, LineBreaksFoldToOneSpaceOtherControlsAsPrintable) {
  const std::string r = "\uFFFD";
  const std::pair<std::string, std::string> cases[] = {
      {"/// Parses.\n/// Twice.", "/// Parses. /// Twice."},
      {"a \r\n\t  b", "a b"},               // the whole run, spaces included
      {"keep  two spaces", "keep  two spaces"},  // a run without a break stays
      {"end\n", "end "},
      {"sep\u2028par\u0085x", "sep par x"},
      {"\x1b[2J\n\x1b]0;PWN\x07", r + "[2J " + r + "]0;PWN" + r},
      {"bad \xff", "bad " + r},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(one_line(in), out) << in;
}

}  // namespace
}  // namespace tavrin::console
