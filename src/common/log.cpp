/*
 * Holds the process-wide log state that init() fills in and that enabled() and write() read: the
 * two-level filter, the output stream, the colour choice and an optional masker. enabled() refuses
 * every event until init() has set g_installed, so the header's templates never format a message
 * before then. write() runs the masker over the raw message first, and format_line then stamps it,
 * colours level and target, and makes the message printable. filter_text and filter_allows expose
 * the same verbosity mapping that init() applies, so it can be checked without installing
 * anything.
 */
#include "common/log.h"

#include <atomic>
#include <cstdlib>

#include "common/console.h"

namespace tavrin::log {

namespace {

// Both fields are compared as ints against Level's values (Error 1 to Trace 5); 0 lets nothing
// through, since every level is at least 1.
struct Filter {
  int own = 0;    // most verbose level shown for targets "tavrin" and "tavrin::..."
  int other = 0;  // for every other target
};

// init() writes the other globals before storing true here, and enabled() loads it with acquire,
// so a thread that sees it set also sees the filter init() stored.
std::atomic<bool> g_installed{false};
Filter g_filter;
std::FILE* g_stream = nullptr;
bool g_color = true;
Masker g_mask = nullptr;

// Only the exact name or the "tavrin::" prefix counts: "tavrinx" is another target.
bool is_own_target(std::string_view target) {
  return target == "tavrin" || target.starts_with("tavrin::");
}

const char* level_text(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    // WARN and INFO carry a leading space so every level text is five characters and the targets
    // line up.
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "";
}

console::Color level_color(Level l) {
  switch (l) {
    case Level::Error: return console::Color::Red;
    case Level::Warn: return console::Color::Yellow;
    case Level::Info: return console::Color::Green;
    case Level::Debug: return console::Color::Blue;
    case Level::Trace: return console::Color::Magenta;
  }
  return console::Color::None;
}

Filter filter_for(unsigned verbose) {
  // Verbose 0 gives own 3 (Info) and other 2 (Warn): a Debug event (4) on "tavrin::watcher" fails
  // 4 <= 3 and is dropped.
  if (verbose == 0) return {static_cast<int>(Level::Info), static_cast<int>(Level::Warn)};
  if (verbose == 1) return {static_cast<int>(Level::Debug), 0};
  return {static_cast<int>(Level::Trace), static_cast<int>(Level::Debug)};
}

bool allows(const Filter& f, Level level, std::string_view target) {
  int max = is_own_target(target) ? f.own : f.other;
  return static_cast<int>(level) <= max;
}

}  // namespace

// Must be kept in step with filter_for case by case; this text describes the filter, it does not
// drive it.
std::string filter_text(unsigned verbose) {
  if (verbose == 0) return "tavrin=info,warn";
  if (verbose == 1) return "tavrin=debug";
  return "tavrin=trace,debug";
}

bool filter_allows(unsigned verbose, Level level, std::string_view target) {
  return allows(filter_for(verbose), level, target);
}

bool decide_log_color(std::optional<std::string_view> no_color) {
  // Unset or empty NO_COLOR means colour on; any non-empty value turns it off, whatever the stream
  // is.
  return !no_color || no_color->empty();
}

void init(unsigned verbose, std::FILE* stream, Masker mask) {
  g_filter = filter_for(verbose);
  g_stream = stream;
  g_mask = mask;
  // Read once here, so later changes to NO_COLOR do not affect lines already being written.
  const char* no_color = std::getenv("NO_COLOR");
  g_color = decide_log_color(no_color ? std::optional<std::string_view>(no_color) : std::nullopt);
  g_installed.store(true);
}

bool enabled(Level level, std::string_view target) {
  if (!g_installed.load(std::memory_order_acquire)) return false;
  return allows(g_filter, level, target);
}

std::string format_line(Timestamp time, Level level, std::string_view target,
                        std::string_view message, bool color) {
  // Micros always gives six fraction digits, even when they are all zero.
  std::string stamp = format_rfc3339(time, UtcSuffix::Z, Fraction::Micros);
  return fmt::format("{} {} {} {}\n", console::styled(stamp).dimmed().render(color),
                     console::styled(level_text(level), level_color(level)).render(color),
                     console::styled(fmt::format("{}:", target)).dimmed().render(color),
                     // One event is one line: a path or a peer's text in the message can
                     // neither forge further lines nor steer the terminal.
                     console::printable(message));
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        bool color) {
  return format_line(now_utc(), level, target, message, color);
}

// Does not check the filter itself; event() calls enabled() first. Without a stream the message is
// dropped silently.
void write(Level level, std::string_view target, std::string_view message) {
  if (!g_stream) return;
  if (g_mask) {
    console::write_to(g_stream, format_line(level, target, g_mask(message), g_color));
    return;
  }
  console::write_to(g_stream, format_line(level, target, message, g_color));
}

}  // namespace tavrin::log
