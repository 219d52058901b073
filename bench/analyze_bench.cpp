// Time of `tavrin analyze -p PARENT` on a parent the size of a large project.
//
// Builds, in a throw-away HOME, a parent workspace whose local index holds UNITS
// memory units (default 45,000: one file unit and nine symbol units per file) and
// CHILDREN child workspaces (default 2) of CHILD_UNITS units each (default 10,000)
// whose files mention parent symbols, registers them and links the children to the
// parent. Then runs `tavrin analyze -p parent` as a process three times:
//   1. first run: every symbol snapshotted for the first time (no mutation);
//   2. second run: nothing changed;
//   3. after changing the signature of MUTATIONS functions (default 100): their
//      mutations and the impact matrix over the children.
// Prints the wall time of each run with the counts it reported.
//
//   analyze_bench [--units N] [--children N] [--child-units N] [--mutations N]
//                 [--tavrin PATH] [--keep DIR]
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/time.h"
#include "store/database.h"
#include "store/dependency.h"
#include "store/global_index.h"
#include "store/local_index.h"

namespace fs = std::filesystem;
using namespace tavrin;
using tavrin::bench::die;
using tavrin::bench::must;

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

std::string symbol_content(const std::string& kind, const std::string& name) {
  if (kind == "struct") return fmt::format("pub struct {} {{\n    pub name: String,\n    pub size: u64,\n}}", name);
  if (kind == "enum") return fmt::format("pub enum {} {{\n    Ready,\n    Busy(u32),\n}}", name);
  return fmt::format("pub fn {}(input: &str) -> Result<()>", name);
}

// Fills a local index with `units` units in one transaction; gives the parent's
// symbol names. A child's files (`mentions` not empty) name parent symbols.
std::vector<std::string> build_index(const fs::path& root, int units,
                                     const std::vector<std::string>& mentions) {
  fs::create_directories(root / ".tavrin");
  auto pool = must(store::apply_local_schema(root), "apply schema");
  std::vector<std::string> names;
  int files = std::max(1, units / kUnitsPerFile);
  std::string now = format_rfc3339(now_utc());
  auto done = pool.transaction([&](store::Connection& conn) -> Result<int> {
    auto insert = TRY(conn.prepare(
        "INSERT INTO memory_units (id, unit_type, file_path, symbol_name, symbol_type, language, "
        "content, sha256, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'rust', ?6, 'h', ?7, ?7)"));
    for (int f = 0; f < files; ++f) {
      std::string path = (root / fmt::format("src/mod{}/file{}.rs", f / 100, f)).string();
      std::string body;
      for (int i = 0; i < kUnitsPerFile - 1; ++i) {
        std::string name = symbol_name(f, i);
        std::string content = symbol_content(kKinds[i], name);
        body += fmt::format("/// Handles the {} of the {}.\n{} {{ todo!() }}\n", kWords[i % 12],
                            kWords[(f + i) % 12], content);
        if (!mentions.empty())
          body += fmt::format("// uses {}\n", mentions[(static_cast<size_t>(f) * 37 + i) % mentions.size()]);
        TRY_VOID(insert.bind(fmt::format("s{}-{}", f, i), kKinds[i], path, name, kKinds[i], content, now)
                     .run());
        names.push_back(std::move(name));
      }
      while (body.size() < 6000) body += "// padding to the size of a real source file\n";
      TRY_VOID(insert.bind(fmt::format("f{}", f), "file", path, nullptr, nullptr, body, now).run());
    }
    return files;
  });
  must(std::move(done), "fill index");
  return names;
}

bench::CapturedRun analyze(const fs::path& tavrin, const fs::path& home) {
  bench::CapturedRun run = bench::run_captured(tavrin, {"analyze", "-p", "parent"}, home, true);
  if (run.status != 0) die("tavrin analyze failed:\n" + run.out);
  return run;
}

// The report's counting lines, for the printout.
std::string summary(const std::string& out) {
  std::string lines;
  for (const char* key : {"symbols loaded", "mutation(s) detected", "at-risk file(s)"}) {
    size_t at = out.find(key);
    if (at == std::string::npos) continue;
    size_t start = out.rfind('\n', at) + 1;
    size_t end = out.find('\n', at);
    std::string line = out.substr(start, end - start);
    line.erase(0, line.find_first_not_of(" ·✓⚠"));
    lines += (lines.empty() ? "" : "; ") + line;
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  int units = 45000, children = 2, child_units = 10000, mutations = 100;
  const auto [tavrin_option, keep] = bench::read_options(
      argc, argv,
      "analyze_bench [--units N] [--children N] [--child-units N] [--mutations N] "
      "[--tavrin PATH] [--keep DIR]",
      [&](const std::string& a, auto& value) {
        if (a == "--units") units = std::stoi(value());
        else if (a == "--children") children = std::stoi(value());
        else if (a == "--child-units") child_units = std::stoi(value());
        else if (a == "--mutations") mutations = std::stoi(value());
        else return false;
        return true;
      });
  const fs::path tavrin = bench::require_tavrin(tavrin_option);

  fs::path dir = bench::fresh_work_dir(keep, "analyze");
  fs::path home = dir / "home";
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);  // the store's per-user files of this process go there too

  auto t0 = bench::SteadyClock::now();
  std::vector<std::string> names = build_index(dir / "parent", units, {});
  // The children mention every parent function name that the third run mutates,
  // among others.
  std::vector<std::string> functions;
  for (size_t i = 0; i < names.size(); i += kUnitsPerFile - 1) functions.push_back(names[i]);
  std::vector<std::string> child_ids;
  auto global = must(store::open_global_index(), "open the global index");
  std::string now = format_rfc3339(now_utc());
  auto add_project = [&](const std::string& id, const std::string& name) {
    fs::path root = dir / name;
    must(global.execute("INSERT INTO projects (id, name, root_path, tavrin_path, language, "
                        "last_accessed, created_at) VALUES (?1, ?2, ?3, ?4, 'rust', ?5, ?5)",
                        id, name, root.string(), (root / ".tavrin").string(), now),
         "register a project");
  };
  add_project("parent-id", "parent");
  auto deps = must(store::open_dependency_db(), "open the dependency store");
  for (int c = 0; c < children; ++c) {
    std::string name = fmt::format("child{}", c + 1);
    build_index(dir / name, child_units, functions);
    add_project(name + "-id", name);
    must(store::link_dependency(deps, "parent-id", name + "-id"), "link a child");
  }
  fmt::print("parent: {} units ({} symbols); {} children of {} units each; built in {:.1f} s\n",
             names.size() / 9 * 10, names.size(), children, child_units,
             bench::seconds_since(t0));

  bench::CapturedRun first = analyze(tavrin, home);
  fmt::print("analyze, first run:          {:.3f} s  ({})\n", first.seconds, summary(first.out));
  bench::CapturedRun second = analyze(tavrin, home);
  fmt::print("analyze, nothing changed:    {:.3f} s  ({})\n", second.seconds, summary(second.out));

  auto parent_index = must(store::open_local_index(store::local_index_path(dir / "parent")), "open parent");
  int changed = 0;
  for (size_t i = 0; i < functions.size() && changed < mutations; i += functions.size() / static_cast<size_t>(std::max(1, mutations)) + 1, ++changed)
    must(parent_index.execute("UPDATE memory_units SET content = replace(content, '&str', '&String') "
                              "WHERE symbol_name = ?1",
                              functions[i]),
         "change a signature");
  bench::CapturedRun third = analyze(tavrin, home);
  fmt::print("analyze, {} signatures changed: {:.3f} s  ({})\n", changed, third.seconds, summary(third.out));
  fmt::print("  target: under 2 s for a 45,000-unit parent with two children\n");
  if (!keep) fs::remove_all(dir);
  return 0;
}
