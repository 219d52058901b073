#include "store/echo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/console.h"
#include "common/excerpt.h"

namespace tavrin::store {
namespace {

const std::string kToken = "ghp_" + std::string("abcdefghijklmnopqrstuvwxyz0123456789");

bool has_control(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The secret must be gone from every echo, however the text around it would be cut,
// escaped or styled: the mask runs on the whole text first.
TEST(Echo, MasksBeforeItCutsOrQuotes) {
  struct Case {
    const char* name;
    std::string text;
    std::string secret;
  };
  const Case cases[] = {
      {"quoted value", R"(password="hunter2secret")", "hunter2"},
      {"value the cut would end inside", std::string(40, 'a') + R"( password="hunter2secretsecretsecret")",
       "hunter2"},
      {"token the cut would shorten", std::string(50, 'a') + " " + kToken, "abcdefghij"},
      {"token glued to an escape sequence", "\x1b[31m" + kToken, "abcdefghij"},
      {"value after a control character", "password:\t\"hunter2secret\"", "hunter2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& out : {shown_line(c.text), shown_excerpt(c.text), shown_quoted(c.text)}) {
      EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
      EXPECT_FALSE(has_control(out)) << out;
      // The marker shows (perhaps cut itself): the echo still says what stood there.
      EXPECT_TRUE(out.find("[SECRET_") != std::string::npos ||
                  out.find("[GITHUB_TOKEN") != std::string::npos)
          << out;
    }
  }
}

// A text longer than the window an excerpt is quoted from is masked as a window of
// it: a key block whose END line lies past the window is masked from its BEGIN line.
TEST(Echo, AKeyBlockThatRunsPastTheWindowIsMasked) {
  std::string key = "-----BEGIN RSA PRIVATE KEY-----\n";
  while (key.size() < kExcerptWindowBytes) key += "MIIEpAIBAAKCAQEA7xQ2Lm9Kd4Rt6Yb1Nm3Hs5Fg0Jx2Ae9Zq7Wc2Lp9Xv4Q\n";
  key += "-----END RSA PRIVATE KEY-----";
  for (const std::string& text : {"key: " + key, "key: " + key + " and more"}) {
    EXPECT_EQ(shown_excerpt(text), "key: [PRIVATE_KEY_REDACTED]");
    EXPECT_EQ(shown_quoted(text), "\"key: [PRIVATE_KEY_REDACTED]\"");
  }
}

TEST(Echo, ExcerptsAreShortAndQuotedOnce) {
  const std::string long_text(2'000'000, 'x');
  EXPECT_EQ(shown_excerpt(long_text), std::string(64, 'x') + "...");
  EXPECT_EQ(shown_quoted(long_text), "\"" + std::string(64, 'x') + "...\"");
  EXPECT_EQ(shown_quoted(R"(say "hi" \ bye)"), R"("say \"hi\" \\ bye")");
  // Cut on a character boundary: 21 three-byte characters fit in 64 bytes.
  std::string euros, kept;
  for (int i = 0; i < 30; ++i) euros += "\u20ac";
  for (int i = 0; i < 21; ++i) kept += "\u20ac";
  EXPECT_EQ(shown_quoted(euros), "\"" + kept + "...\"");
  EXPECT_EQ(shown_excerpt("a\x1b[2Jb"), "a\uFFFD[2Jb");
}

// The program's own words and styling stay as written; only the data is shown.
TEST(Echo, ErrorShowingShowsOnlyItsTextArguments) {
  console::set_color_enabled(true);
  const std::filesystem::path hostile = "/tmp/\x1b[31mpassword=\"hunter2secret\"";
  Error e = error_showing("{} at {} ({} tries): {}", console::styled("cannot", console::Color::Red),
                          hostile, 3, std::string("\x1b]0;title\x07"));
  console::set_color_enabled(std::nullopt);
  EXPECT_TRUE(e.is_shown(0));
  const std::string& m = e.message();
  EXPECT_TRUE(m.starts_with("\x1b[31mcannot\x1b[0m at /tmp/\uFFFD[31mpassword")) << m;
  EXPECT_EQ(m.find("hunter2"), std::string::npos) << m;
  EXPECT_NE(m.find("(3 tries): \uFFFD]0;title\uFFFD"), std::string::npos) << m;
  EXPECT_EQ(e.report([](std::string_view) { return std::string("not used"); }),
            "Error: " + m + "\n");
}

}  // namespace
}  // namespace tavrin::store
