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
// With --slow-clients N it measures instead how long a request waits beside N slow
// clients: each opens a connection, sends the start of a request's head and then one
// byte more every second, never its end. With --slow-bodies N the slow clients send
// instead a whole head of a hub registration (POST /api/v1/dev/hubs, Content-Length
// 1000) and the first 10 bytes of its body, then one byte more every second. Once they
// have all sent their first bytes (or 5 s have passed), it times ROUNDS GETs of the
// health route (default 5), one after another, each on a new connection: from connect
// to the reply's first byte. With --slow-readers N the slow clients instead each ask for
// a 16 MB static file, with a 4 KiB receive buffer, and never read it; the same GETs
// are timed once every one has its reply begun (or 5 s have passed). The open-files
// limit must leave room for N connections (ulimit -n).
//
//   portal_bench [--clients N] [--seconds S] [--projects N] [--tavrin PATH]
//   portal_bench --slow-clients N | --slow-bodies N | --slow-readers N [--rounds R] [--tavrin PATH]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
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

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// What slow clients send at once, before their one byte a second.
std::string slow_start(bool bodies) {
  if (!bodies) return "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  return "POST /api/v1/dev/hubs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: 1000\r\n\r\n{\"domain\":";
}

// Connections that send `start`, then one byte more each second, and never the end of
// their request; on a thread of their own until destroyed.
class SlowClients {
 public:
  SlowClients(uint16_t port, int count, std::string start)
      : addr_(loopback(port)), count_(count), start_(std::move(start)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SlowClients() {
    done_ = true;
    thread_.join();
    for (const auto& c : clients_) ::close(c.fd);
  }

  // Waits until every client is connected and has sent its first bytes (a server that
  // takes no more connections leaves some waiting), or `wait` has passed; how many have
  // (those the server has closed since included).
  int wait_until_sent(std::chrono::seconds wait) {
    auto deadline = SteadyClock::now() + wait;
    for (;;) {
      int connecting = count(State::Connecting) + count_ - static_cast<int>(size());
      if (connecting == 0 || SteadyClock::now() > deadline) return count_ - connecting;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // How many connections the server has closed (or answered) so far.
  int closed() {
    std::lock_guard lock(mu_);
    int closed = 0;
    for (auto& c : clients_) {
      pollfd p{c.fd, POLLIN | POLLRDHUP, 0};
      if (c.state == State::Sending && ::poll(&p, 1, 0) > 0) c.state = State::Closed;
      closed += c.state == State::Closed;
    }
    return closed;
  }

 private:
  enum class State { Connecting, Sending, Closed };
  struct Client {
    int fd;
    State state;
  };
  // Connects pending at once: more would overflow the server's listen queue, and the
  // dropped ones would only come in with the kernel's retries, seconds later.
  static constexpr int kConnectingAtOnce = 64;

  size_t size() {
    std::lock_guard lock(mu_);
    return clients_.size();
  }
  int count(State state) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(clients_.begin(), clients_.end(),
                                          [&](const Client& c) { return c.state == state; }));
  }
  static bool send_now(int fd, std::string_view bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0 || errno == EAGAIN;
  }
  // Starts connects while fewer than kConnectingAtOnce are pending; the pending ones.
  std::vector<pollfd> connect_more() {
    std::lock_guard lock(mu_);
    std::vector<pollfd> pending;
    for (const auto& c : clients_)
      if (c.state == State::Connecting) pending.push_back({c.fd, POLLOUT, 0});
    while (pending.size() < kConnectingAtOnce && static_cast<int>(clients_.size()) < count_) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) die(fmt::format("cannot open connection {} ({}): raise ulimit -n", clients_.size(), std::strerror(errno)));
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0 && errno != EINPROGRESS)
        die(fmt::format("connect: {}", std::strerror(errno)));
      clients_.push_back({fd, State::Connecting});
      pending.push_back({fd, POLLOUT, 0});
    }
    return pending;
  }
  void run() {
    auto next_byte = SteadyClock::now() + std::chrono::seconds(1);
    while (!done_) {
      std::vector<pollfd> pending = connect_more();
      if (pending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      else ::poll(pending.data(), pending.size(), 50);
      std::lock_guard lock(mu_);
      for (const auto& p : pending) {
        if (!(p.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        Client& c = *std::find_if(clients_.begin(), clients_.end(), [&](const Client& k) { return k.fd == p.fd; });
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        c.state = err == 0 && send_now(c.fd, start_) ? State::Sending : State::Closed;
      }
      if (SteadyClock::now() < next_byte) continue;
      next_byte += std::chrono::seconds(1);
      for (auto& c : clients_)
        if (c.state == State::Sending && !send_now(c.fd, "a")) c.state = State::Closed;
    }
  }

  const sockaddr_in addr_;
  const int count_;
  const std::string start_;
  std::mutex mu_;
  std::vector<Client> clients_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Milliseconds from connect to the first byte of the reply to a GET of the health
// route on a new connection; negative when no reply came within a minute.
double time_to_first_byte(uint16_t port) {
  const std::string request = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto start = SteadyClock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval minute{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &minute, sizeof minute);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &minute, sizeof minute);
  const sockaddr_in addr = loopback(port);
  char byte;
  bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
                  ::recv(fd, &byte, 1, 0) == 1;
  double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  ::close(fd);
  return answered ? ms : -1;
}

void run_beside_slow_clients(uint16_t port, int slow, bool bodies, int rounds) {
  SlowClients clients(port, slow, slow_start(bodies));
  int sent = clients.wait_until_sent(std::chrono::seconds(5));
  fmt::print("{} slow clients ({}), {} of them connected and sending; time to first byte of a GET on a new "
             "connection:\n",
             slow, bodies ? "whole heads, bodies a byte a second" : "heads a byte a second", sent);
  for (int i = 0; i < rounds; ++i) {
    double ms = time_to_first_byte(port);
    if (ms < 0) fmt::print("  round {}: no reply within 60 s\n", i + 1);
    else fmt::print("  round {}: {:.1f} ms\n", i + 1, ms);
  }
  fmt::print("slow clients closed by the server so far: {}\n", clients.closed());
}

// Connections that each ask for `path` and never read the reply, their receive
// buffers kept small; open until destroyed.
class SlowReaders {
 public:
  SlowReaders(uint16_t port, int count, const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const sockaddr_in addr = loopback(port);
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) die(fmt::format("cannot open connection {} ({}): raise ulimit -n", i, std::strerror(errno)));
      int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      fds_.push_back(fd);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
        die(fmt::format("connect: {}", std::strerror(errno)));
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 5000) > 0) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
  }
  ~SlowReaders() {
    for (int fd : fds_) ::close(fd);
  }
  // Waits until every connection has its reply begun, or `wait` has passed; how many have.
  int wait_until_answered(std::chrono::seconds wait) {
    auto deadline = SteadyClock::now() + wait;
    for (;;) {
      int answered = 0;
      for (int fd : fds_) {
        pollfd p{fd, POLLIN, 0};
        answered += ::poll(&p, 1, 0) > 0;
      }
      if (answered == static_cast<int>(fds_.size()) || SteadyClock::now() > deadline) return answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::vector<int> fds_;
};

void run_beside_slow_readers(uint16_t port, const fs::path& home, int slow, int rounds) {
  fs::create_directories(home / "portal");
  std::ofstream(home / "portal" / "big.bin", std::ios::binary) << std::string(16 << 20, 'x');
  SlowReaders readers(port, slow, "/big.bin");
  int answered = readers.wait_until_answered(std::chrono::seconds(5));
  fmt::print("{} slow readers (a 16 MB file each, never read), {} of them with their reply begun; time to first "
             "byte of a GET on a new connection:\n",
             slow, answered);
  for (int i = 0; i < rounds; ++i) {
    double ms = time_to_first_byte(port);
    if (ms < 0) fmt::print("  round {}: no reply within 60 s\n", i + 1);
    else fmt::print("  round {}: {:.1f} ms\n", i + 1, ms);
  }
}

void run_routes(uint16_t port, int clients, double seconds, int projects) {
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
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 16, projects = 20, slow_clients = 0, slow_readers = 0, rounds = 5;
  bool slow_bodies = false;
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
    else if (a == "--slow-clients") slow_clients = std::stoi(value());
    else if (a == "--slow-bodies") slow_clients = std::stoi(value()), slow_bodies = true;
    else if (a == "--slow-readers") slow_readers = std::stoi(value());
    else if (a == "--rounds") rounds = std::stoi(value());
    else if (a == "--tavrin") tavrin = value();
    else die("usage: portal_bench [--clients N] [--seconds S] [--projects N] [--tavrin PATH]\n"
             "       portal_bench --slow-clients N | --slow-bodies N | --slow-readers N [--rounds R] "
             "[--tavrin PATH]");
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

  if (slow_readers > 0) run_beside_slow_readers(port, home, slow_readers, rounds);
  else if (slow_clients > 0) run_beside_slow_clients(port, slow_clients, slow_bodies, rounds);
  else run_routes(port, clients, seconds, projects);
  kill(portal, SIGKILL);
  waitpid(portal, nullptr, 0);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
