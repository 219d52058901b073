// Latency of the watch daemon: from a file write to its units being queryable.
//
// Builds a throw-away project whose local index holds UNITS memory units
// (default 50,000: one file unit and nine symbol units per file), of which FILES
// files (default 200) also exist on disk with their units stored. It starts
// `tavrin watch` in the project (HOME and the knowledge folder in the temp
// folder), then makes EDITS edits (default 200), cycling over the files on disk:
// each edit rewrites a file with new symbols, and the time until a reader of the
// index sees the file unit with the new content's hash is measured. p50, p90,
// p99 and max are printed.
//
// Then a burst: BURST new files (default 12,000, 0 for none) written as fast as
// possible, more notifications than the kernel queues by default (16,384). While
// the daemon catches up, a second thread keeps editing the files on disk one at a
// time and measures each edit's write-to-queryable time as above ("edits during
// the burst"). Printed: the time until every burst file is queryable with its
// content, each burst file's own write-to-queryable time, the edits during the
// burst, whether the kernel queue overflowed and how many files the rescan found,
// and EDITS edits again once the burst is absorbed. Last, the daemon's CPU use
// while idle. A daemon that keeps up takes the whole burst from the kernel in
// time; with --stall the loop guard pauses it for 5 seconds just before the
// burst, so the kernel's queue overflows and the rescan has to find what the
// kernel dropped (the edits during the burst then include that pause).
//
// The daemon's throttle passes the first change of a path at once; with
// FILES >= EDITS no path is written twice, so the figures hold no debounce wait.
// With fewer files, an edit that comes within the debounce of the previous one
// to the same file waits for the window to run out. The loop guard is set out of
// reach (but for --stall), since repeated edits of one file are what it would stop.
//
//   watch_bench [--units N] [--files N] [--edits N] [--burst N] [--stall]
//               [--debounce MS] [--idle S] [--tavrin PATH] [--keep DIR]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "common/fs.h"
#include "common/ids.h"
#include "common/time.h"
#include "store/database.h"
#include "store/local_index.h"
#include "store/manifest.h"
#include "store/parser.h"

namespace fs = std::filesystem;
using namespace tavrin;
using SteadyClock = std::chrono::steady_clock;

using tavrin::bench::cpu_ticks;
using tavrin::bench::die;
using tavrin::bench::latency_line;
using tavrin::bench::must;
using tavrin::bench::percentile;

namespace {

constexpr int kUnitsPerFile = 10;


std::string rust_file(const std::string& stem, int symbols) {
  std::string text;
  for (int i = 0; i < symbols; ++i)
    text += fmt::format("/// Step {} of {}.\npub fn {}_{}(input: &str) -> usize {{ input.len() + {} }}\n",
                        i, stem, stem, i, i);
  return text;
}

fs::path live_file(const fs::path& root, int i) { return root / fmt::format("src/live/file{}.rs", i); }

// The files on disk, indexed as the daemon would, and synthetic units up to `units`.
void build_project(const fs::path& root, int units, int files, uint64_t debounce, bool stall) {
  store::TavrinManifest manifest = store::new_manifest("watch-bench", root, "rust");
  manifest.config.watcher_debounce_ms = debounce;
  manifest.config.auto_backup = false;
  manifest.config.loop_guard_threshold = 1'000'000;  // repeated edits of one file are the point here
  if (stall) {  // three changes of one file within a second pause the daemon
    manifest.config.loop_guard_threshold = 3;
    manifest.config.loop_guard_window_sec = 1;
  }
  must(store::save_manifest(manifest, root), "save manifest");
  auto pool = must(store::apply_local_schema(root), "apply schema");

  for (int i = 0; i < files; ++i) {
    fs::path path = live_file(root, i);
    fs::create_directories(path.parent_path());
    std::string text = rust_file(fmt::format("live{}", i), kUnitsPerFile - 1);
    must(write_file(path, text), "write file");
    std::vector<store::Symbol> symbols = store::extract_symbols_from_text(path, text);
    must(store::index_file(pool, path, sha256_hex(text), symbols), "index file");
  }
  int synthetic = std::max(0, units / kUnitsPerFile - files);
  std::string now = format_rfc3339(now_utc());
  must(pool.transaction([&](store::Connection& conn) -> Result<int> {
         auto insert = TRY(conn.prepare(
             "INSERT INTO memory_units (id, unit_type, file_path, symbol_name, symbol_type, "
             "language, content, sha256, created_at, updated_at) "
             "VALUES (?1, ?2, ?3, ?4, ?2, 'rust', ?5, 'h', ?6, ?6)"));
         for (int f = 0; f < synthetic; ++f) {
           std::string path = (root / fmt::format("src/mod{}/file{}.rs", f / 100, f)).string();
           for (int i = 0; i < kUnitsPerFile - 1; ++i) {
             std::string name = fmt::format("sym_{}_{}", f, i);
             TRY_VOID(insert.bind(fmt::format("s{}-{}", f, i), "function", path, name,
                                  fmt::format("pub fn {}()", name), now).run());
           }
           TRY_VOID(insert.bind(fmt::format("f{}", f), "file", path, nullptr, "", now).run());
         }
         return synthetic;
       }),
       "fill index");
}

pid_t start_daemon(const fs::path& tavrin, const fs::path& root, const fs::path& home,
                   const fs::path& log) {
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    if (chdir(root.c_str()) != 0) _exit(126);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("ANTIGRAVITY_KI_DIR", (home / "ki").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    execl(tavrin.c_str(), tavrin.c_str(), "watch", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void wait_for_log(const fs::path& log, const std::string& text, pid_t pid) {
  auto deadline = SteadyClock::now() + std::chrono::seconds(60);
  while (read_all(log).find(text) == std::string::npos) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) die("the daemon ended early:\n" + read_all(log));
    if (SteadyClock::now() > deadline) die("the daemon did not start:\n" + read_all(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Rewrites a file on disk and waits until a reader sees its new content's hash;
// gives the milliseconds that took.
double timed_edit(const store::DatabasePool& reader, const fs::path& path, int e, const fs::path& log) {
  std::string text = rust_file(fmt::format("edit{}", e), 1 + e % 12);
  std::string hash = sha256_hex(text);
  std::string path_text = store::file_path_text(path);
  auto start = SteadyClock::now();
  must(write_file(path, text), "edit file");
  auto deadline = start + std::chrono::seconds(120);
  for (;;) {
    auto row = reader.query_optional(
        "SELECT sha256 FROM memory_units WHERE file_path = ?1 AND unit_type = 'file' LIMIT 1",
        path_text);
    if (row && *row && (*row)->text(0) == hash) break;
    if (SteadyClock::now() > deadline) die(fmt::format("edit {} never reached the index:\n{}", e, read_all(log)));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// `edits` timed edits cycling over the files on disk, numbered from `first`.
std::vector<double> edit_run(const store::DatabasePool& reader, const fs::path& root, int files,
                             int edits, int first, const fs::path& log) {
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(edits));
  for (int e = first; e < first + edits; ++e) ms.push_back(timed_edit(reader, live_file(root, e % files), e, log));
  std::sort(ms.begin(), ms.end());
  return ms;
}

void print_latency(const char* what, const std::vector<double>& ms) {
  fmt::print("{}:\n  {}\n", what, latency_line(ms));
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// BURST new files at once while a second thread keeps timing edits of the files on disk.
void burst_run(const store::DatabasePool& reader, const fs::path& root, int files, int burst,
               uint64_t debounce, bool stall, const fs::path& log) {
  constexpr int kFolders = 60;
  for (int k = 0; k < kFolders; ++k) fs::create_directories(root / fmt::format("src/burst/d{}", k));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the new folders' watches are in place
  const std::string log_before = read_all(log);
  if (stall) {
    // The loop guard's 5-second pause: the daemon takes no event while the burst
    // is written, so the kernel's queue overflows and the rescan has to catch up.
    for (int i = 0; i < 3; ++i) {
      must(write_file(root / "src/stall.rs", fmt::format("fn stall_{}() {{}}\n", i)), "write stall file");
      std::this_thread::sleep_for(std::chrono::milliseconds(debounce + 50));
    }
    auto deadline = SteadyClock::now() + std::chrono::seconds(30);
    while (read_all(log).find("Loop detected", log_before.size()) == std::string::npos) {
      if (SteadyClock::now() > deadline) die("the loop guard did not pause the daemon");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::vector<std::string> paths(static_cast<size_t>(burst)), hashes(static_cast<size_t>(burst));
  std::vector<SteadyClock::time_point> written(static_cast<size_t>(burst));
  std::atomic<bool> absorbed{false};
  std::vector<double> during;
  std::thread editor([&] {
    auto probe_reader = must(store::DatabasePool::open(root / ".tavrin/index.sqlite",
                                                       {.mode = store::OpenMode::ReadOnly}),
                             "open reader");
    for (int e = 100000; !absorbed; ++e) {
      during.push_back(timed_edit(probe_reader, live_file(root, e % files), e, log));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const auto start = SteadyClock::now();
  for (int i = 0; i < burst; ++i) {
    fs::path path = root / fmt::format("src/burst/d{}/f{}.rs", i % kFolders, i);
    std::string text = rust_file(fmt::format("burst{}", i), 1 + i % 4);
    must(write_file(path, text), "write burst file");
    written[static_cast<size_t>(i)] = SteadyClock::now();
    paths[static_cast<size_t>(i)] = store::file_path_text(path);
    hashes[static_cast<size_t>(i)] = sha256_hex(text);
  }
  const auto all_written = SteadyClock::now();

  std::unordered_map<std::string, size_t> index_of;
  for (size_t i = 0; i < paths.size(); ++i) index_of.emplace(paths[i], i);
  std::vector<double> per_file(static_cast<size_t>(burst), -1);
  size_t seen = 0;
  const auto deadline = all_written + std::chrono::seconds(300);
  // Only the rows added since the last look: short reads, which keep this reader
  // from holding up the daemon's commits (a writer waits for readers to finish).
  int64_t last_rowid = 0;
  while (seen < paths.size() && SteadyClock::now() < deadline) {
    auto rows = reader.query(
        "SELECT rowid, file_path, sha256 FROM memory_units WHERE rowid > ?1 AND +unit_type = 'file' "
        "ORDER BY rowid",
        last_rowid);
    const auto now = SteadyClock::now();
    if (rows) {
      for (const auto& row : *rows) {
        last_rowid = std::max(last_rowid, row.int64(0));
        auto it = index_of.find(row.text(1));
        if (it == index_of.end() || per_file[it->second] >= 0 || row.text(2) != hashes[it->second]) continue;
        per_file[it->second] = std::chrono::duration<double, std::milli>(now - written[it->second]).count();
        ++seen;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto done = SteadyClock::now();
  absorbed = true;
  editor.join();

  std::vector<double> files_ms;
  for (double v : per_file)
    if (v >= 0) files_ms.push_back(v);
  std::sort(files_ms.begin(), files_ms.end());
  std::sort(during.begin(), during.end());
  const std::string log_after = read_all(log).substr(log_before.size());
  auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  fmt::print("burst: {} new files written in {:.2f} s; all queryable {:.2f} s after the first write "
             "({:.2f} s after the last); {} missing\n",
             burst, secs(start, all_written), secs(start, done), secs(all_written, done),
             paths.size() - seen);
  fmt::print("  kernel queue overflows: {}; rescans: {}; the daemon's rescan log:\n",
             count_of(log_after, "event queue overflowed"), count_of(log_after, "Rescanned "));
  for (size_t at = log_after.find("Rescanned "); at != std::string::npos; at = log_after.find("Rescanned ", at + 1))
    fmt::print("    {}\n", log_after.substr(at, log_after.find('\n', at) - at));
  print_latency("  each burst file, write → queryable", files_ms);
  print_latency("  edits of other files during the burst, write → queryable", during);
}
}  // namespace

int main(int argc, char** argv) {
  int units = 50000, files = 200, edits = 200, burst = 12000, idle_s = 5;
  bool stall = false;
  uint64_t debounce = 300;
  fs::path tavrin = fs::path(argv[0]).parent_path().parent_path() / "tavrin";
  std::optional<fs::path> keep;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--units") units = std::stoi(value());
    else if (a == "--files") files = std::max(1, std::stoi(value()));
    else if (a == "--edits") edits = std::stoi(value());
    else if (a == "--burst") burst = std::max(0, std::stoi(value()));
    else if (a == "--stall") stall = true;
    else if (a == "--debounce") debounce = std::stoull(value());
    else if (a == "--idle") idle_s = std::stoi(value());
    else if (a == "--tavrin") tavrin = value();
    else if (a == "--keep") keep = value();
    else if (a == "--help" || a == "-h") {
      fmt::print("usage: watch_bench [--units N] [--files N] [--edits N] [--burst N] [--stall] "
                 "[--debounce MS] [--idle S] [--tavrin PATH] [--keep DIR]\n");
      return 0;
    } else {
      die("unknown option " + a);
    }
  }
  tavrin = fs::absolute(tavrin);
  if (!fs::exists(tavrin)) die(fmt::format("no tavrin program at {} (use --tavrin)", tavrin.string()));

  fs::path dir = keep ? *keep : fs::temp_directory_path() / fmt::format("tavrin-watch-bench-{}", getpid());
  fs::remove_all(dir);
  fs::path root = dir / "project", home = dir / "home", log = dir / "watch.log";
  fs::create_directories(root / ".tavrin");
  fs::create_directories(home);
  root = fs::canonical(root);

  auto t0 = SteadyClock::now();
  build_project(root, units, files, debounce, stall);
  fmt::print("index: about {} units ({} files on disk) built in {:.1f} s\n", units, files,
             std::chrono::duration<double>(SteadyClock::now() - t0).count());

  pid_t daemon = start_daemon(tavrin, root, home, log);
  wait_for_log(log, "Brain synced -- ", daemon);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its own start-up writes settle

  auto reader = must(store::DatabasePool::open(root / ".tavrin/index.sqlite",
                                               {.mode = store::OpenMode::ReadOnly}),
                     "open reader");
  long busy_start = cpu_ticks(daemon);
  auto run_start = SteadyClock::now();
  std::vector<double> ms = edit_run(reader, root, files, edits, 0, log);
  double run_s = std::chrono::duration<double>(SteadyClock::now() - run_start).count();
  long busy_ticks = cpu_ticks(daemon) - busy_start;
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  fmt::print("write → queryable over {} edits of {} files (debounce {} ms), {:.2f} s in all\n", edits,
             std::min(files, edits), debounce, run_s);
  if (!ms.empty())
    fmt::print("  p50 {:.1f} ms   p90 {:.1f} ms   p99 {:.1f} ms   max {:.1f} ms\n", percentile(ms, 0.50),
               percentile(ms, 0.90), percentile(ms, 0.99), ms.back());
  fmt::print("  target: p50 under 100 ms beyond the debounce\n");
  fmt::print("daemon CPU: {:.1f}% of one core while editing\n",
             100.0 * static_cast<double>(busy_ticks) * tick / run_s);

  if (burst > 0) {
    burst_run(reader, root, files, burst, debounce, stall, log);
    // Edits numbered past the first run's, so each writes content the index has not seen.
    print_latency("write → queryable after the burst", edit_run(reader, root, files, edits, edits, log));
  }

  std::this_thread::sleep_for(std::chrono::seconds(2));  // the last brain syncs finish
  long idle_start = cpu_ticks(daemon);
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  long idle_ticks = cpu_ticks(daemon) - idle_start;

  kill(daemon, SIGKILL);
  int status = 0;
  waitpid(daemon, &status, 0);

  fmt::print("daemon CPU: {:.2f}% idle over {} s\n",
             100.0 * static_cast<double>(idle_ticks) * tick / idle_s, idle_s);
  if (!keep) fs::remove_all(dir);
  return 0;
}
