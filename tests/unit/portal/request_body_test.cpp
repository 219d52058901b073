// How much of a body the connection loop reads ahead, told from the request's head.
#include <gtest/gtest.h>

#include <string>

#include "portal/request_body.h"

namespace tavrin::portal {
namespace {

using Kind = BodyFrame::Kind;

TEST(RequestBody, FramedFromTheHeadAsTheParserReadsIt) {
  constexpr size_t kLimit = 1000;
  struct Case {
    const char* name;
    std::string headers;  // between the request line and the empty line
    Kind kind;
    size_t length;
  };
  const Case cases[] = {
      {"no body", "Host: x\r\n", Kind::None, 0},
      {"a length", "Host: x\r\nContent-Length: 12\r\n", Kind::Read, 12},
      {"any case, spaces and tabs around the value", "content-LENGTH:\t 12 \t\r\n", Kind::Read, 12},
      {"exactly the limit", "Content-Length: 1000\r\n", Kind::Read, 1000},
      {"a length of zero", "Content-Length: 0\r\n", Kind::None, 0},
      {"the same length twice", "Content-Length: 7\r\nContent-Length: 7\r\n", Kind::Read, 7},
      {"one byte over the limit", "Content-Length: 1001\r\n", Kind::Unread, 0},
      {"a length past any integer", "Content-Length: 99999999999999999999999999\r\n", Kind::Unread, 0},
      {"two lengths that differ", "Content-Length: 7\r\nContent-Length: 8\r\n", Kind::Unread, 0},
      {"a sign", "Content-Length: +7\r\n", Kind::Unread, 0},
      {"a percent escape", "Content-Length: %37\r\n", Kind::Unread, 0},
      {"a space inside", "Content-Length: 1 2\r\n", Kind::Unread, 0},
      {"chunked", "Transfer-Encoding: chunked\r\n", Kind::Unread, 0},
      {"chunked beside a length", "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n", Kind::Unread, 0},
      // Not headers to the parser either: no body is read for them.
      {"a space before the colon", "Content-Length : 7\r\n", Kind::None, 0},
      {"an empty value", "Content-Length:\r\n", Kind::None, 0},
      {"a line ended by a bare LF", "Content-Length: 7\nX: y\r\n", Kind::None, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyFrame frame = frame_body(read_head_fields("POST /api/v1/dev/hubs HTTP/1.1\r\n" + c.headers + "\r\n"), kLimit);
    EXPECT_EQ(frame.kind, c.kind);
    EXPECT_EQ(frame.length, c.length);
  }
}

TEST(RequestBody, OnlyTheHeadIsRead) {
  // The request line names no header, and what follows the empty line is body.
  EXPECT_EQ(frame_body(read_head_fields("Content-Length: 5\r\n\r\n"), 100).kind, Kind::None);
  EXPECT_EQ(frame_body(read_head_fields("GET / HTTP/1.1\r\n\r\nContent-Length: 5\r\n"), 100).kind, Kind::None);
}

TEST(RequestBody, ExpectContinueIsNoted) {
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 5\r\n";
  EXPECT_TRUE(frame_body(read_head_fields(head + "Expect: 100-Continue\r\n\r\n"), 100).expects_continue);
  EXPECT_FALSE(frame_body(read_head_fields(head + "Expect: something\r\n\r\n"), 100).expects_continue);
  EXPECT_FALSE(frame_body(read_head_fields(head + "\r\n"), 100).expects_continue);
}

}  // namespace
}  // namespace tavrin::portal
