// Cost of one focus-tracker pass, and the tracker's CPU use while it waits.
//
// Builds a throw-away project of FILES files on disk (default 20,000, 100 per
// folder, modification times spread over the last 20 minutes) whose local
// index lists each as a "file" unit. It then runs PASSES tracker passes in
// this process (the index query, one stat per file, ranking, the 500-entry
// log written through its temp file) and prints min, p50, p90 and max. Last it
// starts `tavrin session --track` in the project and measures its CPU use over
// IDLE seconds (one pass every 15 s included).
//
//   focus_bench [--files N] [--passes N] [--idle S] [--tavrin PATH] [--keep DIR]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "bench_support.h"
#include "common/fs.h"
#include "common/time.h"
#include "context/intent.h"
#include "context/intent_tracker.h"
#include "store/local_index.h"

namespace fs = std::filesystem;
using namespace tavrin;
using tavrin::bench::cpu_ticks;
using tavrin::bench::die;
using tavrin::bench::ms_since;
using tavrin::bench::must;
using tavrin::bench::percentile;
using tavrin::bench::SteadyClock;

namespace {

void build_project(const fs::path& root, int files) {
  auto pool = must(store::apply_local_schema(root), "apply schema");
  const auto now_s = unix_seconds(now_utc());
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    fs::path path = root / fmt::format("src/d{}/file{}.rs", i / 100, i);
    if (i % 100 == 0) fs::create_directories(path.parent_path());
    must(write_file(path, "fn x() {}\n"), "write file");
    const time_t t = static_cast<time_t>(now_s - (i * 7919L) % 1200);
    timespec times[2] = {{t, 0}, {t, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) die("utimensat failed");
    paths.push_back(path.string());
  }
  must(pool.transaction([&](store::Connection& conn) -> Result<void> {
         auto insert = TRY(conn.prepare(
             "INSERT INTO memory_units (id, unit_type, file_path, content, created_at, updated_at) "
             "VALUES (?1, 'file', ?2, '', '', '')"));
         for (size_t i = 0; i < paths.size(); ++i)
           TRY_VOID(insert.bind(fmt::format("f{}", i), paths[i]).run());
         return {};
       }),
       "fill index");
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20000, passes = 20, idle_s = 20;
  const auto [tavrin_option, keep] = bench::read_options(
      argc, argv, "focus_bench [--files N] [--passes N] [--idle S] [--tavrin PATH] [--keep DIR]",
      [&](const std::string& a, auto& value) {
        if (a == "--files") files = std::max(1, std::stoi(value()));
        else if (a == "--passes") passes = std::max(1, std::stoi(value()));
        else if (a == "--idle") idle_s = std::stoi(value());
        else return false;
        return true;
      });
  const fs::path tavrin = bench::require_tavrin(tavrin_option);

  fs::path dir = bench::fresh_work_dir(keep, "focus");
  fs::path root = dir / "project", home = dir / "home", log = dir / "session.log";
  fs::create_directories(root / ".tavrin");
  fs::create_directories(home);
  root = fs::canonical(root);

  auto t0 = SteadyClock::now();
  build_project(root, files);
  fmt::print("project: {} indexed files on disk, built in {:.1f} s\n", files,
             bench::seconds_since(t0));

  std::vector<double> ms;
  size_t kept = 0;
  for (int p = 0; p < passes; ++p) {
    auto start = SteadyClock::now();
    auto entries = must(context::poll_focus_entries(root, now_utc()), "poll");
    kept = entries.size();
    must(context::save_intent_log(root, {format_rfc3339(now_utc()), std::move(entries)}), "save");
    ms.push_back(ms_since(start));
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("tracker pass over {} files ({} entries kept), {} passes:\n", files, kept, passes);
  fmt::print("  min {:.1f} ms   p50 {:.1f} ms   p90 {:.1f} ms   max {:.1f} ms\n", ms.front(),
             percentile(ms, 0.5), percentile(ms, 0.9), ms.back());
  fmt::print("  target: under 200 ms (the period is 15 s)\n");

  if (idle_s > 0) {
    pid_t tracker = bench::start_tavrin(tavrin, {"session", "--track"}, root, home, log);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up and the first pass
    long start_ticks = cpu_ticks(tracker);
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    long ticks = cpu_ticks(tracker) - start_ticks;
    const int status = bench::stop_process(tracker, SIGTERM);
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    fmt::print("session --track CPU over {} s: {:.2f}% of one core ({} ms; exit status {})\n", idle_s,
               100.0 * static_cast<double>(ticks) * tick / idle_s,
               static_cast<long>(static_cast<double>(ticks) * tick * 1000),
               status);
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
