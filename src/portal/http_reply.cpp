/*
 * Builds the portal's replies. Every JSON reply goes through compact_json, which rewrites each
 * string value and member name with store::shown_name before dumping it. Error messages and
 * plain-text bodies first pass through store::shown_line, so an error message is shown twice: once
 * as a line, then as a JSON text.
 */
#include "portal/http_reply.h"

#include "store/echo.h"
#include "store/shown.h"

namespace tavrin::portal {

using nlohmann::ordered_json;

namespace {

// Every text in `value`, member names included, as shown: masked, then printable.
void show_texts(ordered_json& value) {
  if (value.is_string()) {
    value = store::shown_name(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (ordered_json& element : value) show_texts(element);
  } else if (value.is_object()) {
    // A member's name cannot be changed in place; the object is rebuilt, in its order.
    ordered_json shown = ordered_json::object();
    // The rebuilt object keys each member by its shown name. If two names show the same, they
    // collapse into one member, and the later value overwrites the earlier one.
    for (auto& [name, member] : value.items()) {
      show_texts(member);
      shown[store::shown_name(name)] = std::move(member);
    }
    value = std::move(shown);
  }
}

}  // namespace

std::string compact_json(ordered_json value) {
  show_texts(value);
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

HttpReply envelope(ordered_json data) {
  ordered_json body = ordered_json::object();
  body["ok"] = true;
  body["data"] = std::move(data);
  return HttpReply{200, std::string(kJsonType), compact_json(std::move(body)), {}};
}

HttpReply error_object(int status, std::string_view message) {
  ordered_json body = ordered_json::object();
  body["error"] = store::shown_line(message);
  body["ok"] = false;
  return HttpReply{status, std::string(kJsonType), compact_json(std::move(body)), {}};
}

HttpReply plain_text(int status, std::string_view body) {
  return HttpReply{status, std::string(kPlainTextType), store::shown_line(body), {}};
}

HttpReply empty_reply(int status) { return HttpReply{status, "", "", {}}; }

}  // namespace tavrin::portal
