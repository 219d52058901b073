#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "servers/line_reader.h"
#include "servers/server.h"
#include "servers/transport.h"
#include "support/line_client.h"
#include "support/test_support.h"

namespace tavrin::servers {
namespace {

using test::LoopbackClient;

std::string request(const std::string& method, int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"}\n";
}

class TcpServer : public ::testing::Test {
 protected:
  void start(RequestHandler handler, const TcpServerOptions& options = {}) {
    auto bound = McpTcpServer::bind(0, std::move(handler), options);
    ASSERT_TRUE(bound) << bound.error().full();
    server_ = std::move(*bound);
    thread_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  std::unique_ptr<McpTcpServer> server_;
  std::thread thread_;
};

// Answers every request with its method; "slow" waits until the test releases it.
RequestHandler echo_handler(std::shared_future<void> release) {
  return [release](const JsonRpcRequest& r) -> std::optional<JsonRpcResponse> {
    if (r.method == "slow") release.wait_for(std::chrono::seconds(20));
    if (r.method == "quiet") return std::nullopt;
    return jsonrpc_result(r.id, json(r.method));
  };
}

TEST_F(TcpServer, BindsLoopbackAndShowsThePortActuallyBound) {
  start(echo_handler({}));
  EXPECT_NE(server_->port(), 0);
  EXPECT_EQ(server_->address(), "127.0.0.1:" + std::to_string(server_->port()));
}

TEST_F(TcpServer, ASlowRequestOnOneConnectionDoesNotDelayAnother) {
  std::promise<void> release;
  start(echo_handler(release.get_future().share()));
  LoopbackClient a(server_->port()), b(server_->port());
  ASSERT_TRUE(a.connected() && b.connected());
  a.send(request("slow", 1) + request("after", 2));
  b.send(request("fast", 3));
  // b is answered while a's request is still held inside its handler.
  EXPECT_EQ(b.read_line(), R"({"jsonrpc":"2.0","id":3,"result":"fast"})");
  EXPECT_FALSE(a.read_line(std::chrono::milliseconds(50)));
  release.set_value();
  // a's requests are answered in order once the slow one finishes.
  EXPECT_EQ(a.read_line(), R"({"jsonrpc":"2.0","id":1,"result":"slow"})");
  EXPECT_EQ(a.read_line(), R"({"jsonrpc":"2.0","id":2,"result":"after"})");
}

TEST_F(TcpServer, ClientsHoldingEveryThreadWithSlowRequestsDoNotStarveAnother) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> held{0};
  start([&held, released](const JsonRpcRequest& r) -> std::optional<JsonRpcResponse> {
    if (r.method == "slow") {
      ++held;
      released.wait_for(std::chrono::seconds(20));
    }
    return jsonrpc_result(r.id, json(r.method));
  });
  // More slow requests at once than the server has threads moving bytes.
  const int slow = static_cast<int>(std::max(4u, std::thread::hardware_concurrency())) + 4;
  std::vector<std::unique_ptr<LoopbackClient>> busy;
  for (int i = 0; i < slow; ++i) {
    busy.push_back(std::make_unique<LoopbackClient>(server_->port()));
    busy.back()->send(request("slow", i));
  }
  ASSERT_TRUE(test::wait_until([&] { return held.load() == slow; })) << held.load() << " held";
  LoopbackClient light(server_->port());
  light.send(request("light", 99));
  EXPECT_EQ(light.read_line(), R"({"jsonrpc":"2.0","id":99,"result":"light"})");
  release.set_value();
  for (int i = 0; i < slow; ++i)
    EXPECT_EQ(busy[static_cast<size_t>(i)]->read_line(),
              R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":"slow"})");
}

TEST_F(TcpServer, FramingAndClosing) {
  start(echo_handler({}));
  {
    // CRLF, an empty line, a notification without reply, and a last line without
    // "\n" before the client shuts its sending side: that line is still answered.
    LoopbackClient c(server_->port());
    c.send(R"({"jsonrpc":"2.0","id":1,"method":"one"})" "\r\n\n" + request("quiet", 2) +
           R"({"jsonrpc":"2.0","id":4,"method":"last"})");
    c.shutdown_sending();
    EXPECT_EQ(c.read_line(), R"({"jsonrpc":"2.0","id":1,"result":"one"})");
    auto parse_error = c.read_line();
    ASSERT_TRUE(parse_error);
    EXPECT_TRUE(parse_error->starts_with(
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )"))
        << *parse_error;
    EXPECT_EQ(c.read_line(), R"({"jsonrpc":"2.0","id":4,"result":"last"})");
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // Bytes that are not UTF-8 end the connection with nothing written.
    LoopbackClient c(server_->port());
    c.send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xC3\x28\"}\n" + request("never", 2));
    EXPECT_FALSE(c.read_line());
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // A line over the limit gets the parse error and the connection is closed.
    LoopbackClient c(server_->port());
    std::thread sender([&c] { c.send_while_open(std::string(kMaxLineBytes + 1, 'x')); });
    auto line = c.read_line();
    sender.join();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"("code":-32700)"), std::string::npos) << *line;
    EXPECT_TRUE(c.closed_by_peer());
  }
  // The server goes on serving new connections.
  LoopbackClient c(server_->port());
  c.send(request("still", 9));
  EXPECT_EQ(c.read_line(), R"({"jsonrpc":"2.0","id":9,"result":"still"})");
}

TEST_F(TcpServer, BusyPortFailsWithTheSystemsError) {
  start(echo_handler({}));
  auto second = McpTcpServer::bind(server_->port(), echo_handler({}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().full(), "Address already in use (os error 98)");
}

TEST(LooksLikeHttp, RequestAndHeaderLinesButNeverJson) {
  struct Case {
    const char* line;
    bool http;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1", true},
      {"GET /v1/context?x=1 HTTP/1.0", true},
      {"OPTIONS * HTTP/1.1", true},
      {"GET http://127.0.0.1:8080/ HTTP/1.1", true},
      {"CONNECT 127.0.0.1:8080 HTTP/1.1", true},
      {"POST /", true},  // cut short, still a request line
      {"Host: 127.0.0.1:8080", true},
      {"Origin: http://evil.example", true},
      {"Content-Type: text/plain;charset=UTF-8", true},
      {"content-length: 57", true},
      {"Sec-Fetch-Mode:no-cors", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", false},
      {R"(  {"method":"POST / HTTP/1.1","Host: x":1})", false},
      {R"([{"jsonrpc":"2.0"}])", false},
      {"", false},
      {"   ", false},
      {"hello world", false},
      {"not json at all", false},
      {"post / http/1.1", false},  // methods are upper case
      {"POST", false},
      {"\"Host: x\"", false},
      {"42", false},
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_http(c.line), c.http) << c.line;
}

// What a browser sends for fetch(url, {method: "POST", mode: "no-cors", body}): the
// page chooses only the body.
std::string browser_post(uint16_t port, const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nOrigin: http://evil.example\r\nContent-Type: text/plain;charset=UTF-8\r\n"
         "Accept: */*\r\n\r\n" +
         body;
}

TEST_F(TcpServer, AnHttpRequestIsClosedBeforeAnyOfItRuns) {
  std::atomic<int> handled{0};
  start([&handled](const JsonRpcRequest& r) -> std::optional<JsonRpcResponse> {
    ++handled;
    return jsonrpc_result(r.id, json(r.method));
  });
  for (const std::string& first : {std::string("POST / HTTP/1.1"), std::string("Host: x")}) {
    SCOPED_TRACE(first);
    LoopbackClient c(server_->port());
    if (first.starts_with("POST"))
      c.send(browser_post(server_->port(), request("push", 1)));
    else
      c.send(first + "\r\n" + request("push", 1));
    EXPECT_FALSE(c.read_line());  // nothing, not even a parse error
    EXPECT_TRUE(c.closed_by_peer());
  }
  EXPECT_EQ(handled.load(), 0);
  // Text that is neither JSON nor HTTP still gets the parse error, and the
  // connection goes on.
  LoopbackClient c(server_->port());
  c.send("hello world\n" + request("after", 2));
  auto line = c.read_line();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("code":-32700)"), std::string::npos) << *line;
  EXPECT_EQ(c.read_line(), R"({"jsonrpc":"2.0","id":2,"result":"after"})");
}

TEST_F(TcpServer, PastTheLimitANewConnectionTakesTheOldestSilentOnesPlace) {
  TcpServerOptions options;
  options.max_connections = 4;
  start(echo_handler({}), options);
  const uint16_t port = server_->port();
  // Silent connections beyond the limit: each new one pushes out the oldest.
  std::vector<std::unique_ptr<LoopbackClient>> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(std::make_unique<LoopbackClient>(port));
  ASSERT_TRUE(silent[0]->closed_by_peer());
  LoopbackClient real(port);
  real.send(request("real", 1));
  EXPECT_EQ(real.read_line(), R"({"jsonrpc":"2.0","id":1,"result":"real"})");
  EXPECT_LE(server_->open_connections(), 4u);

  // Connections that have sent a valid request keep their places; with only those
  // open, a new one is closed at once.
  std::vector<std::unique_ptr<LoopbackClient>> agents;
  for (int i = 0; i < 3; ++i) {
    agents.push_back(std::make_unique<LoopbackClient>(port));
    agents.back()->send(request("hello", 10 + i));
    EXPECT_EQ(agents.back()->read_line(),
              R"({"jsonrpc":"2.0","id":)" + std::to_string(10 + i) + R"(,"result":"hello"})");
  }
  LoopbackClient refused(port);
  refused.send(request("never", 20));
  EXPECT_FALSE(refused.read_line());
  EXPECT_TRUE(refused.closed_by_peer());
  real.send(request("still", 2));
  EXPECT_EQ(real.read_line(), R"({"jsonrpc":"2.0","id":2,"result":"still"})");
}

TEST_F(TcpServer, APeerIsClosedWhenItOwesTheServerTooLong) {
  TcpServerOptions options;
  options.handshake_timeout = std::chrono::milliseconds(200);
  options.line_timeout = std::chrono::milliseconds(200);
  options.write_timeout = std::chrono::milliseconds(200);
  const std::string big(1 << 20, 'b');
  start(
      [big](const JsonRpcRequest& r) -> std::optional<JsonRpcResponse> {
        return jsonrpc_result(r.id, r.method == "big" ? json(big) : json(r.method));
      },
      options);
  const uint16_t port = server_->port();
  LoopbackClient agent(port);
  agent.send(request("hello", 1));
  EXPECT_EQ(agent.read_line(), R"({"jsonrpc":"2.0","id":1,"result":"hello"})");
  {
    // Never a request.
    LoopbackClient silent(port);
    EXPECT_TRUE(silent.closed_by_peer());
  }
  // The agent has now been idle longer than every bound, and is still served.
  agent.send(request("again", 2));
  EXPECT_EQ(agent.read_line(), R"({"jsonrpc":"2.0","id":2,"result":"again"})");
  {
    // A line begun and never ended, after a valid request.
    LoopbackClient c(port);
    c.send(request("hello", 3) + R"({"jsonrpc":"2.0",)");
    EXPECT_EQ(c.read_line(), R"({"jsonrpc":"2.0","id":3,"result":"hello"})");
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // Replies never read: the writes stall and the connection is closed.
    LoopbackClient c(port);
    std::string requests;
    for (int i = 0; i < 64; ++i) requests += request("big", i);
    c.send(requests);
    EXPECT_TRUE(test::wait_until([&] { return server_->open_connections() == 1; },
                                 std::chrono::seconds(30)))
        << server_->open_connections();
  }
}

}  // namespace
}  // namespace tavrin::servers
