// Helpers shared by unit and end-to-end tests: temporary folders, running
// processes with captured output, and small git repositories.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::test {

namespace fs = std::filesystem;

// Sets an environment variable while it lives; the old value (or its absence) comes back
// at scope end. For tests that point HOME into a temp folder.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A fresh folder under the system temp folder, removed with its contents at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct RunOptions {
  fs::path cwd;                                       // empty: current folder
  std::map<std::string, std::string> env;             // set on top of the base environment
  std::vector<std::string> unset_env;                 // removed from the environment
  std::optional<std::string> stdin_text;              // closed stdin when absent
  std::chrono::milliseconds timeout{60000};
  // On a pseudo-terminal: the three standard streams are its other side, and all the
  // program writes arrives in `out` as a terminal would show it ("\n" as "\r\n").
  // stdin_text is not used; the program reads nothing until it ends.
  bool on_terminal = false;
  // 0, 1 or 2: that standard stream is closed in the program, as `<&-`, `>&-` or
  // `2>&-` leave it (stdin_text is not used; nothing is collected from it).
  std::optional<int> closed_stream;
  // Not empty: the program joins this control group (cgroup v1 or v2) before it starts, and
  // ends with status 125 when it cannot. Not used on a terminal.
  fs::path control_group;
};

// Options that run the program in `cwd`.
inline RunOptions in_dir(const fs::path& cwd) {
  RunOptions o;
  o.cwd = cwd;
  return o;
}

// Runs a program (argv[0] is looked up in PATH) and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// A program running in the background (stdin closed), its output collected as it
// arrives. Destruction kills it with SIGKILL and reaps it.
class BackgroundProcess {
 public:
  // Starts argv (argv[0] looked up in PATH) with the options' folder and environment;
  // the options' stdin text and timeout are not used.
  BackgroundProcess(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return pid_; }
  // What has arrived on standard output / standard error so far.
  std::string out() const;
  std::string err() const;
  // Polls until `text` has arrived (at most `timeout`); true when it did.
  bool wait_for_out(std::string_view text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_err(std::string_view text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits (at most `timeout`) for the program to end by itself; its status as
  // run_process reports it, or nothing while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Sends `signal`, waits for the end and gives the status.
  int stop(int signal = SIGKILL);

 private:
  void read_output(int out_fd, int err_fd);
  int pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::string out_, err_;
  std::thread reader_;
};

// What the watch daemon logs once its start-up is done: the first brain sync, the
// catch-up rescan and what that found are indexed and synced. A test that waits for
// it races none of the daemon's own start-up work.
inline constexpr std::string_view kWatchReady = "Ready: start-up catch-up done, watching ";

// How many times `part` occurs in `text`, not overlapping.
inline size_t occurrences(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string_view::npos; at += part.size()) ++n;
  return n;
}

// Polls `condition` every 10 ms until it holds (true) or `timeout` has passed (false).
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// An isolated user environment: HOME, XDG_CONFIG_HOME and ANTIGRAVITY_KI_DIR under
// one temp folder, no colour variables, so every run of build/tavrin is hermetic.
class Sandbox {
 public:
  Sandbox();
  const fs::path& root() const { return dir_.path(); }
  fs::path home() const { return dir_ / "home"; }
  // A new folder inside the sandbox (created).
  fs::path make_dir(const std::string& name) const;
  // Runs `program` with the sandbox environment in `cwd` (home when empty).
  ProcessResult run(const fs::path& program, const std::vector<std::string>& args,
                    RunOptions options = {}) const;
  // Runs build/tavrin so.
  ProcessResult tavrin(const std::vector<std::string>& args, RunOptions options = {}) const;
  // Starts build/tavrin in the background with the sandbox environment.
  std::unique_ptr<BackgroundProcess> start_tavrin(const std::vector<std::string>& args,
                                                  RunOptions options = {}) const;
  std::map<std::string, std::string> env() const;

 private:
  TempDir dir_;
};

// The path of the built program.
fs::path tavrin_binary();
// The built program as `dir`/tavrin, without the portal's program beside it: a hard
// link where the file system allows one, a copy otherwise.
fs::path tavrin_alone_in(const fs::path& dir);

void write_text(const fs::path& path, const std::string& text);
std::string read_text(const fs::path& path);

// git via the command line, for building fixtures: runs in `repo`, fails the test on error.
std::string git(const fs::path& repo, const std::vector<std::string>& args);
// A repository with identity configured and no commits.
void git_init(const fs::path& repo);

}  // namespace tavrin::test
