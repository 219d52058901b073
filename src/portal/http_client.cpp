/*
 * Loads libcurl on the first exchange and sends one HTTP request per call, collecting the reply in
 * memory. The function table is bound once and kept for the life of the process. http_exchange
 * sets the call's URL, method, body, headers and timeouts on a fresh handle. collect gathers the
 * reply up to kMaxReplyBytes. A reply that arrives but cannot be read in full keeps its status,
 * with body_error in place of the body.
 */
#include "portal/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "platform/shared_library.h"

namespace tavrin::portal {

namespace {

// libcurl, with the TLS, name and protocol libraries it brings, is loaded by the first
// exchange: only the cloud login talks HTTP as a client.
#define TAVRIN_CURL_FUNCTIONS(X)                                                     \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt)     \
  X(curl_easy_perform) X(curl_easy_getinfo) X(curl_easy_strerror) X(curl_slist_append) \
  X(curl_slist_free_all)

struct CurlApi {
  TAVRIN_CURL_FUNCTIONS(TAVRIN_FUNCTION_ENTRY)
};

// curl_global_init runs here, once, before any handle is made, because this function runs only
// through the static in curl_api.
Result<CurlApi> load_curl() {
  platform::SharedLibrary library = TRY(platform::SharedLibrary::open("libcurl.so.4"));
  CurlApi table;
  TAVRIN_CURL_FUNCTIONS(TAVRIN_BIND_FUNCTION)
  table.curl_global_init(CURL_GLOBAL_DEFAULT);
  return table;
}

Result<const CurlApi*> curl_api() {
  // The static is built on the first call only, so a failed load is kept as well: later calls get
  // the same error without trying to open the library again.
  static const Result<CurlApi> table = load_curl();
  return platform::loaded_table(table);
}

struct Collected {
  std::string body;
  bool too_long = false;
};

// Taking fewer bytes than offered makes libcurl end the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  auto* collected = static_cast<Collected*>(out);
  // A chunk that would go over the limit is refused whole rather than cut, so the kept body never
  // exceeds kMaxReplyBytes.
  if (collected->body.size() + size * count > kMaxReplyBytes) {
    collected->too_long = true;
    return 0;
  }
  collected->body.append(data, size * count);
  return size * count;
}

}  // namespace

Result<HttpResponse> http_exchange(const HttpCall& call) {
  const CurlApi& api = *TRY(curl_api());
  std::unique_ptr<CURL, decltype(api.curl_easy_cleanup)> curl(api.curl_easy_init(),
                                                              api.curl_easy_cleanup);
  if (!curl) return fail("cannot start an HTTP client");
  curl_slist* raw_headers = nullptr;
  for (const std::string& h : call.headers)
    raw_headers = api.curl_slist_append(raw_headers, h.c_str());
  std::unique_ptr<curl_slist, decltype(api.curl_slist_free_all)> headers(raw_headers,
                                                                          api.curl_slist_free_all);

  Collected collected;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  api.curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  api.curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // The size is set explicitly, so a body holding NUL bytes is sent in full rather than measured
  // with strlen.
  api.curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
  api.curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  api.curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  api.curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so a 3xx status reaches the caller as it is.
  api.curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  api.curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.connect_timeout.count()));
  api.curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(call.total_timeout.count()));
  // This lets the timeouts work without signals, which matters when other threads are running.
  api.curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  api.curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  api.curl_easy_setopt(c, CURLOPT_WRITEDATA, &collected);

  CURLcode done = api.curl_easy_perform(c);
  long status = 0;
  api.curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // No status means nothing usable arrived, so the whole call fails. A status with a failed
  // transfer falls through instead. For example, an oversized 200 reply yields status 200 with
  // body_error set.
  if (done != CURLE_OK && status == 0)
    return fail(error[0] ? std::string(error) : std::string(api.curl_easy_strerror(done)));
  HttpResponse response{status, std::nullopt, {}};
  if (done == CURLE_OK) {
    response.body = std::move(collected.body);
  } else {
    response.body_error = collected.too_long
                              ? fmt::format("the reply is longer than {} bytes", kMaxReplyBytes)
                              : std::string(error[0] ? error : api.curl_easy_strerror(done));
  }
  return response;
}

}  // namespace tavrin::portal
