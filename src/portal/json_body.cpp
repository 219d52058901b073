/*
 * Turns a request into a route's record in stages. parse_body checks the content type (415) and
 * parses the body into a strict_json Document (400). A per-route reader then picks the declared
 * members of the root through a RecordShape, and any failure there becomes the 422 refusal
 * carrying the reader's message. Each refusal travels as the HttpReply in the expected's error
 * slot, so a handler can return it as is.
 */
#include "portal/json_body.h"

#include <array>

#include "common/utf8.h"
#include "store/strict_json.h"

namespace tavrin::portal {

namespace sj = store::strict_json;

namespace {

// Strips only spaces and tabs, the whitespace HTTP allows around a header value.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

tl::unexpected<HttpReply> refuse(int status, std::string text) {
  return tl::unexpected<HttpReply>(plain_text(status, text));
}

tl::unexpected<HttpReply> shape_error(const Error& e) {
  return refuse(422, "Failed to deserialize the JSON body into the target type: " + e.message());
}

// The document of a JSON body, or the framework's refusal.
BodyOutcome<sj::Document> parse_body(const ApiRequest& request) {
  if (!is_json_content_type(request.content_type))
    return refuse(415, "Expected request with `Content-Type: application/json`");
  auto doc = sj::Document::parse(request.body);
  if (!doc) return refuse(400, "Failed to parse the request body as JSON: " + doc.error().message());
  return std::move(*doc);
}

constexpr std::array<std::string_view, 3> kHubFields{"domain", "endpoint_url", "access_token"};
const sj::RecordShape kHubShape{"struct CreateHubRequest", kHubFields, 3};

constexpr std::array<std::string_view, 5> kSyncFields{"hub_id", "title", "content", "author",
                                                      "local_episode_id"};
const sj::RecordShape kSyncShape{"struct SyncMilestoneRequest", kSyncFields, 4};

Result<CreateHubRequest> hub_from(const sj::Document& doc) {
  sj::RecordReader reader(doc, kHubShape);
  // TRY returns the error at once. f[i] is read as kHubFields[i], so the name array and the
  // indices below must change together.
  sj::RecordFields f = TRY(reader.fields(doc.root()));
  CreateHubRequest out;
  if (f[0]) out.domain = TRY(sj::read_string(doc, *f[0]));
  if (f[1]) out.endpoint_url = TRY(sj::read_string(doc, *f[1]));
  if (f[2]) out.access_token = TRY(sj::read_string(doc, *f[2]));
  // Missing members are checked only after the present ones are read. A member of the wrong type
  // is therefore reported before one that is absent.
  TRY_VOID(reader.check_missing(doc.root(), f));
  return out;
}

Result<SyncMilestoneRequest> sync_from(const sj::Document& doc) {
  sj::RecordReader reader(doc, kSyncShape);
  sj::RecordFields f = TRY(reader.fields(doc.root()));
  SyncMilestoneRequest out;
  if (f[0]) out.hub_id = TRY(sj::read_string(doc, *f[0]));
  if (f[1]) out.title = TRY(sj::read_string(doc, *f[1]));
  if (f[2]) out.content = TRY(sj::read_string(doc, *f[2]));
  if (f[3]) out.author = TRY(sj::read_string(doc, *f[3]));
  // A null local_episode_id is skipped, leaving the optional empty as if the member were absent.
  // Any other value must read as a string.
  if (f[4] && f[4]->kind != sj::Node::Kind::Null)
    out.local_episode_id = TRY(sj::read_string(doc, *f[4]));
  TRY_VOID(reader.check_missing(doc.root(), f));
  return out;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // For "Application/JSON; charset=utf-8", the text is cut at ';', trimmed and lower-cased to
  // "application/json". Without a ';', find gives npos and substr keeps the whole value.
  std::string mime = to_lower_ascii(trim_ascii(content_type.substr(0, content_type.find(';'))));
  std::string_view m = mime;
  if (!m.starts_with("application/")) return false;
  std::string_view subtype = m.substr(std::string_view("application/").size());
  // The size test requires a name before "+json": "application/ld+json" passes, but
  // "application/+json" does not.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

HttpReply body_too_large_reply() {
  return plain_text(413, "Failed to buffer the request body: length limit exceeded");
}

BodyOutcome<CreateHubRequest> read_create_hub_request(const ApiRequest& request) {
  auto doc = parse_body(request);
  // The value types differ, so the refusal is moved into a new unexpected rather than returned as
  // is.
  if (!doc) return tl::unexpected<HttpReply>(std::move(doc).error());
  auto hub = hub_from(*doc);
  if (!hub) return shape_error(hub.error());
  return std::move(*hub);
}

BodyOutcome<SyncMilestoneRequest> read_sync_milestone_request(const ApiRequest& request) {
  auto doc = parse_body(request);
  if (!doc) return tl::unexpected<HttpReply>(std::move(doc).error());
  auto sync = sync_from(*doc);
  if (!sync) return shape_error(sync.error());
  return std::move(*sync);
}

}  // namespace tavrin::portal
