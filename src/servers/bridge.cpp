// The bridge's listener on standalone Asio (kept to this one file; requests and
// replies are in bridge_http.cpp).
//
// One io_context is run by a small pool of threads. Every connection lives on a
// strand of its own with a deadline timer: its reads, the timer's expiry, the
// building of its reply and its write run one after another, while other
// connections go on in the other threads. Connections share only the
// read-only root and token, and the count of open connections: past
// BridgeOptions::max_connections a new one is closed at once, so that idle
// clients cannot take every descriptor of the `watch` process that the daemon
// beside the bridge needs.
#define ASIO_STANDALONE
#include <asio.hpp>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/fs.h"
#include "common/ids.h"
#include "common/log.h"
#include "servers/bridge.h"
#include "store/utils.h"

namespace tavrin::servers {

namespace stdfs = std::filesystem;
using asio::ip::tcp;

namespace {

constexpr std::string_view kLogTarget = "tavrin::bridge";
// After a reply: how long and how much of the client's further input is read
// and dropped before the connection is closed.
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr size_t kLingerBytes = 1 << 20;

struct BridgeState {
  stdfs::path root;
  std::string token;
  std::chrono::milliseconds read_timeout;
};

bool header_block_complete(std::string_view bytes) {
  return bytes.find("\r\n\r\n") != std::string_view::npos ||
         bytes.find("\n\n") != std::string_view::npos;
}

// One place among the open connections, given back when the connection ends.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<std::atomic<size_t>> open) : open_(std::move(open)) {
    open_->fetch_add(1);
  }
  ~ConnectionSlot() { open_->fetch_sub(1); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<std::atomic<size_t>> open_;
};

class BridgeConnection : public std::enable_shared_from_this<BridgeConnection> {
 public:
  BridgeConnection(tcp::socket socket, std::shared_ptr<const BridgeState> state,
                   std::shared_ptr<std::atomic<size_t>> open)
      : slot_(std::move(open)),
        socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        state_(std::move(state)) {}

  void start() {
    auto self = shared_from_this();
    deadline_.expires_after(state_->read_timeout);
    deadline_.async_wait([self](std::error_code ec) {
      if (!ec && !self->answering_) self->close();  // the request never finished
    });
    read();
  }

 private:
  void read() {
    auto self = shared_from_this();
    socket_.async_read_some(
        asio::buffer(buffer_.data() + used_, buffer_.size() - used_),
        [self](std::error_code ec, size_t n) {
          self->used_ += n;
          const std::string_view bytes(self->buffer_.data(), self->used_);
          if (ec && ec != asio::error::eof) return self->close();
          if (ec == asio::error::eof && bytes.empty()) return self->close();
          if (ec == asio::error::eof || self->used_ == self->buffer_.size() ||
              header_block_complete(bytes))
            return self->answer();
          self->read();
        });
  }

  void answer() {
    answering_ = true;
    deadline_.cancel();
    auto reply = std::make_shared<std::string>(bridge_reply(
        std::string_view(buffer_.data(), used_), state_->token, state_->root));
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(*reply), [self, reply](std::error_code ec, size_t) {
      if (ec) return self->close();
      self->linger();
    });
  }

  // Closing a socket with unread input makes the system reset the connection,
  // which can destroy the reply before the client reads it (a request larger
  // than the buffer). So the sending side is shut first and what the client
  // still sends is read and dropped until it closes, for a bounded time and
  // amount.
  void linger() {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    auto self = shared_from_this();
    deadline_.expires_after(kLingerTime);
    deadline_.async_wait([self](std::error_code ec) {
      if (!ec) self->close();
    });
    drain();
  }

  void drain() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buffer_), [self](std::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kLingerBytes) {
        self->deadline_.cancel();
        return self->close();
      }
      self->drain();
    });
  }

  // The timer's wait holds the connection too; ending it lets the connection
  // (and its place among the open ones) go as soon as the socket is closed.
  void close() {
    std::error_code ignored;
    deadline_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  ConnectionSlot slot_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  std::shared_ptr<const BridgeState> state_;
  std::array<char, kBridgeRequestBytes> buffer_{};
  size_t used_ = 0;
  size_t drained_ = 0;
  bool answering_ = false;
};

}  // namespace

struct IntegrationBridge::Impl {
  std::shared_ptr<BridgeState> state;
  stdfs::path token_path;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  uint16_t port = 0;
  size_t max_connections = 0;
  std::shared_ptr<std::atomic<size_t>> open_connections = std::make_shared<std::atomic<size_t>>(0);
  std::vector<std::thread> threads;

  void accept() {
    acceptor.async_accept(asio::make_strand(io), [this](std::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        log::error(kLogTarget, "TCP accept error in bridge: {}", Error::from_error_code(ec).message());
        // Out of descriptors and the like: give the system a moment instead of spinning.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](std::error_code) { accept(); });
        return;
      }
      // Only this handler adds connections, one at a time, so the count it
      // reads can only have fallen since.
      if (open_connections->load() >= max_connections) {
        log::debug(kLogTarget, "Connection refused: {} connections are open", max_connections);
        std::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<BridgeConnection>(std::move(socket), state, open_connections)->start();
      }
      accept();
    });
  }

  Result<void> bind(uint16_t wanted) {
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), wanted);
    std::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) port = acceptor.local_endpoint(ec).port();
    if (ec)
      return fail(Error::from_error_code(ec).context(
          "Failed to bind loopback address for the AI Integration Bridge"));
    return {};
  }
};

IntegrationBridge::IntegrationBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

IntegrationBridge::~IntegrationBridge() {
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

Result<std::unique_ptr<IntegrationBridge>> IntegrationBridge::start(const stdfs::path& root,
                                                                    const BridgeOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->state = std::make_shared<BridgeState>(BridgeState{root, new_uuid_v4(), options.read_timeout});
  impl->token_path = bridge_token_path(root);
  impl->max_connections = options.max_connections;
  // A token file that a link takes out of the project is never written through.
  TRY_VOID(store::refuse_link_out(impl->token_path, root));
  // Bound first: a bridge that cannot listen leaves the running one's token alone.
  TRY_VOID(impl->bind(options.port));
  TRY_VOID(store::create_dir_all_async(root / ".tavrin"));
  TRY_VOID(write_file_atomic(store::resolved_path(impl->token_path), impl->state->token, 0600));
  log::info(kLogTarget, "Bridge token written to: {}", impl->token_path.string());

  impl->accept();
  unsigned n = std::max(4u, std::thread::hardware_concurrency());
  Impl* raw = impl.get();
  for (unsigned i = 0; i < n; ++i) raw->threads.emplace_back([raw] { raw->io.run(); });
  return std::unique_ptr<IntegrationBridge>(new IntegrationBridge(std::move(impl)));
}

uint16_t IntegrationBridge::port() const { return impl_->port; }

const stdfs::path& IntegrationBridge::token_path() const { return impl_->token_path; }

std::string IntegrationBridge::context_url() const {
  return fmt::format("http://127.0.0.1:{}/v1/context", impl_->port);
}

Result<std::unique_ptr<IntegrationBridge>> start_integration_bridge(const stdfs::path& root) {
  BridgeOptions options;
  options.port = TRY(bridge_port());
  auto bridge = TRY(IntegrationBridge::start(root, options));
  using console::Color;
  using console::styled;
  console::print("  {} Bridge Token: {}\n", styled("🔑", Color::Green),
                 styled(bridge->token_path().string(), Color::BrightYellow));
  console::print("  {} Integration Bridge: {}\n", styled("🔌", Color::Green), bridge->context_url());
  return bridge;
}

}  // namespace tavrin::servers
