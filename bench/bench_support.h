// Small helpers shared by the benchmark programs: a set-up step that fails ends
// the program with its error, since a benchmark has nothing sensible to go on with.
#pragma once

#include <errno.h>  // program_invocation_short_name
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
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

// Copies a source tree for indexing, leaving out version-control, build-output
// and Tavrin folders, so that a benchmark indexes the tree as a user would.
inline void copy_source_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    fs::path dest = to / it->path().lexically_relative(from);
    if (it->is_symlink()) {
      fs::copy_symlink(it->path(), dest);  // as a link: indexing decides whether to follow it
      continue;
    }
    if (it->is_directory() &&
        (name == ".git" || name == ".tavrin" || name == "target" || name == "node_modules")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) fs::create_directories(dest);
    else if (it->is_regular_file()) fs::copy_file(it->path(), dest);
  }
}

// Runs `tavrin` with `args` in `cwd` with HOME (and the other per-user folders) in
// `home`, output discarded unless `show_output`; gives the exit status (128 +
// signal when killed).
inline int run_tavrin(const std::filesystem::path& tavrin, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd, const std::filesystem::path& home,
                      bool show_output = false) {
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    if (!show_output) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    if (chdir(cwd.c_str()) != 0) _exit(126);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("ANTIGRAVITY_KI_DIR", (home / "knowledge").c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(tavrin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(tavrin.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// p50, p90, p99 and max of a list of milliseconds, as one line.
inline std::string latency_line(std::vector<double> ms) {
  if (ms.empty()) return "no samples";
  std::sort(ms.begin(), ms.end());
  return fmt::format("p50 {:7.3f} ms   p90 {:7.3f} ms   p99 {:7.3f} ms   max {:7.3f} ms   ({} calls)",
                     percentile(ms, 0.50), percentile(ms, 0.90), percentile(ms, 0.99), ms.back(),
                     ms.size());
}

}  // namespace tavrin::bench
