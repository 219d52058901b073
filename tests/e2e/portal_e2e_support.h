// Shared pieces of the portal's end-to-end tests: a portal process on a port the
// system picks, and HTTP requests made with the curl program.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tavrin::test::portal {

// The port in a start line "  → Listening on  http://127.0.0.1:<port>"; 0 when absent.
inline uint16_t listening_port(const std::string& out) {
  const std::string marker = "Listening on  http://127.0.0.1:";
  auto at = out.find(marker);
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(std::atoi(out.c_str() + at + marker.size()));
}

// `tavrin <command> -p 0` running in `cwd` until the test ends.
class PortalProcess {
 public:
  // `launcher`, when given, runs the program (for instance prlimit and its options).
  PortalProcess(const Sandbox& sandbox, const fs::path& cwd,
                std::vector<std::string> command = {"start-portal"}, RunOptions options = {},
                const std::vector<std::string>& launcher = {}) {
    command.insert(command.end(), {"-p", "0"});
    options.cwd = cwd;
    if (launcher.empty()) {
      process_ = sandbox.start_tavrin(command, options);
    } else {
      std::vector<std::string> argv = launcher;
      argv.push_back(tavrin_binary().string());
      argv.insert(argv.end(), command.begin(), command.end());
      for (const auto& [k, v] : sandbox.env()) options.env.try_emplace(k, v);
      process_ = std::make_unique<BackgroundProcess>(argv, options);
    }
    EXPECT_TRUE(process_->wait_for_out("/api/v1/admin/stats\n", std::chrono::seconds(20)))
        << "out: " << process_->out() << "\nerr: " << process_->err();
    port_ = listening_port(process_->out());
    EXPECT_NE(port_, 0) << process_->out();
  }
  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  BackgroundProcess& process() { return *process_; }

 private:
  std::unique_ptr<BackgroundProcess> process_;
  uint16_t port_ = 0;
};

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

// One request with curl (`args` before the URL); the last response of the exchange
// (a "100 Continue" is skipped).
inline HttpAnswer curl(const std::vector<std::string>& args, const std::string& url) {
  std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  ProcessResult r = run_process(argv);
  EXPECT_EQ(r.status, 0) << "curl failed: " << r.err;
  HttpAnswer a;
  std::string rest = r.out;
  for (;;) {
    auto end = rest.find("\r\n\r\n");
    if (end == std::string::npos) break;
    std::string head = rest.substr(0, end);
    rest = rest.substr(end + 4);
    a.status = std::atoi(head.c_str() + head.find(' ') + 1);
    if (a.status == 100) continue;
    a.headers.clear();
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        size_t value = line.find_first_not_of(' ', colon + 1);
        a.headers[name] = value == std::string::npos ? "" : line.substr(value);
      }
      pos = next;
    }
    break;
  }
  a.body = rest;
  return a;
}

}  // namespace tavrin::test::portal
