#include "portal/http_reply.h"

#include "store/echo.h"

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
  body["error"] = store::shown_line(message);
  body["ok"] = false;
  return HttpReply{status, std::string(kJsonType), compact_json(body), {}};
}

HttpReply plain_text(int status, std::string_view body) {
  return HttpReply{status, std::string(kPlainTextType), store::shown_line(body), {}};
}

HttpReply empty_reply(int status) { return HttpReply{status, "", "", {}}; }

}  // namespace tavrin::portal
