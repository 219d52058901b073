// The markers that frame a context text handed to a tool, so a reader can cut
// it out of whatever surrounds it (an HTTP body, a terminal transcript).
#pragma once

#include <string>
#include <string_view>

namespace tavrin::context {

inline constexpr std::string_view kContextStartMarker = "<!-- TAVRIN_CONTEXT_START -->";
inline constexpr std::string_view kContextEndMarker = "<!-- TAVRIN_CONTEXT_END -->";
inline constexpr std::string_view kStreamStartMarker = "<!-- TAVRIN_STREAM_START -->";
inline constexpr std::string_view kStreamEndMarker = "<!-- TAVRIN_STREAM_END -->";

// "{start}\n{text}\n{end}", no line feed after the end marker.
std::string wrap_in_markers(std::string_view start, std::string_view text, std::string_view end);

inline std::string wrap_context(std::string_view text) {
  return wrap_in_markers(kContextStartMarker, text, kContextEndMarker);
}
inline std::string wrap_stream(std::string_view text) {
  return wrap_in_markers(kStreamStartMarker, text, kStreamEndMarker);
}

}  // namespace tavrin::context
