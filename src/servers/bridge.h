// The integration bridge: the two context texts of a project over a minimal
// HTTP/1.1 on the loopback address, behind a bearer token.
//
//   GET /v1/context          the session context  (<!-- TAVRIN_CONTEXT_START --> ... END)
//   GET /v1/context/stream   the live stream context (<!-- TAVRIN_STREAM_START --> ... END)
//
// Routing looks only at the start of the request ("GET /v1/context/stream" is
// tested first), so a query string or a longer path takes the same route. A
// request is authorised when some line whose lower-cased form begins with
// "authorization:" ends in the token as its last white-space separated word,
// compared in constant time; the scheme word is not examined. Without that the
// answer is 401 whatever the path; an authorised request for anything else is
// 404. Replies are byte-exact texts with "Connection: close"; one request per
// connection.
//
// Token: a fresh random UUID v4 at every start, kept in memory and written to
// <root>/.tavrin/bridge_token (36 characters, no line end, mode 0600, replaced
// by rename). The port is bound before the token is written, so a second
// bridge that cannot bind never replaces the running one's token. A token file
// that a symbolic link takes out of the project is refused before anything
// starts. The token is never printed or logged; the start lines name its file.
//
// Bounds: a request is read until its header block ends, 4096 bytes have
// arrived or the peer closes, within a read timeout; a connection that has not
// sent a whole header block by then is closed without a reply, so a stuck or
// hostile client holds nothing for long. Connections are served side by side,
// at most BridgeOptions::max_connections at once; one more is closed at once
// without a reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin::servers {

inline constexpr uint16_t kBridgePort = 8089;
inline constexpr size_t kBridgeRequestBytes = 4096;
// Tests only: a port for the bridge in place of 8089 ("0": the system chooses),
// so that test runs on a shared machine never contend for the fixed port.
inline constexpr const char* kBridgePortVariable = "TAVRIN_BRIDGE_PORT";

// True when one authorisation line of the request text carries the token.
bool bridge_request_authorised(std::string_view request_text, std::string_view token);

// The whole reply to one request (its raw bytes), by the rules above. Builds
// the context texts for `root` on the calling thread.
std::string bridge_reply(std::string_view request_bytes, std::string_view token,
                         const std::filesystem::path& root);

// <root>/.tavrin/bridge_token
std::filesystem::path bridge_token_path(const std::filesystem::path& root);

// The port to listen on: the test variable when set, else 8089. Fails with
// "TAVRIN_BRIDGE_PORT must be a port number (0 to 65535), not '{}'".
Result<uint16_t> bridge_port();

struct BridgeOptions {
  uint16_t port = kBridgePort;
  std::chrono::milliseconds read_timeout{10000};
  // Enough for every local tool at once, and far below the usual limit of 1024
  // descriptors a process may hold.
  size_t max_connections = 128;
};

class IntegrationBridge {
 public:
  // Binds 127.0.0.1:port, writes a fresh token to the token file and serves on
  // threads of its own. Fails with "Failed to bind loopback address for the AI
  // Integration Bridge" over the system's error (nothing written), or with the
  // error of creating .tavrin or writing the token file.
  static Result<std::unique_ptr<IntegrationBridge>> start(const std::filesystem::path& root,
                                                          const BridgeOptions& options = {});
  // Stops serving: the port is released, open connections are dropped.
  ~IntegrationBridge();
  IntegrationBridge(const IntegrationBridge&) = delete;
  IntegrationBridge& operator=(const IntegrationBridge&) = delete;

  uint16_t port() const;
  const std::filesystem::path& token_path() const;
  // "http://127.0.0.1:<port>/v1/context"
  std::string context_url() const;

 private:
  struct Impl;
  explicit IntegrationBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// `watch --bridge`: starts the bridge on bridge_port() and prints its two start
// lines (the token file and the context address). The bridge serves until the
// returned object is dropped.
Result<std::unique_ptr<IntegrationBridge>> start_integration_bridge(const std::filesystem::path& root);

}  // namespace tavrin::servers
