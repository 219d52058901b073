// The fenced code blocks of a Markdown text, read as CommonMark reads them, so that a
// test can tell which lines a reader sees as code and which as the page's own text.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace tavrin::test {

// A fenced code block: the lines (0-based) of its opening and closing fence; `close`
// is the line count when the block runs to the end.
struct FencedBlock {
  size_t open;
  size_t close;
};

// A fence is a run of three or more backticks or tildes indented by at most three
// spaces (a backtick run whose info string holds a backtick is inline code), and a
// block is closed only by a fence of the same character at least as long, with
// nothing but white space after it.
inline std::vector<FencedBlock> fenced_blocks(const std::vector<std::string>& lines) {
  static const std::regex fence_line("^ {0,3}(`{3,}|~{3,})(.*)$");
  std::vector<FencedBlock> blocks;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch open;
    if (!std::regex_match(lines[i], open, fence_line)) continue;
    const std::string fence = open[1];
    if (fence[0] == '`' && open[2].str().find('`') != std::string::npos) continue;  // inline code
    size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      std::smatch close;
      if (std::regex_match(lines[j], close, fence_line) && close[1].str()[0] == fence[0] &&
          close[1].length() >= static_cast<long>(fence.size()) &&
          close[2].str().find_first_not_of(" \t") == std::string::npos)
        break;
    }
    blocks.push_back({i, j});
    i = j;
  }
  return blocks;
}

// The text's lines, split at "\n" (a last line without one included).
inline std::vector<std::string> markdown_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The index of the first line that starts with `prefix` and lies outside every
// fenced block; npos when there is none.
inline size_t first_line_outside_fences(const std::vector<std::string>& lines, const std::string& prefix) {
  const auto blocks = fenced_blocks(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) != 0) continue;
    bool inside = false;
    for (const auto& b : blocks) inside = inside || (i >= b.open && i <= b.close);
    if (!inside) return i;
  }
  return std::string::npos;
}

// Numbered lines, for a failure message.
inline std::string numbered(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += std::to_string(i) + ": " + lines[i] + "\n";
  return out;
}

}  // namespace tavrin::test
