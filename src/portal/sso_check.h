// The health check and the single-sign-on check. Neither reads or writes anything.
//
// The SSO check tells the sign-in page whether an e-mail address belongs to one of
// the corporate domains that sign in through their identity provider, and where that
// provider's sign-in page is: https://sso.<domain>/sso/saml/login?client_id=tavrin-portal.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "portal/http_reply.h"
#include "portal/query_string.h"

namespace tavrin::portal {

// The corporate domains, lower case.
inline constexpr std::array<std::string_view, 4> kCorporateDomains{
    "acme-corp.example", "globex.example", "initech.example", "umbrella.example"};

struct SsoDecision {
  std::string email;                            // trimmed and lower-cased
  std::optional<std::string> sso_provider_url;  // set when the domain is corporate
};
// The address ends with "@" and a corporate domain (a subdomain or a longer name
// that merely ends with the same letters does not count).
SsoDecision decide_sso(std::string_view email);

// {"ok":true,"service":"tavrin-portal","version":"1.0.0"}, outside the envelope.
HttpReply health();
HttpReply sso_check(const SsoCheckQuery& query);

}  // namespace tavrin::portal
