// One HTTPS exchange with libcurl, for the cloud login.
//
// TLS peers are always verified (certificate and host name); plain http is accepted by
// the client only because the caller allows it for loopback hosts (tests). Every call
// has a connect time limit and a total time limit, follows no redirect, speaks only
// http and https, and reads at most kMaxReplyBytes of a reply's body (a longer body
// counts as unreadable). Nothing about a request or its reply is logged.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tavrin::portal {

struct HttpCall {
  std::string method;  // "POST", "PATCH"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{30000};
};

// The services' replies are a few kilobytes.
inline constexpr size_t kMaxReplyBytes = 1024 * 1024;

struct HttpResponse {
  long status = 0;
  std::optional<std::string> body;  // none when the body could not be read whole
  std::string body_error;           // then why
};

// The reply; an error (libcurl's text) when none arrived: name resolution, connection,
// TLS or a transfer that failed before the status line.
Result<HttpResponse> http_exchange(const HttpCall& call);

}  // namespace tavrin::portal
