// The TCP transport of `start-server`, on standalone Asio (kept to this one file).
//
// One io_context is run by a small pool of threads that move bytes. Every accepted
// connection lives on its own strand: its reads, its request handling and its
// writes run one after another, so its requests are answered in order. Handling a
// request may block (database work), so it runs on the RequestPool, which gives
// each waiting request a thread: a connection whose requests are heavy holds up only
// itself. Connections share nothing but the read-only handler, the pools and the
// table of open connections that bounds their number (server.h TcpServerOptions).
// Every connection has one deadline timer, set to the moment by which its peer
// must have done what it owes (a first valid request, the end of a line, reading
// a reply); an agent that has spoken may stay idle between calls.
#define ASIO_STANDALONE
#include <asio.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/log.h"
#include "servers/request_pool.h"
#include "servers/server.h"
#include "servers/transport.h"
#include "store/utils.h"

namespace tavrin::servers {

using asio::ip::tcp;

namespace {

// Asio reports system errors in its own category; word them like every other
// operating-system error of the program ("Address already in use (os error 98)").
Error os_error(const std::error_code& ec) {
  if (ec.category() == asio::system_category()) return Error::from_errno(ec.value());
  return Error::from_error_code(ec);
}
std::string os_error_text(const std::error_code& ec) { return os_error(ec).message(); }

constexpr std::string_view kLogTarget = "tavrin::server";

class Connection;

// The open connections in the order they were accepted, and the one rule for a
// connection past the limit (server.h TcpServerOptions).
class ConnectionTable {
 public:
  explicit ConnectionTable(size_t max) : max_(max) {}

  // Makes room for one more: true when there was room or an unproven connection
  // gave up its place (it is closed on its own strand).
  bool admit();
  void add(const std::shared_ptr<Connection>& c);
  void remove(const Connection* c);
  size_t size() const {
    std::lock_guard lock(mu_);
    return open_.size();
  }

 private:
  struct Entry {
    const Connection* raw;  // to find it from its destructor
    std::weak_ptr<Connection> ref;
  };
  const size_t max_;
  mutable std::mutex mu_;
  std::list<Entry> open_;
};

struct Shared {
  const RequestHandler& handler;
  RequestPool& requests;
  ConnectionTable& table;
  const TcpServerOptions& options;
  // Parsing a long line takes several times its size; one at a time bounds that
  // memory however many clients send one.
  std::mutex& long_lines;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(tcp::socket socket, Shared shared)
      : socket_(std::move(socket)), deadline_(socket_.get_executor()), shared_(shared) {
    std::error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    peer_ = ec ? std::string("unknown peer")
               : peer.address().to_string() + ":" + std::to_string(peer.port());
  }
  ~Connection() { shared_.table.remove(this); }

  void start() {
    accepted_at_ = Clock::now();
    rearm();
    serve_buffered();
  }

  bool proven() const { return proven_.load(); }

  void close() {
    closed_ = true;
    std::error_code ignored;
    deadline_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  auto executor() { return socket_.get_executor(); }

 private:
  // Answers the lines already read, one at a time; reads more when none is left.
  void serve_buffered() {
    if (closed_) return;
    std::optional<LineReader::Item> item = reader_.next();
    if (!item && at_end_) {
      item = reader_.finish();
      if (!item) return close();
    }
    if (!item) {
      // A line has begun: the peer owes its end.
      if (reader_.partial_bytes() > 0 && !line_started_) line_started_ = Clock::now();
      rearm();
      return read_more();
    }
    line_started_.reset();
    if (item->kind == LineReader::Kind::Line && looks_like_http(item->text)) {
      log::warn(kLogTarget, "Closed connection from {}: it sent an HTTP request, not JSON-RPC",
                peer_);
      return close();
    }
    answer(std::move(*item));
  }

  // Handles the line on the request pool and goes on on the strand with its outcome.
  void answer(LineReader::Item item) {
    handling_ = true;
    rearm();
    auto self = shared_from_this();
    shared_.requests.post([self, item = std::move(item)] {
      LineOutcome outcome;
      if (item.text.size() > kKeptBufferBytes) {
        std::lock_guard one_at_a_time(self->shared_.long_lines);
        outcome = answer_line(item, self->shared_.handler);
      } else {
        outcome = answer_line(item, self->shared_.handler);
      }
      if (!outcome.invalid_utf8 && !outcome.parse_error) self->proven_ = true;
      asio::post(self->executor(), [self, outcome = std::move(outcome)]() mutable {
        self->handling_ = false;
        if (self->closed_) return;
        if (outcome.invalid_utf8) return self->close();  // a read failure ends it quietly
        self->rearm();
        if (!outcome.reply) return self->serve_buffered();
        self->write(std::move(outcome));
      });
    });
  }

  void read_more() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buffer_), [self](std::error_code ec, size_t n) {
      if (ec == asio::error::eof) {
        self->at_end_ = true;
      } else if (ec) {
        return self->close();
      } else {
        self->reader_.feed(std::string_view(self->buffer_.data(), n));
      }
      self->serve_buffered();
    });
  }

  void write(LineOutcome outcome) {
    auto self = shared_from_this();
    auto text = std::make_shared<std::string>(std::move(*outcome.reply));
    write_started_ = Clock::now();
    rearm();
    asio::async_write(socket_, asio::buffer(*text),
                      [self, text, parse_error = outcome.parse_error,
                       too_long = outcome.too_long](std::error_code ec, size_t) {
                        self->write_started_.reset();
                        if (too_long) return self->close();
                        if (ec && self->write_timed_out_) ec = asio::error::timed_out;
                        if (ec && !parse_error) {
                          console::eprint("[SERVER] Write error to peer {}: {}\n", self->peer_,
                                          os_error_text(ec));
                          return self->close();
                        }
                        if (self->write_timed_out_) return self->close();
                        // A failed parse-error reply is ignored: the next read decides.
                        self->serve_buffered();
                      });
  }

  // The moment by which the peer must have done what it owes, if it owes anything.
  std::optional<Clock::time_point> due() const {
    std::optional<Clock::time_point> at;
    auto earliest = [&at](Clock::time_point t) {
      if (!at || t < *at) at = t;
    };
    // While a request is handled the server owes the peer, not the other way round.
    if (!proven_ && !handling_) earliest(accepted_at_ + shared_.options.handshake_timeout);
    if (line_started_) earliest(*line_started_ + shared_.options.line_timeout);
    if (write_started_) earliest(*write_started_ + shared_.options.write_timeout);
    return at;
  }

  // Sets the timer to the current due moment (or none); runs on the strand.
  void rearm() {
    auto at = due();
    if (at == armed_for_) return;
    armed_for_ = at;
    if (!at) {
      deadline_.cancel();
      return;
    }
    deadline_.expires_at(*at);
    auto self = shared_from_this();
    deadline_.async_wait([self](std::error_code ec) {
      if (ec || self->closed_) return;
      auto now_due = self->due();
      self->armed_for_.reset();
      if (!now_due || *now_due > Clock::now()) return self->rearm();
      if (self->write_started_) {
        // The write's own handler reports it and ends the connection.
        self->write_timed_out_ = true;
        std::error_code ignored;
        self->socket_.cancel(ignored);
        self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      self->close();
    });
  }

  tcp::socket socket_;
  asio::steady_timer deadline_;
  Shared shared_;
  std::string peer_;
  LineReader reader_;
  std::array<char, kReadBufferBytes> buffer_{};
  bool at_end_ = false;
  bool closed_ = false;
  bool write_timed_out_ = false;
  bool handling_ = false;
  std::atomic<bool> proven_{false};  // a valid request has come; read by the acceptor
  Clock::time_point accepted_at_{};
  std::optional<Clock::time_point> line_started_;
  std::optional<Clock::time_point> write_started_;
  std::optional<Clock::time_point> armed_for_;
};

bool ConnectionTable::admit() {
  // Shares taken under the lock are dropped after it: dropping the last one ends a
  // connection, whose destructor takes the lock.
  std::vector<std::shared_ptr<Connection>> looked_at;
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(mu_);
    if (open_.size() < max_) return true;
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      auto c = it->ref.lock();
      if (!c) continue;  // ending now
      if (!c->proven()) {
        victim = std::move(c);
        open_.erase(it);
        break;
      }
      looked_at.push_back(std::move(c));
    }
  }
  if (!victim) return false;
  asio::post(victim->executor(), [victim] { victim->close(); });
  return true;
}

void ConnectionTable::add(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu_);
  open_.push_back(Entry{c.get(), c});
}

void ConnectionTable::remove(const Connection* c) {
  std::lock_guard lock(mu_);
  open_.remove_if([c](const Entry& e) { return e.raw == c; });
}

}  // namespace

struct McpTcpServer::Impl {
  RequestHandler handler;  // outlives the io_context's pending work (declared first)
  TcpServerOptions options;
  ConnectionTable table{options.max_connections};
  std::mutex long_lines;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  // Ends first: running requests finish while the io_context can still take their
  // outcome.
  RequestPool requests{kMaxConcurrentRequests};
  uint16_t port = 0;
  bool warned_full = false;

  explicit Impl(const TcpServerOptions& o) : options(o), table(o.max_connections) {}

  void accept() {
    acceptor.async_accept(asio::make_strand(io), [this](std::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        console::eprint("[SERVER] Failed to accept socket: {}\n", os_error_text(ec));
        // Out of descriptors and the like: give the system a moment instead of spinning.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](std::error_code) { accept(); });
        return;
      }
      if (table.admit()) {
        warned_full = false;
        auto c = std::make_shared<Connection>(
            std::move(socket), Shared{handler, requests, table, options, long_lines});
        table.add(c);
        asio::dispatch(c->executor(), [c] { c->start(); });
      } else {
        if (!warned_full)
          log::warn(kLogTarget, "{} connections are open: refusing new ones until one ends",
                    options.max_connections);
        warned_full = true;
        std::error_code ignored;
        socket.close(ignored);
      }
      accept();
    });
  }
};

McpTcpServer::McpTcpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
McpTcpServer::~McpTcpServer() = default;

Result<std::unique_ptr<McpTcpServer>> McpTcpServer::bind(uint16_t port, RequestHandler handler,
                                                          const TcpServerOptions& options) {
  auto impl = std::make_unique<Impl>(options);
  impl->handler = std::move(handler);
  // No authentication, so loopback only.
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  std::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(os_error(ec));
  auto bound = impl->acceptor.local_endpoint(ec);
  if (ec) return fail(os_error(ec));
  impl->port = bound.port();
  return std::unique_ptr<McpTcpServer>(new McpTcpServer(std::move(impl)));
}

uint16_t McpTcpServer::port() const { return impl_->port; }

size_t McpTcpServer::open_connections() const { return impl_->table.size(); }

std::string McpTcpServer::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void McpTcpServer::serve() {
  impl_->accept();
  unsigned n = std::max(4u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
  for (auto& t : threads) t.join();
}

void McpTcpServer::stop() { impl_->io.stop(); }

Result<void> run_mcp_tcp_server(uint16_t port) {
  auto root = TRY(store::require_project_root());
  console::eprint("[SERVER] Tavrin MCP TCP Server initialising on port {}...\n", port);
  auto server = TRY(McpTcpServer::bind(port, mcp_handler_for(root)));
  console::print("  [SERVER] Tavrin TCP MCP Server listening on {}\n", server->address());
  console::print("  [SERVER] Bound workspace: {}\n", root.string());
  server->serve();
  return {};
}

}  // namespace tavrin::servers
