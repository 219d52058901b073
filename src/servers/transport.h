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

}  // namespace tavrin::servers
