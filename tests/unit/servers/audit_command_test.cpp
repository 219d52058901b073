#include "servers/audit_command.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "common/console.h"
#include "servers/audit.h"
#include "support/test_support.h"

namespace tavrin::servers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class AuditCommand : public ::testing::Test {
 protected:
  void SetUp() override { console::set_color_enabled(false); }
  void TearDown() override { console::set_color_enabled(std::nullopt); }

  // Appends `n` entries through the log's own writer; gives their lines.
  std::vector<std::string> write_chain(int n) {
    for (int i = 0; i < n; ++i)
      EXPECT_TRUE(append_audit_entry_to(log_, "tool" + std::to_string(i), json{{"i", i}}, 100 + i, i, "/p"));
    return split_lines(test::read_text(log_));
  }

  // Runs the command; gives what it printed, or the error's full text after "ERROR ".
  std::string run(const AuditCommandOptions& options) {
    std::string out;
    auto r = run_audit_command_on(log_, options, [&](std::string_view t) { out += t; });
    if (!r) out += "ERROR " + r.error().full();
    outcome_ = r ? std::optional(*r) : std::nullopt;
    return out;
  }
  std::string verify() { return run({.verify = true}); }

  test::TempDir dir_;
  fs::path log_ = dir_ / ".tavrin" / "audit.log";
  std::optional<AuditOutcome> outcome_;  // of the last run, none after an error
};

const std::string kVerifyHeader = "\n  TAVRIN™ IMMUTABLE AUDIT LEDGER VERIFICATION\n\n";

std::string intact(size_t n) {
  return kVerifyHeader + "  ✓ Chain verified — " + std::to_string(n) +
         " entries, all SHA-256 hashes valid.\n"
         "  ✓ No tampering detected. Log is cryptographically intact.\n\n";
}

std::string tampered(size_t index) {
  return kVerifyHeader + "  ✗ TAMPER DETECTED at entry index #" + std::to_string(index) +
         "!\n"
         "  ✗ Hash chain broken — the log has been modified after the fact.\n\n";
}

// An entry forged by someone who knows the format: its own hash is right.
std::string forged_after(const std::string& previous_line) {
  AuditEntry prev = *parse_audit_entry(previous_line);
  AuditEntry forged = prev;
  forged.id = "00000000-0000-4000-8000-000000000000";
  forged.tool = "forged";
  forged.previous_hash = prev.hash;
  forged.hash = audit_entry_hash(forged);
  return audit_entry_line(forged);
}

TEST_F(AuditCommand, VerifyNamesTheFirstBadEntryForEachKindOfTampering) {
  const std::vector<std::string> good = write_chain(5);
  ASSERT_EQ(good.size(), 5u);
  auto edit = [&](size_t line, auto change) {
    auto lines = good;
    json v = json::parse(lines[line]);
    change(v);
    nlohmann::ordered_json o = nlohmann::ordered_json::parse(lines[line]);
    for (auto& [k, val] : v.items()) o[k] = val;
    lines[line] = o.dump();
    return lines;
  };
  std::string cut = good[4].substr(0, good[4].size() / 2);  // an append cut short by a crash

  const struct {
    const char* name;
    std::vector<std::string> lines;
    bool end_with_newline;
    std::string expected;
  } cases[] = {
      {"untouched", good, true, intact(5)},
      {"last line without its line feed", good, false, intact(5)},
      {"edited tool", edit(2, [](json& v) { v["tool"] = "other"; }), true, tampered(2)},
      {"edited params", edit(2, [](json& v) { v["params"]["i"] = 7; }), true, tampered(2)},
      {"edited count", edit(2, [](json& v) { v["duration_ms"] = 99; }), true, tampered(2)},
      {"edited hash", edit(2, [](json& v) { v["hash"] = std::string(64, 'a'); }), true, tampered(2)},
      {"edited previous hash", edit(3, [](json& v) { v["previous_hash"] = std::string(64, '0'); }),
       true, tampered(3)},
      {"first line deleted", {good[1], good[2], good[3], good[4]}, true, tampered(0)},
      {"middle line deleted", {good[0], good[1], good[3], good[4]}, true, tampered(2)},
      {"last line deleted (a cut tail is not visible)", {good[0], good[1], good[2], good[3]}, true,
       intact(4)},
      {"two lines swapped", {good[0], good[2], good[1], good[3], good[4]}, true, tampered(1)},
      {"forged line with a wrong previous hash",
       {good[0], good[1], R"({"id":"x","timestamp":"t","session_id":"s","tool":"forged","params":null,"response_bytes":1,"duration_ms":1,"project":"/p","previous_hash":")" +
                              std::string(64, 'b') + R"(","hash":")" + std::string(64, 'c') + "\"}",
        good[2], good[3], good[4]},
       true, tampered(2)},
      {"forged line with its own hash right", {good[0], good[1], forged_after(good[1]), good[2], good[3], good[4]},
       true, tampered(3)},
      {"garbage lines are passed over", {"not json", good[0], "", good[1], "{\"a\":1}", good[2], good[3], good[4]},
       true, intact(5)},
      {"spacing and key order alone", edit(1, [](json&) {}), true, intact(5)},
      {"truncated last line", {good[0], good[1], good[2], good[3], cut}, false, intact(4)},
      {"truncated last line after an edit",
       {good[0], edit(1, [](json& v) { v["tool"] = "x"; })[1], good[2], good[3], cut}, false,
       tampered(1)},
      {"a break before a truncated last line still shows",
       {good[0], good[2], good[3], cut}, false, tampered(1)},
  };
  for (const auto& c : cases) {
    std::string text = join_lines(c.lines);
    if (!c.end_with_newline) text.pop_back();
    test::write_text(log_, text);
    EXPECT_EQ(verify(), c.expected) << c.name;
    // The command's status follows the verdict: a break is never reported as success.
    const bool broken = c.expected.find("TAMPER DETECTED") != std::string::npos;
    EXPECT_EQ(outcome_, broken ? AuditOutcome::kChainBroken : AuditOutcome::kDone) << c.name;
  }
}

TEST_F(AuditCommand, VerifyOfEmptyMissingAndUnreadableLogs) {
  EXPECT_EQ(verify(), kVerifyHeader + "  ⚠ No audit log found. Nothing to verify.\n");
  fs::create_directories(log_.parent_path());
  test::write_text(log_, "");
  EXPECT_EQ(verify(), intact(0));
  fs::remove(log_);
  fs::create_directories(log_);  // a folder where the file should be: unreadable, not tampered
  std::string out = verify();
  EXPECT_EQ(out, kVerifyHeader + "ERROR Could not read the audit log at " + log_.string() +
                     ": Is a directory (os error 21)");
}

TEST_F(AuditCommand, AppendAfterACutShortLineStartsALineOfItsOwn) {
  auto good = write_chain(2);
  test::write_text(log_, join_lines(good) + good[1].substr(0, 40));
  auto next = append_audit_entry_to(log_, "after-crash", nullptr, 1, 1, "/p");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->previous_hash, parse_audit_entry(good[1])->hash);
  auto lines = split_lines(test::read_text(log_));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], good[1].substr(0, 40));
  EXPECT_EQ(parse_audit_entry(lines[3])->id, next->id);
  EXPECT_EQ(verify(), intact(3));
}

TEST_F(AuditCommand, TableShowsEveryParsedLineInTheColumnLayout) {
  auto good = write_chain(2);
  AuditEntry first = *parse_audit_entry(good[0]);
  test::write_text(log_, join_lines({good[0], "garbage", "   ", "[1,2]",
                                     R"({"id":"é-id","tool":7,"timestamp":"2024-01-02T03:04:05ü","response_bytes":-3,"duration_ms":12345678})"}));
  const std::string sep = "  " + console::repeat("─", 106) + "\n";
  auto sp = [](size_t n) { return std::string(n, ' '); };
  std::string expected =
      "\n  TAVRIN™ ENTERPRISE AUDIT LOG\n\n"
      "  ENTRY ID" + sp(30) + "  TIMESTAMP (UTC)" + sp(5) + "  TOOL" + sp(22) + "     BYTES       MS\n" +
      sep +
      "  " + first.id + sp(2) + "  " + first.timestamp.substr(0, 19) + sp(1) + "  tool0" + sp(21) +
      "       100        0\n"
      "  -" + sp(37) + "  -" + sp(19) + "  -" + sp(25) + "         0        0\n"
      // Widths count characters, not bytes; the timestamp is cut to 19 bytes; a count
      // that is not an unsigned integer shows 0; a longer value is not cut.
      "  é-id" + sp(34) + "  2024-01-02T03:04:05" + sp(1) + "  -" + sp(25) + "         0  12345678\n" +
      sep +
      "  Total entries: 3  |  Log: " + log_.string() + "\n"
      "  Run tavrin audit --export <file.json> to export as signed JSON.\n\n";
  EXPECT_EQ(run({}), expected);

  std::string tail = run({.tail = 1});
  EXPECT_NE(tail.find("  é-id "), std::string::npos);
  EXPECT_EQ(tail.find(first.id), std::string::npos);
  EXPECT_NE(tail.find("  Total entries: 1  |"), std::string::npos);
  EXPECT_NE(run({.tail = 0}).find("  Total entries: 0  |"), std::string::npos);
}

TEST_F(AuditCommand, TableAndExportOfALongLogAndOfAnUnreadableOne) {
  // Far more than one read piece of log: the last entries are the ones shown and
  // exported, and the export is the pretty array of exactly those values.
  auto good = write_chain(600);
  test::write_text(log_, join_lines(good) + "[\"last\", {\"b\": {}, \"a\": []}]\n");
  std::string table = run({.tail = 2});
  EXPECT_NE(table.find("  " + parse_audit_entry(good[599])->id + " "), std::string::npos);
  EXPECT_EQ(table.find(parse_audit_entry(good[598])->id), std::string::npos);
  EXPECT_NE(table.find("  Total entries: 2  |"), std::string::npos);
  EXPECT_NE(run({}).find("  Total entries: 601  |"), std::string::npos);

  fs::path out = dir_ / "out.json";
  for (std::optional<uint64_t> tail : {std::optional<uint64_t>(3), std::optional<uint64_t>()}) {
    ASSERT_EQ(run({.tail = tail, .export_to = out.string()}).find("ERROR"), std::string::npos);
    json expected = json::array();
    std::vector<std::string> lines = split_lines(test::read_text(log_));
    for (size_t i = tail ? lines.size() - *tail : 0; i < lines.size(); ++i)
      expected.push_back(json::parse(lines[i]));
    EXPECT_EQ(test::read_text(out), expected.dump(2));
  }

  // A log that cannot be read prints its error and nothing else, and writes no export.
  fs::remove(log_);
  fs::create_directories(log_);
  const std::string error =
      "ERROR Could not read the audit log at " + log_.string() + ": Is a directory (os error 21)";
  EXPECT_EQ(run({}), error);
  fs::path other = dir_ / "other.json";
  EXPECT_EQ(run({.export_to = other.string()}), error);
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(AuditCommand, ExportWritesSortedKeysAndHonoursTail) {
  auto good = write_chain(5);
  fs::path out = dir_ / "out.json";
  EXPECT_EQ(run({.tail = 2, .export_to = out.string()}),
            "✓ Audit log (2 entries) exported → " + out.string() + "\n");
  std::string text = test::read_text(out);
  EXPECT_NE(text.back(), '\n');
  json array = json::parse(text);
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ(array[0]["tool"], "tool3");
  EXPECT_EQ(array[1]["tool"], "tool4");
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"duration_ms\": 3,\n    \"hash\": ")) << text;
  EXPECT_NE(text.find("\"previous_hash\": \"" + array[0]["previous_hash"].get<std::string>() +
                      "\",\n    \"project\": \"/p\",\n    \"response_bytes\": 103,\n"),
            std::string::npos)
      << text;

  EXPECT_EQ(run({.tail = 0, .export_to = out.string()}),
            "✓ Audit log (0 entries) exported → " + out.string() + "\n");
  EXPECT_EQ(test::read_text(out), "[]");

  std::string err = run({.export_to = (dir_ / "no" / "such" / "folder.json").string()});
  EXPECT_EQ(err, "ERROR No such file or directory (os error 2)");
}

TEST_F(AuditCommand, OptionsAreTestedInOrderAndClearDeletesTheLog) {
  write_chain(3);
  fs::path out = dir_ / "out.json";
  EXPECT_EQ(run({.export_to = out.string(), .clear = true, .verify = true}), intact(3));
  EXPECT_TRUE(fs::exists(log_));
  EXPECT_EQ(run({.export_to = out.string(), .clear = true}), "✓ Audit log cleared.\n");
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(run({.clear = true}), "⚠ No audit log to clear.\n");
  EXPECT_EQ(run({.export_to = out.string()}),
            "⚠ No audit log found at " + log_.string() +
                ".\n  Audit entries are written automatically when the MCP server processes tool calls.\n");
  EXPECT_FALSE(fs::exists(out));

  // The next append starts a new chain.
  auto e = append_audit_entry_to(log_, "fresh", nullptr, 1, 1, "/p");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->previous_hash, kAuditGenesisHash);

  fs::remove(log_);
  fs::create_directories(log_ / "inside");
  EXPECT_EQ(run({.clear = true}), "ERROR Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(log_ / "inside"));
}

TEST_F(AuditCommand, ClearWaitsForAnAppendThatHoldsTheLock) {
  write_chain(1);
  int fd = ::open(log_.c_str(), O_RDWR | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // as an append does from reading the last hash to writing
  std::optional<Result<bool>> cleared;
  std::thread clearer([&] { cleared = clear_audit_log(log_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::exists(log_)) << "the log went while an append held its lock";
  ::close(fd);  // the append is done
  clearer.join();
  ASSERT_TRUE(cleared && *cleared && **cleared);
  EXPECT_FALSE(fs::exists(log_));
}

TEST(ParseAuditLines, TakesAnyJsonValueAndSkipsTheRest) {
  auto values = parse_audit_lines("{\"a\":1}\r\n\n \t\n[1]\nnot json\n\"text\"\n\xff\xfe\n42");
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0], json({{"a", 1}}));
  EXPECT_EQ(values[1], json::array({1}));
  EXPECT_EQ(values[2], "text");
  EXPECT_EQ(values[3], 42);
}

}  // namespace
}  // namespace tavrin::servers
