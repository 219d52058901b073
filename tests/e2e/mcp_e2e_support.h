// Shared pieces of the MCP end-to-end tests: an indexed sample project, request
// lines, an independent check of the audit chain, and a server process that runs
// in the background while a test talks to it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/ids.h"
#include "support/line_client.h"
#include "support/test_support.h"

namespace tavrin::test::mcp {

using nlohmann::json;

// Run options: the working folder and, when given, standard input.
inline RunOptions run_in(const fs::path& cwd, std::optional<std::string> input = std::nullopt) {
  RunOptions o;
  o.cwd = cwd;
  o.stdin_text = std::move(input);
  return o;
}

inline std::string call_line(int id, const std::string& tool, const json& arguments) {
  json params{{"name", tool}};
  if (!arguments.is_null()) params["arguments"] = arguments;
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}}.dump() +
         "\n";
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A project with one Rust file, indexed by `power-up`.
inline fs::path indexed_project(const Sandbox& sandbox, const std::string& name = "proj") {
  fs::path root = sandbox.make_dir(name);
  write_text(root / "src" / "config.rs",
             "/// Reads the settings file.\n"
             "pub fn parse_config(path: &str) -> Config { todo!() }\n"
             "pub struct Config { pub name: String }\n");
  auto r = sandbox.tavrin({"power-up", root.string()}, run_in(root));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return root;
}

struct AuditCheck {
  size_t entries = 0;
  bool intact = true;
  std::set<std::string> sessions;
  std::vector<json> lines;
};

// Reads the audit log and recomputes its chain from the file format alone.
inline AuditCheck check_audit_log(const fs::path& log) {
  AuditCheck out;
  std::error_code ec;
  if (!fs::exists(log, ec)) return out;
  std::string expected_previous(64, '0');
  for (const auto& line : split_lines(read_text(log))) {
    json e = json::parse(line);
    std::string hashed = e["id"].get<std::string>() + e["timestamp"].get<std::string>() +
                         e["session_id"].get<std::string>() + e["tool"].get<std::string>() +
                         e["params"].dump() + std::to_string(e["response_bytes"].get<uint64_t>()) +
                         std::to_string(e["duration_ms"].get<uint64_t>()) +
                         e["project"].get<std::string>() + e["previous_hash"].get<std::string>();
    if (e["previous_hash"] != expected_previous || e["hash"] != sha256_hex(hashed))
      out.intact = false;
    expected_previous = e["hash"].get<std::string>();
    out.sessions.insert(e["session_id"].get<std::string>());
    out.lines.push_back(std::move(e));
  }
  out.entries = out.lines.size();
  return out;
}

// A tavrin process that runs until stop(): standard output can be read line by line
// while it runs; standard error is collected at the end. Standard input is empty,
// or with `with_stdin` a pipe that write_input() feeds.
class BackgroundTavrin {
 public:
  BackgroundTavrin(const Sandbox& sandbox, const std::vector<std::string>& args, const fs::path& cwd,
                   bool with_stdin = false) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      if (!sandbox.env().count(key) && key != "NO_COLOR" && key != "CLICOLOR" &&
          key != "CLICOLOR_FORCE")
        env_strings.push_back(kv);
    }
    for (const auto& [k, v] : sandbox.env()) env_strings.push_back(k + "=" + v);
    std::vector<std::string> argv{tavrin_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv, c_env;
    for (auto& s : argv) c_argv.push_back(s.data());
    c_argv.push_back(nullptr);
    for (auto& s : env_strings) c_env.push_back(s.data());
    c_env.push_back(nullptr);
    int out[2], err[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (with_stdin && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(with_stdin ? in[0] : open("/dev/null", O_RDONLY), 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      execve(c_argv[0], c_argv.data(), c_env.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (with_stdin) {
      close(in[0]);
      in_ = in[1];
    }
    out_ = out[0];
    out_lines_ = LineStream(out_);
    err_ = err[0];
  }
  ~BackgroundTavrin() { stop(); }

  pid_t pid() const { return pid_; }

  // The next line of standard output, or none after `timeout` or at its end.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kLineWait) {
    return out_lines_.read_line(timeout);
  }

  // Writes to the process's standard input (a pipe only with `with_stdin`).
  void write_input(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(in_, text.data(), text.size());
      if (n <= 0) throw std::runtime_error("the process stopped reading");
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Ends the process (if still running) and returns its standard error.
  std::string stop() {
    if (in_ >= 0) {
      close(in_);
      in_ = -1;
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      char buf[4096];
      ssize_t n;
      while ((n = read(err_, buf, sizeof buf)) > 0) err_text_.append(buf, static_cast<size_t>(n));
      close(out_);
      close(err_);
    }
    return err_text_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1, in_ = -1;
  LineStream out_lines_;
  std::string err_text_;
};

}  // namespace tavrin::test::mcp
