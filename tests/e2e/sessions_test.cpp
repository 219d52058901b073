// The `sessions` command against a sandboxed per-user sessions database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace tavrin::test {
namespace {

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Gives only the permission bits of `p`, because the mask 07777 drops the file-type bits, so a
// private folder compares equal to 0700. A failed stat is recorded as a test failure, and the
// zeroed struct then yields 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Each test gets its own Sandbox, so runs never share a sessions store. `db` is the store's
// expected path under the sandbox's home.
class SessionsCommand : public ::testing::Test {
 protected:
  Sandbox box;
  // Declared after `box` so that `box` is already built when `box.home()` is called here.
  fs::path db = box.home() / ".tavrin" / "sessions.db";

  // Runs `tavrin sessions ...` and expects success; gives standard output.
  std::string ok(const std::vector<std::string>& options) {
    // Puts the subcommand in front of the caller's options, so tests pass only the flags.
    std::vector<std::string> args{"sessions"};
    args.insert(args.end(), options.begin(), options.end());
    auto r = box.tavrin(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
};

// Each malformed value must give status 1 and an "Error: " line on standard error. The second case
// shows that a bad `--set` fails even when a valid `--goal` comes with it.
TEST_F(SessionsCommand, MalformedValuesFailBeforeTheDatabaseIsTouched) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"sessions", "--set", "abc"}, "--set expects KEY=VALUE format"},
      {{"sessions", "--set", "abc", "--goal", "g"}, "--set expects KEY=VALUE format"},
      {{"sessions", "--log", "t1:x"}, "--log expects TAB_ID:TOPIC:LLM format"},
  };
  for (const auto& c : cases) {
    auto r = box.tavrin(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: " + c.message), std::string::npos) << r.err;
  }
  // Checked after all three runs: none of them created the store, so the values are parsed before
  // any open.
  EXPECT_FALSE(fs::exists(db));
}

TEST_F(SessionsCommand, InitCreatesAPrivateStoreAndWinsOverOtherOptions) {
  // `--goal` comes with `--init` here, and the check on `ok({})` below shows no goal was added.
  std::string out = ok({"--init", "--goal", "never added"});
  EXPECT_TRUE(ends_with(out, "✓ Tavrin Sessions™ identity ledger initialized at " + db.string() + "\n"))
      << out;
  // Only the owner may use the folder and the file: 0700 for the folder, 0600 for the file.
  EXPECT_EQ(mode_of(db.parent_path()), 0700u);
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_NE(ok({}).find("    No active goals yet"), std::string::npos);
}

TEST_F(SessionsCommand, RecordsAndShowsTheUsersMemory) {
  // Only the first '=' splits the pair, so "a=b=c" stores key "a" with value "b=c".
  EXPECT_TRUE(ends_with(ok({"--set", "a=b=c"}), "✓ Profile updated: a = b=c\n"));
  EXPECT_TRUE(ends_with(ok({"--set", "style=direct"}), "✓ Profile updated: style = direct\n"));
  EXPECT_TRUE(ends_with(ok({"--episode", "fixed login timeout", "--importance", "42"}),
                        "✓ Episode recorded [importance 42/10]: fixed login timeout\n"));
  // `--show` together with `--goal` still adds the goal. The text after "[" is not checked.
  std::string goal = ok({"--show", "--goal", "ship the release"});
  EXPECT_NE(goal.find("✓ Goal added: ship the release ["), std::string::npos) << goal;
  EXPECT_TRUE(ends_with(ok({"--log", "t1:auth refactor:gemini"}),
                        "✓ Session logged: [t1] auth refactor on gemini\n"));
  // Only the first two ':' split, so the model keeps its colon: "model:extra".
  EXPECT_TRUE(ends_with(ok({"--log", "t2:topic:model:extra"}),
                        "✓ Session logged: [t2] topic on model:extra\n"));
  // A second log of t1 keeps its first model.
  EXPECT_TRUE(ends_with(ok({"--log", "t1:auth tests:claude"}),
                        "✓ Session logged: [t1] auth tests on claude\n"));

  // In the block for t2, that tab is marked THIS SESSION, and t1 shows its latest topic. Only the
  // opening "(" after the episode text is checked.
  std::string block = ok({"--context", "t2"});
  EXPECT_NE(block.find("\n[TAVRIN SESSIONS™ CONTEXT BLOCK]\n"
                       "USER_PROFILE: a=b=c | style=direct\n"
                       "ACTIVE_TABS: [t1: auth tests] [t2: THIS SESSION]\n"
                       "CURRENT_GOALS: ship the release\n"
                       "RECENT_EPISODES: fixed login timeout ("),
            std::string::npos)
      << block;
  EXPECT_TRUE(ends_with(block, "\n[END CONTEXT BLOCK]\n\n")) << block;

  // A run with only `--importance` prints the full listing, and the episode appears under Top
  // Episodes with its stored importance 42.
  std::string all = ok({"--importance", "3"});
  EXPECT_NE(all.find("  ▸ Profile Fields:\n    a = b=c\n    style = direct\n"), std::string::npos) << all;
  EXPECT_NE(all.find("  ▸ Active Goals:\n    • ship the release\n"), std::string::npos) << all;
  EXPECT_NE(all.find("  ▸ Top Episodes:\n    [42] fixed login timeout "), std::string::npos) << all;
  // t1 lists its newer topic "auth tests" but still shows its first model, gemini.
  EXPECT_TRUE(ends_with(all, "  ▸ Active LLM Sessions:\n    [t1] auth tests on gemini\n"
                             "    [t2] topic on model:extra\n\n"))
      << all;

  EXPECT_TRUE(ends_with(ok({"--close", "t1"}), "✓ Session closed: [t1]\n"));
  // Closing an already closed tab succeeds and prints the same line.
  EXPECT_TRUE(ends_with(ok({"--close", "t1"}), "✓ Session closed: [t1]\n"));
  EXPECT_TRUE(ends_with(ok({"--show"}), "  ▸ Active LLM Sessions:\n    [t2] topic on model:extra\n\n"));
}

// A profile field is masked as the one line it is typed as: a value is a secret
// by its key's name, so `--set`, `--show` and the context block never print it,
// and sessions.db never holds it.
TEST_F(SessionsCommand, AProfileFieldIsMaskedAsOneLine) {
  // Each case holds the field as typed, its secret (empty for a field that is not secret) and the
  // line expected in the output. Single or double quotes around a secret both become a
  // double-quoted placeholder.
  const struct {
    std::string field, secret, shown;
  } cases[] = {
      {"db_password=\"Hx7Qw2Lp9Zr4\"", "Hx7Qw2Lp9Zr4", "db_password = \"[SECRET_REDACTED]\""},
      {"API_KEY='k3Yq8Vn2Wx5Tz7'", "k3Yq8Vn2Wx5Tz7", "API_KEY = \"[SECRET_REDACTED]\""},
      {"deploy_token=\"Tk9Lm2Np4Qr6St8\"", "Tk9Lm2Np4Qr6St8", "deploy_token = \"[SECRET_REDACTED]\""},
      {"style=\"direct and short\"", "", "style = \"direct and short\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string out = ok({"--set", c.field});
    EXPECT_TRUE(ends_with(out, "✓ Profile updated: " + c.shown + "\n")) << out;
    // A field that is not secret has nothing to hide, so the leak check is skipped.
    if (!c.secret.empty()) {
      EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
    }
  }
  const std::string all = ok({"--show"});
  const std::string block = ok({"--context", "t1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_NE(all.find("    " + c.shown + "\n"), std::string::npos) << all;
    if (c.secret.empty()) continue;
    EXPECT_EQ(all.find(c.secret), std::string::npos) << all;
    EXPECT_EQ(block.find(c.secret), std::string::npos) << block;
    // The raw text of the store file is searched, so the secret must be masked before it is
    // stored.
    EXPECT_EQ(read_text(db).find(c.secret), std::string::npos);
  }
  // API_KEY comes before db_password although it was set second, so this order is not the order of
  // `--set`.
  EXPECT_NE(block.find("USER_PROFILE: API_KEY = \"[SECRET_REDACTED]\" | db_password = \"[SECRET_REDACTED]\""),
            std::string::npos)
      << block;
}

TEST_F(SessionsCommand, AnUnopenableStoreIsAnErrorWithNothingPrinted) {
  // With a folder at the store's path, opening the store fails.
  fs::create_directories(db);  // a folder where the file should be
  auto r = box.tavrin({"sessions", "--goal", "g"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: Is a directory (os error 21)"), std::string::npos) << r.err;
  // The failure comes before the command prints its success line.
  EXPECT_EQ(r.out.find("Goal added"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::test
