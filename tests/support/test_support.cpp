/*
 * Runs programs for tests and collects what they print. Each run builds the child's environment
 * from ours plus the options, copies argv into writable strings with null-ended pointer arrays,
 * then forks and execs with pipes or a pseudo-terminal. The parent polls those streams until they
 * close or the deadline passes, then reaps the child. BackgroundProcess hands its pipes to a
 * reader thread that appends to out_ and err_ under mutex_; wait_exit and stop reap the child and
 * join that thread, and the destructor calls stop. Sandbox and the git helpers fill in
 * environment, folder and identity before calling run_process.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

// Walked by child_environment to copy this process's environment.
extern char** environ;

namespace tavrin::test {

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // saved_ stays empty when the variable was unset, so the destructor can tell unset from
  // set-to-empty.
  if (const char* old = std::getenv(name)) saved_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (saved_) ::setenv(name_.c_str(), saved_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

TempDir::TempDir() {
  std::random_device rd;
  // create_directory returns false when the name already exists, so a clash just draws another
  // number; after 100 clashes the constructor throws.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / ("tavrin-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      // path_ holds the resolved path, with no symbolic links in it.
      path_ = fs::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temp folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

namespace {

// The environment of a child: ours, with the options' removals and additions.
std::vector<std::string> child_environment(const RunOptions& options) {
  // A map keeps one value per name; removals run before additions, so a name both in unset_env and
  // env ends up set to the env value.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& k : options.unset_env) env.erase(k);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// In a forked child, before exec: joins the control group whose cgroup.procs is `procs` ("0"
// names the writer), or ends the child with status 125. Nothing here allocates.
void join_control_group(const std::string& procs) {
  // An empty path means no control group and nothing is done.
  if (procs.empty()) return;
  int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
  // 125 keeps this failure apart from 126 (chdir failed) and 127 (exec failed).
  if (fd < 0 || write(fd, "0", 1) != 1) _exit(125);
  close(fd);
}

std::string procs_file(const RunOptions& options) {
  return options.control_group.empty() ? "" : (options.control_group / "cgroup.procs").string();
}

// Exit code 3 gives 3; death by SIGKILL (9) gives 137.
int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

ProcessResult run_on_terminal(std::vector<char*>& args, std::vector<char*>& envp,
                              const RunOptions& options) {
  int terminal = -1;
  // The child gets the terminal as its standard streams; the parent gets the other side in
  // `terminal`.
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // run_process sets SIGPIPE to ignored in this process, and an ignored signal stays ignored
    // across exec, so the child restores the default.
    signal(SIGPIPE, SIG_DFL);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{terminal, POLLIN, 0};
    // Waiting at most one second at a time lets the deadline be checked again; a zero or EINTR
    // result loops back.
    int n = poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t r = read(terminal, buf, sizeof buf);
    if (r <= 0) break;  // EIO once the program and its children have closed their side
    result.out.append(buf, static_cast<size_t>(r));
  }
  close(terminal);
  int status = 0;
  // Reaps the child even after a timeout kill, so no zombie is left.
  waitpid(pid, &status, 0);
  result.status = status_of(status);
  return result;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  // envp and args point into env_strings and argv_copy, which must live until exec; the forked
  // child has its own copy of that memory.
  std::vector<std::string> env_strings = child_environment(options);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  if (options.on_terminal) return run_on_terminal(args, envp, options);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps every pipe end out of the program; only the dup2 copies on 0, 1 and 2, which
  // lack the flag, survive exec.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  // Built before fork so that join_control_group, in the child, needs no allocation.
  const std::string procs = procs_file(options);
  pid_t pid = fork();
  if (pid == 0) {
    join_control_group(procs);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Closed after dup2, so the chosen standard stream is left closed in the program.
    if (options.closed_stream) close(*options.closed_stream);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // With SIGPIPE ignored, writing to a child that closed its stdin returns an error instead of
  // killing the test process.
  signal(SIGPIPE, SIG_IGN);
  std::string input = options.stdin_text.value_or("");
  size_t written = 0;
  // No input or empty input: the write end closes at once, so the child reads end of file.
  if (input.empty()) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  } else {
    // Non-blocking, so each write takes only what the pipe has room for; a long input goes over in
    // several rounds as the child reads.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  }
  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool out_open = true, err_open = true;
  char buf[65536];
  // The loop ends when stdout and stderr have both closed, even if stdin is still open; that end
  // is closed afterwards.
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_pipe[1] >= 0) fds.push_back({in_pipe[1], POLLOUT, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_pipe[1]) {
        ssize_t w = write(in_pipe[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A failed write, for example after the child closed stdin, drops the rest of the input.
        if (w < 0 || written == input.size()) {
          close(in_pipe[1]);
          in_pipe[1] = -1;
        }
        continue;
      }
      ssize_t r = read(p.fd, buf, sizeof buf);
      // A hang-up without data reads 0 and marks that stream closed.
      if (r <= 0) {
        (p.fd == out_pipe[0] ? out_open : err_open) = false;
      } else {
        (p.fd == out_pipe[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
      }
    }
  }
  if (in_pipe[1] >= 0) close(in_pipe[1]);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = status_of(status);
  return result;
}


BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  std::vector<std::string> env_strings = child_environment(options);
  std::vector<std::string> argv_copy = argv;
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  // Stdin comes from /dev/null, so the program reads end of file at once.
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const std::string procs = procs_file(options);
  pid_ = fork();
  if (pid_ == 0) {
    join_control_group(procs);
    dup2(null_in, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  // Closing the parent's write ends, also before a fork failure is reported, lets the reader see
  // end of file once the child and its descendants close theirs.
  close(null_in);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The thread owns both read ends and closes them when it finishes.
  reader_ = std::thread([this, o = out_pipe[0], e = err_pipe[0]] { read_output(o, e); });
}

void BackgroundProcess::read_output(int out_fd, int err_fd) {
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_fd, POLLIN, 0});
    if (err_open) fds.push_back({err_fd, POLLIN, 0});
    // Blocks without a timeout; the thread ends only after both streams close, and every join
    // waits for that.
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& p : fds) {
      if (!p.revents) continue;
      ssize_t r = read(p.fd, buf, sizeof buf);
      if (r <= 0) {
        (p.fd == out_fd ? out_open : err_open) = false;
        continue;
      }
      // The lock covers only the append, so out() and err() see whole chunks.
      std::lock_guard lock(mutex_);
      (p.fd == out_fd ? out_ : err_).append(buf, static_cast<size_t>(r));
    }
  }
  close(out_fd);
  close(err_fd);
}

BackgroundProcess::~BackgroundProcess() { stop(SIGKILL); }

std::string BackgroundProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string BackgroundProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool BackgroundProcess::wait_for_out(std::string_view text, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return out().find(text) != std::string::npos; }, timeout);
}

bool BackgroundProcess::wait_for_err(std::string_view text, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return err().find(text) != std::string::npos; }, timeout);
}

std::optional<int> BackgroundProcess::wait_exit(std::chrono::milliseconds timeout) {
  // Once reaped, the pid is never waited on again.
  if (status_) return status_;
  wait_until(
      [&] {
        int raw = 0;
        // WNOHANG returns 0 while the program still runs.
        if (waitpid(pid_, &raw, WNOHANG) == pid_) status_ = status_of(raw);
        return status_.has_value();
      },
      timeout);
  // After a timeout nothing is joined and the reader keeps running.
  if (status_ && reader_.joinable()) reader_.join();
  return status_;
}

int BackgroundProcess::stop(int signal) {
  // Skipped when the program was already reaped; waitpid is retried while it is interrupted.
  if (!status_ && pid_ > 0) {
    kill(pid_, signal);
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = status_of(raw);
  }
  // Waits for the reader to reach end of file on both streams.
  if (reader_.joinable()) reader_.join();
  return status_.value_or(-1);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  // The condition is checked once more after the deadline passes, so a zero timeout still checks
  // it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

fs::path tavrin_binary() { return TAVRIN_BINARY; }

fs::path tavrin_alone_in(const fs::path& dir) {
  const fs::path program = dir / "tavrin";
  std::error_code linked;
  // A hard link fails across file systems; then the file is copied, and copy_file throws if that
  // fails too.
  fs::create_hard_link(tavrin_binary(), program, linked);
  if (linked) fs::copy_file(tavrin_binary(), program);
  return program;
}

Sandbox::Sandbox() {
  // Creates the folders that env() points to.
  fs::create_directories(home());
  fs::create_directories(dir_ / "xdg");
  fs::create_directories(dir_ / "ki");
}

fs::path Sandbox::make_dir(const std::string& name) const {
  auto p = dir_ / name;
  fs::create_directories(p);
  return p;
}

std::map<std::string, std::string> Sandbox::env() const {
  return {{"HOME", home().string()},
          {"XDG_CONFIG_HOME", (dir_ / "xdg").string()},
          {"ANTIGRAVITY_KI_DIR", (dir_ / "ki").string()}};
}

ProcessResult Sandbox::run(const fs::path& program, const std::vector<std::string>& args,
                           RunOptions options) const {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // try_emplace keeps the caller's value: options.env HOME=/x stays /x.
  for (const auto& [k, v] : env()) options.env.try_emplace(k, v);
  // Colour variables are removed unless the caller sets them.
  for (const char* k : {"NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"})
    if (!options.env.count(k)) options.unset_env.push_back(k);
  if (options.cwd.empty()) options.cwd = home();
  return run_process(argv, options);
}

ProcessResult Sandbox::tavrin(const std::vector<std::string>& args, RunOptions options) const {
  return run(tavrin_binary(), args, std::move(options));
}

std::unique_ptr<BackgroundProcess> Sandbox::start_tavrin(const std::vector<std::string>& args,
                                                          RunOptions options) const {
  // Prepares the options the same way as run, but starts the program without waiting.
  std::vector<std::string> argv{tavrin_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const auto& [k, v] : env()) options.env.try_emplace(k, v);
  for (const char* k : {"NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"})
    if (!options.env.count(k)) options.unset_env.push_back(k);
  if (options.cwd.empty()) options.cwd = home();
  return std::make_unique<BackgroundProcess>(argv, options);
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Binary mode writes the bytes unchanged; an existing file is replaced.
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::string read_text(const fs::path& path) {
  // A missing file reads as an empty string.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string git(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.cwd = repo;
  // Identity comes from the environment, so commits work without any git configuration.
  o.env = {{"GIT_AUTHOR_NAME", "Test"}, {"GIT_AUTHOR_EMAIL", "test@example.com"},
           {"GIT_COMMITTER_NAME", "Test"}, {"GIT_COMMITTER_EMAIL", "test@example.com"},
           // The user's own settings (commit signing, hooks, templates) stay out.
           {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  auto r = run_process(argv, o);
  // EXPECT lets the test go on; the output is returned even when git fails.
  EXPECT_EQ(r.status, 0) << "git failed: " << r.err;
  return r.out;
}

void git_init(const fs::path& repo) {
  fs::create_directories(repo);
  // -b main fixes the first branch name whatever git's default is.
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"config", "user.name", "Test"});
  git(repo, {"config", "user.email", "test@example.com"});
}

}  // namespace tavrin::test
