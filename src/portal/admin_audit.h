// The administration views of the per-user audit log (`audit.log` in the data folder,
// written by the MCP servers): how many lines it holds, and its newest entries.
//
// The log is read afresh on every request, line by line and without a lock, keeping
// only the lines a reply may show (so a log of any size costs little memory): a line
// being appended at that moment may be seen incomplete, and is then counted but not
// listed. A log that is missing, is a folder or is not UTF-8 text anywhere counts as
// empty. Lines end at "\n" (one "\r" before it is dropped); text after the last "\n"
// is a last line.
//
// The list shows each entry through its own view of eight members, in this order:
// id, timestamp, tool, session_id, project_path (read from `project_path` or from the
// log's `project`), duration_ms, previous_hash, hash (the last two empty when absent).
// A line that is not such an object is dropped; giving a member twice (`project` and
// `project_path` count as one member) makes a line unreadable.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "portal/http_reply.h"
#include "portal/portal_state.h"
#include "portal/query_string.h"

namespace tavrin::portal {

struct AuditView {
  std::string id;
  std::string timestamp;
  std::string tool;
  std::string session_id;
  std::string project_path;
  uint64_t duration_ms = 0;
  std::string previous_hash;
  std::string hash;
};

// One log line read through the view; none when it cannot be read.
std::optional<AuditView> read_audit_view(std::string_view line);
struct AuditLogTail {
  uint64_t lines = 0;            // every line of the log
  std::deque<std::string> last;  // the last ones asked for, oldest first
};
// The lines of the log at `log` counted, and the last `keep` of them; an empty tail
// when the log counts as empty.
AuditLogTail read_audit_log_tail(const std::filesystem::path& log, size_t keep);

// How many of the last lines one audit view considers: 50 unless asked, and never more
// than 1000. A larger `limit` is taken as 1000 (the list holds at most `limit` entries
// either way), so a request cannot make the server hold the whole log; the limit
// applied is stated in a header of every audit reply.
inline constexpr uint32_t kDefaultAuditLimit = 50;
inline constexpr uint32_t kMaxAuditLimit = 1000;
inline constexpr std::string_view kAppliedLimitHeader = "X-Applied-Limit";

// {"audit_events_total": <lines>, "deployments_online": 1}
HttpReply admin_stats(const PortalState& state);
// The readable entries among the last `limit` lines (default 50, at most 1000),
// newest first.
HttpReply admin_audit(const PortalState& state, const SearchQuery& query);

}  // namespace tavrin::portal
