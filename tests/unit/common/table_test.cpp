#include "common/table.h"

#include <gtest/gtest.h>

namespace tavrin::console {
namespace {

TEST(Table, FramesHeaderAndRowsWithColumnsAsWideAsTheirWidestCell) {
  Table t({"#", "Name", "Last Accessed"});
  t.add_row({"1", "core-library", "5m ago"});
  t.add_row({"2", "ui", "3d ago"});
  EXPECT_EQ(t.render(),
            "╭───┬──────────────┬───────────────╮\n"
            "│ # │ Name         │ Last Accessed │\n"
            "├───┼──────────────┼───────────────┤\n"
            "│ 1 │ core-library │ 5m ago        │\n"
            "│ 2 │ ui           │ 3d ago        │\n"
            "╰───┴──────────────┴───────────────╯");
}

TEST(Table, HeaderOnlyAndRaggedRows) {
  Table header_only({"Direction", "Workspace"});
  EXPECT_TRUE(header_only.empty());
  EXPECT_EQ(header_only.render(),
            "╭───────────┬───────────╮\n"
            "│ Direction │ Workspace │\n"
            "├───────────┼───────────┤\n"
            "╰───────────┴───────────╯");

  Table ragged({"a", "b"});
  ragged.add_row({"x"});
  ragged.add_row({"1", "2", "3"});
  EXPECT_EQ(ragged.render(),
            "╭───┬───┬───╮\n"
            "│ a │ b │   │\n"
            "├───┼───┼───┤\n"
            "│ x │   │   │\n"
            "│ 1 │ 2 │ 3 │\n"
            "╰───┴───┴───╯");
}

// Alignment is by terminal columns, not bytes or characters.
TEST(Table, WidthsCountTerminalColumns) {
  const std::pair<const char*, size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"↑ Parent", 8},          // arrow: one column, three bytes
      {"café", 4},              // precomposed
      {"cafe\xCC\x81", 4},      // e + combining acute: the mark takes no column
      {"日本", 4},               // wide characters
      {"🦀", 2},                 // emoji
      {"a\tb", 2},              // a control character takes none
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(display_width(text), width) << text;

  Table t({"Name", "x"});
  t.add_row({"日本", "↓ Child"});
  EXPECT_EQ(t.render(),
            "╭──────┬─────────╮\n"
            "│ Name │ x       │\n"
            "├──────┼─────────┤\n"
            "│ 日本 │ ↓ Child │\n"
            "╰──────┴─────────╯");
}

// A stored name is outside text: a line break, an escape sequence or broken
// UTF-8 in it must not break the frame or reach the terminal.
TEST(Table, ControlCharactersAndInvalidUtf8AreShownAsReplacementCharacters) {
  Table t({"Name"});
  t.add_row({"a\nb"});
  t.add_row({"\x1b[31mred"});
  t.add_row({"x\xFFy"});
  EXPECT_EQ(t.render(),
            "╭──────────╮\n"
            "│ Name     │\n"
            "├──────────┤\n"
            "│ a\uFFFDb      │\n"
            "│ \uFFFD[31mred │\n"
            "│ x\uFFFDy      │\n"
            "╰──────────╯");
}

}  // namespace
}  // namespace tavrin::console
