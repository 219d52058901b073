// The route table of the portal's REST API, under /api/v1:
//
//   GET  /health                  health          GET  /dev/machines       list_machines
//   GET  /auth/sso/check          sso_check       GET  /dev/memory/search  memory_search
//   GET  /dev/stats               dev_stats       GET  /dev/hubs           list_hubs
//   GET  /dev/projects            list_projects   POST /dev/hubs           create_hub
//   GET  /dev/projects/:id/context project_context POST /dev/hubs/sync     sync_milestone
//   GET  /dev/projects/:id/agents  project_agents  GET  /admin/stats       admin_stats
//                                                  GET  /admin/audit       admin_audit
//
// Paths are matched as sent (percent-encoded); `:id` is exactly one non-empty segment,
// handed on percent-decoded. HEAD is served wherever GET is. A path of the table with
// a method it does not serve is answered 405; every other path, paths under /api/v1
// that are not in the table included, belongs to the static files. OPTIONS never
// reaches the table: the cross-origin layer answers it.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "portal/http_reply.h"
#include "portal/portal_state.h"

namespace tavrin::portal {

// The reply of the route that serves the request; none when its path is not in the
// table.
std::optional<HttpReply> answer_api_request(const PortalState& state, const ApiRequest& request);

// Whether `method` on `path` is a route that reads a JSON body (the body is read for
// these only).
bool reads_json_body(std::string_view method, std::string_view path);

// The method and path pattern of every route, in table order (for the documentation's
// route list to be checked against).
std::vector<std::pair<std::string_view, std::string_view>> api_routes();

}  // namespace tavrin::portal
