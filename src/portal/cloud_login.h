// The cloud login: signs the user in to Firebase Authentication with an e-mail
// address and a password over REST, then records the current project as one document
// of the Cloud Firestore collection `sync_ledgers`, also over REST.
//
//   POST  <auth>/v1/accounts:signInWithPassword?key=<web API key>
//         {"email":..,"password":..,"returnSecureToken":true}
//         -> {"idToken":..,"email":..,"localId":..}
//   PATCH <firestore>/v1/projects/<project id>/databases/(default)/documents/
//         sync_ledgers/<localId>_<manifest id>      Authorization: Bearer <idToken>
//         {"fields":{"email":{"stringValue":..},"project_name":{..},"project_path":{..},
//                    "status":{..},"timestamp":{"timestampValue":..}}}
//
// The settings come from the environment, with the public service addresses as
// defaults; no key is in the code. An endpoint may use plain http only for a loopback
// host (tests). Path segments (the project id, the document id made from the reply's
// localId) are percent-encoded, so a reply cannot steer the request elsewhere.
//
// The password, the id token and the web API key never appear in any output: every
// text shown (including texts quoted from a reply) has them masked, and the request
// bodies are wiped after use. Nothing is written to disk but the manifest's
// last_accessed, which loading the manifest updates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin::portal {

struct CloudSettings {
  std::string auth_endpoint;       // TAVRIN_AUTH_ENDPOINT, scheme and host
  std::string firestore_endpoint;  // TAVRIN_FIRESTORE_ENDPOINT
  std::string cloud_project_id;    // TAVRIN_CLOUD_PROJECT_ID, default "tavrin"
  std::string web_api_key;         // TAVRIN_WEB_API_KEY, required
  std::string account_portal;      // TAVRIN_ACCOUNT_PORTAL, quoted in hints
};

// The settings from the environment, checked: endpoints are "https://host[:port]",
// or "http://" for localhost, 127.0.0.1 or [::1] only (a final "/" is dropped).
Result<CloudSettings> cloud_settings_from_environment();
// The same check of one endpoint; `variable` names it in the error.
Result<std::string> checked_endpoint(std::string_view variable, std::string_view value);

// Every byte but the unreserved characters (A-Z a-z 0-9 - . _ ~) as %XX.
std::string percent_encode_segment(std::string_view text);

// The text under error.message of an error reply, when it is a string.
std::optional<std::string> extract_error_message(std::string_view body);
// The hint shown under a refused sign-in for its message.
std::string sign_in_hint(std::string_view message, std::string_view account_portal);

// Signs in and records the project found from the current directory. Progress lines
// go to standard output; the error's message is what the command shows on failure.
Result<void> cloud_login(const CloudSettings& settings, std::string_view email,
                         std::string_view password);

}  // namespace tavrin::portal
