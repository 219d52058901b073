/*
 * Normalises an e-mail address and matches its domain against the corporate list, then reports the
 * result to the sign-in page as an enveloped JSON reply; health returns a fixed body.
 */
#include "portal/sso_check.h"

#include "common/utf8.h"
#include "servers/personal_tools.h"
#include "store/echo.h"

namespace tavrin::portal {

using nlohmann::ordered_json;

SsoDecision decide_sso(std::string_view email) {
  SsoDecision d{servers::unicode_lower(trim_unicode(email)), std::nullopt};
  for (std::string_view domain : kCorporateDomains) {
    std::string_view e = d.email;
    if (e.size() > domain.size() && e.ends_with(domain) && e[e.size() - domain.size() - 1] == '@') {
      d.sso_provider_url =
          "https://sso." + std::string(domain) + "/sso/saml/login?client_id=tavrin-portal";
      break;
    }
  }
  return d;
}

HttpReply health() {
  // A run-time object: members in lexicographic order.
  ordered_json body = ordered_json::object();
  body["ok"] = true;
  body["service"] = "tavrin-portal";
  body["version"] = "1.0.0";
  return HttpReply{200, std::string(kJsonType), compact_json(body), {}};
}

HttpReply sso_check(const SsoCheckQuery& query) {
  SsoDecision d = decide_sso(query.email);
  ordered_json data = ordered_json::object();
  data["email"] = store::shown_line(d.email);  // an echo of the caller's text
  data["requires_sso"] = d.sso_provider_url.has_value();
  // A null value, not a missing key, when no provider applies.
  data["sso_provider_url"] = d.sso_provider_url ? ordered_json(*d.sso_provider_url) : ordered_json();
  return envelope(std::move(data));
}

}  // namespace tavrin::portal
