// The end of a request's head found in bytes that arrive in pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portal/request_head.h"

namespace tavrin::portal {
namespace {

const std::string kHead = "GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n";

TEST(RequestHead, PiecesAreFollowedAcrossReads) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    HeadState after_last;
  };
  const Case cases[] = {
      {"whole in one read", {kHead}, HeadState::Whole},
      {"the end split after its first byte", {"GET / HTTP/1.1\r\nHost: x\r", "\n\r\n"}, HeadState::Whole},
      {"the end split in the middle", {"GET / HTTP/1.1\r\nHost: x\r\n", "\r\n"}, HeadState::Whole},
      {"the end split before its last byte", {"GET / HTTP/1.1\r\nHost: x\r\n\r", "\n"}, HeadState::Whole},
      {"the end over three reads", {"GET / HTTP/1.1\r\nHost: x\r", "\n\r", "\n"}, HeadState::Whole},
      {"a request line alone", {"GET / HTTP/1.1\r\n"}, HeadState::Partial},
      {"headers without the empty line", {"GET / HTTP/1.1\r\nHost: x\r\n", "X-Slow: a", "b"}, HeadState::Partial},
      {"a line ended by a bare LF is skipped, not an end", {"GET / HTTP/1.1\r\nHost: x\n\n"}, HeadState::Partial},
      {"a skipped line followed by the empty line", {"GET / HTTP/1.1\r\nHost: x\n", "\r\n"}, HeadState::Whole},
      {"CR CR LF is not an empty line", {"GET / HTTP/1.1\r\nHost: x\r\n\r\r\n"}, HeadState::Partial},
      {"an empty request line and an empty line", {"\r\n\r\n"}, HeadState::Whole},
      {"a body after the head", {kHead + "{\"a\":1}", "more"}, HeadState::Whole},
      {"nothing yet", {""}, HeadState::Partial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHeadScanner scanner(kMaxHeadBytes);
    HeadState state = HeadState::Partial;
    for (const auto& piece : c.pieces) state = scanner.feed(piece);
    EXPECT_EQ(state, c.after_last);
    EXPECT_EQ(scanner.state(), c.after_last);
  }
}

TEST(RequestHead, WholeExactlyAtItsLastByteWhereverTheReadsSplit) {
  for (size_t cut = 0; cut <= kHead.size(); ++cut) {
    SCOPED_TRACE(cut);
    RequestHeadScanner scanner(kMaxHeadBytes);
    EXPECT_EQ(scanner.feed(kHead.substr(0, cut)),
              cut == kHead.size() ? HeadState::Whole : HeadState::Partial);
    EXPECT_EQ(scanner.feed(kHead.substr(cut)), HeadState::Whole);
  }
  RequestHeadScanner one_by_one(kMaxHeadBytes);
  for (size_t i = 0; i + 1 < kHead.size(); ++i)
    ASSERT_EQ(one_by_one.feed(kHead.substr(i, 1)), HeadState::Partial) << "byte " << i;
  EXPECT_EQ(one_by_one.feed(kHead.substr(kHead.size() - 1)), HeadState::Whole);
}

TEST(RequestHead, TheLimitCountsTheHeadWithItsEnd) {
  const size_t limit = kHead.size();
  {
    RequestHeadScanner scanner(limit);  // ends on its last allowed byte
    EXPECT_EQ(scanner.feed(kHead), HeadState::Whole);
    EXPECT_EQ(scanner.feed(std::string(limit * 4, 'b')), HeadState::Whole);  // a body is not counted
  }
  {
    RequestHeadScanner scanner(limit - 1);  // one byte short of its end
    EXPECT_EQ(scanner.feed(kHead.substr(0, limit - 1)), HeadState::Partial);
    EXPECT_EQ(scanner.feed(kHead.substr(limit - 1)), HeadState::TooLong);
    EXPECT_EQ(scanner.feed("\r\n\r\n"), HeadState::TooLong);  // stays refused
  }
  {
    RequestHeadScanner scanner(kMaxHeadBytes);  // a request line that never ends, in reads
    std::string piece(16 * 1024, 'a');
    HeadState state = scanner.feed("GET /");
    for (int i = 0; i < 4 && state == HeadState::Partial; ++i) state = scanner.feed(piece);
    EXPECT_EQ(state, HeadState::TooLong);
  }
}

TEST(RequestHead, ResetStartsTheNextRequestAfresh) {
  RequestHeadScanner scanner(kHead.size());
  EXPECT_EQ(scanner.feed(kHead), HeadState::Whole);
  scanner.reset();
  EXPECT_EQ(scanner.state(), HeadState::Partial);
  // No part of an end is carried over, and the byte count starts again.
  EXPECT_EQ(scanner.feed("GET / HTTP/1.1\r\nHost: x\r\n\r"), HeadState::Partial);
  scanner.reset();
  EXPECT_EQ(scanner.feed("\n"), HeadState::Partial);
  scanner.reset();
  EXPECT_EQ(scanner.feed(kHead), HeadState::Whole);
}

}  // namespace
}  // namespace tavrin::portal
