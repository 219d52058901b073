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
  const std::string text = "one\r\ntwo\tthree\x1b[2J\u202Efour";
  EXPECT_EQ(shown_name(text), "one" + kReplacement + kReplacement + "two" + kReplacement + "three" +
                                  kReplacement + "[2J" + kReplacement + "four");
  EXPECT_EQ(shown_line(text), "one two three" + kReplacement + "[2J" + kReplacement + "four");
  EXPECT_EQ(shown_prose(text), "one\ntwo three" + kReplacement + "[2J" + kReplacement + "four");
}

TEST(Shown, ProseKeepsTheShapeOfIndentedCode) {
  EXPECT_EQ(shown_prose("func f() {\n\treturn 1\n}\n"), "func f() {\n    return 1\n}\n");
  EXPECT_EQ(shown_prose("ab\tc\n\u00fc\t|"), "ab  c\n\u00fc   |");  // to the next stop of four
}

}  // namespace
}  // namespace tavrin::store
