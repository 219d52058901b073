/*
 * Decides from a request's Host and Origin headers whether it is served, and which cross-origin
 * headers its reply carries. Both checks lower-case the text and accept only one of three loopback
 * names, optionally followed by a colon and a port.
 */
#include "portal/origin_policy.h"

#include <array>

#include "common/utf8.h"

namespace tavrin::portal {

namespace {

constexpr std::array<std::string_view, 3> kLoopbackNames{"localhost", "127.0.0.1", "[::1]"};

bool is_port(std::string_view s) {
  // Checks shape only, one to five ASCII digits: "localhost:8080" passes, while "localhost:" and
  // "localhost:80a" do not.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "name" or "name:port", the name one of the loopback names.
bool is_loopback_authority(std::string_view authority) {
  std::string lower = to_lower_ascii(authority);
  for (std::string_view name : kLoopbackNames) {
    std::string_view a = lower;
    if (!a.starts_with(name)) continue;
    std::string_view rest = a.substr(name.size());
    // A prefix match alone is not enough. For "localhost.example" the rest is ".example", so it is
    // refused.
    if (rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)))) return true;
  }
  return false;
}

}  // namespace

bool is_loopback_host(std::string_view host_header) { return is_loopback_authority(host_header); }

bool is_loopback_origin(std::string_view origin) {
  std::string lower = to_lower_ascii(origin);
  std::string_view o = lower;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (o.starts_with(scheme)) return is_loopback_authority(o.substr(scheme.size()));
  }
  return false;
}

std::optional<HttpReply> refuse_foreign(const RequestOrigin& from) {
  // A request with no Host header, or with two, is refused before its Origin is looked at.
  if (from.hosts.size() != 1 || !is_loopback_host(from.hosts.front()))
    return plain_text(403, "Forbidden: the Host header must name this machine's loopback address");
  if (from.origin && !is_loopback_origin(*from.origin))
    return plain_text(403, "Forbidden: cross-origin requests are answered for loopback origins only");
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> cross_origin_headers(const RequestOrigin& from) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (from.origin && is_loopback_origin(*from.origin))
    headers.emplace_back("Access-Control-Allow-Origin", *from.origin);
  // Vary is added whether or not an Origin was given.
  headers.emplace_back("Vary", "origin, access-control-request-method, access-control-request-headers");
  return headers;
}

HttpReply preflight_reply() {
  HttpReply reply = empty_reply(200);
  reply.headers.emplace_back("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
  reply.headers.emplace_back("Access-Control-Allow-Headers", "*");
  return reply;
}

}  // namespace tavrin::portal
