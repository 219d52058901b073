// `tavrin start-portal` driven with curl on a loopback port the system picks.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "portal_e2e_support.h"
#include "store/database.h"
#include "store/shown.h"
#include "support/line_client.h"

namespace tavrin::test::portal {
namespace {

using nlohmann::json;

// The address space the portal gets while it lists a 200 MB audit log: room for its
// threads and libraries, far too little for the log's lines held all at once.
constexpr size_t kAuditAddressSpace = size_t{1} << 30;

class Portal : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = sandbox_.make_dir("site");
    write_text(cwd_ / "portal" / "index.html", "<h1>portal</h1>\n");
    write_text(cwd_ / "portal" / "app" / "main.js", "console.log(1)\n");
    write_text(sandbox_.root() / "secret.txt", "the secret\n");
    fs::create_symlink(sandbox_.root() / "secret.txt", cwd_ / "portal" / "leak.txt");
  }
  PortalProcess& portal() {
    if (!portal_) portal_ = std::make_unique<PortalProcess>(sandbox_, cwd_);
    return *portal_;
  }
  HttpAnswer get(const std::string& path, std::vector<std::string> args = {}) {
    return curl(args, portal().base() + path);
  }
  HttpAnswer post_json(const std::string& path, const std::string& body) {
    return curl({"-H", "Content-Type: application/json", "--data-binary", body},
                portal().base() + path);
  }

  Sandbox sandbox_;
  fs::path cwd_;
  std::unique_ptr<PortalProcess> portal_;
};

TEST_F(Portal, EveryRouteAnswersWithItsEnvelopeAndDemonstrationData) {
  struct Case {
    const char* path;
    int status;
    const char* body_start;
  };
  const Case cases[] = {
      {"/api/v1/health", 200, R"({"ok":true,"service":"tavrin-portal","version":"1.0.0"})"},
      {"/api/v1/auth/sso/check?email=%20Ann@Globex.example", 200,
       R"({"ok":true,"data":{"email":"ann@globex.example","requires_sso":true,"sso_provider_url":"https://sso.globex.example/)"},
      {"/api/v1/auth/sso/check", 400, "Failed to deserialize query string: missing field `email`"},
      {"/api/v1/dev/stats", 200, R"({"ok":true,"data":{"total_projects":7,"total_sessions":142,)"},
      {"/api/v1/dev/projects", 200, R"({"ok":true,"data":[{"id":"proj-001","name":"tavrin",)"},
      {"/api/v1/dev/projects/p%201/context", 200, R"({"ok":true,"data":{"project_id":"p 1",)"},
      {"/api/v1/dev/projects/p1/agents", 200, R"({"ok":true,"data":[{"agent":"Antigravity",)"},
      {"/api/v1/dev/machines", 200, R"({"ok":true,"data":[{"machine_id":"machine-001",)"},
      {"/api/v1/dev/memory/search?q=fts+index&limit=2", 200,
       R"({"ok":true,"data":[{"content":"Result for 'fts index': )"},
      {"/api/v1/dev/memory/search?limit=x", 400, "Failed to deserialize query string: "},
      {"/api/v1/dev/hubs", 200, R"({"ok":true,"data":[]})"},
      {"/api/v1/admin/stats", 200, R"({"ok":true,"data":{"audit_events_total":0,"deployments_online":1}})"},
      {"/api/v1/admin/audit?limit=5", 200, R"({"ok":true,"data":[]})"},
      {"/api/v1/admin/audit?limit=-1", 400, "Failed to deserialize query string: "},
      {"/api/v1/not-a-route", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpAnswer a = get(c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_TRUE(a.body.starts_with(c.body_start)) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.header("content-type"), "application/json");
    }
  }
  EXPECT_EQ(curl({"-X", "POST"}, portal().base() + "/api/v1/health").status, 405);
  // No global index was created by the views that read it.
  EXPECT_FALSE(fs::exists(sandbox_.home() / ".tavrin" / "global_index.sqlite"));
}

TEST_F(Portal, HubRoundTripKeepsSecretsOutOfEveryReply) {
  // The endpoint carries a password and a token: both are shown masked, as in hub titles.
  const std::string url_token = "ghp_" + std::string(36, 'T');
  const json request = {{"domain", "acme.example"},
                        {"endpoint_url", "https://svc:pw-S3cret@hub.acme.example/api/v1?token=" + url_token},
                        {"access_token", "hub-token-XYZ987"}};
  HttpAnswer created = post_json("/api/v1/dev/hubs", request.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  json hub = json::parse(created.body)["data"];
  EXPECT_TRUE(hub["id"].get<std::string>().starts_with("hub-"));
  const std::string masked_url =
      "https://[USER]:[PASSWORD_REDACTED]@hub.acme.example/api/v1?token=[GITHUB_TOKEN_REDACTED]";
  EXPECT_EQ(hub["endpoint_url"], masked_url);

  HttpAnswer synced = post_json(
      "/api/v1/dev/hubs/sync",
      R"({"hub_id":")" + hub["id"].get<std::string>() +
          R"(","title":"Release","content":"db: postgres://admin:hunter2pass@db.internal/app","author":"ann"})");
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(json::parse(synced.body)["data"]["status"], "CONTRIBUTED_AND_INDEXED");

  HttpAnswer listed = get("/api/v1/dev/hubs");
  ASSERT_EQ(json::parse(listed.body)["data"].size(), 1u);
  EXPECT_EQ(json::parse(listed.body)["data"][0]["endpoint_url"], masked_url);
  for (const HttpAnswer* a : {&created, &synced, &listed}) {
    for (const std::string& secret : {std::string("hub-token-XYZ987"), std::string("hunter2pass"),
                                      std::string("pw-S3cret"), url_token})
      EXPECT_EQ(a->body.find(secret), std::string::npos) << a->body;
  }
  // The contribution was stored redacted.
  std::string db = read_text(sandbox_.home() / ".tavrin" / "sessions.db");
  EXPECT_EQ(db.find("hunter2pass"), std::string::npos);

  struct Refusal {
    std::vector<std::string> args;
    int status;
  };
  const Refusal refusals[] = {
      {{"-d", "domain=a"}, 415},
      {{"-H", "Content-Type: application/json", "-d", "{\"domain\":"}, 400},
      {{"-H", "Content-Type: application/json", "-d", R"({"domain":"a","endpoint_url":"b"})"}, 422},
      {{"-H", "Content-Type: application/json", "--data-binary", "@" + (sandbox_.root() / "big.json").string()}, 413},
      {{"-H", "Content-Type: application/json", "-H", "Transfer-Encoding: chunked", "--data-binary",
        "@" + (sandbox_.root() / "big.json").string()}, 411},  // a body must come with its length
  };
  write_text(sandbox_.root() / "big.json", "\"" + std::string(3 << 20, 'a') + "\"");
  for (const Refusal& r : refusals) {
    HttpAnswer a = curl(r.args, portal().base() + "/api/v1/dev/hubs");
    EXPECT_EQ(a.status, r.status) << a.body;
  }
  EXPECT_EQ(json::parse(get("/api/v1/dev/hubs").body)["data"].size(), 1u);  // nothing more written
}

TEST_F(Portal, CrossOriginOnlyForLoopbackAndHostChecked) {
  HttpAnswer local = get("/api/v1/health", {"-H", "Origin: http://localhost:5173"});
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(local.header("vary"), "origin, access-control-request-method, access-control-request-headers");

  HttpAnswer foreign = get("/api/v1/health", {"-H", "Origin: https://evil.example"});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_FALSE(foreign.has_header("access-control-allow-origin"));
  EXPECT_EQ(foreign.body.find("tavrin-portal"), std::string::npos);

  HttpAnswer preflight = curl({"-X", "OPTIONS", "-H", "Origin: http://127.0.0.1:3000", "-H",
                               "Access-Control-Request-Method: POST"},
                              portal().base() + "/api/v1/dev/hubs");
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "http://127.0.0.1:3000");
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET,POST,OPTIONS");
  EXPECT_EQ(preflight.header("access-control-allow-headers"), "*");
  HttpAnswer foreign_preflight = curl({"-X", "OPTIONS", "-H", "Origin: http://evil.example"},
                                      portal().base() + "/api/v1/dev/hubs");
  EXPECT_EQ(foreign_preflight.status, 403);
  EXPECT_FALSE(foreign_preflight.has_header("access-control-allow-methods"));

  for (const char* host : {"evil.example", "evil.example:80", "127.0.0.1.evil.example"}) {
    HttpAnswer rebound = get("/api/v1/dev/projects", {"-H", std::string("Host: ") + host});
    EXPECT_EQ(rebound.status, 403) << host;
    EXPECT_EQ(rebound.body.find("proj-001"), std::string::npos);
  }
  EXPECT_EQ(get("/api/v1/health", {"-H", "Host: localhost"}).status, 200);
}

TEST_F(Portal, StaticFilesStayInsideThePortalFolder) {
  HttpAnswer home = get("/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "<h1>portal</h1>\n");
  EXPECT_EQ(home.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(get("/app/main.js").body, "console.log(1)\n");
  HttpAnswer folder = get("/app?x=1");
  EXPECT_EQ(folder.status, 307);
  EXPECT_EQ(folder.header("location"), "/app/?x=1");
  HttpAnswer part = get("/index.html", {"-r", "1-3"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "h1>");

  for (const char* path : {"/../secret.txt", "/app/../../secret.txt", "/%2e%2e/secret.txt",
                           "/..%2fsecret.txt", "/app/%2E%2E%2F%2E%2E%2Fsecret.txt", "/leak.txt",
                           "/missing.html"}) {
    HttpAnswer a = get(path, {"--path-as-is"});
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body.find("the secret"), std::string::npos) << path;
  }
}

TEST_F(Portal, WorksWithoutAPortalFolder) {
  fs::remove_all(cwd_ / "portal");
  EXPECT_EQ(get("/").status, 404);
  EXPECT_EQ(get("/api/v1/health").status, 200);
  const std::string base = portal().base();
  EXPECT_EQ(portal().process().out(),
            "\n  ✦ Starting TAVRIN™ Portal API server...\n"
            "\n  ✦ TAVRIN™ Portal API Server\n"
            "  → Listening on  " + base + "\n"
            "  → Dev API       " + base + "/api/v1/dev/projects\n"
            "  → Admin API     " + base + "/api/v1/admin/stats\n\n");
  EXPECT_EQ(portal().process().err(), "");
}

TEST_F(Portal, OneClientCannotHoldTheServer) {
  uint16_t port = portal().port();
  const std::string health = "GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  {
    // Idle connections take no request slot from others.
    std::vector<std::unique_ptr<LoopbackClient>> idle;
    for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<LoopbackClient>(port));
    EXPECT_EQ(get("/api/v1/health").status, 200);
  }
  {
    // A request line without end is cut off, not buffered.
    LoopbackClient endless(port);
    size_t sent = endless.send_while_open("GET /" + std::string(8 << 20, 'a'));
    EXPECT_LT(sent, size_t{8} << 20);
    EXPECT_TRUE(endless.closed_by_peer());
  }
  {
    // Two requests in one write are both answered on the kept-alive connection.
    LoopbackClient pipelined(port);
    pipelined.send(health + "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string seen;
    while (seen.find("<h1>portal</h1>") == std::string::npos) {
      auto line = pipelined.read_line();
      if (!line) break;
      seen += *line;
    }
    EXPECT_NE(seen.find("tavrin-portal"), std::string::npos) << seen;
    EXPECT_NE(seen.find("<h1>portal</h1>"), std::string::npos) << seen;
  }
  {
    // A body the route does not take ends the connection after the reply, so its bytes
    // are never taken for a request of their own.
    LoopbackClient unread(port);
    unread.send("PUT /index.html HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                std::to_string(health.size()) + "\r\n\r\n" + health);
    EXPECT_EQ(unread.read_line(), "HTTP/1.1 405 Method Not Allowed\r");
    auto rest = unread.read_to_end();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->find("tavrin-portal"), std::string::npos) << *rest;
  }
  EXPECT_EQ(get("/api/v1/health").status, 200);
}

// Clients that send part of a request's head and then wait, far more of them than the
// server has workers, leave no request unanswered: they wait for their head's end
// without a worker, and each is answered once its head ends.
TEST_F(Portal, HalfSentHeadsHoldNoWorker) {
  const uint16_t port = portal().port();
  const std::string health = R"({"ok":true,"service":"tavrin-portal","version":"1.0.0"})";
  std::vector<std::unique_ptr<LoopbackClient>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<LoopbackClient>(port));
    slow.back()->send("GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\nX-Client: " + std::to_string(i));
  }
  LoopbackClient real(port);
  real.send("GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  auto reply = real.read_to_end();
  ASSERT_TRUE(reply) << "no answer beside 300 half-sent heads";
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n")) << *reply;
  EXPECT_TRUE(reply->ends_with(health)) << *reply;

  for (auto& client : slow) client->send("\r\nConnection: close\r\n\r\n");
  for (size_t i = 0; i < slow.size(); ++i) {
    auto answer = slow[i]->read_to_end();
    ASSERT_TRUE(answer) << "client " << i;
    EXPECT_TRUE(answer->ends_with(health)) << "client " << i << ": " << *answer;
  }
}

// Clients that send a whole head of a body route and then only the start of their
// body, more of them than the server has workers, leave a real request served: it is
// answered while every one of them is still connected and unanswered, so before any of
// them could have been served, or cut off at its deadline and its worker freed. Each
// is answered from its own body once the rest comes.
TEST_F(Portal, HalfSentBodiesHoldNoWorker) {
  const uint16_t port = portal().port();
  const std::string health = R"({"ok":true,"service":"tavrin-portal","version":"1.0.0"})";
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<LoopbackClient>> slow;
  for (int i = 0; i < 100; ++i) {
    bodies.push_back(R"({"domain":)" + std::to_string(i) + "}" + std::string(1000, ' '));
    slow.push_back(std::make_unique<LoopbackClient>(port));
    slow.back()->send("POST /api/v1/dev/hubs HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                      "Connection: close\r\nContent-Length: " + std::to_string(bodies.back().size()) +
                      "\r\n\r\n" + bodies.back().substr(0, 5));
  }
  LoopbackClient real(port);
  real.send("GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  auto reply = real.read_to_end();
  ASSERT_TRUE(reply) << "no answer beside 100 half-sent bodies";
  EXPECT_TRUE(reply->ends_with(health)) << *reply;
  for (size_t i = 0; i < slow.size(); ++i)
    EXPECT_FALSE(slow[i]->server_spoke()) << "client " << i << " was answered or cut off first";

  for (size_t i = 0; i < slow.size(); ++i) slow[i]->send(bodies[i].substr(5));
  for (size_t i = 0; i < slow.size(); ++i) {
    auto answer = slow[i]->read_to_end();
    ASSERT_TRUE(answer) << "client " << i;
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 422 ")) << *answer;
    EXPECT_NE(answer->find("invalid type: integer `" + std::to_string(i) + "`"), std::string::npos) << *answer;
  }
}

// A client on 127.0.0.1 that asks for `request` and then takes its reply a little
// at a time (take_a_little), with a small receive buffer so that a large reply soon
// fills it. Taken often enough, it is a slow reader the server has no reason to drop.
class SlowReader {
 public:
  SlowReader(uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    socklen_t length = sizeof addr;
    if (connected_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
      local_port_ = ntohs(addr.sin_port);
  }
  ~SlowReader() { ::close(fd_); }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  // Whether the reply has begun to arrive (it is left unread), within a generous wait.
  bool reply_begun() const {
    pollfd p{fd_, POLLIN, 0};
    return connected_ && ::poll(&p, 1, 20000) > 0;
  }
  // The client's own port, by which the server's half of the connection is found.
  uint16_t local_port() const { return local_port_; }
  // Takes what has arrived, at most 2 KiB, without waiting.
  void take_a_little() const {
    char buf[2048];
    (void)::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  uint16_t local_port_ = 0;
};

// One read of the kernel's table of TCP sockets: the server's own sockets (by their
// inodes, from its descriptors) on `port` that are ESTABLISHED with one of `clients`.
size_t established_in_one_read(int server, uint16_t port, const std::vector<uint16_t>& clients) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(server) + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[") && target.ends_with("]"))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  auto port_of = [](const std::string& address) -> long {
    auto colon = address.find(':');
    return colon == std::string::npos ? -1 : static_cast<long>(std::stoul(address.substr(colon + 1), nullptr, 16));
  };
  std::set<std::string> counted;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "01" && port_of(local) == port && inodes.count(inode) &&
        std::ranges::find(clients, port_of(remote)) != clients.end())
      counted.insert(inode);
  }
  return counted.size();
}

// How many of the connections from `clients` the server process `server` holds open
// on `port`: one it has closed, its reply still unread, is in FIN-WAIT instead, and
// gone from its descriptors. Only the server's own sockets count: other tests share
// the table, and with ports reused for other peers a socket of theirs can show the
// same two port numbers. The kernel writes the table out in pieces, so while other
// tests' sockets come and go one read can show a line twice or miss one: a socket
// counts once, and the best of a few reads is taken (none shows a closed socket).
size_t established_at_server(int server, uint16_t port, const std::vector<uint16_t>& clients) {
  size_t best = 0;
  for (int read = 0; read < 5 && best < clients.size(); ++read)
    best = std::max(best, established_in_one_read(server, port, clients));
  return best;
}

// Clients that ask for a large file and take it only a trickle at a time, more of
// them than the server has workers and queue slots together, hold none: every one has
// its reply begun, and meanwhile a health request is answered, and a body announced
// too long refused, while the server still holds every one of them. A worker that
// waited on each would never be free again (each reply takes hours at this pace), so
// health would not be answered; here they wait in the server's poller, not in a worker.
TEST_F(Portal, SlowReadersHoldNoWorker) {
  constexpr size_t kSlowReaders = 140;  // more than 64 workers and 64 queue slots
  write_text(cwd_ / "portal" / "big.bin", std::string(16 << 20, 'x'));
  const uint16_t port = portal().port();
  std::vector<std::unique_ptr<SlowReader>> slow;
  for (size_t i = 0; i < kSlowReaders; ++i)
    slow.push_back(std::make_unique<SlowReader>(port, "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // Each takes 2 KiB every 300 ms: far too slow to end its 16 MB soon, yet never so
  // still that the server gives it up, however loaded this machine is.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& reader : slow) reader->take_a_little();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Join() { done = true; thread.join(); }
  } join{done, trickle};
  for (size_t i = 0; i < slow.size(); ++i) ASSERT_TRUE(slow[i]->reply_begun()) << "slow reader " << i;

  LoopbackClient health(port);
  health.send("GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  auto reply = health.read_to_end();
  ASSERT_TRUE(reply) << "no answer beside " << kSlowReaders << " slow readers";
  EXPECT_TRUE(reply->ends_with(R"({"ok":true,"service":"tavrin-portal","version":"1.0.0"})")) << *reply;
  std::vector<uint16_t> reader_ports;
  for (const auto& reader : slow) reader_ports.push_back(reader->local_port());
  EXPECT_EQ(established_at_server(portal().process().pid(), port, reader_ports), kSlowReaders);
  LoopbackClient too_long(port);
  too_long.send("POST /api/v1/dev/hubs HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                "Content-Length: 3145728\r\n\r\n");
  EXPECT_EQ(too_long.read_line(), "HTTP/1.1 413 Payload Too Large\r");
}

// "Expect: 100-continue" is answered "100 Continue" once, and only for a body the
// request's route will take; any other is answered with its refusal at once, before
// the client sends its body, and the connection closed.
TEST_F(Portal, ContinueOnlyForABodyThatWillBeTaken) {
  const uint16_t port = portal().port();
  const std::string body = R"({"domain":"d","endpoint_url":"e","access_token":"t"})";
  auto head = [&](const std::string& line, const std::string& headers, size_t length,
                  const std::string& host = "localhost") {
    return line + "\r\nHost: " + host + "\r\nExpect: 100-continue\r\nConnection: close\r\n" + headers +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::string json_type = "Content-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string head;
    const char* first_line;
  };
  const Case cases[] = {
      {"a hub registration", head("POST /api/v1/dev/hubs HTTP/1.1", json_type, body.size()),
       "HTTP/1.1 100 Continue\r"},
      {"a route that takes no body", head("POST /api/v1/health HTTP/1.1", json_type, body.size()),
       "HTTP/1.1 405 Method Not Allowed\r"},
      {"a static path", head("POST /index.html HTTP/1.1", json_type, body.size()),
       "HTTP/1.1 405 Method Not Allowed\r"},
      {"a body that is not JSON", head("POST /api/v1/dev/hubs HTTP/1.1", "Content-Type: text/plain\r\n", body.size()),
       "HTTP/1.1 415 Unsupported Media Type\r"},
      {"a body over the limit", head("POST /api/v1/dev/hubs HTTP/1.1", json_type, 3 << 20),
       "HTTP/1.1 413 Payload Too Large\r"},
      {"a foreign Host", head("POST /api/v1/dev/hubs HTTP/1.1", json_type, body.size(), "evil.example"),
       "HTTP/1.1 403 Forbidden\r"},
      {"a foreign Origin", head("POST /api/v1/dev/hubs HTTP/1.1", json_type + "Origin: https://evil.example\r\n", body.size()),
       "HTTP/1.1 403 Forbidden\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(port);
    client.send(c.head);
    auto first = client.read_line();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, c.first_line);
    if (*first == "HTTP/1.1 100 Continue\r") client.send(body);
    auto rest = client.read_to_end();
    ASSERT_TRUE(rest) << "the connection was not closed";
    EXPECT_EQ(rest->find("100 Continue"), std::string::npos) << *rest;
    if (*first == "HTTP/1.1 100 Continue\r") {
      EXPECT_NE(rest->find("HTTP/1.1 200 OK\r\n"), std::string::npos) << *rest;
    }
  }
}

// A body announced longer than 2 MiB is refused with 413 at once, whatever the route,
// before any of it is sent; the connection is closed after the reply.
TEST_F(Portal, ABodyAnnouncedTooLongIsRefusedAtOnce) {
  const uint16_t port = portal().port();
  const std::string too_long = "Content-Length: " + std::to_string((2 << 20) + 1) + "\r\n";
  const std::string requests[] = {
      "POST /api/v1/dev/hubs HTTP/1.1\r\nContent-Type: application/json\r\n",
      "POST /api/v1/dev/hubs/sync HTTP/1.1\r\nContent-Type: application/json\r\n",
      "GET /api/v1/health HTTP/1.1\r\n",
      "GET /index.html HTTP/1.1\r\n",
      "PUT /index.html HTTP/1.1\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    LoopbackClient client(port);
    client.send(request + "Host: localhost\r\n" + too_long + "\r\n");
    EXPECT_EQ(client.read_line(), "HTTP/1.1 413 Payload Too Large\r");
    auto rest = client.read_to_end();
    ASSERT_TRUE(rest) << "the connection was not closed";
    EXPECT_NE(rest->find("Connection: close\r\n"), std::string::npos) << *rest;
  }
}

TEST_F(Portal, SecondServerOnTheSamePortFailsWithTheSystemError) {
  ProcessResult second =
      sandbox_.tavrin({"start-portal", "-p", std::to_string(portal().port())}, in_dir(cwd_));
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Error: Address already in use (os error 98)\n");
  EXPECT_EQ(second.out, "\n  ✦ Starting TAVRIN™ Portal API server...\n");  // no start lines
  EXPECT_EQ(get("/api/v1/health").status, 200);  // the first one serves on
}


// A contribution's title and author reach the hub's readers (query_master_brain) as
// well as its content: none of the three carries a credential once stored.
TEST_F(Portal, HubContributionIsMaskedInEveryTextTheHubServes) {
  const std::string token = "gh" "p_" + std::string("aB3dE5fG7hJ9kLmN0pQrS2tUvW4xYz012345");
  const std::string key_id = "AKIA" + std::string("QWERTY234567UIOP");
  json body{{"hub_id", "h"},
            {"title", "Deploy " + token},
            {"content", "uses " + key_id},
            {"author", R"(ann password="Tr0ub4dor-horse")"}};
  HttpAnswer synced = post_json("/api/v1/dev/hubs/sync", body.dump());
  ASSERT_EQ(synced.status, 200) << synced.body;

  fs::path project = sandbox_.make_dir("proj");
  write_text(project / "src" / "lib.rs", "pub fn f() {}\n");
  ProcessResult up = sandbox_.tavrin({"power-up", project.string()});
  ASSERT_EQ(up.status, 0) << up.err;
  json call{{"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "tools/call"},
            {"params", {{"name", "query_master_brain"}, {"arguments", {{"query", "Deploy"}}}}}};
  RunOptions in_project;
  in_project.cwd = project;
  in_project.stdin_text = call.dump() + "\n";
  ProcessResult r = sandbox_.tavrin({"start-mcp"}, in_project);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string answer = json::parse(r.out)["result"]["content"][0]["text"];
  EXPECT_NE(answer.find("1 result(s)"), std::string::npos) << answer;
  for (const std::string& secret : {token, key_id, std::string("Tr0ub4dor-horse")})
    EXPECT_EQ(answer.find(secret), std::string::npos) << answer;
}

// A hub's domain is a text the portal only keeps and shows: a credential in it is
// masked before it is stored, so neither the database nor any reply holds it.
TEST_F(Portal, AHubDomainIsStoredAndServedMasked) {
  const std::string token = "gh" "p_" + std::string("aB3dE5fG7hJ9kLmN0pQrS2tUvW4xYz012345");
  const std::string domain = "acme.example " + token + R"( password="Tr0ub4dor-horse")";
  const json request = {{"domain", domain},
                        {"endpoint_url", "https://hub.acme.example/api/v1"},
                        {"access_token", "hub-token"}};
  const std::string masked = store::shown_name(domain);
  ASSERT_NE(masked.find("[GITHUB_TOKEN_REDACTED]"), std::string::npos) << masked;
  HttpAnswer created = post_json("/api/v1/dev/hubs", request.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(json::parse(created.body)["data"]["domain"], masked);
  HttpAnswer listed = get("/api/v1/dev/hubs");
  ASSERT_EQ(json::parse(listed.body)["data"].size(), 1u) << listed.body;
  EXPECT_EQ(json::parse(listed.body)["data"][0]["domain"], masked);
  for (const HttpAnswer* a : {&created, &listed})
    for (const std::string& secret : {token, std::string("Tr0ub4dor-horse")})
      EXPECT_EQ(a->body.find(secret), std::string::npos) << a->body;

  auto stored = store::DatabasePool::open(sandbox_.home() / ".tavrin" / "sessions.db",
                                          {.mode = store::OpenMode::ReadOnly});
  ASSERT_TRUE(stored) << stored.error().full();
  EXPECT_EQ(stored->query_one("SELECT domain FROM corporate_hubs")->text(0), masked);
}

// A project's name and folder reach the views as the commands registered them, and an
// audit line's project as the MCP server logged it: both views serve them as
// `tavrin list -l` shows them (masked, then printable), while the line's own values
// (ids, times, the chain's hashes) pass byte for byte.
TEST_F(Portal, RegisteredNamesAndFoldersAreServedMaskedAndPrintable) {
  const std::string token = "gh" "p_" + std::string("aB3dE5fG7hJ9kLmN0pQrS2tUvW4xYz012345");
  const fs::path root = sandbox_.make_dir("keys-" + token + "\x1b[2J");
  const std::string name = "shop\x1b[31m password=\"Tr0ub4dor-horse\"";
  RunOptions in_project;
  in_project.cwd = root;
  ProcessResult r = sandbox_.tavrin({"init", "-n", name}, in_project);
  ASSERT_EQ(r.status, 0) << r.err;
  in_project.stdin_text = json{{"jsonrpc", "2.0"},
                               {"id", 1},
                               {"method", "tools/call"},
                               {"params", {{"name", "get_project_context"}, {"arguments", json::object()}}}}
                              .dump() +
                          "\n";
  r = sandbox_.tavrin({"start-mcp"}, in_project);
  ASSERT_EQ(r.status, 0) << r.err;

  // As `tavrin list -l` shows them.
  const std::string shown_root = store::shown_name(root.string());
  const std::string shown_name = store::shown_name(name);
  ASSERT_NE(shown_root.find("[GITHUB_TOKEN_REDACTED]\uFFFD[2J"), std::string::npos) << shown_root;
  ASSERT_TRUE(shown_name.starts_with("shop\uFFFD[31m password")) << shown_name;

  HttpAnswer projects = get("/api/v1/dev/projects");
  ASSERT_EQ(projects.status, 200);
  json listed = json::parse(projects.body)["data"];
  ASSERT_EQ(listed.size(), 1u) << projects.body;
  EXPECT_EQ(listed[0]["name"], shown_name);
  EXPECT_EQ(listed[0]["root_path"], shown_root);

  HttpAnswer audit = get("/api/v1/admin/audit");
  ASSERT_EQ(audit.status, 200);
  json entries = json::parse(audit.body)["data"];
  ASSERT_EQ(entries.size(), 1u) << audit.body;
  EXPECT_EQ(entries[0]["project_path"], shown_root);
  const json logged = json::parse(read_text(sandbox_.home() / ".tavrin" / "audit.log"));
  for (const char* own : {"id", "timestamp", "tool", "session_id", "duration_ms", "previous_hash", "hash"})
    EXPECT_EQ(entries[0][own], logged[own]) << own;

  for (const HttpAnswer* a : {&projects, &audit}) {
    for (const std::string& raw : {token, std::string("Tr0ub4dor-horse"), std::string("\\u001b")})
      EXPECT_EQ(a->body.find(raw), std::string::npos) << a->body;
  }
}

// Many clients contributing at once: each write waits its turn, every one is answered
// with success and stored.
TEST_F(Portal, ConcurrentHubWritesAllSucceed) {
  const uint16_t port = portal().port();
  constexpr int kWriters = 100;
  std::vector<std::string> status(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      const std::string body =
          json{{"hub_id", "h"}, {"title", "t" + std::to_string(i)}, {"content", "c"}, {"author", "a"}}
              .dump();
      LoopbackClient client(port);
      client.send("POST /api/v1/dev/hubs/sync HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                  "Content-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
      auto reply = client.read_to_end(std::chrono::seconds(120));
      status[static_cast<size_t>(i)] = reply ? reply->substr(0, reply->find('\r')) + " " +
                                                   reply->substr(reply->find("\r\n\r\n") + 4)
                                             : "no reply";
    });
  }
  for (auto& w : writers) w.join();
  for (int i = 0; i < kWriters; ++i)
    EXPECT_TRUE(status[static_cast<size_t>(i)].starts_with("HTTP/1.1 200 OK {\"ok\":true"))
        << "writer " << i << ": " << status[static_cast<size_t>(i)];
  auto stored = store::DatabasePool::open(sandbox_.home() / ".tavrin" / "sessions.db",
                                          {.mode = store::OpenMode::ReadOnly});
  ASSERT_TRUE(stored) << stored.error().full();
  EXPECT_EQ(stored->query_one("SELECT count(*) FROM synced_memories")->int64(0), kWriters);
}

// The audit view keeps at most its capped number of lines, whatever the limit asked
// and however large the log: with an address space far below what the whole log
// would take as lines, the largest limit is still answered.
TEST(PortalAudit, LargestLimitOnALargeLogStaysWithinBoundedMemory) {
  Sandbox sandbox;
  const fs::path log = sandbox.home() / ".tavrin" / "audit.log";
  {
    fs::create_directories(log.parent_path());
    std::ofstream out(log, std::ios::binary);
    const std::string hashes = R"(","previous_hash":")" + std::string(64, 'a') +
                               R"(","hash":")" + std::string(64, 'b') + "\"}\n";
    for (int i = 0; out.tellp() < (200 << 20); ++i)
      out << R"({"id":")" << i << R"(","timestamp":"2026-01-01T00:00:00Z","tool":"search",)"
          << R"("session_id":"s","project":"/p","params":{"q":"x"},"response_bytes":10,)"
          << R"("duration_ms":)" << i << R"(,"x":")" << hashes;
  }
  PortalProcess portal(sandbox, sandbox.make_dir("site"), {"start-portal"}, {},
                       {"prlimit", "--as=" + std::to_string(kAuditAddressSpace), "--"});
  HttpAnswer a = curl({"--max-time", "300"}, portal.base() + "/api/v1/admin/audit?limit=4294967295");
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 200) << portal.process().err();
  EXPECT_EQ(a.header("x-applied-limit"), "1000");
  json list = json::parse(a.body)["data"];
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_GT(list[0]["duration_ms"].get<uint64_t>(), list[999]["duration_ms"].get<uint64_t>());
}

}  // namespace
}  // namespace tavrin::test::portal
