// Small helpers shared by the benchmark programs: a set-up step that fails ends
// the program with its error, since a benchmark has nothing sensible to go on with.
#pragma once

#include <errno.h>  // program_invocation_short_name
#include <fmt/format.h>

#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"

namespace tavrin::bench {

[[noreturn]] inline void die(const std::string& what) {
  fmt::print(stderr, "{}: {}\n", program_invocation_short_name, what);
  std::exit(1);
}

template <typename T>
T must(Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().full()));
  return std::move(*r);
}

inline void must(Result<void> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().full()));
}

// The p-th quantile (0..1) of values sorted ascending, nearest rank; 0 when empty.
inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// User and system CPU time of a process so far, in clock ticks (0 when it is gone).
inline long cpu_ticks(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  std::stringstream text;
  text << file.rdbuf();
  std::string stat = text.str();
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close_paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

}  // namespace tavrin::bench
