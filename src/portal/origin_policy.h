// Who may talk to the portal. It listens on loopback only, and on top of that:
//
// - Host: a request whose Host header is not localhost, 127.0.0.1 or [::1] (any
//   port, any letter case), or that has no Host or more than one, is refused with 403.
//   A web page whose own name was made to resolve to this machine (DNS rebinding)
//   therefore cannot reach the API under its name.
// - Origin: a request that carries an Origin header other than a loopback origin
//   (http or https on one of those three hosts) is refused with 403 and gets no
//   cross-origin permission, so a page from anywhere else can neither read a reply nor
//   cause a write. A loopback origin is named back in Access-Control-Allow-Origin.
//   Requests without an Origin (same-origin navigation, command-line clients) are
//   served without cross-origin headers.
// - Every reply carries Vary: origin, access-control-request-method,
//   access-control-request-headers. OPTIONS is answered here, for every path: 200, no
//   body, the methods GET, POST and OPTIONS and any request header allowed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "portal/http_reply.h"

namespace tavrin::portal {

bool is_loopback_host(std::string_view host_header);
bool is_loopback_origin(std::string_view origin);

struct RequestOrigin {
  std::vector<std::string> hosts;    // every Host header of the request
  std::optional<std::string> origin; // the Origin header, when given
};

// The refusal of a request that may not be served; none when it may.
std::optional<HttpReply> refuse_foreign(const RequestOrigin& from);

// The cross-origin headers every reply to `from` carries.
std::vector<std::pair<std::string, std::string>> cross_origin_headers(const RequestOrigin& from);

// The reply to an OPTIONS request (the cross-origin headers are added like for any reply).
HttpReply preflight_reply();

}  // namespace tavrin::portal
