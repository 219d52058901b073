// JSON request bodies: the content-type check and the strict reading of a body into
// a route's record, with the framework's refusals:
//
//   415 "Expected request with `Content-Type: application/json`"   not a JSON type
//   400 "Failed to parse the request body as JSON: {}"             not well-formed JSON
//   422 "Failed to deserialize the JSON body into the target type: {}"
//                                       a missing member, a wrong type, a member twice
//   413 "Failed to buffer the request body: length limit exceeded" over kMaxBodyBytes
//
// Members a record does not declare are ignored.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "portal/http_reply.h"

namespace tavrin::portal {

inline constexpr size_t kMaxBodyBytes = 2 * 1024 * 1024;

// "application/json" or "application/<name>+json", parameters allowed, any letter case.
bool is_json_content_type(std::string_view content_type);

HttpReply body_too_large_reply();

template <class T>
using BodyOutcome = tl::expected<T, HttpReply>;

struct CreateHubRequest {
  std::string domain;
  std::string endpoint_url;
  std::string access_token;
};
BodyOutcome<CreateHubRequest> read_create_hub_request(const ApiRequest& request);

struct SyncMilestoneRequest {
  std::string hub_id;
  std::optional<std::string> local_episode_id;  // absent or null: none
  std::string title;
  std::string content;
  std::string author;
};
BodyOutcome<SyncMilestoneRequest> read_sync_milestone_request(const ApiRequest& request);

}  // namespace tavrin::portal
