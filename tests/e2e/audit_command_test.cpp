// `tavrin audit` over the log that a real `start-mcp` process writes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mcp_e2e_support.h"

namespace tavrin::test {
namespace {

using mcp::call_line;
using mcp::json;

class AuditE2E : public ::testing::Test {
 protected:
  Sandbox box;
  fs::path log = box.home() / ".tavrin" / "audit.log";
  fs::path root = [this] {
    fs::path r = box.make_dir("proj");
    fs::create_directories(r / ".tavrin");  // no index: search_symbols answers and is audited
    return r;
  }();

  // The `query` argument of each entry in the log, in file order.
  std::vector<std::string> logged_queries() {
    std::vector<std::string> out;
    for (const auto& e : mcp::check_audit_log(log).lines) out.push_back(e["params"]["query"]);
    return out;
  }
};

TEST_F(AuditE2E, ListsExportsAndVerifiesWhatTheServerWrote) {
  std::string input;
  for (int i = 0; i < 3; ++i) input += call_line(i, "search_symbols", {{"query", "q" + std::to_string(i)}});
  ASSERT_EQ(box.tavrin({"start-mcp"}, mcp::run_in(root, input)).status, 0);

  auto table = box.tavrin({"audit", "--tail", "2"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("  TAVRIN™ ENTERPRISE AUDIT LOG\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("  Total entries: 2  |  Log: " + log.string() + "\n"), std::string::npos);

  fs::path out = box.root() / "audit.json";
  auto exported = box.tavrin({"audit", "-e", out.string()});
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_NE(exported.out.find("✓ Audit log (3 entries) exported → " + out.string()), std::string::npos);
  json array = json::parse(read_text(out));
  ASSERT_EQ(array.size(), 3u);
  EXPECT_EQ(array[2]["params"], json({{"query", "q2"}}));
  EXPECT_EQ(array[2]["project"], root.string());

  auto verified = box.tavrin({"audit", "--verify"});
  EXPECT_EQ(verified.status, 0);
  EXPECT_NE(verified.out.find("  ✓ Chain verified — 3 entries, all SHA-256 hashes valid.\n"), std::string::npos)
      << verified.out;

  // Tampering is a verdict printed in full that also ends the command with status 1
  // (so `audit --verify && deploy` stops); an unreadable log is an error (status 1).
  std::string text = read_text(log);
  size_t at = text.find("\"q1\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 4, "\"qX\"");
  write_text(log, text);
  auto broken = box.tavrin({"audit", "--verify"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err.find("Error"), std::string::npos) << broken.err;
  EXPECT_NE(broken.out.find("  ✗ TAMPER DETECTED at entry index #1!\n"), std::string::npos) << broken.out;

  fs::remove(log);
  fs::create_directories(log);
  auto unreadable = box.tavrin({"audit", "--verify"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.out.find("TAMPER"), std::string::npos) << unreadable.out;
  EXPECT_NE(unreadable.err.find("Error: Could not read the audit log at " + log.string()), std::string::npos)
      << unreadable.err;
}

// A tool's arguments reach the log masked: the secret is in no line, and neither the
// table nor the export shows it; the chain verifies over the masked text.
TEST_F(AuditE2E, ToolArgumentsAreLoggedMasked) {
  const struct {
    std::string query, logged, secret;
  } cases[] = {
      {"AKIAIOSFODNN7EXAMPLE", "[AWS_ACCESS_KEY_REDACTED]", "AKIAIOSFODNN7EXAMPLE"},
      {"redis://:p4ssw0rd@localhost:6379/0", "redis://[USER]:[PASSWORD_REDACTED]@localhost:6379/0",
       "p4ssw0rd"},
      {"api_key = 'k-9f8e7d6c5b4a'", "api_key = \"[SECRET_REDACTED]\"", "k-9f8e7d6c5b4a"},
  };
  std::string input;
  int id = 0;
  for (const auto& c : cases) input += call_line(id++, "search_symbols", {{"query", c.query}});
  ASSERT_EQ(box.tavrin({"start-mcp"}, mcp::run_in(root, input)).status, 0);

  const std::string text = read_text(log);
  auto table = box.tavrin({"audit"});
  ASSERT_EQ(table.status, 0) << table.err;
  const fs::path out = box.root() / "audit.json";
  ASSERT_EQ(box.tavrin({"audit", "-e", out.string()}).status, 0);
  const std::string exported = read_text(out);
  for (const auto& c : cases) {
    EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
    EXPECT_EQ(table.out.find(c.secret), std::string::npos) << table.out;
    EXPECT_EQ(exported.find(c.secret), std::string::npos) << exported;
  }
  ASSERT_EQ(logged_queries().size(), std::size(cases));
  json array = json::parse(exported);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(logged_queries()[i], cases[i].logged);
    EXPECT_EQ(array[i]["params"]["query"], cases[i].logged);
  }
  auto verified = box.tavrin({"audit", "--verify"});
  EXPECT_NE(verified.out.find("Chain verified — 3 entries"), std::string::npos) << verified.out;
}

// Clearing takes the appenders' lock: whatever the interleaving, no entry written
// after a clear is lost and the new chain verifies.
TEST_F(AuditE2E, ClearWhileAServerAppendsKeepsEveryLaterEntryInOneChain) {
  mcp::BackgroundTavrin server(box, {"start-mcp"}, root, /*with_stdin=*/true);
  int next = 0;
  auto call = [&] {
    server.write_input(call_line(next, "search_symbols", {{"query", "q" + std::to_string(next)}}));
    auto reply = server.read_line();
    ASSERT_TRUE(reply) << "no reply to call " << next;
    ++next;
  };
  call();

  std::atomic<bool> stop{false};
  std::atomic<int> cleared{0};
  std::thread clearer([&] {
    while (!stop) {
      auto r = box.tavrin({"audit", "--clear"});
      if (r.status != 0) ADD_FAILURE() << r.err;
      if (r.out.find("Audit log cleared.") != std::string::npos) ++cleared;
    }
  });
  // Keep calling until a few clears have landed between calls (bounded).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((cleared < 3 || next < 100) && std::chrono::steady_clock::now() < deadline) call();
  stop = true;
  clearer.join();
  const int calls_while_clearing = next;
  for (int i = 0; i < 5; ++i) call();
  server.stop();
  ASSERT_GE(cleared, 3);

  // The log holds one unbroken run of the last calls, from some call after a clear
  // to the very last one.
  auto check = mcp::check_audit_log(log);
  EXPECT_TRUE(check.intact);
  auto queries = logged_queries();
  ASSERT_GE(queries.size(), 5u);
  ASSERT_LE(queries.size(), static_cast<size_t>(next));
  int first = next - static_cast<int>(queries.size());
  EXPECT_LE(first, calls_while_clearing);
  for (size_t i = 0; i < queries.size(); ++i)
    EXPECT_EQ(queries[i], "q" + std::to_string(first + static_cast<int>(i))) << "entry " << i;
  auto verified = box.tavrin({"audit", "--verify"});
  EXPECT_NE(verified.out.find("Chain verified — " + std::to_string(queries.size()) + " entries"),
            std::string::npos)
      << verified.out;
}

TEST_F(AuditE2E, NoLogYet) {
  const struct {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"audit"}, "⚠ No audit log found at " + log.string() + ".\n"},
      {{"audit", "--verify"}, "  ⚠ No audit log found. Nothing to verify.\n"},
      {{"audit", "--clear"}, "⚠ No audit log to clear.\n"},
  };
  for (const auto& c : cases) {
    auto r = box.tavrin(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(log));
}

}  // namespace
}  // namespace tavrin::test
