// Small helpers shared by the benchmark programs: a set-up step that fails ends
// the program with its error, since a benchmark has nothing sensible to go on with.
#pragma once

#include <errno.h>  // program_invocation_short_name
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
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

// The options of a benchmark that runs the program: --tavrin PATH (default
// build/tavrin, beside the benchmark's own folder) and --keep DIR (the work
// folder, kept there instead of removed).
struct ProgramOptions {
  std::filesystem::path tavrin;
  std::optional<std::filesystem::path> keep;
};

// Reads the command line. `own(option, value)` takes the benchmark's own options
// and gives false for one it does not know; `value()` is the word after the
// option (the program ends when there is none). --tavrin, --keep and --help (or
// -h: "usage: {usage}", then the program ends) are read here; any other option
// ends the program.
template <typename Own>
ProgramOptions read_options(int argc, char** argv, std::string_view usage, Own own) {
  ProgramOptions options{std::filesystem::path(argv[0]).parent_path().parent_path() / "tavrin", {}};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (own(a, value)) continue;
    if (a == "--tavrin") options.tavrin = value();
    else if (a == "--keep") options.keep = value();
    else if (a == "--help" || a == "-h") {
      fmt::print("usage: {}\n", usage);
      std::exit(0);
    } else {
      die("unknown option " + a);
    }
  }
  return options;
}

// The program to run, made absolute; the benchmark ends when it is not there.
inline std::filesystem::path require_tavrin(const std::filesystem::path& tavrin) {
  std::filesystem::path path = std::filesystem::absolute(tavrin);
  if (!std::filesystem::exists(path))
    die(fmt::format("no tavrin program at {} (use --tavrin)", path.string()));
  return path;
}

// The benchmark's work folder, emptied: the --keep folder, else
// "tavrin-{name}-bench-{pid}" in the temp folder.
inline std::filesystem::path fresh_work_dir(const std::optional<std::filesystem::path>& keep,
                                            std::string_view name) {
  std::filesystem::path dir =
      keep ? *keep : std::filesystem::temp_directory_path() / fmt::format("tavrin-{}-bench-{}", name, getpid());
  std::filesystem::remove_all(dir);
  return dir;
}

using SteadyClock = std::chrono::steady_clock;

inline double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

inline double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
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

// A wait status as an exit status: the process's own, or 128 + the signal that ended it.
inline int exit_status(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// In a forked child: replaces the process with `tavrin args` (status 127 when it cannot).
[[noreturn]] inline void exec_tavrin(const std::filesystem::path& tavrin,
                                     const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(tavrin.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(tavrin.c_str(), argv.data());
  _exit(127);
}

// In a forked child: enters `cwd` (status 126 when it cannot) and points HOME and
// the other per-user folders into `home`, so that the user's own files are never touched.
inline void enter_throwaway_home(const std::filesystem::path& cwd, const std::filesystem::path& home) {
  if (chdir(cwd.c_str()) != 0) _exit(126);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("ANTIGRAVITY_KI_DIR", (home / "knowledge").c_str(), 1);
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
    enter_throwaway_home(cwd, home);
    exec_tavrin(tavrin, args);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return exit_status(status);
}

// Starts `tavrin args` as run_tavrin does, its output (both streams) going to the
// file `log`, with `env` set on top (a null value removes the variable); gives its pid.
inline pid_t start_tavrin(const std::filesystem::path& tavrin, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, const std::filesystem::path& home,
                          const std::filesystem::path& log,
                          const std::vector<std::pair<const char*, const char*>>& env = {}) {
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    enter_throwaway_home(cwd, home);
    for (const auto& [name, value] : env) {
      if (value) setenv(name, value, 1);
      else unsetenv(name);
    }
    exec_tavrin(tavrin, args);
  }
  return pid;
}

// Sends `signal` to a process started here and waits for its end; gives its exit status.
inline int stop_process(pid_t pid, int signal) {
  kill(pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
  return exit_status(status);
}

// One run of the program with its output read through a pipe.
struct CapturedRun {
  double seconds = 0;    // wall time, from before the start to the end
  long max_rss_kb = 0;   // peak memory
  int status = 0;        // exit status (128 + signal when killed)
  std::string out;
};

// Runs `tavrin args` with HOME in `home` and NO_COLOR set, its standard output
// (and its standard error too with `with_stderr`) captured.
inline CapturedRun run_captured(const std::filesystem::path& tavrin, const std::vector<std::string>& args,
                                const std::filesystem::path& home, bool with_stderr) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) die("pipe failed");
  auto start = SteadyClock::now();
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    if (with_stderr) dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    setenv("HOME", home.c_str(), 1);
    setenv("NO_COLOR", "1", 1);
    exec_tavrin(tavrin, args);
  }
  close(pipe_fds[1]);
  CapturedRun run;
  char buf[65536];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.seconds = seconds_since(start);
  run.max_rss_kb = usage.ru_maxrss;
  run.status = exit_status(status);
  return run;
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
