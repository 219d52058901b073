// Searches as an agent types them: code names with punctuation, which are no
// full-text expressions, find the code that holds them on every search path (the
// `search` command, its shell, and the MCP tools over stdio), and valid full-text
// expressions keep their meaning.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp_e2e_support.h"
#include "support/test_support.h"

namespace tavrin::test {
namespace {

using nlohmann::json;

// Each query names the files its answer must list and the files it must not. An empty `found` also
// means the answer is the no-results one: the search command and MCP tests check that, and the
// shell test does not.
struct CodeQuery {
  std::string query;
  std::vector<std::string> found;      // file names that must be listed
  std::vector<std::string> not_found;  // file names that must not be
};

// These are the eight files SetUp writes under `src`. The "*" query lists all of them as not
// found, so a lone star matches nothing.
const std::vector<std::string> kFiles = {"editor.rs", "pairs.rs", "User.java", "bind.js",
                                         "misc.py",   "a.py",     "b.py",      "c.py"};

// Worked cases: "-x" finds editor.rs through `render(x: u32)`; "NOT" finds misc.py through "not
// ready"; "cache AND" finds misc.py through "cache and" but not b.py. Among the valid expressions,
// "pre*" finds b.py through "prefixed", and "\"exact phrase\"" finds b.py but not c.py, whose
// "phrase exact" has the words in the other order.
const std::vector<CodeQuery> kQueries = {
    {"helix_core::Rope", {"editor.rs"}, {"pairs.rs"}},
    {"auto-pairs", {"pairs.rs"}, {"editor.rs"}},
    {"@Entity", {"User.java"}, {"bind.js"}},
    {"editor.rs", {"editor.rs"}, {"pairs.rs"}},
    {"Map.bind", {"bind.js"}, {"User.java"}},
    {"say(\"hi\")", {"bind.js"}, {"misc.py"}},
    {"parse(input", {"misc.py"}, {"bind.js"}},
    {"NOT", {"misc.py"}, {"a.py"}},
    {"-x", {"editor.rs"}, {"misc.py"}},
    {"cache AND", {"misc.py"}, {"b.py"}},
    {"\"unterminated", {"misc.py"}, {"a.py"}},
    {"col:", {"misc.py"}, {"a.py"}},
    {"*", {}, kFiles},
    // Valid full-text expressions stay what they are.
    {"foo OR bar", {"a.py", "b.py"}, {"c.py"}},
    {"\"exact phrase\"", {"b.py"}, {"c.py"}},
    {"pre*", {"b.py"}, {"c.py"}},
};

class CodeQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    root = box.make_dir("code");
    // The files are written before `power-up`, so the index each test searches holds all eight. A
    // failed power-up stops the test in SetUp.
    write_text(root / "src" / "editor.rs", "use helix_core::Rope;\npub fn render(x: u32) {}\n");
    write_text(root / "src" / "pairs.rs", "/// Inserts auto-pairs.\npub fn auto_pairs() {}\n");
    write_text(root / "src" / "User.java", "@Entity\npublic class User {}\n");
    write_text(root / "src" / "bind.js", "function wire() { return Map.bind(this); }\nsay(\"hi\");\n");
    write_text(root / "src" / "misc.py",
               "def check(ready):\n    if not ready: parse(input)  # unterminated col cache and more\n");
    write_text(root / "src" / "a.py", "foo = 1\n");
    write_text(root / "src" / "b.py", "bar = 2  # an exact phrase, prefixed\n");
    write_text(root / "src" / "c.py", "baz = 3  # phrase exact\n");
    auto r = box.tavrin({"power-up", root.string()}, in_dir(root));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // Answers print absolute paths, so expected names are turned into the same full path under
  // `src`.
  std::string path(const std::string& name) const { return (root / "src" / name).string(); }
  // Checks one answer against the expected files, each path followed by `after`.
  void expect_files(const CodeQuery& q, const std::string& answer, const std::string& before) {
    // Failures inside the loops are labelled with the query that caused them.
    SCOPED_TRACE(q.query);
    // The prefix `before` comes ahead of each path ("📄 " or "File: "), and the path must end at a
    // newline. A hit therefore means that exact file is listed on its own line.
    for (const auto& f : q.found)
      EXPECT_NE(answer.find(before + path(f) + "\n"), std::string::npos) << f << "\n" << answer;
    for (const auto& f : q.not_found)
      EXPECT_EQ(answer.find(before + path(f) + "\n"), std::string::npos) << f << "\n" << answer;
  }

  Sandbox box;
  fs::path root;
};

TEST_F(CodeQueries, TheSearchCommandFindsCodeAsTyped) {
  for (const auto& q : kQueries) {
    // "--" ends the options, so queries such as "-x" reach `search` as text and are not read as
    // flags.
    auto r = box.tavrin({"search", "--", q.query}, in_dir(root));
    ASSERT_EQ(r.status, 0) << q.query << r.err;
    EXPECT_EQ(r.out.find("No results") == std::string::npos, !q.found.empty()) << r.out;
    expect_files(q, r.out, "📄 ");
  }
}

TEST_F(CodeQueries, TheShellFindsCodeAsTyped) {
  std::string input;
  // All queries go in one run, one per line. The shell ends when its input ends.
  for (const auto& q : kQueries) input += q.query + "\n";
  RunOptions options = in_dir(root);
  options.stdin_text = input;
  auto r = box.tavrin({"search", "-i"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Search failed"), std::string::npos) << r.err;
  // One answer after each prompt, in the order of the queries.
  std::vector<std::string> answers;
  const std::string prompt = "tavrin› ";
  // The output is split at each prompt. The text up to the next prompt is the answer to the line
  // typed there, and the last piece runs to the end of the output.
  size_t at = r.out.find(prompt);
  while (at != std::string::npos) {
    size_t next = r.out.find(prompt, at + prompt.size());
    answers.push_back(r.out.substr(at + prompt.size(), next == std::string::npos ? std::string::npos
                                                                                  : next - at - prompt.size()));
    at = next;
  }
  // There is one more prompt than there are queries, shown when input runs out. Its empty piece is
  // never checked.
  ASSERT_EQ(answers.size(), kQueries.size() + 1) << r.out;  // and the prompt at the end of input
  for (size_t i = 0; i < kQueries.size(); ++i) expect_files(kQueries[i], answers[i], "📄 ");
}

TEST_F(CodeQueries, TheMcpToolsFindCodeAsTyped) {
  std::string input;
  int id = 0;
  // Ids rise from 1 in request order, so reply line i answers request i+1.
  for (const auto& q : kQueries) input += mcp::call_line(++id, "search_symbols", {{"query", q.query}});
  // The team memory is matched as text: the five code names are found in it.
  const std::vector<std::string> names = {"helix_core::Rope", "auto-pairs", "@Entity", "editor.rs",
                                          "Map.bind"};
  // The notes are pushed after the searches and before the queries, so each query_master_brain
  // call sees its note.
  for (const auto& name : names)
    input += mcp::call_line(++id, "push_to_master_brain",
                            {{"title", "About " + name}, {"content", "We chose " + name + " here."}});
  for (const auto& name : names)
    input += mcp::call_line(++id, "query_master_brain", {{"query", name}});
  auto r = box.tavrin({"start-mcp"}, mcp::run_in(root, input));
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = mcp::split_lines(r.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(id)) << r.out;
  // Returns the first content text of reply i, or an empty string after marking the test failed
  // when the reply has no result.
  auto text = [&](size_t i) {
    json reply = json::parse(lines[i]);
    EXPECT_TRUE(reply.contains("result")) << lines[i];
    return reply.contains("result") ? reply["result"]["content"][0]["text"].get<std::string>()
                                    : std::string();
  };
  for (size_t i = 0; i < kQueries.size(); ++i) {
    std::string answer = text(i);
    EXPECT_EQ(answer.starts_with("No search results found"), kQueries[i].found.empty()) << answer;
    expect_files(kQueries[i], answer, "File: ");
  }
  for (size_t i = 0; i < names.size(); ++i) {
    std::string answer = text(kQueries.size() + names.size() + i);
    // Exactly one result is expected for each name: the note pushed with that name.
    EXPECT_TRUE(answer.starts_with("## Master Brain — 1 result(s) for '" + names[i] + "'")) << answer;
    EXPECT_NE(answer.find("We chose " + names[i] + " here."), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace tavrin::test
