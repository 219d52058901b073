// Throughput and latency of the portal server under concurrent loopback clients.
//
// Registers PROJECTS projects (default 20) in a throw-away global index, starts
// `tavrin start-portal -p 0` with HOME in a temp folder, and then, per route, lets
// CLIENTS threads (default 16) each send requests one after another over a kept-alive
// connection for SECONDS seconds (default 5; a connection the server closes is opened
// again). Printed per route: requests, requests/s, p50, p90, p99 and max latency, and
// how many replies were not 200. Routes: the project list (live data, a read-only
// database open per request) and the memory search.
//
//   portal_bench [--clients N] [--seconds S] [--projects N] [--tavrin PATH]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/time.h"
#include "store/global_index.h"

namespace fs = std::filesystem;
using namespace tavrin;
using SteadyClock = std::chrono::steady_clock;
using tavrin::bench::die;
using tavrin::bench::must;
using tavrin::bench::percentile;

namespace {

void register_projects(int count) {
  auto db = must(store::open_global_index(), "open global index");
  std::string now = format_rfc3339(now_utc());
  for (int i = 0; i < count; ++i) {
    must(db.execute("INSERT INTO projects (id, name, root_path, tavrin_path, language, "
                    "last_accessed, created_at, tags) VALUES (?, ?, ?, ?, 'rust', ?, ?, ?)",
                    fmt::format("id-{}", i), fmt::format("project-{}", i),
                    fmt::format("/src/project-{}", i), fmt::format("/src/project-{}/.tavrin", i),
                    now, now, R"(["bench","rust"])"),
         "insert project");
  }
}

pid_t start_portal(const fs::path& tavrin, const fs::path& home, const fs::path& log) {
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    if (chdir(home.c_str()) != 0) _exit(126);
    execl(tavrin.c_str(), tavrin.c_str(), "start-portal", "-p", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

uint16_t wait_for_port(const fs::path& log, pid_t pid) {
  const std::string marker = "Listening on  http://127.0.0.1:";
  auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  for (;;) {
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    if (auto at = text.find(marker); at != std::string::npos)
      return static_cast<uint16_t>(std::atoi(text.c_str() + at + marker.size()));
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) die("the portal ended early:\n" + text);
    if (SteadyClock::now() > deadline) die("the portal did not start:\n" + text);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One kept-alive HTTP/1.1 connection that sends GETs and reads replies with a length.
class Client {
 public:
  explicit Client(uint16_t port) : port_(port) {}
  ~Client() { close_socket(); }

  // The reply's status; 0 when the exchange failed.
  int get(const std::string& request) {
    if (fd_ < 0 && !connect_socket()) return 0;
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      close_socket();
      return 0;
    }
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    std::string head = buffer_.substr(0, head_end);
    int status = std::atoi(head.c_str() + head.find(' ') + 1);
    size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos)
      length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
    while (buffer_.size() < head_end + 4 + length)
      if (!fill()) return 0;
    buffer_.erase(0, head_end + 4 + length);
    if (head.find("Connection: close") != std::string::npos) close_socket();
    return status;
  }

 private:
  bool connect_socket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close_socket();
      return false;
    }
    return true;
  }
  bool fill() {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      close_socket();
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }
  void close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }

  uint16_t port_;
  int fd_ = -1;
  std::string buffer_;
};

struct RouteFigures {
  size_t requests = 0;
  size_t failures = 0;
  double seconds = 0;
  std::vector<double> latencies_us;
};

RouteFigures run_route(uint16_t port, const std::string& path, int clients, double seconds) {
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: application/json\r\n\r\n", path, port);
  std::atomic<bool> measuring{false}, done{false};
  std::vector<RouteFigures> per_client(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Client client(port);
      RouteFigures& mine = per_client[static_cast<size_t>(c)];
      while (!done) {
        auto start = SteadyClock::now();
        int status = client.get(request);
        auto us = std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
        if (!measuring) continue;
        ++mine.requests;
        if (status != 200) ++mine.failures;
        mine.latencies_us.push_back(us);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
  auto begin = SteadyClock::now();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  measuring = false;
  auto elapsed = std::chrono::duration<double>(SteadyClock::now() - begin).count();
  done = true;
  for (auto& t : threads) t.join();

  RouteFigures all;
  all.seconds = elapsed;
  for (auto& f : per_client) {
    all.requests += f.requests;
    all.failures += f.failures;
    all.latencies_us.insert(all.latencies_us.end(), f.latencies_us.begin(), f.latencies_us.end());
  }
  std::sort(all.latencies_us.begin(), all.latencies_us.end());
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 16, projects = 20;
  double seconds = 5;
  fs::path tavrin = fs::path(argv[0]).parent_path().parent_path() / "tavrin";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--clients") clients = std::stoi(value());
    else if (a == "--seconds") seconds = std::stod(value());
    else if (a == "--projects") projects = std::stoi(value());
    else if (a == "--tavrin") tavrin = value();
    else die("usage: portal_bench [--clients N] [--seconds S] [--projects N] [--tavrin PATH]");
  }
  if (!fs::exists(tavrin)) die(fmt::format("no tavrin program at {} (use --tavrin)", tavrin.string()));
  tavrin = fs::absolute(tavrin);  // the portal runs in another folder

  fs::path home = fs::temp_directory_path() / fmt::format("tavrin-portal-bench-{}", getpid());
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  register_projects(projects);
  fs::path log = home / "portal.log";
  pid_t portal = start_portal(tavrin, home, log);
  uint16_t port = wait_for_port(log, portal);

  fmt::print("portal on port {}, {} clients, {} s per route, {} registered projects, {} cores\n",
             port, clients, seconds, projects, std::thread::hardware_concurrency());
  fmt::print("{:<48} {:>9} {:>10} {:>8} {:>8} {:>8} {:>9} {:>6}\n", "route", "requests", "req/s",
             "p50 ms", "p90 ms", "p99 ms", "max ms", "non-200");
  for (const std::string path : {"/api/v1/dev/projects", "/api/v1/dev/memory/search?q=fts%20index&limit=5"}) {
    RouteFigures f = run_route(port, path, clients, seconds);
    auto ms = [&](double p) { return percentile(f.latencies_us, p) / 1000.0; };
    fmt::print("{:<48} {:>9} {:>10.0f} {:>8.3f} {:>8.3f} {:>8.3f} {:>9.3f} {:>6}\n", path,
               f.requests, static_cast<double>(f.requests) / f.seconds, ms(0.5), ms(0.9), ms(0.99),
               f.latencies_us.empty() ? 0.0 : f.latencies_us.back() / 1000.0, f.failures);
  }
  kill(portal, SIGKILL);
  waitpid(portal, nullptr, 0);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
