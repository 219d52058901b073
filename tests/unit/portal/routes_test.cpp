// The route table: which paths are routes, the method refusals and the `:id` segment.
#include <gtest/gtest.h>

#include "portal/routes.h"
#include "portal_fixture.h"

namespace tavrin::portal {
namespace {

ApiRequest get(std::string path, std::string query = "") {
  return ApiRequest{"GET", std::move(path), std::move(query), "", ""};
}

TEST_F(PortalHome, EveryGetRouteAnswersWithItsEnvelope) {
  const char* routes[] = {"/api/v1/auth/sso/check", "/api/v1/dev/stats", "/api/v1/dev/projects",
                          "/api/v1/dev/projects/p1/context", "/api/v1/dev/projects/p1/agents",
                          "/api/v1/dev/machines", "/api/v1/dev/memory/search", "/api/v1/dev/hubs",
                          "/api/v1/admin/stats", "/api/v1/admin/audit"};
  for (const char* path : routes) {
    SCOPED_TRACE(path);
    auto reply = answer_api_request(state(), get(path, "email=a@b"));
    ASSERT_TRUE(reply);
    nlohmann::ordered_json body = json_of(*reply);
    EXPECT_EQ(body.begin().key(), "ok");
    EXPECT_EQ(body["ok"], true);
    EXPECT_TRUE(body.contains("data"));
  }
  auto head = answer_api_request(state(), ApiRequest{"HEAD", "/api/v1/health", "", "", ""});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
}

TEST_F(PortalHome, PathsOutsideTheTableGoToTheStaticFiles) {
  for (const char* path : {"/", "/index.html", "/api/v1", "/api/v1/unknown", "/api/v1/health/",
                           "/api/v1/%68ealth", "/api/v1/dev/projects//context",
                           "/api/v1/dev/projects/a/b/context", "/API/V1/HEALTH"}) {
    EXPECT_FALSE(answer_api_request(state(), get(path))) << path;
  }
}

TEST_F(PortalHome, MethodsARouteDoesNotServeAre405) {
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  };
  const Case cases[] = {
      {"POST", "/api/v1/health", "GET,HEAD"},
      {"DELETE", "/api/v1/dev/hubs", "GET,HEAD,POST"},
      {"GET", "/api/v1/dev/hubs/sync", "POST"},
      {"PUT", "/api/v1/dev/projects/x/agents", "GET,HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = answer_api_request(state(), ApiRequest{c.method, c.path, "", "", ""});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 405);
    EXPECT_EQ(reply->body, "");
    ASSERT_EQ(reply->headers.size(), 1u);
    EXPECT_EQ(reply->headers[0], (std::pair<std::string, std::string>{"Allow", c.allow}));
  }
  EXPECT_TRUE(reads_json_body("POST", "/api/v1/dev/hubs"));
  EXPECT_TRUE(reads_json_body("POST", "/api/v1/dev/hubs/sync"));
  EXPECT_FALSE(reads_json_body("GET", "/api/v1/dev/hubs"));
  EXPECT_FALSE(reads_json_body("POST", "/api/v1/health"));
}

TEST_F(PortalHome, IdSegmentIsPercentDecodedAndMustBeUtf8) {
  auto reply = answer_api_request(state(), get("/api/v1/dev/projects/a%2Fb%20c/context"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(json_of(*reply)["data"]["project_id"], "a/b c");
  auto bad = answer_api_request(state(), get("/api/v1/dev/projects/%FF/context"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_TRUE(bad->body.starts_with("Invalid URL: ")) << bad->body;
}

TEST_F(PortalHome, UnreadableQueriesAreRefusedByTheFramework) {
  struct Case {
    const char* path;
    const char* query;
    const char* body;
  };
  const Case cases[] = {
      {"/api/v1/admin/audit", "limit=word",
       "Failed to deserialize query string: invalid value for field `limit`: invalid digit found in string"},
      {"/api/v1/dev/memory/search", "limit=-1",
       "Failed to deserialize query string: invalid value for field `limit`: invalid digit found in string"},
      {"/api/v1/auth/sso/check", "", "Failed to deserialize query string: missing field `email`"},
  };
  for (const Case& c : cases) {
    auto reply = answer_api_request(state(), get(c.path, c.query));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(reply->body, c.body);
  }
}

}  // namespace
}  // namespace tavrin::portal
