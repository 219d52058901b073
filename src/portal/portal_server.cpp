// The portal's HTTP layer on cpp-httplib (kept to this one file).
//
// httplib is used for connections, request parsing and reply writing only; every
// decision is made here and in the framework-free modules:
//
// - The pre-routing hook sees every request first (before the parser reads a body):
//   it applies the Host and Origin rules, refuses a chunked body, answers OPTIONS,
//   answers the API routes that take no body and serves the static files. Only a POST
//   to one of the two body routes goes on, to a content-reader handler that takes the
//   body, bounded.
// - Paths are taken from the request target as sent; httplib's decoded path is not
//   used, so "%2F" inside a segment stays inside it.
// - Cross-origin headers are added to every reply by the post-routing hook.
// - Connections are read through a stream of our own (ConnectionStream). The
//   connection loop reads a request itself, head and body, and hands it to httplib's
//   parser only once it is in; the parser reads nothing else, so it never waits for a
//   client. See PortalHttpServer.
// - httplib sets SO_REUSEPORT by default, which would let a second server bind a busy
//   port; only SO_REUSEADDR is set here, so that bind fails with EADDRINUSE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/console.h"
#include "portal/json_body.h"
#include "portal/origin_policy.h"
#include "portal/portal_api.h"
#include "portal/request_body.h"
#include "portal/request_head.h"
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
// Closing a socket with unread bytes makes the kernel reset the connection, and the
// peer may then lose the reply it has not read yet. So after a reply that left a body
// unread, the sending side is shut first and what still arrives is read and dropped,
// for a bounded time and amount, before the socket is closed.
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

// How much of a connection's next request has arrived.
enum class Arrival {
  Partial,  // its head, or the body read ahead of it, is still coming
  Whole,    // head and body are in, as far as the server reads them (request_body.h)
  TooLong,  // its head went past kMaxHeadBytes
};

// One connection's byte stream, in place of httplib's. Between requests the connection
// loop reads on its behalf (receive()), without waiting, until the next request is in,
// its body included (request_body.h); the parser then reads that request from the
// buffer and nothing else: a read past its last byte fails at once instead of waiting
// for the client, so a worker never waits for a client's bytes. Writes wait for room
// within `write_wait`.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, std::chrono::milliseconds write_wait)
      : sock_(sock), write_wait_(write_wait) {}

  // Whether bytes of a next request have been read (by the loop, or with the last one).
  bool has_buffered() const { return off_ < buf_.size(); }
  // The memory its buffer holds.
  size_t held_bytes() const { return buf_.capacity(); }
  // How much of the next request has been read.
  Arrival arrival() const { return arrival_; }
  // Once its head is whole, while a body it announced is still coming: whether the
  // client waits to be told to send it ("100 Continue"), and has not been told yet.
  bool awaits_continue() const {
    return arrival_ == Arrival::Partial && head_.state() == HeadState::Whole &&
           body_.expects_continue && !continue_sent_;
  }
  void note_continue_sent() { continue_sent_ = true; }
  // Whether the request being served (Whole) has a body the server does not read.
  bool body_unread() const { return body_.kind == BodyFrame::Kind::Unread; }

  // Takes what has arrived, without waiting, after the bytes not yet parsed; false when
  // the peer has closed the connection or it failed.
  bool receive() {
    char chunk[kReadChunk];
    ssize_t n = ::recv(sock_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
    buf_.insert(buf_.end(), chunk, chunk + n);
    scan();
    return true;
  }
  // The request is answered: what is left in the buffer starts the next one. False
  // when the parser did not take exactly the request's bytes (it stopped inside a
  // head it refused, or read a body the loop did not frame): where the next request
  // would begin is then unknown, and the connection must close.
  bool end_request() {
    const bool exact = off_ == request_end_;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
    if (buf_.capacity() > kKeptCapacity) buf_.shrink_to_fit();  // a large body's room
    off_ = 0;
    request_end_ = 0;
    head_.reset();
    scanned_ = 0;
    body_ = {};
    continue_sent_ = false;
    arrival_ = Arrival::Partial;
    scan();
    return exact;
  }

  bool is_readable() const override { return off_ < request_end_; }
  bool is_writable() const override { return wait(POLLOUT, write_wait_); }

  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, request_end_ - off_);
    if (n == 0) return -1;
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(POLLOUT, write_wait_)) return -1;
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
  static constexpr size_t kKeptCapacity = 4 * kReadChunk;

  // Follows the next request, which begins the buffer, over the bytes received since
  // the last look: first its head, then the body read ahead of it.
  void scan() {
    if (arrival_ != Arrival::Partial) return;
    std::string_view pending(buf_.data(), buf_.size());
    if (head_.state() == HeadState::Partial) {
      head_.feed(pending.substr(scanned_));
      scanned_ = pending.size();
      if (head_.state() == HeadState::TooLong) arrival_ = Arrival::TooLong;
      if (head_.state() != HeadState::Whole) return;
      body_ = frame_body(pending.substr(0, head_.size()), kMaxBodyBytes);
    }
    size_t size = head_.size() + (body_.kind == BodyFrame::Kind::Read ? body_.length : 0);
    if (pending.size() < size) {
      buf_.reserve(size);  // the body's room at once, not in doublings
      return;
    }
    arrival_ = Arrival::Whole;
    request_end_ = size;
  }

  bool wait(short events, std::chrono::milliseconds timeout) const {
    pollfd fd{sock_, events, 0};
    return ::poll(&fd, 1, static_cast<int>(timeout.count())) > 0 &&
           !(fd.revents & (POLLERR | POLLNVAL));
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
  std::chrono::milliseconds write_wait_;
  std::vector<char> buf_;
  // The request being read or served begins the buffer.
  size_t off_ = 0;          // the parser's read position
  size_t request_end_ = 0;  // once Whole: the end of the request's bytes
  RequestHeadScanner head_{kMaxHeadBytes};
  size_t scanned_ = 0;  // bytes of the next request the head scanner has seen
  BodyFrame body_;
  bool continue_sent_ = false;
  Arrival arrival_ = Arrival::Partial;
};

// One accepted connection. Its stream keeps, between requests, the bytes of a next
// request read so far.
struct Connection {
  using Clock = std::chrono::steady_clock;

  Connection(socket_t s, const ConnectionLimits& limits) : sock(s), stream(s, limits.io_wait) {}
  ~Connection() { close_socket(); }
  void close_socket() {
    if (sock == INVALID_SOCKET) return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    sock = INVALID_SOCKET;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  socket_t sock;
  ConnectionStream stream;
  size_t requests_left = kKeepAliveRequests;
  // Answered, and closing: what the client still sends is read and dropped (linger).
  bool lingering = false;
  size_t dropped = 0;  // bytes dropped while lingering
  // Idle: since when. Once the next request's first byte has come: when it came.
  // Lingering: since the reply was sent.
  Clock::time_point since;
  // While waiting in the poller: the queue it waits in, its place there, and the
  // buffered bytes counted for it.
  std::list<Connection*>* queue = nullptr;
  std::list<Connection*>::iterator pos;
  size_t counted_bytes = 0;
};

// httplib's server with its accept loop replaced by serve() below, and a longer listen
// queue.
//
// A connection waiting for its next request (a new one, or a kept-alive one between
// requests) waits in one epoll set, not on a worker: the loop reads what arrives and
// takes a worker only once the request is in, head and body (ConnectionStream), and
// the connection comes back to the set after the reply. So idle clients, and clients
// that send their headers or their body slowly, cost a socket and a buffer each, never
// a thread, and cannot keep a request from being served.
//
// What waiting connections may hold is bounded all the same. Each waits in one of
// three queues, each in the order of its deadline: an idle one is closed after
// `io_wait`; one whose request has begun must complete it, body included, within
// `request_time` of its first byte, or it is answered 408 and closed, and a head longer
// than kMaxHeadBytes closes it at once; one closing after a reply that left a body
// unread is read and dropped for at most kLingerTime. Beyond `max_waiting` connections,
// or `max_waiting_bytes` of buffers, or when the process runs out of descriptors, the
// one waiting longest is closed to make room.
//
// stop() works whenever it is called (before serve() too): serve() then closes the
// listener and the waiting connections, lets the requests in progress be answered and
// returns.
class PortalHttpServer : public httplib::Server {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PortalHttpServer(ConnectionLimits limits)
      : limits_(limits),
        stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~PortalHttpServer() override {
    close_listener_socket();
    for (int fd : {stop_fd_, wake_fd_})
      if (fd >= 0) ::close(fd);
  }

  // httplib listens with a queue of 5 pending connections, so a burst of clients
  // connecting at once has connections dropped and retried a second later. Listening
  // again on the bound socket only lengthens that queue.
  void lengthen_listen_queue(int backlog) {
    socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, backlog);
  }

  void stop() {
    stopping_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
  }

  // Accepts and serves connections until stop(); false (errno set) when waiting for
  // or accepting connections fails for good.
  bool serve() {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0 || stop_fd_ < 0 || wake_fd_ < 0 || svr_sock_ == INVALID_SOCKET) {
      if (ep >= 0) ::close(ep);
      return false;
    }
    socket_t listener = svr_sock_;
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    watch(ep, listener, &listener_tag_);
    watch(ep, stop_fd_, &stop_tag_);
    watch(ep, wake_fd_, &wake_tag_);
    BoundedThreadPool workers(kWorkerThreads, kQueuedConnections);

    bool ok = true;
    bool accepting = true;
    Clock::time_point resume_accepting{};
    std::array<epoll_event, 64> events{};
    while (!stopping_) {
      int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()),
                           wait_time(accepting, resume_accepting));
      if (n < 0 && errno != EINTR) {
        ok = false;
        break;
      }
      for (int i = 0; i < n && !stopping_; ++i) {
        void* tag = events[static_cast<size_t>(i)].data.ptr;
        if (tag == &stop_tag_) break;
        if (tag == &wake_tag_) {
          drain(wake_fd_);
          for (Connection* c : take_returned()) park_or_dispatch(ep, c, workers);
        } else if (tag == &listener_tag_) {
          if (!accept_all(ep, listener, workers)) {
            // Out of descriptors with none waiting to give back: stop taking connections
            // for a moment, instead of spinning on a listener that stays readable.
            accepting = false;
            resume_accepting = Clock::now() + kAcceptPause;
            ::epoll_ctl(ep, EPOLL_CTL_DEL, listener, nullptr);
          }
        } else if (auto* c = static_cast<Connection*>(tag); c->sock != INVALID_SOCKET) {
          if (c->lingering) drop_incoming(ep, c);
          else receive(ep, c, workers);
        }
      }
      if (!accepting && Clock::now() >= resume_accepting) {
        accepting = true;
        watch(ep, listener, &listener_tag_);
      }
      close_expired(ep);
      delete_closed();
    }

    close_listener_socket();
    for (Queue* queue : queues())
      while (!queue->empty()) close_waiting(ep, queue->front());
    delete_closed();
    workers.shutdown();  // the requests in progress are answered first
    for (Connection* c : take_returned()) delete c;
    ::close(ep);
    return ok;
  }

 private:
  using Queue = std::list<Connection*>;

  static constexpr std::chrono::milliseconds kAcceptPause{100};
  static constexpr std::string_view kTimeoutReply =
      "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  static constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

  static void watch(int ep, int fd, void* tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = tag;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  static void drain(int fd) {
    uint64_t count;
    [[maybe_unused]] ssize_t ignored = ::read(fd, &count, sizeof count);
  }

  // When a connection waiting in `queue` since `since` is to be closed.
  Clock::time_point deadline(const Queue& queue, Clock::time_point since) const {
    if (&queue == &idle_) return since + limits_.io_wait;
    if (&queue == &begun_) return since + limits_.request_time;
    return since + kLingerTime;
  }

  // Until the first waiting connection's time is up, or accepting resumes.
  int wait_time(bool accepting, Clock::time_point resume_accepting) const {
    std::optional<Clock::time_point> due;
    for (const Queue* queue : queues()) {
      if (queue->empty()) continue;
      auto at = deadline(*queue, queue->front()->since);
      if (!due || at < *due) due = at;
    }
    if (!accepting && (!due || resume_accepting < *due)) due = resume_accepting;
    if (!due) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
  }

  // False when no descriptor is left for a new connection and none could be freed.
  bool accept_all(int ep, socket_t listener, BoundedThreadPool& workers) {
    for (;;) {
      int sock = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (sock >= 0) {
        int yes = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        park_or_dispatch(ep, new Connection(sock, limits_), workers);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        if (!close_longest_waiting(ep)) return false;
        continue;
      }
      return true;  // EAGAIN: nothing more waiting
    }
  }

  // A connection whose request is already in goes straight to a worker; one to be
  // closed lingers; any other waits in the set for its next bytes.
  void park_or_dispatch(int ep, Connection* c, BoundedThreadPool& workers) {
    if (c->lingering) {
      ::shutdown(c->sock, SHUT_WR);  // the reply is complete: the client sees its end
      park(ep, c, lingering_);
      return;
    }
    switch (c->stream.arrival()) {
      case Arrival::Whole:
        dispatch(c, workers);
        return;
      case Arrival::TooLong:
        delete c;
        return;
      case Arrival::Partial:
        park(ep, c, c->stream.has_buffered() ? begun_ : idle_);
        return;
    }
  }

  void park(int ep, Connection* c, Queue& queue) {
    if (waiting_count() >= limits_.max_waiting) close_longest_waiting(ep);
    c->since = Clock::now();
    enqueue(queue, c);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, c->sock, &ev) != 0) close_waiting(ep, c);
    else make_room(ep);
  }

  // Reads what a waiting connection sent: a whole request takes it to a worker.
  void receive(int ep, Connection* c, BoundedThreadPool& workers) {
    if (!c->stream.receive() || c->stream.arrival() == Arrival::TooLong) {
      close_waiting(ep, c);
      return;
    }
    bool first_bytes = c->queue == &idle_;
    if (first_bytes) c->since = Clock::now();  // the request's time runs from its first byte
    if (c->stream.arrival() == Arrival::Whole) {
      ::epoll_ctl(ep, EPOLL_CTL_DEL, c->sock, nullptr);
      dequeue(c);
      dispatch(c, workers);
      return;
    }
    if (first_bytes) {
      dequeue(c);
      enqueue(begun_, c);
    }
    if (c->stream.awaits_continue()) {
      [[maybe_unused]] ssize_t ignored = ::send(c->sock, kContinueReply.data(), kContinueReply.size(),
                                                MSG_DONTWAIT | MSG_NOSIGNAL);
      c->stream.note_continue_sent();
    }
    recount(c);
    make_room(ep);
  }

  // Reads and drops what a lingering connection still sends; closes it at the end of
  // its stream or past kLingerBytes.
  void drop_incoming(int ep, Connection* c) {
    char buf[16 * 1024];
    ssize_t n = ::recv(c->sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n > 0) c->dropped += static_cast<size_t>(n);
    if (n <= 0 || c->dropped > kLingerBytes) close_waiting(ep, c);
  }

  std::array<Queue*, 3> queues() { return {&idle_, &begun_, &lingering_}; }
  std::array<const Queue*, 3> queues() const { return {&idle_, &begun_, &lingering_}; }
  size_t waiting_count() const { return idle_.size() + begun_.size() + lingering_.size(); }

  void enqueue(Queue& queue, Connection* c) {
    c->queue = &queue;
    c->pos = queue.insert(queue.end(), c);
    recount(c);
  }
  void dequeue(Connection* c) {
    waiting_bytes_ -= c->counted_bytes;
    c->counted_bytes = 0;
    c->queue->erase(c->pos);
    c->queue = nullptr;
  }
  // Counts what a waiting connection's buffer now holds.
  void recount(Connection* c) {
    waiting_bytes_ -= c->counted_bytes;
    c->counted_bytes = c->stream.held_bytes();
    waiting_bytes_ += c->counted_bytes;
  }
  // Closes the connections waiting longest while the buffers held go past the limit.
  void make_room(int ep) {
    while (waiting_bytes_ > limits_.max_waiting_bytes && close_longest_waiting(ep)) {
    }
  }
  // Closes a waiting connection's socket at once (a newcomer may need the descriptor).
  // The connection itself is deleted after the current batch of events, where a later
  // event may still name it.
  void close_waiting(int ep, Connection* c) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c->sock, nullptr);
    dequeue(c);
    c->close_socket();
    closed_.push_back(c);
  }
  void delete_closed() {
    for (Connection* c : closed_) delete c;
    closed_.clear();
  }
  // Closes the connection that has waited longest in any queue; false when none waits.
  bool close_longest_waiting(int ep) {
    Connection* longest = nullptr;
    for (const Queue* queue : queues())
      if (!queue->empty() && (!longest || queue->front()->since < longest->since)) longest = queue->front();
    if (!longest) return false;
    close_waiting(ep, longest);
    return true;
  }
  // A connection past its time is closed; one whose request is late is told so first.
  void close_expired(int ep) {
    auto now = Clock::now();
    for (Queue* queue : queues()) {
      while (!queue->empty() && now >= deadline(*queue, queue->front()->since)) {
        Connection* c = queue->front();
        if (queue == &begun_)
          [[maybe_unused]] ssize_t ignored = ::send(c->sock, kTimeoutReply.data(), kTimeoutReply.size(),
                                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        close_waiting(ep, c);
      }
    }
  }

  // Waits while every worker is busy and the queue is full: the loop then takes no
  // new connections, and they wait in the kernel's listen queue.
  void dispatch(Connection* c, BoundedThreadPool& workers) {
    workers.enqueue([this, c] { serve_requests(c); });
  }

  // On a worker: the requests the connection has in, then back to the set (to wait for
  // the next, or to linger after a reply that left a body unread).
  void serve_requests(Connection* c) {
    bool keep = true;
    do {
      close_after_reply = false;
      bool peer_closes = false;
      --c->requests_left;
      bool ok = process_request(c->stream, c->requests_left == 0, peer_closes, nullptr);
      bool unread = close_after_reply || c->stream.body_unread();
      bool exact = c->stream.end_request();
      // Bytes the client sent may still be on their way: the reply must not be lost.
      c->lingering = ok && (unread || !exact);
      keep = ok && !c->lingering && !peer_closes && c->requests_left > 0 && !stopping_;
    } while (keep && c->stream.arrival() == Arrival::Whole);
    if (!keep && !c->lingering) {
      delete c;
      return;
    }
    {
      std::lock_guard lock(returned_mu_);
      returned_.push_back(c);
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  }

  std::vector<Connection*> take_returned() {
    std::lock_guard lock(returned_mu_);
    return std::exchange(returned_, {});
  }

  void close_listener_socket() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }

  const ConnectionLimits limits_;
  int stop_fd_;
  int wake_fd_;
  std::atomic<bool> stopping_{false};
  // Distinct addresses that tag the server's own descriptors in the epoll set.
  char listener_tag_ = 0, stop_tag_ = 0, wake_tag_ = 0;
  // The connections waiting in the set, each queue in the order of its deadline; the
  // loop's own. Idle: no byte of a next request yet. Begun: a request begun, not yet
  // in. Lingering: answered, closing.
  Queue idle_, begun_, lingering_;
  size_t waiting_bytes_ = 0;         // buffers held by the waiting connections
  std::vector<Connection*> closed_;  // closed while waiting, deleted after the batch
  std::mutex returned_mu_;
  std::vector<Connection*> returned_;  // handed back by workers, for the loop to park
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
    if (req.has_header("Transfer-Encoding")) {
      // A body is read ahead of its request only with its length given (request_body.h).
      write_final_reply(plain_text(411, "Length Required: a request body must come with Content-Length"),
                        req, res);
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
    if (length.find_first_not_of("0123456789") != std::string::npos) {
      write_final_reply(plain_text(400, "Failed to buffer the request body: invalid Content-Length"),
                        req, res);
      return;
    }
    if (length.size() > 18 || (!length.empty() && std::stoull(length) > kMaxBodyBytes)) {
      write_final_reply(body_too_large_reply(), req, res);  // at once, the body unread
      return;
    }
    if (!length.empty()) {
      // Already in the connection's buffer: the reader does not wait for the client.
      bool complete = reader([&](const char* data, size_t n) {
        if (api.body.size() + n > kMaxBodyBytes) return false;
        api.body.append(data, n);
        return true;
      });
      if (!complete) {
        write_final_reply(plain_text(400, "Failed to buffer the request body: the body could not be read"),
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
  if (impl_->server.serve()) return {};
  int err = errno;
  return fail(err != 0 ? Error::from_errno(err) : Error("The portal server stopped accepting connections"));
}

void PortalServer::stop() { impl_->server.stop(); }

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
