// The portal server's connections, driven over loopback sockets: requests that arrive in
// pieces, replies read slowly, and requests trickled in to hold a thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "portal/portal_api.h"
#include "support/line_client.h"
#include "support/test_support.h"

namespace tavrin::portal {
namespace {

using namespace std::chrono_literals;
using test::LoopbackClient;

const std::string kHealthReply = R"({"ok":true,"service":"tavrin-portal","version":"1.0.0"})";

// A portal server on a port the system picks, serving from a thread of its own.
class Server {
 public:
  explicit Server(const test::TempDir& dir, ConnectionLimits limits = {}) {
    auto bound = PortalServer::bind(0, portal_state_at(dir / "data"), dir / "portal", limits);
    EXPECT_TRUE(bound) << bound.error().full();
    server_ = std::move(*bound);
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  ~Server() {
    server_->stop();
    thread_.join();
  }
  uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<PortalServer> server_;
  std::thread thread_;
};

// Everything up to the end of the stream read from a socket that was left unread for a
// while, its receive buffer kept small; the bytes and whether the peer ended cleanly.
std::string read_after_a_pause(uint16_t port, const std::string& request,
                               std::chrono::milliseconds pause = 300ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(pause);  // the server meanwhile fills every buffer and waits
  std::string got;
  char buf[64 * 1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(PortalConnection, RequestsArrivingInPiecesAreAnswered) {
  test::TempDir dir;
  Server server(dir);
  LoopbackClient get(server.port());
  get.send("GET /api/v1/health HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);
  get.send("Host: localhost\r\n\r\n");
  EXPECT_EQ(get.read_line(), "HTTP/1.1 200 OK\r");

  const std::string body = R"({"domain":"d","endpoint_url":"e","access_token":"t"})";
  LoopbackClient post(server.port());
  post.send("POST /api/v1/dev/hubs HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10));
  std::this_thread::sleep_for(50ms);
  post.send(body.substr(10));
  EXPECT_EQ(post.read_line(), "HTTP/1.1 200 OK\r");

  // A request after a body, in the same write, is the next request.
  LoopbackClient after_body(server.port());
  after_body.send("POST /api/v1/dev/hubs HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                  "GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  auto both = after_body.read_to_end();
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->starts_with("HTTP/1.1 200 OK\r\n")) << *both;
  EXPECT_NE(both->find("\"domain\":\"d\""), std::string::npos) << *both;
  EXPECT_TRUE(both->ends_with(kHealthReply)) << *both;

  // A second request whose head is cut short in the same write waits for the rest.
  LoopbackClient pipelined(server.port());
  pipelined.send("GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\n\r\nGET /api/v1/health HTTP/1.1\r\nHo");
  EXPECT_EQ(pipelined.read_line(), "HTTP/1.1 200 OK\r");
  std::this_thread::sleep_for(50ms);
  pipelined.send("st: localhost\r\nConnection: close\r\n\r\n");
  auto rest = pipelined.read_to_end();
  ASSERT_TRUE(rest);
  EXPECT_NE(rest->find("HTTP/1.1 200 OK\r\n"), std::string::npos) << *rest;
  EXPECT_TRUE(rest->ends_with(kHealthReply)) << *rest;
}

TEST(PortalConnection, AReplyReadSlowlyArrivesWhole) {
  test::TempDir dir;
  const size_t size = 16 << 20;
  test::write_text(dir / "portal" / "big.bin", std::string(size, 'x'));
  Server server(dir);
  std::string got = read_after_a_pause(
      server.port(), "GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  auto head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << got.substr(0, 200);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  EXPECT_EQ(got.size() - head_end - 4, size);
}

// A client that takes nothing of its reply for the wait loses the rest of it: the
// connection is closed, and the descriptor and place it held in the server let go.
TEST(PortalConnection, AReplyNotTakenForItsWaitIsDropped) {
  test::TempDir dir;
  const size_t size = 16 << 20;
  test::write_text(dir / "portal" / "big.bin", std::string(size, 'x'));
  Server server(dir, ConnectionLimits{.io_wait = 200ms});
  std::string got = read_after_a_pause(
      server.port(), "GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 1500ms);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  EXPECT_LT(got.size(), size);
}

// A static file's body goes out from the file itself, whole or in the ranges asked for,
// and a HEAD request gets its head alone; on a kept-alive connection, one request
// after another.
TEST(PortalConnection, StaticFileBodiesComeWholeOrInRanges) {
  test::TempDir dir;
  std::string content;
  for (int i = 0; content.size() < (1 << 20); ++i) content += std::to_string(i) + ",";
  test::write_text(dir / "portal" / "data.txt", content);
  const std::string size = std::to_string(content.size());
  Server server(dir);
  struct Case {
    const char* name;
    std::string headers;
    std::string status_line;
    std::vector<std::string> in_reply;  // each must be in the reply
    std::string body;                   // the body after the head, when not multipart
  };
  const Case cases[] = {
      {"whole", "", "HTTP/1.1 200 OK", {"Content-Length: " + size + "\r\n"}, content},
      {"one range", "Range: bytes=10-19\r\n", "HTTP/1.1 206 Partial Content",
       {"Content-Range: bytes 10-19/" + size + "\r\n", "Content-Length: 10\r\n"}, content.substr(10, 10)},
      {"a suffix", "Range: bytes=-7\r\n", "HTTP/1.1 206 Partial Content",
       {"Content-Range: bytes " + std::to_string(content.size() - 7) + "-" + std::to_string(content.size() - 1) +
        "/" + size + "\r\n"},
       content.substr(content.size() - 7)},
      {"two ranges", "Range: bytes=0-4, 700000-700099\r\n", "HTTP/1.1 206 Partial Content",
       // (httplib gives each part's total as 0 here: the file's size is not its body's)
       {"multipart/byteranges", "Content-Range: bytes 0-4/", "\r\n\r\n" + content.substr(0, 5) + "\r\n--",
        "Content-Range: bytes 700000-700099/", "\r\n\r\n" + content.substr(700000, 100) + "\r\n--"},
       ""},
  };
  LoopbackClient client(server.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.send("GET /data.txt HTTP/1.1\r\nHost: localhost\r\n" + c.headers + "\r\n");
    std::string head;
    while (auto line = client.read_line()) {
      head += *line + "\n";
      if (*line == "\r") break;
    }
    ASSERT_TRUE(head.starts_with(c.status_line + "\r\n")) << head;
    auto at = head.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos) << head;
    auto body = client.read_bytes(std::stoul(head.substr(at + 16)));
    ASSERT_TRUE(body) << "the body did not come whole";
    std::string reply = head + *body;
    for (const std::string& part : c.in_reply) EXPECT_NE(reply.find(part), std::string::npos) << part;
    if (!c.body.empty()) {
      EXPECT_EQ(*body, c.body);
    }
  }
  client.send("HEAD /data.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  auto head_only = client.read_to_end();
  ASSERT_TRUE(head_only);
  EXPECT_TRUE(head_only->starts_with("HTTP/1.1 200 OK\r\n")) << head_only->substr(0, 300);
  EXPECT_NE(head_only->find("Content-Length: " + size + "\r\n"), std::string::npos) << *head_only;
  EXPECT_TRUE(head_only->ends_with("\r\n\r\n")) << *head_only;
}

// A body whose length is given in two ways could be read by another reader as ending
// elsewhere, and the rest taken for a request of its own: such requests are refused,
// and nothing after them on the connection is taken for a request.
TEST(PortalConnection, BodyLengthsGivenTwoWaysAreRefusedAndEndTheConnection) {
  test::TempDir dir;
  Server server(dir);
  const std::string body = R"({"domain":"d","endpoint_url":"e","access_token":"t"})";
  const std::string length = std::to_string(body.size());
  const std::string post = "POST /api/v1/dev/hubs HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
  const std::string smuggled = "GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  const Case cases[] = {
      {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r"},
      {"two lengths that differ", post + "Content-Length: " + length + "\r\nContent-Length: 5\r\n\r\n" + body + smuggled,
       "HTTP/1.1 400 Bad Request\r"},
      {"chunked not the last coding", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r"},
      {"chunked in capitals", post + "Transfer-Encoding: Chunked\r\n\r\n3\r\n{}\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r"},
      {"two coding headers", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request\r"},
      {"the same length twice", post + "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n\r\n" + body,
       "HTTP/1.1 200 OK\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(server.port());
    client.send(c.request);
    client.shutdown_sending();
    auto reply = client.read_to_end();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with(std::string(c.status_line) + "\n")) << *reply;
    EXPECT_EQ(reply->find("tavrin-portal"), std::string::npos) << *reply;
  }
}

TEST(PortalConnection, ARequestTrickledInIsCutOffAtItsDeadline) {
  test::TempDir dir;
  Server server(dir, ConnectionLimits{.io_wait = 5000ms, .request_time = 300ms});
  LoopbackClient slow(server.port());
  slow.send("GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\nX-Slow: ");
  // Each byte comes well within one wait, but the request never ends.
  bool cut_off = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !cut_off && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    cut_off = slow.send_while_open("a") == 0;
  }
  EXPECT_TRUE(cut_off);

  // A head that stops part way is told so when its time is up.
  LoopbackClient stalled(server.port());
  stalled.send("GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\n");
  auto timed_out = stalled.read_to_end();
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(timed_out->starts_with("HTTP/1.1 408 Request Timeout\r\n")) << *timed_out;

  // A request that comes whole is served as ever.
  LoopbackClient quick(server.port());
  quick.send("GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  auto reply = quick.read_to_end();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ends_with(kHealthReply)) << *reply;
}

// The head of a hub registration whose body, `body_size` bytes, is to follow.
std::string hub_post_head(size_t body_size, const std::string& extra_headers = "") {
  return "POST /api/v1/dev/hubs HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Connection: close\r\nContent-Length: " + std::to_string(body_size) + "\r\n" + extra_headers + "\r\n";
}

// Clients that send a whole head and then only the start of their body, far more of
// them than the server has workers, hold none: a request that comes whole meanwhile is
// answered (with waits longer than the test, a worker waiting for a body would never
// be freed), and each of them is answered once its body is in, from its own body.
TEST(PortalConnection, HalfSentBodiesHoldNoWorker) {
  test::TempDir dir;
  Server server(dir, ConnectionLimits{.io_wait = 600s, .request_time = 600s});
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<LoopbackClient>> slow;
  for (int i = 0; i < 100; ++i) {
    bodies.push_back("{\"domain\":" + std::to_string(i) + "}" + std::string(1000, ' '));
    slow.push_back(std::make_unique<LoopbackClient>(server.port()));
    slow.back()->send(hub_post_head(bodies.back().size()) + bodies.back().substr(0, 5));
  }
  LoopbackClient real(server.port());
  real.send("GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  auto reply = real.read_to_end();
  ASSERT_TRUE(reply) << "no answer beside 100 half-sent bodies";
  EXPECT_TRUE(reply->ends_with(kHealthReply)) << *reply;

  for (size_t i = 0; i < slow.size(); ++i) slow[i]->send(bodies[i].substr(5));
  for (size_t i = 0; i < slow.size(); ++i) {
    auto answer = slow[i]->read_to_end();
    ASSERT_TRUE(answer) << "client " << i;
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 422 ")) << *answer;
    EXPECT_NE(answer->find("invalid type: integer `" + std::to_string(i) + "`"), std::string::npos) << *answer;
  }
}

// A body the server will not read ahead is answered at once, before any of it is
// sent; one read ahead must be in within the request's time; a client that waits to
// be told to send its body is told.
TEST(PortalConnection, BodiesAreRefusedOrAwaitedAtTheDoor) {
  test::TempDir dir;
  Server server(dir, ConnectionLimits{.io_wait = 5000ms, .request_time = 300ms});
  struct Case {
    const char* name;
    std::string head;
    const char* status_line;
  };
  const Case cases[] = {
      {"a length over the limit", hub_post_head(3 << 20), "HTTP/1.1 413 Payload Too Large\r"},
      {"chunked", "POST /api/v1/dev/hubs HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 411 Length Required\r"},
      {"a body that stops part way", hub_post_head(100) + "{\"dom", "HTTP/1.1 408 Request Timeout\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(server.port());
    client.send(c.head);
    EXPECT_EQ(client.read_line(), c.status_line);
  }

  const std::string body = R"({"domain":"d","endpoint_url":"e","access_token":"t"})";
  LoopbackClient expecting(server.port());
  expecting.send(hub_post_head(body.size(), "Expect: 100-continue\r\n"));
  EXPECT_EQ(expecting.read_line(), "HTTP/1.1 100 Continue\r");
  expecting.send(body);
  auto reply = expecting.read_to_end();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("HTTP/1.1 200 OK\r\n"), std::string::npos) << *reply;
}

// The bodies waiting connections hold are bounded together: past the limit the one
// waiting longest is closed, and the newcomer is served.
TEST(PortalConnection, BufferedBodiesAreBoundedTogether) {
  test::TempDir dir;
  Server server(dir, ConnectionLimits{.io_wait = 600s, .request_time = 600s, .max_waiting_bytes = 3 << 20});
  const std::string body = "{\"domain\":1}" + std::string(2000000, ' ');  // within the 2 MiB limit
  LoopbackClient first(server.port());
  first.send(hub_post_head(body.size()) + body.substr(0, 1000));
  std::this_thread::sleep_for(50ms);  // the first waits longest
  LoopbackClient second(server.port());
  second.send(hub_post_head(body.size()) + body.substr(0, 1000));
  EXPECT_TRUE(first.closed_by_peer());
  second.send(body.substr(1000));
  auto reply = second.read_to_end();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 422 ")) << reply->substr(0, 200);
}

// Sends a health request on `client` (kept alive) and reads its status line and
// headers; the status line, or none when no reply came within the wait.
std::optional<std::string> ask_health(LoopbackClient& client) {
  client.send("GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::optional<std::string> status;
  // The body of an earlier reply has no line end of its own: it leads the next line.
  while (auto line = client.read_line()) {
    if (!status) {
      auto at = line->find("HTTP/1.1 ");
      if (at == std::string::npos) continue;
      status = line->substr(at);
    } else if (*line == "\r") {
      break;
    }
  }
  return status;
}

// Clients that keep their connections open after a request, and then send nothing,
// hold no worker: with far more of them than the server has workers, and an idle time
// longer than the test, another client is still answered, and so is an idle one that
// speaks again.
TEST(PortalConnection, IdleKeptAliveConnectionsHoldNoWorker) {
  test::TempDir dir;
  Server server(dir, ConnectionLimits{.io_wait = 600s, .request_time = 600s});
  std::vector<std::unique_ptr<LoopbackClient>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<LoopbackClient>(server.port()));
    ASSERT_EQ(ask_health(*idle.back()), "HTTP/1.1 200 OK\r") << "client " << i;
  }
  LoopbackClient fresh(server.port());
  fresh.send("GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  auto reply = fresh.read_to_end();
  ASSERT_TRUE(reply) << "no answer while 200 connections idle";
  EXPECT_TRUE(reply->ends_with(kHealthReply)) << *reply;
  EXPECT_EQ(ask_health(*idle.front()), "HTTP/1.1 200 OK\r");
  EXPECT_EQ(ask_health(*idle.back()), "HTTP/1.1 200 OK\r");
}

// Waiting connections are bounded in number and in time: beyond the cap the one waiting
// longest is closed, whether idle or halfway through a head, and an idle one is closed
// once idle for its time.
TEST(PortalConnection, WaitingConnectionsAreClosedBeyondTheCapAndAfterTheirTime) {
  test::TempDir dir;
  {
    Server server(dir, ConnectionLimits{.io_wait = 600s, .request_time = 600s, .max_waiting = 8});
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 20; ++i) {
      clients.push_back(std::make_unique<LoopbackClient>(server.port()));
      ASSERT_EQ(ask_health(*clients.back()), "HTTP/1.1 200 OK\r") << "client " << i;
    }
    EXPECT_TRUE(clients.front()->closed_by_peer());
    EXPECT_EQ(ask_health(*clients.back()), "HTTP/1.1 200 OK\r");

    std::vector<std::unique_ptr<LoopbackClient>> slow;
    for (int i = 0; i < 20; ++i) {
      slow.push_back(std::make_unique<LoopbackClient>(server.port()));
      slow.back()->send("GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\n");
    }
    EXPECT_TRUE(slow.front()->closed_by_peer());
    slow.back()->send("Connection: close\r\n\r\n");
    auto reply = slow.back()->read_to_end();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ends_with(kHealthReply)) << *reply;
  }
  {
    Server server(dir, ConnectionLimits{.io_wait = 200ms});
    LoopbackClient kept(server.port());
    ASSERT_EQ(ask_health(kept), "HTTP/1.1 200 OK\r");
    EXPECT_TRUE(kept.closed_by_peer());
    LoopbackClient silent(server.port());  // never sends a request at all
    EXPECT_TRUE(silent.closed_by_peer());
  }
}

}  // namespace
}  // namespace tavrin::portal
