// Fuzz targets: each feeds one untrusted input to one reader or text pass and
// checks the properties that must hold for every input. A broken property
// aborts, so libFuzzer (and the sanitizers) report it like a crash.
//
// The same functions serve two builds: the libFuzzer executables of the
// `fuzz` preset, and the normal test suite, which replays the checked-in seed
// corpora and every input that once failed (fuzz/regressions/<target>/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::fuzz {

struct FuzzTarget {
  std::string_view name;
  void (*run)(std::string_view input);
};

// Every target, by name.
std::span<const FuzzTarget> fuzz_targets();
// The target named `name`, or nullptr.
const FuzzTarget* find_fuzz_target(std::string_view name);

}  // namespace tavrin::fuzz
