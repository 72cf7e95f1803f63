/*
 * Performs one blocking HTTP GET through a libcurl easy handle and gathers the whole body into an
 * HTTPResponse. GET builds the URL, sets callbacks, TLS checks and time limits, runs the transfer,
 * reads the status and frees the handle. Any libcurl failure is thrown as std::runtime_error after
 * the handle is freed. The header callback presizes the body from an announced length, and the
 * data callback appends each piece. Both time limits live in process-wide atomics that every GET
 * reads when setting its options and that SetTimeLimits replaces.
 */
#include "server/HTTPRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "app/Log.h"

namespace {

// A server may announce any length; growing past this is left to appending.
constexpr curl_off_t kMaxReserve = curl_off_t{256} << 20;

// Shared by every GET; a change made by SetTimeLimits affects only transfers whose options are set
// afterwards.
std::atomic<long> connect_limit_ms{HTTPRequest::kDefaultTimeLimits.connect_ms};
std::atomic<long> low_speed_limit_s{HTTPRequest::kDefaultTimeLimits.low_speed_s};

// Sizes the body once when the server announces its length, so a large image
// is not copied over and over while it grows.
size_t _rcv_header(char* data, size_t size, size_t count, void* user) {
  (void)data;
  // Runs once per header line; the context pair is the handle and the response, passed through
  // CURLOPT_HEADERDATA. The announced length is -1 while unknown, and lengths over kMaxReserve
  // (256 MiB) are not reserved.
  auto* response = static_cast<std::pair<CURL*, HTTPResponse*>*>(user);
  curl_off_t length = -1;
  if (curl_easy_getinfo(response->first, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length > 0 && length <= kMaxReserve) {
    response->second->reserve(static_cast<size_t>(length));
  }
  // Returning the full size tells libcurl the line was taken; any other value would abort the
  // transfer.
  return size * count;
}

size_t _rcv_data(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<HTTPResponse*>(user);
  const size_t length = size * count;
  // At most 100 bytes of each piece go into the log line.
  const int excerpt = static_cast<int>(std::min<size_t>(length, 100));
  Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%.*s]\n", static_cast<int>(size),
           static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(response)), excerpt, data);
  response->process(data, length);
  Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(length));
  return length;
}

// A value that is zero, negative or above the default falls back to the default. With a fallback
// of 30000, 5000 stays 5000, while 0 and 40000 both become 30000.
long clamp_limit(long value, long fallback) { return (value > 0 && value <= fallback) ? value : fallback; }

}  // namespace

std::string HTTPRequest::BuildURL(const char* base_url, const std::map<std::string, std::string>& params) {
  // A null base URL is treated as empty.
  std::string url(base_url == nullptr ? "" : base_url);
  if (!params.empty()) {
    url += '?';
    for (const auto& [key, value] : params) {
      url += key;
      url += '=';
      url += value;
      // Every pair ends with '&', the last included: base with {a:1, b:2} becomes "base?a=1&b=2&".
      url += '&';
    }
  }
  return url;
}

HTTPResponse HTTPRequest::GET(const char* base_url, const std::map<std::string, std::string>& params) {
  CURL* curl = curl_easy_init();
  const std::string url = BuildURL(base_url, params);
  HTTPResponse response(url.c_str());
  if (curl == nullptr) throw std::runtime_error("Could not create curl instance");

  // Lives on this stack frame and is used only during curl_easy_perform below.
  std::pair<CURL*, HTTPResponse*> header_context{curl, &response};
  CURLcode rc = CURLE_OK;
  // Stops at the first option libcurl refuses.
  auto set = [&](CURLoption option, auto value) {
    // After the first refusal, later options are skipped and the transfer is not run; that code is
    // what gets thrown.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_WRITEFUNCTION, &_rcv_data);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&response));
  set(CURLOPT_HEADERFUNCTION, &_rcv_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&header_context));
  set(CURLOPT_URL, url.c_str());
  // Firmware travels over this connection: never accept an unproven peer.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // A server that stops answering must not hold the tool forever.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_limit_ms.load());
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, low_speed_limit_s.load());

  if (rc == CURLE_OK) {
    Log::log(DEBUG_ServerComm, "GET(%s)\n", url.c_str());
    rc = curl_easy_perform(curl);
  }
  long status = 0;
  // The status is read only after a successful transfer. The handle is freed before any throw, so
  // no path here leaks it.
  if (rc == CURLE_OK) rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));

  // The status is set last, so a response reaching the caller always carries what the server sent.
  response.set_status(status);
  return response;
}

void HTTPRequest::SetTimeLimits(TimeLimits limits) {
  // Only the limit fields are checked; each is clamped to the default on its own.
  connect_limit_ms = clamp_limit(limits.connect_ms, kDefaultTimeLimits.connect_ms);
  low_speed_limit_s = clamp_limit(limits.low_speed_s, kDefaultTimeLimits.low_speed_s);
}

HTTPRequest::TimeLimits HTTPRequest::GetTimeLimits() { return {connect_limit_ms.load(), low_speed_limit_s.load()}; }
