/*
 * Reads the audit log afresh per request: read_audit_log_tail streams it in chunks, joins lines
 * split across chunk edges, counts them and keeps a bounded window of the last ones, and
 * admin_audit parses that window newest first through the strict JSON view, dropping lines that
 * fail.
 */
#include "portal/admin_audit.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "common/fs.h"
#include "common/utf8.h"
#include "store/strict_json.h"

namespace tavrin::portal {

namespace sj = store::strict_json;
using nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, 9> kViewFields{
    "id",          "timestamp",     "tool", "session_id", "duration_ms",
    "project_path", "previous_hash", "hash", "project"};
const sj::RecordShape kViewShape{"struct AuditEntry", kViewFields, 5};

// f follows kViewFields' order: f[5] is project_path and f[8] project, and exactly one of them
// must be present; previous_hash and hash stay empty when absent.
Result<AuditView> view_from(const sj::Document& doc) {
  const sj::Node& root = doc.root();
  if (root.kind != sj::Node::Kind::Object) return fail("an audit line is a JSON object");
  sj::RecordReader reader(doc, kViewShape);
  sj::RecordFields f = TRY(reader.fields(root));
  TRY_VOID(reader.check_missing(root, f));
  const sj::Node* project = f[5] ? f[5] : f[8];
  if (!project || (f[5] && f[8])) return fail("one of `project_path` and `project` is required");
  AuditView v;
  v.id = TRY(sj::read_string(doc, *f[0]));
  v.timestamp = TRY(sj::read_string(doc, *f[1]));
  v.tool = TRY(sj::read_string(doc, *f[2]));
  v.session_id = TRY(sj::read_string(doc, *f[3]));
  v.duration_ms = TRY(sj::read_u64(doc, *f[4]));
  v.project_path = TRY(sj::read_string(doc, *project));
  if (f[6]) v.previous_hash = TRY(sj::read_string(doc, *f[6]));
  if (f[7]) v.hash = TRY(sj::read_string(doc, *f[7]));
  return v;
}

fs::path audit_log_of(const PortalState& state) { return state.data_dir / "audit.log"; }

ordered_json view_json(const AuditView& v) {
  ordered_json e = ordered_json::object();
  e["id"] = v.id;
  e["timestamp"] = v.timestamp;
  e["tool"] = v.tool;
  e["session_id"] = v.session_id;
  e["project_path"] = v.project_path;
  e["duration_ms"] = v.duration_ms;
  e["previous_hash"] = v.previous_hash;
  e["hash"] = v.hash;
  return e;
}

}  // namespace

std::optional<AuditView> read_audit_view(std::string_view line) {
  auto doc = sj::Document::parse(line);
  if (!doc) return std::nullopt;
  auto view = view_from(*doc);
  if (!view) return std::nullopt;
  return std::move(*view);
}

AuditLogTail read_audit_log_tail(const fs::path& log, size_t keep) {
  std::error_code ec;
  if (!fs::is_regular_file(log, ec)) return {};
  AuditLogTail tail;
  bool utf8 = true;
  // Once a line fails UTF-8 every later line is skipped, and the whole tail is discarded at the
  // end.
  auto take = [&](std::string_view line, bool ended) {
    // "\n" is never part of a longer character, so the text is UTF-8 when each line is.
    if (!utf8 || !(utf8 = is_valid_utf8(line))) return;
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    ++tail.lines;
    if (keep == 0) return;
    // A window of at most keep lines: with keep 2 and lines a, b, c it ends holding b, c while
    // lines is 3.
    if (tail.last.size() == keep) tail.last.pop_front();
    tail.last.emplace_back(line);
  };
  std::string pending;  // the start of a line that goes on in the next piece
  auto read = read_file_chunks(log, [&](std::string_view chunk) {
    // Lines wholly inside the chunk are taken as views without copying; pending joins a line split
    // across chunks, so chunks "ab\ncd" and "e\n" give "ab" then "cde".
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      if (pending.empty()) {
        take(chunk.substr(0, nl), true);
      } else {
        pending.append(chunk.substr(0, nl));
        take(pending, true);
        pending.clear();
      }
    }
    // What follows the last newline waits in pending for the next chunk.
    pending.append(chunk);
  });
  if (!read) return {};
  // A last line without a newline keeps any trailing carriage return.
  if (!pending.empty()) take(pending, false);
  return utf8 ? std::move(tail) : AuditLogTail{};
}

HttpReply admin_stats(const PortalState& state) {
  ordered_json data = ordered_json::object();
  // keep 0 only counts, so no line is held.
  data["audit_events_total"] = read_audit_log_tail(audit_log_of(state), 0).lines;
  data["deployments_online"] = 1;
  return envelope(std::move(data));
}

HttpReply admin_audit(const PortalState& state, const SearchQuery& query) {
  // No limit gives 50 and a limit of 5000 gives 1000; a limit of 0 lists nothing but still states
  // 0 in the header.
  const uint32_t limit = std::min(query.limit.value_or(kDefaultAuditLimit), kMaxAuditLimit);
  AuditLogTail tail = read_audit_log_tail(audit_log_of(state), limit);
  ordered_json list = ordered_json::array();
  // The window is oldest first, so reverse iteration lists newest first; unreadable lines are
  // skipped, so fewer than limit entries may come back.
  for (auto line = tail.last.rbegin(); line != tail.last.rend(); ++line) {
    if (auto view = read_audit_view(*line)) list.push_back(view_json(*view));
  }
  HttpReply reply = envelope(std::move(list));
  reply.headers.emplace_back(std::string(kAppliedLimitHeader), std::to_string(limit));
  return reply;
}

}  // namespace tavrin::portal
