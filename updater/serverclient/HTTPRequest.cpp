#include "serverclient/HTTPRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "cli/Log.h"

namespace {

// A server may announce any length; growing past this is left to appending.
constexpr curl_off_t kMaxReserve = curl_off_t{256} << 20;

std::atomic<long> connect_limit_ms{HTTPRequest::kDefaultTimeLimits.connect_ms};
std::atomic<long> low_speed_limit_s{HTTPRequest::kDefaultTimeLimits.low_speed_s};
std::atomic<long> total_floor_s{HTTPRequest::kDefaultTimeLimits.total_floor_s};

// One transfer's receiving end: the response, and the sink that takes a 200
// answer's body when there is one.
struct Transfer {
  CURL* curl;
  HTTPResponse* response;
  BodySink* sink;
  bool to_sink = false;
  bool decided = false;
  size_t received = 0;
  long floor_s = 60;
  // Why this side ended the transfer; empty when it did not.
  std::string stopped;

  // Whether the body goes to the sink; settled once the status is known.
  bool sinking() {
    if (!decided) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      to_sink = sink != nullptr && status == 200;
      decided = true;
    }
    return to_sink;
  }
};

// Sizes the body once when the server announces its length, so a large image
// is not copied over and over while it grows. Header lines end with the
// empty line, by which the status and length are known.
size_t _rcv_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if ((length == 2 && data[0] == '\r') || (length == 1 && data[0] == '\n')) {
    transfer->decided = false;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && announced <= kMaxReserve) {
      if (transfer->sinking()) {
        transfer->sink->expect(static_cast<size_t>(announced));
      } else {
        transfer->response->reserve(static_cast<size_t>(announced));
      }
    }
  }
  return length;
}

size_t _rcv_data(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  HTTPResponse* response = transfer->response;
  const size_t length = size * count;
  const int excerpt = static_cast<int>(std::min<size_t>(length, 100));
  Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%.*s]\n", static_cast<int>(size),
           static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(response)), excerpt, data);
  const size_t limit = transfer->sinking() ? HTTPRequest::kMaxSunkAnswer : HTTPRequest::kMaxHeldAnswer;
  transfer->received += length;
  if (transfer->received > limit) {
    transfer->stopped = "answer larger than " + std::to_string(limit) + " bytes";
    return 0;
  }
  if (transfer->sinking()) {
    if (!transfer->sink->write(data, length)) return 0;
  } else {
    response->process(data, length);
  }
  Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(length));
  return length;
}

// Ends a transfer that has taken longer than its floor plus its size at the
// least average rate allowed.
int _progress(void* user, curl_off_t announced, curl_off_t received, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  curl_off_t elapsed_us = 0;
  if (curl_easy_getinfo(transfer->curl, CURLINFO_TOTAL_TIME_T, &elapsed_us) != CURLE_OK) return 0;
  const curl_off_t size = std::max(announced, received);
  const curl_off_t allowed_us =
      curl_off_t{transfer->floor_s} * 1000000 + size * 1000000 / HTTPRequest::kMinAverageRate;
  if (elapsed_us <= allowed_us) return 0;
  transfer->stopped = "answer slower than " + std::to_string(HTTPRequest::kMinAverageRate) + " bytes/s";
  return 1;
}

long clamp_limit(long value, long fallback) { return (value > 0 && value <= fallback) ? value : fallback; }

}  // namespace

std::string HTTPRequest::BuildURL(const char* base_url, const std::map<std::string, std::string>& params) {
  std::string url(base_url == nullptr ? "" : base_url);
  if (!params.empty()) {
    url += '?';
    for (const auto& [key, value] : params) {
      url += key;
      url += '=';
      url += value;
      url += '&';
    }
  }
  return url;
}

HTTPResponse HTTPRequest::GET(const char* base_url, const std::map<std::string, std::string>& params) {
  return GET(base_url, params, nullptr);
}

HTTPResponse HTTPRequest::GET(const char* base_url, const std::map<std::string, std::string>& params,
                              BodySink* sink) {
  CURL* curl = curl_easy_init();
  const std::string url = BuildURL(base_url, params);
  HTTPResponse response(url.c_str());
  if (curl == nullptr) throw std::runtime_error("Could not create curl instance");

  Transfer transfer{curl, &response, sink, false, false, 0, 60, std::string()};
  transfer.floor_s = total_floor_s.load();
  CURLcode rc = CURLE_OK;
  // Stops at the first option libcurl refuses.
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_WRITEFUNCTION, &_rcv_data);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_HEADERFUNCTION, &_rcv_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_URL, url.c_str());
  // Firmware travels over this connection: never accept an unproven peer.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // A server that stops answering must not hold the tool forever.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_limit_ms.load());
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, low_speed_limit_s.load());
  set(CURLOPT_MAXFILESIZE_LARGE, curl_off_t(sink != nullptr ? kMaxSunkAnswer : kMaxHeldAnswer));
  set(CURLOPT_XFERINFOFUNCTION, &_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  set(CURLOPT_NOPROGRESS, 0L);

  if (rc == CURLE_OK) {
    Log::log(DEBUG_ServerComm, "GET(%s)\n", url.c_str());
    rc = curl_easy_perform(curl);
  }
  long status = 0;
  if (rc == CURLE_OK) rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc == CURLE_FILESIZE_EXCEEDED && transfer.stopped.empty()) {
    transfer.stopped =
        "answer larger than " + std::to_string(sink != nullptr ? kMaxSunkAnswer : kMaxHeldAnswer) + " bytes";
  }
  if (rc != CURLE_OK) throw std::runtime_error(transfer.stopped.empty() ? curl_easy_strerror(rc) : transfer.stopped);

  response.set_status(status);
  return response;
}

void HTTPRequest::SetTimeLimits(TimeLimits limits) {
  connect_limit_ms = clamp_limit(limits.connect_ms, kDefaultTimeLimits.connect_ms);
  low_speed_limit_s = clamp_limit(limits.low_speed_s, kDefaultTimeLimits.low_speed_s);
  total_floor_s = clamp_limit(limits.total_floor_s, kDefaultTimeLimits.total_floor_s);
}

HTTPRequest::TimeLimits HTTPRequest::GetTimeLimits() {
  return {connect_limit_ms.load(), low_speed_limit_s.load(), total_floor_s.load()};
}
