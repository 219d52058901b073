// The code of C-family source (Java, Dart) read one line at a time, comments left out.
//
// The line scanners match their patterns against one line at a time; a line that is part
// of a comment must make no symbol, however much it reads like code ("Get each of the
// element's class names", a commented-out method). A CommentStripper carries what a line
// cannot show by itself from one line to the next: whether it begins inside a block
// comment or inside a multi-line string.
//
// What it recognises:
// - "//" to the end of the line, and "/*" to the next "*/" across lines; with
//   `nested_block_comments` (Dart) each "/*" inside a block comment needs its own "*/".
// - String literals, so that "/*" or "//" inside one opens nothing: '…' and "…" end at
//   their closing quote or at the end of the line, a backslash escapes the next character;
//   '''…''' and """…""" (Java text blocks, Dart multi-line strings) may span lines. With
//   `raw_strings` (Dart) a quote directly after a lone "r" opens a raw string, where a
//   backslash is an ordinary character.
// String interpolation ("${…}" holding quotes) is not followed; a string that is misread
// ends at the end of its line, so the error stays on that line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::store {

struct CommentSyntax {
  bool nested_block_comments = false;
  bool raw_strings = false;
};

class CommentStripper {
 public:
  explicit CommentStripper(CommentSyntax syntax) : syntax_(syntax) {}

  // The code on the next line (lines are handed in order, without their line breaks):
  // the line with its comments left out, each block comment standing as one space, and
  // string literals kept as written.
  std::string code_of(std::string_view line);

  // Whether the line last handed to code_of began inside a block comment or a
  // multi-line string.
  bool began_inside() const { return began_inside_; }

 private:
  // Copies the string literal that opens at `line[pos]` to `out`; gives the position
  // after it.
  size_t copy_string(std::string_view line, size_t pos, std::string& out);
  // Copies a string's text from `line[pos]` up to and with its closing quote (three for a
  // triple-quoted one) to `out`; gives the position after it, or the end of the line when
  // it does not close there (a triple-quoted string then stays open for the next line).
  size_t copy_string_body(std::string_view line, size_t pos, char quote, bool triple, bool raw,
                          std::string& out);

  CommentSyntax syntax_;
  size_t comment_depth_ = 0;  // open block comments
  char open_quote_ = 0;       // the quote of an open multi-line string, 0 outside one
  bool open_raw_ = false;     // that string is raw
  bool began_inside_ = false;
};

}  // namespace tavrin::store
