// The two MCP transports: standard input/output (`start-mcp`) and TCP (`start-server`).
//
// Both read one JSON-RPC request per line (framing in servers/line_reader.h), answer a
// line that does not parse with -32700 and id null, hand every parsed request to the
// request handler, and write each reply as one compact line ending in "\n". A line that
// is not valid UTF-8 is a read failure: it ends `start-mcp` with an error and a TCP
// connection silently. A line over 16 MiB is answered with the parse error; TCP then
// closes the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "servers/jsonrpc.h"

namespace tavrin::servers {

// The most requests a server handles at the same time (TCP connections beyond it
// wait for a thread); the server's pool on its index has as many connections.
inline constexpr size_t kMaxConcurrentRequests = 64;

// The handler the transports call for each parsed request; none: write nothing.
using RequestHandler = std::function<std::optional<JsonRpcResponse>(const JsonRpcRequest&)>;

// The MCP request handler bound to a project root.
RequestHandler mcp_handler_for(std::filesystem::path root);

// Serves requests from `in_fd` to `out_fd`, one at a time, until end of input
// (success). Fails on a read error, input that is not UTF-8, or a write error.
Result<void> serve_mcp_stream(int in_fd, int out_fd, const RequestHandler& handler);

// `start-mcp`: resolves the project root from the current directory, writes the two
// start lines to standard error and serves standard input/output.
Result<void> run_mcp_stdio_server();

// Bounds of the TCP server. A peer is given time only for what it owes the server:
// a connection that has not sent one valid request `handshake_timeout` after it was
// accepted, one that leaves a line unfinished for `line_timeout`, or one that leaves
// a reply unread for `write_timeout` is closed. A connection that has sent a valid
// request may then stay idle for as long as it likes: an agent keeps its session
// open between tool calls for hours.
//
// At most `max_connections` are open at once. One more is still accepted: it takes
// the place of the oldest connection that has not sent a valid request yet, so idle
// or stuck sockets cannot lock out a real client; when every open connection has
// sent one, the new connection is closed at once.
struct TcpServerOptions {
  // Far below the usual limit of 1024 descriptors, and enough for every local agent.
  size_t max_connections = 128;
  std::chrono::milliseconds handshake_timeout{30000};
  std::chrono::milliseconds line_timeout{30000};
  std::chrono::milliseconds write_timeout{30000};
};

// A TCP listener on 127.0.0.1 that serves every connection on its own strand of a
// thread pool: requests of one connection in order, connections side by side.
// A connection that sends a line of an HTTP request (transport.h looks_like_http)
// is closed with a warning before anything from it is handled.
class McpTcpServer {
 public:
  // Binds 127.0.0.1:port (0: the system picks). Fails with the system's error.
  static Result<std::unique_ptr<McpTcpServer>> bind(uint16_t port, RequestHandler handler,
                                                    const TcpServerOptions& options = {});
  ~McpTcpServer();
  McpTcpServer(const McpTcpServer&) = delete;
  McpTcpServer& operator=(const McpTcpServer&) = delete;

  // "127.0.0.1:<port actually bound>"
  std::string address() const;
  uint16_t port() const;
  // Accepts and serves until stop() is called.
  void serve();
  // Connections open now (for tests of the bounds).
  size_t open_connections() const;
  // Ends serve(); open connections are closed.
  void stop();

 private:
  struct Impl;
  explicit McpTcpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// `start-server`: resolves the project root, writes the start lines and serves until
// the process is stopped. Returns only with an error (no project, bind failure).
Result<void> run_mcp_tcp_server(uint16_t port);

}  // namespace tavrin::servers
