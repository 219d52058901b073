/*
 * Converts between Timestamp (nanoseconds since the Unix epoch on the system clock) and calendar
 * text in UTC. Formatting goes through split(), which breaks the count into whole seconds for
 * gmtime_r and a non-negative nanosecond remainder; format_rfc3339 and format_utc both build on
 * it. parse_rfc3339 reads fixed-position fields by hand, applies the offset to reach UTC and
 * refuses values whose nanosecond count would not fit.
 */
#include "common/time.h"

#include <ctime>
#include <limits>

namespace tavrin {

using namespace std::chrono;

Timestamp now_utc() { return time_point_cast<nanoseconds>(Clock::now()); }

int64_t unix_seconds(Timestamp t) {
  // duration_cast truncates toward zero: -1.5 s gives -1, not -2.
  return duration_cast<seconds>(t.time_since_epoch()).count();
}

Timestamp from_unix_seconds(int64_t s) { return Timestamp(seconds(s)); }

Timestamp from_timespec(const std::timespec& t) {
  return Timestamp(seconds(t.tv_sec) + nanoseconds(t.tv_nsec));
}

std::chrono::microseconds thread_cpu_time() {
  std::timespec t{};
  // The calling thread's processor time in seconds and nanoseconds, truncated to whole
  // microseconds.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::duration_cast<std::chrono::microseconds>(seconds(t.tv_sec) +
                                                               nanoseconds(t.tv_nsec));
}

namespace {

struct Split {
  std::tm tm{};
  int64_t nanos = 0;  // 0..999'999'999
};

Split split(Timestamp t) {
  auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // C++ division truncates toward zero, so a time before the epoch gives a negative remainder: -1
  // ns gives secs 0, rem -1, corrected to secs -1, rem 999'999'999, the last nanosecond of the day
  // before the epoch.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  Split s;
  time_t tt = static_cast<time_t>(secs);
  gmtime_r(&tt, &s.tm);
  s.nanos = rem;
  return s;
}

}  // namespace

std::string format_utc(Timestamp t, const char* pattern) {
  Split s = split(t);
  char buf[256];
  // strftime returns 0 when the result does not fit in 256 bytes, which yields an empty string.
  size_t n = std::strftime(buf, sizeof buf, pattern, &s.tm);
  return std::string(buf, n);
}

std::string format_rfc3339(Timestamp t, UtcSuffix suffix, Fraction fraction) {
  Split s = split(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", s.tm.tm_year + 1900,
                                s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min,
                                s.tm.tm_sec);
  Fraction f = fraction;
  if (f == Fraction::Auto) {
    // Picks the shortest exact form: 123'456'000 ns is not a multiple of 1'000'000 but is of
    // 1'000, so Micros gives ".123456".
    if (s.nanos == 0) f = Fraction::None;
    else if (s.nanos % 1'000'000 == 0) f = Fraction::Millis;
    else if (s.nanos % 1'000 == 0) f = Fraction::Micros;
    else f = Fraction::Nanos;
  }
  switch (f) {
    // A forced precision truncates: 123'456'789 ns with Millis gives ".123".
    case Fraction::Millis: out += fmt::format(".{:03}", s.nanos / 1'000'000); break;
    case Fraction::Micros: out += fmt::format(".{:06}", s.nanos / 1'000); break;
    case Fraction::Nanos: out += fmt::format(".{:09}", s.nanos); break;
    default: break;
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<Timestamp> parse_rfc3339(std::string_view s) {
  auto bad = [&] { return fail("invalid RFC 3339 date-time: \"{}\"", s); };
  int year, mon, day, hour, min, sec;
  // digits() checks its own bounds; the length check of 19 then covers every fixed index from 4 to
  // 18 read after it.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mon) ||
      s[7] != '-' || !digits(s, 8, 2, day))
    return bad();
  char sep = s[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return bad();
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, min) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Each digit is worth a tenth of the previous one: ".5" adds 500'000'000. After the ninth
    // digit scale reaches 0, so further digits are read but add nothing.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  // An offset or "Z" is required: "2024-01-01T10:00:00" alone is refused.
  if (pos >= s.size()) return bad();
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The explicit check makes s[pos + 3] safe to read; digits() guards the minute digits itself.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    // The offset is subtracted below to reach UTC: "10:00:00+05:30" gives 330 minutes and 04:30
    // UTC.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The day's upper bound is left to ymd.ok(), which knows month lengths and leap years, so
  // February 30 is refused there.
  if (mon < 1 || mon > 12 || day < 1 || hour > 23 || min > 59 || sec > 60) return bad();
  year_month_day ymd{std::chrono::year(year), month(static_cast<unsigned>(mon)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return bad();
  if (sec == 60) sec = 59;  // a leap second folds onto the second before it
  seconds t = sys_days(ymd).time_since_epoch() + hours(hour) + minutes(min) + seconds(sec) -
              minutes(offset_minutes);
  // A Timestamp counts nanoseconds in 64 bits: years 1678 to 2261 fit, others would overflow.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // One second under the largest whole number of seconds, which leaves room for the fraction of up
  // to 999'999'999 ns added after the check.
  if (t.count() > kMaxSeconds || t.count() < -kMaxSeconds)
    return fail("RFC 3339 date-time out of range: \"{}\"", s);
  return Timestamp(duration_cast<nanoseconds>(t) + nanoseconds(nanos));
}

}  // namespace tavrin
