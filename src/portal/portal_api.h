// The portal server: the local HTTP server behind the web portal. It answers the REST
// API of routes.h with JSON and serves the portal's own web files (static_files.h) for
// every other path, under the cross-origin and Host rules of origin_policy.h.
//
// It listens on 127.0.0.1 only: the API has no authentication. Nothing is kept
// between requests; each handler opens what it needs (the global index read-only,
// `sessions.db`, or `audit.log`) for the one request.
//
// One client cannot take the server over: requests are served by a fixed pool of
// threads, and a connection takes one only once a request of its own has arrived
// whole, head and body, and only while its reply is made; a worker never waits for a
// client, neither for its bytes nor for it to read. Before (kept alive, not yet sent,
// or its request still coming) and after (its reply being sent, a file straight from
// the disk) a connection waits in one poller: idle for at most `io_wait`; a begun
// request must be in within `request_time` of its first byte (else 408), its head
// within 64 KiB and its body within 2 MiB; a reply is dropped, and its connection
// closed, when the client has taken none of it for `io_wait`. A body is read ahead
// only when its length is given (Content-Length) and the request's route takes it
// (body_admission.h); one announced longer than 2 MiB is answered 413 at once, unread,
// on any path, a chunked one 411, any other body refused at once unread, and
// "100 Continue" is sent only for a body that is taken. With every worker busy, a
// request that is in waits in the poller, which goes on with the others. Beyond
// `max_waiting` connections in the poller, or `max_waiting_bytes` of their buffers and
// replies, the one waiting longest is closed. A reply to a request whose body was left
// unread closes the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "portal/portal_state.h"

namespace tavrin::portal {

// How long a connection may wait and take a worker's time, and what the connections
// waiting in the poller may hold.
struct ConnectionLimits {
  // The time a connection may stay idle before its (next) request, and the time a
  // reply may wait for the client to take any of it.
  std::chrono::milliseconds io_wait{5000};
  // One request from its first byte to its last, body included; it is read in the
  // poller and must be in within this time.
  std::chrono::milliseconds request_time{10000};
  // Connections waiting in the poller at once (idle, their request not yet in or
  // waiting for a worker, their reply being sent, or closing); a newcomer beyond them
  // closes the one waiting longest.
  size_t max_waiting = 512;
  // The buffers and replies those connections hold, together; past it the one waiting
  // longest is closed.
  size_t max_waiting_bytes = 128 * 1024 * 1024;
};

class PortalServer {
 public:
  // Binds 127.0.0.1:`port` (0: a port the system picks); web files come from
  // `static_folder`. A second server on a busy port fails with the operating system's
  // error ("Address already in use (os error 98)").
  static Result<std::unique_ptr<PortalServer>> bind(uint16_t port, PortalState state,
                                                    std::filesystem::path static_folder = "portal",
                                                    ConnectionLimits limits = {});
  ~PortalServer();
  PortalServer(const PortalServer&) = delete;
  PortalServer& operator=(const PortalServer&) = delete;

  // The port actually bound.
  uint16_t port() const;
  // Serves until stop(); an error when accepting connections fails.
  Result<void> serve();
  // Makes serve() return once the requests in progress are answered. Any thread.
  void stop();

 private:
  struct Impl;
  explicit PortalServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The start lines for a server bound to `port`: a blank line, the title, the listening
// address, the developer and admin API addresses, a blank line.
std::string portal_start_lines(uint16_t port);

// Called once the server listens, with the port it bound and a function that stops it
// (callable from any thread).
using ListeningSink = std::function<void(uint16_t port, std::function<void()> stop)>;

// The server of `start-portal` and `tray`: binds (an error leaves nothing printed),
// writes the start lines to standard output and serves until the process ends, or
// until the stop function handed to `on_listening` is called (then success).
Result<void> start_portal(uint16_t port, const ListeningSink& on_listening = {});

// The server above is linked only into the portal's program (platform/programs.h), so
// that no other command loads its libraries. A command that serves the portal calls
// this at its start, before it writes anything, with the program's arguments: in
// `tavrin` this process becomes the portal's program beside it, run with the same
// arguments, environment and standard streams, and the call returns only with the
// error that stopped it; in the portal's program it returns at once.
Result<void> become_portal_program(char** argv);

}  // namespace tavrin::portal
