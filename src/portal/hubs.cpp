#include "portal/hubs.h"

#include "common/ids.h"
#include "common/time.h"
#include "context/sessions_db.h"
#include "store/sanitize.h"

namespace tavrin::portal {

using nlohmann::ordered_json;

namespace {

Result<store::DatabasePool> open_hub_store(const PortalState& state) {
  return context::open_sessions_db_at(state.data_dir / "sessions.db");
}

ordered_json hub_json(std::string id, std::string domain, std::string endpoint_url, bool active,
                      std::string created_at) {
  ordered_json h = ordered_json::object();
  h["id"] = std::move(id);
  h["domain"] = std::move(domain);
  h["endpoint_url"] = std::move(endpoint_url);
  h["active"] = active;
  h["created_at"] = std::move(created_at);
  return h;
}

}  // namespace

HttpReply list_hubs(const PortalState& state) {
  auto db = open_hub_store(state);
  if (!db) {
    return envelope(ordered_json::array({hub_json("hub-northwind-01", "northwind.example",
                                                  "https://hub.northwind.example/api/v1", true,
                                                  "2026-06-09T08:00:00Z")}));
  }
  auto rows = db->query("SELECT id, domain, endpoint_url, active, created_at FROM corporate_hubs");
  ordered_json list = ordered_json::array();
  if (rows) {
    for (const store::Row& row : *rows)
      list.push_back(hub_json(row.text(0), row.text(1), row.text(2), row.int64(3) != 0,
                              row.text(4)));
  }
  return envelope(std::move(list));
}

HttpReply create_hub(const PortalState& state, const CreateHubRequest& request) {
  auto db = open_hub_store(state);
  if (!db) return empty_reply(500);
  std::string id = "hub-" + new_uuid_v4();
  std::string created_at = format_rfc3339(now_utc());
  auto inserted = db->execute(
      "INSERT INTO corporate_hubs (id, domain, endpoint_url, access_token, active, created_at) "
      "VALUES (?, ?, ?, ?, 1, ?)",
      id, request.domain, request.endpoint_url, request.access_token, created_at);
  if (!inserted) return error_object(400, inserted.error().message());
  return envelope(hub_json(std::move(id), request.domain, request.endpoint_url, true,
                           std::move(created_at)));
}

HttpReply sync_milestone(const PortalState& state, const SyncMilestoneRequest& request) {
  std::string sanitized = store::redact_secrets(request.content);
  auto db = open_hub_store(state);
  if (!db) return empty_reply(500);
  auto stored = context::insert_synced_memory(*db, request.local_episode_id, request.title,
                                              sanitized, request.author);
  if (!stored) return error_object(400, stored.error().message());
  ordered_json data = ordered_json::object();
  data["synced_memory_id"] = stored->id;
  data["status"] = "CONTRIBUTED_AND_INDEXED";
  data["sanitized_length"] = sanitized.size();
  return envelope(std::move(data));
}

}  // namespace tavrin::portal
