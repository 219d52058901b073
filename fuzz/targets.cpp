#include "targets.h"

#include <re2/re2.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>

#include "common/utf8.h"
#include "context/dedup.h"
#include "context/intent.h"
#include "servers/bridge.h"
#include "servers/jsonrpc.h"
#include "store/config.h"
#include "store/manifest.h"
#include "store/parser.h"
#include "store/tree_parse.h"
#include "store/sanitize.h"
#include "store/walker.h"

namespace tavrin::fuzz {
namespace {

// A failed property: abort so that the fuzzer keeps the input.
[[noreturn]] void property_failed(const char* target, const char* what) {
  std::fprintf(stderr, "fuzz target %s: %s\n", target, what);
  std::abort();
}

void require(bool ok, const char* target, const char* what) {
  if (!ok) property_failed(target, what);
}

// A reply to a request that was read must be one line of JSON that reads back.
void jsonrpc(std::string_view input) {
  auto parsed = servers::parse_jsonrpc_request(input);
  if (!parsed.request) {
    require(!parsed.error.empty(), "jsonrpc", "a refused line has no reason");
    return;
  }
  auto reply = servers::jsonrpc_result(parsed.request->id, parsed.request->params.value_or(nullptr));
  std::string text = servers::serialize_jsonrpc_reply(reply);
  require(text.find('\n') == std::string::npos, "jsonrpc", "reply spans lines");
  require(nlohmann::json::accept(text), "jsonrpc", "reply is not JSON");
  std::string error = servers::serialize_jsonrpc_reply(
      servers::jsonrpc_error(parsed.request->id, servers::kMethodNotFound, parsed.request->method));
  require(nlohmann::json::accept(error), "jsonrpc", "error reply is not JSON");
}

// Any bytes a client sends the bridge get one of its replies, and only a
// request that carries the token gets past the refusal. The project root does
// not exist, so an authorised request ends in the 500 reply without a write.
void bridge_request(std::string_view input) {
  static constexpr std::string_view token = "0d9e5a52-8e0b-4a47-9d35-6c1f3f2b8a11";
  static const std::filesystem::path root = "/nonexistent/tavrin-fuzz/project";
  const std::string reply = servers::bridge_reply(input, token, root);
  const bool refused = reply.starts_with("HTTP/1.1 401 Unauthorized\r\n");
  require(refused || reply.starts_with("HTTP/1.1 404 Not Found\r\n") ||
              reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n"),
          "bridge_request", "a reply of no known form");
  if (input.find(token) == std::string_view::npos)
    require(refused, "bridge_request", "authorised without the token");
  require(servers::bridge_request_authorised(lossy_utf8(input), token) == !refused,
          "bridge_request", "the reply disagrees with the authorisation");
}

// What the reader accepts, the writer writes, and the text written reads back
// to the same record.
void manifest(std::string_view input) {
  auto parsed = store::parse_manifest(input);
  if (!parsed) return;
  auto text = store::serialize_manifest(*parsed);
  require(text.has_value(), "manifest", "an accepted manifest does not serialise");
  auto again = store::parse_manifest(*text);
  require(again.has_value(), "manifest", "a written manifest does not read back");
  auto text_again = store::serialize_manifest(*again);
  require(text_again && *text_again == *text, "manifest", "round trip changes the text");
}

void tavrin_toml(std::string_view input) { (void)store::parse_brain_config(input); }

void intent_log(std::string_view input) {
  auto parsed = context::parse_intent_log(input);
  if (!parsed) return;
  auto text = context::serialize_intent_log(*parsed);
  require(text.has_value(), "intent_log", "an accepted log does not serialise");
  auto again = context::parse_intent_log(*text);
  require(again.has_value(), "intent_log", "a written log does not read back");
  require(*again == *parsed, "intent_log", "round trip changes the log");
}

void error_log(std::string_view input) {
  auto parsed = context::parse_error_log(input);
  if (!parsed) return;
  auto text = context::serialize_error_log(*parsed);
  require(text.has_value(), "error_log", "an accepted log does not serialise");
  auto again = context::parse_error_log(*text);
  require(again.has_value(), "error_log", "a written log does not read back");
  require(*again == *parsed, "error_log", "round trip changes the log");
}

// The input is an ignore file; each of its lines is also matched as a path
// below the base, as a file and as a folder.
void gitignore(std::string_view input) {
  const std::filesystem::path base = "/fuzz/base";
  store::IgnoreRules rules(base, std::string(input));
  size_t start = 0;
  for (int n = 0; n < 64 && start <= input.size(); ++n) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(start, std::min<size_t>(end - start, 512));
    if (!line.empty() && line.find('\0') == std::string_view::npos) {
      auto path = base / std::filesystem::path(std::string(line)).relative_path();
      (void)rules.match(path, false);
      (void)rules.match(path, true);
    }
    start = end + 1;
  }
}

// Masking removes the secret and nothing else: masked text masks to itself, and
// only a private-key block (replaced whole) takes line feeds with it.
void redact(std::string_view input) {
  std::string out = store::redact_secrets(input);
  if (is_valid_utf8(input)) require(is_valid_utf8(out), "redact", "redaction broke UTF-8");
  require(store::redact_secrets(out) == out, "redact", "masking masked text changed it");
  const auto line_feeds = [](std::string_view text) { return std::count(text.begin(), text.end(), '\n'); };
  std::string without_keys(input);
  const store::RedactionRule& keys = store::redaction_rules().front();
  RE2::GlobalReplace(&without_keys, *keys.pattern, keys.replacement);
  require(line_feeds(out) == line_feeds(without_keys), "redact", "masking changed the number of lines");
}

void dedupe(std::string_view input) {
  std::string out = context::dedupe_symbol_bodies(input);
  if (is_valid_utf8(input)) require(is_valid_utf8(out), "dedupe", "dedupe broke UTF-8");
}

// Symbols must lie inside the text and carry valid UTF-8.
void extract(const char* target, std::string_view language, std::string_view input) {
  auto symbols = store::extract_symbols_for_language(language, input, std::chrono::seconds(10));
  size_t lines = 1;
  for (char c : input) lines += c == '\n';
  for (const auto& s : symbols) {
    require(s.start_line >= 1 && s.start_line <= s.end_line, target, "line range out of order");
    require(s.end_line <= lines, target, "symbol ends after the text");
    require(is_valid_utf8(s.name) && is_valid_utf8(s.signature) && is_valid_utf8(s.doc), target,
            "symbol text is not UTF-8");
  }
}

// Parses stopped part-way, with every tree grammar: each is dropped whole (no tree), one that
// ends in time has its tree, and neither leaves the runtime's heap damaged, which the address
// sanitizer watches (the runtime keeps the C library's allocator under it).
void stopped_parse(std::string_view input) {
  using namespace std::chrono_literals;
  for (const char* language : {"rust", "python", "javascript", "typescript"}) {
    for (std::chrono::microseconds budget : {1us, 30us, 300us}) {
      store::ParsedTree parsed = store::parse_tree(store::grammar_for(language), input, budget);
      require(parsed.stopped != static_cast<bool>(parsed.tree), "stopped_parse",
              "a parse is neither stopped nor whole");
    }
  }
}

#define TAVRIN_EXTRACT_TARGET(lang) \
  {"extract_" #lang, [](std::string_view in) { extract("extract_" #lang, #lang, in); }}

constexpr std::array<FuzzTarget, 17> kTargets{{
    {"jsonrpc", jsonrpc},
    {"bridge_request", bridge_request},
    {"manifest", manifest},
    {"tavrin_toml", tavrin_toml},
    {"intent_log", intent_log},
    {"error_log", error_log},
    {"gitignore", gitignore},
    {"redact", redact},
    {"dedupe", dedupe},
    TAVRIN_EXTRACT_TARGET(rust),
    TAVRIN_EXTRACT_TARGET(python),
    TAVRIN_EXTRACT_TARGET(javascript),
    TAVRIN_EXTRACT_TARGET(typescript),
    TAVRIN_EXTRACT_TARGET(tsx),
    TAVRIN_EXTRACT_TARGET(java),
    TAVRIN_EXTRACT_TARGET(dart),
    {"stopped_parse", stopped_parse},
}};

}  // namespace

std::span<const FuzzTarget> fuzz_targets() { return kTargets; }

const FuzzTarget* find_fuzz_target(std::string_view name) {
  for (const auto& t : kTargets)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace tavrin::fuzz
