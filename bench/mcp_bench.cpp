// Latency of MCP tool calls over one stdio session.
//
// Builds a throw-away project whose local index holds UNITS memory units (default
// 50,000: one file unit and nine symbol units per file), starts `tavrin start-mcp`
// in it as an agent would (HOME in the temp folder, so the audit log lands there),
// and sends CALLS `tools/call` requests of `search_symbols` (default 10,000) one at
// a time, each for a symbol name of the index. The time from writing a request to
// reading its reply is measured per call; p50, p90, p99 and max are printed, and
// the audit log is checked to hold one line per call.
//
//   mcp_bench [--units N] [--calls N] [--tavrin PATH] [--keep DIR]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/fs.h"
#include "common/time.h"
#include "servers/audit.h"
#include "store/database.h"
#include "store/local_index.h"

namespace fs = std::filesystem;
using namespace tavrin;
using SteadyClock = std::chrono::steady_clock;

using tavrin::bench::die;
using tavrin::bench::must;
using tavrin::bench::percentile;

namespace {

constexpr int kUnitsPerFile = 10;  // the file and nine symbols
const char* const kKinds[] = {"function", "struct", "method", "enum", "trait",
                              "class", "module", "constant", "function"};
const char* const kWords[] = {"config", "parser", "cache", "session", "index", "token",
                              "router", "buffer", "schema", "ledger", "watcher", "bridge"};


std::string symbol_name(int file, int i) {
  return fmt::format("{}_{}_{}", kWords[(file + i) % 12], kWords[(file * 7 + i) % 12],
                     file * kUnitsPerFile + i);
}

// Fills the local index in one transaction; returns the symbol names.
std::vector<std::string> build_index(const fs::path& root, int units) {
  auto pool = must(store::apply_local_schema(root), "apply schema");
  std::vector<std::string> names;
  int files = std::max(1, units / kUnitsPerFile);
  std::string now = format_rfc3339(now_utc());
  auto done = pool.transaction([&](store::Connection& conn) -> Result<int> {
    auto insert = TRY(conn.prepare(
        "INSERT INTO memory_units (id, unit_type, file_path, symbol_name, symbol_type, language, "
        "content, semantic_intent, sha256, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'rust', ?6, ?7, 'h', ?8, ?8)"));
    for (int f = 0; f < files; ++f) {
      std::string path = (root / fmt::format("src/mod{}/file{}.rs", f / 100, f)).string();
      std::string body;
      for (int i = 0; i < kUnitsPerFile - 1; ++i) {
        std::string name = symbol_name(f, i);
        body += fmt::format("/// Handles the {} of the {}.\npub fn {}(input: &str) -> Result<()> {{ todo!() }}\n",
                            kWords[i % 12], kWords[(f + i) % 12], name);
        TRY_VOID(insert
                     .bind(fmt::format("s{}-{}", f, i), kKinds[i], path, name, kKinds[i],
                           fmt::format("pub fn {}(input: &str) -> Result<()>", name),
                           fmt::format("Handles the {} of the {}.", kWords[i % 12], kWords[(f + i) % 12]),
                           now)
                     .run());
        names.push_back(std::move(name));
      }
      TRY_VOID(insert.bind(fmt::format("f{}", f), "file", path, nullptr, nullptr, body, nullptr, now)
                   .run());
    }
    return files;
  });
  must(std::move(done), "fill index");
  return names;
}

struct Server {
  pid_t pid = -1;
  int in = -1;   // the server's standard input
  int out = -1;  // the server's standard output
  std::string buffer;
};

Server start_server(const fs::path& tavrin, const fs::path& root, const fs::path& home) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) die("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    if (chdir(root.c_str()) != 0) _exit(126);
    setenv("HOME", home.c_str(), 1);
    execl(tavrin.c_str(), tavrin.c_str(), "start-mcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  return Server{pid, to_child[1], from_child[0], {}};
}

void send_line(Server& s, const std::string& line) {
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t n = write(s.in, rest.data(), rest.size());
    if (n <= 0) die("the server stopped reading");
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string read_line(Server& s) {
  for (;;) {
    if (auto nl = s.buffer.find('\n'); nl != std::string::npos) {
      std::string line = s.buffer.substr(0, nl);
      s.buffer.erase(0, nl + 1);
      return line;
    }
    pollfd p{s.out, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) die("no reply within 30 s");
    char buf[65536];
    ssize_t n = read(s.out, buf, sizeof buf);
    if (n <= 0) die("the server ended early");
    s.buffer.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int units = 50000, calls = 10000;
  fs::path tavrin = fs::path(argv[0]).parent_path().parent_path() / "tavrin";
  std::optional<fs::path> keep;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--units") units = std::stoi(value());
    else if (a == "--calls") calls = std::stoi(value());
    else if (a == "--tavrin") tavrin = value();
    else if (a == "--keep") keep = value();
    else if (a == "--help" || a == "-h") {
      fmt::print("usage: mcp_bench [--units N] [--calls N] [--tavrin PATH] [--keep DIR]\n");
      return 0;
    } else {
      die("unknown option " + a);
    }
  }
  tavrin = fs::absolute(tavrin);
  if (!fs::exists(tavrin)) die(fmt::format("no tavrin program at {} (use --tavrin)", tavrin.string()));
  signal(SIGPIPE, SIG_IGN);

  fs::path dir = keep ? *keep : fs::temp_directory_path() / fmt::format("tavrin-mcp-bench-{}", getpid());
  fs::remove_all(dir);
  fs::path root = dir / "project", home = dir / "home";
  fs::create_directories(root / ".tavrin");
  fs::create_directories(home);

  auto t0 = SteadyClock::now();
  std::vector<std::string> names = build_index(root, units);
  double build_s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  fmt::print("index: {} units ({} symbols) built in {:.1f} s\n", names.size() / 9 * 10,
             names.size(), build_s);

  Server server = start_server(tavrin, root, home);
  send_line(server, R"({"jsonrpc":"2.0","id":0,"method":"initialize"})" "\n");
  read_line(server);

  std::mt19937 rng(42);
  std::uniform_int_distribution<size_t> pick(0, names.size() - 1);
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(calls));
  size_t hits = 0;
  auto total_start = SteadyClock::now();
  for (int i = 1; i <= calls; ++i) {
    std::string line = fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"search_symbols","arguments":{{"query":"{}"}}}}}})"
        "\n",
        i, names[pick(rng)]);
    auto start = SteadyClock::now();
    send_line(server, line);
    std::string reply = read_line(server);
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
    if (reply.find("Search results for query") != std::string::npos) ++hits;
    else if (reply.find("\"error\"") != std::string::npos) die("error reply: " + reply);
  }
  double total_s = std::chrono::duration<double>(SteadyClock::now() - total_start).count();
  close(server.in);
  int status = 0;
  waitpid(server.pid, &status, 0);
  close(server.out);

  std::sort(ms.begin(), ms.end());
  fmt::print("search_symbols over stdio: {} calls in {:.2f} s ({} with hits)\n", calls, total_s, hits);
  fmt::print("  p50 {:.3f} ms   p90 {:.3f} ms   p99 {:.3f} ms   max {:.3f} ms\n",
             percentile(ms, 0.50), percentile(ms, 0.90), percentile(ms, 0.99), ms.back());
  fmt::print("  targets: p50 under 2 ms, p99 under 10 ms\n");

  auto log_text = read_file(home / ".tavrin" / "audit.log");
  if (!log_text) die("no audit log: " + log_text.error().full());
  auto verdict = servers::verify_audit_chain(std::string_view(*log_text));
  fmt::print("audit log: {} entries, chain {}\n", verdict.entries,
             verdict.intact() ? "intact" : "BROKEN");
  if (!keep) fs::remove_all(dir);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && verdict.intact() &&
                 verdict.entries == static_cast<size_t>(calls)
             ? 0
             : 1;
}
