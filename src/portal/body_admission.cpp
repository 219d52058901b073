/*
 * Refuses a body from a foreign Host or Origin first, then accepts it only for a JSON-reading
 * route with a JSON content type.
 */
#include "portal/body_admission.h"

#include <string>

#include "portal/json_body.h"
#include "portal/origin_policy.h"
#include "portal/routes.h"

namespace tavrin::portal {

bool takes_body(const HeadFields& head) {
  RequestOrigin from;
  for (std::string_view host : head.values("Host")) from.hosts.emplace_back(host);
  if (auto origins = head.values("Origin"); !origins.empty()) from.origin = std::string(origins.front());
  if (refuse_foreign(from)) return false;
  // The query is cut off before routes match.
  std::string_view path = head.target.substr(0, head.target.find('?'));
  return reads_json_body(head.method, path) && is_json_content_type(head.value("Content-Type"));
}

}  // namespace tavrin::portal
