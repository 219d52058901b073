// `tavrin login` against a loopback fake of the two REST services: the sign-in and
// the ledger document write. The fake checks what it is sent; no secret may appear in
// anything the command shows.
#include <httplib.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "loopback_http_server.h"
#include "support/test_support.h"

namespace tavrin::test {
namespace {

using nlohmann::json;

constexpr const char* kPassword = "pw-S3cret!x";
constexpr const char* kApiKey = "AIzaFakeKey0123456789abcdefghijklmnopqr";
constexpr const char* kIdToken = "eyJhbGciOi.id-token.XYZ987";

struct Received {
  std::string method, target, body, content_type, authorization, key;
};

// Both services on one loopback port; replies set per test.
class FakeCloud {
 public:
  FakeCloud() {
    httplib::Server& routes = http_.routes();
    routes.Post("/v1/accounts:signInWithPassword", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = sign_in_status;
      res.set_content(echo_request ? sign_in_body + req.body : sign_in_body, "application/json");
    });
    routes.Patch(R"(/v1/projects/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = ledger_status;
      res.set_content(ledger_body, "application/json");
    });
    http_.start();
  }
  std::string endpoint() const { return http_.base(); }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

  int sign_in_status = 200;
  std::string sign_in_body = json{{"kind", "identitytoolkit#VerifyPasswordResponse"},
                                  {"localId", "user-42"},
                                  {"email", "ann@example.com"},
                                  {"idToken", kIdToken},
                                  {"registered", true}}
                                 .dump();
  bool echo_request = false;  // the sign-in reply ends with the request's body
  int ledger_status = 200;
  std::string ledger_body = "{}";

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    received_.push_back({req.method, req.target, req.body, req.get_header_value("Content-Type"),
                         req.get_header_value("Authorization"), req.get_param_value("key")});
  }
  LoopbackHttpServer http_;
  std::mutex mu_;
  std::vector<Received> received_;
};

class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = sandbox_.make_dir("proj");
    ProcessResult init = sandbox_.tavrin({"init"}, in_dir(root_));
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    manifest_id_ = json::parse(read_text(root_ / ".tavrin" / "tavrin_manifest.json"))["id"];
  }
  std::map<std::string, std::string> settings() const {
    return {{"TAVRIN_AUTH_ENDPOINT", cloud_.endpoint()},
            {"TAVRIN_FIRESTORE_ENDPOINT", cloud_.endpoint() + "/"},
            {"TAVRIN_CLOUD_PROJECT_ID", "ledger-test"},
            {"TAVRIN_WEB_API_KEY", kApiKey},
            {"TAVRIN_ACCOUNT_PORTAL", "https://accounts.example/portal"}};
  }
  ProcessResult login(std::map<std::string, std::string> extra = {}) {
    RunOptions options = in_dir(root_);
    options.env = settings();
    options.env["TAVRIN_PASSWORD"] = kPassword;
    for (auto& [k, v] : extra) options.env[k] = v;
    ProcessResult r = sandbox_.tavrin({"login", "ann@example.com"}, options);
    for (const char* secret : {kPassword, kApiKey, kIdToken}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
    return r;
  }

  Sandbox sandbox_;
  fs::path root_;
  std::string manifest_id_;
  FakeCloud cloud_;
};

TEST_F(Login, SignsInAndWritesTheLedgerDocument) {
  cloud_.sign_in_body = json{{"idToken", kIdToken}, {"email", "ann@example.com"}, {"localId", "u/1?x#y"}}.dump();
  ProcessResult r = login();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with(  // after the banner
            "  ✦ Connecting to TAVRIN Firebase Cloud...\n"
            "  ✓ Authenticated successfully as: ann@example.com\n"
            "  ☁ Initiating Firestore ledger synchronization...\n"
            "  ✓ Firestore Sync Complete! Ledger stored securely in the cloud.\n"))
      << r.out;

  std::vector<Received> got = cloud_.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].key, kApiKey);
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(got[0].body, std::string(R"({"email":"ann@example.com","password":")") + kPassword +
                             R"(","returnSecureToken":true})");

  EXPECT_EQ(got[1].method, "PATCH");
  // The reply's localId stays one path segment.
  EXPECT_EQ(got[1].target, "/v1/projects/ledger-test/databases/(default)/documents/sync_ledgers/"
                           "u%2F1%3Fx%23y_" + manifest_id_);
  EXPECT_EQ(got[1].authorization, std::string("Bearer ") + kIdToken);
  json fields = json::parse(got[1].body)["fields"];
  EXPECT_EQ(fields["email"], json({{"stringValue", "ann@example.com"}}));
  EXPECT_EQ(fields["project_name"], json({{"stringValue", "proj"}}));
  EXPECT_EQ(fields["project_path"], json({{"stringValue", root_.string()}}));
  EXPECT_EQ(fields["status"], json({{"stringValue", "Synced via Native TAVRIN CLI"}}));
  EXPECT_TRUE(fields["timestamp"]["timestampValue"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(got[1].body.find(kPassword), std::string::npos);
}

TEST_F(Login, FailuresEndWithOneRedLineAndStatus1) {
  struct Case {
    const char* name;
    int sign_in_status;
    std::string sign_in_body;
    int ledger_status;
    std::map<std::string, std::string> env;
    std::string last_line;
    size_t requests;
    bool echo_request = false;
  };
  const std::string ok_body = cloud_.sign_in_body;
  const Case cases[] = {
      {"wrong password", 400, R"({"error":{"code":400,"message":"INVALID_PASSWORD"}})", 200, {},
       "  ✗ Firebase Auth failed [HTTP 400]: INVALID_PASSWORD\n\n  Hint: Wrong password. Try "
       "resetting it via https://accounts.example/portal.\n",
       1},
      {"code name in other letter case", 400, R"({"error":{"code":400,"message":"invalid_password"}})",
       200, {}, "  ✗ Firebase Auth failed [HTTP 400]: invalid_password\n\n  Hint: Check Firebase "
       "Console for account status.\n", 1},
      {"body not JSON", 503, "upstream down", 200, {},
       "  ✗ Firebase Auth failed [HTTP 503]: upstream down\n\n  Hint: Check Firebase Console for "
       "account status.\n", 1},
      {"reply echoing the request", 400, std::string("bad request: password=") + kPassword + " key=" + kApiKey,
       200, {}, "  ✗ Firebase Auth failed [HTTP 400]: bad request: password=[REDACTED] key=[REDACTED]\n\n"
       "  Hint: Check Firebase Console for account status.\n", 1},
      {"reply missing idToken", 200, R"({"email":"ann@example.com","localId":"u1"})", 200, {},
       "  ✗ error decoding response body: missing field `idToken` at line 1 column 42\n", 1},
      {"unreachable service", 200, ok_body, 200, {{"TAVRIN_AUTH_ENDPOINT", "http://127.0.0.1:1"}},
       "  ✗ Network error connecting to Firebase Auth\n", 0},
      {"http on a non-loopback host", 200, ok_body, 200, {{"TAVRIN_AUTH_ENDPOINT", "http://auth.example.com"}},
       "  ✗ TAVRIN_AUTH_ENDPOINT uses plain http, which is accepted only for a loopback host: "
       "http://auth.example.com\n", 0},
      {"no web API key", 200, ok_body, 200, {{"TAVRIN_WEB_API_KEY", ""}},
       "  ✗ TAVRIN_WEB_API_KEY is not set: the cloud login needs the web API key of the cloud "
       "project\n", 0},
      {"ledger refused", 200, ok_body, 403, {},
       "  ✗ Firestore Sync Failed: {\"error\":\"denied\"}\n", 2},
      // The password as it stands in the request body, escaped for JSON.
      {"reply echoing the body", 400, "bad request: ", 200, {{"TAVRIN_PASSWORD", "pw-\"q\\-\t-x"}},
       "  ✗ Firebase Auth failed [HTTP 400]: bad request: {\"email\":\"ann@example.com\",\"password\":"
       "\"[REDACTED]\",\"returnSecureToken\":true}\n\n  Hint: Check Firebase Console for account "
       "status.\n", 1, true},
      {"reply too long to read", 400, std::string(3 << 20, 'A'), 200, {},
       "  ✗ Firebase Auth failed [HTTP 400]: Could not read response body\n\n  Hint: Check Firebase "
       "Console for account status.\n", 1},
      {"reply steering the terminal", 400, "\x1b]0;title\x07\x1b[2Jcleared\r  ✓ forged", 200, {},
       "  ✗ Firebase Auth failed [HTTP 400]: \uFFFD]0;title\uFFFD\uFFFD[2Jcleared\uFFFD  ✓ forged\n\n"
       "  Hint: Check Firebase Console for account status.\n", 1},
      {"token that would add a header", 200,
       json{{"idToken", "tok\r\nX-Injected: 1"}, {"email", "ann@example.com"}, {"localId", "u1"}}.dump(),
       200, {}, "  ✗ error decoding response body: the idToken holds a control character\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.sign_in_status = c.sign_in_status;
    cloud.sign_in_body = c.sign_in_body;
    cloud.ledger_status = c.ledger_status;
    cloud.ledger_body = R"({"error":"denied"})";
    cloud.echo_request = c.echo_request;
    std::map<std::string, std::string> env = c.env;
    env.try_emplace("TAVRIN_AUTH_ENDPOINT", cloud.endpoint());
    env.try_emplace("TAVRIN_FIRESTORE_ENDPOINT", cloud.endpoint());
    ProcessResult r = login(env);
    EXPECT_EQ(r.status, 1);
    ASSERT_GE(r.out.size(), c.last_line.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.last_line.size()), c.last_line) << r.out;
    EXPECT_EQ(cloud.received().size(), c.requests);
    auto password = c.env.find("TAVRIN_PASSWORD");
    if (password != c.env.end()) {
      EXPECT_EQ(r.out.find(password->second), std::string::npos) << r.out;
    }
  }
}

TEST_F(Login, OutsideAProjectSignsInThenFailsWithTheGuidance) {
  RunOptions options = in_dir(sandbox_.make_dir("elsewhere"));
  options.env = settings();
  options.env["TAVRIN_PASSWORD"] = kPassword;
  ProcessResult r = sandbox_.tavrin({"login", "ann@example.com"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("  ✓ Authenticated successfully as: ann@example.com\n"), std::string::npos);
  EXPECT_NE(r.out.find("tavrin init"), std::string::npos) << r.out;
  EXPECT_EQ(cloud_.received().size(), 1u);

  // With colour on, the guidance keeps its own colour sequences.
  options.env["CLICOLOR_FORCE"] = "1";
  ProcessResult coloured = sandbox_.tavrin({"login", "ann@example.com"}, options);
  EXPECT_EQ(coloured.status, 1);
  EXPECT_NE(coloured.out.find("\x1b[36mtavrin init\x1b[0m"), std::string::npos) << coloured.out;
  EXPECT_EQ(coloured.out.find("\uFFFD"), std::string::npos) << coloured.out;
}

// The password typed at a terminal is never shown, and an empty entry asks again.
TEST_F(Login, HiddenPromptOnATerminal) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(root_.c_str()) != 0) _exit(126);
    for (auto& [k, v] : sandbox_.env()) setenv(k.c_str(), v.c_str(), 1);
    for (auto& [k, v] : settings()) setenv(k.c_str(), v.c_str(), 1);
    unsetenv("TAVRIN_PASSWORD");
    setenv("NO_COLOR", "1", 1);
    std::string program = tavrin_binary().string();
    execl(program.c_str(), program.c_str(), "login", "ann@example.com", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  // Reads what the terminal shows until `done` holds, the program ends or 20 s pass.
  auto read_until = [&](const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return done();  // the program ended
      seen.append(buf, static_cast<size_t>(n));
    }
    return done();
  };
  auto prompts = [&] {
    size_t n = 0;
    for (size_t at = seen.find("Firebase Password: "); at != std::string::npos;
         at = seen.find("Firebase Password: ", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(read_until([&] { return prompts() == 1; })) << seen;
  ASSERT_EQ(write(master, "\n", 1), 1);  // an empty entry: asked again
  ASSERT_TRUE(read_until([&] { return prompts() == 2; })) << seen;
  const std::string typed = "typed-Pw-77\n";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  read_until([] { return false; });  // everything, until the program ends
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_EQ(seen.find("typed-Pw-77"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Firestore Sync Complete!"), std::string::npos) << seen;
  std::vector<Received> got = cloud_.received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(json::parse(got[0].body)["password"], "typed-Pw-77");
}

}  // namespace
}  // namespace tavrin::test
