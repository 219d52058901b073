// The portal's requests and replies as its handlers see them, apart from the HTTP
// library: a request is its method, its path and query exactly as sent (still
// percent-encoded), its content type and its body; a reply is a status, a content
// type, extra headers and a body.
//
// Every API reply is JSON written compactly. A successful reply is the envelope
// {"ok":true,"data":...} (members in that order); a failed database write is
// {"error":"...","ok":false} (a run-time object, so its keys sort). Replies made for
// requests that never reach a handler (an unreadable query string or body) are plain
// text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::portal {

struct ApiRequest {
  std::string method;        // "GET", "POST", ...
  std::string path;          // the path as sent, percent-encoded, without the query
  std::string query;         // the text after "?", empty when there is none
  std::string content_type;  // the Content-Type header, empty when absent
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header (an empty body)
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";

// A reply's JSON, compact, with every text in it shown (store/shown.h: masked, then
// printable on one line), member names too. This is where every JSON reply passes, so
// a project's name, a hub's domain or an audit line's path read from a file or a
// database is never handed out as stored, whichever route reads it. The program's own
// texts (ids, timestamps, hashes, addresses, fixed wording) hold no secret shape and no
// control character, so they pass byte for byte. Bytes that are not UTF-8 are shown
// as U+FFFD instead of failing the reply.
std::string compact_json(nlohmann::ordered_json value);

// 200 with {"ok":true,"data":<data>}.
HttpReply envelope(nlohmann::ordered_json data);
// The two error bodies. Their messages quote the request (an id, a value, the token a
// reader stopped in) and what failed: each is shown here on one line, masked, then
// printable (store/echo.h), so that no error body hands a secret or a control
// character back. A quoting site still shows its data before it cuts it; this is
// where every error body passes.
// `status` with {"error":<message>,"ok":false}.
HttpReply error_object(int status, std::string_view message);
// `status` with a plain-text body.
HttpReply plain_text(int status, std::string_view body);
// `status` with nothing in the body.
HttpReply empty_reply(int status);

}  // namespace tavrin::portal
