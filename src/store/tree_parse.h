// Parsing a text into a tree-sitter syntax tree, bounded by the parsing thread's processor time.
//
// The runtime is tree-sitter 0.25, built from source with the grammars (cmake/grammars.cmake).
// A parse is bounded through the progress callback of `ts_parser_parse_with_options`, which
// reads this thread's processor time: on a loaded machine, or under a processor quota, the clock
// runs on while the thread waits for a processor, and a valid file must not lose its symbols for
// that. A parse the callback stops is dropped with its parser, never resumed: a resumed parse can
// give another tree than a whole one. The runtime's clock timeout and cancellation flag are not
// used.
#pragma once

#include <tree_sitter/api.h>

#include <chrono>
#include <memory>
#include <string_view>

namespace tavrin::store {

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

struct ParsedTree {
  TreePtr tree;          // null when the grammar was refused, the parse failed or was stopped
  bool stopped = false;  // the parse ran out of its processor time
};

// Parses `text` (at most UINT32_MAX bytes) with `grammar` in a parser of its own. With a
// positive `cpu_limit`, the parse is stopped once this thread has spent that much processor
// time in it; zero: no limit.
ParsedTree parse_tree(const TSLanguage* grammar, std::string_view text,
                      std::chrono::microseconds cpu_limit);

}  // namespace tavrin::store
