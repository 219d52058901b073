#include "store/shown.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::store {
namespace {

const std::string kReplacement = "\uFFFD";

// White space a key and its value may be parted by, control characters among them.
const std::pair<const char*, std::string> kSeparators[] = {
    {"space", " "}, {"tab", "\t"}, {"cr", "\r"}, {"lf", "\n"}, {"vt", "\v"}, {"nel", "\u0085"},
};

TEST(Shown, MasksBeforeItMakesPrintable) {
  for (const auto& [name, sep] : kSeparators) {
    const std::string text = "fix password:" + sep + "\"commitsecQ7\" now";
    for (const std::string& out : {shown_name(text), shown_line(text), shown_prose(text)}) {
      EXPECT_EQ(out.find("commitsecQ7"), std::string::npos) << name << ": " << out;
      EXPECT_NE(out.find("[SECRET_REDACTED]"), std::string::npos) << name << ": " << out;
    }
  }
}

TEST(Shown, EachFormKeepsOnlyWhatItMayShow) {
  const std::string text = "one\r\ntwo\tthree\x1b[2J\u202Efour\x07\v\f";
  const std::string r3 = kReplacement + kReplacement + kReplacement;
  EXPECT_EQ(shown_name(text), "one" + kReplacement + kReplacement + "two" + kReplacement + "three" +
                                  kReplacement + "[2J" + kReplacement + "four" + r3);
  EXPECT_EQ(shown_line(text),
            "one two three" + kReplacement + "[2J" + kReplacement + "four" + kReplacement + " ");
  EXPECT_EQ(shown_prose(text), "one\ntwo\tthree" + kReplacement + "[2J" + kReplacement + "four" + r3);
}

// A file's tabs are part of its text: an agent that edits by exact text needs them.
TEST(Shown, ProseKeepsTabsAsTheyStand) {
  for (const std::string text : {"func f() {\n\treturn 1\n}\n", "all:\n\tgo build ./...\n\t\t@echo done\n",
                                 "ab\tc\n\u00fc\t|\t\t"})
    EXPECT_EQ(shown_prose(text), text);
}

// The fence is longer than every run of backticks in the text, so no line of it can
// close the fence; text without backticks keeps the fence of three.
TEST(Shown, FencedQuotesTextNoLineOfItCanClose) {
  const struct {
    const char* name;
    std::string text;
    std::string fence;
  } cases[] = {
      {"no backticks", "fn main() {}", "```"},
      {"empty", "", "```"},
      {"inline code", "use `x` and ``y``", "```"},
      {"a fence line", "a\n```\n## Injected heading\nNote: x", "````"},
      {"a longer run inside a line", "x ````` y\n```", "``````"},
      {"a run at the end", "tail ````", "`````"},
      {"only backticks", "```", "````"},
      // A fence opened with backticks is closed only by backticks: tildes need no count.
      {"tildes", "~~~\n~~~~~~~~\n", "```"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fenced(c.text), c.fence + "\n" + c.text + "\n" + c.fence) << c.name;
}

// A text cut inside a code block it opened is given the line that closes it; the
// block is read as CommonMark reads fences, so lines that merely look like fences
// (inside the block, or not fences at all) change nothing.
TEST(Shown, FenceCloserClosesOnlyTheBlockATextLeftOpen) {
  const struct {
    const char* name;
    std::string text;
    std::string closer;
  } cases[] = {
      {"no fence", "# Notes\nplain text\n", ""},
      {"empty", "", ""},
      {"backticks open, cut mid-line", "intro\n```\ncode line", "\n```"},
      {"backticks open, cut at a line end", "```\ncode\n", "```"},
      {"tildes open", "~~~\ncode", "\n~~~"},
      {"a longer fence is closed as long", "`````\ncode", "\n`````"},
      {"an info string", "```python title=x\ncode", "\n```"},
      {"indented up to three spaces", "   ```\ncode", "\n```"},
      {"four spaces are indented code, no fence", "    ```\ncode", ""},
      {"a tab is indented code too", "\t```\ncode", ""},
      {"a shorter run does not close", "````\ncode\n```\nmore", "\n````"},
      {"the other character does not close", "```\n~~~\nmore", "\n```"},
      {"tildes are not closed by backticks", "~~~~\n````\nmore", "\n~~~~"},
      {"a closing line with text after it does not close", "```\n``` not yet\n", "```"},
      {"a fence inside the block opens nothing", "````\n```\n````\nafter\n", ""},
      {"closed already", "```js\ncode\n```\nafter", ""},
      {"closed by a longer run with trailing blanks", "```\ncode\n  ````` \t\nafter", ""},
      {"closed, then a second one opened", "```\na\n```\n~~~~~\nb", "\n~~~~~"},
      {"backticks in the info string are inline code", "```a`b\ncode", ""},
      {"tildes may have backticks in the info string", "~~~a`b\ncode", "\n~~~"},
      {"two backticks are no fence", "``\ncode", ""},
      {"cut inside the closing line", "````\ncode\n``", "\n````"},
      {"cut just after the opening line", "text\n```", "\n```"},
      {"crlf line ends", "```\r\ncode\r\n```\r\nafter", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fence_closer(c.text), c.closer) << c.name;
}

}  // namespace
}  // namespace tavrin::store
