// How much of a request's body the portal's connection loop reads before the request
// is served, told from its head alone. The loop keeps a connection away from the
// workers until its request is in, body included, so a client that sends its body
// slowly holds a socket, never a thread.
//
// Only a body whose length is given once, in plain decimal digits, and is within the
// limit is read ahead. Any other body is left unread: the request is served at once
// (its handler refuses it without reading it: 413 for a length over the limit, 411 for
// a chunked one, 400 for a length that is malformed or given twice) and its connection
// is closed after the reply. The connection loop leaves a body unread too when the
// request's route would not take it (body_admission.h).
//
// The head is read as the server's HTTP parser reads it (read_head_fields).
#pragma once

#include <cstddef>

#include "portal/request_head.h"

namespace tavrin::portal {

struct BodyFrame {
  enum class Kind {
    None,    // no body: no Content-Length (or 0) and no Transfer-Encoding
    Read,    // `length` bytes, within the limit: read before the request is served
    Unread,  // a body the server does not read: the connection closes after the reply
  };
  Kind kind = Kind::None;
  size_t length = 0;
  // "Expect: 100-continue": the client waits for a go-ahead before it sends the body.
  bool expects_continue = false;
};

// The body of the request whose whole head is `head`, for bodies of at most
// `max_body_bytes`.
BodyFrame frame_body(const HeadFields& head, size_t max_body_bytes);

}  // namespace tavrin::portal
