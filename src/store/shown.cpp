/*
 * Outside text is made fit to show here: each entry point masks secrets first and only then makes
 * the text printable, in one of three ways (as a name, folded onto one line, or as prose with its
 * lines kept). Shown holds such a result, and its cut, fenced and quoted methods work only on text
 * that has already been through that pass. fenced() picks a code fence longer than any backtick
 * run in the text, and fence_closer() walks a cut text line by line to find a fenced block it
 * leaves open.
 */
#include "store/shown.h"

#include <algorithm>
#include <optional>

#include "common/console.h"
#include "common/utf8.h"
#include "store/sanitize.h"

namespace tavrin::store {

std::string shown_name(std::string_view text) { return console::printable(redact_secrets(text)); }

std::string shown_line(std::string_view text) { return console::one_line(redact_secrets(text)); }

std::string shown_prose(std::string_view text) {
  return console::printable(redact_secrets(text), /*keep_lines=*/true);
}

// Here masked() does the masking, with the extent deciding whether the text is treated as a window
// cut out of a longer one; the printable pass after it matches the plain overloads.
std::string shown_line(std::string_view text, Extent extent) {
  return console::one_line(masked(text, extent));
}

std::string shown_prose(std::string_view text, Extent extent) {
  return console::printable(masked(text, extent), /*keep_lines=*/true);
}

Shown Shown::name(std::string_view text) { return Shown(shown_name(text)); }

Shown Shown::line(std::string_view text) { return Shown(shown_line(text)); }

Shown Shown::prose(std::string_view text) { return Shown(shown_prose(text)); }

// The cut works on text already masked and printable, so its result needs no second pass.
Shown Shown::cut(size_t max_bytes) const { return Shown(std::string(truncate_bytes(text_, max_bytes))); }

Shown Shown::fenced() const { return Shown(store::fenced(text_)); }

Shown Shown::quoted() const {
  std::string out;
  for (size_t start = 0;;) {
    const size_t nl = text_.find('\n', start);
    // On the last line nl is npos, so nl - start is huge and substr takes the rest of the text.
    // For example, "a\n\nb" becomes "> a\n>\n> b", and a trailing "\n" gives a final ">".
    const std::string_view line = std::string_view(text_).substr(start, nl - start);
    out += line.empty() ? ">" : "> ";
    out += line;
    if (nl == std::string::npos) return Shown(std::move(out));
    out += '\n';
    start = nl + 1;
  }
}

std::string fenced(std::string_view text) {
  size_t longest = 0;
  // The loop jumps over one whole run at a time. For example, in "x `` y ````" the runs have
  // lengths 2 and 4, so longest is 4 and the fence is five backticks.
  for (size_t i = text.find('`'); i != std::string_view::npos; i = text.find('`', i)) {
    // find_first_not_of gives npos when a run reaches the end of the text, and min turns that into
    // the text's size.
    const size_t end = std::min(text.find_first_not_of('`', i), text.size());
    longest = std::max(longest, end - i);
    i = end;
  }
  const std::string fence(std::max<size_t>(3, longest + 1), '`');
  std::string out;
  out.reserve(text.size() + 2 * fence.size() + 2);
  out += fence;
  out += '\n';
  out += text;
  out += '\n';
  out += fence;
  return out;
}

namespace {

// A fence line's character, its run's length and what follows the run; none when
// the line is no fence.
struct FenceLine {
  char mark = 0;
  size_t length = 0;
  std::string_view rest;
};

std::optional<FenceLine> fence_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);  // a "\r\n" line end
  const size_t indent = std::min(line.find_first_not_of(' '), line.size());
  // An indent of four or more spaces is indented code, and a line holding only spaces is no fence.
  if (indent > 3 || indent == line.size()) return std::nullopt;
  const char mark = line[indent];
  if (mark != '`' && mark != '~') return std::nullopt;
  const size_t end = std::min(line.find_first_not_of(mark, indent), line.size());
  if (end - indent < 3) return std::nullopt;
  return FenceLine{mark, end - indent, line.substr(end)};
}

}  // namespace

// open_mark of 0 means no block is open. The loop stops once start passes the last line feed, so a
// final line with no line feed is still read.
std::string fence_closer(std::string_view text) {
  char open_mark = 0;
  size_t open_length = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const auto fence = fence_line(text.substr(start, end - start));
    start = end + 1;
    if (!fence) continue;
    if (!open_mark) {
      // A backtick run whose info string holds a backtick is inline code, so it opens nothing.
      if (fence->mark == '`' && fence->rest.find('`') != std::string_view::npos) continue;
      open_mark = fence->mark;
      open_length = fence->length;
    } else if (fence->mark == open_mark && fence->length >= open_length &&
               fence->rest.find_first_not_of(" \t") == std::string_view::npos) {
      // A run of the other character, a shorter run, or a run with text after it stays inside the
      // block. For example, "```\ncode" gives "\n```".
      open_mark = 0;
    }
  }
  if (!open_mark) return {};
  std::string closer = text.ends_with('\n') ? "" : "\n";
  closer.append(open_length, open_mark);
  return closer;
}

}  // namespace tavrin::store
