#include "portal/http_reply.h"

namespace tavrin::portal {

using nlohmann::ordered_json;

std::string compact_json(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

HttpReply envelope(ordered_json data) {
  ordered_json body = ordered_json::object();
  body["ok"] = true;
  body["data"] = std::move(data);
  return HttpReply{200, std::string(kJsonType), compact_json(body), {}};
}

HttpReply error_object(int status, std::string_view message) {
  ordered_json body = ordered_json::object();
  body["error"] = message;
  body["ok"] = false;
  return HttpReply{status, std::string(kJsonType), compact_json(body), {}};
}

HttpReply plain_text(int status, std::string body) {
  return HttpReply{status, std::string(kPlainTextType), std::move(body), {}};
}

HttpReply empty_reply(int status) { return HttpReply{status, "", "", {}}; }

}  // namespace tavrin::portal
