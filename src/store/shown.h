// The one way outside text is shown.
//
// Every text that comes from disk, git or a caller (paths, names, titles,
// commit summaries, ledger tweaks, doc comments, snippets, stored
// contributions) reaches a terminal, a generated Markdown file or a tool's
// answer through these: masked first (store/sanitize.h), then made printable
// (common/console.h). The order matters: a control character between a key
// name and its value is white space to the mask, but turned into U+FFFD first
// it would hide the secret from it.
#pragma once

#include <string>
#include <string_view>

#include "store/masked_cut.h"

namespace tavrin::store {

// A name, path, title or id: masked, then every control character (line
// breaks and tabs included) and every invalid UTF-8 sequence shown as U+FFFD.
std::string shown_name(std::string_view text);
// Prose that may run over several lines (a summary, a doc comment, a snippet)
// shown on one line: masked, then each run of white space holding a line break
// or tab folded to one space, other controls as in shown_name.
std::string shown_line(std::string_view text);
// Prose shown with its lines (a stored contribution, a quoted file): masked,
// then printable with its line feeds ("\r\n" as "\n") and tabs kept. A tab is
// part of a file's text (Go, Makefiles): an agent that edits by exact text
// needs it as it stands, and it neither steers a terminal nor forges a line.
std::string shown_prose(std::string_view text);
// The same for a window of a longer text (a file's first bytes, an excerpt's
// window), masked as a text cut open (store/masked_cut.h) when `extent` says so.
std::string shown_line(std::string_view text, Extent extent);
std::string shown_prose(std::string_view text, Extent extent);

// Outside text as an answer shows it: what shown_name, shown_line or shown_prose
// made of it (masked, then printable), and what the program's own quoting and
// cutting make of that. Nothing else makes one, so an answer item built from Shown
// pieces and the program's own frame (MaskedAnswer::add_shown) holds no outside text
// that was not masked, and is not masked a second time on its way out.
class Shown {
 public:
  static Shown name(std::string_view text);
  static Shown line(std::string_view text);
  static Shown prose(std::string_view text);

  const std::string& text() const { return text_; }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  // At most `max_bytes` of it, cut at the nearest character boundary below.
  Shown cut(size_t max_bytes) const;
  // Quoted in a Markdown code fence, as fenced() quotes it.
  Shown fenced() const;
  // Every line quoted as a Markdown block quote ("> ", an empty line ">"), so that no
  // line of it can stand as a heading or a field of the text around it.
  Shown quoted() const;

 private:
  explicit Shown(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Text already shown, quoted in a Markdown code fence: "```\n", the text, "\n```".
// The fence is one backtick longer than the longest run of backticks in the text
// (three when it has shorter runs or none), so no line of the text can close it
// and go on as Markdown of the page around it. Tildes need no count: a fence
// opened with backticks is closed only by backticks.
std::string fenced(std::string_view text);

// What a text cut short must be given before the note that follows the cut: when
// the text ends inside a fenced code block that it opened, a line that closes that
// block, "\n" (when the text does not end in one) and a run of the opening fence's
// character as long as the opening fence; otherwise nothing. Fences are read as
// CommonMark reads them: a run of three or more backticks or tildes indented by at
// most three spaces opens a block (a backtick fence whose info string holds a
// backtick is inline code instead), and only a run of the same character at least
// as long, with nothing but spaces or tabs after it, closes it. Without it the note,
// and whatever Markdown follows it, would render as code.
std::string fence_closer(std::string_view text);

}  // namespace tavrin::store
