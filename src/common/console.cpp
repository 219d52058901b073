#include "common/console.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tavrin::console {

namespace {

std::optional<bool> g_forced;

bool decide_color() {
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force && std::strcmp(force, "0") != 0) return true;
  if (std::getenv("NO_COLOR")) return false;
  const char* clicolor = std::getenv("CLICOLOR");
  if (clicolor && std::strcmp(clicolor, "0") == 0) return false;
  return isatty(STDOUT_FILENO) == 1;
}

std::mutex& stream_mutex(std::FILE* stream) {
  static std::mutex out_mutex, err_mutex;
  return stream == stderr ? err_mutex : out_mutex;
}

}  // namespace

bool color_enabled() {
  if (g_forced) return *g_forced;
  static const bool decided = decide_color();
  return decided;
}

void set_color_enabled(std::optional<bool> forced) { g_forced = forced; }

std::string Styled::render() const { return render(color_enabled()); }

std::string Styled::render(bool with_color) const {
  if (!with_color || (color_ == Color::None && !bold_ && !dim_)) return text_;
  std::string codes;
  auto add = [&](int code) {
    if (!codes.empty()) codes += ';';
    codes += std::to_string(code);
  };
  if (bold_) add(1);
  if (dim_) add(2);
  if (color_ != Color::None) add(static_cast<int>(color_));
  return "\x1b[" + codes + "m" + text_ + "\x1b[0m";
}

Styled check_mark() { return styled("✅", Color::BrightGreen); }
Styled cross_mark() { return styled("✗", Color::Red); }

void write_to(std::FILE* stream, std::string_view text) {
  std::lock_guard lock(stream_mutex(stream));
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void write_out(std::string_view text) { write_to(stdout, text); }
void write_err(std::string_view text) { write_to(stderr, text); }

void print_banner() {
  static const char* rows[] = {
      "████████╗ █████╗ ██╗   ██╗██████╗ ██╗███╗   ██╗",
      "╚══██╔══╝██╔══██╗██║   ██║██╔══██╗██║████╗  ██║",
      "   ██║   ███████║██║   ██║██████╔╝██║██╔██╗ ██║",
      "   ██║   ██╔══██║╚██╗ ██╔╝██╔══██╗██║██║╚██╗██║",
      "   ██║   ██║  ██║ ╚████╔╝ ██║  ██║██║██║ ╚████║",
      "   ╚═╝   ╚═╝  ╚═╝  ╚═══╝  ╚═╝  ╚═╝╚═╝╚═╝  ╚═══╝",
  };
  std::string out = "\n";
  for (const char* row : rows) out += "  " + styled(row, Color::BrightCyan).bold().render() + "\n";
  out += "\n";
  out += fmt::format("  {} {} {}  {}\n", styled("TAVRIN™", Color::BrightCyan).bold(),
                     styled("— Universal Persistent Memory Layer", Color::White).bold(),
                     styled("v18", Color::BrightYellow).bold(),
                     styled("for AI Coding Agents").dimmed());
  out += "\n";
  write_out(out);
}

}  // namespace tavrin::console
