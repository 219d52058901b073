// Latency of MCP tool calls over one stdio session, on the index of a real tree.
//
// Copies the given source trees into a throw-away project (without .git, .tavrin,
// target and node_modules), indexes it with `tavrin power-up`, and draws a realistic
// mix of questions from the index itself:
//   search_symbols   common words (found in 1,000 to 9,999 units), type names
//                    (CamelCase structs, enums, traits, classes) and rare words
//                    (found in 1 to 3 units), a third each;
//   get_symbol_info  names defined 10 times or more, type names and names
//                    defined once, a third each;
//   get_project_context.
// It then starts `tavrin start-mcp` in the project as an agent would (HOME in the
// temp folder, so the audit log lands there) and sends CALLS `tools/call` requests
// (default 6,000), one at a time, the tool and the question drawn at random with a
// fixed seed. The time from writing a request to reading its reply is measured per
// call; p50, p90, p99 and max are printed per tool and, for search_symbols, per
// kind of question. The first call of each tool (which opens the index) is left
// out of the figures and shown apart. The audit log must hold one line per call.
//
// With --vs PATH a second build serves the same index beside the first, each in a
// session of its own (and a HOME of its own, so each keeps its own audit log): every
// question goes to both, in turns (which one is asked first alternates), so the two
// meet the same machine load; their figures are printed side by side with the ratio
// of the medians, and their answer texts are compared byte for byte.
//
// Beside the latency, the processor time each call took on the server's request
// thread (its schedstat, to the nanosecond) is printed per tool: on a machine that
// others load, it tells the work a build does apart from the time it waited for a
// processor.
//
//   mcp_bench --tree DIR [--tree DIR ...] [--calls N] [--seed N] [--tavrin PATH]
//             [--vs PATH] [--keep DIR]
//
// A real tree: fetch one (rust-analyzer is about 28,000 units) into /tmp.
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
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "common/fs.h"
#include "index_terms.h"
#include "servers/audit.h"
#include "store/database.h"
#include "store/local_index.h"

namespace fs = std::filesystem;
using namespace tavrin;
using tavrin::bench::die;
using tavrin::bench::SteadyClock;
using tavrin::bench::latency_line;
using tavrin::bench::must;
using tavrin::bench::Term;

namespace {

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
    bench::enter_throwaway_home(root, home);
    bench::exec_tavrin(tavrin, {"start-mcp"});
  }
  close(to_child[0]);
  close(from_child[1]);
  return Server{pid, to_child[1], from_child[0], {}};
}

// The processor time the server's request thread (its main thread) has used so far,
// in ms: the first field of its schedstat, in nanoseconds.
double request_thread_cpu_ms(const Server& s) {
  auto text = read_file(fmt::format("/proc/{}/schedstat", s.pid));
  if (!text) die("cannot read the server's schedstat: " + text.error().full());
  return std::stod(*text) / 1e6;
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

// One kind of question: the tool, the argument name, a label and the values.
struct QuestionKind {
  std::string tool;
  std::string argument;  // empty: the tool takes none
  std::string label;
  std::vector<Term> values;
};

std::string describe(const std::vector<Term>& terms) {
  if (terms.empty()) return "none found";
  std::vector<int64_t> units;
  for (const auto& t : terms) units.push_back(t.units);
  std::sort(units.begin(), units.end());
  return fmt::format("{} values, e.g. '{}'; matches min {} / median {} / max {}", terms.size(),
                     terms.front().text, units.front(), units[units.size() / 2], units.back());
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 6000;
  uint32_t seed = 42;
  std::vector<fs::path> trees;
  std::optional<fs::path> versus;
  const auto [tavrin_option, keep] = bench::read_options(
      argc, argv,
      "mcp_bench --tree DIR [--tree DIR ...] [--calls N] [--seed N] [--tavrin PATH] [--vs PATH] "
      "[--keep DIR]",
      [&](const std::string& a, auto& value) {
        if (a == "--tree") trees.push_back(value());
        else if (a == "--calls") calls = std::stoi(value());
        else if (a == "--seed") seed = static_cast<uint32_t>(std::stoul(value()));
        else if (a == "--vs") versus = fs::path(value());
        else return false;
        return true;
      });
  if (trees.empty()) die("give a source tree with --tree (for instance a clone of rust-analyzer)");
  const fs::path tavrin = bench::require_tavrin(tavrin_option);
  signal(SIGPIPE, SIG_IGN);

  fs::path dir = bench::fresh_work_dir(keep, "mcp");
  fs::path root = dir / "project", home = dir / "home", home_vs = dir / "home-vs";
  fs::create_directories(home);
  if (versus) fs::create_directories(home_vs);
  for (size_t i = 0; i < trees.size(); ++i)
    bench::copy_source_tree(trees[i], root / fmt::format("{}-{}", i, trees[i].filename().string()));

  auto t0 = SteadyClock::now();
  if (bench::run_tavrin(tavrin, {"power-up", root.string()}, root, home) != 0) die("power-up failed");
  double build_s = bench::seconds_since(t0);

  auto pool = must(store::open_local_index(store::local_index_path(root), store::OpenMode::ReadWrite),
                   "open index");
  auto conn = must(pool.acquire(), "acquire");
  auto counts = must(conn->query_one("SELECT count(*), sum(unit_type = 'file') FROM memory_units"),
                     "count units");
  fmt::print("index: {} units ({} files) from {} tree(s), power-up {:.1f} s\n", counts.int64(0),
             counts.int64(1), trees.size(), build_s);

  std::vector<QuestionKind> search = {
      {"search_symbols", "query", "common", bench::vocabulary_words(*conn, 1000, 9999, 3, 200, seed)},
      {"search_symbols", "query", "type-like", bench::type_names(*conn, 200, seed)},
      {"search_symbols", "query", "rare", bench::vocabulary_words(*conn, 1, 3, 6, 200, seed)},
  };
  for (auto& kind : search)
    for (auto& t : kind.values) t.units = bench::match_count(*conn, t.text);
  std::vector<QuestionKind> symbol = {
      {"get_symbol_info", "name", "common", bench::symbol_names(*conn, 10, 1000000, 200, seed)},
      {"get_symbol_info", "name", "type-like", bench::type_names(*conn, 200, seed + 1)},
      {"get_symbol_info", "name", "rare", bench::symbol_names(*conn, 1, 1, 200, seed)},
  };
  QuestionKind context{"get_project_context", "", "", {{"", 0}}};
  for (const auto* kinds : {&search, &symbol})
    for (const auto& k : *kinds) {
      fmt::print("  {} {}: {}\n", k.tool, k.label, describe(k.values));
      if (k.values.empty()) die("the index gives no questions of that kind; use a larger tree");
    }

  // Server 0 is the build measured; server 1, with --vs, the one it is compared with.
  std::vector<Server> servers{start_server(tavrin, root, home)};
  if (versus) servers.push_back(start_server(*versus, root, home_vs));
  for (auto& server : servers) {
    send_line(server, R"({"jsonrpc":"2.0","id":0,"method":"initialize"})" "\n");
    read_line(server);
  }

  std::mt19937 rng(seed);
  std::vector<std::map<std::string, std::vector<double>>> by_tool(servers.size()),
      by_kind(servers.size()), cpu_by_tool(servers.size());
  std::vector<std::map<std::string, double>> first_call(servers.size());
  std::map<std::string, int> compared, differing;
  int id = 0;
  // The answer text of a reply, as the agent reads it.
  auto answer_text = [](const std::string& reply) {
    auto v = nlohmann::json::parse(reply, nullptr, false);
    if (v.is_discarded() || !v.contains("result")) die("not a tool result: " + reply);
    return v["result"]["content"][0]["text"].get<std::string>();
  };
  auto call = [&](const QuestionKind& kind) {
    nlohmann::json args = nlohmann::json::object();
    if (!kind.argument.empty()) {
      std::uniform_int_distribution<size_t> pick(0, kind.values.size() - 1);
      args[kind.argument] = kind.values[pick(rng)].text;
    }
    nlohmann::json request{{"jsonrpc", "2.0"},
                           {"id", ++id},
                           {"method", "tools/call"},
                           {"params", {{"name", kind.tool}, {"arguments", args}}}};
    std::string line = request.dump() + "\n";
    std::vector<std::string> replies(servers.size());
    for (size_t turn = 0; turn < servers.size(); ++turn) {
      const size_t which = (turn + static_cast<size_t>(id)) % servers.size();
      Server& server = servers[which];
      const double cpu_before = request_thread_cpu_ms(server);
      auto start = SteadyClock::now();
      send_line(server, line);
      replies[which] = read_line(server);
      double ms = bench::ms_since(start);
      const double cpu_ms = request_thread_cpu_ms(server) - cpu_before;
      if (replies[which].find("\"error\"") != std::string::npos)
        die("error reply: " + replies[which]);
      if (!first_call[which].count(kind.tool)) {
        first_call[which][kind.tool] = ms;
        continue;
      }
      by_tool[which][kind.tool].push_back(ms);
      cpu_by_tool[which][kind.tool].push_back(cpu_ms);
      if (!kind.label.empty()) by_kind[which][kind.tool + " " + kind.label].push_back(ms);
    }
    if (servers.size() < 2) return;
    ++compared[kind.tool];
    const std::string mine = answer_text(replies[0]), theirs = answer_text(replies[1]);
    if (mine != theirs && differing[kind.tool]++ == 0)
      fmt::print("DIFFERENT ANSWER to {} {}:\n--- {}\n{}\n--- {}\n{}\n", kind.tool, args.dump(),
                 tavrin.string(), mine.substr(0, 2000), versus->string(), theirs.substr(0, 2000));
  };

  std::uniform_int_distribution<int> tool_pick(0, 2), kind_pick(0, 2);
  auto total_start = SteadyClock::now();
  for (int i = 0; i < calls; ++i) {
    switch (tool_pick(rng)) {
      case 0: call(search[static_cast<size_t>(kind_pick(rng))]); break;
      case 1: call(symbol[static_cast<size_t>(kind_pick(rng))]); break;
      default: call(context); break;
    }
  }
  double total_s = bench::seconds_since(total_start);
  bool ok = true;
  for (auto& server : servers) {
    close(server.in);
    int status = 0;
    waitpid(server.pid, &status, 0);
    close(server.out);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  fmt::print("\n{} calls over one stdio session{} in {:.2f} s\n", calls,
             versus ? " per build, the two builds in turns," : "", total_s);
  const std::vector<fs::path> builds = versus ? std::vector<fs::path>{tavrin, *versus}
                                              : std::vector<fs::path>{tavrin};
  for (size_t b = 0; b < servers.size(); ++b) {
    fmt::print("{}{}\n", versus ? (b == 0 ? "A: " : "B: ") : "", builds[b].string());
    for (const auto& [tool, ms] : first_call[b]) fmt::print("  first {:<22} {:8.3f} ms\n", tool, ms);
  }
  auto p50 = [](std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return bench::percentile(ms, 0.50);
  };
  auto print_rows = [&](const auto& rows_of, const char* indent) {
    for (const auto& [name, ms] : rows_of[0]) {
      fmt::print("{}{:<30} {}{}\n", indent, name, versus ? "A " : "", latency_line(ms));
      if (!versus) continue;
      const auto& other = rows_of[1].at(name);
      fmt::print("{}{:<30} B {}   A/B p50 {:.2f}\n", indent, "", latency_line(other),
                 p50(ms) / p50(other));
    }
  };
  print_rows(by_tool, "");
  print_rows(by_kind, "  ");
  fmt::print("processor time of the request thread per call\n");
  for (const auto& [tool, cpu] : cpu_by_tool[0]) {
    fmt::print("  {:<28} {}p50 {:7.3f} ms", tool, versus ? "A " : "", p50(cpu));
    if (versus)
      fmt::print("   B p50 {:7.3f} ms   A/B {:.2f}", p50(cpu_by_tool[1].at(tool)),
                 p50(cpu) / p50(cpu_by_tool[1].at(tool)));
    fmt::print("\n");
  }
  fmt::print("targets: search_symbols p50 <= 1.2 ms; get_symbol_info p50 <= 0.25 ms; "
             "get_project_context p50 <= 0.6 ms\n");
  for (const auto& [tool, n] : compared)
    fmt::print("answers compared, {}: {} of {} the same byte for byte\n", tool,
               n - differing[tool], n);

  const std::vector<fs::path> homes{home, home_vs};
  for (size_t b = 0; b < servers.size(); ++b) {
    auto log_text = read_file(homes[b] / ".tavrin" / "audit.log");
    if (!log_text) die("no audit log: " + log_text.error().full());
    auto verdict = servers::verify_audit_chain(std::string_view(*log_text));
    fmt::print("audit log{}: {} entries, chain {}\n", versus ? (b == 0 ? " A" : " B") : "",
               verdict.entries, verdict.intact() ? "intact" : "BROKEN");
    ok = ok && verdict.intact() && verdict.entries == static_cast<size_t>(calls);
  }
  if (!keep) fs::remove_all(dir);
  for (const auto& [tool, n] : differing) ok = ok && n == 0;
  return ok ? 0 : 1;
}
