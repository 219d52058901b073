#include "context/markers.h"

namespace tavrin::context {

std::string wrap_in_markers(std::string_view start, std::string_view text, std::string_view end) {
  std::string out;
  out.reserve(start.size() + text.size() + end.size() + 2);
  out += start;
  out += '\n';
  out += text;
  out += '\n';
  out += end;
  return out;
}

}  // namespace tavrin::context
