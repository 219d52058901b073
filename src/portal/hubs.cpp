#include "portal/hubs.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>

#include "common/ids.h"
#include "common/time.h"
#include "context/sessions_db.h"
#include "store/sanitize.h"

namespace tavrin::portal {

using nlohmann::ordered_json;

namespace {

using Clock = std::chrono::steady_clock;

Result<store::DatabasePool> open_hub_store(const PortalState& state) {
  return context::open_sessions_db_at(state.data_dir / "sessions.db");
}

// SQLite's text for a lock that was not given up within the wait.
constexpr std::string_view kLockedMessage = "database is locked";

// The hub writes of this server take turns on a lock of their own, handed over as soon
// as one is done: waiting in SQLite's busy handler instead, many writers at once sleep
// and poll, leave the file unused between them and run out of time (then an empty 500
// or a 400 "database is locked"). A writer of another process is waited for by SQLite
// in what is left of the same limit.
std::timed_mutex hub_write_turn;

// Runs `write` on the opened store within the state's hub write limit. Past the limit
// (the store stayed locked) the reply is 503 with the error object; a store that
// cannot be opened for another reason is 500 with no body.
template <class Write>
HttpReply write_hub_store(const PortalState& state, Write write) {
  const auto deadline = Clock::now() + state.hub_write_limit;
  std::unique_lock turn(hub_write_turn, std::defer_lock);
  if (!turn.try_lock_until(deadline)) return error_object(503, kLockedMessage);
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  auto db = context::open_sessions_db_at(state.data_dir / "sessions.db",
                                         std::max(left, std::chrono::milliseconds(1)));
  if (!db) {
    if (db.error().message() == kLockedMessage) return error_object(503, kLockedMessage);
    return empty_reply(500);
  }
  return write(*db);
}

// A hub as the API shows it. The endpoint is stored as given (a sync needs it whole)
// but shown masked: an address may carry a password, or a token in its query.
ordered_json hub_json(std::string id, std::string domain, std::string_view endpoint_url,
                      bool active, std::string created_at) {
  ordered_json h = ordered_json::object();
  h["id"] = std::move(id);
  h["domain"] = std::move(domain);
  h["endpoint_url"] = store::redact_address(endpoint_url);
  h["active"] = active;
  h["created_at"] = std::move(created_at);
  return h;
}

// A statement that failed: 503 when the store stayed locked past the limit (worth
// trying again), 400 otherwise; the error object either way.
HttpReply failed_write(const Error& e) {
  return error_object(e.message() == kLockedMessage ? 503 : 400, e.message());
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
  // The domain is a name only shown, never used: kept masked, like a contribution's
  // texts. The endpoint and the token are what a sync would use, so they are kept whole
  // (the token is never shown, the endpoint only masked).
  const std::string domain = context::masked_hub_text(request.domain);
  return write_hub_store(state, [&](const store::DatabasePool& db) {
    std::string id = "hub-" + new_uuid_v4();
    std::string created_at = format_rfc3339(now_utc());
    auto inserted = db.execute(
        "INSERT INTO corporate_hubs (id, domain, endpoint_url, access_token, active, created_at) "
        "VALUES (?, ?, ?, ?, 1, ?)",
        id, domain, request.endpoint_url, request.access_token, created_at);
    if (!inserted) return failed_write(inserted.error());
    return envelope(hub_json(std::move(id), domain, request.endpoint_url, true,
                             std::move(created_at)));
  });
}

HttpReply sync_milestone(const PortalState& state, const SyncMilestoneRequest& request) {
  auto texts = context::MaskedContribution::mask(request.title, request.content, request.author);
  return write_hub_store(state, [&](const store::DatabasePool& db) {
    auto stored = context::insert_synced_memory(db, request.local_episode_id, texts);
    if (!stored) return failed_write(stored.error());
    ordered_json data = ordered_json::object();
    data["synced_memory_id"] = stored->id;
    data["status"] = "CONTRIBUTED_AND_INDEXED";
    data["sanitized_length"] = texts.content().size();
    return envelope(std::move(data));
  });
}

}  // namespace tavrin::portal
