// The TCP transport of `start-server`, on standalone Asio (kept to this one file).
//
// One io_context is run by a small pool of threads that move bytes. Every accepted
// connection lives on its own strand: its reads, its request handling and its
// writes run one after another, so its requests are answered in order. Handling a
// request may block (database work), so it runs on the RequestPool, which gives
// each waiting request a thread: a connection whose requests are heavy holds up only
// itself. Connections share nothing but the read-only handler and the pools.
#define ASIO_STANDALONE
#include <asio.hpp>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "common/console.h"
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

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const RequestHandler& handler, RequestPool& requests)
      : socket_(std::move(socket)), handler_(handler), requests_(requests) {
    std::error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    peer_ = ec ? std::string("unknown peer")
               : peer.address().to_string() + ":" + std::to_string(peer.port());
  }

  void start() { serve_buffered(); }

 private:
  // Answers the lines already read, one at a time; reads more when none is left.
  void serve_buffered() {
    for (;;) {
      std::optional<LineReader::Item> item = reader_.next();
      if (!item && at_end_) {
        item = reader_.finish();
        if (!item) return close();
      }
      if (!item) return read_more();
      return answer(std::move(*item));
    }
  }

  // Handles the line on the request pool and goes on on the strand with its outcome.
  void answer(LineReader::Item item) {
    auto self = shared_from_this();
    requests_.post([self, item = std::move(item)] {
      LineOutcome outcome = answer_line(item, self->handler_);
      asio::post(self->socket_.get_executor(), [self, outcome = std::move(outcome)]() mutable {
        if (outcome.invalid_utf8) return self->close();  // a read failure ends it quietly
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
    asio::async_write(socket_, asio::buffer(*text),
                      [self, text, parse_error = outcome.parse_error,
                       too_long = outcome.too_long](std::error_code ec, size_t) {
                        if (too_long) return self->close();
                        if (ec && !parse_error) {
                          console::eprint("[SERVER] Write error to peer {}: {}\n", self->peer_,
                                          os_error_text(ec));
                          return self->close();
                        }
                        // A failed parse-error reply is ignored: the next read decides.
                        self->serve_buffered();
                      });
  }

  void close() {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  const RequestHandler& handler_;
  RequestPool& requests_;
  std::string peer_;
  LineReader reader_;
  std::array<char, kReadBufferBytes> buffer_{};
  bool at_end_ = false;
};

}  // namespace

struct McpTcpServer::Impl {
  RequestHandler handler;  // outlives the io_context's pending work (declared first)
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  // Ends first: running requests finish while the io_context can still take their
  // outcome.
  RequestPool requests{kMaxConcurrentRequests};
  uint16_t port = 0;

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
      std::make_shared<Connection>(std::move(socket), handler, requests)->start();
      accept();
    });
  }
};

McpTcpServer::McpTcpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
McpTcpServer::~McpTcpServer() = default;

Result<std::unique_ptr<McpTcpServer>> McpTcpServer::bind(uint16_t port, RequestHandler handler) {
  auto impl = std::make_unique<Impl>();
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
