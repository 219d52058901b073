// The portal's HTTP layer on cpp-httplib (kept to this one file).
//
// httplib is used for connections, request parsing and reply writing only; every
// decision is made here and in the framework-free modules:
//
// - The pre-routing hook sees every request first (before any body is read): it
//   applies the Host and Origin rules, answers OPTIONS, answers the API routes that
//   take no body and serves the static files. Only a POST to one of the two body
//   routes goes on, to a content-reader handler that reads the body itself, bounded.
// - Paths are taken from the request target as sent; httplib's decoded path is not
//   used, so "%2F" inside a segment stays inside it.
// - Cross-origin headers are added to every reply by the post-routing hook.
// - Connections are read through a stream of our own (ConnectionStream) that caps what
//   one request may send and limits every wait; see PortalHttpServer.
// - httplib sets SO_REUSEPORT by default, which would let a second server bind a busy
//   port; only SO_REUSEADDR is set here, so that bind fails with EADDRINUSE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/console.h"
#include "portal/json_body.h"
#include "portal/origin_policy.h"
#include "portal/portal_api.h"
#include "portal/routes.h"
#include "portal/static_files.h"

namespace tavrin::portal {

namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

constexpr size_t kWorkerThreads = 64;
constexpr size_t kQueuedConnections = 64;
constexpr size_t kKeepAliveRequests = 100;
constexpr size_t kMaxRanges = 16;
constexpr int kListenBacklog = 128;
constexpr std::chrono::seconds kLingerTime{2};
constexpr size_t kLingerBytes = 8 * 1024 * 1024;

// A fixed set of worker threads with a bounded queue of accepted connections. When
// the queue is full, enqueue() waits, so the accept loop stops accepting and further
// connections wait in the kernel's listen queue instead of piling up here.
class BoundedThreadPool : public httplib::TaskQueue {
 public:
  BoundedThreadPool(size_t threads, size_t max_queued) : max_queued_(max_queued) {
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~BoundedThreadPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return jobs_.size() < max_queued_ || stopping_; });
    jobs_.push_back(std::move(fn));
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    ready_.notify_all();
    space_.notify_all();
    for (auto& t : workers_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
        if (jobs_.empty()) return;  // stopping, and nothing left to serve
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      space_.notify_one();
      job();
    }
  }

  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Set by a handler that leaves the request's body unread: the connection is closed after
// the reply, so the unread bytes are never taken for a next request. Handlers run on
// the thread that serves the connection.
thread_local bool close_after_reply = false;

// One connection's byte stream, in place of httplib's: reads are buffered for the
// whole connection, every wait has a time limit, a request must arrive whole before
// its own deadline, and what one request may send before its reply is written is
// capped (httplib itself would buffer a request line or a header line of any length).
// Going over the cap or the deadline ends the connection.
class ConnectionStream : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionStream(socket_t sock, int stop_fd, const ConnectionLimits& limits)
      : sock_(sock), stop_fd_(stop_fd), limits_(limits) {}

  // Waits for the first byte of a next request: false after `idle` without one, when
  // the peer is gone, or when the server stops.
  bool wait_for_request(std::chrono::milliseconds idle) {
    if (off_ < buf_.size()) return true;
    pollfd fds[2] = {{sock_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(idle.count()));
    return n > 0 && (fds[0].revents & POLLIN) && !(fds[1].revents & POLLIN);
  }
  // A new request starts: its byte allowance is whole again, and its time runs.
  void start_request() {
    taken_ = 0;
    request_deadline_ = Clock::now() + limits_.request_time;
  }

  bool is_readable() const override { return off_ < buf_.size() || wait_for_request_bytes(); }
  bool is_writable() const override { return wait(POLLOUT, limits_.io_wait); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ == buf_.size()) {
      if (!wait_for_request_bytes()) return -1;
      buf_.resize(kReadChunk);
      ssize_t n = ::recv(sock_, buf_.data(), buf_.size(), 0);
      if (n <= 0) {
        buf_.clear();
        off_ = 0;
        return n;
      }
      buf_.resize(static_cast<size_t>(n));
      off_ = 0;
    }
    size_t n = std::min(size, buf_.size() - off_);
    if (taken_ + n > kRequestAllowance) return -1;
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    taken_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(POLLOUT, limits_.io_wait)) return -1;
    return ::send(sock_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  static constexpr size_t kReadChunk = 16 * 1024;
  // The request line and headers, then at most the largest body a route reads.
  static constexpr size_t kRequestAllowance = 64 * 1024 + kMaxBodyBytes;

  bool wait(short events, std::chrono::milliseconds timeout) const {
    pollfd fd{sock_, events, 0};
    return ::poll(&fd, 1, static_cast<int>(timeout.count())) > 0 &&
           !(fd.revents & (POLLERR | POLLNVAL));
  }
  // Waits for more of the current request, within both the wait and the request's time.
  bool wait_for_request_bytes() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(request_deadline_ - Clock::now());
    if (left.count() <= 0) return false;
    return wait(POLLIN, std::min(left, limits_.io_wait));
  }
  static void describe(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  socket_t sock_;
  int stop_fd_;
  ConnectionLimits limits_;
  Clock::time_point request_deadline_{};
  std::vector<char> buf_;
  size_t off_ = 0;
  size_t taken_ = 0;
};

// httplib's server with three changes: stop() works whenever it is called (httplib's
// does nothing until the accept loop has started), the listen queue is longer, and
// connections are served by the loop below over a ConnectionStream, which also wakes
// idle kept-alive connections at once when the server stops.
class PortalHttpServer : public httplib::Server {
 public:
  explicit PortalHttpServer(ConnectionLimits limits)
      : limits_(limits), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~PortalHttpServer() override {
    close_listener();
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  // httplib listens with a queue of 5 pending connections, so a burst of clients
  // connecting at once has connections dropped and retried a second later. Listening
  // again on the bound socket only lengthens that queue.
  void lengthen_listen_queue(int backlog) {
    socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, backlog);
  }

  void close_listener() {
    if (stop_fd_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
    }
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    ConnectionStream stream(sock, stop_fd_, limits_);
    bool ok = false;
    for (size_t left = kKeepAliveRequests;
         left > 0 && svr_sock_ != INVALID_SOCKET && stream.wait_for_request(limits_.io_wait); --left) {
      stream.start_request();
      close_after_reply = false;
      bool peer_closes = false;
      ok = process_request(stream, left == 1, peer_closes, nullptr);
      if (!ok || peer_closes || close_after_reply) break;
    }
    if (close_after_reply) linger(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // Closing a socket with unread bytes makes the kernel reset the connection, and the
  // peer may then lose the reply it has not read yet. So after a reply that left a
  // body unread, the sending side is shut first and what still arrives is read and
  // dropped, for a bounded time and amount, before the socket is closed.
  static void linger(socket_t sock) {
    ::shutdown(sock, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    size_t dropped = 0;
    char buf[16 * 1024];
    while (dropped < kLingerBytes) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{sock, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return;
      ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n <= 0) return;
      dropped += static_cast<size_t>(n);
    }
  }

  const ConnectionLimits limits_;
  int stop_fd_;
};

void reuse_address_only(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

RequestOrigin origin_of(const Request& req) {
  RequestOrigin from;
  for (size_t i = 0, n = req.get_header_value_count("Host"); i < n; ++i)
    from.hosts.push_back(req.get_header_value("Host", i));
  if (req.has_header("Origin")) from.origin = req.get_header_value("Origin");
  return from;
}

ApiRequest api_request_of(const Request& req) {
  ApiRequest api;
  api.method = req.method;
  std::string_view target = req.target;
  size_t q = target.find('?');
  api.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) api.query = std::string(target.substr(q + 1));
  api.content_type = req.get_header_value("Content-Type");
  return api;
}

// Whether the request says it carries a body (which the server may leave unread).
bool announces_body(const Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

// Whether the request gives its body's length in two ways (Content-Length beside
// Transfer-Encoding, or Content-Length values that differ), or in a coding other than
// chunked alone, spelt as httplib knows it (in lower case). Readers that pick
// differently would take part of the body for a request of its own (request
// smuggling); such a request is refused and its connection closed.
bool ambiguous_body_length(const Request& req) {
  const size_t lengths = req.get_header_value_count("Content-Length");
  const size_t codings = req.get_header_value_count("Transfer-Encoding");
  if (codings > 0 &&
      (lengths > 0 || codings > 1 || req.get_header_value("Transfer-Encoding") != "chunked"))
    return true;
  for (size_t i = 1; i < lengths; ++i)
    if (req.get_header_value("Content-Length", i) != req.get_header_value("Content-Length", 0))
      return true;
  return false;
}

void write_reply(const HttpReply& reply, Response& res) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (!reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
}

// The reply to a request whose body stays unread: the connection is closed after it,
// so the unread bytes are never taken for a next request.
void write_final_reply(const HttpReply& reply, const Request& req, Response& res) {
  write_reply(reply, res);
  if (announces_body(req)) {
    res.set_header("Connection", "close");
    close_after_reply = true;
  }
}

// Keeps the satisfiable byte ranges of a file of `size` bytes, each end clamped to the
// file; false when none is left (416). Too many ranges are dropped altogether, and the
// whole file is sent.
bool fit_ranges(httplib::Ranges& ranges, size_t size) {
  if (ranges.size() > kMaxRanges) {
    ranges.clear();
    return true;
  }
  const auto last_byte = static_cast<ssize_t>(size) - 1;
  httplib::Ranges kept;
  for (auto [first, last] : ranges) {
    if (first < 0) {  // a suffix: the last `last` bytes
      if (last <= 0 || size == 0) continue;
      first = std::max<ssize_t>(0, static_cast<ssize_t>(size) - last);
      last = last_byte;
    } else {
      if (first > last_byte) continue;
      if (last < 0 || last > last_byte) last = last_byte;
    }
    kept.emplace_back(first, last);
  }
  bool satisfiable = !kept.empty() || ranges.empty();
  ranges = std::move(kept);
  return satisfiable;
}

void serve_file(const std::filesystem::path& file, const Request& req, Response& res) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    write_final_reply(empty_reply(404), req, res);
    return;
  }
  const auto size = static_cast<size_t>(st.st_size);
  // httplib applies the parsed ranges to the reply without checking them against the
  // file; they are fitted here first. The request object is the server's own, not a
  // constant, so it may be adjusted.
  if (!fit_ranges(const_cast<httplib::Ranges&>(req.ranges), size)) {
    ::close(fd);
    HttpReply unsatisfiable = empty_reply(416);
    unsatisfiable.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    write_final_reply(unsatisfiable, req, res);
    return;
  }
  if (announces_body(req)) {
    res.set_header("Connection", "close");
    close_after_reply = true;
  }
  std::string type = content_type_for(file);
  if (size == 0) {
    ::close(fd);
    res.set_content("", type);
    return;
  }
  // Closed when the last copy of the provider goes, whether the body was sent or not.
  std::shared_ptr<int> handle(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  res.set_content_provider(size, type,
                           [handle](size_t offset, size_t length, httplib::DataSink& sink) {
                             char buf[64 * 1024];
                             size_t n = std::min(length, sizeof buf);
                             ssize_t got = ::pread(*handle, buf, n, static_cast<off_t>(offset));
                             if (got <= 0) return false;
                             return sink.write(buf, static_cast<size_t>(got));
                           });
}

}  // namespace

struct PortalServer::Impl {
  explicit Impl(ConnectionLimits limits) : server(limits) {}

  PortalHttpServer server;
  PortalState state;
  std::filesystem::path static_folder;
  uint16_t port = 0;

  void configure(const ConnectionLimits& limits) {
    server.set_socket_options(reuse_address_only);
    server.new_task_queue = [] { return new BoundedThreadPool(kWorkerThreads, kQueuedConnections); };
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(kMaxBodyBytes);
    // Only worded in the Keep-Alive header: the connection loop applies both.
    server.set_keep_alive_timeout(
        std::chrono::ceil<std::chrono::seconds>(limits.io_wait).count());
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
      res = Response();
      res.status = 500;
    });
    server.set_pre_routing_handler(
        [this](const Request& req, Response& res) { return pre_route(req, res); });
    server.set_post_routing_handler([](const Request& req, Response& res) {
      for (const auto& [name, value] : cross_origin_headers(origin_of(req)))
        res.set_header(name, value);
    });
    auto body_route = [this](const Request& req, Response& res,
                             const httplib::ContentReader& reader) { answer_with_body(req, res, reader); };
    server.Post("/api/v1/dev/hubs", body_route);
    server.Post("/api/v1/dev/hubs/sync", body_route);
  }

  HandlerResponse pre_route(const Request& req, Response& res) {
    if (auto refusal = refuse_foreign(origin_of(req))) {
      write_final_reply(*refusal, req, res);
      return HandlerResponse::Handled;
    }
    if (ambiguous_body_length(req)) {
      write_final_reply(plain_text(400, "Bad Request: the length of the body is ambiguous"), req, res);
      return HandlerResponse::Handled;
    }
    if (req.method == "OPTIONS") {
      write_final_reply(preflight_reply(), req, res);
      return HandlerResponse::Handled;
    }
    ApiRequest api = api_request_of(req);
    if (reads_json_body(api.method, api.path)) return HandlerResponse::Unhandled;  // answer_with_body
    if (auto reply = answer_api_request(state, api)) {
      write_final_reply(*reply, req, res);
      return HandlerResponse::Handled;
    }
    serve_static(req, api, res);
    return HandlerResponse::Handled;
  }

  void serve_static(const Request& req, const ApiRequest& api, Response& res) {
    if (req.method != "GET" && req.method != "HEAD") {
      HttpReply refused = empty_reply(405);
      refused.headers.emplace_back("Allow", "GET,HEAD");
      write_final_reply(refused, req, res);
      return;
    }
    StaticTarget target = resolve_static(static_folder, api.path, api.query);
    switch (target.kind) {
      case StaticTarget::Kind::NotFound:
        write_final_reply(empty_reply(404), req, res);
        return;
      case StaticTarget::Kind::Redirect: {
        HttpReply redirect = empty_reply(307);
        redirect.headers.emplace_back("Location", target.location);
        write_final_reply(redirect, req, res);
        return;
      }
      case StaticTarget::Kind::File:
        serve_file(target.file, req, res);
        return;
    }
  }

  void answer_with_body(const Request& req, Response& res, const httplib::ContentReader& reader) {
    ApiRequest api = api_request_of(req);
    if (!is_json_content_type(api.content_type)) {
      write_final_reply(*answer_api_request(state, api), req, res);  // the 415 refusal
      return;
    }
    std::string length = req.get_header_value("Content-Length");
    bool chunked = req.has_header("Transfer-Encoding");
    if (!length.empty() && length.find_first_not_of("0123456789") != std::string::npos) {
      write_final_reply(plain_text(400, "Failed to buffer the request body: invalid Content-Length"),
                        req, res);
      return;
    }
    if (length.size() > 18 || (!length.empty() && std::stoull(length) > kMaxBodyBytes)) {
      write_final_reply(body_too_large_reply(), req, res);
      return;
    }
    if (chunked || !length.empty()) {
      bool too_large = false;
      bool complete = reader([&](const char* data, size_t n) {
        if (api.body.size() + n > kMaxBodyBytes) {
          too_large = true;
          return false;
        }
        api.body.append(data, n);
        return true;
      });
      if (!complete) {
        write_final_reply(too_large ? body_too_large_reply()
                                    : plain_text(400, "Failed to buffer the request body: the "
                                                      "body could not be read"),
                          req, res);
        return;
      }
    }
    write_reply(*answer_api_request(state, api), res);
  }
};

PortalServer::PortalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PortalServer::~PortalServer() = default;

Result<std::unique_ptr<PortalServer>> PortalServer::bind(uint16_t port, PortalState state,
                                                         std::filesystem::path static_folder,
                                                         ConnectionLimits limits) {
  auto impl = std::make_unique<Impl>(limits);
  impl->state = std::move(state);
  impl->static_folder = std::move(static_folder);
  impl->configure(limits);
  errno = 0;
  int bound = port == 0 ? impl->server.bind_to_any_port("127.0.0.1")
                        : (impl->server.bind_to_port("127.0.0.1", port) ? port : -1);
  int err = errno;
  if (bound <= 0) {
    if (err != 0) return fail(Error::from_errno(err));
    return fail("Cannot listen on 127.0.0.1:{}", port);
  }
  impl->port = static_cast<uint16_t>(bound);
  impl->server.lengthen_listen_queue(kListenBacklog);
  return std::unique_ptr<PortalServer>(new PortalServer(std::move(impl)));
}

uint16_t PortalServer::port() const { return impl_->port; }

Result<void> PortalServer::serve() {
  errno = 0;
  if (impl_->server.listen_after_bind()) return {};
  int err = errno;
  return fail(err != 0 ? Error::from_errno(err) : Error("The portal server stopped accepting connections"));
}

void PortalServer::stop() { impl_->server.close_listener(); }

std::string portal_start_lines(uint16_t port) {
  using console::Color;
  std::string base = fmt::format("http://127.0.0.1:{}", port);
  return fmt::format(
      "\n  {} TAVRIN™ Portal API Server\n  {} Listening on  {}\n  {} Dev API       {}/api/v1/dev/projects\n"
      "  {} Admin API     {}/api/v1/admin/stats\n\n",
      console::styled("✦", Color::Cyan).bold(), console::styled("→", Color::Green), base,
      console::styled("→", Color::Cyan), base, console::styled("→", Color::Cyan), base);
}

Result<void> start_portal(uint16_t port, const ListeningSink& on_listening) {
  auto server = TRY(PortalServer::bind(port, portal_state_for_user()));
  console::write_out(portal_start_lines(server->port()));
  if (on_listening) on_listening(server->port(), [s = server.get()] { s->stop(); });
  return server->serve();
}

}  // namespace tavrin::portal
