// `tavrin start-server`: the MCP server on a loopback TCP port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>


#include "mcp_e2e_support.h"
#include "support/line_client.h"

namespace tavrin::test {
namespace {

using mcp::json;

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
  LoopbackClient a(port), b(port);
  // a's request is still coming in (half a line); b is answered meanwhile.
  a.send(init(1).substr(0, 20));
  b.send(init(2) + "\n");
  EXPECT_EQ(b.read_line(), init_reply(2));
  a.send(init(1).substr(20) + "\r\n");
  EXPECT_EQ(a.read_line(), init_reply(1));
  {
    LoopbackClient c(port);  // a third client comes and goes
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
  EXPECT_TRUE(b.closed_by_peer());
  a.send(init(6) + "\n");
  EXPECT_EQ(a.read_line(), init_reply(6));

  std::string err = server_->stop();
  EXPECT_EQ(err, "[SERVER] Tavrin MCP TCP Server initialising on port 0...\n");
}

TEST_F(McpTcp, ToolCallsOverTcpAreAudited) {
  uint16_t port = start();
  ASSERT_NE(port, 0);
  LoopbackClient a(port);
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
