// A secret that runs across a bound (a signature's 1,024 bytes, a file unit's 8,192
// characters) shows no part of itself in the index, in `get_symbol_info`,
// `search_symbols` or `get_file_content`: every text is masked whole before it is cut.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mcp_e2e_support.h"
#include "store/database.h"

namespace tavrin::test {
namespace {

using mcp::call_line;
using mcp::json;
using mcp::split_lines;

// Put together at run time, so that no whole secret stands in the source.
std::string chars(std::string_view alphabet, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += alphabet[(i * 7 + i / 5) % alphabet.size()];
  return out;
}

struct Secret {
  const char* form;
  std::string code;  // an assignment as code writes it; "{}" stands for the core
  std::string core;  // no part of it may be shown
};

std::string with_core(const Secret& s) {
  std::string out = s.code;
  out.replace(out.find("{}"), 2, s.core);
  return out;
}

// A key kept on one line of code, its lines joined by "\n" escapes: the core is
// what stands between the markers.
std::string one_line_key_body(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 64) out += body.substr(at, 64) + "\\n";
  return out;
}

std::vector<Secret> secrets() {
  return {
      {"database address", "url = \"postgres://admin:{}@db/x\"", "TopSecretPass"},
      {"key block on one line",
       "pem = \"-----BEGIN RSA PRIVATE KEY-----\\n{}-----END RSA PRIVATE KEY-----\"",
       one_line_key_body(chars("MIIEpAIBAAKCAQEA7xQ2Lm9Kd4Rt6Yb1Nm3Hs5Fg0Jx2Ae9Zq7Wc2Lp9Xv4+/", 900))},
      {"password", "password = \"{}\"", "hunter2hunter2hunter2"},
      {"source-host token", "tok = \"{}\"", "gh" "p_" + chars("aB3dE5fG7hJ9kLmN0pQrS2tUvW4xYz", 36)},
      {"AWS secret", "aws_secret_access_key = \"{}\"", chars("wJalrXUtnFEMIK7MDENGbPxRfiCY/+", 40)},
  };
}

// The first piece of `core` 6 bytes long (past a token's fixed prefix) that `shown`
// holds; empty when none.
// Every unit's stored text and intent, a line each; a failure of the test when the
// index cannot be read.
std::string stored_texts(const fs::path& root) {
  std::string stored;
  auto index = store::DatabasePool::open(root / ".tavrin" / "index.sqlite",
                                         {.mode = store::OpenMode::ReadOnly});
  EXPECT_TRUE(index) << index.error().full();
  if (!index) return stored;
  auto rows = index->query(
      "SELECT coalesce(content, '') || ' ' || coalesce(semantic_intent, '') FROM memory_units");
  EXPECT_TRUE(rows) << rows.error().full();
  if (!rows) return stored;
  for (const auto& row : *rows) stored += row.text(0) + "\n";
  return stored;
}

std::string part_shown(std::string_view shown, std::string_view core) {
  if (core.starts_with("gh")) core.remove_prefix(4);
  for (size_t at = 0; at + 6 <= core.size(); ++at)
    if (shown.find(core.substr(at, 6)) != std::string_view::npos) return std::string(core.substr(at, 6));
  return {};
}

// Padding that puts the middle of the core at `bound` when `before` bytes and the
// padding stand ahead of the code.
std::string padding_to(size_t bound, size_t before, const Secret& s) {
  const size_t core_at = before + s.code.find("{}");
  return std::string(bound - s.core.size() / 2 - core_at, 'a');
}

TEST(MaskedCuts, ASecretAcrossABoundShowsNoPartOfItselfStoredOrServed) {
  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  const std::vector<Secret> table = secrets();
  std::vector<std::string> symbols = {"connect", "load"};
  // Two signatures of real shapes: a password in an address at byte 1,024, and a
  // test key kept on one line.
  write_text(root / "src" / "db.py",
             "def connect(x=\"" + std::string(975, 'a') +
                 "\", url=\"postgres://admin:TopSecretPass@db/x\"):\n    pass\n");
  const std::string key_body = chars("QRSTUVWXqrstuvwx456789MIIEpAIBAAKCAQEA", 960);
  write_text(root / "src" / "load.js",
             "function load() { return \"-----BEGIN RSA PRIVATE KEY-----\\n" +
                 one_line_key_body(key_body) + "-----END RSA PRIVATE KEY-----\"; }\n");
  std::vector<std::string> cores = {"TopSecretPass", key_body};
  for (size_t i = 0; i < table.size(); ++i) {
    const Secret& s = table[i];
    cores.push_back(s.core);
    // Across a signature's cut: a function whose line runs past it.
    const std::string name = fmt::format("sig{}", i);
    symbols.push_back(name);
    const std::string head = "function " + name + "(a = \"";
    const std::string pad = padding_to(1024, head.size() + 3, s);  // `", ` after it
    write_text(root / "src" / (name + ".js"), head + pad + "\", " + with_core(s) + ") {}\n");
    // Across a file unit's cut: the line that holds the 8,192nd character.
    std::string text = "// file " + std::to_string(i) + "\n";
    while (text.size() + s.code.size() + s.core.size() + 100 < 8192) text += "let x = 1;\n";
    text += "let " + padding_to(8192, text.size() + 10, s) + " = 0, " + with_core(s) + ";\n";
    write_text(root / "src" / fmt::format("unit{}.js", i), text);
  }
  auto up = sb.tavrin({"power-up", root.string()}, mcp::run_in(root));
  ASSERT_EQ(up.status, 0) << up.out << up.err;

  const std::string stored = stored_texts(root);
  std::string input;
  int id = 0;
  for (const std::string& name : symbols) {
    input += call_line(id++, "get_symbol_info", {{"name", name}});
    input += call_line(id++, "search_symbols", {{"query", name}});
  }
  for (size_t i = 0; i < table.size(); ++i)
    input += call_line(id++, "get_file_content", {{"path", fmt::format("src/unit{}.js", i)}});
  auto served = sb.tavrin({"start-mcp"}, mcp::run_in(root, input));
  ASSERT_EQ(served.status, 0) << served.err;
  std::vector<std::string> answers(static_cast<size_t>(id));
  for (const auto& line : split_lines(served.out)) {
    const json reply = json::parse(line);
    answers.at(reply["id"].get<size_t>()) = reply["result"]["content"][0]["text"].get<std::string>();
  }

  // Every symbol was stored and is served, found by its name.
  for (size_t i = 0; i < symbols.size(); ++i) {
    EXPECT_NE(answers[2 * i].find("Definition Snippet"), std::string::npos) << answers[2 * i];
    EXPECT_NE(answers[2 * i + 1].find(symbols[i]), std::string::npos) << answers[2 * i + 1];
  }
  EXPECT_NE(answers[0].find("def connect(x=\"aaa"), std::string::npos) << answers[0];
  EXPECT_NE(answers[2].find("function load() { return \"[PRIVATE_KEY_REDACTED]\"; }"),
            std::string::npos)
      << answers[2];
  for (const std::string& core : cores) {
    SCOPED_TRACE(core.substr(0, 20));
    EXPECT_EQ(part_shown(stored, core), "");
    for (const std::string& answer : answers) EXPECT_EQ(part_shown(answer, core), "") << answer;
  }
}

// A key block commented out around a function: one that ends above it (with the empty
// line that usually follows its headers), one that opens above it and closes below.
// The function keeps its symbol; no unit, full-text match or answer holds a part of
// the key.
TEST(MaskedCuts, AKeyBlockAroundASymbolShowsNoPartOfItselfInAnyUnit) {
  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  // One word each, so that the full-text index would hold them as tokens.
  const std::string body = chars("MIIEpAIBAAKCAQEA7xQ2Lm9Kd4Rt6Yb1Nm3Hs5Fg0Jx2Ae9Zq7Wc2Lp9Xv4", 64);
  const std::string more = chars("QRSTUVWXqrstuvwx456789MIIEowIBAAKCAQEA", 48);
  const std::string dek = "DEK-Info: AES-128-CBC," + chars("0123456789ABCDEF", 32);
  struct File {
    const char* name;
    const char* symbol;
    std::string text;
  };
  const std::vector<File> files = {
      {"above.js", "loadKeys",
       "// -----BEGIN RSA PRIVATE KEY-----\n// Proc-Type: 4,ENCRYPTED\n// " + dek + "\n\n// " + body +
           "\n// -----END RSA PRIVATE KEY-----\nfunction loadKeys() {}\n"},
      {"around.js", "readKeys",
       "// -----BEGIN RSA PRIVATE KEY-----\n// " + body + "\nfunction readKeys() {}\n// " + more +
           "\n// -----END RSA PRIVATE KEY-----\n"},
  };
  for (const File& f : files) write_text(root / "src" / f.name, f.text);
  auto up = sb.tavrin({"power-up", root.string()}, mcp::run_in(root));
  ASSERT_EQ(up.status, 0) << up.out << up.err;

  const std::vector<std::string> parts = {body, more, dek.substr(dek.rfind(',') + 1)};
  const std::string stored = stored_texts(root);
  {
    auto index = store::DatabasePool::open(root / ".tavrin" / "index.sqlite",
                                           {.mode = store::OpenMode::ReadOnly});
    ASSERT_TRUE(index) << index.error().full();
    for (const std::string& part : parts) {
      auto found = index->query_one(
          "SELECT count(*) FROM memory_fts WHERE memory_fts MATCH ?1", "\"" + part + "\"");
      ASSERT_TRUE(found) << found.error().full();
      EXPECT_EQ(found->int64(0), 0) << part;
    }
  }
  std::string input;
  int id = 0;
  for (const File& f : files) {
    input += call_line(id++, "get_symbol_info", {{"name", f.symbol}});
    input += call_line(id++, "search_symbols", {{"query", f.symbol}});
  }
  auto served = sb.tavrin({"start-mcp"}, mcp::run_in(root, input));
  ASSERT_EQ(served.status, 0) << served.err;
  std::vector<std::string> answers(static_cast<size_t>(id));
  for (const auto& line : split_lines(served.out)) {
    const json reply = json::parse(line);
    answers.at(reply["id"].get<size_t>()) = reply["result"]["content"][0]["text"].get<std::string>();
  }
  for (const File& f : files) {
    auto searched = sb.tavrin({"search", f.symbol}, mcp::run_in(root));
    ASSERT_EQ(searched.status, 0) << searched.err;
    EXPECT_NE(searched.out.find(f.name), std::string::npos) << searched.out;
    answers.push_back(searched.out);
  }

  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    EXPECT_NE(stored.find(std::string("function ") + files[i].symbol + "() {}"), std::string::npos)
        << stored;
    EXPECT_NE(answers[2 * i].find("Definition Snippet"), std::string::npos) << answers[2 * i];
    EXPECT_NE(answers[2 * i + 1].find(files[i].symbol), std::string::npos) << answers[2 * i + 1];
  }
  for (const std::string& part : parts) {
    SCOPED_TRACE(part);
    EXPECT_EQ(part_shown(stored, part), "") << stored;
    for (const std::string& answer : answers) EXPECT_EQ(part_shown(answer, part), "") << answer;
  }
}

}  // namespace
}  // namespace tavrin::test
