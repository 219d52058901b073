/*
 * Checks the RFC 3339 formatter and parser, their round trip, format_utc patterns and the
 * Unix-second helpers. Every instant comes from at(), which adds nanoseconds to whole seconds. The
 * first test pins kBase to its calendar text, so every later expectation rests on that base.
 * Parser cases cover accepted offsets and separators, the leap-second fold, refused shapes, and
 * the year range that fits a 64-bit nanosecond count.
 */
#include "common/time.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2026-12-13T18:19:42Z
constexpr int64_t kBase = 1797185982;

// nanos is added after the seconds, so at(kBase, 5'000'000) is 5 ms past kBase.
Timestamp at(int64_t secs, int64_t nanos = 0) {
  return Timestamp(seconds(secs)) + nanoseconds(nanos);
}

// Guards the constant, since every expected text below is written from this base.
TEST(Time, BaseInstantIsWhatTheTestsAssume) {
  EXPECT_EQ(format_rfc3339(at(kBase), UtcSuffix::Z), "2026-12-13T18:19:42Z");
}

struct FormatCase {
  int64_t nanos;
  UtcSuffix suffix;
  Fraction fraction;
  const char* text;
};

// Worked Auto case: 100'000 ns is 0.0001 s. Three digits would lose it, and six give "000100"
// exactly, so six digits are chosen.
TEST(Time, FormatRfc3339) {
  const FormatCase cases[] = {
      // Auto: no fraction when zero, else the shortest of 3, 6, 9 digits that is exact.
      {0, UtcSuffix::Z, Fraction::Auto, "2026-12-13T18:19:42Z"},
      {0, UtcSuffix::PlusZero, Fraction::Auto, "2026-12-13T18:19:42+00:00"},
      {123'000'000, UtcSuffix::Z, Fraction::Auto, "2026-12-13T18:19:42.123Z"},
      {123'456'000, UtcSuffix::PlusZero, Fraction::Auto, "2026-12-13T18:19:42.123456+00:00"},
      {123'456'789, UtcSuffix::Z, Fraction::Auto, "2026-12-13T18:19:42.123456789Z"},
      {1, UtcSuffix::PlusZero, Fraction::Auto, "2026-12-13T18:19:42.000000001+00:00"},
      {100'000, UtcSuffix::Z, Fraction::Auto, "2026-12-13T18:19:42.000100Z"},
      // Forced widths cut toward zero and pad with zeros.
      {123'456'789, UtcSuffix::Z, Fraction::None, "2026-12-13T18:19:42Z"},
      {123'456'789, UtcSuffix::Z, Fraction::Millis, "2026-12-13T18:19:42.123Z"},
      {123'456'789, UtcSuffix::Z, Fraction::Micros, "2026-12-13T18:19:42.123456Z"},
      {0, UtcSuffix::Z, Fraction::Micros, "2026-12-13T18:19:42.000000Z"},
      {5'000'000, UtcSuffix::PlusZero, Fraction::Nanos, "2026-12-13T18:19:42.005000000+00:00"},
  };
  // The expected text doubles as the failure label, which names the failing row.
  for (const auto& c : cases)
    EXPECT_EQ(format_rfc3339(at(kBase, c.nanos), c.suffix, c.fraction), c.text) << c.text;
}

// -1 ns lies in second -1, so the fraction borrows from the second and the seconds show :59.
TEST(Time, FormatBeforeTheEpochBorrowsFromTheSecond) {
  EXPECT_EQ(format_rfc3339(Timestamp(nanoseconds(-1)), UtcSuffix::Z),
            "1969-12-31T23:59:59.999999999Z");
  // With no suffix or fraction given, the output shows "+00:00" and no fraction for a whole
  // second.
  EXPECT_EQ(format_rfc3339(at(0)), "1970-01-01T00:00:00+00:00");
}

struct ParseCase {
  const char* text;
  int64_t secs;
  int64_t nanos;
};

// Each offset is subtracted to reach UTC: 23:49:42 at +05:30 is 18:19:42Z. Lowercase t and z and a
// space separator are accepted. Digits past the ninth are dropped, and second 60 folds onto 59.
TEST(Time, ParseAcceptsAnyOffsetAndFraction) {
  const ParseCase cases[] = {
      {"2026-12-13T18:19:42Z", kBase, 0},
      {"2026-12-13T18:19:42+00:00", kBase, 0},
      {"2026-12-13T18:19:42-00:00", kBase, 0},
      {"2026-12-13T23:49:42+05:30", kBase, 0},
      {"2026-12-13T10:19:42-08:00", kBase, 0},
      {"2026-12-14T02:19:42+08:00", kBase, 0},
      {"2026-12-13t18:19:42z", kBase, 0},
      {"2026-12-13 18:19:42Z", kBase, 0},
      {"2026-12-13T18:19:42.5Z", kBase, 500'000'000},
      {"2026-12-13T18:19:42.123+00:00", kBase, 123'000'000},
      {"2026-12-13T18:19:42.123456Z", kBase, 123'456'000},
      {"2026-12-13T18:19:42.123456789Z", kBase, 123'456'789},
      {"2026-12-13T18:19:42.1234567891Z", kBase, 123'456'789},  // beyond nanoseconds: dropped
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"2016-12-31T23:59:60Z", 1483228799, 0},  // leap second folds onto :59
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    // The full error text is printed, so an accepted row that fails explains itself.
    ASSERT_TRUE(t) << c.text << ": " << t.error().full();
    EXPECT_EQ(*t, at(c.secs, c.nanos)) << c.text;
  }
}

// Years before 1678 or after 2262 are refused along with shape errors, since their nanosecond
// count would not fit 64 bits.
TEST(Time, ParseRefusesMalformedText) {
  const char* bad[] = {
      "",
      "2026-12-13",
      "2026-12-13T18:19:42",         // no offset
      "2026-12-13T18:19Z",           // no seconds
      "2026-12-13X18:19:42Z",        // wrong separator
      "2026-13-13T18:19:42Z",        // month 13
      "2026-00-13T18:19:42Z",        // month 0
      "2026-02-29T18:19:42Z",        // not a leap year
      "2026-12-32T18:19:42Z",        // day 32
      "2026-12-13T24:00:00Z",        // hour 24
      "2026-12-13T18:60:00Z",        // minute 60
      "2026-12-13T18:19:61Z",        // second 61
      "2026-12-13T18:19:42.Z",       // empty fraction
      "2026-12-13T18:19:42+0100",    // offset without colon
      "2026-12-13T18:19:42+24:00",   // offset hour out of range
      "2026-12-13T18:19:42+01:60",   // offset minute out of range
      "2026-12-13T18:19:42+01",      // short offset
      "2026-12-13T18:19:42Z ",       // trailing text
      "2026-12-13T18:19:42ZZ",
      " 2026-12-13T18:19:42Z",       // leading space
      "26-12-13T18:19:42Z",
      "2026-1-13T18:19:42Z",
      "2026-12-13T18:19:4aZ",
      "+2026-12-13T18:19:42Z",
      "1013-01-01T00:00:00Z",        // before 1678: beyond 64-bit nanoseconds
      "9999-12-31T23:59:59Z",        // after 2262
      "1677-09-21T00:00:00Z",
  };
  for (const char* text : bad) {
    auto t = parse_rfc3339(text);
    EXPECT_FALSE(t) << "accepted \"" << text << "\"";
    if (!t) {
      // Every refusal, shape or range, must name RFC 3339 in its message.
      EXPECT_NE(t.error().message().find("RFC 3339"), std::string::npos);
    }
  }
}

// The first year on each side of the range still parses. Year 0000 fails with "out of range" text
// rather than a shape complaint.
TEST(Time, ParseKeepsTheEdgesOfTheRange) {
  EXPECT_TRUE(parse_rfc3339("1678-01-01T00:00:00Z"));
  EXPECT_TRUE(parse_rfc3339("2262-01-01T00:00:00Z"));
  EXPECT_NE(parse_rfc3339("0000-01-01T00:00:00Z").error().message().find("out of range"),
            std::string::npos);
}

// Formats with the default Auto fraction and parses back, for both suffixes. Nanosecond values
// from 1 to 999'999'999 must survive unchanged.
TEST(Time, WrittenTextReadsBackExactly) {
  for (int64_t nanos : {0, 1, 999, 1'000, 123'000'000, 999'999'999}) {
    for (auto suffix : {UtcSuffix::Z, UtcSuffix::PlusZero}) {
      Timestamp t = at(kBase, nanos);
      auto back = parse_rfc3339(format_rfc3339(t, suffix));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, t);
    }
  }
}

// Patterns use strftime-style fields. The 987 ms fraction has no field here, so it never shows.
TEST(Time, FormatUtcPatterns) {
  Timestamp t = at(kBase, 987'000'000);
  EXPECT_EQ(format_utc(t, "%Y-%m-%d %H:%M UTC"), "2026-12-13 18:19 UTC");
  EXPECT_EQ(format_utc(t, "%Y%m%d_%H%M%S"), "20261213_181942");
  EXPECT_EQ(format_utc(t, "%Y-%m-%d_%H-%M-%S"), "2026-12-13_18-19-42");
  EXPECT_EQ(format_utc(at(0), "%a %d %b %Y"), "Thu 01 Jan 1970");
}

TEST(Time, UnixSecondsDropFractionsTowardZero) {
  // Cutting toward zero: 999'999'999 ns past kBase still gives kBase.
  EXPECT_EQ(unix_seconds(at(kBase, 999'999'999)), kBase);
  EXPECT_EQ(from_unix_seconds(kBase), at(kBase));
}

}  // namespace
}  // namespace tavrin
