// Time in UTC: RFC 3339 text (writing and reading) and strftime-style formatting.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin {

using Clock = std::chrono::system_clock;
using Timestamp = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

Timestamp now_utc();

enum class UtcSuffix { Z, PlusZero };  // "Z" or "+00:00"
enum class Fraction { Auto, None, Millis, Micros, Nanos };  // Auto: 3, 6 or 9 digits, none when zero

std::string format_rfc3339(Timestamp t, UtcSuffix suffix = UtcSuffix::PlusZero,
                           Fraction fraction = Fraction::Auto);
// Reads RFC 3339 text with any offset ("Z", "+hh:mm", "-hh:mm"); "t"/"z" and a space
// in place of "T" are accepted as RFC 3339 allows.
Result<Timestamp> parse_rfc3339(std::string_view text);

// strftime-style pattern applied in UTC ("%Y-%m-%d %H:%M UTC").
std::string format_utc(Timestamp t, const char* pattern);

// Seconds since the epoch, dropping fractions toward zero.
int64_t unix_seconds(Timestamp t);
Timestamp from_unix_seconds(int64_t seconds);
// A file time as stat() gives it (st_mtim and the like), to the nanosecond.
Timestamp from_timespec(const std::timespec& t);

// The processor time the calling thread has used so far (not the clock's time: a thread
// that waits for a processor on a loaded machine uses none).
std::chrono::microseconds thread_cpu_time();

}  // namespace tavrin
