#include "servers/bridge.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "context/intent.h"
#include "servers_fixture.h"
#include "store/local_index.h"
#include "store/manifest.h"
#include "support/line_client.h"

namespace tavrin::servers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LoopbackClient;

const std::string kToken = "0d9e5a52-8e0b-4a47-9d35-6c1f3f2b8a11";
const std::string kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
    "Unauthorized: Invalid or missing Bearer token.\n";
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found";

std::string get(const std::string& target, const std::string& auth_line) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth_line + "\r\n\r\n";
}

TEST(BridgeAuthorisation, LastWordOfAnAuthorizationLine) {
  struct Case {
    const char* what;
    std::string request;
    bool authorised;
  };
  const std::string last_changed = kToken.substr(0, 35) + (kToken[35] == '1' ? "2" : "1");
  const Case cases[] = {
      {"bearer scheme", get("/v1/context", "Authorization: Bearer " + kToken), true},
      {"lower case, no scheme", get("/v1/context", "authorization: " + kToken), true},
      {"any scheme word, spaces after", get("/", "AUTHORIZATION:  Token   " + kToken + "  "), true},
      {"no blank before the token", get("/", "Authorization:" + kToken), false},
      {"one character more", get("/", "Authorization: Bearer " + kToken + "x"), false},
      {"last character differs", get("/", "Authorization: Bearer " + last_changed), false},
      {"token shorter by one", get("/", "Authorization: Bearer " + kToken.substr(0, 35)), false},
      {"blanks before the header name", get("/", "  Authorization: Bearer " + kToken), false},
      {"another header", get("/", "X-Authorization: Bearer " + kToken), false},
      {"no header", get("/", "Accept: */*"), false},
      {"bare line feeds", "GET / HTTP/1.1\nAuthorization: Bearer " + kToken + "\n\n", true},
      {"a line in the body counts", "GET / HTTP/1.1\r\n\r\nauthorization: x " + kToken, true},
      {"a wrong line beside a right one",
       get("/", "Authorization: Bearer nope\r\nAuthorization: Bearer " + kToken), true},
      {"no-break space separates words", get("/", "Authorization:\u00a0" + kToken), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bridge_request_authorised(c.request, kToken), c.authorised) << c.what;
}

TEST(BridgePort, FromTheTestVariableOrFixed) {
  struct Case {
    std::optional<const char*> value;
    std::optional<uint16_t> port;
  };
  const Case cases[] = {{std::nullopt, 8089}, {"0", 0},          {"65535", 65535},
                        {"65536", std::nullopt}, {"", std::nullopt}, {"80a", std::nullopt},
                        {"-1", std::nullopt}};
  for (const Case& c : cases) {
    if (c.value) ::setenv(kBridgePortVariable, *c.value, 1);
    else ::unsetenv(kBridgePortVariable);
    auto port = bridge_port();
    EXPECT_EQ(port ? std::optional<uint16_t>(*port) : std::nullopt, c.port) << c.value.value_or("unset");
    if (!port) {
      EXPECT_NE(port.error().message().find("TAVRIN_BRIDGE_PORT must be a port number"),
                std::string::npos);
    }
  }
  ::unsetenv(kBridgePortVariable);
}

class BridgeTest : public ServersTest {
 protected:
  void SetUp() override {
    ServersTest::SetUp();
    manifest_ = store::new_manifest("demo", root_, "rust");
    ASSERT_TRUE(store::save_manifest(manifest_, root_));
  }
  std::string reply(const std::string& request) { return bridge_reply(request, kToken, root_); }
  static std::string body_of(const std::string& reply) {
    return reply.substr(reply.find("\r\n\r\n") + 4);
  }

  store::TavrinManifest manifest_;
};

TEST_F(BridgeTest, RoutesByTheStartOfTheRequest) {
  const std::string auth = "Authorization: Bearer " + kToken;
  EXPECT_EQ(reply(get("/nowhere", "Accept: */*")), kUnauthorized);
  EXPECT_EQ(reply(get("/v1/context", "Authorization: Bearer wrong")), kUnauthorized);
  EXPECT_EQ(reply(get("/nowhere", auth)), kNotFound);
  EXPECT_EQ(reply("POST /v1/context HTTP/1.1\r\n" + auth + "\r\n\r\n"), kNotFound);

  for (const char* target : {"/v1/context", "/v1/contextual?x=1"}) {
    std::string r = reply(get(target, auth));
    std::string body = body_of(r);
    EXPECT_EQ(r.substr(0, r.size() - body.size()),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n")
        << target;
    // The regenerated session context file, between the markers.
    EXPECT_EQ(body, "<!-- TAVRIN_CONTEXT_START -->\n" +
                        test::read_text(root_ / ".tavrin/session_context.md") +
                        "\n<!-- TAVRIN_CONTEXT_END -->");
  }
  std::string stream = body_of(reply(get("/v1/context/stream?since=now", auth)));
  EXPECT_TRUE(stream.starts_with("<!-- TAVRIN_STREAM_START -->\n# TAVRIN LIVE STREAM CONTEXT\n"))
      << stream;
  EXPECT_TRUE(stream.ends_with("populate stream context.)*\n\n<!-- TAVRIN_STREAM_END -->")) << stream;

  // Failures are answered with 500 and the outermost message.
  fs::create_directories(store::local_index_path(root_));  // an index that cannot be opened
  ASSERT_TRUE(context::save_intent_log(root_, {"t", {{(root_ / ".tavrin").string(), 100, "t"}}}));
  const std::string index_error = "Internal Server Error: Cannot open local DB: " +
                                  store::local_index_path(root_).string() + "\n";
  EXPECT_EQ(reply(get("/v1/context/stream", auth)),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " +
                std::to_string(index_error.size()) + "\r\nConnection: close\r\n\r\n" + index_error);
  fs::remove(store::manifest_path(root_));
  const std::string manifest_error =
      "Failed to load manifest: Failed to read manifest at: " + store::manifest_path(root_).string() + "\n";
  EXPECT_EQ(body_of(reply(get("/v1/context", auth))), manifest_error);
}

// A bridge of the test's own on a port the system chooses.
std::unique_ptr<IntegrationBridge> start_bridge(const fs::path& root, uint16_t port = 0,
                                                std::chrono::milliseconds timeout = 10s) {
  auto bridge = IntegrationBridge::start(root, {.port = port, .read_timeout = timeout});
  EXPECT_TRUE(bridge) << bridge.error().full();
  return bridge ? std::move(*bridge) : nullptr;
}

std::string token_of(const IntegrationBridge& bridge) { return test::read_text(bridge.token_path()); }

TEST_F(BridgeTest, TokenFileIsFreshPrivateAndKeptWhenASecondBridgeCannotBind) {
  auto first = start_bridge(root_);
  ASSERT_TRUE(first);
  const std::string token = token_of(*first);
  EXPECT_EQ(token.size(), 36u);
  EXPECT_EQ(token[14], '4');
  struct stat st;
  ASSERT_EQ(::stat(first->token_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(first->context_url(), "http://127.0.0.1:" + std::to_string(first->port()) + "/v1/context");

  auto second = IntegrationBridge::start(root_, {.port = first->port()});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Failed to bind loopback address for the AI Integration Bridge");
  EXPECT_NE(second.error().full().find("Address already in use"), std::string::npos);
  EXPECT_EQ(token_of(*first), token);

  LoopbackClient client(first->port());
  client.send(get("/v1/context", "Authorization: Bearer " + token));
  auto answer = client.read_to_end();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;

  // A later start makes a new token.
  const uint16_t port = first->port();
  first.reset();
  auto again = start_bridge(root_, port);
  ASSERT_TRUE(again);
  EXPECT_NE(token_of(*again), token);
}

TEST_F(BridgeTest, StuckClientsAreDroppedWhileOthersAreServed) {
  auto bridge = start_bridge(root_, 0, 300ms);
  ASSERT_TRUE(bridge);
  const std::string auth = "Authorization: Bearer " + token_of(*bridge);

  LoopbackClient silent(bridge->port());   // sends nothing
  LoopbackClient partial(bridge->port());  // never finishes its header block
  partial.send("GET /v1/context HTTP/1.1\r\n" + auth + "\r\n");

  // A request whose header block arrives in pieces is answered once it is whole.
  LoopbackClient pieces(bridge->port());
  pieces.send("GET /v1/context HTTP/1.1\r\n");
  pieces.send(auth + "\r\n\r\n");
  auto answer = pieces.read_to_end();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;

  // The stuck ones are closed without a reply once their time is up.
  EXPECT_EQ(silent.read_to_end(), "");
  EXPECT_EQ(partial.read_to_end(), "");

  // A request the client ends early is answered from what arrived.
  LoopbackClient half(bridge->port());
  half.send("GET /nothing HTTP/1.1\r\n" + auth);
  half.shutdown_sending();
  EXPECT_EQ(half.read_to_end(), kNotFound);
  // A request larger than the buffer is answered from its first 4096 bytes.
  LoopbackClient large(bridge->port());
  large.send_while_open(get("/v1/context", "X-Pad: " + std::string(5000, 'p') + "\r\n" + auth));
  EXPECT_EQ(large.read_to_end(), kUnauthorized);
}

// Every connection holds a descriptor of the `watch` process until its time is
// up; without a bound, idle clients could take them all and starve the daemon
// beside the bridge.
TEST_F(BridgeTest, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  auto started = IntegrationBridge::start(root_, {.port = 0, .read_timeout = 60s, .max_connections = 2});
  ASSERT_TRUE(started) << started.error().full();
  auto& bridge = *started;
  const std::string request = get("/v1/context", "Authorization: Bearer " + token_of(*bridge));

  auto idle = std::make_unique<LoopbackClient>(bridge->port());
  LoopbackClient other_idle(bridge->port());
  LoopbackClient refused(bridge->port());
  EXPECT_EQ(refused.read_to_end(), "");  // closed without a reply, long before 60 s

  // Once a connection ends, its place is free again.
  idle.reset();
  std::optional<std::string> answer;
  for (auto deadline = std::chrono::steady_clock::now() + test::kLineWait;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    LoopbackClient client(bridge->port());
    client.send_while_open(request);
    answer = client.read_to_end();
    if (answer && !answer->empty()) break;
  }
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
}

}  // namespace
}  // namespace tavrin::servers
