// The portal server: the local HTTP server behind the web portal. It answers the REST
// API of routes.h with JSON and serves the portal's own web files (static_files.h) for
// every other path, under the cross-origin and Host rules of origin_policy.h.
//
// It listens on 127.0.0.1 only: the API has no authentication. Nothing is kept
// between requests; each handler opens what it needs (the global index read-only,
// `sessions.db`, or `audit.log`) for the one request.
//
// One client cannot take the server over: requests are served by a fixed pool of
// threads, and a connection takes one only once the head of a request of its own has
// arrived whole, and until that request is answered. Before (kept alive, not yet
// sent, or its headers still coming) it waits in one poller: idle for at most
// `io_wait`, a begun head must be whole within `request_time` of its first byte and
// within 64 KiB, and beyond `max_waiting` waiting connections the one waiting longest
// is closed. Every read and write has a time limit, one request must arrive whole
// within `request_time` (so bytes trickled in one by one cannot hold a thread), and a
// request body is read only for the two routes that take one and only up to 2 MiB.
// A reply to a request whose body was left unread closes the connection.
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

// How long one connection may keep a thread of the server waiting, and how many may
// wait in the poller.
struct ConnectionLimits {
  // One wait for the next bytes of a request or for room to send a reply, and the
  // time a connection may stay idle before its (next) request.
  std::chrono::milliseconds io_wait{5000};
  // One request from its first byte to its last, body included; its head (request
  // line and headers) is read in the poller and must be whole within this time too.
  std::chrono::milliseconds request_time{10000};
  // Connections waiting in the poller at once (idle, or their request's head not yet
  // whole); a newcomer beyond them closes the one waiting longest.
  size_t max_waiting = 512;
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

}  // namespace tavrin::portal
