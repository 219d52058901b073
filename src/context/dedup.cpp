/*
 * Rewrites generated Markdown so that each repeated top-level type body is kept only once. Two
 * tables are built up front, the focal-file headings and every brace pair. A single scan over line
 * starts then walks them in step, and because both are in text order their cursors only move
 * forward. A declaration found at a line start is keyed by its name and its body with all white
 * space removed. The first holder of each key is copied through, and later ones become their
 * header plus a comment naming the first one's file.
 */
#include "context/dedup.h"

#include <optional>
#include <unordered_map>
#include <vector>

#include "common/utf8.h"

namespace tavrin::context {

namespace {

constexpr std::string_view kFocalHeading = "### 📁 Focal File: `";
constexpr size_t kNoClose = std::string_view::npos;

// Byte length of the Unicode White_Space character at s[i]; 0 when there is none.
size_t space_at(std::string_view s, size_t i) {
  // Recognises tab through carriage return, space, and the UTF-8 forms of U+0085, U+00A0, U+1680,
  // U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Bytes past the end read as 0, so
  // a sequence cut short by the end of s never matches.
  auto byte = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = byte(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2) return byte(i + 1) == 0x85 || byte(i + 1) == 0xA0 ? 2 : 0;
  if (c == 0xE1) return byte(i + 1) == 0x9A && byte(i + 2) == 0x80 ? 3 : 0;
  if (c == 0xE3) return byte(i + 1) == 0x80 && byte(i + 2) == 0x80 ? 3 : 0;
  if (c == 0xE2) {
    unsigned b1 = byte(i + 1), b2 = byte(i + 2);
    if (b1 == 0x80) return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
    if (b1 == 0x81) return b2 == 0x9F ? 3 : 0;
  }
  return 0;
}

// Returns the first offset at or after i that does not start white space, or s.size(). Newlines
// count as white space, so this may cross lines.
size_t skip_spaces(std::string_view s, size_t i) {
  while (i < s.size()) {
    size_t n = space_at(s, i);
    if (!n) break;
    i += n;
  }
  return i;
}

bool is_word_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// At a line start: optional "pub" and white space, a keyword, white space, a
// name, optional white space and "{". Returns the offset just past the brace.
std::optional<size_t> match_declaration(std::string_view s, size_t start) {
  size_t i = start;
  // "pub" counts only when white space follows it, so "public struct" is not a declaration.
  if (s.substr(i, 3) == "pub" && space_at(s, i + 3)) i = skip_spaces(s, i + 3);
  size_t keyword_end = kNoClose;
  // No keyword is a prefix of another, so at most one matches. The keyword must also be followed
  // by white space, which rejects text such as "structure".
  for (std::string_view kw : {"struct", "class", "enum", "interface"})
    if (s.substr(i, kw.size()) == kw) keyword_end = i + kw.size();
  if (keyword_end == kNoClose || !space_at(s, keyword_end)) return std::nullopt;
  i = skip_spaces(s, keyword_end);
  size_t name_start = i;
  while (i < s.size() && is_word_byte(s[i])) ++i;
  if (i == name_start) return std::nullopt;
  i = skip_spaces(s, i);
  // Only white space may stand between the name and the brace, so a base list or template
  // arguments make the match fail.
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  return i + 1;
}

struct FocalFile {
  size_t offset;
  std::string_view path;
};

std::vector<FocalFile> focal_files(std::string_view s) {
  std::vector<FocalFile> out;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(kFocalHeading, from);
    if (at == std::string_view::npos) break;
    size_t path_start = at + kFocalHeading.size();
    // A heading with no closing backtick ends the search, and no later heading is collected.
    size_t close = s.find('`', path_start);
    if (close == std::string_view::npos) break;
    if (close == path_start) {  // an empty name is no heading
      from = at + 1;
      continue;
    }
    out.push_back({at, s.substr(path_start, close - path_start)});
    from = close + 1;
  }
  return out;
}

// Every "{" with the "}" that closes it (kNoClose when none does), in text order.
// One stack pass gives the same answer as counting depth from each brace.
struct BracePairs {
  std::vector<size_t> opens;
  std::vector<size_t> closes;
};

BracePairs brace_pairs(std::string_view s) {
  BracePairs pairs;
  std::vector<size_t> stack;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{') {
      // The stack holds indexes into opens and closes, not offsets, so a matching '}' fills in its
      // slot directly. A '}' with nothing open is ignored, and an unclosed '{' keeps kNoClose.
      stack.push_back(pairs.opens.size());
      pairs.opens.push_back(i);
      pairs.closes.push_back(kNoClose);
    } else if (s[i] == '}' && !stack.empty()) {
      pairs.closes[stack.back()] = i;
      stack.pop_back();
    }
  }
  return pairs;
}

// Returns the text after the last white-space character, so "pub struct Foo" gives "Foo". A header
// ending in white space leaves an empty tail and so yields "Unknown".
std::string_view last_word(std::string_view header) {
  size_t word_start = 0;
  for (size_t i = 0; i < header.size();) {
    size_t n = space_at(header, i);
    i += n ? n : 1;
    if (n) word_start = i;
  }
  std::string_view word = header.substr(word_start);
  return word.empty() ? std::string_view("Unknown") : word;
}

// Drops every character space_at recognises and copies all other bytes unchanged, so bodies that
// differ only in indentation or line breaks give the same text.
std::string without_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = space_at(s, i);
    if (n) {
      i += n;
    } else {
      out += s[i++];
    }
  }
  return out;
}

}  // namespace

std::string dedupe_symbol_bodies(std::string_view s) {
  const std::vector<FocalFile> focal = focal_files(s);
  const BracePairs braces = brace_pairs(s);
  std::unordered_map<std::string, std::string_view> first_seen;
  std::string out;
  out.reserve(s.size());

  size_t cursor = 0, next_focal = 0, next_brace = 0;
  // Declarations before the first focal heading are attributed to "shared".
  std::string_view current_file = "shared";
  size_t line = 0;
  while (line < s.size()) {
    auto end = match_declaration(s, line);
    // The search for the next newline resumes past the brace because a header may span lines,
    // white space including newlines. Those inner lines must not be tried as new line starts.
    size_t resume = end ? *end : line;
    // line >= cursor passes over declarations nested inside a body already copied or replaced. A
    // brace that is the last byte of s is not handled.
    if (end && line >= cursor && *end < s.size()) {
      // next_brace only moves forward, because opens are in text order and each handled brace lies
      // beyond the previous one. The '{' at open is itself in opens, so the loop stops on it.
      size_t open = *end - 1;
      while (braces.opens[next_brace] < open) ++next_brace;
      size_t close = braces.closes[next_brace];
      // An unclosed body leaves the text untouched and cursor where it was.
      if (close != kNoClose) {
        std::string_view header = trim_unicode(s.substr(line, open - line));
        std::string_view name = last_word(header);
        while (next_focal < focal.size() && focal[next_focal].offset <= line)
          current_file = focal[next_focal++].path;
        out.append(s.substr(cursor, line - cursor));

        // "struct Foo {\n  int x;\n}" gives the key "Foo:intx;", and the closing brace is not part
        // of it. The same name and body under another heading gives the same key.
        std::string key = std::string(name) + ":" + without_spaces(s.substr(*end, close - *end));
        // try_emplace keeps the file of the first occurrence for each key. The stored view points
        // into s, which outlives the map.
        auto [it, inserted] = first_seen.try_emplace(std::move(key), current_file);
        if (inserted) {
          out.append(s.substr(line, close + 1 - line));
        } else {
          // The replacement keeps the trimmed header and drops the body together with its closing
          // brace, since cursor moves past that brace.
          out.append(header);
          out += " { /* [Symbol body identical to ";
          out.append(it->second);
          out += "::";
          out.append(name);
          out += " - Deduplicated to save tokens] */ }";
        }
        cursor = close + 1;
      }
    }
    size_t nl = s.find('\n', resume);
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  // Copies whatever follows the last handled body, or all of s when none was handled.
  out.append(s.substr(cursor));
  return out;
}

}  // namespace tavrin::context
