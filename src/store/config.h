// The project configuration file <root>/Tavrin.toml: the context budget.
//
// It looks like TOML but is read by a line parser of its own: "key = value"
// lines, "#" comment lines, quotes around values dropped, no sections, later
// lines overriding earlier ones. Keys: profile, token_cap, max_granularity,
// include_evolution_ledger. A profile line naming "claude", "openai" or
// "antigravity" (exactly) also sets the cap and both switches from its preset.
// Reading never fails: a missing or unreadable file gives the defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin::store {

struct BrainConfig {
  std::string profile = "antigravity";
  uint64_t token_cap = 150000;
  bool max_granularity = true;
  bool include_evolution_ledger = true;

  bool operator==(const BrainConfig&) const = default;
};

// <root>/Tavrin.toml
std::filesystem::path brain_config_path(const std::filesystem::path& root);

// The configuration that the text gives, starting from the defaults.
BrainConfig parse_brain_config(std::string_view text);
// Reads <root>/Tavrin.toml afresh; the defaults when it is missing, unreadable,
// not UTF-8, or a link that leads out of the project (with a warning).
BrainConfig load_brain_config(const std::filesystem::path& root);

// The six-line file that power-up writes, its last (comment) line naming the
// language; line breaks in the language are turned into spaces so that the
// language cannot add lines of its own.
std::string brain_config_template(std::string_view language);
// Writes the template to <root>/Tavrin.toml unless something already exists at
// that path (never overwritten, also when another process creates it meanwhile).
// Returns true when it wrote the file; fails with the operating-system error.
Result<bool> write_tavrin_toml_template(const std::filesystem::path& root,
                                         std::string_view language);

}  // namespace tavrin::store
