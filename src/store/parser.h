// Symbol extraction: one source file in, the list of its named symbols out.
//
// Rust, Python, JavaScript and TypeScript (".tsx" included, with the TypeScript grammar) are
// parsed into tree-sitter syntax trees; Java and Dart are scanned line by line with regular
// expressions, comments left out; every other language gives no symbols. Extraction never
// fails: an unreadable file, text that is not UTF-8, a grammar the runtime refuses and a parse
// that runs past its time limit all give an empty list.
//
// Lines: the text is split at every line feed, a carriage return directly before it belongs to
// the break, and a final line feed does not start another line. Symbols carry 1-based lines;
// rows handed to `doc_comment_above` are 0-based, as tree-sitter counts them.
//
// Every function here is safe to call from several threads at once: each extraction owns its
// parser and tree, and the compiled patterns are shared read-only.
#pragma once

#include <tree_sitter/api.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/source_file.h"
#include "store/symbol.h"

namespace tavrin::store {

// How long parsing a text of `bytes` may take, in the parsing thread's processor time, before
// it is given up like a failed parse: kParseTimeBase plus kParseTimePerMiB for each MiB. The
// slowest valid code parses at about 4.5 MB/s (0.22 s per MiB), so this is some nine times what a
// valid file needs, room enough for a loaded machine, yet a file that exhausts it costs no more
// than about three valid files of its size: the parser's error recovery is quadratic on long
// runs of tokens it cannot place (prose or data saved with a source extension, fixtures of
// broken code), and such a file gives up after about that time instead of seconds.
inline constexpr std::chrono::milliseconds kParseTimeBase{100};
inline constexpr std::chrono::milliseconds kParseTimePerMiB{2000};
std::chrono::microseconds parse_time_limit(size_t bytes);
// A signature longer than this is cut (on a character boundary), after its whole line is
// masked (store/masked_cut.h): signatures come out masked. A line longer than this (minified
// code holds thousands of symbols on one line of megabytes) gives each symbol on it its own
// text instead: the masked line from where the symbol starts, cut the same way.
inline constexpr size_t kMaxSignatureBytes = 1024;
// A file larger than this yields no symbols (its file unit is still stored): parsing holds a
// syntax tree many times the size of the text, so this bounds what one file can take.
inline constexpr uint64_t kMaxSymbolFileBytes = 4 * 1024 * 1024;

// True, after a warning line naming the file, when a file of `size` bytes is over
// kMaxSymbolFileBytes and so yields no symbols.
bool over_symbol_size_limit(const std::filesystem::path& path, uint64_t size);

// The symbols of the file at `path`, in file order. Files without a language (see
// `detect_language`) are not read; a file that cannot be read as UTF-8 gives an empty list.
std::vector<Symbol> extract_symbols(const std::filesystem::path& path);

// As `extract_symbols`, for a file whose bytes were already read: the language comes from
// `path`, and `bytes` that are not valid UTF-8 give an empty list.
std::vector<Symbol> extract_symbols_from_text(const std::filesystem::path& path,
                                              std::string_view bytes);
// The same for a file read with read_source_file (its UTF-8 check is not repeated).
std::vector<Symbol> extract_symbols_from_source(const std::filesystem::path& path,
                                                const SourceBytes& source);

// The symbols of `text` read as source of `language` ("rust", "python", "javascript",
// "typescript", "tsx", "java", "dart"; anything else gives none). Text that is not valid UTF-8
// is accepted: a name that is not valid UTF-8 becomes empty, signatures and docs are decoded
// lossily. `time_limit` bounds the parse (default `parse_time_limit`, zero: no limit); past it
// the list is empty.
std::vector<Symbol> extract_symbols_for_language(
    std::string_view language, std::string_view text,
    std::optional<std::chrono::microseconds> time_limit = std::nullopt);

// The comment lines directly above the 0-based `row`, markers ("///", "/**", "//", "/*", "*")
// removed, top-down, joined with "\n"; empty for row 0 or when the line above is not a comment.
std::string doc_comment_above(std::string_view text, size_t row);

// The grammar used for a language name ("rust", "python", "javascript", "typescript", "tsx"),
// or nullptr for languages that are not parsed into trees.
const TSLanguage* grammar_for(std::string_view language);

// The per-language steps of extraction; each appends to `out`. `root` must be the root node of
// a tree parsed from `text` with the matching grammar.
void collect_rust_symbols(TSNode root, std::string_view text, std::vector<Symbol>& out);
void collect_py_symbols(TSNode root, std::string_view text, std::vector<Symbol>& out);
// `language` is the name recorded in the symbols: "javascript" or "typescript".
void collect_ts_symbols(TSNode root, std::string_view text, std::string_view language,
                        std::vector<Symbol>& out);
// The line scanners match their patterns against the code of each line: text inside
// comments ("//", "/* ... */" across lines) makes no symbol, string literals are code.
void extract_java_symbols(std::string_view text, std::vector<Symbol>& out);
void extract_dart_symbols(std::string_view text, std::vector<Symbol>& out);

}  // namespace tavrin::store
