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

namespace tavrin::store {

// A name, path, title or id: masked, then every control character (line
// breaks and tabs included) and every invalid UTF-8 sequence shown as U+FFFD.
std::string shown_name(std::string_view text);
// Prose that may run over several lines (a summary, a doc comment, a snippet)
// shown on one line: masked, then each run of white space holding a line break
// or tab folded to one space, other controls as in shown_name.
std::string shown_line(std::string_view text);
// Prose shown with its lines (a stored contribution, a quoted file): masked,
// then printable with its line feeds kept ("\r\n" as "\n") and each tab
// expanded to spaces up to the next stop of four columns.
std::string shown_prose(std::string_view text);

}  // namespace tavrin::store
