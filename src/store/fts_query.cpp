/*
 * Builds the terms form of an FTS5 query by splitting the text at ASCII white space and quoting
 * each word.
 */
#include "store/fts_query.h"

namespace tavrin::store {

namespace {

// Only ASCII space, tab, newline, vertical tab, form feed and carriage return count, so UTF-8
// bytes always stay inside words.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void append_quoted(std::string& out, std::string_view word) {
  out += '"';
  for (char c : word) {
    // A quote inside a word is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string fts5_terms_query(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    size_t end = pos;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (end == pos) break;
    std::string_view word = text.substr(pos, end - pos);
    pos = end;
    if (!out.empty()) out += ' ';
    // A word longer than one byte keeps its star outside the quotes: Map.bi* becomes "Map.bi"*,
    // while a lone * is quoted as "*".
    if (word.size() > 1 && word.back() == '*') {
      append_quoted(out, word.substr(0, word.size() - 1));
      out += '*';
    } else {
      append_quoted(out, word);
    }
  }
  return out.empty() ? std::string("\"\"") : out;
}

}  // namespace tavrin::store
