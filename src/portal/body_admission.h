// Whether the portal takes the body a request announces, told from its head alone,
// before a byte of the body is read.
//
// A body is taken only by a route that reads one (routes.h), sent with a JSON content
// type, from a loopback Host and Origin (origin_policy.h), and within the length the
// connection loop reads ahead (request_body.h). Any other body is left unread: the
// request is answered at once with its refusal, and its connection closed after the
// reply. So a client that waits to be told to send its body ("Expect: 100-continue")
// is told "100 Continue" only for a body that will be taken, and otherwise gets the
// final answer straight away.
#pragma once

#include "portal/request_head.h"

namespace tavrin::portal {

// Whether a body announced by the request whose head is `head` would be taken by the
// request's route (its length is judged apart, by frame_body).
bool takes_body(const HeadFields& head);

}  // namespace tavrin::portal
