// Symbols found in source files, and the language of a file by its extension.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::store {

enum class SymbolKind : uint8_t {
  Function = 0, Method = 1, Struct = 2, Enum = 3, Trait = 4, Class = 5,
  Module = 6, Import = 7, Constant = 8, Other = 9,
};

// "function", "method", "struct", ... as stored in the local index.
std::string_view symbol_kind_name(SymbolKind kind);

struct Symbol {
  std::string name;
  std::string language;   // "rust", "python", "typescript", "javascript", "java", "dart"
  std::string signature;  // the trimmed source line on which the symbol starts (see parser.h)
  std::string doc;        // comment lines directly above, markers removed, joined by "\n"
  uint32_t start_line = 0;  // 1-based
  uint32_t end_line = 0;    // 1-based
  SymbolKind kind = SymbolKind::Other;

  bool operator==(const Symbol&) const = default;
};

// The language name of a path by its extension ("rs" -> "rust", "tsx" -> "tsx", ...), or none.
std::optional<std::string> detect_language(const std::filesystem::path& path);

}  // namespace tavrin::store
