// A search text as an FTS5 MATCH argument.
//
// Agents search for code as they write it: `helix_core::Rope`, `auto-pairs`,
// `@Entity`, `editor.rs`, `Map.bind`. FTS5 reads ":" as a column filter, a leading
// "-" as a column exclusion and "." or "@" as syntax errors, so such a text is no
// query FTS5 can run. A text FTS5 accepts is searched as it is (AND, OR, NOT,
// phrases, prefixes and column filters keep their meaning); any other text is
// searched as its terms, made by fts5_terms_query.
//
// The terms form: every run of text between white space becomes one FTS5 string
// ("..." with a `"` inside doubled), and the strings are joined by spaces, which
// FTS5 reads as AND. The tokenizer (unicode61, the index's) splits a string at
// every character that is not a letter, a digit or a private-use character, so a
// word with inner punctuation is the phrase of its tokens: `helix_core::Rope`
// finds "helix", "core" and "rope" one after the other, `editor.rs` finds the path
// ".../editor.rs" and `auto-pairs` finds auto-pairs, auto_pairs and "auto pairs".
// A word ending in "*" keeps its prefix search on its last token (`Map.bi*`). A
// word with no token at all (`*`, `(`) becomes an empty string, which FTS5 drops
// from an AND and which alone matches nothing; a text of white space alone is the
// empty string too.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::store {

// `text` as the AND of its quoted words (see above); always a valid FTS5 query.
std::string fts5_terms_query(std::string_view text);

}  // namespace tavrin::store
