// Time of `tavrin audit --verify` over a long audit log.
//
// Writes an audit log of ENTRIES chained entries (default 100,000) shaped like the
// MCP server's (tool names, small argument objects, a project path) into a throw-away
// HOME, then runs `tavrin audit --verify` as a process RUNS times (default 5) and
// prints the wall time of each run with the median, the peak memory of the slowest
// run, and the in-process time of the chain walk alone. Then the wall time and peak
// memory of one `tavrin audit --tail 10` (the table) and one `tavrin audit --export`
// of the whole log, and the in-process time of one append behind a damaged tail of
// DAMAGED MB of zeros with no line feed (default 16).
//
//   audit_bench [--entries N] [--runs N] [--damaged MB] [--tavrin PATH] [--keep DIR]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/fs.h"
#include "common/ids.h"
#include "common/time.h"
#include "servers/audit.h"

namespace fs = std::filesystem;
using namespace tavrin;
using tavrin::bench::die;
using tavrin::bench::SteadyClock;
using tavrin::bench::must;

namespace {

const char* const kTools[] = {"search_symbols", "get_project_context", "get_symbol_info",
                              "get_file_content", "get_impact_graph", "get_user_context"};

// The log text of `count` chained entries.
std::string build_log(size_t count) {
  std::string text;
  std::string previous = servers::kAuditGenesisHash;
  std::string session = new_uuid_v4();
  Timestamp t = now_utc() - std::chrono::hours(24 * 30);
  for (size_t i = 0; i < count; ++i) {
    servers::AuditEntry e;
    e.id = new_uuid_v4();
    e.timestamp = format_rfc3339(t + std::chrono::milliseconds(i * 250));
    e.session_id = session;
    e.tool = kTools[i % 6];
    e.params = {{"query", fmt::format("config_parser_{}", i)}, {"limit", 20}};
    e.response_bytes = 1000 + i % 5000;
    e.duration_ms = i % 40;
    e.project = "/home/dev/projects/service-backend";
    e.previous_hash = previous;
    e.hash = servers::audit_entry_hash(e);
    previous = e.hash;
    text += servers::audit_entry_line(e);
    text += '\n';
  }
  return text;
}

bench::CapturedRun run_tavrin(const fs::path& tavrin, const fs::path& home,
                              const std::vector<std::string>& args) {
  bench::CapturedRun run = bench::run_captured(tavrin, args, home, false);
  if (run.status != 0) die(fmt::format("tavrin {} failed:\n{}", fmt::join(args, " "), run.out));
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  size_t entries = 100000;
  int runs = 5;
  size_t damaged_mb = 16;
  const auto [tavrin_option, keep] = bench::read_options(
      argc, argv, "audit_bench [--entries N] [--runs N] [--damaged MB] [--tavrin PATH] [--keep DIR]",
      [&](const std::string& a, auto& value) {
        if (a == "--entries") entries = std::stoul(value());
        else if (a == "--runs") runs = std::max(1, std::stoi(value()));
        else if (a == "--damaged") damaged_mb = std::stoul(value());
        else return false;
        return true;
      });
  const fs::path tavrin = bench::require_tavrin(tavrin_option);

  fs::path dir = bench::fresh_work_dir(keep, "audit");
  fs::path home = dir / "home", log = home / ".tavrin" / "audit.log";
  fs::create_directories(log.parent_path());
  std::string text = build_log(entries);
  must(write_file(log, text, 0600), "write the audit log");
  fmt::print("audit log: {} entries, {:.1f} MB\n", entries, static_cast<double>(text.size()) / 1e6);
  std::string().swap(text);  // a forked child starts with our memory: keep it small

  auto walk_start = SteadyClock::now();
  auto verdict = must(servers::verify_audit_log(log), "verify in process");
  double walk_s = bench::seconds_since(walk_start);
  if (!verdict.intact() || verdict.entries != entries) die("the generated chain does not verify");
  fmt::print("chain walk in process: {:.3f} s\n", walk_s);

  std::vector<double> times;
  long rss = 0;
  for (int r = 0; r < runs; ++r) {
    bench::CapturedRun run = run_tavrin(tavrin, home, {"audit", "--verify"});
    if (run.out.find(fmt::format("Chain verified — {} entries", entries)) == std::string::npos)
      die("unexpected verdict:\n" + run.out);
    times.push_back(run.seconds);
    rss = std::max(rss, run.max_rss_kb);
    fmt::print("  tavrin audit --verify run {}: {:.3f} s\n", r + 1, run.seconds);
  }
  std::sort(times.begin(), times.end());
  fmt::print("tavrin audit --verify: median {:.3f} s, max {:.3f} s, peak memory {:.1f} MB\n",
             times[times.size() / 2], times.back(), static_cast<double>(rss) / 1024.0);
  fmt::print("  target: under 1 s for 100,000 entries\n");

  bench::CapturedRun table = run_tavrin(tavrin, home, {"audit", "--tail", "10"});
  fmt::print("tavrin audit --tail 10: {:.3f} s, peak memory {:.1f} MB\n", table.seconds,
             static_cast<double>(table.max_rss_kb) / 1024.0);
  fs::path exported = dir / "export.json";
  bench::CapturedRun all = run_tavrin(tavrin, home, {"audit", "--export", exported.string()});
  fmt::print("tavrin audit --export (all entries, {:.1f} MB written): {:.3f} s, peak memory {:.1f} MB\n",
             static_cast<double>(fs::file_size(exported)) / 1e6, all.seconds,
             static_cast<double>(all.max_rss_kb) / 1024.0);

  // A crash can leave the log ending in zeros with no line feed; the next append must
  // still find the last good hash behind them quickly, since it holds the log's lock.
  {
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) die("open the log");
    must(write_all(fd, std::string(damaged_mb << 20, '\0')), "damage the log");
    ::close(fd);
  }
  auto append_start = SteadyClock::now();
  if (!servers::append_audit_entry_to(log, "search_symbols", nullptr, 1, 1, "/p"))
    die("append after the damaged tail failed");
  fmt::print("one append behind {} MB of zeros with no line feed: {:.3f} s\n", damaged_mb,
             bench::seconds_since(append_start));
  if (!keep) fs::remove_all(dir);
  return 0;
}
