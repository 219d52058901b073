// Talking to a server under test one line at a time, with bounded waits: lines read
// from a descriptor (a child's pipe or a socket), and a loopback TCP client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tavrin::test {

// How long a test waits for a line before it counts as missing.
inline constexpr std::chrono::milliseconds kLineWait = std::chrono::seconds(20);

// Lines from a descriptor the caller owns and closes.
class LineStream {
 public:
  explicit LineStream(int fd = -1) : fd_(fd) {}

  // The next line without its "\n"; none at end of stream or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kLineWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
        return std::nullopt;
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Everything left up to the end of the stream; none when the stream is still
  // open after `timeout`.
  std::optional<std::string> read_to_end(std::chrono::milliseconds timeout = kLineWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) ended_ = true;
      else buffer_.append(buf, static_cast<size_t>(n));
    }
    return std::exchange(buffer_, std::string());
  }
  // The next `count` bytes; none when the stream ends or `timeout` passes first.
  std::optional<std::string> read_bytes(size_t count, std::chrono::milliseconds timeout = kLineWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (ended_ || left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) ended_ = true;
      else buffer_.append(buf, static_cast<size_t>(n));
    }
    std::string bytes = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return bytes;
  }
  // Whether a read has met the end of the stream (or failed).
  bool ended() const { return ended_; }

 private:
  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

// A blocking client of a port on 127.0.0.1; a failed connect fails the test.
class LoopbackClient {
 public:
  explicit LoopbackClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected_) ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
    lines_ = LineStream(fd_);
  }
  ~LoopbackClient() { ::close(fd_); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  // Sends all the bytes; a send that fails fails the test.
  void send(const std::string& bytes) {
    if (send_while_open(bytes) != bytes.size())
      ADD_FAILURE() << "could not send all " << bytes.size() << " bytes";
  }
  // Sends what the server takes before it closes the connection, for a test where it
  // is meant to hang up part way; how many bytes went.
  size_t send_while_open(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    return off;
  }
  void shutdown_sending() { ::shutdown(fd_, SHUT_WR); }

  // The next line without its "\n"; none at end of stream or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kLineWait) {
    return lines_.read_line(timeout);
  }
  // All the bytes the server sends before it closes; none when it keeps the
  // connection open past `timeout`.
  std::optional<std::string> read_to_end(std::chrono::milliseconds timeout = kLineWait) {
    return lines_.read_to_end(timeout);
  }
  // The next `count` bytes; none when the stream ends or `timeout` passes first.
  std::optional<std::string> read_bytes(size_t count, std::chrono::milliseconds timeout = kLineWait) {
    return lines_.read_bytes(count, timeout);
  }
  // Whether the server has sent anything or closed the connection, without waiting.
  bool server_spoke() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // Reads on until the end of the stream; false when a line comes instead or the
  // server keeps the connection open past the wait.
  bool closed_by_peer() {
    lines_.read_line();
    return lines_.ended();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  LineStream lines_;
};

}  // namespace tavrin::test
