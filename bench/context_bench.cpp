// Time to build the project context block on a large local index.
//
// Builds a throw-away project with a local index of UNITS memory units (default
// 50,000: whole-file units, symbols of every kind and a tail of recorded
// commits, the newest rows), registers it with two parent workspaces that have
// recent signature changes, then times build_project_context for each profile,
// with and without an included alias. HOME is pointed into the temp folder, so
// the user's own global index is never touched. The query plans of the block's
// local-index queries are printed first: each must name an index.
//
//   context_bench [--units N] [--runs N] [--keep DIR]
#include <fmt/format.h>
#include <sqlite3.h>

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
#include "context/project_context.h"
#include "context/project_context_sql.h"
#include "store/database.h"
#include "store/dependency.h"
#include "store/global_index.h"
#include "store/local_index.h"
#include "store/manifest.h"

namespace fs = std::filesystem;
using namespace tavrin;
using tavrin::bench::die;
using tavrin::bench::SteadyClock;
using tavrin::bench::must;

namespace {

// Each file contributes one "file" unit plus this many symbol units, so fill_index counts a file
// as kSymbolsPerFile + 1 = 10 rows.
constexpr int kSymbolsPerFile = 9;
// Rows set aside for commit units at the end of the index. With the default 50,000 units, 49,500
// rows go to 4,950 files and the remaining 500 become commits.
constexpr int kCommits = 500;


// Creates the project's .tavrin folder and builds a manifest with a 50-entry evolution ledger. It
// saves the manifest under root and registers it. main redirects HOME before the first call, so
// registration lands in the work folder.
store::TavrinManifest make_project(const fs::path& root, const std::string& name) {
  fs::create_directories(root / ".tavrin");
  auto manifest = store::new_manifest(name, root, "rust");
  // Each of the 50 ledger entries names its own file, src/m0.rs to src/m49.rs, with
  // minute-numbered timestamps.
  for (int i = 0; i < 50; ++i)
    manifest.evolution_ledger.push_back({fmt::format("2024-01-01 10:{:02} UTC", i),
                                         fmt::format("src/m{}.rs", i),
                                         fmt::format("Modified m{}.rs", i), "File updated"});
  // The manifest is saved before it is registered, and the returned manifest's id is later used to
  // link parents.
  must(store::save_manifest(manifest, root), "save manifest");
  must(store::register_project(manifest, root), "register project");
  return manifest;
}

// Fills the index with `units` rows in one transaction; the commit units are the
// newest rows, as after a burst of recorded commits.
void fill_index(const fs::path& root, int units) {
  // The pool opened here is the index that build_project_context and print_plans later read for
  // this root.
  auto pool = must(store::apply_local_schema(root), "apply schema");
  const char* kinds[] = {"function", "method", "struct", "enum", "trait", "class"};
  // All inserts share one transaction and one prepared statement, so a 50,000-row fill commits
  // once instead of once per row.
  must(pool.transaction([&](store::Connection& conn) -> Result<void> {
         // ?8 is bound once and fills both created_at and updated_at, so each row's two stamps are
         // equal.
         auto stmt = TRY(conn.prepare(
             "INSERT INTO memory_units (id, unit_type, file_path, symbol_name, symbol_type, "
             "language, content, semantic_intent, sha256, created_at, updated_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, 'rust', ?6, ?7, 'h', ?8, ?8)"));
         // Worked case: units = 1,234 gives file_rows 734 and files 73, which is 730 rows; the
         // commit loop then adds the remaining 504. With units below 500, files is 0 and every row
         // is a commit.
         const int file_rows = std::max(0, units - kCommits);
         const int files = file_rows / (kSymbolsPerFile + 1);
         int id = 0;
         // File rows start 30 days back and advance one second per file, so they are all older
         // than the commit rows stamped near now.
         Timestamp t = now_utc() - std::chrono::hours(24 * 30);
         for (int f = 0; f < files; ++f) {
           // f % 97 spreads files over 97 module folders. The file unit and its nine symbols share
           // this path and this stamp.
           std::string path = fmt::format("src/module_{}/file_{}.rs", f % 97, f);
           std::string stamp = format_rfc3339(t + std::chrono::seconds(f));
           // A file unit carries no symbol name, symbol type or semantic intent.
           TRY_VOID(stmt.bind(fmt::format("u{}", id++), "file", path, nullptr, nullptr,
                              "fn body() {}", nullptr, stamp)
                        .run());
           for (int s = 0; s < kSymbolsPerFile; ++s) {
             // The six kinds cycle, so symbols s = 0..8 get function, method, struct, enum, trait,
             // class, function, method, struct.
             const char* kind = kinds[s % 6];
             TRY_VOID(stmt.bind(fmt::format("u{}", id++), kind, path,
                                fmt::format("symbol_{}_{}", f, s), kind,
                                fmt::format("pub fn symbol_{}_{}()", f, s),
                                s % 3 == 0 ? std::optional<std::string>() : "Does a thing.", stamp)
                          .run());
           }
         }
         // The bound is units minus the rows already written, so the table ends with exactly
         // `units` rows, even when that leaves more than kCommits commits.
         for (int c = 0; c < units - files * (kSymbolsPerFile + 1); ++c) {
           // Commit c is stamped kCommits - c seconds ago: c = 0 is 500 s old and c = 499 is 1 s
           // old, so later ids are newer.
           std::string stamp = format_rfc3339(now_utc() - std::chrono::seconds(kCommits - c));
           // Commit rows have no file path; the commit number is stored as 7-digit hex in
           // symbol_name.
           TRY_VOID(stmt.bind(fmt::format("u{}", id++), "git_commit", nullptr,
                              fmt::format("{:07x}", c), nullptr, "Commit message", nullptr, stamp)
                        .run());
         }
         return {};
       }),
       "fill index");
}

// Makes the child depend on each parent, then gives each parent 20 function snapshots. Their
// changed_at values run from now back to 76 hours ago in 4-hour steps.
void link_parents(const std::string& child_id, const std::vector<std::string>& parent_ids) {
  auto pool = must(store::open_dependency_db(), "open dependency db");
  for (const auto& parent : parent_ids) {
    must(store::link_dependency(pool, parent, child_id), "link");
    for (int i = 0; i < 20; ++i)
      must(pool.execute("INSERT INTO signature_snapshots (id, project_id, symbol_name, symbol_type, "
                        "signature_hash, last_seen_at, changed_at) "
                        "VALUES (?1, ?2, ?3, 'function', 'h', ?4, ?4)",
                        fmt::format("{}-{}", parent, i), parent, fmt::format("api_{}", i),
                        format_rfc3339(now_utc() - std::chrono::hours(i * 4))),
           "snapshot");
  }
}

// Prints SQLite's plan for four of the context block's queries against this index. The plans are
// printed only, not checked.
void print_plans(const fs::path& root) {
  auto pool = must(store::open_local_index(store::local_index_path(root)), "open index");
  auto conn = must(pool.acquire(), "acquire");
  for (const char* sql : {context::sql::kCountUnits, context::sql::kRecentFiles,
                          context::sql::kFileSymbols, context::sql::kFileStructuralSymbols}) {
    // Placeholders in the query text stay unbound; only the plan rows are stepped, never the query
    // itself.
    std::string text = std::string("EXPLAIN QUERY PLAN ") + sql;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn->handle(), text.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      die(sqlite3_errmsg(conn->handle()));
    fmt::print("  {}\n", sql);
    while (sqlite3_step(stmt) == SQLITE_ROW)
      fmt::print("      {}\n", reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
    sqlite3_finalize(stmt);
  }
}

// Timings in milliseconds over the runs of one configuration, plus the size of the last block
// built.
struct Figures {
  double min_ms, median_ms, p95_ms, max_ms;
  size_t bytes;
};

// Times `runs` builds of the context block on the steady clock; any failed build ends the program
// through die. After sorting, runs = 30 gives median index 15 and p95 index 28, while runs = 1
// makes all four figures the single time. main guarantees runs ≥ 1, so front() has an element.
Figures time_builds(const fs::path& root, const std::vector<std::string>& aliases, int runs) {
  std::vector<double> ms;
  size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = SteadyClock::now();
    auto text = context::build_project_context(root, aliases);
    auto end = SteadyClock::now();
    // The error check comes after the end stamp, so it is not part of the measured time.
    if (!text) die("build: " + text.error().full());
    bytes = text->size();
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2], ms[(ms.size() * 95) / 100], ms.back(), bytes};
}

}  // namespace

int main(int argc, char** argv) {
  int units = 50000;
  int runs = 30;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // atoi yields 0 for a non-numeric value, which the positivity check below then rejects.
    if (a == "--units" && i + 1 < argc) units = std::atoi(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--keep" && i + 1 < argc) keep = argv[++i];
    else {
      // A trailing flag with no value also lands here; only --help exits with status 0.
      fmt::print("usage: context_bench [--units N] [--runs N] [--keep DIR]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  if (units < 1 || runs < 1) die("--units and --runs must be positive");

  // Without --keep the folder gets a random suffix. A --keep folder is used as given.
  fs::path dir = keep.empty() ? fs::temp_directory_path() /
                                    fmt::format("tavrin-context-bench-{}", std::random_device{}())
                              : fs::path(keep);
  // Any existing content is deleted first, including that of a --keep folder, so every run starts
  // from an empty tree.
  fs::remove_all(dir);
  // HOME must point here before make_project and link_parents run, since both write to the shared
  // stores.
  fs::create_directories(dir / "home");
  ::setenv("HOME", (dir / "home").c_str(), 1);

  fs::path app = dir / "app";
  // app's manifest is kept for its id, which link_parents uses as the child.
  auto manifest = make_project(app, "app");
  auto lib = make_project(dir / "lib", "lib");
  auto core = make_project(dir / "core", "core");
  auto setup_start = SteadyClock::now();
  fill_index(app, units);
  // The parent lib gets a smaller index of at most 5,000 units; it is the alias added in half of
  // the timed runs.
  fill_index(dir / "lib", std::min(units, 5000));
  link_parents(manifest.id, {core.id, lib.id});
  fmt::print("index of {} units built in {:.0f} ms\n\nquery plans:\n", units,
             bench::ms_since(setup_start));
  // Plans are printed for app's filled index, after all setup and before any timing.
  print_plans(app);

  fmt::print("\nbuild_project_context, {} runs each (min / median / p95 / max ms, block bytes):\n",
             runs);
  // Four profiles times two alias settings gives eight timed rows of `runs` builds each.
  for (const char* profile : {"claude", "antigravity", "openai", "other"}) {
    // Tavrin.toml is rewritten for each profile, so every build in a row reads the same profile.
    must(write_file(app / "Tavrin.toml", fmt::format("profile = \"{}\"\n", profile)), "toml");
    for (bool with_alias : {false, true}) {
      std::vector<std::string> aliases;
      if (with_alias) aliases.push_back("lib");
      Figures f = time_builds(app, aliases, runs);
      fmt::print("  {:<12} {:<12} {:7.2f} / {:7.2f} / {:7.2f} / {:7.2f}   {:6} bytes\n", profile,
                 with_alias ? "+ alias lib" : "", f.min_ms, f.median_ms, f.p95_ms, f.max_ms,
                 f.bytes);
    }
  }
  // Without --keep, the whole tree, including the redirected HOME, is deleted; with --keep it
  // stays for inspection.
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
