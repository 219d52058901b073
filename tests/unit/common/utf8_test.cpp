/*
 * Exercises the UTF-8 helpers: whole-string validation and the streaming Utf8Validator, lossy
 * repair with U+FFFD, cutting by characters and by bytes, the Unicode White_Space test with the
 * trimming built on it, and ASCII lowercasing. The validator test feeds every input split at every
 * byte and one byte at a time. A sequence cut across feed calls must therefore be carried over and
 * judged only once the rest arrives. The lossy cases pin how many replacement characters each bad
 * run becomes.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// The three-byte encoding of U+FFFD, used to build the expected lossy outputs.
const std::string kRepl = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, Validation) {
  // Overlong forms, surrogates and values above U+10FFFF are refused even though their bytes look
  // well formed. The NUL row passes its length, 10, so the NUL stays inside the string.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"h\xC3\xA9llo", true},                // é
      {"\xE2\x82\xAC", true},                // €
      {"\xF0\x9F\x98\x80", true},            // 😀
      {"\xF4\x8F\xBF\xBF", true},            // U+10FFFF
      {std::string("nul\0inside", 10), true},
      {"\xC0\x80", false},                   // overlong NUL
      {"\xC1\xBF", false},                   // overlong
      {"\xE0\x80\x80", false},               // overlong 3-byte
      {"\xF0\x80\x80\x80", false},           // overlong 4-byte
      {"\xED\xA0\x80", false},               // surrogate U+D800
      {"\xF4\x90\x80\x80", false},           // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},                   // cut short
      {"\x80", false},                       // lone continuation
      {"a\xFF", false},
      {"\xC3\x28", false},                   // bad continuation
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(Utf8, ValidatorAgreesWhereverTheTextIsSplit) {
  const std::pair<std::string, bool> cases[] = {
      {"plain ascii text", true},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 end", true},
      {"\xF0\x9F\x98\x80", true},
      {"ab\xE2\x82", false},               // cut short at the very end
      {"ab\xE2\x82x", false},              // cut short inside
      {"ab\xED\xA0\x80" "cd", false},     // surrogate
      {"\x80" "abc", false},
      {"abc\xFF", false},
      {"\xC3", false},
  };
  for (const auto& [text, valid] : cases) {
    ASSERT_EQ(is_valid_utf8(text), valid) << text;
    // Every split into two pieces, and one byte at a time.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      Utf8Validator v;
      v.feed(std::string_view(text).substr(0, cut));
      v.feed(std::string_view(text).substr(cut));
      EXPECT_EQ(v.valid(), valid) << text << " cut at " << cut;
    }
    Utf8Validator bytewise;
    // Single-byte feeds split every multi-byte character at each of its inner boundaries.
    for (char c : text) bytewise.feed(std::string_view(&c, 1));
    EXPECT_EQ(bytewise.valid(), valid) << text;
  }
  // Long ASCII runs around the multi-byte characters (the fast path reads 8 bytes at a time).
  std::string mixed = std::string(13, 'a') + "\xC3\xA9" + std::string(17, 'b') + "\xF0\x9F\x98\x80";
  EXPECT_TRUE(is_valid_utf8(mixed));
  EXPECT_FALSE(is_valid_utf8(mixed + std::string(9, 'c') + "\xC3"));
  EXPECT_FALSE(is_valid_utf8(std::string(16, 'a') + "\x80" + std::string(16, 'a')));
}

// Worked surrogate: ED is a lead, but A0 may not follow it. ED alone is one bad part, and A0 and
// 80 are each a stray continuation, giving three replacements. In the last row, E2 82 is cut short
// by the next lead, so it becomes one replacement and the euro sign survives.
TEST(Utf8, LossyReplacesEachMaximalInvalidPartOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + kRepl + "b"},
      {"\xE2\x82", kRepl},                       // a cut-short sequence is one part
      {"\xF0\x9F\x98x", kRepl + "x"},
      {"\xED\xA0\x80", kRepl + kRepl + kRepl},   // surrogate: lead alone, then two strays
      {"\xC0\x80", kRepl + kRepl},
      {"\x80\x80", kRepl + kRepl},
      {"\xE2\x82\xE2\x82\xAC", kRepl + "\xE2\x82\xAC"},
  };
  for (const auto& [input, output] : cases) {
    EXPECT_EQ(lossy_utf8(input), output) << input;
    // Whatever the input, the repaired text must itself validate.
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(input)));
  }
}

TEST(Utf8, TruncateCharsCountsScalarValues) {
  const std::string text = "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // h é € 😀 z
  const std::pair<size_t, std::string> cases[] = {
      {0, ""},
      {1, "h"},
      {2, "h\xC3\xA9"},
      {3, "h\xC3\xA9\xE2\x82\xAC"},
      {4, "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {5, text},
      {100, text},
  };
  // Counts are scalar values, not bytes: n = 3 keeps h, é and €, six bytes. Any n at or above the
  // count returns the whole text.
  for (const auto& [n, prefix] : cases) EXPECT_EQ(truncate_chars(text, n), prefix) << n;
  EXPECT_EQ(count_chars(text), 5u);
}

// The characters sit at bytes 0, 1-2, 3-5, 6-9 and 10. A cut at 9 falls inside the emoji, so the
// result backs down to the 6 bytes before it.
TEST(Utf8, TruncateBytesFallsOnTheBoundaryAtOrBelow) {
  const std::string text = "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // 1+2+3+4+1 bytes
  const std::pair<size_t, std::string> cases[] = {
      {0, ""},
      {1, "h"},
      {2, "h"},                    // inside é
      {3, "h\xC3\xA9"},
      {4, "h\xC3\xA9"},            // inside €
      {5, "h\xC3\xA9"},
      {6, "h\xC3\xA9\xE2\x82\xAC"},
      {9, "h\xC3\xA9\xE2\x82\xAC"},  // inside 😀
      {10, "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {11, text},
      {1000, text},
  };
  for (const auto& [n, prefix] : cases) {
    EXPECT_EQ(truncate_bytes(text, n), prefix) << n;
    // The result never exceeds the byte budget, whichever way the boundary falls.
    EXPECT_LE(truncate_bytes(text, n).size(), n);
  }
}

// The set follows the Unicode White_Space property, so NEL (0x85) and no-break space count.
// Zero-width space, the BOM and U+180E do not.
TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  const char32_t space[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                            0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : space) EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << uint32_t(c);
  // Not White_Space: zero-width space, BOM, Mongolian vowel separator, other controls.
  const char32_t not_space[] = {0x00, 0x08, 0x1C, 0x1F, 0x41, 0x180E, 0x200B, 0xFEFF, 0x2060};
  for (char32_t c : not_space) EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << uint32_t(c);
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  // UTF-8 encodings of no-break space, ideographic space, line separator, NEL and zero-width
  // space, used to build the trim cases.
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", ls = "\xE2\x80\xA8",
                    nel = "\xC2\x85", zwsp = "\xE2\x80\x8B";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  \t\n", ""},
      {nbsp + ideo + " x y" + ls + "\t", "x y"},
      {nel + "x" + nel, "x"},
      {zwsp + "x" + zwsp, zwsp + "x" + zwsp},  // zero-width space stays
      {"h\xC3\xA9 ", "h\xC3\xA9"},
  };
  for (const auto& [input, trimmed] : cases) EXPECT_EQ(trim_unicode(input), trimmed) << input;
  // The one-sided trims touch only their own end and leave white space at the other.
  EXPECT_EQ(trim_start_unicode(nbsp + "x "), "x ");
  EXPECT_EQ(trim_end_unicode(nbsp + "x" + ideo), nbsp + "x");
}

TEST(Utf8, LowerAsciiLeavesOtherBytes) {
  // Only A-Z change; the two bytes of É pass through untouched.
  EXPECT_EQ(to_lower_ascii("MiXeD \xC3\x89"), "mixed \xC3\x89");
}

}  // namespace
}  // namespace tavrin
