// The portal's HTTP layer on cpp-httplib (kept to this one file).
//
// httplib is used for request parsing and reply making only; every decision is made
// here and in the framework-free modules:
//
// - The pre-routing hook sees every request first (before the parser reads a body):
//   it applies the Host and Origin rules, refuses a chunked body and one announced
//   longer than the limit, answers OPTIONS, answers the API routes that take no body
//   and serves the static files. Only a POST to one of the two body routes goes on, to
//   a content-reader handler that takes the body, bounded.
// - Paths are taken from the request target as sent; httplib's decoded path is not
//   used, so "%2F" inside a segment stays inside it.
// - Cross-origin headers are added to every reply by the post-routing hook.
// - Connections are read and written through a stream of our own (ConnectionStream).
//   The connection loop reads a request itself, head and body, and hands it to
//   httplib's parser only once it is in; the parser reads nothing else, so it never
//   waits for a client. The reply httplib writes goes into the connection's
//   OutgoingReply, a static file's body as a span of the file, and the loop sends it
//   as the socket takes it; so a worker never waits for a client either way. See
//   PortalHttpServer.
// - httplib sets SO_REUSEPORT by default, which would let a second server bind a busy
//   port; only SO_REUSEADDR is set here, so that bind fails with EADDRINUSE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/console.h"
#include "common/fs.h"
#include "portal/body_admission.h"
#include "portal/json_body.h"
#include "portal/origin_policy.h"
#include "portal/outgoing_reply.h"
#include "portal/portal_api.h"
#include "portal/request_body.h"
#include "portal/request_head.h"
#include "portal/routes.h"
#include "portal/static_files.h"
#include "portal/worker_pool.h"

namespace tavrin::portal {

namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

constexpr size_t kWorkerThreads = 64;
constexpr size_t kQueuedRequests = 64;
constexpr size_t kKeepAliveRequests = 100;
constexpr size_t kMaxRanges = 16;
constexpr int kListenBacklog = 128;
// Closing a socket with unread bytes makes the kernel reset the connection, and the
// peer may then lose the reply it has not read yet. So after a reply that left a body
// unread, the sending side is shut first and what still arrives is read and dropped,
// for a bounded time and amount, before the socket is closed.
constexpr std::chrono::seconds kLingerTime{2};
constexpr size_t kLingerBytes = 8 * 1024 * 1024;

// Set by a handler that leaves the request's body unread: the connection is closed after
// the reply, so the unread bytes are never taken for a next request. Handlers run on
// the thread that serves the connection.
thread_local bool close_after_reply = false;

// Stand-ins for the bytes of a span of a file that is already in the reply being made
// (see serve_file): httplib counts a body by the bytes its content provider writes, so
// the provider names the span to the reply and then writes as many of these, which the
// reply stream recognises by their address and never reads.
char file_span_stand_ins[256 * 1024];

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
// for the client, so a worker never waits for a client's bytes. Writes go into the
// connection's reply (reply()), which the loop sends; the socket is never written here.
class ConnectionStream : public httplib::Stream {
 public:
  explicit ConnectionStream(socket_t sock) : sock_(sock) {}

  // Whether bytes of a next request have been read (by the loop, or with the last one).
  bool has_buffered() const { return off_ < buf_.size(); }
  // The memory its buffer and its reply hold.
  size_t held_bytes() const { return buf_.capacity() + reply_.held_bytes(); }
  // How much of the next request has been read.
  Arrival arrival() const { return arrival_; }
  // Once its head is whole, while a body it announced is still coming: whether the
  // client waits to be told to send it ("100 Continue"), and has not been told yet.
  // A body still coming is one the request's route takes (body_admission.h).
  bool awaits_continue() const {
    return arrival_ == Arrival::Partial && head_.state() == HeadState::Whole &&
           body_.expects_continue && !continue_sent_;
  }
  void note_continue_sent() { continue_sent_ = true; }
  // Whether the request being served (Whole) has a body the server does not read.
  bool body_unread() const { return body_.kind == BodyFrame::Kind::Unread; }
  // The reply made so far, for the loop to send.
  OutgoingReply& reply() { return reply_; }
  // Adds `length` bytes of `file` from `offset` to the reply; the provider then writes
  // as many stand-ins (file_span_stand_ins), which write() counts against them.
  void add_file_span(const OutgoingReply::File& file, uint64_t offset, uint64_t length) {
    reply_.append_file(file, offset, length);
    stand_ins_due_ += length;
  }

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
    stand_ins_due_ = 0;
    arrival_ = Arrival::Partial;
    scan();
    return exact;
  }

  bool is_readable() const override { return off_ < request_end_; }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, request_end_ - off_);
    if (n == 0) return -1;
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (ptr >= std::begin(file_span_stand_ins) && ptr < std::end(file_span_stand_ins)) {
      if (size > stand_ins_due_) return -1;  // no span stands behind them
      stand_ins_due_ -= size;
    } else {
      reply_.append({ptr, size});
    }
    return static_cast<ssize_t>(size);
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
  // the last look: first its head, then the body read ahead of it. A body the route
  // will not take is not waited for: the request is served at once, and refused.
  void scan() {
    if (arrival_ != Arrival::Partial) return;
    std::string_view pending(buf_.data(), buf_.size());
    if (head_.state() == HeadState::Partial) {
      head_.feed(pending.substr(scanned_));
      scanned_ = pending.size();
      if (head_.state() == HeadState::TooLong) arrival_ = Arrival::TooLong;
      if (head_.state() != HeadState::Whole) return;
      HeadFields fields = read_head_fields(pending.substr(0, head_.size()));
      body_ = frame_body(fields, kMaxBodyBytes);
      if (body_.kind == BodyFrame::Kind::Read && !takes_body(fields)) body_.kind = BodyFrame::Kind::Unread;
    }
    size_t size = head_.size() + (body_.kind == BodyFrame::Kind::Read ? body_.length : 0);
    if (pending.size() < size) {
      buf_.reserve(size);  // the body's room at once, not in doublings
      return;
    }
    arrival_ = Arrival::Whole;
    request_end_ = size;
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
  std::vector<char> buf_;
  // The request being read or served begins the buffer.
  size_t off_ = 0;          // the parser's read position
  size_t request_end_ = 0;  // once Whole: the end of the request's bytes
  RequestHeadScanner head_{kMaxHeadBytes};
  size_t scanned_ = 0;  // bytes of the next request the head scanner has seen
  BodyFrame body_;
  bool continue_sent_ = false;
  Arrival arrival_ = Arrival::Partial;
  OutgoingReply reply_;
  uint64_t stand_ins_due_ = 0;  // file span bytes not yet written as stand-ins
};

// The connection served on this worker thread, for a static file's body to be added to
// its reply as a span of the file.
thread_local ConnectionStream* serving = nullptr;

// One accepted connection. Its stream keeps, between requests, the bytes of a next
// request read so far, and after one its reply until it is sent.
struct Connection {
  using Clock = std::chrono::steady_clock;

  explicit Connection(socket_t s) : sock(s), stream(s) {}
  ~Connection() { close_socket(); }
  void close_socket() {
    stream.reply().clear();  // its files too: a newcomer may need the descriptors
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
  // Set by the worker with the reply: what follows once it is sent. Lingering: closing
  // after it, and what the client still sends is read and dropped. Keep: the next
  // request is awaited. Neither: closed.
  bool lingering = false;
  bool keep = false;
  size_t dropped = 0;  // bytes dropped while lingering
  // Idle: since when. Once the next request's first byte has come: when it came.
  // Sending: since the socket last took a byte. Lingering: since the reply was sent.
  // Ready: since its request came in.
  Clock::time_point since;
  // While in the loop's care: the queue it waits in, its place there, and the memory
  // counted for it.
  std::list<Connection*>* queue = nullptr;
  std::list<Connection*>::iterator pos;
  size_t counted_bytes = 0;
};

// httplib's server with its accept loop replaced by serve() below, and a longer listen
// queue.
//
// One thread, the loop, does all the waiting on clients, in one epoll set: a
// connection takes a worker only once a request of its own is in, head and body
// (ConnectionStream), and only to make its reply; the worker hands the reply back, and
// the loop sends it as the socket takes it, then waits for the next request. So idle
// clients, clients that send slowly and clients that do not read their replies cost a
// socket and a buffer each, never a thread, and cannot keep a request from being
// served. When every worker is busy and their queue is full, a request that is in
// waits in the loop (ready) for a free worker; the loop itself never stops to wait,
// so it goes on accepting and reading the others.
//
// What the loop holds is bounded all the same. Each connection in its care is in one
// queue, each in the order of its deadline: an idle one is closed after `io_wait`; one
// whose request has begun must complete it, body included, within `request_time` of
// its first byte, or it is answered 408 and closed, and a head longer than
// kMaxHeadBytes closes it at once; one sending a reply is closed when the socket has
// taken nothing for `io_wait`; one closing after a reply that left a body unread is
// read and dropped for at most kLingerTime; a ready one waits for a worker without a
// deadline. Beyond `max_waiting` connections, or `max_waiting_bytes` of buffers and
// replies, or when the process runs out of descriptors, the one waiting longest is
// closed to make room.
//
// stop() works whenever it is called (before serve() too): serve() then closes the
// listener and the waiting connections, lets the requests in progress be answered (as
// far as their sockets take the replies at once) and returns.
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
    WorkerPool workers(kWorkerThreads, kQueuedRequests);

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
          for (Connection* c : take_returned()) send_reply(ep, c, workers);
          dispatch_ready(workers);
        } else if (tag == &listener_tag_) {
          if (!accept_all(ep, listener)) {
            // Out of descriptors with none waiting to give back: stop taking connections
            // for a moment, instead of spinning on a listener that stays readable.
            accepting = false;
            resume_accepting = Clock::now() + kAcceptPause;
            ::epoll_ctl(ep, EPOLL_CTL_DEL, listener, nullptr);
          }
        } else if (auto* c = static_cast<Connection*>(tag); c->sock != INVALID_SOCKET) {
          if (c->queue == &lingering_) drop_incoming(ep, c);
          else if (c->queue == &sending_) send_reply(ep, c, workers);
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
      while (!queue->empty()) close_now(ep, queue->front());
    delete_closed();
    workers.shutdown();  // the requests in progress are answered first
    for (Connection* c : take_returned()) {
      c->stream.reply().send_some(c->sock);
      delete c;
    }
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

  // When a connection waiting in `queue` since `since` is to be closed; none for one
  // that waits for a worker.
  std::optional<Clock::time_point> deadline(const Queue& queue, Clock::time_point since) const {
    if (&queue == &idle_ || &queue == &sending_) return since + limits_.io_wait;
    if (&queue == &begun_) return since + limits_.request_time;
    if (&queue == &lingering_) return since + kLingerTime;
    return std::nullopt;
  }

  // Until the first waiting connection's time is up, or accepting resumes.
  int wait_time(bool accepting, Clock::time_point resume_accepting) const {
    std::optional<Clock::time_point> due;
    for (const Queue* queue : queues()) {
      if (queue->empty()) continue;
      auto at = deadline(*queue, queue->front()->since);
      if (at && (!due || *at < *due)) due = at;
    }
    if (!accepting && (!due || resume_accepting < *due)) due = resume_accepting;
    if (!due) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
  }

  // False when no descriptor is left for a new connection and none could be freed.
  bool accept_all(int ep, socket_t listener) {
    for (;;) {
      int sock = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (sock >= 0) {
        int yes = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        park(ep, new Connection(sock), idle_);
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

  // Sends what the socket takes of a connection's reply (handed back by its worker, or
  // waiting for room); once it is all sent, what the worker said follows.
  void send_reply(int ep, Connection* c, WorkerPool& workers) {
    OutgoingReply::Sent sent = c->stream.reply().send_some(c->sock);
    switch (sent.progress) {
      case OutgoingReply::Progress::Failed:
        close_now(ep, c);
        return;
      case OutgoingReply::Progress::Pending:
        if (c->queue != &sending_) {
          park(ep, c, sending_);
        } else if (sent.bytes > 0) {
          c->since = Clock::now();  // it reads: its time runs afresh
          sending_.splice(sending_.end(), sending_, c->pos);
          recount(c);
        }
        return;
      case OutgoingReply::Progress::Done:
        if (c->queue) unpark(ep, c);
        after_reply(ep, c, workers);
        return;
    }
  }

  // A reply is sent: the connection lingers, closes, or goes on to its next request.
  void after_reply(int ep, Connection* c, WorkerPool& workers) {
    if (c->lingering) {
      ::shutdown(c->sock, SHUT_WR);  // the reply is complete: the client sees its end
      park(ep, c, lingering_);
      return;
    }
    if (!c->keep) {
      close_now(ep, c);
      return;
    }
    switch (c->stream.arrival()) {
      case Arrival::Whole:
        dispatch(ep, c, workers);
        return;
      case Arrival::TooLong:
        close_now(ep, c);
        return;
      case Arrival::Partial:
        park(ep, c, c->stream.has_buffered() ? begun_ : idle_);
        return;
    }
  }

  // Hands a connection whose request is in to a worker; with none free and the queue
  // full, it waits for one in the loop, which meanwhile goes on with the others.
  void dispatch(int ep, Connection* c, WorkerPool& workers) {
    std::function<void()> job = [this, c] { serve_request(c); };
    if (ready_.empty() && workers.try_enqueue(job)) return;
    park(ep, c, ready_);
  }
  // Hands waiting requests to the workers, oldest first, while they take them.
  void dispatch_ready(WorkerPool& workers) {
    while (!ready_.empty()) {
      Connection* c = ready_.front();
      std::function<void()> job = [this, c] { serve_request(c); };
      if (!workers.try_enqueue(job)) return;
      dequeue(c);
    }
  }

  // Takes a connection into a queue (and, but for a ready one, the epoll set: a sending
  // one to be told when its socket has room, the others when bytes arrive).
  void park(int ep, Connection* c, Queue& queue) {
    if (waiting_count() >= limits_.max_waiting) close_longest_waiting(ep);
    c->since = Clock::now();
    enqueue(queue, c);
    if (&queue != &ready_) {
      epoll_event ev{};
      ev.events = &queue == &sending_ ? EPOLLOUT : EPOLLIN;
      ev.data.ptr = c;
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, c->sock, &ev) != 0) {
        close_now(ep, c);
        return;
      }
    }
    make_room(ep);
  }
  // Takes a connection out of its queue and the epoll set, for a worker or another queue.
  void unpark(int ep, Connection* c) {
    if (c->queue != &ready_) ::epoll_ctl(ep, EPOLL_CTL_DEL, c->sock, nullptr);
    dequeue(c);
  }

  // Reads what a waiting connection sent: a whole request takes it to a worker.
  void receive(int ep, Connection* c, WorkerPool& workers) {
    if (!c->stream.receive() || c->stream.arrival() == Arrival::TooLong) {
      close_now(ep, c);
      return;
    }
    bool first_bytes = c->queue == &idle_;
    if (first_bytes) c->since = Clock::now();  // the request's time runs from its first byte
    if (c->stream.arrival() == Arrival::Whole) {
      unpark(ep, c);
      dispatch(ep, c, workers);
      return;
    }
    if (first_bytes) {
      dequeue(c);
      enqueue(begun_, c);
    }
    if (c->stream.awaits_continue()) {
      // Nothing else is on its way to the client: its last reply was sent whole.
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
    if (n <= 0 || c->dropped > kLingerBytes) close_now(ep, c);
  }

  std::array<Queue*, 5> queues() { return {&idle_, &begun_, &ready_, &sending_, &lingering_}; }
  std::array<const Queue*, 5> queues() const { return {&idle_, &begun_, &ready_, &sending_, &lingering_}; }
  size_t waiting_count() const {
    size_t count = 0;
    for (const Queue* queue : queues()) count += queue->size();
    return count;
  }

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
  // Counts what a waiting connection's buffer and reply now hold.
  void recount(Connection* c) {
    waiting_bytes_ -= c->counted_bytes;
    c->counted_bytes = c->stream.held_bytes();
    waiting_bytes_ += c->counted_bytes;
  }
  // Closes the connections waiting longest while the memory held goes past the limit.
  void make_room(int ep) {
    while (waiting_bytes_ > limits_.max_waiting_bytes && close_longest_waiting(ep)) {
    }
  }
  // Closes a connection in the loop's care (queued or not) at once: a newcomer may need
  // its descriptor. The connection itself is deleted after the current batch of events,
  // where a later event may still name it.
  void close_now(int ep, Connection* c) {
    if (c->queue) unpark(ep, c);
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
    close_now(ep, longest);
    return true;
  }
  // A connection past its time is closed; one whose request is late is told so first.
  void close_expired(int ep) {
    auto now = Clock::now();
    for (Queue* queue : queues()) {
      while (!queue->empty()) {
        Connection* c = queue->front();
        auto due = deadline(*queue, c->since);
        if (!due || now < *due) break;
        if (queue == &begun_)
          [[maybe_unused]] ssize_t ignored = ::send(c->sock, kTimeoutReply.data(), kTimeoutReply.size(),
                                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        close_now(ep, c);
      }
    }
  }

  // On a worker: makes the reply to the connection's request, which is in, and hands
  // the connection back to the loop to send it.
  void serve_request(Connection* c) {
    close_after_reply = false;
    serving = &c->stream;
    bool peer_closes = false;
    --c->requests_left;
    // httplib would answer "Expect: 100-continue" itself; the loop has (and only when
    // the body is taken), so the parser does not see it.
    bool ok = process_request(c->stream, c->requests_left == 0 || stopping_, peer_closes,
                              [](Request& req) { req.headers.erase("Expect"); });
    serving = nullptr;
    bool unread = close_after_reply || c->stream.body_unread();
    bool exact = c->stream.end_request();
    // Bytes the client sent may still be on their way: the reply must not be lost.
    c->lingering = ok && (unread || !exact);
    c->keep = ok && !c->lingering && !peer_closes && c->requests_left > 0 && !stopping_;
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
  // The connections in the loop's care, each queue in the order of its deadline; the
  // loop's own. Idle: no byte of a next request yet. Begun: a request begun, not yet
  // in. Ready: a request in, waiting for a worker. Sending: a reply being sent.
  // Lingering: answered, closing.
  Queue idle_, begun_, ready_, sending_, lingering_;
  size_t waiting_bytes_ = 0;         // memory held by the connections in the queues
  std::vector<Connection*> closed_;  // closed while waiting, deleted after the batch
  std::mutex returned_mu_;
  std::vector<Connection*> returned_;  // handed back by workers, their replies to send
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

// Whether the request announces a body longer than the server reads (kMaxBodyBytes).
bool announces_too_long_body(const Request& req) {
  std::string length = req.get_header_value("Content-Length");
  if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos) return false;
  return length.size() > 18 || std::stoull(length) > kMaxBodyBytes;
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
  // The file goes into the connection's reply as spans, sent by the connection loop
  // straight from the file; the descriptor is closed when the reply and the provider
  // have both let go of it.
  auto body = std::make_shared<const UniqueFd>(fd);
  res.set_content_provider(size, type,
                           [body](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (!serving) return false;
                             size_t n = std::min(length, sizeof file_span_stand_ins);
                             serving->add_file_span(body, offset, n);
                             return sink.write(file_span_stand_ins, n);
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
    if (announces_too_long_body(req)) {
      write_final_reply(body_too_large_reply(), req, res);  // at once, whatever the route, the body unread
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
  return console::format(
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
