// The pieces of the cloud login that decide what is sent where and what is shown.
#include <gtest/gtest.h>

#include "portal/cloud_login.h"

namespace tavrin::portal {
namespace {

TEST(CloudSettings, EndpointsAreHttpsOrLoopbackHttp) {
  struct Case {
    const char* value;
    const char* accepted;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://identitytoolkit.googleapis.com", "https://identitytoolkit.googleapis.com"},
      {"https://firestore.example:8443/", "https://firestore.example:8443"},
      {"http://127.0.0.1:9099", "http://127.0.0.1:9099"},
      {"http://localhost:8080//", "http://localhost:8080"},
      {"http://[::1]:1", "http://[::1]:1"},
      {"http://auth.example.com", nullptr},
      {"http://127.0.0.1.example.com", nullptr},
      {"ftp://localhost", nullptr},
      {"auth.example.com", nullptr},
      {"https://", nullptr},
      {"https://host/path", nullptr},
      {"https://user@host", nullptr},
      {"https://host?x=1", nullptr},
  };
  for (const Case& c : cases) {
    auto got = checked_endpoint("TAVRIN_AUTH_ENDPOINT", c.value);
    if (c.accepted) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().message();
      EXPECT_EQ(*got, c.accepted);
    } else {
      ASSERT_FALSE(got) << c.value;
      // Every refusal begins with the variable's name and a space, which tells the user which
      // setting is wrong.
      EXPECT_TRUE(got.error().message().starts_with("TAVRIN_AUTH_ENDPOINT ")) << got.error().message();
    }
  }
}

TEST(CloudLogin, PathSegmentsArePercentEncoded) {
  EXPECT_EQ(percent_encode_segment("user-42_a.b~c"), "user-42_a.b~c");
  // Characters outside letters, digits and -_.~ become %XX per byte in capitals, the slash
  // included, so "../x" stays one segment and é becomes its two UTF-8 bytes.
  EXPECT_EQ(percent_encode_segment("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(percent_encode_segment("../x"), "..%2Fx");
  EXPECT_EQ(percent_encode_segment("é"), "%C3%A9");
}

TEST(CloudLogin, ErrorMessagesAndHints) {
  EXPECT_EQ(extract_error_message(R"({"error":{"code":400,"message":"EMAIL_NOT_FOUND"}})"), "EMAIL_NOT_FOUND");
  // A message is taken from a string at error.message in an object. A number there, a string
  // error, text that is not JSON or a top-level array give nothing.
  EXPECT_EQ(extract_error_message(R"({"error":{"message":5}})"), std::nullopt);
  EXPECT_EQ(extract_error_message(R"({"error":"x"})"), std::nullopt);
  EXPECT_EQ(extract_error_message("not json"), std::nullopt);
  EXPECT_EQ(extract_error_message(R"([{"error":{"message":"X"}}])"), std::nullopt);

  const std::string portal = "https://accounts.example";
  EXPECT_EQ(sign_in_hint("EMAIL_NOT_FOUND", portal),
            "No account found with this email. Register first at https://accounts.example.");
  EXPECT_EQ(sign_in_hint("INVALID_PASSWORD", portal),
            "Wrong password. Try resetting it via https://accounts.example.");
  EXPECT_EQ(sign_in_hint("USER_DISABLED", portal), "This account has been disabled by the administrator.");
  EXPECT_EQ(sign_in_hint("INVALID_LOGIN_CREDENTIALS", portal), "Invalid email or password combination.");
  EXPECT_TRUE(sign_in_hint("API_KEY_INVALID", portal).starts_with("API key rejected."));
  // Codes are matched exactly, so a known code in other case falls through to the generic hint.
  EXPECT_EQ(sign_in_hint("Invalid_Password", portal), "Check Firebase Console for account status.");
}

}  // namespace
}  // namespace tavrin::portal
