#include "portal/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace tavrin::portal {

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Collected {
  std::string body;
  bool too_long = false;
};

// Taking fewer bytes than offered makes libcurl end the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  auto* collected = static_cast<Collected*>(out);
  if (collected->body.size() + size * count > kMaxReplyBytes) {
    collected->too_long = true;
    return 0;
  }
  collected->body.append(data, size * count);
  return size * count;
}

}  // namespace

Result<HttpResponse> http_exchange(const HttpCall& call) {
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("cannot start an HTTP client");
  curl_slist* raw_headers = nullptr;
  for (const std::string& h : call.headers) raw_headers = curl_slist_append(raw_headers, h.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, curl_slist_free_all);

  Collected collected;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(call.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &collected);

  CURLcode done = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (done != CURLE_OK && status == 0)
    return fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(done)));
  HttpResponse response{status, std::nullopt, {}};
  if (done == CURLE_OK) {
    response.body = std::move(collected.body);
  } else {
    response.body_error = collected.too_long
                              ? fmt::format("the reply is longer than {} bytes", kMaxReplyBytes)
                              : std::string(error[0] ? error : curl_easy_strerror(done));
  }
  return response;
}

}  // namespace tavrin::portal
