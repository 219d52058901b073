// Console tables in a rounded frame, shared by every command that prints one
// (`list`, `link-deps --list`, the impact matrix of `analyze`).
//
// Layout (no colour; cells are plain text):
//
//   ╭────┬──────╮
//   │ #  │ Name │      header row
//   ├────┼──────┤      the only inner rule
//   │ 1  │ core │      data rows, no rules between them
//   ╰────┴──────╯
//
// Every cell is left-aligned with one space on each side; a column is as wide
// as its widest cell in terminal columns (wide characters count two, combining
// marks none). Control characters (line breaks, tabs, escape sequences) in a
// cell are shown as U+FFFD so that no cell can break the frame or steer the
// terminal, and invalid UTF-8 is replaced the same way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::console {

class Table {
 public:
  explicit Table(std::vector<std::string> header);

  // A row with fewer cells than the header is padded with empty cells; the table
  // grows a column for a row with more.
  void add_row(std::vector<std::string> cells);
  bool empty() const { return rows_.empty(); }

  // The framed table, one line per row and border, without a final line end.
  std::string render() const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// The number of terminal columns `text` (UTF-8) takes.
size_t display_width(std::string_view text);

}  // namespace tavrin::console
