// Process wall time of `tavrin search` on the index of a large real project.
//
// Copies the given source trees into a throw-away project (without .git, .tavrin,
// target and node_modules; give a tree twice to make the index larger), indexes it
// with `tavrin power-up`, then times RUNS runs (default 20) of `tavrin search WORD`
// from the start of the process to its end, output discarded, for
//   a common word  the word (of letters) found in the most units below 10,000:
//                  thousands of hits, unless --common names one;
//   a rare word    a word found in one unit, unless --rare names one;
//   a very common word, the one found in the most units, for comparison.
// `tavrin --version` is timed the same way as the floor of any run of the program.
// Min, p50, p90 and max are printed per word; the target is under 50 ms.
// With --projects N, N-1 more projects are registered, each holding a copy of the
// index, and `tavrin search -g WORD` (every registered project) is timed as well.
//
//   search_bench --tree DIR [--tree DIR ...] [--runs N] [--common WORD] [--rare WORD]
//                [--projects N] [--tavrin PATH] [--keep DIR]
//
// An index of about 45,000 units: rust-analyzer and tokio twice.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "index_terms.h"
#include "store/database.h"
#include "store/local_index.h"

namespace fs = std::filesystem;
using namespace tavrin;
using tavrin::bench::die;
using tavrin::bench::SteadyClock;
using tavrin::bench::must;

namespace {

std::vector<double> time_runs(const fs::path& tavrin, const std::vector<std::string>& args,
                              const fs::path& root, const fs::path& home, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = SteadyClock::now();
    int status = bench::run_tavrin(tavrin, args, root, home);
    ms.push_back(bench::ms_since(start));
    if (status != 0) die(fmt::format("tavrin {} ended with status {}", args.front(), status));
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

void report(const std::string& label, const std::vector<double>& ms) {
  fmt::print("{:<34} min {:6.1f} ms   p50 {:6.1f} ms   p90 {:6.1f} ms   max {:6.1f} ms\n", label,
             ms.front(), bench::percentile(ms, 0.5), bench::percentile(ms, 0.9), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  int projects = 1;
  std::vector<fs::path> trees;
  std::optional<std::string> common, rare;
  const auto [tavrin_option, keep] = bench::read_options(
      argc, argv,
      "search_bench --tree DIR [--tree DIR ...] [--runs N] [--common WORD] [--rare WORD] "
      "[--projects N] [--tavrin PATH] [--keep DIR]",
      [&](const std::string& a, auto& value) {
        if (a == "--tree") trees.push_back(value());
        else if (a == "--runs") runs = std::stoi(value());
        else if (a == "--common") common = value();
        else if (a == "--rare") rare = value();
        else if (a == "--projects") projects = std::stoi(value());
        else return false;
        return true;
      });
  if (trees.empty()) die("give a source tree with --tree");
  if (runs < 1) die("--runs must be at least 1");
  const fs::path tavrin = bench::require_tavrin(tavrin_option);

  fs::path dir = bench::fresh_work_dir(keep, "search");
  fs::path root = dir / "project", home = dir / "home";
  fs::create_directories(home);
  for (size_t i = 0; i < trees.size(); ++i)
    bench::copy_source_tree(trees[i], root / fmt::format("{}-{}", i, trees[i].filename().string()));
  if (bench::run_tavrin(tavrin, {"power-up", root.string()}, root, home) != 0) die("power-up failed");

  auto pool = must(store::open_local_index(store::local_index_path(root), store::OpenMode::ReadWrite),
                   "open index");
  auto conn = must(pool.acquire(), "acquire");
  int64_t units = must(conn->query_one("SELECT count(*) FROM memory_units"), "count").int64(0);
  auto pick = [&](int64_t lo, int64_t hi, int64_t min_length, bool most) -> std::string {
    auto words = bench::vocabulary_words(*conn, lo, hi, min_length, 1000000, 1);
    if (words.empty()) die("the index has no word for that kind; use a larger tree");
    auto best = words.front();
    for (const auto& w : words)
      if (most ? w.units > best.units : w.text < best.text) best = w;
    return best.text;
  };
  const std::string common_word = common ? *common : pick(1000, 9999, 3, true);
  const std::string rare_word = rare ? *rare : pick(1, 1, 6, false);
  const std::string very_common_word = pick(1, 100000000, 2, true);
  fmt::print("index: {} units from {} tree(s)\n", units, trees.size());

  report("tavrin --version (process floor)", time_runs(tavrin, {"--version"}, root, home, runs));
  for (const auto& [label, word] :
       std::vector<std::pair<std::string, std::string>>{{"common", common_word},
                                                        {"rare", rare_word},
                                                        {"very common", very_common_word}}) {
    int64_t hits = bench::match_count(*conn, word);
    report(fmt::format("search {} '{}' ({} hits)", label, word, hits),
           time_runs(tavrin, {"search", word}, root, home, runs));
  }
  if (projects > 1) {
    for (int i = 1; i < projects; ++i) {
      fs::path extra = dir / fmt::format("extra-{}", i);
      fs::create_directories(extra);
      if (bench::run_tavrin(tavrin, {"power-up", extra.string()}, extra, home) != 0)
        die("power-up failed");
      fs::copy_file(store::local_index_path(root), store::local_index_path(extra),
                    fs::copy_options::overwrite_existing);
    }
    for (const auto& [label, word] : std::vector<std::pair<std::string, std::string>>{
             {"common", common_word}, {"rare", rare_word}})
      report(fmt::format("search -g {} ({} projects)", label, projects),
             time_runs(tavrin, {"search", "-g", word}, root, home, runs));
  }
  fmt::print("target: under 50 ms for the common and the rare word\n");
  if (!keep) fs::remove_all(dir);
  return 0;
}
