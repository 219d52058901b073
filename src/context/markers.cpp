#include "context/markers.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/utf8.h"
#include "store/shown.h"

namespace tavrin::context {

std::string wrap_in_markers(std::string_view start, std::string_view text, std::string_view end) {
  std::string out;
  out.reserve(start.size() + text.size() + end.size() + 2);
  out += start;
  out += '\n';
  out += text;
  // The end marker frames the text for a reader that cuts it out; inside a code
  // block the text left open it would render as code and frame nothing.
  out += store::fence_closer(text);
  out += '\n';
  out += end;
  return out;
}

namespace {

struct Marker {
  size_t at;
  size_t size;
  bool is_start;
  bool paired = false;
};

std::vector<Marker> find_markers(std::string_view text, std::string_view start, std::string_view end) {
  std::vector<Marker> found;
  for (size_t at = text.find(start); at != std::string_view::npos; at = text.find(start, at + start.size()))
    found.push_back({at, start.size(), true});
  for (size_t at = text.find(end); at != std::string_view::npos; at = text.find(end, at + end.size()))
    found.push_back({at, end.size(), false});
  std::sort(found.begin(), found.end(), [](const Marker& a, const Marker& b) { return a.at < b.at; });
  return found;
}

}  // namespace

std::string replace_marked_blocks(std::string_view text, std::string_view start, std::string_view end,
                                  std::string_view block) {
  std::vector<Marker> markers = find_markers(text, start, end);
  // Blocks: a start marker directly followed (among markers) by an end marker.
  std::vector<size_t> blocks;  // index of each block's start marker
  for (size_t i = 0; i + 1 < markers.size(); ++i) {
    if (markers[i].is_start && !markers[i + 1].is_start) {
      markers[i].paired = markers[i + 1].paired = true;
      blocks.push_back(i);
    }
  }
  // The unmatched marker nearest before and after each block decide whether
  // removing it would bring an unmatched start and end together.
  std::vector<bool> in_place(blocks.size(), false);
  bool any_in_place = false;
  std::optional<size_t> last_gap;  // the unmatched start before the blocks last kept in place
  for (size_t b = 0; b < blocks.size(); ++b) {
    std::optional<size_t> before, after;
    for (size_t i = blocks[b]; i-- > 0;)
      if (!markers[i].paired) { before = i; break; }
    for (size_t i = blocks[b] + 2; i < markers.size(); ++i)
      if (!markers[i].paired) { after = i; break; }
    if (before && after && markers[*before].is_start && !markers[*after].is_start && last_gap != before) {
      in_place[b] = any_in_place = true;
      last_gap = before;
    }
  }
  std::string_view fresh = block;
  if (fresh.ends_with('\n')) fresh.remove_suffix(1);
  std::string out;
  size_t copied = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    const Marker& s = markers[blocks[b]];
    const Marker& e = markers[blocks[b] + 1];
    out.append(text.substr(copied, s.at - copied));
    if (in_place[b]) out.append(fresh);
    copied = e.at + e.size;
  }
  out.append(text.substr(copied));
  if (any_in_place) {
    if (!out.ends_with('\n')) out += '\n';
    return out;
  }
  std::string merged(trim_unicode(out));
  merged += '\n';
  merged += block;
  return merged;
}

std::string defuse_markers(std::string_view text, std::string_view start, std::string_view end) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (const Marker& m : find_markers(text, start, end)) {
    out.append(text.substr(copied, m.at - copied));
    out += "&lt;";
    out.append(text.substr(m.at + 1, m.size - 1));
    copied = m.at + m.size;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace tavrin::context
