// UTF-8 helpers: validation, lossy decoding, cutting on character boundaries
// and Unicode White_Space trimming.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

bool is_valid_utf8(std::string_view s);

// Validates text that arrives in pieces (a file read in chunks): a character may
// be split between two pieces.
class Utf8Validator {
 public:
  void feed(std::string_view chunk);
  // Whether everything fed so far is valid UTF-8 ending on a character boundary.
  bool valid() const { return valid_ && pending_len_ == 0; }

 private:
  bool valid_ = true;
  char pending_[4] = {};
  size_t pending_len_ = 0;
};
// Replaces each invalid sequence with U+FFFD, as a lossy decoder does.
std::string lossy_utf8(std::string_view s);
// The first n characters (Unicode scalar values) of valid UTF-8 text.
std::string_view truncate_chars(std::string_view s, size_t n);
// The longest prefix of at most n bytes that ends on a character boundary.
std::string_view truncate_bytes(std::string_view s, size_t n);
size_t count_chars(std::string_view s);
// Removes leading and trailing Unicode White_Space.
std::string_view trim_unicode(std::string_view s);
std::string_view trim_start_unicode(std::string_view s);
std::string_view trim_end_unicode(std::string_view s);
// Decodes one scalar value at s[pos] of valid UTF-8; returns its byte length.
size_t decode_utf8(std::string_view s, size_t pos, char32_t& out);
// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t c);
bool is_unicode_whitespace(char32_t c);
std::string to_lower_ascii(std::string_view s);

}  // namespace tavrin
