/*
 * Gives each symbol kind its stored name, and gives a path's language name from the last extension
 * of its file name, or none when that extension is unlisted.
 */
#include "store/symbol.h"

#include "common/utf8.h"

namespace tavrin::store {

std::string_view symbol_kind_name(SymbolKind kind) {
  switch (kind) {
    case SymbolKind::Function: return "function";
    case SymbolKind::Method: return "method";
    case SymbolKind::Struct: return "struct";
    case SymbolKind::Enum: return "enum";
    case SymbolKind::Trait: return "trait";
    case SymbolKind::Class: return "class";
    case SymbolKind::Module: return "module";
    case SymbolKind::Import: return "import";
    case SymbolKind::Constant: return "constant";
    case SymbolKind::Other: return "other";
  }
  // A value outside the enumerators, such as a stored byte of 12 cast to SymbolKind, reaches here
  // and is named "other".
  return "other";
}

std::optional<std::string> detect_language(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  // A name without a dot, or whose only dot leads it (".rs"), has no extension and so no language.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  // Matching is exact and case-sensitive, so "A.RS" gets none, and "tsx" is its own language apart
  // from "typescript".
  if (ext == "rs") return "rust";
  if (ext == "py" || ext == "pyw") return "python";
  if (ext == "js" || ext == "mjs" || ext == "cjs") return "javascript";
  if (ext == "ts" || ext == "mts") return "typescript";
  if (ext == "tsx") return "tsx";
  if (ext == "go") return "go";
  if (ext == "java") return "java";
  if (ext == "dart") return "dart";
  return std::nullopt;
}

}  // namespace tavrin::store
