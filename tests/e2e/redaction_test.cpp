// Credentials by their shape never reach the index, the context block, a file's
// content as an agent gets it, or the team hub; ordinary code that looks a little
// like them is served as it is.
#include <gtest/gtest.h>

#include "mcp_e2e_support.h"
#include "store/database.h"

namespace tavrin::test {
namespace {

using mcp::call_line;
using mcp::json;
using mcp::split_lines;

// Put together at run time, so that no whole token stands in the source.
std::string chars(std::string_view alphabet, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += alphabet[(i * 7) % alphabet.size()];
  return out;
}

struct Credential {
  const char* form;
  std::string value;
  const char* marker;
};

std::vector<Credential> credentials() {
  const std::string alnum = "aB3dE5fG7hJ9kLmN0pQrS2tUvW4xYz";
  const std::string upper = "QWERTY234567UIOPASDF";
  return {
      {"AWS access key id", "AKIA" + chars(upper, 16), "[AWS_ACCESS_KEY_REDACTED]"},
      {"GitHub token", "gh" "p_" + chars(alnum, 36), "[GITHUB_TOKEN_REDACTED]"},
      {"GitHub fine-grained token", "github" "_pat_" + chars(alnum + "_", 60), "[GITHUB_TOKEN_REDACTED]"},
      {"sk- API key", "sk" "-proj-" + chars(alnum + "-_", 48), "[API_KEY_REDACTED]"},
      {"Slack token", "xox" "b-" + chars("0123456789", 12) + "-" + chars(alnum, 24), "[SLACK_TOKEN_REDACTED]"},
      {"Google API key", "AI" "za" + chars(alnum + "-_", 35), "[GOOGLE_API_KEY_REDACTED]"},
      {"Stripe live key", "sk" "_live_" + chars(alnum, 28), "[STRIPE_KEY_REDACTED]"},
      {"JWT", "eyJ" + chars(alnum, 20) + ".eyJ" + chars(alnum, 30) + "." + chars(alnum + "-_", 43),
       "[JWT_REDACTED]"},
  };
}

const std::vector<std::string> kLookalikes = {
    "task-runner-configuration-options", "risk-assessment-framework-version", "ghp_short",
    "xoxz-not-a-slack-token", "AIzaTooShort", "eyJhbGciOiJIUzI1NiJ9"};

TEST(Redaction, CredentialShapesAreMaskedEverywhereOrdinaryCodeIsNot) {
  Sandbox sb;
  fs::path root = sb.make_dir("proj");
  std::string creds = "/// Deploy settings:\n";
  for (const auto& c : credentials()) creds += "/// " + std::string(c.form) + ": " + c.value + "\n";
  creds += "pub fn deploy() {}\n";
  write_text(root / "src" / "creds.rs", creds);
  std::string ordinary = "/// Names that only look like keys.\npub fn names() -> [&'static str; 6] {\n    [";
  for (const auto& word : kLookalikes) ordinary += "\"" + word + "\", ";
  ordinary += "]\n}\n";
  write_text(root / "src" / "ordinary.rs", ordinary);
  auto up = sb.tavrin({"power-up", root.string()});
  ASSERT_EQ(up.status, 0) << up.err;

  std::string pushed = "Notes from the deploy.\n";
  for (const auto& c : credentials()) pushed += std::string(c.form) + " = " + c.value + "\n";
  const std::string input = call_line(1, "get_project_context", nullptr) +
                            call_line(2, "get_file_content", {{"path", "creds.rs"}}) +
                            call_line(3, "push_to_master_brain",
                                      {{"title", "Deploy notes"}, {"content", pushed}}) +
                            call_line(4, "query_master_brain", {{"query", "Deploy notes"}}) +
                            call_line(5, "get_file_content", {{"path", "ordinary.rs"}});
  auto r = sb.tavrin({"start-mcp"}, mcp::run_in(root, input));
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  auto text = [&](size_t i) {
    json reply = json::parse(lines[i]);
    EXPECT_TRUE(reply.contains("result")) << lines[i];
    return reply["result"]["content"][0]["text"].get<std::string>();
  };
  struct Place {
    const char* name;
    std::string text;
  };
  std::string hub_rows;
  {
    auto hub = store::DatabasePool::open(sb.home() / ".tavrin" / "sessions.db",
                                         {.mode = store::OpenMode::ReadOnly});
    ASSERT_TRUE(hub) << hub.error().full();
    auto rows = hub->query("SELECT content FROM synced_memories");
    ASSERT_TRUE(rows) << rows.error().full();
    for (const auto& row : *rows) hub_rows += row.text(0);
  }
  std::string index_rows;
  {
    auto index = store::DatabasePool::open(root / ".tavrin" / "index.sqlite",
                                           {.mode = store::OpenMode::ReadOnly});
    ASSERT_TRUE(index) << index.error().full();
    auto rows = index->query(
        "SELECT coalesce(content, '') || coalesce(semantic_intent, '') FROM memory_units");
    ASSERT_TRUE(rows) << rows.error().full();
    for (const auto& row : *rows) index_rows += row.text(0) + "\n";
  }
  const Place places[] = {
      {"index", index_rows},        {"context block", text(0)}, {"get_file_content", text(1)},
      {"hub as stored", hub_rows}, {"hub as queried", text(3)},
  };
  for (const auto& c : credentials()) {
    for (const auto& place : places) {
      SCOPED_TRACE(std::string(c.form) + " in the " + place.name);
      EXPECT_EQ(place.text.find(c.value), std::string::npos) << place.text;
      EXPECT_NE(place.text.find(c.marker), std::string::npos) << place.text;
    }
  }
  for (const auto& word : kLookalikes) EXPECT_NE(text(4).find("\"" + word + "\""), std::string::npos) << word;
}

}  // namespace
}  // namespace tavrin::test
