#include "store/tree_parse.h"

#include <mimalloc.h>

#include <cstdint>
#include <limits>

#include "common/time.h"

// Whether the address sanitizer instruments this build (gcc says so with a macro, clang with
// a feature test).
#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_ADDRESS_SANITIZER 1
#endif
#endif

namespace tavrin::store {

namespace {

// Parsing makes and frees many small nodes from many threads at once; a thread-caching
// allocator serves them cheaper than the C library's. Set before main, so that no tree-sitter
// object is ever freed by another allocator than the one that made it. Under the address
// sanitizer the runtime keeps the C library's allocator, whose blocks the sanitizer watches.
#ifndef TAVRIN_ADDRESS_SANITIZER
[[maybe_unused]] const bool kParseAllocatorSet = [] {
  ts_set_allocator(mi_malloc, mi_calloc, mi_realloc, mi_free);
  return true;
}();
#endif

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};

// The whole text as one chunk from any offset, as ts_parser_parse_string reads it.
const char* read_text(void* payload, uint32_t byte, TSPoint, uint32_t* bytes_read) {
  const std::string_view& text = *static_cast<const std::string_view*>(payload);
  if (byte >= text.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(text.size() - byte);
  return text.data() + byte;
}

// The progress callback's state. Reading the thread's processor time is a system call (up to
// 2 us), and the runtime calls back every hundred parse operations (some 20 us of valid code):
// read on every call it would cost several percent of parsing, read on every 16th it lets a
// parse in error recovery, where calls come further apart, run milliseconds past its budget.
// A thread's processor time grows no faster than the clock, whose reading costs tens of
// nanoseconds: until the clock has run for what the last reading left of the budget, the
// budget cannot be spent, and the processor time is not read.
struct CpuBudget {
  std::chrono::microseconds deadline{};        // this thread's processor time at the stop
  std::chrono::microseconds cpu_at_reading{};  // this thread's processor time last read
  std::chrono::steady_clock::time_point read_at;  // the clock just before that reading
  bool stopped = false;
};

CpuBudget budget_from_now(std::chrono::microseconds cpu_limit) {
  const auto now = std::chrono::steady_clock::now();
  const auto cpu = thread_cpu_time();
  return CpuBudget{cpu + cpu_limit, cpu, now};
}

bool past_budget(TSParseState* state) {
  auto& budget = *static_cast<CpuBudget*>(state->payload);
  const auto now = std::chrono::steady_clock::now();
  if (budget.cpu_at_reading + (now - budget.read_at) < budget.deadline) return false;
  budget.cpu_at_reading = thread_cpu_time();
  budget.read_at = now;
  budget.stopped = budget.cpu_at_reading >= budget.deadline;
  return budget.stopped;
}

}  // namespace

ParsedTree parse_tree(const TSLanguage* grammar, std::string_view text,
                      std::chrono::microseconds cpu_limit) {
  ParsedTree result;
  if (text.size() > std::numeric_limits<uint32_t>::max()) return result;
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), grammar)) return result;
  TSInput input{};
  input.payload = &text;
  input.read = read_text;
  input.encoding = TSInputEncodingUTF8;
  CpuBudget budget{};
  TSParseOptions options{};
  if (cpu_limit.count() > 0) {
    budget = budget_from_now(cpu_limit);
    options.payload = &budget;
    options.progress_callback = past_budget;
  }
  result.tree.reset(ts_parser_parse_with_options(parser.get(), nullptr, input, options));
  // A stopped parse leaves its state in the parser, which is deleted with it here.
  result.stopped = !result.tree && budget.stopped;
  return result;
}

}  // namespace tavrin::store
