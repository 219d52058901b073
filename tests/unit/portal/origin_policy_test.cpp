// Which requests the portal serves: loopback Host names only, and cross-origin
// permission for loopback origins only.
#include <gtest/gtest.h>

#include "portal/origin_policy.h"

namespace tavrin::portal {
namespace {

TEST(OriginPolicy, HostHeaderMustNameLoopback) {
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost", true},          {"localhost:9090", true},   {"LocalHost:1", true},
      {"127.0.0.1", true},          {"127.0.0.1:65535", true},  {"[::1]:80", true},
      {"[::1]", true},              {"evil.test", false},       {"evil.test:9090", false},
      {"localhost.evil.test", false}, {"127.0.0.10", false},    {"127.0.0.1.nip.io", false},
      {"localhost:", false},        {"localhost:99999a", false}, {"", false},
      {"0.0.0.0:9090", false},      {"[::1]evil", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.allowed) << c.host;
}

TEST(OriginPolicy, OnlyLoopbackOriginsGetCrossOriginPermission) {
  struct Case {
    const char* origin;
    bool loopback;
  };
  const Case cases[] = {
      {"http://localhost:3000", true}, {"https://127.0.0.1", true}, {"http://[::1]:8080", true},
      {"http://evil.test", false},     {"null", false},             {"file://", false},
      {"http://localhost.evil.test", false}, {"ftp://localhost", false}, {"http://", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(is_loopback_origin(c.origin), c.loopback);
    RequestOrigin from{{"127.0.0.1:9090"}, std::string(c.origin)};
    auto refusal = refuse_foreign(from);
    EXPECT_EQ(refusal.has_value(), !c.loopback);
    if (refusal) {
      EXPECT_EQ(refusal->status, 403);
    }
    auto headers = cross_origin_headers(from);
    bool names_origin = false;
    for (auto& [name, value] : headers) {
      if (name == "Access-Control-Allow-Origin") names_origin = value == c.origin;
    }
    EXPECT_EQ(names_origin, c.loopback);
  }
}

TEST(OriginPolicy, HostIsCheckedBeforeAnythingElse) {
  EXPECT_FALSE(refuse_foreign({{"localhost:1"}, std::nullopt}));
  EXPECT_EQ(refuse_foreign({{}, std::nullopt})->status, 403);                       // no Host
  EXPECT_EQ(refuse_foreign({{"localhost", "evil.test"}, std::nullopt})->status, 403);  // two
  EXPECT_EQ(refuse_foreign({{"evil.test"}, "http://localhost"})->status, 403);
  auto plain = cross_origin_headers({{"localhost"}, std::nullopt});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].first, "Vary");
}

}  // namespace
}  // namespace tavrin::portal
