/*
 * Performs a blocking GET on a fresh libcurl handle, with a callback gathering the body into a
 * local string.
 */
#include "http_get.h"

#include <curl/curl.h>

#include <memory>

namespace robotsync::testing {

std::string HttpGet(const std::string& url, bool fail_on_status) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return "";
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, fail_on_status ? 1L : 0L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  // The unary plus makes the lambda a plain function pointer; variadic curl_easy_setopt would not
  // convert it.
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION,
                   +[](char* data, size_t size, size_t n, void* sink) {
                     static_cast<std::string*>(sink)->append(data, size * n);
                     return size * n;
                   });
  // A transfer that fails midway discards the partial body; an empty successful answer looks like
  // failure.
  return curl_easy_perform(curl.get()) == CURLE_OK ? body : "";
}

}  // namespace robotsync::testing
