// Latency of the integration bridge's routes, as a client sees it.
//
// Builds a throw-away project whose local index holds UNITS memory units
// (default 50,000: one file unit and nine symbol units per file) and whose focus
// log names three files on disk (each beside 20 indexed siblings), starts
// `tavrin watch --bridge` in it on a port the system chooses, and sends
// REQUESTS requests (default 1,000) to each route one after another, each on a
// new connection with the token. The time from connecting to the end of the
// reply is measured per request; p50, p90, p99 and max are printed.
//
//   bridge_bench [--units N] [--requests N] [--tavrin PATH] [--keep DIR]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "bench_support.h"
#include "common/fs.h"
#include "common/time.h"
#include "context/intent.h"
#include "store/local_index.h"
#include "store/manifest.h"

namespace fs = std::filesystem;
using namespace tavrin;
using tavrin::bench::die;
using tavrin::bench::ms_since;
using tavrin::bench::must;
using tavrin::bench::percentile;
using tavrin::bench::SteadyClock;

namespace {

constexpr int kUnitsPerFile = 10;
constexpr int kLiveFiles = 23;  // three focal files and their twenty siblings

fs::path file_path(const fs::path& root, int f) {
  return f < kLiveFiles ? root / fmt::format("src/live/file{}.rs", f)
                        : root / fmt::format("src/mod{}/file{}.rs", f / 100, f);
}

std::string file_text(int f) {
  std::string body;
  for (int i = 0; i < kUnitsPerFile - 1; ++i)
    body += fmt::format("/// Step {} of file {}.\npub fn step_{}_{}(input: &str) -> usize {{ input.len() }}\n",
                        i, f, f, i);
  return body;
}

void build_project(const fs::path& root, int units) {
  store::TavrinManifest manifest = store::new_manifest("bridge-bench", root, "rust");
  manifest.config.auto_backup = false;
  must(store::save_manifest(manifest, root), "save manifest");
  auto pool = must(store::apply_local_schema(root), "apply schema");
  const int files = std::max(kLiveFiles, units / kUnitsPerFile);
  const std::string now = format_rfc3339(now_utc());
  must(pool.transaction([&](store::Connection& conn) -> Result<void> {
         auto insert = TRY(conn.prepare(
             "INSERT INTO memory_units (id, unit_type, file_path, symbol_name, symbol_type, "
             "language, content, semantic_intent, sha256, created_at, updated_at) "
             "VALUES (?1, ?2, ?3, ?4, ?2, 'rust', ?5, ?6, 'h', ?7, ?7)"));
         for (int f = 0; f < files; ++f) {
           const std::string path = file_path(root, f).string();
           for (int i = 0; i < kUnitsPerFile - 1; ++i)
             TRY_VOID(insert.bind(fmt::format("s{}-{}", f, i), "function", path,
                                  fmt::format("step_{}_{}", f, i),
                                  fmt::format("pub fn step_{}_{}(input: &str) -> usize", f, i),
                                  "Counts the input.", now)
                          .run());
           TRY_VOID(insert.bind(fmt::format("f{}", f), "file", path, nullptr, file_text(f), nullptr, now)
                        .run());
         }
         return {};
       }),
       "fill index");
  context::IntentLog log{format_rfc3339(now_utc()), {}};
  for (int f = 0; f < kLiveFiles; ++f) {
    fs::path path = file_path(root, f);
    fs::create_directories(path.parent_path());
    must(write_file(path, file_text(f)), "write file");
    log.entries.push_back({path.string(), f < 3 ? 100u : 10u, now});
  }
  must(context::save_intent_log(root, log), "save intent log");
}

// The port from the start line, once the daemon's first brain sync is done.
uint16_t wait_for_port(const fs::path& log, pid_t pid) {
  const std::string lead = "Integration Bridge: http://127.0.0.1:";
  auto deadline = SteadyClock::now() + std::chrono::seconds(60);
  for (;;) {
    std::string text = read_file(log).value_or("");
    auto at = text.find(lead);
    if (at != std::string::npos && text.find("Brain synced -- ") != std::string::npos)
      return static_cast<uint16_t>(std::stoi(text.substr(at + lead.size())));
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) die("the bridge ended early:\n" + text);
    if (SteadyClock::now() > deadline) die("the bridge did not start:\n" + text);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One request on a new connection; the whole reply.
std::string request(uint16_t port, const std::string& text) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect failed");
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("send failed");
  std::string reply;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  return reply;
}

void measure(uint16_t port, const std::string& token, const std::string& path, int requests) {
  const std::string text =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n", path, token);
  std::vector<double> ms;
  size_t bytes = 0;
  for (int i = 0; i < requests; ++i) {
    auto start = SteadyClock::now();
    std::string reply = request(port, text);
    ms.push_back(ms_since(start));
    if (!reply.starts_with("HTTP/1.1 200 OK")) die("unexpected reply:\n" + reply);
    bytes = reply.size();
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("{} over {} sequential requests ({} bytes per reply):\n", path, requests, bytes);
  fmt::print("  p50 {:.2f} ms   p90 {:.2f} ms   p99 {:.2f} ms   max {:.2f} ms\n", percentile(ms, 0.5),
             percentile(ms, 0.9), percentile(ms, 0.99), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  int units = 50000, requests = 1000;
  const auto [tavrin_option, keep] = bench::read_options(
      argc, argv, "bridge_bench [--units N] [--requests N] [--tavrin PATH] [--keep DIR]",
      [&](const std::string& a, auto& value) {
        if (a == "--units") units = std::stoi(value());
        else if (a == "--requests") requests = std::max(1, std::stoi(value()));
        else return false;
        return true;
      });
  const fs::path tavrin = bench::require_tavrin(tavrin_option);

  fs::path dir = bench::fresh_work_dir(keep, "bridge");
  fs::path root = dir / "project", home = dir / "home", log = dir / "watch.log";
  fs::create_directories(root / ".tavrin");
  fs::create_directories(home);
  root = fs::canonical(root);

  auto t0 = SteadyClock::now();
  build_project(root, units);
  fmt::print("project: about {} units, built in {:.1f} s\n", units,
             bench::seconds_since(t0));

  pid_t bridge = bench::start_tavrin(tavrin, {"watch", "--bridge"}, root, home, log,
                                     {{"TAVRIN_BRIDGE_PORT", "0"}, {"DBUS_SESSION_BUS_ADDRESS", nullptr}});
  const uint16_t port = wait_for_port(log, bridge);
  const std::string token = must(read_file(root / ".tavrin/bridge_token"), "read token");

  measure(port, token, "/v1/context", requests);
  fmt::print("  target: p50 under 5 ms\n");
  measure(port, token, "/v1/context/stream", requests);

  bench::stop_process(bridge, SIGKILL);
  if (!keep) fs::remove_all(dir);
  return 0;
}
