// The process's one log subscriber.
//
// Line format: "<RFC 3339 UTC, 6 fraction digits, Z> <LEVEL:5> <target>: <message>\n",
// time and target dimmed and the level coloured unless NO_COLOR is non-empty.
// The filter follows the verbosity count: 0 "tavrin=info,warn", 1 "tavrin=debug",
// 2+ "tavrin=trace,debug". Until init() runs nothing is written.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace tavrin::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Installs the subscriber: filter by verbosity, lines to `stream` (stdout or stderr).
void init(unsigned verbose, std::FILE* stream);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
// The line as it is written (no colour); exposed for tests.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        bool color);

template <typename... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace tavrin::log
