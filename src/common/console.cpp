/*
 * Terminal output for the program: whether to color is decided once and rendered as ANSI SGR
 * sequences, whole strings go to stdout or stderr under a lock per stream with a flush after each,
 * and text from outside is cut down to printable characters or folded onto one line. A closed
 * stdout pipe ends the process at once; any other stdout error is kept for stdout_write_error.
 * set_color_enabled overrides the decision that color_enabled makes from the environment on its
 * first call.
 */
#include "common/console.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include "common/utf8.h"

namespace tavrin::console {

namespace {

// Set by set_color_enabled; while it holds a value, color_enabled returns that value and ignores
// the environment.
std::optional<bool> g_forced;

// An unset variable gives nullopt, but a set empty one gives an empty view, so an empty NO_COLOR
// still turns color off in decide_color.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

// Any stream other than stderr shares stdout's mutex, so writes to one stream never interleave and
// stdout and stderr never wait on each other.
std::mutex& stream_mutex(std::FILE* stream) {
  static std::mutex out_mutex, err_mutex;
  return stream == stderr ? err_mutex : out_mutex;
}

}  // namespace

// The order decides: CLICOLOR_FORCE set to anything but "0" wins, then any NO_COLOR, then
// CLICOLOR=0, else the terminal test. Example: CLICOLOR_FORCE=0 without NO_COLOR on a terminal
// gives true.
bool decide_color(std::optional<std::string_view> clicolor_force,
                  std::optional<std::string_view> no_color,
                  std::optional<std::string_view> clicolor, bool stdout_is_terminal) {
  if (clicolor_force && *clicolor_force != "0") return true;
  if (no_color) return false;
  if (clicolor && *clicolor == "0") return false;
  return stdout_is_terminal;
}

bool color_enabled() {
  if (g_forced) return *g_forced;
  // Being static, the environment and isatty are read once; later changes to them have no effect.
  static const bool decided = decide_color(env("CLICOLOR_FORCE"), env("NO_COLOR"),
                                           env("CLICOLOR"), isatty(STDOUT_FILENO) == 1);
  return decided;
}

void set_color_enabled(std::optional<bool> forced) { g_forced = forced; }

std::string Styled::render() const { return render(color_enabled()); }

std::string Styled::render(bool with_color) const {
  // Text with no style comes back as it is, so uncolored output holds no escape codes.
  if (!with_color || (color_ == Color::None && !bold_ && !dim_)) return text_;
  std::string codes;
  auto add = [&](int code) {
    if (!codes.empty()) codes += ';';
    codes += std::to_string(code);
  };
  // Codes join with ';' in the order bold, dim, color: bold and dim alone give "\x1b[1;2m" + text
  // + "\x1b[0m".
  if (bold_) add(1);
  if (dim_) add(2);
  if (color_ != Color::None) add(static_cast<int>(color_));
  return "\x1b[" + codes + "m" + text_ + "\x1b[0m";
}

Styled check_mark() { return styled("✅", Color::BrightGreen); }
Styled cross_mark() { return styled("✗", Color::Red); }

namespace {

// The first error met writing standard output (0: none).
std::atomic<int> g_stdout_error{0};

// The reader of standard output has gone (`tavrin audit | head`): nothing more can be
// shown, so end at once and quietly, with the status a shell reports for a program
// ended by SIGPIPE (the signal itself stays ignored: sockets need EPIPE).
[[noreturn]] void end_on_closed_output() { std::_Exit(128 + SIGPIPE); }

}  // namespace

void write_to(std::FILE* stream, std::string_view text) {
  std::lock_guard lock(stream_mutex(stream));
  // Cleared so that a failure which sets no errno is counted as EIO, not as an old value.
  errno = 0;
  bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  bool flushed = std::fflush(stream) == 0;
  if ((written && flushed) || stream != stdout) return;  // a failing stderr has no one to tell
  int err = errno != 0 ? errno : EIO;
  // Clearing the error flag lets later writes be tried again.
  std::clearerr(stdout);
  if (err == EPIPE) end_on_closed_output();
  int none = 0;
  // Only the first error is kept: the exchange from 0 fails once a code is stored.
  g_stdout_error.compare_exchange_strong(none, err);
}

int stdout_write_error() { return g_stdout_error.load(); }

void write_out(std::string_view text) { write_to(stdout, text); }

// Writes like write_to, but any failure, EPIPE included, is returned to the caller instead of
// being stored or ending the process.
Result<void> write_out_checked(std::string_view text) {
  std::lock_guard lock(stream_mutex(stdout));
  errno = 0;
  bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  bool flushed = std::fflush(stdout) == 0;
  if (written && flushed) return {};
  int err = errno != 0 ? errno : EIO;
  std::clearerr(stdout);
  return fail(Error::from_errno(err));
}
void write_err(std::string_view text) { write_to(stderr, text); }

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  // Reserves bytes, not characters: repeat("─", 50) reserves 150, as "─" takes 3 bytes in UTF-8.
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string banner(bool with_color) {
  static const char* rows[] = {
      "████████╗ █████╗ ██╗   ██╗██████╗ ██╗███╗   ██╗",
      "╚══██╔══╝██╔══██╗██║   ██║██╔══██╗██║████╗  ██║",
      "   ██║   ███████║██║   ██║██████╔╝██║██╔██╗ ██║",
      "   ██║   ██╔══██║╚██╗ ██╔╝██╔══██╗██║██║╚██╗██║",
      "   ██║   ██║  ██║ ╚████╔╝ ██║  ██║██║██║ ╚████║",
      "   ╚═╝   ╚═╝  ╚═╝  ╚═══╝  ╚═╝  ╚═╝╚═╝╚═╝  ╚═══╝",
  };
  std::string out = "\n";
  for (const char* row : rows)
    out += "  " + styled(row, Color::BrightCyan).bold().render(with_color) + "\n";
  out += "\n";
  out += fmt::format("  {} {} {}  {}\n",
                     styled("TAVRIN™", Color::BrightCyan).bold().render(with_color),
                     styled("— Universal Persistent Memory Layer", Color::White)
                         .bold()
                         .render(with_color),
                     styled("v18", Color::BrightYellow).bold().render(with_color),
                     styled("for AI Coding Agents").dimmed().render(with_color));
  out += "\n";
  return out;
}

void print_banner() { write_out(banner(color_enabled())); }

bool is_control(char32_t c) {
  // C0, DEL and C1, and the bidirectional embeddings, overrides and isolates:
  // those reorder what a reader sees without showing themselves.
  return c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Invalid UTF-8 is first repaired by lossy_utf8; then each control character becomes U+FFFD,
// except that keep_lines keeps "\n" and "\t" and drops the "\r" of "\r\n". Example: "a\r\nb" gives
// "a\nb", while "a\rb" gives "a", U+FFFD, "b".
std::string printable(std::string_view text, bool keep_lines) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string valid = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    char32_t c;
    size_t n = decode_utf8(valid, i, c);
    if (keep_lines && c == '\r' && valid.compare(i + 1, 1, "\n") == 0) {
      // the "\r" of a "\r\n" line end: the "\n" after it stays for both
    } else if (is_control(c) && !(keep_lines && (c == '\n' || c == '\t'))) {
      out += kReplacement;
    } else {
      out.append(valid, i, n);
    }
    i += n;
  }
  return out;
}

// A whitespace run that holds a control character or U+2028/U+2029 becomes one space; other runs
// stay as they are. Example: "a \n\tb" gives "a b", while "a  b" keeps both spaces.
std::string one_line(std::string_view text) {
  std::string valid = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  std::string folded;
  folded.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    const size_t run = i;
    bool breaks = false;
    char32_t c = 0;
    size_t n = decode_utf8(valid, i, c);
    while (is_unicode_whitespace(c)) {
      breaks = breaks || is_control(c) || c == 0x2028 || c == 0x2029;
      i += n;
      // A run that reaches the end of the text stops here, before decoding past it.
      if (i == valid.size()) break;
      n = decode_utf8(valid, i, c);
    }
    if (i > run) {
      if (breaks) folded += ' ';
      else folded.append(valid, run, i - run);
      continue;
    }
    // A character that is not whitespace is copied as it is; printable deals with any other
    // control character afterwards.
    folded.append(valid, i, n);
    i += n;
  }
  return printable(folded);
}

}  // namespace tavrin::console
