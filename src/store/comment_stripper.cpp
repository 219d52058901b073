/*
 * Strips comments from C-family source handed in one line at a time, keeping string literals as
 * written. code_of walks each line and passes every quote to copy_string, which works out raw and
 * triple quoting, then lets copy_string_body copy up to the closing quote. The open block-comment
 * depth and any unfinished triple-quoted string stay in the members between calls, so lines must
 * come in order: the next line resumes inside them.
 */
#include "store/comment_stripper.h"

namespace tavrin::store {

namespace {

bool is_word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || u >= 0x80;
}

bool opens_triple(std::string_view line, size_t pos, char quote) {
  return line.size() - pos >= 3 && line[pos + 1] == quote && line[pos + 2] == quote;
}

}  // namespace

std::string CommentStripper::code_of(std::string_view line) {
  // Taken before the scan changes any state, so it tells how this line began.
  began_inside_ = comment_depth_ > 0 || open_quote_ != 0;
  std::string code;
  size_t i = 0;
  if (open_quote_ != 0) i = copy_string_body(line, 0, open_quote_, true, open_raw_, code);
  while (i < line.size()) {
    const bool pair_follows = i + 1 < line.size();
    if (comment_depth_ > 0) {
      if (pair_follows && line[i] == '*' && line[i + 1] == '/') {
        i += 2;
        if (--comment_depth_ == 0) code += ' ';
      } else if (pair_follows && syntax_.nested_block_comments && line[i] == '/' &&
                 line[i + 1] == '*') {
        ++comment_depth_;
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    const char c = line[i];
    // A line comment ends the line; nothing of it carries over to the next one.
    if (c == '/' && pair_follows && line[i + 1] == '/') break;
    if (c == '/' && pair_follows && line[i + 1] == '*') {
      comment_depth_ = 1;
      i += 2;
    } else if (c == '"' || c == '\'') {
      i = copy_string(line, i, code);
    } else {
      code += c;
      ++i;
    }
  }
  return code;
}

size_t CommentStripper::copy_string(std::string_view line, size_t pos, std::string& out) {
  const char quote = line[pos];
  // r'…' in Dart; "r" must stand alone, so that `bar'` is no raw string.
  const bool raw = syntax_.raw_strings && pos > 0 && line[pos - 1] == 'r' &&
                   (pos < 2 || !is_word_char(line[pos - 2]));
  const bool triple = opens_triple(line, pos, quote);
  const size_t opening = triple ? 3 : 1;
  out.append(line.substr(pos, opening));
  return copy_string_body(line, pos + opening, quote, triple, raw, out);
}

size_t CommentStripper::copy_string_body(std::string_view line, size_t pos, char quote,
                                         bool triple, bool raw, std::string& out) {
  for (size_t j = pos; j < line.size();) {
    if (!raw && line[j] == '\\') {
      // Skips the escaped character, so in `"a\"b"` the middle quote closes nothing; j may pass
      // the end, which ends the loop.
      j += 2;
      continue;
    }
    // Inside a triple-quoted string a lone quote is text; only three in a row close it.
    if (line[j] == quote && (!triple || opens_triple(line, j, quote))) {
      const size_t end = j + (triple ? 3 : 1);
      out.append(line.substr(pos, end - pos));
      open_quote_ = 0;
      return end;
    }
    ++j;
  }
  out.append(line.substr(pos));
  // A one-line string cannot go on past its line: whatever was misread ends here.
  open_quote_ = triple ? quote : 0;
  open_raw_ = raw;
  return line.size();
}

}  // namespace tavrin::store
