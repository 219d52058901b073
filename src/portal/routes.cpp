/*
 * Dispatches API requests through a fixed table of method, path pattern and handler.
 * answer_api_request splits the path into segments and tries each route in table order. It calls
 * the first route whose pattern and method both fit, after decoding its :id. Routes whose path
 * fits but whose method does not supply the Allow list of a 405. reads_json_body and api_routes
 * read the same table.
 */
#include "portal/routes.h"

#include <array>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "portal/admin_audit.h"
#include "portal/dev_views.h"
#include "portal/hubs.h"
#include "portal/json_body.h"
#include "portal/query_string.h"
#include "portal/sso_check.h"
#include "store/echo.h"

namespace tavrin::portal {

namespace {

// What a handler is given besides the state.
struct RouteCall {
  // The request is held by reference, because a RouteCall lives only for the one handler call.
  const ApiRequest& request;
  std::string id;  // the decoded `:id` segment, when the route has one
};

using Handler = HttpReply (*)(const PortalState&, const RouteCall&);

struct Route {
  std::string_view method;
  std::string_view pattern;
  Handler handler;
  // This flag marks the routes whose bodies are read, as reported by reads_json_body.
  bool json_body = false;
};

// A query that fails to parse gets a 400, e.g. "Failed to deserialize query string: missing field
// `email`".
HttpReply query_refused(const Error& e) {
  return plain_text(400, "Failed to deserialize query string: " + e.message());
}

template <class Record, class Read>
HttpReply with_body(const ApiRequest& request, Read read,
                    HttpReply (*handle)(const PortalState&, const Record&),
                    const PortalState& state) {
  auto record = read(request);
  // A failed read returns its error as the reply, so handle runs only on a parsed record.
  if (!record) return std::move(record).error();
  return handle(state, *record);
}

// Table order decides which route serves a request first and the order of methods in an Allow
// header.
const std::array<Route, 13> kRoutes{{
    {"GET", "/api/v1/health", [](const PortalState&, const RouteCall&) { return health(); }},
    {"GET", "/api/v1/auth/sso/check",
     [](const PortalState&, const RouteCall& call) {
       auto query = read_sso_check_query(call.request.query);
       return query ? sso_check(*query) : query_refused(query.error());
     }},
    {"GET", "/api/v1/dev/stats",
     [](const PortalState& state, const RouteCall&) { return dev_stats(state); }},
    {"GET", "/api/v1/dev/projects",
     [](const PortalState& state, const RouteCall&) { return list_projects(state); }},
    {"GET", "/api/v1/dev/projects/:id/context",
     [](const PortalState&, const RouteCall& call) { return project_context(call.id); }},
    {"GET", "/api/v1/dev/projects/:id/agents",
     [](const PortalState&, const RouteCall&) { return project_agents(); }},
    {"GET", "/api/v1/dev/machines",
     [](const PortalState&, const RouteCall&) { return list_machines(); }},
    {"GET", "/api/v1/dev/memory/search",
     [](const PortalState&, const RouteCall& call) {
       auto query = read_search_query(call.request.query);
       return query ? memory_search(*query) : query_refused(query.error());
     }},
    {"GET", "/api/v1/dev/hubs",
     [](const PortalState& state, const RouteCall&) { return list_hubs(state); }},
    {"POST", "/api/v1/dev/hubs",
     [](const PortalState& state, const RouteCall& call) {
       return with_body(call.request, read_create_hub_request, create_hub, state);
     },
     true},
    {"POST", "/api/v1/dev/hubs/sync",
     [](const PortalState& state, const RouteCall& call) {
       return with_body(call.request, read_sync_milestone_request, sync_milestone, state);
     },
     true},
    {"GET", "/api/v1/admin/stats",
     [](const PortalState& state, const RouteCall&) { return admin_stats(state); }},
    {"GET", "/api/v1/admin/audit",
     [](const PortalState& state, const RouteCall& call) {
       auto query = read_search_query(call.request.query);
       return query ? admin_audit(state, *query) : query_refused(query.error());
     }},
}};

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // Each slash starts a segment: "/api/v1/health" gives "", "api", "v1" and "health". A trailing
    // slash adds an empty last segment that no pattern has.
    segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

// Whether `path` fits `pattern`; the raw `:id` segment goes to `id`.
bool path_matches(std::string_view pattern, const std::vector<std::string_view>& path,
                  std::string_view& id) {
  std::vector<std::string_view> want = split_path(pattern);
  // The segment counts must agree, so :id takes exactly one segment and never spans a slash.
  if (want.size() != path.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == ":id") {
      if (path[i].empty()) return false;
      // The id is kept encoded here; only the route that serves the request decodes it.
      id = path[i];
    } else if (want[i] != path[i]) {
      return false;
    }
  }
  return true;
}

bool serves(std::string_view route_method, std::string_view method) {
  // Every GET route also accepts HEAD.
  return route_method == method || (route_method == "GET" && method == "HEAD");
}

}  // namespace

std::optional<HttpReply> answer_api_request(const PortalState& state, const ApiRequest& request) {
  std::vector<std::string_view> path = split_path(request.path);
  std::string allowed;
  for (const Route& route : kRoutes) {
    std::string_view raw_id;
    if (!path_matches(route.pattern, path, raw_id)) continue;
    if (!serves(route.method, request.method)) {
      allowed += allowed.empty() ? "" : ",";
      // For DELETE /api/v1/dev/hubs, the GET route adds "GET,HEAD" and the POST route adds
      // ",POST", giving Allow: GET,HEAD,POST.
      allowed += route.method == "GET" ? "GET,HEAD" : route.method;
      continue;
    }
    // The id is decoded with "+" kept as written, since it is a path segment and not a form value.
    RouteCall call{request, percent_decode(raw_id, false)};
    // An id that decodes to invalid UTF-8 is refused with a 400 that quotes it, its bad bytes
    // replaced and the text passed through store::shown_excerpt.
    if (!is_valid_utf8(call.id))
      return plain_text(400, "Invalid URL: Cannot parse `" + store::shown_excerpt(lossy_utf8(call.id)) +
                                 "` to a UTF-8 string");
    return route.handler(state, call);
  }
  // When no route's path fits, none is returned and the request is left to the caller.
  if (allowed.empty()) return std::nullopt;
  HttpReply refused = empty_reply(405);
  refused.headers.emplace_back("Allow", allowed);
  return refused;
}

bool reads_json_body(std::string_view method, std::string_view path) {
  std::vector<std::string_view> segments = split_path(path);
  for (const Route& route : kRoutes) {
    std::string_view id;
    // The method is compared exactly, so a HEAD request never reads a body, and the matched id is
    // not used.
    if (route.json_body && route.method == method && path_matches(route.pattern, segments, id))
      return true;
  }
  return false;
}

std::vector<std::pair<std::string_view, std::string_view>> api_routes() {
  std::vector<std::pair<std::string_view, std::string_view>> routes;
  // The entries come in table order, so documentation checked against them follows the dispatch
  // order.
  for (const Route& route : kRoutes) routes.emplace_back(route.method, route.pattern);
  return routes;
}

}  // namespace tavrin::portal
