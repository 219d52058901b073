// `tavrin start-server`: the MCP server on a loopback TCP port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>


#include "mcp_e2e_support.h"

namespace tavrin::test {
namespace {

using mcp::json;

class Peer {
 public:
  explicit Peer(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Peer() { close(fd_); }
  void send(const std::string& bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // The next line; none at end of stream or after the timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = true;
        return std::nullopt;
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  bool ended() {
    read_line();
    return ended_;
  }

 private:
  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

const std::string kInitTail =
    R"(,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tavrin-mcp","version":"1.0.0"}}})";

std::string init(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"initialize"})";
}
std::string init_reply(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + kInitTail; }

class McpTcp : public ::testing::Test {
 protected:
  // Starts the server on a port the system picks and reads the port from its start line.
  uint16_t start() {
    root_ = sandbox_.make_dir("proj");
    fs::create_directories(root_ / ".tavrin");
    server_.emplace(sandbox_, std::vector<std::string>{"start-server", "-p", "0"}, root_);
    auto listening = server_->read_line();
    EXPECT_TRUE(listening);
    const std::string prefix = "  [SERVER] Tavrin TCP MCP Server listening on 127.0.0.1:";
    std::string port = listening ? listening->substr(std::min(prefix.size(), listening->size())) : "";
    if (!listening || !listening->starts_with(prefix) || port.empty() || port == "0" ||
        port.find_first_not_of("0123456789") != std::string::npos) {
      ADD_FAILURE() << "start line: " << listening.value_or("<none>");
      return 0;
    }
    EXPECT_EQ(server_->read_line(), "  [SERVER] Bound workspace: " + root_.string());
    return static_cast<uint16_t>(std::stoi(port));
  }

  Sandbox sandbox_;
  fs::path root_;
  std::optional<mcp::BackgroundTavrin> server_;
};

TEST_F(McpTcp, TwoClientsAreServedSideBySide) {
  uint16_t port = start();
  ASSERT_NE(port, 0);
  Peer a(port), b(port);
  // a's request is still coming in (half a line); b is answered meanwhile.
  a.send(init(1).substr(0, 20));
  b.send(init(2) + "\n");
  EXPECT_EQ(b.read_line(), init_reply(2));
  a.send(init(1).substr(20) + "\r\n");
  EXPECT_EQ(a.read_line(), init_reply(1));
  {
    Peer c(port);  // a third client comes and goes
    c.send(init(3) + "\n");
    EXPECT_EQ(c.read_line(), init_reply(3));
  }
  a.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n\n" + init(4) + "\n");
  auto parse_error = a.read_line();
  ASSERT_TRUE(parse_error);
  EXPECT_TRUE(parse_error->starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"));
  EXPECT_EQ(a.read_line(), init_reply(4));

  // Bytes that are not UTF-8 end that connection silently; the others go on.
  b.send("\xC0\xAF\n" + init(5) + "\n");
  EXPECT_TRUE(b.ended());
  a.send(init(6) + "\n");
  EXPECT_EQ(a.read_line(), init_reply(6));

  std::string err = server_->stop();
  EXPECT_EQ(err, "[SERVER] Tavrin MCP TCP Server initialising on port 0...\n");
}

TEST_F(McpTcp, ToolCallsOverTcpAreAudited) {
  uint16_t port = start();
  ASSERT_NE(port, 0);
  Peer a(port);
  a.send(mcp::call_line(1, "search_symbols", {{"query", "x"}}));
  auto reply = a.read_line();
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply)["result"]["content"][0]["text"], "No local memory index found.");
  auto audit = mcp::check_audit_log(sandbox_.home() / ".tavrin" / "audit.log");
  ASSERT_EQ(audit.entries, 1u);
  EXPECT_EQ(audit.lines[0]["project"], root_.string());
}

TEST(McpTcpStart, BusyPortFailsWithTheSystemsError) {
  Sandbox sandbox;
  auto root = sandbox.make_dir("proj");
  fs::create_directories(root / ".tavrin");
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));

  auto r = sandbox.tavrin({"start-server", "-p", port}, mcp::run_in(root));
  close(listener);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[SERVER] Tavrin MCP TCP Server initialising on port " + port +
                       "...\nError: Address already in use (os error 98)\n");
}

TEST(McpTcpStart, WithoutAProjectItFails) {
  Sandbox sandbox;
  auto r = sandbox.tavrin({"start-server", "-p", "0"}, mcp::run_in(sandbox.home()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No Tavrin project detected"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tavrin::test
