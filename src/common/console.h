// Console text: styled pieces, the colour decision, and one locked writer per
// standard stream so that lines from different threads never interleave.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.h"

namespace tavrin::console {

enum class Color : int {
  None = 0,
  Black = 30, Red, Green, Yellow, Blue, Magenta, Cyan, White,
  BrightBlack = 90, BrightRed, BrightGreen, BrightYellow, BrightBlue, BrightMagenta, BrightCyan,
  BrightWhite,
};

// The console colour rule, as a function of the three variables (nullopt when
// unset) and whether standard output is a terminal: CLICOLOR_FORCE other than
// "0" forces colour on; else NO_COLOR, set to anything (even empty), turns it
// off; else it is on for a terminal unless CLICOLOR is "0".
bool decide_color(std::optional<std::string_view> clicolor_force,
                  std::optional<std::string_view> no_color,
                  std::optional<std::string_view> clicolor, bool stdout_is_terminal);
// Colour for console text (stdout and stderr alike): decide_color applied to the
// process environment once, when first asked.
bool color_enabled();
// Overrides the decision (tests).
void set_color_enabled(std::optional<bool> forced);

// A piece of text with an optional colour and bold/dimmed flags.
//
// A piece has no fmt formatter of its own, so it cannot be formatted into a plain
// string, and so into an error, by mistake: such a text would be passed whole
// through the helper that shows outside text, which turns the piece's ESC into
// U+FFFD. It reaches text only where styling belongs: console::print and eprint
// below, store::error_showing for an error, or an explicit render().
class Styled {
 public:
  explicit Styled(std::string text) : text_(std::move(text)) {}
  Styled& color(Color c) { color_ = c; return *this; }
  Styled& bold() { bold_ = true; return *this; }
  Styled& dimmed() { dim_ = true; return *this; }
  // The text with its SGR sequence when colour is on and the piece is styled.
  std::string render() const;
  std::string render(bool with_color) const;

 private:
  std::string text_;
  Color color_ = Color::None;
  bool bold_ = false;
  bool dim_ = false;
};

inline Styled styled(std::string_view text, Color c = Color::None) {
  Styled s{std::string(text)};
  s.color(c);
  return s;
}

Styled check_mark();  // "✅" bright green
Styled cross_mark();  // "✗" red

// Whole-buffer writes under the stream's lock. When the reader of standard output
// has gone (EPIPE) the process ends at once, as by SIGPIPE; any other failure to
// write standard output (a full disk) is remembered for `stdout_write_error`, so
// the command does not end with success. Failures on standard error are ignored.
void write_out(std::string_view text);
void write_err(std::string_view text);
void write_to(std::FILE* stream, std::string_view text);
// The first error number met writing standard output through these writers, or 0.
int stdout_write_error();
// As write_out, for output whose loss ends the command (an interactive prompt):
// a failed write or flush is the operating system's error.
Result<void> write_out_checked(std::string_view text);

namespace detail {

// A console argument: a Styled piece as its rendering, anything else as it is.
template <typename T>
decltype(auto) console_arg(T&& value) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Styled>)
    return value.render();
  else
    return std::forward<T>(value);
}

template <typename T>
using ConsoleArg = decltype(console_arg(std::declval<T>()));

}  // namespace detail

// A console line: the format with its arguments, Styled pieces among them rendered.
template <typename... Args>
std::string format(fmt::format_string<detail::ConsoleArg<Args>...> f, Args&&... args) {
  return fmt::vformat(fmt::string_view(f), fmt::make_format_args(detail::console_arg(std::forward<Args>(args))...));
}
template <typename... Args>
void print(fmt::format_string<detail::ConsoleArg<Args>...> f, Args&&... args) {
  write_out(console::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void eprint(fmt::format_string<detail::ConsoleArg<Args>...> f, Args&&... args) {
  write_err(console::format(f, std::forward<Args>(args)...));
}

// The start-up banner: block letters and the product line.
void print_banner();
// The banner's text, styled when `with_color`.
std::string banner(bool with_color);

// `piece` repeated n times (rules of box-drawing characters).
std::string repeat(std::string_view piece, size_t n);

// Outside text (names, paths, commit messages) as it may be shown: every control
// character (C0, DEL, C1: escape sequences, line breaks, tabs; the bidirectional
// controls U+202A-U+202E and U+2066-U+2069) and every invalid
// UTF-8 sequence becomes U+FFFD, so the text can neither steer the terminal nor
// forge lines of the output. With `keep_lines` (text shown with its lines: a
// message of several lines from a peer, a quoted file) line feeds and tabs stay,
// and a "\r\n" line end becomes "\n".
// Text that may hold a secret is masked before it is made printable, never
// after: store/shown.h does both, in that order.
std::string printable(std::string_view text, bool keep_lines = false);
// Outside prose that may run over several lines (a doc comment, a snippet of a
// file, a summary) shown as one line: each run of white space that holds a line
// break or a tab becomes one space, and the rest is as `printable` makes it.
std::string one_line(std::string_view text);
// Whether `c` is such a control character.
bool is_control(char32_t c);

}  // namespace tavrin::console

