// The net over a whole answer masks each item on its own: whatever the stored texts
// hold (a private key's BEGIN line with no END after it, an END line with no BEGIN, a
// quoted value left open at a text's end), every item of an answer keeps its header,
// its path and its closing fence. Checked over generated file sets and over the files
// of the third-party tree in .corpus/.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "servers/mcp_tools.h"
#include "servers_fixture.h"
#include "store/local_index.h"
#include "store/memory_search.h"
#include "store/sanitize.h"

namespace tavrin::servers {
namespace {

namespace fs = std::filesystem;

// Lines of stored texts: the word every search here finds, half key blocks, values
// left open (as a cut leaves them), and ordinary code.
const std::vector<std::string> kLines = {
    "x = compute(y)  # zebraword",
    "-----BEGIN RSA PRIVATE KEY-----",
    "K = \"-----BEGIN PRIVATE KEY-----\"",
    "-----END RSA PRIVATE KEY-----",
    "E = '-----END PRIVATE KEY-----'",
    "password = \"hunter22open",
    "api_key: 'abcd",
    "return value",
    "MIIEowIBAAKCAQEA7bq",
    "",
};

std::string random_text(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> count(1, 6), pick(0, kLines.size() - 1);
  std::string text = "zebraword";
  for (size_t i = count(rng); i > 0; --i) text += "\n" + kLines[pick(rng)];
  // Now and then the text ends inside a quoted value, with no line feed after it.
  if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) text += "\nsecret = 'abcdefgh";
  return text;
}

class AnswerItems : public ServersTest {
 protected:
  McpServerContext ctx() const { return McpServerContext{root_}; }

  // Replaces the index's units with one file unit and one `load` function per text,
  // each stored as the index stores text (masked on its own).
  void index_files(const std::vector<std::string>& texts) {
    if (!pool_) pool_ = store::apply_local_schema(root_).value();
    ASSERT_TRUE(pool_->execute("DELETE FROM memory_units"));
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string path = "src/f" + std::to_string(i) + ".py";
      const std::string stored = store::redact_secrets(texts[i]);
      for (const char* type : {"file", "function"}) {
        const bool file = std::string_view(type) == "file";
        auto r = pool_->execute(
            "INSERT INTO memory_units (id, project_id, unit_type, file_path, symbol_name, "
            "symbol_type, language, content, sha256, created_at, updated_at) "
            "VALUES (?1, '', ?2, ?3, ?4, ?5, 'python', ?6, 'h', '2024-01-01', '2024-01-01')",
            "u" + std::to_string(++count_), type, path,
            file ? std::nullopt : std::optional<std::string>("load"),
            file ? std::nullopt : std::optional<std::string>("function"), stored);
        ASSERT_TRUE(r) << r.error().full();
      }
    }
  }

  // What is wrong with the search answer's items, "" when nothing is: every hit's
  // header and path, in the order of the hits.
  std::string search_items_failure() {
    auto answer = tool_search_symbols({"zebraword"}, ctx());
    if (!answer) return answer.error().full();
    auto conn = pool_->acquire().value();
    auto hits = store::search_memory(*conn, "zebraword", 20, 10).value();
    size_t at = 0;
    for (size_t i = 0; i < hits.size(); ++i) {
      const std::string label = hits[i].symbol_name ? *hits[i].symbol_name + " (function)" : "file";
      const std::string item = (i ? "\n" : "") + std::to_string(i + 1) + ". " + label + "\n   File: " +
                               hits[i].file_path.value_or("") + "\n";
      at = answer->text.find(item, at);
      if (at == std::string::npos) return "result " + std::to_string(i + 1) + " is missing:\n" + answer->text;
    }
    return "";
  }

  // The same for the symbol's matches: each one's header, path, and its fence closed
  // (a fence longer than any run of backticks in the text).
  std::string symbol_items_failure(size_t matches) {
    auto answer = tool_get_symbol_info({"load"}, ctx());
    if (!answer) return answer.error().full();
    const std::string& text = answer->text;
    size_t at = 0;
    for (size_t i = 1; i <= matches; ++i) {
      const std::string match = "Match #" + std::to_string(i) + ":\n  Type: function\n  File: src/f";
      const std::string opening = "  Definition Snippet:\n```";
      at = text.find(match, at);
      if (at != std::string::npos) at = text.find(opening, at);
      if (at == std::string::npos) return "match " + std::to_string(i) + " lacks its header or fence:\n" + text;
      const size_t fence_start = at + opening.size() - 3;
      const std::string fence = text.substr(fence_start, text.find('\n', fence_start) - fence_start);
      at = text.find("\n" + fence + "\n\n", fence_start + fence.size());
      if (at == std::string::npos) return "match " + std::to_string(i) + " lacks its closing fence:\n" + text;
      at += fence.size() + 3;
    }
    return at == text.size() ? "" : "text after the last match:\n" + text;
  }

  std::optional<store::DatabasePool> pool_;
  int count_ = 0;
};

TEST_F(AnswerItems, EveryItemStandsWhateverHalfKeysAndOpenValuesTheTextsHold) {
  std::mt19937 rng(1105);  // seeded: every run checks the same sets
  int failures = 0;
  for (int set = 0; set < 60 && failures < 3; ++set) {
    std::vector<std::string> texts(std::uniform_int_distribution<size_t>(2, 5)(rng));
    for (auto& text : texts) text = random_text(rng);
    index_files(texts);
    for (const std::string& failure : {search_items_failure(), symbol_items_failure(texts.size())}) {
      if (failure.empty()) continue;
      std::string files;
      for (const auto& text : texts) files += "--- file:\n" + text + "\n";
      ADD_FAILURE() << "set " << set << ": " << failure << "\n" << files;
      ++failures;
    }
  }
}

// The files of a real tree, five at a time as the five matches of one symbol: their
// own texts, cut where the index cuts them, hold whatever half blocks they hold.
TEST_F(AnswerItems, EveryItemStandsOverTheFilesOfARealTree) {
  const fs::path corpus = fs::path(TAVRIN_SOURCE_DIR) / ".corpus" / "node_modules";
  ASSERT_TRUE(fs::is_directory(corpus)) << "The test corpus is missing: " << corpus.string();
  std::vector<std::string> texts;
  size_t sets = 0;
  int failures = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus, fs::directory_options::skip_permission_denied)) {
    if (failures >= 3 || sets >= 200) break;
    if (!entry.is_regular_file() || entry.file_size() > 1024 * 1024) continue;
    std::string text = test::read_text(entry.path());
    if (text.find('\0') != std::string::npos) continue;
    texts.push_back("zebraword\n" + text.substr(0, std::min<size_t>(text.size(), 8192)));
    if (texts.size() < 5) continue;
    index_files(texts);
    ++sets;
    for (const std::string& failure : {search_items_failure(), symbol_items_failure(texts.size())}) {
      if (failure.empty()) continue;
      ADD_FAILURE() << "files before " << entry.path().string() << ": " << failure.substr(0, 4000);
      ++failures;
    }
    texts.clear();
  }
  EXPECT_GT(sets, 20u);
}

}  // namespace
}  // namespace tavrin::servers
