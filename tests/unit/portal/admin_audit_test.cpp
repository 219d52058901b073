// The admin views over audit.log: line counts, newest entries first, and lines that
// cannot be read dropped one by one.
#include <gtest/gtest.h>

#include "portal/admin_audit.h"
#include "portal_fixture.h"
#include "servers/audit.h"

namespace tavrin::portal {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// These helpers read the log where admin_audit and admin_stats look for it, and pull the data part
// out of their JSON replies; only the limit of the request is varied.
class AdminAudit : public PortalHome {
 protected:
  fs::path log() const { return data_dir() / "audit.log"; }
  void write_log(const std::string& text) { test::write_text(log(), text); }
  ordered_json listed(std::optional<uint32_t> limit) {
    return json_of(admin_audit(state(), {std::nullopt, limit}))["data"];
  }
  uint64_t total() {
    return json_of(admin_stats(state()))["data"]["audit_events_total"].get<uint64_t>();
  }
};

TEST_F(AdminAudit, NoLogCountsNothing) {
  // With no log, zero events are counted; deployments_online is 1 in this state.
  EXPECT_EQ(json_of(admin_stats(state())).dump(),
            R"({"ok":true,"data":{"audit_events_total":0,"deployments_online":1}})");
  EXPECT_EQ(listed(std::nullopt).dump(), "[]");
  fs::create_directories(log());  // a folder in its place
  EXPECT_EQ(total(), 0u);
  // A directory in the log's place counts and lists nothing, just as a missing log does.
  EXPECT_EQ(listed(std::nullopt).dump(), "[]");
}

TEST_F(AdminAudit, LogWrittenByTheServerListsNewestFirst) {
  // Entries go through the server's own append function, so the view reads what the server writes;
  // the argument i becomes entry i's duration_ms.
  for (int i = 0; i < 120; ++i)
    ASSERT_TRUE(servers::append_audit_entry_to(log(), "tool" + std::to_string(i),
                                               {{"i", i}}, 10, i, "/work/proj"));
  EXPECT_EQ(total(), 120u);
  // Without a limit, 50 entries come back, newest first: tool119 down to tool70.
  ordered_json dflt = listed(std::nullopt);
  ASSERT_EQ(dflt.size(), 50u);
  EXPECT_EQ(dflt[0]["tool"], "tool119");
  EXPECT_EQ(dflt[49]["tool"], "tool70");
  ordered_json all = listed(200);
  ASSERT_EQ(all.size(), 120u);
  EXPECT_EQ(all[119]["tool"], "tool0");
  // The oldest entry starts the chain, so its previous_hash is 64 zeros.
  EXPECT_EQ(all[119]["previous_hash"], std::string(64, '0'));
  EXPECT_EQ(listed(0).dump(), "[]");

  std::vector<std::string> keys;
  for (auto& [k, v] : dflt[0].items()) keys.push_back(k);
  // Keys come in this fixed order, with project_path as the project's name.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "tool", "session_id", "project_path",
                                            "duration_ms", "previous_hash", "hash"}));
  EXPECT_EQ(dflt[0]["project_path"], "/work/proj");
  EXPECT_EQ(dflt[0]["duration_ms"], 119);
}

// One request cannot make the server hold the whole log: a larger limit is taken as
// the cap, and every reply says which limit it applied.
TEST_F(AdminAudit, LimitIsCappedAndTheAppliedOneIsStated) {
  const std::string good =
      R"({"id":"1","timestamp":"t","session_id":"s","tool":"a","project":"/p","duration_ms":)";
  std::string text;
  // With 1500 lines, every case can reach the cap of 1000: asking 4294967295 lists 1000 entries
  // and states 1000.
  for (int i = 0; i < 1500; ++i) text += good + std::to_string(i) + "}\n";
  write_log(text);
  struct Case {
    std::optional<uint32_t> asked;
    size_t listed;
    const char* applied;
  };
  const Case cases[] = {
      {std::nullopt, 50, "50"},   {999, 999, "999"},           {1000, 1000, "1000"},
      {1001, 1000, "1000"},       {4294967295u, 1000, "1000"}, {0, 0, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked ? std::to_string(*c.asked) : "absent");
    HttpReply reply = admin_audit(state(), {std::nullopt, c.asked});
    ordered_json list = json_of(reply)["data"];
    ASSERT_EQ(list.size(), c.listed);
    if (c.listed > 0) {
      // duration_ms counts up with the line, so 1499 marks the last line written.
      EXPECT_EQ(list[0]["duration_ms"], 1499);  // newest first
    }
    EXPECT_EQ(reply.headers,
              (std::vector<std::pair<std::string, std::string>>{{"X-Applied-Limit", c.applied}}));
  }
}

TEST_F(AdminAudit, UnreadableLinesAreCountedButNotListed) {
  const std::string good =
      R"({"id":"1","timestamp":"t","session_id":"s","tool":"a","project":"/p","duration_ms":5})";
  // The lines are good, empty, good with a CR, and not JSON; all four are counted but only the two
  // good ones are listed.
  write_log(good + "\n\n" + good + "\r\n" + "not json\n");
  EXPECT_EQ(total(), 4u);
  EXPECT_EQ(listed(1).dump(), "[]");  // the last line alone is considered
  ordered_json two = listed(std::nullopt);
  ASSERT_EQ(two.size(), 2u);
  // A line with project and no hash fields lists them as empty strings.
  EXPECT_EQ(two[0]["previous_hash"], "");
  EXPECT_EQ(two[0]["hash"], "");

  write_log(good + "\n" + good);  // no final line break: the last line still counts
  EXPECT_EQ(total(), 2u);
  EXPECT_EQ(listed(std::nullopt).size(), 2u);

  write_log(good + "\n\xFF\n" + good + "\n");  // not UTF-8 anywhere: the log reads as empty
  EXPECT_EQ(total(), 0u);
  EXPECT_EQ(listed(std::nullopt).dump(), "[]");
}

TEST(AuditView, WhichLinesRead) {
  struct Case {
    const char* line;
    bool reads;
  };
  // A line reads when it is one JSON object with string id, timestamp, session_id and tool, a
  // whole non-negative duration_ms, and one of project or project_path. Extra keys and surrounding
  // spaces are accepted. Duplicate keys, both project names, a null hash, a numeric id, an array,
  // blank text or trailing content fail.
  const Case cases[] = {
      {R"({"id":"1","timestamp":"t","session_id":"s","tool":"a","project":"/p","duration_ms":5,"params":{"x":1},"response_bytes":9})", true},
      {R"(  {"id":"1","timestamp":"t","session_id":"s","tool":"a","project_path":"/p","duration_ms":0,"hash":"h"}  )", true},
      {R"({"id":"1","timestamp":"t","session_id":"s","project":"/p","duration_ms":5})", false},  // no tool
      {R"({"id":"1","timestamp":"t","session_id":"s","tool":"a","duration_ms":5})", false},  // no project
      {R"({"id":"1","timestamp":"t","session_id":"s","tool":"a","project":"/p","project_path":"/p","duration_ms":5})", false},
      {R"({"id":"1","id":"2","timestamp":"t","session_id":"s","tool":"a","project":"/p","duration_ms":5})", false},
      {R"({"id":"1","timestamp":"t","session_id":"s","tool":"a","project":"/p","duration_ms":-5})", false},
      {R"({"id":"1","timestamp":"t","session_id":"s","tool":"a","project":"/p","duration_ms":1.5})", false},
      {R"({"id":"1","timestamp":"t","session_id":"s","tool":"a","project":"/p","duration_ms":5,"hash":null})", false},
      {R"({"id":1,"timestamp":"t","session_id":"s","tool":"a","project":"/p","duration_ms":5})", false},
      {R"([1,2])", false},
      {"", false},
      {"   ", false},
      {R"({"id":"1","timestamp":"t","session_id":"s","tool":"a","project":"/p","duration_ms":5} {})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_audit_view(c.line).has_value(), c.reads) << c.line;
}

TEST(AuditView, LinesOfALogText) {
  struct Case {
    std::string text;
    size_t keep;
    uint64_t lines;
    std::vector<std::string> last;
  };
  // lines counts every line, a final line end adding none, while last keeps the latest keep of
  // them. A CR is dropped only before a line feed, so "a\r" keeps it. A byte cut from its
  // character makes the whole text count as empty, and 100000-byte lines are kept whole.
  const Case cases[] = {
      {"a\r\n\nb", 5, 3, {"a", "", "b"}},
      {"a\n", 5, 1, {"a"}},
      {"a\r", 5, 1, {"a\r"}},
      {"", 5, 0, {}},
      {"a\nb\nc\n", 2, 3, {"b", "c"}},    // only the last ones are kept
      {"a\nb\nc", 0, 3, {}},              // counted, none kept
      {"a\n\xC3\n\xA9\n", 5, 0, {}},   // a character cut by a line end is no UTF-8
      {std::string(100000, 'x') + "\r\n" + std::string(100000, 'y'), 1, 2, {std::string(100000, 'y')}},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    test::write_text(dir / "audit.log", c.text);
    AuditLogTail tail = read_audit_log_tail(dir / "audit.log", c.keep);
    EXPECT_EQ(tail.lines, c.lines);
    EXPECT_EQ(std::vector<std::string>(tail.last.begin(), tail.last.end()), c.last);
  }
}

}  // namespace
}  // namespace tavrin::portal
