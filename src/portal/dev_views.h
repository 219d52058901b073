// The developer views: overall figures, the registered projects, a context brief and
// the agents of one project, the user's machines and a memory search.
//
// Only the figures and the project list read real data, from the per-user global
// index opened read-only for the one request (the file is never created). When that
// database cannot be opened they answer with built-in demonstration data, so the
// portal always has something to show; a statement that fails gives the live shape
// with nothing in it. The other four views always answer with demonstration data.
// Nothing here writes, logs or reports a database error to the client.
#pragma once

#include <string_view>

#include "portal/http_reply.h"
#include "portal/portal_state.h"
#include "portal/query_string.h"

namespace tavrin::portal {

HttpReply dev_stats(const PortalState& state);
// At most 50 projects, the most recently accessed first.
HttpReply list_projects(const PortalState& state);
// The brief for any id, registered or not, stamped now.
HttpReply project_context(std::string_view project_id);
HttpReply project_agents();
HttpReply list_machines();
// One sample result quoting `q`; `limit` is read but changes nothing.
HttpReply memory_search(const SearchQuery& query);

}  // namespace tavrin::portal
