/*
 * Serves the portal's developer views as JSON replies wrapped by envelope. Only dev_stats and
 * list_projects read real data. For each request they open the global index at state.db_path with
 * one read-only connection, and they fall back to fixed demonstration figures when it cannot be
 * opened. The other views always build fixed content. Objects are ordered_json, so their members
 * appear in the order the builders below insert them.
 */
#include "portal/dev_views.h"

#include <optional>
#include <string>
#include <vector>

#include "common/time.h"
#include "store/database.h"
#include "store/echo.h"

namespace tavrin::portal {

using nlohmann::json;
using nlohmann::ordered_json;
using store::DatabasePool;

namespace {

using Texts = std::vector<std::string>;

// Opened once per request, with a single connection. nullopt on any open failure is the signal
// callers use to switch to demonstration data.
std::optional<DatabasePool> open_global_index_read_only(const PortalState& state) {
  store::DatabaseOptions options;
  options.mode = store::OpenMode::ReadOnly;
  options.busy_timeout = store::kBusyTimeoutDefault;
  options.max_connections = 1;
  auto pool = DatabasePool::open(state.db_path, options);
  if (!pool) return std::nullopt;
  return std::move(*pool);
}

// Builds the figures object for dev_stats; the keys come out in exactly this order.
ordered_json stats(uint64_t projects, uint64_t sessions, uint64_t machines, const Texts& agents,
                   uint64_t memory_units) {
  ordered_json s = ordered_json::object();
  s["total_projects"] = projects;
  s["total_sessions"] = sessions;
  s["total_machines"] = machines;
  s["agents_used"] = agents;
  s["total_memory_units"] = memory_units;
  return s;
}

// Parameters are taken by value and moved in, so callers can pass temporaries without an extra
// copy.
ordered_json project_summary(std::string id, std::string name, std::string language,
                             std::string root_path, std::string last_accessed, Texts tags,
                             uint64_t session_count, Texts agents) {
  ordered_json p = ordered_json::object();
  p["id"] = std::move(id);
  p["name"] = std::move(name);
  p["language"] = std::move(language);
  p["root_path"] = std::move(root_path);
  p["last_accessed"] = std::move(last_accessed);
  p["tags"] = std::move(tags);
  p["session_count"] = session_count;
  p["agents_used"] = std::move(agents);
  return p;
}

// The fallback list for list_projects: four fixed entries, used only when the index cannot be
// opened.
ordered_json demonstration_projects() {
  ordered_json list = ordered_json::array();
  list.push_back(project_summary("proj-001", "tavrin", "rust", "D:\\Tavrin", "2026-06-09T08:00:00Z",
                                 {"enterprise", "mcp"}, 87, {"Antigravity", "Claude Code"}));
  list.push_back(project_summary("proj-002", "ledger-core", "rust", "D:\\LedgerCore",
                                 "2026-06-08T14:30:00Z", {"fintech", "blockchain"}, 34,
                                 {"Antigravity"}));
  list.push_back(project_summary("proj-003", "project-d", "typescript", "D:\\ProjectD",
                                 "2026-06-07T10:15:00Z", {"web"}, 12, {"Claude Code"}));
  list.push_back(project_summary("proj-004", "project-e", "python", "D:\\ProjectE",
                                 "2026-06-06T16:45:00Z", {"ml"}, 9, {"Grok Code"}));
  return list;
}

// The stored tags when they are a JSON list of texts; otherwise none.
Texts tags_from(const std::optional<std::string>& stored) {
  // Any failure gives an empty list, never a partial one. For example, '["web","ml"]' gives
  // {"web","ml"}, but '["web",3]' gives {}. Text that is not valid JSON parses to a discarded
  // value without throwing, so it fails is_array and also gives {}.
  if (!stored) return {};
  json parsed = json::parse(*stored, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return {};
  Texts tags;
  for (const json& t : parsed) {
    if (!t.is_string()) return {};
    tags.push_back(t.get<std::string>());
  }
  return tags;
}

// Checks the stored value's type in that column, so a NULL or numeric value in a text column is
// false.
bool is_text(const store::Row& row, int col) {
  return std::holds_alternative<std::string>(row.value(col));
}

// The live summaries, or none when the statement fails or a row cannot be read.
std::optional<ordered_json> live_projects(const DatabasePool& db) {
  // The ORDER BY and LIMIT make this the 50 most recently accessed projects, newest first.
  auto rows = db.query(
      "SELECT id, name, language, root_path, last_accessed, tags FROM projects "
      "ORDER BY last_accessed DESC LIMIT 50");
  if (!rows) return std::nullopt;
  ordered_json list = ordered_json::array();
  for (const store::Row& row : *rows) {
    // One row whose first five columns are not all text (NULL included) discards the whole list,
    // not just that row.
    for (int col = 0; col < 5; ++col)
      if (!is_text(row, col)) return std::nullopt;
    // Tags are optional: NULL is accepted and becomes an empty list; any other non-text type
    // rejects the list.
    if (!row.is_null(5) && !is_text(row, 5)) return std::nullopt;
    // Live rows carry no session count and a fixed agent list; only the stored columns are real.
    list.push_back(project_summary(row.text(0), row.text(1), row.text(2), row.text(3),
                                   row.text(4), tags_from(row.optional_text(5)), 0,
                                   {"Antigravity"}));
  }
  return list;
}

ordered_json agent_summary(std::string agent, uint64_t sessions, std::string last_used,
                           Texts topics) {
  ordered_json a = ordered_json::object();
  a["agent"] = std::move(agent);
  a["session_count"] = sessions;
  a["last_used"] = std::move(last_used);
  a["topics"] = std::move(topics);
  return a;
}

ordered_json machine_summary(std::string id, std::string hostname, uint64_t projects,
                             std::string last_sync, std::string platform) {
  ordered_json m = ordered_json::object();
  m["machine_id"] = std::move(id);
  m["hostname"] = std::move(hostname);
  m["projects_count"] = projects;
  m["last_sync"] = std::move(last_sync);
  m["platform"] = std::move(platform);
  return m;
}

}  // namespace

// With no database the reply is wholly demonstration figures; with one, only total_projects is
// read from it.
HttpReply dev_stats(const PortalState& state) {
  auto db = open_global_index_read_only(state);
  if (!db) {
    return envelope(
        stats(7, 142, 2, {"Antigravity", "Claude Code", "Grok Code", "Cursor"}, 4821));
  }
  auto count = db->query_one("SELECT COUNT(*) FROM projects");
  // A failed count gives 0. The max with 0 keeps a negative int64 from wrapping to a huge unsigned
  // value when cast.
  uint64_t projects = count ? static_cast<uint64_t>(std::max<int64_t>(count->int64(0), 0)) : 0;
  // Apart from the project count, these figures are fixed rather than computed.
  return envelope(stats(projects, 0, 1, {"Antigravity", "Claude Code", "Cursor"}, 0));
}

HttpReply list_projects(const PortalState& state) {
  auto db = open_global_index_read_only(state);
  // This reply is distinct from the one below: an unopenable database gives demonstration
  // projects, while a failed statement or unreadable row gives an empty array.
  if (!db) return envelope(demonstration_projects());
  auto live = live_projects(*db);
  return envelope(live ? std::move(*live) : ordered_json::array());
}

HttpReply project_context(std::string_view project_id) {
  ordered_json brief = ordered_json::object();
  // The caller's text goes through store::shown_line before being put into the reply, so whatever
  // that function does to it applies here; the id is not looked up.
  brief["project_id"] = store::shown_line(project_id);  // an echo of the caller's text
  brief["project_name"] = "Project Export";
  // Stamped at each call, so two requests for the same id differ in this field.
  brief["generated_at"] = format_rfc3339(now_utc());
  brief["agent_history_summary"] = "87 sessions across Antigravity and Claude Code.";
  brief["architectural_decisions"] = Texts{
      "Chose SQLite FTS5 over Postgres for zero-dependency local deployment.",
      "MCP over stdio to avoid port contention in IDE environments.",
      "Multi-stage Docker build reduces final image to ~20MB."};
  brief["active_goals"] = Texts{"Ship the team hub sync to the first pilot customer.",
                                "Cut cold-start indexing of a 10k-file tree below 30 seconds."};
  brief["recent_episodes"] =
      Texts{"Replaced the watcher's polling loop with native file-system events.",
            "Added Server-Side LLM Pipeline section to landing page.",
            "Completed Pillar 3: Dockerfile, docker-compose, K8s manifests."};
  brief["brief"] =
      "TAVRIN is a local-first memory layer for AI coding agents, reached over the Model "
      "Context Protocol. It indexes project symbols into SQLite with full-text search, offers "
      "its tools over standard input and output and over TCP, and keeps audit trails and "
      "portable session memory across agents and machines.";
  return envelope(std::move(brief));
}

// Fixed content, with no project id or state read.
HttpReply project_agents() {
  ordered_json list = ordered_json::array();
  list.push_back(agent_summary("Antigravity", 67, "2026-06-09T08:00:00Z",
                               {"branding", "docker", "pillar-3"}));
  list.push_back(agent_summary("Claude Code", 20, "2026-06-07T14:00:00Z",
                               {"license", "mcp-tools"}));
  return envelope(std::move(list));
}

// Fixed content, with no state read.
HttpReply list_machines() {
  ordered_json list = ordered_json::array();
  list.push_back(
      machine_summary("machine-001", "primary-workstation", 5, "2026-06-09T08:00:00Z", "Windows 11"));
  list.push_back(machine_summary("machine-002", "secondary-workstation", 2, "2026-06-08T18:30:00Z",
                                 "Ubuntu 24.04"));
  return envelope(std::move(list));
}

HttpReply memory_search(const SearchQuery& query) {
  // A run-time object: members in lexicographic order.
  ordered_json result = ordered_json::object();
  // A missing q is treated as empty text, so the content then quotes ''.
  result["content"] = "Result for '" + store::shown_line(query.q.value_or("")) +
                      "': Chose SQLite FTS5 for zero-dependency indexing.";
  result["project"] = "tavrin";
  result["timestamp"] = "2026-06-09";
  result["type"] = "decision";
  // Always a one-element array, whatever limit the query carries.
  return envelope(ordered_json::array({std::move(result)}));
}

}  // namespace tavrin::portal
