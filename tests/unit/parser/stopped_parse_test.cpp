// Parses stopped by their processor-time budget, by the thousand, in one process.
//
// A runtime in which a halted parse damages its heap faults sooner or later when many parses
// are stopped at many different points (Debian's tree-sitter 0.20 did, in a few thousand). The
// texts are this repository's own sources, read with every tree grammar: real text of every
// size, on which each grammar also spends long stretches in error recovery, where the runtime
// keeps the most parse stacks alive. Each is parsed with budgets from a few hundred parse
// operations to about a millisecond, so that the stops fall anywhere from the first tokens of a
// long parse to the balancing of a short one's finished tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "store/parser.h"
#include "store/tree_parse.h"

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every node's kind and extent, folded into one number: equal trees give equal prints.
uint64_t tree_print(const TSTree* tree) {
  uint64_t print = 1469598103934665603ull;
  auto mix = [&](uint64_t v) { print = (print ^ v) * 1099511628211ull; };
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
  for (bool more = true; more;) {
    TSNode node = ts_tree_cursor_current_node(&cursor);
    mix(ts_node_symbol(node));
    mix(ts_node_start_byte(node));
    mix(ts_node_end_byte(node));
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        more = false;
        break;
      }
      mix(0);  // the end of a node's children
    }
  }
  ts_tree_cursor_delete(&cursor);
  return print;
}

std::vector<std::string> repository_sources() {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(TAVRIN_SOURCE_DIR) / "src"))
    if (entry.is_regular_file()) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> texts;
  for (const fs::path& path : paths)
    if (auto text = read_file(path)) texts.push_back(std::move(*text));
  return texts;
}

TEST(StoppedParses, ThousandsOfStopsLeaveEveryParseWholeOrNothing) {
  const std::vector<std::string> texts = repository_sources();
  ASSERT_GT(texts.size(), 100u);
  constexpr std::chrono::microseconds kBudgets[] = {50us, 200us, 800us};
  size_t attempts = 0, stopped = 0, mismatches = 0;
  for (const char* language : {"rust", "python", "javascript", "typescript"}) {
    SCOPED_TRACE(language);
    const TSLanguage* grammar = grammar_for(language);
    for (const std::string& text : texts) {
      std::optional<uint64_t> reference;
      for (std::chrono::microseconds budget : kBudgets) {
        ParsedTree bounded = parse_tree(grammar, text, budget);
        ++attempts;
        if (bounded.stopped) {
          EXPECT_FALSE(bounded.tree);
          ++stopped;
          continue;
        }
        // A parse the budget did not stop gives the tree of an unbounded parse: a heap
        // damaged by the stops before it would show here when it does not fault.
        if (!reference) reference = tree_print(parse_tree(grammar, text, 0us).tree.get());
        if (!bounded.tree || tree_print(bounded.tree.get()) != *reference) ++mismatches;
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GE(2 * stopped, attempts) << stopped << " of " << attempts << " parses stopped";
}

}  // namespace
}  // namespace tavrin::store
