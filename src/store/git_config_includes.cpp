#include "store/git_config_includes.h"

#include <cctype>
#include <string>


namespace tavrin::store {

namespace fs = std::filesystem;

namespace {

bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Reads a configuration text as git's parser does, keeping only what an include
// needs: the section a key is in and the key's value.
class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : text_(text) {}

  // Calls `found` with each value of a `path` key in an include section, in order.
  template <typename Found>
  void each_include(Found found) {
    while (skip_space()) {
      const char c = text_[at_];
      if (c == '#' || c == ';') {
        skip_line();
      } else if (c == '[') {
        if (!section_header()) skip_line();
      } else if (is_alpha(c)) {
        const std::string key = name();
        auto value = key_value();
        if (value && key == "path" && in_include() && !value->empty()) found(*value);
      } else {
        skip_line();
      }
    }
  }

 private:
  bool at_end() const { return at_ >= text_.size(); }
  // Past white space and line ends; whether anything is left.
  bool skip_space() {
    while (!at_end() && (is_blank(text_[at_]) || text_[at_] == '\n')) ++at_;
    return !at_end();
  }
  void skip_line() {
    while (!at_end() && text_[at_] != '\n') ++at_;
  }
  // The next character with "\r\n" read as "\n"; '\n' at the end.
  char next() {
    if (at_end()) return '\n';
    char c = text_[at_++];
    if (c == '\r' && !at_end() && text_[at_] == '\n') c = text_[at_++];
    return c;
  }

  bool in_include() const {
    return (section_ == "include" && !subsection_) || (section_ == "includeif" && subsection_);
  }

  // "[name]", "[name \"sub\"]" or "[name.sub]"; false when malformed (the
  // keys after it then belong to no section).
  bool section_header() {
    ++at_;
    section_.clear();
    subsection_ = false;
    while (!at_end() && (is_alnum(text_[at_]) || text_[at_] == '-' || text_[at_] == '.'))
      section_ += lower(text_[at_++]);
    if (const size_t dot = section_.find('.'); dot != std::string::npos) {
      section_.resize(dot);
      subsection_ = true;
    }
    while (!at_end() && is_blank(text_[at_])) ++at_;
    if (!at_end() && text_[at_] == '"' && !subsection_) {
      ++at_;
      while (!at_end() && text_[at_] != '"' && text_[at_] != '\n') at_ += text_[at_] == '\\' ? 2 : 1;
      if (at_end() || text_[at_] != '"') return fail_section();
      ++at_;
      subsection_ = true;
    }
    if (at_end() || text_[at_] != ']') return fail_section();
    ++at_;
    return true;
  }
  bool fail_section() {
    section_.clear();
    subsection_ = false;
    return false;
  }

  std::string name() {
    std::string key;
    while (!at_end() && (is_alnum(text_[at_]) || text_[at_] == '-')) key += lower(text_[at_++]);
    return key;
  }

  // After a key: "= value", or nothing on the line (a key without value, an empty
  // text here); none when the line is malformed, read to its end.
  std::optional<std::string> key_value() {
    while (!at_end() && is_blank(text_[at_])) ++at_;
    if (at_end() || text_[at_] == '\n') return std::string();
    if (text_[at_] == '#' || text_[at_] == ';') {
      skip_line();
      return std::string();
    }
    if (text_[at_] != '=') {
      skip_line();
      return std::nullopt;
    }
    ++at_;
    return value();
  }

  // git's value: white space outside quotes trimmed at both ends and kept (as
  // spaces) inside, quotes removed, escapes read, a comment ending it.
  std::optional<std::string> value() {
    std::string out;
    size_t spaces = 0;
    bool quoted = false;
    bool comment = false;
    for (;;) {
      char c = next();
      if (c == '\n') {
        if (quoted) return std::nullopt;
        return out;
      }
      if (comment) continue;
      if (is_blank(c) && !quoted) {
        if (!out.empty()) ++spaces;
        continue;
      }
      if (!quoted && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      out.append(spaces, ' ');
      spaces = 0;
      if (c == '\\') {
        switch (next()) {
          case '\n': continue;  // the value goes on on the next line
          case 't': c = '\t'; break;
          case 'b': c = '\b'; break;
          case 'n': c = '\n'; break;
          case '"': c = '"'; break;
          case '\\': c = '\\'; break;
          default:
            skip_line();
            return std::nullopt;
        }
        out += c;
      } else if (c == '"') {
        quoted = !quoted;
      } else {
        out += c;
      }
    }
  }

  std::string_view text_;
  size_t at_ = 0;
  std::string section_;
  bool subsection_ = false;
};

}  // namespace

std::vector<fs::path> config_includes(std::string_view text, const fs::path& file,
                                      const std::optional<fs::path>& home) {
  std::vector<fs::path> files;
  ConfigReader(text).each_include([&](const std::string& value) {
    if (value.starts_with("~/")) {
      if (home) files.push_back(*home / value.substr(2));
      return;
    }
    const fs::path named(value);
    files.push_back(named.is_absolute() ? named : file.parent_path() / named);
  });
  return files;
}

}  // namespace tavrin::store
