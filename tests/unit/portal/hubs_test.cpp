// Team hubs on sessions.db: registration without the token ever coming back, redacted
// contributions, and the replies when the database cannot be used.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "context/sessions_db.h"
#include "portal/hubs.h"
#include "portal_fixture.h"

namespace tavrin::portal {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

class Hubs : public PortalHome {
 protected:
  store::DatabasePool db() {
    auto pool = context::open_sessions_db_at(data_dir() / "sessions.db");
    EXPECT_TRUE(pool) << pool.error().full();
    return std::move(*pool);
  }
};

TEST_F(Hubs, RegisteredHubComesBackWithoutItsToken) {
  EXPECT_EQ(json_of(list_hubs(state()))["data"].dump(), "[]");  // the open creates the file

  HttpReply created =
      create_hub(state(), {"acme.example", "https://hub.acme.example/api/v1", "tok-SECRET-1"});
  EXPECT_EQ(created.body.find("tok-SECRET-1"), std::string::npos);
  ordered_json hub = json_of(created)["data"];
  std::string id = hub["id"];
  EXPECT_TRUE(id.starts_with("hub-") && id.size() == 40) << id;
  EXPECT_EQ(hub["active"], true);
  std::vector<std::string> keys;
  for (auto& [k, v] : hub.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "domain", "endpoint_url", "active", "created_at"}));

  HttpReply listed = list_hubs(state());
  EXPECT_EQ(listed.body.find("tok-SECRET-1"), std::string::npos);
  ASSERT_EQ(json_of(listed)["data"].size(), 1u);
  EXPECT_EQ(json_of(listed)["data"][0], hub);
  // The token is kept, for the hub's own use.
  EXPECT_EQ(db().query_one("SELECT access_token FROM corporate_hubs")->text(0), "tok-SECRET-1");
}

// The address is kept whole for the hub's own use; every reply shows it masked.
TEST_F(Hubs, EndpointPasswordAndTokenAreMaskedInEveryReply) {
  const std::string token = "ghp_" + std::string(36, 'x');
  const std::string url = "https://svc:pw-9@hub.example/x?token=" + token;
  HttpReply created = create_hub(state(), {"hub.example", url, "tok"});
  HttpReply listed = list_hubs(state());
  const std::string masked = "https://[USER]:[PASSWORD_REDACTED]@hub.example/x?token=[GITHUB_TOKEN_REDACTED]";
  EXPECT_EQ(json_of(created)["data"]["endpoint_url"], masked);
  ASSERT_EQ(json_of(listed)["data"].size(), 1u);
  EXPECT_EQ(json_of(listed)["data"][0]["endpoint_url"], masked);
  for (const HttpReply* reply : {&created, &listed}) {
    EXPECT_EQ(reply->body.find("pw-9"), std::string::npos) << reply->body;
    EXPECT_EQ(reply->body.find(token), std::string::npos) << reply->body;
  }
  EXPECT_EQ(db().query_one("SELECT endpoint_url FROM corporate_hubs")->text(0), url);
}

// A token in the address's query or fragment is shown masked too, whatever its shape;
// the other parameters stay, and the stored address is whole.
TEST_F(Hubs, EndpointQueryTokensAreMaskedInEveryReply) {
  const std::string url =
      "https://hub.example/api/v1?access_token=hubTok42&team=core&api_key=k9&Sig=abc%2F1"
      "&tokenizer=bpe#token=frag7";
  const std::string masked =
      "https://hub.example/api/v1?access_token=[SECRET_REDACTED]&team=core"
      "&api_key=[SECRET_REDACTED]&Sig=[SECRET_REDACTED]&tokenizer=bpe#token=[SECRET_REDACTED]";
  HttpReply created = create_hub(state(), {"hub.example", url, "tok"});
  HttpReply listed = list_hubs(state());
  EXPECT_EQ(json_of(created)["data"]["endpoint_url"], masked);
  ASSERT_EQ(json_of(listed)["data"].size(), 1u);
  EXPECT_EQ(json_of(listed)["data"][0]["endpoint_url"], masked);
  for (const HttpReply* reply : {&created, &listed}) {
    for (const char* secret : {"hubTok42", "k9", "abc%2F1", "frag7"})
      EXPECT_EQ(reply->body.find(secret), std::string::npos) << secret << " in " << reply->body;
  }
  EXPECT_EQ(db().query_one("SELECT endpoint_url FROM corporate_hubs")->text(0), url);
}

TEST_F(Hubs, ContributionIsStoredRedacted) {
  std::string content = "deploy with api_key = \"sk-live-0123456789abcdef\" tonight";
  HttpReply reply = sync_milestone(state(), {"hub-not-registered", std::nullopt, "Deploy", content, "ann"});
  EXPECT_EQ(reply.body.find("0123456789abcdef"), std::string::npos);
  ordered_json data = json_of(reply)["data"];
  std::string id = data["synced_memory_id"];
  EXPECT_TRUE(id.starts_with("sync-")) << id;
  EXPECT_EQ(data["status"], "CONTRIBUTED_AND_INDEXED");

  auto row = db().query_one(
      "SELECT local_episode_id, title, content, author FROM synced_memories WHERE id = ?", id);
  ASSERT_TRUE(row) << row.error().full();
  EXPECT_TRUE(row->is_null(0));
  EXPECT_EQ(row->text(1), "Deploy");
  std::string stored = row->text(2);
  EXPECT_EQ(stored.find("0123456789abcdef"), std::string::npos) << stored;
  EXPECT_EQ(data["sanitized_length"], stored.size());
  EXPECT_EQ(row->text(3), "ann");

  json_of(sync_milestone(state(), {"h", "ep-7", "t", "plain", "bo"}));
  EXPECT_EQ(db().query_one("SELECT local_episode_id FROM synced_memories WHERE author = 'bo'")->text(0),
            "ep-7");
}

TEST_F(Hubs, UnusableDatabase) {
  // A regular file where the data folder should be: the database cannot be opened.
  test::write_text(data_dir(), "not a folder");
  ordered_json demo = json_of(list_hubs(state()))["data"];
  ASSERT_EQ(demo.size(), 1u);
  EXPECT_TRUE(demo[0]["id"].get<std::string>().starts_with("hub-"));
  EXPECT_EQ(demo[0]["created_at"], "2026-06-09T08:00:00Z");
  EXPECT_EQ(create_hub(state(), {"d", "e", "t"}).status, 500);
  EXPECT_EQ(create_hub(state(), {"d", "e", "t"}).body, "");
  EXPECT_EQ(sync_milestone(state(), {"h", std::nullopt, "t", "c", "a"}).status, 500);
}

TEST_F(Hubs, FailedInsertAnswersTheErrorObject) {
  ASSERT_TRUE(db().exec("DROP TABLE synced_memories; CREATE TABLE synced_memories (id TEXT)"));
  HttpReply reply = sync_milestone(state(), {"h", std::nullopt, "t", "c", "a"});
  ordered_json body = json_of(reply, 400);
  EXPECT_EQ(body.begin().key(), "error");
  EXPECT_EQ(body["ok"], false);
  EXPECT_NE(body["error"].get<std::string>().find("local_episode_id"), std::string::npos);
}


// Put together at run time, so that no whole credential stands in the source.
std::string repeat_of(std::string_view alphabet, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += alphabet[(i * 7) % alphabet.size()];
  return out;
}

// Every text of a contribution is stored, and shown to the hub's readers: the title and
// the author are masked as the content is.
TEST_F(Hubs, ContributionTitleAndAuthorAreMaskedToo) {
  struct Case {
    const char* name;
    std::string secret;  // the part that must not be stored
    std::string text;    // a title or author holding it
  };
  const std::string token = "gh" "p_" + repeat_of("aB3dE5fG7hJ9kLmN0pQrS2tUvW4xYz", 36);
  const std::string key_id = "AKIA" + repeat_of("QWERTY234567UIOPASDF", 16);
  const Case cases[] = {
      {"source-host token", token, "rotate " + token},
      {"quoted password", "Tr0ub4dor-horse", R"(db password="Tr0ub4dor-horse")"},
      {"cloud key id", key_id, key_id + " leaked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = sync_milestone(state(), {"h", std::nullopt, c.text, "body", c.text});
    std::string id = json_of(reply)["data"]["synced_memory_id"];
    auto row = db().query_one("SELECT title, author FROM synced_memories WHERE id = ?", id);
    ASSERT_TRUE(row) << row.error().full();
    for (int col : {0, 1}) {
      EXPECT_EQ(row->text(col).find(c.secret), std::string::npos) << row->text(col);
      EXPECT_NE(row->text(col).find("REDACTED"), std::string::npos) << row->text(col);
    }
  }
}

// Many writers at once wait their turn; a store that stays locked past the write limit
// is answered with the error object, and nothing is written.
TEST_F(Hubs, StoreLockedPastTheLimitIsAnsweredWithTheErrorObject) {
  (void)db();  // the schema is in place
  auto holder = store::Connection::open(data_dir() / "sessions.db");
  ASSERT_TRUE(holder) << holder.error().full();
  PortalState limited = state();
  limited.hub_write_limit = std::chrono::milliseconds(300);
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
  for (const HttpReply& reply : {sync_milestone(limited, {"h", std::nullopt, "t", "c", "a"}),
                                 create_hub(limited, {"d", "e", "t"})}) {
    EXPECT_EQ(json_of(reply, 503).dump(), R"({"error":"database is locked","ok":false})");
  }
  ASSERT_TRUE(holder->exec("COMMIT"));
  EXPECT_EQ(db().query_one("SELECT count(*) FROM synced_memories")->int64(0), 0);
  json_of(sync_milestone(limited, {"h", std::nullopt, "t", "c", "a"}));
  EXPECT_EQ(db().query_one("SELECT count(*) FROM synced_memories")->int64(0), 1);
}

}  // namespace
}  // namespace tavrin::portal
