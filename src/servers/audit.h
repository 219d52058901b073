// The audit log: one line per successful MCP tool call, chained by SHA-256.
//
// File: `audit.log` in the per-user `.tavrin` folder (the current directory stands in
// for the profile folder when that cannot be determined). UTF-8, one compact JSON
// object per line, "\n" after each, no header. Keys in this order:
//
//   id, timestamp, session_id, tool, params, response_bytes, duration_ms, project,
//   previous_hash, hash
//
// `timestamp` is RFC 3339 UTC ending "+00:00"; `params` is any JSON value with object
// keys in lexicographic order, every text in it with its secrets masked by the
// redaction rules (store/sanitize.h) before the entry is hashed; the two counts are
// unsigned integers.
//
// The chain: the first entry's `previous_hash` is 64 "0" characters (the genesis
// value); every later entry's `previous_hash` is the `hash` of the line before it; every
// `hash` is the SHA-256 (lower-case hex) of id, timestamp, session_id, tool, the compact
// text of params, response_bytes and duration_ms in decimal, project and previous_hash,
// joined with no separator. Appends hold an exclusive lock on the file from reading
// the last hash to writing the new line, so writers in several processes and threads
// keep one chain. Damaged lines (not UTF-8, not JSON, no text `hash`) are passed over
// when the last hash is sought; a log whose last line lacks its "\n" (an append cut
// short by a crash) gets one before the new line, so the new entry stands on a line
// of its own. `audit --clear` deletes the file under the same lock. The folder is
// created 0700 and the file 0600.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tavrin::servers {

struct AuditEntry {
  std::string id;
  std::string timestamp;
  std::string session_id;
  std::string tool;
  nlohmann::json params;
  uint64_t response_bytes = 0;
  uint64_t duration_ms = 0;
  std::string project;
  std::string previous_hash;
  std::string hash;
};

// 64 "0" characters: the `previous_hash` of the first entry of a chain.
extern const std::string kAuditGenesisHash;

// `<profile>/.tavrin/audit.log`, or `.tavrin/audit.log` under the current directory
// when the profile folder cannot be determined. Never fails.
std::filesystem::path audit_log_path();

// This process's audit session id (a UUID v4 made on first use, then fixed).
const std::string& audit_session_id();

// The hash of the entry's fields; the entry's own `hash` is not an input.
std::string audit_entry_hash(const AuditEntry& entry);

// The entry's line in the log, without the line feed.
std::string audit_entry_line(const AuditEntry& entry);

// Appends one entry to the log at audit_log_path(), `params` masked (see above). A
// failure is logged as the WARN event "audit write failed: {}" (target tavrin::audit)
// and otherwise ignored.
void append_audit_entry(std::string_view tool, const nlohmann::json& params,
                        uint64_t response_bytes, uint64_t duration_ms, std::string_view project);
// The same on a given log file (tests, tools); returns the entry written, or none
// after the warning.
std::optional<AuditEntry> append_audit_entry_to(const std::filesystem::path& log_path,
                                                std::string_view tool,
                                                const nlohmann::json& params,
                                                uint64_t response_bytes, uint64_t duration_ms,
                                                std::string_view project);

// One log line read as a complete entry: all ten keys, the counts unsigned integers,
// further keys ignored. None for anything else.
std::optional<AuditEntry> parse_audit_entry(std::string_view line);
// The complete entries of a log text in file order ("\n" line ends, one trailing "\r"
// dropped); blank and unreadable lines are skipped.
std::vector<AuditEntry> read_audit_entries(std::string_view log_text);

// The verdict on a chain: intact, or broken at the index of the first bad entry.
struct AuditChainVerdict {
  size_t entries = 0;                 // entries walked (all of them when intact)
  std::optional<size_t> broken_at;    // index among the complete entries
  bool intact() const { return !broken_at; }
};

// Walks a chain one complete entry at a time, from the genesis value: an entry breaks
// the chain when its `previous_hash` is not the hash before it or its `hash` is not
// audit_entry_hash. Entries after the first break are not looked at. A chain cannot
// see a cut tail: dropping its last entries leaves it intact.
class AuditChainWalker {
 public:
  // Takes the next entry; false once the chain is broken (here or earlier).
  bool add(const AuditEntry& entry);
  const AuditChainVerdict& verdict() const { return verdict_; }

 private:
  std::string expected_ = kAuditGenesisHash;
  AuditChainVerdict verdict_;
};

AuditChainVerdict verify_audit_chain(const std::vector<AuditEntry>& entries);
AuditChainVerdict verify_audit_chain(std::string_view log_text);
// The verdict on the log file, read piece by piece. Lines that are not a complete
// entry (damaged, not UTF-8, or a last line cut short by a crash mid-append) are
// passed over and get no index. Fails only when the file cannot be read.
Result<AuditChainVerdict> verify_audit_log(const std::filesystem::path& log_path);

// Deletes the log under the same exclusive lock that appends hold, so an append racing
// with it lands either in the old file before it goes or in a new chain after it.
// False when there is no log; the error is the operating system's.
Result<bool> clear_audit_log(const std::filesystem::path& log_path);

}  // namespace tavrin::servers
