// Symbol extraction.
//
// Tree languages: the text is parsed once by a parser owned by the call, and the tree is walked
// depth-first (a node before its children, children in order) with a tree cursor and an explicit
// stack of walker flags, so the list comes out in file order and a tree of any depth is walked
// in constant native stack. Node kinds are classified once per walk by symbol id rather than by
// comparing kind names at every node.
//
// Bounded output: a symbol's signature is its whole start line and its doc is every comment
// line above it, so a hostile or generated file (a minified bundle, thousands of symbols each
// starting on a comment-marker line) could make the output grow with the square of the input.
// Signatures are therefore cut at kMaxSignatureBytes, and on a line longer than that each
// symbol keeps only its own text (from its start to its end or the line's); symbols on the same
// row share one doc computation, and the lines read for docs in one extraction are limited to a
// budget proportional to the text, which ordinary source never reaches (a doc it cannot pay for
// whole is left out). A file over kMaxSymbolFileBytes is not parsed at all.
//
// A signature is cut from its line masked whole (store/masked_cut.h), never masked after the
// cut: a secret that runs across the cut would otherwise be kept in part. A long line is masked
// once, and each symbol on it cuts its own text from the masked line. Docs are taken from the
// file's text masked whole, once per extraction: a symbol's doc is what the doc rule takes
// above the masked row that holds the symbol's start row (a symbol that starts inside a
// private-key block starts on the line of its marker there).
#include "store/parser.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "common/fs.h"
#include "common/log.h"
#include "common/utf8.h"
#include "store/comment_stripper.h"
#include "store/masked_cut.h"
#include "store/tree_parse.h"

extern "C" {
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
}

namespace tavrin::store {

namespace {

constexpr std::string_view kLogTarget = "tavrin::parser";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr size_t kNoRow = std::numeric_limits<size_t>::max();
constexpr size_t kNoByte = std::numeric_limits<size_t>::max();

// The lines of a text, without their line breaks (see the header for the splitting rule).
class SourceLines {
 public:
  explicit SourceLines(std::string_view text) : text_(text) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      size_t end = nl == std::string_view::npos ? text.size() : nl;
      starts_.push_back(pos);
      ends_.push_back(end > pos && nl != std::string_view::npos && text[end - 1] == '\r' ? end - 1
                                                                                         : end);
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }

  size_t size() const { return starts_.size(); }
  std::string_view line(size_t row) const {
    return text_.substr(starts_[row], ends_[row] - starts_[row]);
  }

 private:
  std::string_view text_;
  std::vector<size_t> starts_;
  std::vector<size_t> ends_;
};

// The text of one comment line above a symbol without its delimiters; none when the
// line is no comment (the doc ends there). A line that is only an opening or closing
// delimiter ("/**", "*/") gives the empty text and `delimiter_only`.
std::optional<std::string_view> comment_text(std::string_view t, bool& delimiter_only) {
  size_t marker = 0;
  if (t.starts_with("///") || t.starts_with("//!") || t.starts_with("/**") || t.starts_with("/*!"))
    marker = 3;
  else if (t.starts_with("//") || t.starts_with("/*")) marker = 2;
  else if (t.starts_with("*")) marker = 1;
  else return std::nullopt;
  const bool block = !t.starts_with("//");
  std::string_view rest = t.substr(marker);
  // "*/" closes a block comment: on a line of one ("/** Doc. */", " * end */") or alone.
  if (block && t.ends_with("*/"))
    rest = t.size() >= marker + 2 ? t.substr(marker, t.size() - marker - 2) : std::string_view();
  rest = trim_unicode(rest);
  delimiter_only = rest.empty() && (t.starts_with("/*") || t.ends_with("*/"));
  return rest;
}

// The doc comment above `row`. With a budget, every line read is charged its full length, and
// a doc the budget cannot pay for to its first line is left out whole rather than cut to
// lines the doc rule would not give on their own.
std::string doc_above(const SourceLines& lines, size_t row, size_t* budget) {
  if (row == 0) return {};
  std::vector<std::string_view> kept;
  for (size_t r = row; r-- > 0;) {
    if (r >= lines.size()) break;
    std::string_view raw = lines.line(r);
    if (budget) {
      if (raw.size() + 1 > *budget) return {};
      *budget -= raw.size() + 1;
    }
    std::string_view t = trim_unicode(raw);
    if (t.empty()) break;
    bool delimiter_only = false;
    auto text = comment_text(t, delimiter_only);
    if (!text) break;
    if (!delimiter_only) kept.push_back(*text);
  }
  std::string doc;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (it != kept.rbegin()) doc += '\n';
    doc.append(*it);
  }
  return doc;
}

// Builds the records of one extraction: lines, signature and doc per start row, and the
// UTF-8 rules for texts that were not validated.
class SymbolSink {
 public:
  SymbolSink(std::string_view text, std::string_view language, std::vector<Symbol>& out,
             std::optional<bool> known_valid_utf8 = std::nullopt)
      : text_(text),
        lines_(text),
        language_(language),
        valid_utf8_(known_valid_utf8 ? *known_valid_utf8 : is_valid_utf8(text)),
        doc_budget_(2 * text.size() + 65536),
        out_(out) {}

  std::string_view text() const { return text_; }
  const SourceLines& lines() const { return lines_; }

  // The text of a byte range as a name: empty when it is not valid UTF-8.
  std::string name_at(uint32_t start, uint32_t end) const {
    if (start > end || end > text_.size()) return {};
    std::string_view name = text_.substr(start, end - start);
    if (!valid_utf8_ && !is_valid_utf8(name)) return {};
    return std::string(name);
  }

  // `start_byte` and `end_byte` delimit the symbol in the text; kNoByte when the symbol is
  // the whole line (the line extractors).
  void add(std::string name, SymbolKind kind, size_t start_row, size_t end_row,
           size_t start_byte = kNoByte, size_t end_byte = kNoByte) {
    if (start_row != cached_row_) {
      cached_row_ = start_row;
      long_line_.reset();
      if (start_row < lines_.size() &&
          trim_unicode(lines_.line(start_row)).size() > kMaxSignatureBytes)
        long_line_.emplace(lines_.line(start_row), Extent::Window, !valid_utf8_);
      cached_signature_ = signature_at(start_row);
      cached_doc_ = doc_at(start_row);
    }
    Symbol s;
    s.name = std::move(name);
    s.language = language_;
    s.signature = long_line_ && start_byte != kNoByte
                      ? own_signature(start_row, start_byte, end_byte)
                      : cached_signature_;
    s.doc = cached_doc_;
    s.start_line = static_cast<uint32_t>(start_row + 1);
    s.end_line = static_cast<uint32_t>(end_row + 1);
    s.kind = kind;
    out_.push_back(std::move(s));
  }

 private:
  // The whole line masked, then cut: a line is a window of the file, so a key block
  // it opens and does not close is masked to its end.
  std::string signature_at(size_t row) const {
    if (row >= lines_.size()) return {};
    if (long_line_) {
      const std::string_view line = trim_unicode(long_line_->text());
      return std::string(trim_unicode(truncate_bytes(line, kMaxSignatureBytes)));
    }
    std::string_view t = trim_unicode(lines_.line(row));
    const std::string line =
        valid_utf8_ ? masked(t, Extent::Window) : masked(lossy_utf8(t), Extent::Window);
    return std::string(trim_unicode(truncate_bytes(line, kMaxSignatureBytes)));
  }

  // The doc comment above `row`, taken from the text masked whole: the lines above a
  // symbol are a cut of the file, and a key block they end or open would keep its other
  // lines if they were masked alone. The text is masked once, for the first doc taken.
  std::string doc_at(size_t row) {
    if (row == 0) return {};
    if (!masked_) {
      masked_.emplace(text_, !valid_utf8_);
      masked_lines_.emplace(masked_->text());
    }
    return doc_above(*masked_lines_, masked_->row(row), &doc_budget_);
  }

  // The symbol's own part of a long line: from its start to its end or the end of the
  // line, cut from the line masked whole.
  std::string own_signature(size_t row, size_t start_byte, size_t end_byte) {
    std::string_view line = lines_.line(row);
    size_t line_start = static_cast<size_t>(line.data() - text_.data());
    size_t line_end = line_start + line.size();
    size_t from = std::clamp(start_byte, line_start, line_end);
    size_t to = std::clamp(end_byte, from, line_end);
    return std::string(
        trim_unicode(long_line_->cut(from - line_start, to - line_start, kMaxSignatureBytes)));
  }

  std::string_view text_;
  SourceLines lines_;
  std::string language_;
  bool valid_utf8_;
  size_t doc_budget_;
  size_t cached_row_ = kNoRow;
  // The start row's line masked whole, when it is longer than a signature.
  std::optional<MaskedText> long_line_;
  std::string cached_signature_;
  std::string cached_doc_;
  // The whole text masked and its lines, once a doc is taken.
  std::optional<MaskedRows> masked_;
  std::optional<SourceLines> masked_lines_;
  std::vector<Symbol>& out_;
};

// ---------------------------------------------------------------------------------------------
// Tree walking

// What a node kind means to one walker.
enum class Role : uint8_t {
  None,
  ImplBlock,   // rust: sets "inside an impl block"
  ClassScope,  // python: a class; sets "inside a class"
  Struct,
  Enum,
  Trait,
  Function,  // a function, or a method inside the walker's scope
  Class,
  Method,
  Opaque,  // holds no symbol at any depth (macro token trees, strings, comments): not walked
};

struct RoleRule {
  const char* kind;
  Role role;
};

// Kind name -> role for every symbol id of the tree's grammar (aliases included).
class RoleTable {
 public:
  RoleTable(const TSLanguage* language, std::initializer_list<RoleRule> rules)
      : roles_(ts_language_symbol_count(language), Role::None),
        name_field_(ts_language_field_id_for_name(language, "name", 4)) {
    for (TSSymbol sym = 0; sym < roles_.size(); ++sym) {
      const char* kind = ts_language_symbol_name(language, sym);
      if (!kind) continue;
      for (const RoleRule& rule : rules)
        if (std::strcmp(kind, rule.kind) == 0) roles_[sym] = rule.role;
    }
  }

  Role role(TSNode node) const {
    TSSymbol sym = ts_node_symbol(node);
    return sym < roles_.size() ? roles_[sym] : Role::None;  // ERROR nodes lie outside
  }
  // The child in the field "name", or a null node.
  TSNode name_child(TSNode node) const {
    if (name_field_ == 0) return TSNode{};
    return ts_node_child_by_field_id(node, name_field_);
  }

 private:
  std::vector<Role> roles_;
  TSFieldId name_field_;
};

// The table of a grammar for one walker's rules, built on first use and then shared read-only
// (building it compares every kind name of the grammar with every rule).
const RoleTable& role_table(const TSLanguage* language, std::initializer_list<RoleRule> rules) {
  static std::mutex mu;
  static std::map<std::pair<const TSLanguage*, const RoleRule*>, RoleTable> tables;
  std::lock_guard lock(mu);
  auto key = std::make_pair(language, rules.begin());
  auto it = tables.find(key);
  if (it == tables.end()) it = tables.emplace(key, RoleTable(language, rules)).first;
  return it->second;
}

// Visits the tree under `root` depth-first, each node before its children.
// `visit(node, inherited)` gets the flag of the node's parent and returns the flag for the
// node and everything below it, or none when nothing below the node can make a symbol (its
// children are then not visited).
template <typename Visit>
void walk_depth_first(TSNode root, Visit&& visit) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::vector<bool> flags;  // one per depth, root first
  auto enter = [&](TSNode node, bool inherited) {
    std::optional<bool> flag = visit(node, inherited);
    flags.push_back(flag.value_or(false));
    return flag.has_value();
  };
  bool descend = enter(root, false);
  for (;;) {
    if (descend && ts_tree_cursor_goto_first_child(&cursor)) {
      descend = enter(ts_tree_cursor_current_node(&cursor), flags.back());
      continue;
    }
    bool advanced = false;
    for (;;) {
      flags.pop_back();
      if (flags.empty()) break;  // back at the root: done
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        descend = enter(ts_tree_cursor_current_node(&cursor), flags.back());
        advanced = true;
        break;
      }
      ts_tree_cursor_goto_parent(&cursor);
    }
    if (!advanced) break;
  }
  ts_tree_cursor_delete(&cursor);
}

void add_node(SymbolSink& sink, TSNode node, std::string name, SymbolKind kind) {
  sink.add(std::move(name), kind, ts_node_start_point(node).row, ts_node_end_point(node).row,
           ts_node_start_byte(node), ts_node_end_byte(node));
}

std::string node_text(const SymbolSink& sink, TSNode node) {
  return sink.name_at(ts_node_start_byte(node), ts_node_end_byte(node));
}

// Opaque kinds are those whose grammar rule admits no declaration below them: comments,
// plain strings and imports everywhere; in Rust also macro token trees and attributes, whose
// contents the grammar keeps as bare tokens. Skipping them changes no result, only the cost.
const std::initializer_list<RoleRule> kTsRules = {{"class", Role::Class},
                                                  {"class_declaration", Role::Class},
                                                  {"function", Role::Function},
                                                  {"function_declaration", Role::Function},
                                                  {"method_definition", Role::Method},
                                                  {"interface_declaration", Role::Trait},
                                                  {"comment", Role::Opaque},
                                                  {"string", Role::Opaque},
                                                  {"import_statement", Role::Opaque}};
const std::initializer_list<RoleRule> kRustRules = {{"impl_item", Role::ImplBlock},
                                                    {"struct_item", Role::Struct},
                                                    {"enum_item", Role::Enum},
                                                    {"trait_item", Role::Trait},
                                                    {"function_item", Role::Function},
                                                    {"token_tree", Role::Opaque},
                                                    {"attribute_item", Role::Opaque},
                                                    {"inner_attribute_item", Role::Opaque},
                                                    {"line_comment", Role::Opaque},
                                                    {"block_comment", Role::Opaque},
                                                    {"string_literal", Role::Opaque},
                                                    {"raw_string_literal", Role::Opaque},
                                                    {"use_declaration", Role::Opaque}};
const std::initializer_list<RoleRule> kPythonRules = {{"class_definition", Role::ClassScope},
                                                      {"function_definition", Role::Function},
                                                      {"comment", Role::Opaque},
                                                      {"string", Role::Opaque},
                                                      {"import_statement", Role::Opaque},
                                                      {"import_from_statement", Role::Opaque}};

// Rust and Python share one shape: a scope kind sets a flag for its subtree, and a function
// inside the scope is a method. Nodes without a "name" child make no symbol.
void collect_scoped(TSNode root, SymbolSink& sink, std::initializer_list<RoleRule> rules) {
  const TSLanguage* language = ts_tree_language(root.tree);
  if (!language || ts_node_is_null(root)) return;
  const RoleTable& table = role_table(language, rules);
  walk_depth_first(root, [&](TSNode node, bool in_scope) -> std::optional<bool> {
    Role role = table.role(node);
    if (role == Role::None) return in_scope;
    if (role == Role::Opaque) return std::nullopt;
    if (role == Role::ImplBlock) return true;
    if (role == Role::ClassScope) in_scope = true;
    TSNode name = table.name_child(node);
    if (ts_node_is_null(name)) return in_scope;
    SymbolKind kind = SymbolKind::Other;
    switch (role) {
      case Role::Struct: kind = SymbolKind::Struct; break;
      case Role::Enum: kind = SymbolKind::Enum; break;
      case Role::Trait: kind = SymbolKind::Trait; break;
      case Role::ClassScope: kind = SymbolKind::Class; break;
      case Role::Function: kind = in_scope ? SymbolKind::Method : SymbolKind::Function; break;
      default: return in_scope;
    }
    add_node(sink, node, node_text(sink, name), kind);
    return in_scope;
  });
}

void collect_ts(TSNode root, SymbolSink& sink) {
  const TSLanguage* language = ts_tree_language(root.tree);
  if (!language || ts_node_is_null(root)) return;
  const RoleTable& table = role_table(language, kTsRules);
  walk_depth_first(root, [&](TSNode node, bool) -> std::optional<bool> {
    Role role = table.role(node);
    if (role == Role::None) return false;
    if (role == Role::Opaque) return std::nullopt;
    std::string name;
    TSNode name_node = table.name_child(node);
    if (!ts_node_is_null(name_node)) {
      name = node_text(sink, name_node);
    } else {
      // Anonymous forms: the keyword tokens "class" and "function" have no children and so
      // make no symbol; an unnamed class expression has no identifier child either.
      uint32_t count = ts_node_child_count(node);
      for (uint32_t i = 0; i < count; ++i) {
        TSNode child = ts_node_child(node, i);
        const char* kind = ts_node_type(child);
        if (std::strcmp(kind, "identifier") == 0 || std::strcmp(kind, "property_identifier") == 0) {
          name = node_text(sink, child);
          break;
        }
      }
      if (name.empty()) return false;
    }
    SymbolKind kind = role == Role::Class    ? SymbolKind::Class
                      : role == Role::Method ? SymbolKind::Method
                      : role == Role::Trait  ? SymbolKind::Trait
                                             : SymbolKind::Function;
    add_node(sink, node, std::move(name), kind);
    return false;
  });
}



// ---------------------------------------------------------------------------------------------
// Line extractors

// RE2 differs from the Perl-like engine the patterns are written for in two places: its "\s"
// is ASCII-only and its "\b" is an ASCII word boundary. Both are widened to Unicode here; a
// "\b" is only ever used before a word character, so "start or a non-word character" is
// equivalent and leaves the capture groups as they are.
constexpr std::string_view kUnicodeSpace =
    R"(\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
constexpr std::string_view kUnicodeWordChar = R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D})";

std::string for_re2(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char e = pattern[++i];
      if (e == 's') {
        if (in_class) out.append(kUnicodeSpace);
        else out.append("[").append(kUnicodeSpace).append("]");
      } else if (e == 'b' && !in_class) {
        out.append("(?:^|[^").append(kUnicodeWordChar).append("])");
      } else {
        out += '\\';
        out += e;
      }
      continue;
    }
    if (c == '[') in_class = true;
    else if (c == ']') in_class = false;
    out += c;
  }
  return out;
}

struct LinePatterns {
  LinePatterns(std::string_view class_pattern, std::string_view method_pattern,
               std::vector<std::string_view> vetoes)
      : class_re(for_re2(class_pattern), RE2::Quiet),
        method_re(for_re2(method_pattern), RE2::Quiet),
        vetoed(std::move(vetoes)) {}

  RE2 class_re;
  RE2 method_re;
  std::vector<std::string_view> vetoed;  // words before a "name(...) {" that are not methods
};

// A control-flow keyword followed by a condition and a block looks like a method to the
// pattern ("} else if (ok) {", "} on E catch (e) {", "await for (x in xs) {"); no keyword
// names a method.
constexpr std::string_view kControlKeywords[] = {"if",   "else",  "for",     "while", "do",
                                                 "switch", "case", "catch", "try",   "finally",
                                                 "return", "throw", "assert", "new"};

bool is_control_keyword(std::string_view word) {
  return std::find(std::begin(kControlKeywords), std::end(kControlKeywords), word) !=
         std::end(kControlKeywords);
}

// Compiled once per process and matched read-only from any thread (RE2 is thread-safe).
const LinePatterns& java_patterns() {
  static const LinePatterns patterns(
      R"((?:class|interface|enum)\s+([a-zA-Z_][a-zA-Z0-9_]*))",
      R"((?:public|protected|private|static|\s)+\s+([a-zA-Z_][a-zA-Z0-9_<>\?]*)\s+([a-zA-Z_][a-zA-Z0-9_]*)\s*\([^\)]*\)\s*(?:throws\s+[a-zA-Z0-9_,\s]+)?\s*\{)",
      {"if", "for", "new", "while", "catch", "switch", "return"});
  return patterns;
}

const LinePatterns& dart_patterns() {
  static const LinePatterns patterns(
      R"(\bclass\s+([a-zA-Z_][a-zA-Z0-9_]*))",
      R"(\b([a-zA-Z_][a-zA-Z0-9_<>\?]*)\s+([a-zA-Z_][a-zA-Z0-9_]*)\s*\([^\)]*\)\s*\{)",
      {"if", "for", "new", "while", "catch", "switch", "return", "assert"});
  return patterns;
}

enum class LineLanguage { Java, Dart };

void extract_lines(SymbolSink& sink, LineLanguage language) {
  const LinePatterns& p = language == LineLanguage::Java ? java_patterns() : dart_patterns();
  if (!p.class_re.ok() || !p.method_re.ok()) {
    log::error(kLogTarget, "Symbol patterns failed to compile: {} {}", p.class_re.error(),
               p.method_re.error());
    return;
  }
  const SourceLines& lines = sink.lines();
  // The patterns see only the code of a line: a comment, be it a whole Javadoc paragraph
  // or a commented-out method, makes no symbol, and code before "/*" or after "*/" does.
  CommentStripper comments(language == LineLanguage::Dart
                               ? CommentSyntax{.nested_block_comments = true, .raw_strings = true}
                               : CommentSyntax{});
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string code = comments.code_of(lines.line(i));
    std::string_view t = trim_unicode(code);
    // A line that starts with "*" outside any comment is a comment line whose opening
    // is out of sight (a misread string, a stray fragment): still no code.
    if (t.empty() || (!comments.began_inside() && t.starts_with('*'))) continue;
    re2::StringPiece line(t.data(), t.size());
    std::string name;
    if (RE2::PartialMatch(line, p.class_re, &name)) {
      SymbolKind kind = SymbolKind::Class;
      if (language == LineLanguage::Java) {
        if (t.find("interface") != std::string_view::npos) kind = SymbolKind::Trait;
        else if (t.find("enum") != std::string_view::npos) kind = SymbolKind::Enum;
      }
      sink.add(std::move(name), kind, i, i);
      continue;
    }
    std::string before;
    if (RE2::PartialMatch(line, p.method_re, &before, &name)) {
      if (std::find(p.vetoed.begin(), p.vetoed.end(), before) != p.vetoed.end()) continue;
      if (is_control_keyword(name)) continue;
      sink.add(std::move(name), SymbolKind::Method, i, i);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Parsing

// Parses `text` and walks the tree; `label` names the input in log events.
void extract_tree(std::string_view language_name, std::string_view text,
                  std::chrono::microseconds time_limit, std::string_view label,
                  std::optional<bool> known_valid_utf8, std::vector<Symbol>& out) {
  const TSLanguage* grammar = grammar_for(language_name);
  if (!grammar) return;
  if (text.size() > std::numeric_limits<uint32_t>::max()) {
    log::debug(kLogTarget, "Not parsing {}: {} bytes is beyond the parser's range", label,
               text.size());
    return;
  }
  ParsedTree parsed = parse_tree(grammar, text, time_limit);
  if (parsed.stopped)
    log::warn(kLogTarget, "Parsing {} took longer than {} ms; no symbols taken from it", label,
              time_limit.count() / 1000);
  if (!parsed.tree) return;
  TSNode root = ts_tree_root_node(parsed.tree.get());
  if (language_name == "rust" || language_name == "python") {
    SymbolSink sink(text, language_name, out, known_valid_utf8);
    collect_scoped(root, sink, language_name == "rust" ? kRustRules : kPythonRules);
  } else {
    SymbolSink sink(text, language_name == "javascript" ? "javascript" : "typescript", out,
                    known_valid_utf8);
    collect_ts(root, sink);
  }
}

std::vector<Symbol> extract_labelled(std::string_view language, std::string_view text,
                                     std::chrono::microseconds time_limit, std::string_view label,
                                     std::optional<bool> known_valid_utf8 = std::nullopt) {
  std::vector<Symbol> out;
  if (language == "java" || language == "dart") {
    SymbolSink sink(text, language, out, known_valid_utf8);
    extract_lines(sink, language == "java" ? LineLanguage::Java : LineLanguage::Dart);
  } else {
    extract_tree(language, text, time_limit, label, known_valid_utf8, out);
  }
  return out;
}

}  // namespace

const TSLanguage* grammar_for(std::string_view language) {
  if (language == "rust") return tree_sitter_rust();
  if (language == "python") return tree_sitter_python();
  if (language == "javascript") return tree_sitter_javascript();
  // .tsx files are read with the TypeScript grammar; JSX in them may parse with errors,
  // which only costs the symbols inside the broken parts.
  if (language == "typescript" || language == "tsx") return tree_sitter_typescript();
  return nullptr;
}

void collect_rust_symbols(TSNode root, std::string_view text, std::vector<Symbol>& out) {
  SymbolSink sink(text, "rust", out);
  collect_scoped(root, sink, kRustRules);
}

void collect_py_symbols(TSNode root, std::string_view text, std::vector<Symbol>& out) {
  SymbolSink sink(text, "python", out);
  collect_scoped(root, sink, kPythonRules);
}

void collect_ts_symbols(TSNode root, std::string_view text, std::string_view language,
                        std::vector<Symbol>& out) {
  SymbolSink sink(text, language, out);
  collect_ts(root, sink);
}

void extract_java_symbols(std::string_view text, std::vector<Symbol>& out) {
  SymbolSink sink(text, "java", out);
  extract_lines(sink, LineLanguage::Java);
}

void extract_dart_symbols(std::string_view text, std::vector<Symbol>& out) {
  SymbolSink sink(text, "dart", out);
  extract_lines(sink, LineLanguage::Dart);
}

std::string doc_comment_above(std::string_view text, size_t row) {
  if (row == 0) return {};
  return doc_above(SourceLines(text), row, nullptr);
}

std::chrono::microseconds parse_time_limit(size_t bytes) {
  constexpr uint64_t kMiB = 1024 * 1024;
  const uint64_t per_mib = std::chrono::microseconds(kParseTimePerMiB).count();
  return kParseTimeBase + std::chrono::microseconds(bytes * per_mib / kMiB);
}

std::vector<Symbol> extract_symbols_for_language(
    std::string_view language, std::string_view text,
    std::optional<std::chrono::microseconds> time_limit) {
  return extract_labelled(language, text, time_limit.value_or(parse_time_limit(text.size())),
                          language);
}

bool over_symbol_size_limit(const std::filesystem::path& path, uint64_t size) {
  if (size <= kMaxSymbolFileBytes) return false;
  log::warn(kLogTarget, "{} is {} bytes, over the {}-byte limit for symbols: indexed without symbols",
            path.string(), size, kMaxSymbolFileBytes);
  return true;
}

std::vector<Symbol> extract_symbols_from_text(const std::filesystem::path& path,
                                              std::string_view bytes) {
  std::optional<std::string> language = detect_language(path);
  if (!language) return {};
  if (over_symbol_size_limit(path, bytes.size())) return {};
  if (!is_valid_utf8(bytes)) {
    log::debug(kLogTarget, "Cannot read {}: {}", path.string(), kNotUtf8);
    return {};
  }
  return extract_labelled(*language, bytes, parse_time_limit(bytes.size()), path.string(), true);
}

std::vector<Symbol> extract_symbols_from_source(const std::filesystem::path& path,
                                                const SourceBytes& source) {
  std::optional<std::string> language = detect_language(path);
  if (!language) return {};
  if (source.large) {
    over_symbol_size_limit(path, source.size);
    return {};
  }
  if (!source.valid_utf8) {
    log::debug(kLogTarget, "Cannot read {}: {}", path.string(), kNotUtf8);
    return {};
  }
  return extract_labelled(*language, source.bytes, parse_time_limit(source.bytes.size()),
                          path.string(), true);
}

std::vector<Symbol> extract_symbols(const std::filesystem::path& path) {
  if (!detect_language(path)) return {};
  // A FIFO or device named like a source file would block the read or never end it.
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st) &&
      !std::filesystem::is_directory(st)) {
    log::debug(kLogTarget, "Cannot read {}: {}", path.string(), "not a regular file");
    return {};
  }
  // A file over the limit is not even read.
  if (!ec && std::filesystem::is_regular_file(st)) {
    uint64_t size = std::filesystem::file_size(path, ec);
    if (!ec && over_symbol_size_limit(path, size)) return {};
  }
  Result<std::string> bytes = read_file(path);
  if (!bytes) {
    log::debug(kLogTarget, "Cannot read {}: {}", path.string(), bytes.error().full());
    return {};
  }
  return extract_symbols_from_text(path, *bytes);
}

}  // namespace tavrin::store
