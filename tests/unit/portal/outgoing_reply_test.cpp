// A connection's reply sent as the socket takes it: bytes and spans of a file, in
// order, never waiting.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "portal/outgoing_reply.h"
#include "support/test_support.h"

namespace tavrin::portal {
namespace {

// A connected pair of non-blocking stream sockets: [0] sends, [1] receives.
struct SocketPair {
  SocketPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0);
  }
  ~SocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  // What has arrived at [1] so far.
  std::string received() {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd[1], buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }
  int fd[2];
};

OutgoingReply::File open_file(const std::filesystem::path& path) {
  return std::make_shared<const UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(OutgoingReply, BytesAndFileSpansGoOutInOrder) {
  test::TempDir dir;
  test::write_text(dir / "f.txt", "0123456789");
  OutgoingReply::File file = open_file(dir / "f.txt");
  OutgoingReply reply;
  reply.append("head;");
  reply.append("more;");
  reply.append_file(file, 2, 3);
  reply.append_file(file, 5, 2);  // continues the span before
  reply.append(";between;");
  reply.append_file(file, 0, 1);
  EXPECT_GT(reply.held_bytes(), 0u);

  SocketPair pair;
  OutgoingReply::Sent sent = reply.send_some(pair.fd[0]);
  EXPECT_EQ(sent.progress, OutgoingReply::Progress::Done);
  EXPECT_EQ(pair.received(), "head;more;23456;between;0");
  EXPECT_EQ(sent.bytes, 25u);
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(reply.held_bytes(), 0u);  // nothing is left counted against the connection
}

// A socket with no room: the reply waits, and goes on where it stopped once the peer
// reads.
TEST(OutgoingReply, AFullSocketLeavesTheRestForLater) {
  test::TempDir dir;
  const std::string content(4 << 20, 'x');
  test::write_text(dir / "big.bin", content);
  OutgoingReply reply;
  reply.append("head\r\n");
  reply.append_file(open_file(dir / "big.bin"), 0, content.size());
  reply.append("\r\nend");

  SocketPair pair;
  std::string got;
  int rounds = 0;
  for (;;) {
    OutgoingReply::Sent sent = reply.send_some(pair.fd[0]);
    ASSERT_NE(sent.progress, OutgoingReply::Progress::Failed);
    got += pair.received();
    if (sent.progress == OutgoingReply::Progress::Done) break;
    ++rounds;
  }
  EXPECT_GT(rounds, 0) << "the socket took 4 MiB at once";
  EXPECT_EQ(got, "head\r\n" + content + "\r\nend");
  EXPECT_EQ(reply.held_bytes(), 0u);
}

// A file that has shrunk since its length was announced cannot fill its span: the
// connection must close rather than leave the client waiting for the missing bytes.
TEST(OutgoingReply, AFileShorterThanItsSpanFails) {
  test::TempDir dir;
  test::write_text(dir / "f.txt", "short");
  OutgoingReply reply;
  reply.append_file(open_file(dir / "f.txt"), 0, 100);
  SocketPair pair;
  EXPECT_EQ(reply.send_some(pair.fd[0]).progress, OutgoingReply::Progress::Failed);
}

}  // namespace
}  // namespace tavrin::portal
