// One blocking HTTP GET through libcurl's easy interface.
//
// GET builds the URL from a base URL and query parameters, runs one transfer
// and returns the whole body with the HTTP status. Any status, 404 and 500
// included, is a normal return: judging it is the caller's business. Nothing
// here knows what a request or a body means, and nothing is printed; the
// transfer is traced through Log package DEBUG_ServerComm.
//
// Security: https URLs are checked against the system's CA store, peer and
// host name both; an https server that cannot prove who it is gets no request.
//
// Time limits: a connection that is not made within the connect time-out, or a
// transfer that moves less than 1 byte/s for the low-speed time, ends with
// libcurl's error text instead of hanging the tool behind its spinner. A
// transfer that trickles along faster than that still ends once it has taken
// the total floor plus its size (announced or received so far) at
// kMinAverageRate. The defaults are the only limits a normal run uses; tests
// shorten them with SetTimeLimits.
//
// Size limits: an answer kept in the response may hold kMaxHeldAnswer bytes,
// one handed to a sink kMaxSunkAnswer; a longer one ends the transfer, so an
// endless answer cannot take the machine's memory.
//
// Thread safety: GET may run on any thread, several at once; calls share
// nothing. SetTimeLimits must not run concurrently with GET.
#pragma once

#include <cstddef>
#include <map>
#include <string>

// One finished request: the URL that was asked for, the status and the body.
class HTTPResponse {
 public:
  explicit HTTPResponse(const char* request) : request_(request), status_(0) {}

  // Appends `length` bytes to the body.
  void process(const char* data, size_t length) { response_.append(data, length); }
  // Lets a transfer that announced its size grow the body once, not stepwise.
  void reserve(size_t length) { response_.reserve(length); }

  void set_status(long status) { status_ = status; }
  long get_status() const { return status_; }

  const char* get_request() const { return request_.c_str(); }
  // The body as NUL-terminated text that the caller may change in place.
  char* get_response() { return response_.data(); }
  // The body itself, for callers that take it over without a copy.
  std::string& body() { return response_; }

 private:
  std::string request_;
  long status_;  // 0 until the transfer has finished
  std::string response_;
};

// Takes the body of a successful (200) answer piece by piece instead of the
// response, so that a large body is never held whole. Answers with any other
// status are still gathered in the response, for the caller's log.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The announced body length, once, before the first piece (not called when
  // the server announces none).
  virtual void expect(size_t length) { (void)length; }
  // One piece in arrival order; false aborts the transfer.
  virtual bool write(const char* data, size_t length) = 0;
};

class HTTPRequest {
 public:
  // Connect time-out in milliseconds; seconds below 1 byte/s before a
  // transfer is given up.
  struct TimeLimits {
    long connect_ms;
    long low_speed_s;
    long total_floor_s = 60;
  };
  static constexpr TimeLimits kDefaultTimeLimits{30000, 60, 60};
  static constexpr long kMinAverageRate = 8 * 1024;  // bytes/s beyond the floor
  static constexpr size_t kMaxHeldAnswer = size_t{32} << 20;
  static constexpr size_t kMaxSunkAnswer = size_t{256} << 20;

  // Appends "?" and "key=value&" for each parameter in key order (nothing when
  // `params` is empty). Keys and values go in as they are, without encoding.
  static std::string BuildURL(const char* base_url, const std::map<std::string, std::string>& params);

  // Throws std::runtime_error with "Could not create curl instance" when no
  // libcurl handle can be made, with "answer larger than N bytes" or "answer
  // slower than N bytes/s" when a limit above ends it, or with libcurl's text
  // for the failing code when an option is refused, the transfer fails
  // (resolution, connection, TLS verification, time-out, transfer) or the
  // status cannot be read.
  static HTTPResponse GET(const char* base_url, const std::map<std::string, std::string>& params);
  // The same, handing a 200 answer's body to `sink`; the response's body then
  // stays empty. A sink that refuses a piece ends the transfer with libcurl's
  // write error.
  static HTTPResponse GET(const char* base_url, const std::map<std::string, std::string>& params, BodySink* sink);

  // Shortens the limits; a value that is not positive or longer than the
  // default is replaced by the default, so no caller can switch them off.
  static void SetTimeLimits(TimeLimits limits);
  static TimeLimits GetTimeLimits();
};
