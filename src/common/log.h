// The process's one log subscriber.
//
// Line format: "<RFC 3339 UTC, 6 fraction digits, Z> <LEVEL:5> <target>: <message>\n",
// for example "2026-12-13T18:19:42.123456Z  INFO tavrin::watcher: started".
// With colour, the time and "target:" are dimmed and the level is coloured
// (TRACE magenta, DEBUG blue, INFO green, WARN yellow, ERROR red). Log colour has
// its own rule, unlike console text: on unless NO_COLOR is set and non-empty,
// whether or not the stream is a terminal.
//
// The filter follows the verbosity count only (no environment variable):
//   0  "tavrin=info,warn"   own targets INFO and above, other targets WARN and above
//   1  "tavrin=debug"       own targets DEBUG and above, other targets nothing
//   2+ "tavrin=trace,debug" own targets TRACE and above, other targets DEBUG and above
// Own targets are "tavrin" and "tavrin::<module>". Until init() runs nothing is written.
//
// A message may quote outside text (a file name, a commit summary, a peer's
// error): the masker given to init() runs over it first, then the line is made
// printable (format_line), in that order.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"

namespace tavrin::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Masks the secrets in a message (store::redact_secrets; the log cannot depend on
// the store itself).
using Masker = std::string (*)(std::string_view);

// Installs the subscriber: filter by verbosity, lines to `stream` (stdout or
// stderr), each message masked by `mask` when one is given.
void init(unsigned verbose, std::FILE* stream, Masker mask = nullptr);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
// The line as it is written, stamped now.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        bool color);
std::string format_line(Timestamp time, Level level, std::string_view target,
                        std::string_view message, bool color);

// The filter directives for a verbosity count ("tavrin=info,warn", ...).
std::string filter_text(unsigned verbose);
// Whether the filter for `verbose` shows an event of `level` on `target`.
bool filter_allows(unsigned verbose, Level level, std::string_view target);
// The log colour rule for the value of NO_COLOR (nullopt when unset).
bool decide_log_color(std::optional<std::string_view> no_color);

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
