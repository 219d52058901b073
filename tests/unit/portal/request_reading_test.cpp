// Query strings and JSON bodies as the portal reads them, with the framework's refusals.
#include <gtest/gtest.h>

#include "portal/json_body.h"
#include "portal/query_string.h"

namespace tavrin::portal {
namespace {

TEST(QueryString, SearchQueryCases) {
  struct Case {
    const char* query;
    std::optional<std::string> q;
    std::optional<uint32_t> limit;
    const char* error;  // nullptr: read
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, nullptr},
      {"q=two%20words&limit=7", "two words", 7u, nullptr},
      {"q=a+b%2Bc&other=1&other=2", "a b+c", std::nullopt, nullptr},  // unknown keys ignored
      {"limit=%2B12", std::nullopt, 12u, nullptr},                   // "+12"
      {"limit=4294967295", std::nullopt, 4294967295u, nullptr},
      {"q=%zz%4", "%zz%4", std::nullopt, nullptr},  // malformed escapes stay as written
      {"q=%FF", "\xEF\xBF\xBD", std::nullopt, nullptr},
      {"&&q=x&", "x", std::nullopt, nullptr},
      {"q", "", std::nullopt, nullptr},
      {"limit=-1", {}, {}, "invalid value for field `limit`: invalid digit found in string"},
      {"limit=ten", {}, {}, "invalid value for field `limit`: invalid digit found in string"},
      {"limit=", {}, {}, "invalid value for field `limit`: cannot parse integer from empty string"},
      {"limit=+", {}, {}, "invalid value for field `limit`: invalid digit found in string"},
      {"limit=4294967296", {}, {}, "invalid value for field `limit`: number too large to fit in target type"},
      {"q=a&q=b", {}, {}, "duplicate field `q`"},
      {"limit=1&limit=1", {}, {}, "duplicate field `limit`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = read_search_query(c.query);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->q, c.q);
    EXPECT_EQ(got->limit, c.limit);
  }
}

TEST(QueryString, SsoCheckQueryNeedsExactlyOneEmail) {
  EXPECT_EQ(read_sso_check_query("email=A%40b.example&x=1")->email, "A@b.example");
  EXPECT_EQ(read_sso_check_query("email=")->email, "");
  EXPECT_EQ(read_sso_check_query("mail=x").error().message(), "missing field `email`");
  EXPECT_EQ(read_sso_check_query("email=a&email=b").error().message(), "duplicate field `email`");
}

ApiRequest post(std::string content_type, std::string body) {
  return ApiRequest{"POST", "/api/v1/dev/hubs", "", std::move(content_type), std::move(body)};
}

TEST(JsonBody, RefusalsCarryTheFrameworkStatusAndText) {
  struct Case {
    const char* content_type;
    const char* body;
    int status;
    const char* text_start;
  };
  const Case cases[] = {
      {"application/x-www-form-urlencoded", "domain=a", 415,
       "Expected request with `Content-Type: application/json`"},
      {"", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"text/json", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{\"domain\":", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "{} x", 400, "Failed to parse the request body as JSON: trailing"},
      {"application/json", "{\"domain\":\"a\",\"endpoint_url\":\"b\"}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `access_token`"},
      {"application/json", "{\"domain\":1,\"endpoint_url\":\"b\",\"access_token\":\"c\"}", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `1`, "
       "expected a string"},
      {"application/json", "[]", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 0, expected "
       "struct CreateHubRequest"},
      {"application/json", "\"hub\"", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"hub\", "
       "expected struct CreateHubRequest"},
      {"application/json",
       "{\"domain\":\"a\",\"domain\":\"b\",\"endpoint_url\":\"b\",\"access_token\":\"c\"}", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `domain`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = read_create_hub_request(post(c.content_type, c.body));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_EQ(got.error().content_type, "text/plain; charset=utf-8");
    EXPECT_TRUE(got.error().body.starts_with(c.text_start)) << got.error().body;
  }
}

// A refused body is quoted by a short start only, however long the part that is wrong.
TEST(JsonBody, RefusalsQuoteAShortExcerpt) {
  const std::string digits(100'000, '9');
  const std::string text(100'000, 't');
  const std::pair<const char*, std::string> cases[] = {
      {"a body that is one huge number", digits},
      {"a huge number as a field", R"({"domain":)" + digits + "}"},
      {"a huge fraction as a field", R"({"domain":0.)" + digits + "}"},
      {"a huge text alone", "\"" + text + "\""},
      {"a huge text in a field of another type", R"({"domain":"a","endpoint_url":"b","access_token":"c","x":1})"
                                                 "garbage" + text},
      {"an unclosed huge text", R"({"domain":")" + text},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    auto got = read_create_hub_request(post("application/json", body));
    ASSERT_FALSE(got);
    EXPECT_LT(got.error().body.size(), 300u) << got.error().body.substr(0, 300);
  }
}

TEST(JsonBody, ReadsRecordsWhateverTheJsonTypeSpelling) {
  for (const char* type : {"application/json", "Application/JSON; charset=utf-8",
                           "application/vnd.api+json"}) {
    auto hub = read_create_hub_request(
        post(type, R"({"access_token":"t","endpoint_url":"","domain":"d","extra":[1]})"));
    ASSERT_TRUE(hub) << type << ": " << hub.error().body;
    EXPECT_EQ(hub->domain, "d");
    EXPECT_EQ(hub->endpoint_url, "");
    EXPECT_EQ(hub->access_token, "t");
  }
  auto with_null = read_sync_milestone_request(post(
      "application/json",
      R"({"hub_id":"h","local_episode_id":null,"title":"t","content":"c","author":"a"})"));
  ASSERT_TRUE(with_null) << with_null.error().body;
  EXPECT_EQ(with_null->local_episode_id, std::nullopt);
  auto with_episode = read_sync_milestone_request(post(
      "application/json",
      R"({"hub_id":"h","local_episode_id":"e1","title":"t","content":"c","author":"a"})"));
  ASSERT_TRUE(with_episode);
  EXPECT_EQ(with_episode->local_episode_id, "e1");
  auto missing = read_sync_milestone_request(post("application/json", R"({"title":"t"})"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().body.find("missing field `hub_id`"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::portal
