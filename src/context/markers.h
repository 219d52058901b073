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

// "{start}\n{text}\n{end}", no line feed after the end marker; a code block the text
// leaves open is closed before the end marker (store::fence_closer).
std::string wrap_in_markers(std::string_view start, std::string_view text, std::string_view end);

inline std::string wrap_context(std::string_view text) {
  return wrap_in_markers(kContextStartMarker, text, kContextEndMarker);
}
inline std::string wrap_stream(std::string_view text) {
  return wrap_in_markers(kStreamStartMarker, text, kStreamEndMarker);
}

// A marked block kept inside a text the user edits too (an agent file). A start
// marker owns the first end marker after it when no other start marker stands
// between them; those two and the text between are a block, and a sync replaces
// only blocks. An unmatched marker, and the text around it, is the user's.
//
// Gives `text` with `block` (which begins with `start` and ends with `end` and a
// line feed) in place of its blocks:
// - Every block is removed and the new block is put at the end, after the rest,
//   trimmed, and a line feed: the file holds one fresh block, whatever copies of
//   older ones it held, and the text between blocks stays.
// - Except where removing a block would leave an unmatched start marker directly
//   before an unmatched end marker (a block nested in one whose end was lost): the
//   next sync would take those two for a block and remove the user's text between
//   them. There the first such block is replaced where it stands, and the new block
//   is not appended, so the same markers stay unmatched at every later sync.
std::string replace_marked_blocks(std::string_view text, std::string_view start,
                                  std::string_view end, std::string_view block);

// Generated text that is to stand inside a block, with every occurrence of the two
// markers made inert ("<" written as "&lt;", which Markdown shows the same): a
// marker quoted in a document or a file name must not end the block early.
std::string defuse_markers(std::string_view text, std::string_view start, std::string_view end);

}  // namespace tavrin::context
