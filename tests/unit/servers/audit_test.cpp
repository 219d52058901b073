#include "servers/audit.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "common/ids.h"
#include "servers_fixture.h"

namespace tavrin::servers {
namespace {

using nlohmann::json;

class Audit : public ServersTest {
 protected:
  std::filesystem::path log_ = dir_ / "profile" / ".tavrin" / "audit.log";

  AuditEntry append(const std::string& tool, const json& params = nullptr) {
    auto e = append_audit_entry_to(log_, tool, params, 10, 2, "/p");
    EXPECT_TRUE(e);
    return e.value_or(AuditEntry{});
  }
  std::string text() const { return test::read_text(log_); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string t = text();
    size_t start = 0, nl;
    while ((nl = t.find('\n', start)) != std::string::npos) {
      out.push_back(t.substr(start, nl - start));
      start = nl + 1;
    }
    if (start < t.size()) out.push_back(t.substr(start));
    return out;
  }
};

TEST_F(Audit, FirstAppendCreatesPrivateFolderAndFileAndStartsTheChain) {
  AuditEntry e = append("search_symbols", json{{"query", "x"}});
  struct stat st{};
  ASSERT_EQ(::stat(log_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(e.previous_hash, std::string(64, '0'));
  EXPECT_EQ(e.session_id, audit_session_id());
  EXPECT_EQ(e.tool, "search_symbols");
  EXPECT_TRUE(e.timestamp.ends_with("+00:00")) << e.timestamp;
  EXPECT_EQ(text(),
            R"({"id":")" + e.id + R"(","timestamp":")" + e.timestamp + R"(","session_id":")" +
                e.session_id +
                R"(","tool":"search_symbols","params":{"query":"x"},"response_bytes":10,"duration_ms":2,"project":"/p","previous_hash":")" +
                e.previous_hash + R"(","hash":")" + e.hash + "\"}\n");
}

TEST_F(Audit, HashCoversTheNineFieldsInOrder) {
  AuditEntry e;
  e.id = "i";
  e.timestamp = "t";
  e.session_id = "s";
  e.tool = "tool";
  e.params = nullptr;
  e.response_bytes = 0;
  e.duration_ms = 15;
  e.project = "/p";
  e.previous_hash = kAuditGenesisHash;
  EXPECT_EQ(audit_entry_hash(e), sha256_hex("itstoolnull015/p" + kAuditGenesisHash));

  std::string base = audit_entry_hash(e);
  e.hash = "anything";
  EXPECT_EQ(audit_entry_hash(e), base) << "the entry's own hash is no input";
  auto changed = [&](auto mutate) {
    AuditEntry copy = e;
    mutate(copy);
    return audit_entry_hash(copy) != base;
  };
  EXPECT_TRUE(changed([](AuditEntry& x) { x.id = "j"; }));
  EXPECT_TRUE(changed([](AuditEntry& x) { x.timestamp = "u"; }));
  EXPECT_TRUE(changed([](AuditEntry& x) { x.session_id = "r"; }));
  EXPECT_TRUE(changed([](AuditEntry& x) { x.tool = "other"; }));
  EXPECT_TRUE(changed([](AuditEntry& x) { x.params = json{{"a", 1}}; }));
  EXPECT_TRUE(changed([](AuditEntry& x) { x.response_bytes = 1; }));
  EXPECT_TRUE(changed([](AuditEntry& x) { x.duration_ms = 16; }));
  EXPECT_TRUE(changed([](AuditEntry& x) { x.project = "/q"; }));
  EXPECT_TRUE(changed([](AuditEntry& x) { x.previous_hash = std::string(64, '1'); }));

  AuditEntry a = e, b = e;
  a.params = json::parse(R"({"b":1,"a":"ü"})");
  b.params = json::parse(R"({"a":"ü","b":1})");
  EXPECT_EQ(audit_entry_hash(a), audit_entry_hash(b));
  EXPECT_EQ(audit_entry_hash(a), sha256_hex("itstool{\"a\":\"ü\",\"b\":1}015/p" + kAuditGenesisHash));
}

// Arguments are masked before they are hashed and written: no secret reaches the file,
// at any depth of the value, and the chain verifies over what the file holds.
TEST_F(Audit, ArgumentsAreMaskedBeforeTheyAreHashedAndWritten) {
  const json params = json::parse(R"({
    "query": "AKIAIOSFODNN7EXAMPLE",
    "nested": {"list": ["redis://:p4ssw0rd@localhost:6379/0", 7, true, null]},
    "content": "password = \"hunter22x\""
  })");
  AuditEntry e = append("search_symbols", params);
  EXPECT_EQ(e.params, json::parse(R"({
    "query": "[AWS_ACCESS_KEY_REDACTED]",
    "nested": {"list": ["redis://[USER]:[PASSWORD_REDACTED]@localhost:6379/0", 7, true, null]},
    "content": "password = \"[SECRET_REDACTED]\""
  })"));
  EXPECT_EQ(e.hash, audit_entry_hash(e));
  for (const char* secret : {"AKIAIOSFODNN7EXAMPLE", "p4ssw0rd", "hunter22x"})
    EXPECT_EQ(text().find(secret), std::string::npos) << secret;
  EXPECT_TRUE(verify_audit_chain(text()).intact());
}

TEST_F(Audit, ChainsAcrossDamagedLinesAndLineEndings) {
  AuditEntry first = append("a");
  // Damage by hand: a non-JSON line, a JSON line without hash, a line not UTF-8.
  {
    std::string t = text();
    t += "not json\n{\"hash\":5}\n\xFF\xFE\n";
    test::write_text(log_, t);
  }
  AuditEntry second = append("b");
  EXPECT_EQ(second.previous_hash, first.hash);

  // CRLF line ends and a last line without "\n" are lines like any other.
  std::string t = text();
  std::string crlf;
  for (char c : t) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  crlf.pop_back();  // the final "\n" goes; the "\r" before it stays
  test::write_text(log_, crlf);
  AuditEntry third = append("c");
  EXPECT_EQ(third.previous_hash, second.hash);
}

TEST_F(Audit, ChainsPastLongDamagedTailsAndLinesAcrossReadBlocks) {
  // Entries far longer than one read block, and damage after them that is longer still
  // and has no line feed (a tail of zeros left by a crash): the next entry chains to
  // the last good line wherever the block boundaries fall.
  AuditEntry first = append("first", json{{"q", std::string(20000, 'a')}});
  struct Case {
    const char* name;
    std::string damage;
  };
  const Case cases[] = {
      {"no damage", ""},
      {"zeros without a line feed", std::string(100000, '\0')},
      {"garbage lines, the last unterminated",
       "not json\n" + std::string(30000, 'x') + "\n{\"hash\":5}\n" + std::string(9000, 'y')},
      {"an object without hash spanning blocks", "{\"q\":\"" + std::string(50000, 'z') + "\"}\n"},
  };
  AuditEntry last = first;
  for (const auto& c : cases) {
    test::write_text(log_, text() + c.damage);
    AuditEntry next = append("next", json{{"q", std::string(17000, 'b')}});
    EXPECT_EQ(next.previous_hash, last.hash) << c.name;
    last = next;
  }
  // A log that is one long line with no line feed at all.
  test::write_text(log_, audit_entry_line(first));
  EXPECT_EQ(append("after-one-line").previous_hash, first.hash);
}

TEST_F(Audit, OneSessionIdPerProcessAndFreshEntryIds) {
  AuditEntry a = append("a"), b = append("b");
  EXPECT_EQ(a.session_id, b.session_id);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.session_id.size(), 36u);
}

TEST_F(Audit, UnwritableLogIsOnlyAWarning) {
  std::filesystem::create_directories(log_);  // a folder where the file should be
  EXPECT_FALSE(append_audit_entry_to(log_, "a", nullptr, 1, 1, "/p"));
  // The profile-folder form never reports a failure to its caller either.
  std::filesystem::create_directories(audit_log());
  append_audit_entry("a", nullptr, 1, 1, "/p");
  EXPECT_TRUE(std::filesystem::is_directory(audit_log()));
}

TEST_F(Audit, LogPathIsInTheProfileFolder) {
  EXPECT_EQ(audit_log_path(), dir_ / "home" / ".tavrin" / "audit.log");
}

TEST_F(Audit, VerificationFindsTheFirstBrokenEntry) {
  for (int i = 0; i < 5; ++i) append("t" + std::to_string(i), json{{"i", i}});
  auto all = lines();
  ASSERT_EQ(all.size(), 5u);
  auto join = [](const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
  };
  auto verdict = verify_audit_chain(join(all));
  EXPECT_TRUE(verdict.intact());
  EXPECT_EQ(verdict.entries, 5u);

  auto tampered = all;
  auto e = *parse_audit_entry(tampered[2]);
  e.duration_ms += 1;
  tampered[2] = audit_entry_line(e);
  EXPECT_EQ(verify_audit_chain(join(tampered)).broken_at, 2u);

  e = *parse_audit_entry(all[2]);
  e.hash = std::string(64, 'a');
  tampered = all;
  tampered[2] = audit_entry_line(e);
  EXPECT_EQ(verify_audit_chain(join(tampered)).broken_at, 2u);

  // Spacing and key order alone change nothing.
  tampered = all;
  json reordered = json::parse(all[2]);
  tampered[2] = reordered.dump(2);
  std::erase(tampered[2], '\n');
  EXPECT_TRUE(verify_audit_chain(join(tampered)).intact());

  tampered = all;
  tampered.erase(tampered.begin());
  EXPECT_EQ(verify_audit_chain(join(tampered)).broken_at, 0u);
  tampered = all;
  tampered.pop_back();
  EXPECT_TRUE(verify_audit_chain(join(tampered)).intact());
  tampered = all;
  tampered.insert(tampered.begin() + 3, "garbage");
  EXPECT_TRUE(verify_audit_chain(join(tampered)).intact());
  EXPECT_EQ(verify_audit_chain(join(tampered)).entries, 5u);
  EXPECT_TRUE(verify_audit_chain(std::string_view("")).intact());
}

// An append chains to what the file ends with, not to what this process last wrote:
// another writer's line, and the last hash edited in place at once (the same size,
// within the same tick of the file's clock), are what the next entry follows.
TEST_F(Audit, ChainsToTheFileAsItIsNotAsThisProcessLeftIt) {
  AuditEntry first = append("a");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(append_audit_entry_to(log_, "other", nullptr, 1, 1, "/q") ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto written = read_audit_entries(text());
  ASSERT_EQ(written.size(), 2u);
  AuditEntry second = append("b");
  EXPECT_EQ(second.previous_hash, written.back().hash);
  EXPECT_EQ(written.back().previous_hash, first.hash);

  std::string edited = second.hash;
  edited.back() = edited.back() == '0' ? '1' : '0';
  std::string t = text();
  t.replace(t.rfind(second.hash), edited.size(), edited);
  test::write_text(log_, t);
  AuditEntry third = append("c");
  EXPECT_EQ(third.previous_hash, edited);

  std::filesystem::remove(log_);
  AuditEntry fresh = append("d");
  EXPECT_EQ(fresh.previous_hash, kAuditGenesisHash);
  EXPECT_EQ(lines().size(), 1u);
}

// A log moved aside (rotated) keeps what it holds: the next append starts a new log at
// the path, though this process still holds the old one open.
TEST_F(Audit, AnAppendAfterTheLogWasMovedAsideStartsANewLog) {
  append("a");
  AuditEntry second = append("b");
  const auto aside = log_.parent_path() / "audit.log.1";
  std::filesystem::rename(log_, aside);
  const std::string kept = test::read_text(aside);
  AuditEntry third = append("c");
  EXPECT_EQ(test::read_text(aside), kept);
  EXPECT_EQ(third.previous_hash, kAuditGenesisHash);
  EXPECT_EQ(lines().size(), 1u);
  // Moved back over the new one, the old log is chained to again from its own end.
  std::filesystem::rename(aside, log_);
  EXPECT_EQ(append("d").previous_hash, second.hash);
}

// The line is the compact JSON text of the entry, keys in the log's order, whatever
// its texts hold: quotes, backslashes, control characters, DEL, non-ASCII text and
// bytes that are not UTF-8 (written as U+FFFD, as the JSON writer writes them).
TEST_F(Audit, TheLineIsTheEntrysCompactJsonText) {
  AuditEntry e{.id = "id \"quoted\" \\ back",
               .timestamp = "2024-01-01T00:00:00+00:00",
               .session_id = "tab\tnew\nline\x01\x1f\x7f",
               .tool = "ü€😀",
               .params = json{{"b", {1, 2.5, nullptr, true}}, {"a", "x\"y"}},
               .response_bytes = 18446744073709551615u,
               .duration_ms = 0,
               .project = std::string("/p/\xff\xfe/") + "é",
               .previous_hash = kAuditGenesisHash,
               .hash = ""};
  e.hash = audit_entry_hash(e);
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = e.id;
  o["timestamp"] = e.timestamp;
  o["session_id"] = e.session_id;
  o["tool"] = e.tool;
  o["params"] = nlohmann::ordered_json(e.params);
  o["response_bytes"] = e.response_bytes;
  o["duration_ms"] = e.duration_ms;
  o["project"] = e.project;
  o["previous_hash"] = e.previous_hash;
  o["hash"] = e.hash;
  EXPECT_EQ(audit_entry_line(e),
            o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  auto read = parse_audit_entry(audit_entry_line(e));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->session_id, e.session_id);
  EXPECT_EQ(read->params, e.params);
}

TEST_F(Audit, ParallelWritersKeepOneChain) {
  constexpr int kProcesses = 4, kAppends = 200;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kAppends; ++i)
        ok = append_audit_entry_to(log_, "p" + std::to_string(p), json{{"i", i}}, 1, 0, "/p") && ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string t = text();
  auto entries = read_audit_entries(t);
  ASSERT_EQ(entries.size(), size_t{kProcesses * kAppends});
  auto verdict = verify_audit_chain(entries);
  EXPECT_TRUE(verdict.intact()) << "broken at " << verdict.broken_at.value_or(0);
  std::set<std::string> ids;
  for (const auto& e : entries) ids.insert(e.id);
  EXPECT_EQ(ids.size(), entries.size());
}

}  // namespace
}  // namespace tavrin::servers
