/*
 * Renders a Table as a box-drawn grid and measures text in terminal columns. render() makes every
 * cell printable and pads every row to the widest row's column count, measures each cell with
 * display_width, takes each column's maximum, then writes the top border, header, inner rule, data
 * rows and bottom border. display_width repairs invalid UTF-8, then decodes it and asks wcwidth
 * under a C.UTF-8 locale that is set on the calling thread only for the length of the call.
 */
#include "common/table.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>

#include "common/console.h"
#include "common/utf8.h"

namespace tavrin::console {

namespace {

// glibc's width tables answer only under a UTF-8 locale; this one is built in
// (null on a system without it, and then every character counts one column).
locale_t utf8_locale() {
  // Created once per process on first use and kept for its lifetime; null when the system lacks
  // C.UTF-8.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

std::string border(const std::vector<size_t>& widths, std::string_view left, std::string_view join,
                   std::string_view right) {
  std::string out(left);
  for (size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) out += join;
    // Each segment is the column width plus two, for the space on each side of a cell.
    out += repeat("─", widths[i] + 2);
  }
  out += right;
  return out;
}

}  // namespace

size_t display_width(std::string_view text) {
  std::string valid = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  locale_t loc = utf8_locale();
  // uselocale changes only this thread's locale; the previous one is put back before returning, so
  // the caller's locale is unaffected.
  locale_t previous = loc ? uselocale(loc) : static_cast<locale_t>(nullptr);
  size_t width = 0;
  for (size_t i = 0; i < valid.size();) {
    char32_t c;
    i += decode_utf8(valid, i, c);
    if (c < 0x80) {
      // ASCII needs no table: control characters take no column, everything else one.
      width += is_control(c) ? 0 : 1;
      continue;
    }
    int w = loc ? wcwidth(static_cast<wchar_t>(c)) : 1;
    // wcwidth gives -1 for non-printable characters and 0 for combining marks; both add nothing.
    width += w > 0 ? static_cast<size_t>(w) : 0;
  }
  if (loc) uselocale(previous);
  return width;
}

Table::Table(std::vector<std::string> header) : header_(std::move(header)) {}

void Table::add_row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }

std::string Table::render() const {
  size_t columns = header_.size();
  for (const auto& row : rows_) columns = std::max(columns, row.size());

  std::vector<std::vector<std::string>> lines;
  lines.reserve(rows_.size() + 1);
  auto shown = [columns](const std::vector<std::string>& row) {
    // Cells past the end of a short row stay empty strings, so every line has exactly `columns`
    // entries to index.
    std::vector<std::string> out(columns);
    for (size_t i = 0; i < row.size(); ++i) out[i] = printable(row[i]);
    return out;
  };
  lines.push_back(shown(header_));
  for (const auto& row : rows_) lines.push_back(shown(row));

  std::vector<std::vector<size_t>> cell_widths;
  std::vector<size_t> widths(columns, 0);
  for (const auto& line : lines) {
    auto& w = cell_widths.emplace_back(columns, 0);
    for (size_t i = 0; i < columns; ++i) {
      w[i] = display_width(line[i]);
      widths[i] = std::max(widths[i], w[i]);
    }
  }

  std::string out = border(widths, "╭", "┬", "╮") + "\n";
  for (size_t r = 0; r < lines.size(); ++r) {
    out += "│";
    for (size_t i = 0; i < columns; ++i) {
      out += ' ';
      out += lines[r][i];
      // Pads to the column width plus the right-hand space: width 4 and a cell of width 1 get 3 +
      // 1 spaces.
      out.append(widths[i] - cell_widths[r][i] + 1, ' ');
      out += "│";
    }
    out += "\n";
    if (r == 0) out += border(widths, "├", "┼", "┤") + "\n";
  }
  out += border(widths, "╰", "┴", "╯");
  return out;
}

}  // namespace tavrin::console
