// What both MCP transports do with one framed line, so that stdio and TCP answer
// alike; only what they do on a failure differs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "servers/line_reader.h"
#include "servers/server.h"

namespace tavrin::servers {

inline constexpr std::string_view kInvalidUtf8Message = "stream did not contain valid UTF-8";

struct LineOutcome {
  bool invalid_utf8 = false;  // a read failure: nothing to write
  bool too_long = false;      // answered with the parse error
  bool parse_error = false;   // the reply is the -32700 reply
  std::optional<std::string> reply;  // the line to write, "\n" included
};

LineOutcome answer_line(const LineReader::Item& item, const RequestHandler& handler);

// Whether a line is part of an HTTP request rather than a JSON-RPC message: a
// request line ("POST / HTTP/1.1", "GET http://host/ HTTP/1.0", "OPTIONS * HTTP/1.1")
// or a header line ("Host: 127.0.0.1:8080", "Content-Type: text/plain"). A browser
// sends these before any body a web page chose, so a TCP server that closes the
// connection on the first such line never runs what a page posted to it. A JSON
// text (starting with "{" or "[" after white space) is never taken for HTTP.
bool looks_like_http(std::string_view line);

}  // namespace tavrin::servers
