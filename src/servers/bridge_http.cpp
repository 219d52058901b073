// The bridge's requests and replies, apart from the sockets (servers/bridge.h).
#include <cstdlib>

#include "common/console.h"
#include "common/ids.h"
#include "common/utf8.h"
#include "context/markers.h"
#include "context/session.h"
#include "context/stream.h"
#include "servers/bridge.h"
#include "store/manifest.h"
#include "store/masked_answer.h"
#include "store/shown.h"

namespace tavrin::servers {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
    "Unauthorized: Invalid or missing Bearer token.\n";
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found";
constexpr std::string_view kAuthorizationPrefix = "authorization:";

// A body is a context text masked item by item where it was built (the two context
// builders make a store::MaskedAnswer), so that no secret's start in one item joins
// its end in another, then made printable with its lines (on text shown that way
// this changes nothing); an error body is its message masked on one line.
std::string ok_reply(const store::MaskedAnswer& text) {
  const std::string body = console::printable(text.text(), /*keep_lines=*/true);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      body.size(), body);
}

std::string error_reply(std::string_view message) {
  const std::string body = store::shown_line(message) + "\n";
  return fmt::format("HTTP/1.1 500 Internal Server Error\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     body.size(), body);
}

// The last word of a line, words separated by Unicode white space.
std::string_view last_word(std::string_view line) {
  size_t end = 0, start = 0;  // the last word seen: [start, end)
  size_t pos = 0, word_start = std::string_view::npos;
  while (pos < line.size()) {
    char32_t c = 0;
    size_t n = decode_utf8(line, pos, c);
    if (is_unicode_whitespace(c)) {
      if (word_start != std::string_view::npos) start = word_start, end = pos;
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += n;
  }
  if (word_start != std::string_view::npos) start = word_start, end = line.size();
  return line.substr(start, end - start);
}

std::string stream_route(const stdfs::path& root) {
  auto text = context::build_stream_context(root);
  if (!text) return error_reply(fmt::format("Internal Server Error: {}", text.error().message()));
  return ok_reply(std::move(*text).rewritten(context::wrap_stream));
}

std::string context_route(const stdfs::path& root) {
  auto manifest = store::load_manifest(root);
  if (!manifest)
    return error_reply(fmt::format("Failed to load manifest: {}", manifest.error().message()));
  auto text = context::session_context_text(root, *manifest);
  if (!text) return error_reply(fmt::format("Internal Server Error: {}", text.error().message()));
  return ok_reply(std::move(*text).rewritten(context::wrap_context));
}

}  // namespace

bool bridge_request_authorised(std::string_view text, std::string_view token) {
  bool authorised = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < kAuthorizationPrefix.size() ||
        to_lower_ascii(line.substr(0, kAuthorizationPrefix.size())) != kAuthorizationPrefix)
      continue;
    // Every line is compared, so the time taken does not show which one matched.
    if (constant_time_equal(last_word(line), token)) authorised = true;
  }
  return authorised;
}

std::string bridge_reply(std::string_view request_bytes, std::string_view token,
                         const stdfs::path& root) {
  const std::string text = lossy_utf8(request_bytes);
  if (!bridge_request_authorised(text, token)) return std::string(kUnauthorized);
  if (text.starts_with("GET /v1/context/stream")) return stream_route(root);
  if (text.starts_with("GET /v1/context")) return context_route(root);
  return std::string(kNotFound);
}

stdfs::path bridge_token_path(const stdfs::path& root) { return root / ".tavrin" / "bridge_token"; }

Result<uint16_t> bridge_port() {
  const char* value = std::getenv(kBridgePortVariable);
  if (!value) return kBridgePort;
  std::string_view text(value);
  uint32_t port = 0;
  bool valid = !text.empty() && text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') valid = false;
    else port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!valid || port > 65535)
    return fail("{} must be a port number (0 to 65535), not '{}'", kBridgePortVariable,
                lossy_utf8(text));
  return static_cast<uint16_t>(port);
}

}  // namespace tavrin::servers
