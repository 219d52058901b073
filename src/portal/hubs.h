// The team hubs: organisation vaults this machine's personal store is mapped to, kept
// in `corporate_hubs` and `synced_memories` of the per-user `sessions.db`, which every
// request opens for itself. Nothing is sent anywhere: a hub's endpoint and token are
// only stored, and a contribution only lands in the local table.
//
// A hub's access token is written once and never leaves the database: no reply holds
// it. A hub's domain, and a contribution's title, content and author, are redacted
// before they are stored.
//
// Writes wait for `sessions.db` up to the state's `hub_write_limit` (other requests of
// this server, other processes); a store still locked then is answered with status 503
// and the error object {"error":"database is locked","ok":false}.
#pragma once

#include "portal/http_reply.h"
#include "portal/json_body.h"
#include "portal/portal_state.h"

namespace tavrin::portal {

// The registered hubs; the demonstration hub when the database cannot be opened, the
// empty list when the statement fails.
HttpReply list_hubs(const PortalState& state);
// Registers a hub (active); 500 with no body when the database cannot be opened, 400
// with the error object when the insert fails.
HttpReply create_hub(const PortalState& state, const CreateHubRequest& request);
// Stores a redacted contribution; failures as for create_hub. The hub id is required
// but neither stored nor checked.
HttpReply sync_milestone(const PortalState& state, const SyncMilestoneRequest& request);

}  // namespace tavrin::portal
