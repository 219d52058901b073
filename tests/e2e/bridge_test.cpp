// The integration bridge end to end: `watch --bridge` in a sandboxed project,
// asked with curl and with raw loopback sockets.
//
// Every bridge here listens on a port the system chooses (TAVRIN_BRIDGE_PORT=0)
// and the tests read it from the start line, so parallel test runs, and other
// suites on the same machine, never contend for the fixed port 8089.
#include <sys/stat.h>
#include <sys/types.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/line_client.h"
#include "support/markdown_fences.h"
#include "support/test_support.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BackgroundProcess;
using test::read_text;
using test::Sandbox;
using test::write_text;

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

struct Reply {
  int status = 0;  // HTTP status, 0 when curl got none
  std::string body;
};

class BridgeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root = sb.make_dir("proj");
    ASSERT_EQ(sb.tavrin({"init"}, test::in_dir(root)).status, 0);
    fs::create_directories(root / "src");
    write_text(root / "src/lib.py", "def parse_config(path):\n    return path\n");
    write_text(root / "src/util.py", "class Helper:\n    def run(self):\n        pass\n");
    ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
    bridge = start("0");
    ASSERT_TRUE(bridge);
    token = read_text(root / ".tavrin/bridge_token");
  }

  test::RunOptions options(const std::string& port, const std::map<std::string, std::string>& env = {}) const {
    auto o = test::in_dir(root);
    o.env = env;
    o.env["TAVRIN_BRIDGE_PORT"] = port;
    o.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
    return o;
  }

  // `watch --bridge` once the daemon is up; `port` is read from its start line.
  std::unique_ptr<BackgroundProcess> start(const std::string& wanted,
                                           const std::map<std::string, std::string>& env = {}) {
    auto p = sb.start_tavrin({"watch", "--bridge"}, options(wanted, env));
    if (!p->wait_for_out("Watching for changes.", 20s)) {
      ADD_FAILURE() << p->out() << p->err();
      return nullptr;
    }
    const std::string out = p->out();
    const std::string lead = "  🔌 Integration Bridge: http://127.0.0.1:";
    auto at = out.find(lead);
    if (at == std::string::npos) {
      ADD_FAILURE() << out;
      return nullptr;
    }
    port = static_cast<uint16_t>(std::stoi(out.substr(at + lead.size())));
    return p;
  }

  Reply curl(const std::string& path, const std::vector<std::string>& headers) const {
    std::vector<std::string> argv{"curl", "-s", "--max-time", "20", "-w", "\n%{http_code}"};
    for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    auto r = test::run_process(argv);
    Reply reply;
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return reply;
    reply.status = std::stoi(r.out.substr(nl + 1));
    reply.body = r.out.substr(0, nl);
    return reply;
  }

  // Replaces the focus log with one naming `files` (relative to the root), each
  // scored high enough to be a focal file.
  void plant_focus_log(const std::vector<std::string>& files) const {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& f : files)
      entries.push_back({{"file_path", (root / f).string()}, {"score", 100},
                         {"last_modified", "2026-01-01T00:00:00+00:00"}});
    write_text(root / ".tavrin/intent_log.json",
               nlohmann::json{{"updated_at", "2026-01-01T00:00:00+00:00"}, {"entries", entries}}.dump(2));
  }

  // The bridge's peak resident memory in KiB (VmHWM).
  long peak_rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(bridge->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
  }
  // The bytes the bridge's process has read so far (rchar: files and sockets alike).
  long long bytes_read() const {
    std::ifstream io("/proc/" + std::to_string(bridge->pid()) + "/io");
    for (std::string line; std::getline(io, line);)
      if (line.starts_with("rchar:")) return std::stoll(line.substr(6));
    return -1;
  }

  Sandbox sb;
  fs::path root;
  std::unique_ptr<BackgroundProcess> bridge;
  uint16_t port = 0;
  std::string token;
};

TEST_F(BridgeE2E, AnswersByTokenAndRoute) {
  ASSERT_EQ(token.size(), 36u);
  struct stat st;
  ASSERT_EQ(::stat((root / ".tavrin/bridge_token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The start lines name the token's file, never the token.
  EXPECT_TRUE(contains(bridge->out(), "🔑 Bridge Token: " + (root / ".tavrin/bridge_token").string() + "\n"))
      << bridge->out();
  EXPECT_FALSE(contains(bridge->out(), token));

  std::string near = token;
  near.back() = near.back() == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> headers;
    int status;
    std::string body_start;
  };
  const Case cases[] = {
      {"context", "/v1/context", {"Authorization: Bearer " + token}, 200,
       "<!-- TAVRIN_CONTEXT_START -->\n# Tavrin Session Context\n"},
      {"stream", "/v1/context/stream", {"Authorization: Bearer " + token}, 200,
       "<!-- TAVRIN_STREAM_START -->\n# TAVRIN LIVE STREAM CONTEXT\n"},
      {"lower-case header, no scheme", "/v1/context", {"authorization: " + token}, 200,
       "<!-- TAVRIN_CONTEXT_START -->"},
      {"wrong token", "/v1/context", {"Authorization: Bearer " + std::string(36, '0')}, 401,
       "Unauthorized: Invalid or missing Bearer token.\n"},
      {"last character differs", "/v1/context", {"Authorization: Bearer " + near}, 401,
       "Unauthorized"},
      {"no header", "/v1/context", {}, 401, "Unauthorized"},
      {"no header, unknown path", "/elsewhere", {}, 401, "Unauthorized"},
      {"unknown path", "/v2/context", {"Authorization: Bearer " + token}, 404, "Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = curl(c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << r.body;
  }
  Reply context = curl("/v1/context", {"Authorization: Bearer " + token});
  EXPECT_TRUE(context.body.ends_with("\n<!-- TAVRIN_CONTEXT_END -->"));
  EXPECT_TRUE(contains(context.body, "- `" + (root / "src/lib.py").string() + "`")) << context.body;
}

// With the manifest away and the .tavrin folder and the index still there, `watch`
// goes on: its bridge answers the context route with the manifest's error, byte for
// byte, and serves the context again once the manifest is back.
TEST_F(BridgeE2E, AMissingManifestIsAnswered500UntilItIsBackAndTheWatchGoesOn) {
  const fs::path manifest = root / ".tavrin/tavrin_manifest.json";
  const std::string saved = read_text(manifest);
  auto ask = [&] {
    test::LoopbackClient client(port);
    client.send("GET /v1/context HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                "\r\n\r\n");
    return client.read_to_end().value_or("(no reply)");
  };
  ASSERT_TRUE(ask().starts_with("HTTP/1.1 200 OK\r\n"));

  fs::remove(manifest);
  // Told once it is still missing at the ground's next look, when the daemon used to stop.
  ASSERT_TRUE(bridge->wait_for_out("The project's manifest " + manifest.string() +
                                   " is missing: watching goes on without it"))
      << bridge->out() << bridge->err();
  const std::string body = "Failed to load manifest: Failed to read manifest at: " + manifest.string() + "\n";
  EXPECT_EQ(ask(), fmt::format("HTTP/1.1 500 Internal Server Error\r\nContent-Length: {}\r\n"
                               "Connection: close\r\n\r\n{}",
                               body.size(), body));

  write_text(manifest, saved);
  ASSERT_TRUE(bridge->wait_for_out("The project's manifest " + manifest.string() + " is back"))
      << bridge->out();
  const std::string again = ask();
  EXPECT_TRUE(again.starts_with("HTTP/1.1 200 OK\r\n")) << again;
  EXPECT_TRUE(again.ends_with("\n<!-- TAVRIN_CONTEXT_END -->")) << again;
  EXPECT_EQ(bridge->wait_exit(0ms), std::nullopt) << bridge->err();
}

TEST_F(BridgeE2E, StreamShowsTheLoggedErrorAndTheFilesInFocus) {
  ASSERT_EQ(sb.tavrin({"log-error", "-c", "pytest", "-e", "AssertionError: boom"}, test::in_dir(root)).status, 0);
  auto tracker = sb.start_tavrin({"session", "--track"}, test::in_dir(root));
  ASSERT_TRUE(tracker->wait_for_out("HIGH-priority file(s)")) << tracker->out() << tracker->err();
  ::kill(tracker->pid(), SIGTERM);
  ASSERT_EQ(tracker->wait_exit(20s), 0);

  Reply r = curl("/v1/context/stream", {"Authorization: Bearer " + token});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(contains(r.body, "## 🔴 Active Execution Failure\n**Command:** `pytest`\n**Error "
                               "stderr:**\n```\nAssertionError: boom\n```\n"))
      << r.body;
  EXPECT_TRUE(contains(r.body, "### 📁 Focal File: `src/lib.py`\n```\ndef parse_config(path):")) << r.body;
  // Each focal file lists the other's structures as its neighbour's.
  EXPECT_TRUE(contains(r.body, "*   **src/util.py**:\n      - `Helper` (class)")) << r.body;
}

// A focus log can name any file of the project; only files the index holds are
// shown, and their text is redacted.
TEST_F(BridgeE2E, StreamShowsOnlyIndexedFilesAndMasksTheirSecrets) {
  bridge.reset();
  write_text(root / ".ignore", ".env\n.aws/\n");
  write_text(root / ".env", "PLAIN_SETTING=envfile-contents-7731\n");
  fs::create_directories(root / ".aws");
  write_text(root / ".aws/credentials", "[default]\nregion = credfile-contents-4410\n");
  const std::string secret = "django-insecure-" + std::string("q7Wz3kP9xL2mN8vB4tR6");
  write_text(root / "src/settings.py", "DEBUG = False\nSECRET_KEY = '" + secret + "'\n");
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  plant_focus_log({".env", ".aws/credentials", "src/settings.py"});
  bridge = start("0");
  ASSERT_TRUE(bridge);
  token = read_text(root / ".tavrin/bridge_token");

  Reply r = curl("/v1/context/stream", {"Authorization: Bearer " + token});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(contains(r.body, "### 📁 Focal File: `src/settings.py`\n```\nDEBUG = False\n"
                               "SECRET_KEY = '[SECRET_REDACTED]'\n"))
      << r.body;
  for (const char* hidden : {"envfile-contents-7731", "credfile-contents-4410", "Focal File: `.env`",
                             "Focal File: `.aws/credentials`"})
    EXPECT_FALSE(contains(r.body, hidden)) << hidden << "\n" << r.body;
  EXPECT_FALSE(contains(r.body, secret)) << r.body;
}

// A private key's BEGIN line at the end of one focal file and its END line in the next
// are no key block: each focal file's section is masked on its own, so the first
// keeps its tail and fence, and the second its heading.
TEST_F(BridgeE2E, AKeysBeginAndEndInTwoFocalFilesJoinNoSections) {
  bridge.reset();
  write_text(root / "f1.py", "def f1_head():\n    return 1\nK = \"-----BEGIN RSA PRIVATE KEY-----\"\n"
                             "def f1_tail():\n    return 2\n");
  write_text(root / "f2.py", "E = \"-----END RSA PRIVATE KEY-----\"\ndef f2_tail():\n    return 3\n");
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  plant_focus_log({"f1.py", "f2.py"});
  bridge = start("0");
  ASSERT_TRUE(bridge);
  token = read_text(root / ".tavrin/bridge_token");

  Reply r = curl("/v1/context/stream", {"Authorization: Bearer " + token});
  ASSERT_EQ(r.status, 200) << r.body;
  size_t at = 0;
  for (const std::string part :
       {"### 📁 Focal File: `f1.py`\n```\ndef f1_head():", "K = \"-----BEGIN RSA PRIVATE KEY-----\"\n",
        "def f1_tail():\n    return 2\n\n```\n\n", "#### 🧩 Adjacent Structural Context\n*   **f2.py**:\n",
        "### 📁 Focal File: `f2.py`\n```\nE = \"-----END RSA PRIVATE KEY-----\"\ndef f2_tail():",
        "    return 3\n\n```\n\n", "#### 🧩 Adjacent Structural Context\n*   **f1.py**:\n"}) {
    at = r.body.find(part, at);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << part << "\n" << r.body;
  }
}

// A focal file far larger than the budget is read only as far as the budget can
// use; a pipe in place of the focus log or the error log blocks nothing.
TEST_F(BridgeE2E, StreamReadsAHugeFocalFileOnlyAsFarAsItsBudget) {
  bridge.reset();
  // Sparse: 512 MiB of zero bytes (valid text) that take no room on disk.
  const fs::path big = root / "src/bundle.js";
  { std::ofstream(big) << "const SECRET_KEY = 'abcd-" << std::string(20, 'x') << "';\n"; }
  fs::resize_file(big, 512ull * 1024 * 1024);
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  plant_focus_log({"src/bundle.js"});
  // The allocator gives back what a thread frees at once, instead of keeping it
  // until that thread allocates again (an idle worker of the bridge may never do):
  // the peak then measures what the requests hold, not which threads served them.
  bridge = start("0", {{"MIMALLOC_DECOMMIT_DELAY", "0"}, {"MIMALLOC_SEGMENT_DECOMMIT_DELAY", "0"}});
  ASSERT_TRUE(bridge);
  token = read_text(root / ".tavrin/bridge_token");

  // The daemon's own start reads the file whole for its hash; what the requests add
  // is measured once the start is done.
  ASSERT_TRUE(bridge->wait_for_out(test::kWatchReady, 60s)) << bridge->out() << bridge->err();
  const long before = peak_rss_kib();
  const long long read_before = bytes_read();
  ASSERT_GT(before, 0);
  ASSERT_GE(read_before, 0);
  for (int i = 0; i < 3; ++i) {
    Reply r = curl("/v1/context/stream", {"Authorization: Bearer " + token});
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
    EXPECT_LT(r.body.size(), 2u * 1024 * 1024);
    EXPECT_TRUE(contains(r.body, "const SECRET_KEY = '[SECRET_REDACTED]';\n")) << r.body.substr(0, 500);
    EXPECT_TRUE(r.body.ends_with("TOKEN BUDGET] ...\n<!-- TAVRIN_STREAM_END -->"));
  }
  // Reading the file whole would read its 512 MiB and hold them, and more, once more.
  const long long read = bytes_read() - read_before;
  EXPECT_LT(read, 64ll * 1024 * 1024) << "bytes read by three requests";
  const long peak = peak_rss_kib();
  EXPECT_LT(peak - before, 64 * 1024) << "peak resident memory " << before << " -> " << peak << " KiB";

  // Pipes where the logs stand: each request is answered as if they were absent.
  fs::remove(root / ".tavrin/intent_log.json");
  ASSERT_EQ(::mkfifo((root / ".tavrin/intent_log.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root / ".tavrin/last_error.json").c_str(), 0600), 0);
  for (int i = 0; i < 3; ++i) {
    Reply r = curl("/v1/context/stream", {"Authorization: Bearer " + token});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(contains(r.body, "*(No files under active edit within the last 10 minutes.")) << r.body;
  }
  EXPECT_EQ(curl("/v1/context", {"Authorization: Bearer " + token}).status, 200);
}

// A budget that cuts the stream inside a focal file's fence has the fence closed before
// the note: the note and the end marker follow, in that order, outside every block.
TEST_F(BridgeE2E, StreamCutInsideAFocalFilesFenceClosesItBeforeTheNote) {
  bridge.reset();
  // A docstring that quotes a fence: the file is quoted in a fence of four backticks.
  std::string text = "def render():\n    \"\"\"Example:\n```\nrender()\n```\n    \"\"\"\n";
  while (text.size() < 4000) text += "    value = compute(value) + 1\n";
  write_text(root / "src/render.py", text);
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  plant_focus_log({"src/render.py"});
  write_text(root / "Tavrin.toml", "token_cap = 100\n");
  bridge = start("0");
  ASSERT_TRUE(bridge);
  token = read_text(root / ".tavrin/bridge_token");

  Reply r = curl("/v1/context/stream", {"Authorization: Bearer " + token});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto lines = test::markdown_lines(r.body);
  ASSERT_TRUE(contains(r.body, "### 📁 Focal File: `src/render.py`\n````\ndef render():")) << r.body;
  const size_t note =
      test::first_line_outside_fences(lines, "... [STREAM CONTEXT TRUNCATED TO FIT 100 TOKEN BUDGET] ...");
  const size_t end = test::first_line_outside_fences(lines, "<!-- TAVRIN_STREAM_END -->");
  ASSERT_NE(note, std::string::npos) << test::numbered(lines);
  ASSERT_NE(end, std::string::npos) << test::numbered(lines);
  EXPECT_EQ(end, note + 1) << test::numbered(lines);
  EXPECT_EQ(end, lines.size() - 1) << test::numbered(lines);
  // The stream itself, between the markers, is within its budget of 400 bytes.
  const std::string start_marker = "<!-- TAVRIN_STREAM_START -->\n";
  const std::string end_marker = "\n<!-- TAVRIN_STREAM_END -->";
  ASSERT_TRUE(r.body.starts_with(start_marker) && r.body.ends_with(end_marker));
  EXPECT_LE(r.body.size() - start_marker.size() - end_marker.size(), 400u);
}

// The stream cut by its token budget just after a masked value, before the value's
// closing quote: the answer is masked once more as a whole, and a value the cut left
// open is open only to its line's end there, so the cut's note and the end marker stay.
TEST_F(BridgeE2E, AStreamCutJustAfterAMaskedValueKeepsItsNoteAndEndMarker) {
  bridge.reset();
  std::string settings = "DEBUG = False\nDB_PASSWORD: str = 'hunter22hunter22'\n";
  for (int i = 0; i < 60; ++i) settings += "SETTING_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  write_text(root / "src/settings.py", settings);
  const auto serve = [&] {
    ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
    plant_focus_log({"src/settings.py"});
    bridge = start("0");
    ASSERT_TRUE(bridge);
    token = read_text(root / ".tavrin/bridge_token");
  };
  serve();
  ASSERT_TRUE(bridge);
  const Reply whole = curl("/v1/context/stream", {"Authorization: Bearer " + token});
  ASSERT_EQ(whole.status, 200) << whole.body;
  const std::string masked = "DB_PASSWORD: str = '[SECRET_REDACTED]";
  const std::string start_line = "<!-- TAVRIN_STREAM_START -->\n";
  ASSERT_TRUE(whole.body.starts_with(start_line)) << whole.body;
  const size_t at = whole.body.find(masked);
  ASSERT_NE(at, std::string::npos) << whole.body;
  // Where the stream's own text ends the marker: a cut there or a little before it,
  // inside the marker, leaves the value open. The cut is inside the focal file's
  // fence, whose closing line comes before the note.
  const std::string closer = "\n```";
  const size_t marker_end = at + masked.size() - start_line.size();
  uint64_t cap = 0;
  size_t keep = 0;
  for (uint64_t c = 16; c < 100000 && cap == 0; ++c) {
    const size_t note = fmt::format("\n\n... [STREAM CONTEXT TRUNCATED TO FIT {} TOKEN BUDGET] ...", c).size();
    keep = c * 4 - note - closer.size();
    if (keep + 12 >= marker_end && keep <= marker_end) cap = c;
  }
  ASSERT_NE(cap, 0u);

  bridge.reset();
  write_text(root / "Tavrin.toml", "token_cap = " + std::to_string(cap) + "\n");
  serve();
  ASSERT_TRUE(bridge);
  const Reply cut = curl("/v1/context/stream", {"Authorization: Bearer " + token});
  ASSERT_EQ(cut.status, 200) << cut.body;
  // The text up to the cut as it was, the fence closed, then the note and the end marker.
  const std::string kept = whole.body.substr(0, start_line.size() + keep) + closer;
  EXPECT_TRUE(cut.body.starts_with(kept)) << "cap " << cap << ":\n" << cut.body;
  const std::string note = fmt::format("\n... [STREAM CONTEXT TRUNCATED TO FIT {} TOKEN BUDGET] ...", cap);
  const size_t note_at = cut.body.find(note, kept.size());
  EXPECT_NE(note_at, std::string::npos) << cut.body;
  EXPECT_TRUE(cut.body.ends_with("...\n<!-- TAVRIN_STREAM_END -->")) << cut.body;
  EXPECT_FALSE(contains(cut.body, "hunter22")) << cut.body;
}

// A focal file's text is outside text: both answers keep its line feeds and tabs and
// show every other control character (escapes, CR, C1, bidirectional) as U+FFFD.
TEST_F(BridgeE2E, AnswersArePrintableWithTheirLinesAndTabs) {
  bridge.reset();
  write_text(root / "src/esc.py",
             "def esc():\n\tpass  # \x1b[2J\x07\r\n# x\xC2\x9B\xE2\x80\xAE\xE2\x81\xA6\n");
  ASSERT_EQ(sb.tavrin({"power-up", "."}, test::in_dir(root)).status, 0);
  plant_focus_log({"src/esc.py"});
  bridge = start("0");
  ASSERT_TRUE(bridge);
  token = read_text(root / ".tavrin/bridge_token");
  for (const char* path : {"/v1/context/stream", "/v1/context"}) {
    Reply r = curl(path, {"Authorization: Bearer " + token});
    ASSERT_EQ(r.status, 200) << path << "\n" << r.body;
    for (const std::string_view control :
         {"\x1b", "\x07", "\r", "\xC2\x9B", "\xE2\x80\xAE", "\xE2\x81\xA6"})
      EXPECT_FALSE(contains(r.body, control)) << path << "\n" << r.body;
  }
  EXPECT_TRUE(contains(curl("/v1/context/stream", {"Authorization: Bearer " + token}).body,
                       "def esc():\n\tpass  # \uFFFD[2J\uFFFD\n# x\uFFFD\uFFFD\uFFFD\n"));
}

TEST_F(BridgeE2E, AStuckClientDoesNotHoldTheBridge) {
  test::LoopbackClient stuck(port);
  stuck.send("GET /v1/context HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n");  // never ends
  test::LoopbackClient silent(port);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(curl("/v1/context", {"Authorization: Bearer " + token}).status, 200);
}

TEST_F(BridgeE2E, ASecondStartCannotBindAndLeavesTheFirstServing) {
  auto second = sb.tavrin({"watch", "-b"}, options(std::to_string(port)));
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(contains(second.err, "Error: Failed to bind loopback address for the AI Integration "
                                   "Bridge\n\nCaused by:\n    Address already in use"))
      << second.err;
  EXPECT_EQ(read_text(root / ".tavrin/bridge_token"), token);
  EXPECT_EQ(curl("/v1/context", {"Authorization: Bearer " + token}).status, 200);

  // After a restart only the new token is accepted.
  bridge.reset();
  auto again = start(std::to_string(port));
  ASSERT_TRUE(again);
  const std::string fresh = read_text(root / ".tavrin/bridge_token");
  EXPECT_NE(fresh, token);
  EXPECT_EQ(curl("/v1/context", {"Authorization: Bearer " + token}).status, 401);
  EXPECT_EQ(curl("/v1/context", {"Authorization: Bearer " + fresh}).status, 200);
}

}  // namespace
}  // namespace tavrin
