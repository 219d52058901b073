#include "context/intent.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tavrin::context {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

Timestamp at(const char* rfc3339) { return *parse_rfc3339(rfc3339); }

// A project folder with an empty .tavrin.
struct Project {
  TempDir dir;
  Project() { fs::create_directories(dir / ".tavrin"); }
  const fs::path& root() const { return dir.path(); }
};

size_t temp_files_in(const fs::path& folder) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".tmp") ++n;
  return n;
}

TEST(IntentLogFile, WrittenPrettyInKeyOrderWithoutFinalNewline) {
  IntentLog log{"2026-03-01T14:05:33.250+00:00",
                {{"/p/src/a.rs", 100, "2026-03-01T14:05:00+00:00"},
                 {"/p/src/b ü.rs", 10, "2026-02-01T10:00:00.123456+00:00"}}};
  auto text = serialize_intent_log(log);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"updated_at\": \"2026-03-01T14:05:33.250+00:00\",\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"file_path\": \"/p/src/a.rs\",\n"
            "      \"score\": 100,\n"
            "      \"last_modified\": \"2026-03-01T14:05:00+00:00\"\n"
            "    },\n"
            "    {\n"
            "      \"file_path\": \"/p/src/b ü.rs\",\n"
            "      \"score\": 10,\n"
            "      \"last_modified\": \"2026-02-01T10:00:00.123456+00:00\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(*serialize_intent_log(IntentLog{"t", {}}), "{\n  \"updated_at\": \"t\",\n  \"entries\": []\n}");

  Project p;
  ASSERT_TRUE(save_intent_log(p.root(), log));
  EXPECT_EQ(read_text(intent_log_path(p.root())), *text);
  EXPECT_EQ(load_intent_log(p.root()), log);
  EXPECT_EQ(temp_files_in(p.root() / ".tavrin"), 0u);
}

TEST(IntentLogFile, MalformedTextsReadAsNoLog) {
  const std::string entry = R"({"file_path":"a","score":50,"last_modified":"t"})";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"entries twice", R"({"updated_at":"t","entries":[],"entries":[]})"},
      {"no updated_at", R"({"entries":[]})"},
      {"no entries", R"({"updated_at":"t"})"},
      {"second object after it", R"({"updated_at":"t","entries":[]} {})"},
      {"entry without score", R"({"updated_at":"t","entries":[{"file_path":"a","last_modified":"t"}]})"},
      {"score as text", R"({"updated_at":"t","entries":[{"file_path":"a","score":"50","last_modified":"t"}]})"},
      {"negative score", R"({"updated_at":"t","entries":[{"file_path":"a","score":-1,"last_modified":"t"}]})"},
      {"score above 32 bits", R"({"updated_at":"t","entries":[{"file_path":"a","score":4294967296,"last_modified":"t"}]})"},
      {"entries not a list", R"({"updated_at":"t","entries":{}})"},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"updated_at":"t","entries":[]})"},
      {"not UTF-8", "{\"updated_at\":\"\xff\",\"entries\":[]}"},
      {"cut short", R"({"updated_at":"t","entries":[)" + entry},
      {"empty", ""},
  };
  Project p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_intent_log(c.text));
    write_text(intent_log_path(p.root()), c.text);
    EXPECT_EQ(load_intent_log(p.root()), std::nullopt);
  }
}

TEST(IntentLogFile, ReaderTakesKeysInAnyOrderAndSkipsUnknownOnes) {
  Project p;
  write_text(intent_log_path(p.root()),
             R"( {"entries":[{"last_modified":"m","extra":[1,{}],"score":50,"file_path":"a"}],)"
             R"("version":2,"updated_at":"u"}  )"
             "\n");
  EXPECT_EQ(load_intent_log(p.root()), (IntentLog{"u", {{"a", 50, "m"}}}));
}

TEST(IntentLogFile, MissingFileOrFolder) {
  Project p;
  EXPECT_EQ(load_intent_log(p.root()), std::nullopt);
  TempDir bare;  // no .tavrin: the write fails with the operating system's error
  auto saved = save_intent_log(bare.path(), IntentLog{"t", {}});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("os error 2"), std::string::npos) << saved.error().full();
}

TEST(ErrorLogFile, RoundTripStoresSecretsMasked) {
  Project p;
  const std::string command =
      "deploy --db postgres://admin:hunter2pass@db.local/prod --password=\"s3cr3t-pw\"";
  const std::string err =
      "auth failed with aws_secret_access_key = \"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\"\n"
      "retrying…";
  auto written = write_error_log(p.root(), command, err, at("2026-03-01T14:05:33.5Z"));
  ASSERT_TRUE(written) << written.error().full();

  const std::string stored = read_text(error_log_path(p.root()));
  for (const char* secret : {"hunter2pass", "s3cr3t-pw", "wJalrXUtnFEMI"})
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret << " in " << stored;
  EXPECT_EQ(stored.rfind("{\n  \"command\": ", 0), 0u) << stored;
  EXPECT_NE(stored.find("\",\n  \"stderr\": \""), std::string::npos) << stored;
  EXPECT_TRUE(stored.ends_with("\",\n  \"logged_at\": \"2026-03-01T14:05:33.500+00:00\"\n}"))
      << stored;

  auto loaded = load_error_log(p.root());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *written);
  EXPECT_NE(loaded->command.find("postgres://[USER]:[PASSWORD_REDACTED]@db.local"), std::string::npos)
      << loaded->command;
  EXPECT_NE(loaded->stderr_text.find("[AWS_SECRET_REDACTED]"), std::string::npos);
  EXPECT_NE(loaded->stderr_text.find("\nretrying…"), std::string::npos);
}

TEST(ErrorLogFile, LaterRecordReplacesEarlierAndMalformedReadsAsNone) {
  Project p;
  ASSERT_TRUE(write_error_log(p.root(), "make", "first", at("2026-03-01T14:00:00Z")));
  ASSERT_TRUE(write_error_log(p.root(), "cargo test", "second", at("2026-03-01T14:01:00Z")));
  EXPECT_EQ(load_error_log(p.root()),
            (ErrorLog{"cargo test", "second", "2026-03-01T14:01:00+00:00"}));
  EXPECT_EQ(temp_files_in(p.root() / ".tavrin"), 0u);

  for (const char* text : {R"({"command":"a","stderr":"b"})",
                           R"({"command":"a","stderr":"b","logged_at":"c","command":"d"})",
                           R"({"command":"a","stderr":null,"logged_at":"c"})"}) {
    SCOPED_TRACE(text);
    write_text(error_log_path(p.root()), text);
    EXPECT_EQ(load_error_log(p.root()), std::nullopt);
  }
}

}  // namespace
}  // namespace tavrin::context
