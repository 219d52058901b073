#include "common/log.h"

#include <atomic>
#include <cstdlib>

#include "common/console.h"
#include "common/time.h"

namespace tavrin::log {

namespace {

struct Filter {
  int own = 0;    // most verbose level shown for targets "tavrin" and "tavrin::..."
  int other = 0;  // for every other target
};

std::atomic<bool> g_installed{false};
Filter g_filter;
std::FILE* g_stream = nullptr;
bool g_color = true;

bool is_own_target(std::string_view target) {
  return target == "tavrin" || target.starts_with("tavrin::");
}

const char* level_text(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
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

}  // namespace

void init(unsigned verbose, std::FILE* stream) {
  if (verbose == 0) g_filter = {static_cast<int>(Level::Info), static_cast<int>(Level::Warn)};
  else if (verbose == 1) g_filter = {static_cast<int>(Level::Debug), 0};
  else g_filter = {static_cast<int>(Level::Trace), static_cast<int>(Level::Debug)};
  g_stream = stream;
  const char* no_color = std::getenv("NO_COLOR");
  g_color = !(no_color && *no_color);
  g_installed.store(true);
}

bool enabled(Level level, std::string_view target) {
  if (!g_installed.load(std::memory_order_relaxed)) return false;
  int max = is_own_target(target) ? g_filter.own : g_filter.other;
  return static_cast<int>(level) <= max;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        bool color) {
  std::string time = format_rfc3339(now_utc(), UtcSuffix::Z, Fraction::Micros);
  return fmt::format("{} {} {}: {}\n", console::styled(time).dimmed().render(color),
                     console::styled(level_text(level), level_color(level)).render(color),
                     console::styled(target).dimmed().render(color), message);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!g_stream) return;
  console::write_to(g_stream, format_line(level, target, message, g_color));
}

}  // namespace tavrin::log
