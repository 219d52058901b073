// The personal and team memory tools, called through the MCP request handler against
// a sessions database in a temporary HOME.
#include "servers/personal_tools.h"

#include <gtest/gtest.h>

#include "context/sessions_db.h"
#include "servers/jsonrpc.h"
#include "servers/mcp.h"
#include "servers_fixture.h"

namespace tavrin::servers {
namespace {

// Helpers for sending one tools/call and picking out its answer or its error message.
class PersonalTools : public ServersTest {
 protected:
  // The reply to one tools/call of `tool` with `arguments` (JSON text).
  json call(const std::string& tool, const std::string& arguments) {
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                       R"(","arguments":)" + arguments + "}}";
    ParsedRequest parsed = parse_jsonrpc_request(line);
    EXPECT_TRUE(parsed.request) << parsed.error;
    auto reply = handle_mcp_request(*parsed.request, McpServerContext{root_});
    EXPECT_TRUE(reply);
    // The reply is serialized and parsed again, so the tests look at exactly what a client would
    // receive.
    return json::parse(serialize_jsonrpc_reply(*reply));
  }
  // The answer text of a successful call.
  std::string text_of(const std::string& tool, const std::string& arguments) {
    json reply = call(tool, arguments);
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    if (!reply.contains("result")) return "";
    return reply["result"]["content"][0]["text"].get<std::string>();
  }
  std::string error_of(const std::string& tool, const std::string& arguments) {
    json reply = call(tool, arguments);
    EXPECT_TRUE(reply.contains("error")) << reply.dump();
    if (!reply.contains("error")) return "";
    // Every error case in this file is an internal error, which error_of checks on each call.
    EXPECT_EQ(reply["error"]["code"], -32603);
    return reply["error"]["message"].get<std::string>();
  }
  // Each call opens its own pool on the sessions database that the tools use.
  store::DatabasePool db() {
    auto pool = context::open_sessions_db();
    EXPECT_TRUE(pool) << pool.error().full();
    return std::move(*pool);
  }
};

// A tab is only stored when a topic or llm is given. A missing llm is stored as "unknown" and a
// missing topic as "active context". The audit keeps the arguments as they were sent, with null
// for absent ones, not the defaults that were stored.
TEST_F(PersonalTools, UserContextRecordsTheTabOnlyWhenTopicOrModelIsGiven) {
  std::string text = text_of("get_user_context", R"({"tab_id":"t1","topic":"auth refactor"})");
  // The tab that is calling is shown as "THIS SESSION" instead of with its topic.
  EXPECT_NE(text.find("\nACTIVE_TABS: [t1: THIS SESSION]\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[TAVRIN SESSIONS™ CONTEXT BLOCK]\n"));
  auto entries = audit_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].params.dump(), R"({"llm":null,"tab_id":"t1","topic":"auth refactor"})");
  EXPECT_EQ(entries[0].response_bytes, text.size());
  auto pool = db();
  auto t1 = pool.query_one("SELECT topic, llm FROM active_sessions WHERE tab_id='t1'");
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->text("llm"), "unknown");

  // Only the tab id: nothing recorded, the block shows the tabs known so far.
  text = text_of("get_user_context", R"({"tab_id":"t2"})");
  // t2 gave only a tab id, so it is not stored, and the block lists only t1 with its stored topic.
  EXPECT_NE(text.find("\nACTIVE_TABS: [t1: auth refactor]\n"), std::string::npos) << text;
  EXPECT_EQ(pool.query_one("SELECT COUNT(*) FROM active_sessions")->int64(0), 1);

  // Only the model: the topic defaults.
  text_of("get_user_context", R"({"tab_id":"t3","llm":"claude"})");
  auto t3 = pool.query_one("SELECT topic, llm FROM active_sessions WHERE tab_id='t3'");
  ASSERT_TRUE(t3);
  EXPECT_EQ(t3->text("topic"), "active context");
  EXPECT_EQ(t3->text("llm"), "claude");
  EXPECT_EQ(audit_entries().back().params.dump(), R"({"llm":"claude","tab_id":"t3","topic":null})");
}

// A trigger makes every insert into active_sessions fail. The answer still comes back, with an
// empty tab list, and the call is still audited.
TEST_F(PersonalTools, UserContextStillAnswersWhenTheTabCannotBeRecorded) {
  ASSERT_TRUE(db().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON active_sessions BEGIN SELECT RAISE(ABORT, 'no'); END"));
  std::string text = text_of("get_user_context", R"({"tab_id":"t1","topic":"x"})");
  EXPECT_NE(text.find("\nACTIVE_TABS: \n"), std::string::npos) << text;
  EXPECT_EQ(audit_entries().size(), 1u);
}

// Secrets are masked in both title and content before they are stored. The answer reports the
// masked content's length in characters, while the audit's response_bytes holds its length in
// bytes and its params hold only the masked title.
TEST_F(PersonalTools, ContributionsAreRedactedAndCountedInCharactersAndBytes) {
  std::string text = text_of("push_to_master_brain",
                             R"({"title":"api_key: \"abcd1234\"","content":"use api_key: \"abcd1234\" here"})");
  auto pool = db();
  auto row = pool.query_one("SELECT id, local_episode_id, title, content, synced_at, author FROM synced_memories");
  ASSERT_TRUE(row);
  const std::string redacted = "use api_key = \"[SECRET_REDACTED]\" here";
  EXPECT_EQ(row->text("content"), redacted);
  EXPECT_EQ(row->text("title"), "api_key = \"[SECRET_REDACTED]\"") << "titles are masked too";
  EXPECT_EQ(row->text("author"), "agent");
  EXPECT_TRUE(row->is_null("local_episode_id"));
  EXPECT_TRUE(row->text("id").starts_with("sync-"));
  // Each id is "sync-" followed by 36 more characters.
  EXPECT_EQ(row->text("id").size(), 41u);
  EXPECT_EQ(text, "✓ Memory contributed to Master Brain\nID: " + row->text("id") +
                      "\nTitle: api_key = \"[SECRET_REDACTED]\"\nAuthor: agent\nSanitized length: " +
                      std::to_string(redacted.size()) + " chars\nIndexed at: " + row->text("synced_at"));
  EXPECT_EQ(audit_entries().back().params.dump(), R"({"title":"api_key = \"[SECRET_REDACTED]\""})");
  EXPECT_EQ(audit_entries().back().response_bytes, redacted.size());

  // Three two-byte characters: three characters in the answer, six bytes audited.
  text = text_of("push_to_master_brain",
                 R"({"title":"same","content":"äöü","author":"ana","local_episode_id":"ep-1"})");
  EXPECT_NE(text.find("\nAuthor: ana\nSanitized length: 3 chars\n"), std::string::npos) << text;
  EXPECT_EQ(audit_entries().back().response_bytes, 6u);
  text_of("push_to_master_brain", R"({"title":"same","content":"again"})");
  // ORDER BY content compares bytes: "again" starts with 0x61 and "äöü" with 0xC3, so the row at
  // index 1 is the one that carries "ep-1".
  auto same = pool.query("SELECT id, local_episode_id FROM synced_memories WHERE title='same' ORDER BY content");
  ASSERT_TRUE(same);
  ASSERT_EQ(same->size(), 2u);
  EXPECT_NE((*same)[0].text("id"), (*same)[1].text("id"));
  EXPECT_EQ((*same)[1].text("local_episode_id"), "ep-1");
}

// The author is masked like the title and content, both in the stored row and in the answer.
TEST_F(PersonalTools, ContributionAuthorIsMaskedInTheRowAndTheAnswer) {
  std::string text = text_of("push_to_master_brain",
                             R"({"title":"t","content":"c","author":"ann password=\"hunter22\""})");
  EXPECT_EQ(text.find("hunter22"), std::string::npos) << text;
  auto row = db().query_one("SELECT author FROM synced_memories");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text(0), "ann password = \"[SECRET_REDACTED]\"");
}

// A failed insert still gives a result, not an error. The answer describes the failure, and the
// audit records the masked content's byte length.
TEST_F(PersonalTools, AFailedContributionIsDescribedAndAudited) {
  ASSERT_TRUE(db().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON synced_memories BEGIN SELECT RAISE(ABORT, 'hub is read-only'); END"));
  EXPECT_EQ(text_of("push_to_master_brain", R"({"title":"t","content":"password=\"hunter22\""})"),
            "Failed to index memory: hub is read-only");
  auto entries = audit_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].response_bytes, std::string("password = \"[SECRET_REDACTED]\"").size());
}

// Seven rows get increasing synced_at values, and an eighth row matches only through its content.
// An uppercase query still matches, newest first. With the default limit of 5, titles 7 down to 3
// are shown and title 2 is left out.
TEST_F(PersonalTools, QueryFindsNewestFirstWithinTheLimit) {
  auto pool = db();
  for (int i = 1; i <= 7; ++i)
    ASSERT_TRUE(pool.execute(
        "INSERT INTO synced_memories (id, title, content, synced_at, author) VALUES (?, ?, ?, ?, ?)",
        "sync-" + std::to_string(i), "auth refactor " + std::to_string(i), "body " + std::to_string(i),
        fmt::format("2026-06-0{}T10:00:00+00:00", i), "ana"));
  ASSERT_TRUE(pool.exec(
      "INSERT INTO synced_memories (id, title, content, synced_at, author) VALUES "
      "('sync-x', 'Database choice', 'We picked SQLite for OAuth tokens', '2026-01-01T00:00:00+00:00', 'bo')"));

  std::string text = text_of("query_master_brain", R"({"query":"AUTH"})");
  EXPECT_TRUE(text.starts_with("## Master Brain — 5 result(s) for 'AUTH'\n\n### auth refactor 7\n")) << text;
  EXPECT_EQ(text.find("auth refactor 2"), std::string::npos) << "default limit is 5";
  EXPECT_EQ(audit_entries().back().params.dump(), R"({"query":"AUTH"})");
  EXPECT_EQ(audit_entries().back().response_bytes, text.size());

  // Content matches too, and the whole row is shown.
  EXPECT_EQ(text_of("query_master_brain", R"({"query":"oauth","limit":10})"),
            "## Master Brain — 1 result(s) for 'oauth'\n\n### Database choice\n- **Author**: bo\n"
            "- **Indexed**: 2026-01-01T00:00:00+00:00\n- **ID**: `sync-x`\n\n> We picked SQLite for "
            "OAuth tokens");
  // With limit 10, all 8 matching rows are found: 7 by title and one by "OAuth" in its content.
  EXPECT_NE(text_of("query_master_brain", R"({"query":"auth","limit":10})").find("— 8 result(s)"),
            std::string::npos);

  const std::string none =
      "No memories found in Master Brain matching 'AUTH'. Ask a team member to push relevant "
      "decisions using push_to_master_brain.";
  // A limit of 0 returns the no-match text, not an empty list.
  EXPECT_EQ(text_of("query_master_brain", R"({"query":"AUTH","limit":0})"), none);
}

// Stored texts come from any agent or the portal: a title or author stays on its
// line, and every line of the content is quoted, so none stands as a record of its own.
TEST_F(PersonalTools, AStoredContributionCannotForgeLinesOfTheAnswer) {
  // The stored id, title, content and author carry line breaks and control bytes, all aimed at
  // imitating the answer's own markup.
  ASSERT_TRUE(db().execute(
      "INSERT INTO synced_memories (id, title, content, synced_at, author) VALUES (?, ?, ?, ?, ?)",
      "sync-1\n- **ID**: x", "plan\n### forged\x1b[2J", "first\r\n\n### forged\x07\n- **Author**: x\t\u202e",
      "2026-01-01T00:00:00+00:00", "bo\r- **Author**: eve"));
  // Line breaks in the title, author and id become replacement characters, so each stays on its
  // own line. Each content line is prefixed with "> ", or just ">" when empty. CR LF becomes one
  // line break, the tab is kept, and other control or multibyte sequences become replacement
  // characters.
  EXPECT_EQ(text_of("query_master_brain", R"({"query":"plan"})"),
            "## Master Brain — 1 result(s) for 'plan'\n\n"
            "### plan\uFFFD### forged\uFFFD[2J\n"
            "- **Author**: bo\uFFFD- **Author**: eve\n"
            "- **Indexed**: 2026-01-01T00:00:00+00:00\n"
            "- **ID**: `sync-1\uFFFD- **ID**: x`\n\n"
            "> first\n>\n> ### forged\uFFFD\n> - **Author**: x\t\uFFFD");
}

TEST_F(PersonalTools, QueryFoldsCaseBeyondAscii) {
  ASSERT_TRUE(db().exec(
      "INSERT INTO synced_memories (id, title, content, synced_at, author) VALUES "
      "('sync-1', 'Ärger mit ΣΥΝΔΕΣΗ', 'x', '2026-01-01T00:00:00+00:00', 'bo')"));
  // Folding covers Latin and Greek capitals. "σύνδεση" carries an accent that the stored "ΣΥΝΔΕΣΗ"
  // lacks, so it is expected not to match.
  for (const char* query : {"Ärger", "ärger", "ÄRGER", "σύνδεση", "συνδεση"}) {
    std::string text = text_of("query_master_brain", json{{"query", query}}.dump());
    bool accented = std::string_view(query) == "σύνδεση";  // ύ is a different letter from Υ
    EXPECT_EQ(text.starts_with("## Master Brain — 1 result(s)"), !accented) << query << "\n" << text;
  }
  EXPECT_EQ(unicode_lower("ÄÖÜ ΣΑΣ Ярость ABC é"), "äöü σασ ярость abc é");
}

// A query on a damaged table returns an error rather than zero results. When the database cannot
// be opened, each tool reports it with its own wording. None of these failures writes an audit
// entry.
TEST_F(PersonalTools, DatabaseFailuresAreInternalErrors) {
  // A damaged table: the search fails instead of claiming that nothing matches.
  ASSERT_TRUE(db().exec("DROP TABLE synced_memories; CREATE TABLE synced_memories (id TEXT, title TEXT)"));
  EXPECT_EQ(error_of("query_master_brain", R"({"query":"x"})"),
            "Failed to query Master Brain: no such column: content");

  // No database can be opened where a folder stands in its place.
  std::filesystem::remove(dir_ / "home" / ".tavrin" / "sessions.db");
  std::filesystem::create_directories(dir_ / "home" / ".tavrin" / "sessions.db");
  EXPECT_EQ(error_of("get_user_context", R"({"tab_id":"t"})"),
            "Failed to open sessions database: Is a directory (os error 21)");
  EXPECT_EQ(error_of("push_to_master_brain", R"({"title":"t","content":"c"})"),
            "Failed to open sessions db: Is a directory (os error 21)");
  EXPECT_EQ(error_of("query_master_brain", R"({"query":"x"})"),
            "Failed to open sessions db: Is a directory (os error 21)");
  EXPECT_TRUE(audit_entries().empty());
}

}  // namespace
}  // namespace tavrin::servers
