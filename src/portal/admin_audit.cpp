#include "portal/admin_audit.h"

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

// The log's text, or empty text when it is missing, unreadable or not UTF-8.
std::string read_log(const PortalState& state) {
  fs::path path = state.data_dir / "audit.log";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return {};
  return std::move(*text);
}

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

std::vector<std::string_view> audit_log_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

HttpReply admin_stats(const PortalState& state) {
  std::string log = read_log(state);
  ordered_json data = ordered_json::object();
  data["audit_events_total"] = audit_log_lines(log).size();
  data["deployments_online"] = 1;
  return envelope(std::move(data));
}

HttpReply admin_audit(const PortalState& state, const SearchQuery& query) {
  std::string log = read_log(state);
  std::vector<std::string_view> lines = audit_log_lines(log);
  size_t limit = query.limit.value_or(50);
  ordered_json list = ordered_json::array();
  for (size_t walked = 0; walked < limit && walked < lines.size(); ++walked) {
    if (auto view = read_audit_view(lines[lines.size() - 1 - walked])) list.push_back(view_json(*view));
  }
  return envelope(std::move(list));
}

}  // namespace tavrin::portal
