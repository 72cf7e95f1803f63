/*
 * Tests HTTPRequest against a local TestServer and bare sockets. They cover URL building from the
 * parameter map, and status and body coming back without an exception for error statuses. They
 * also cover bodies that arrive in timed pieces or are very large, and transport failures that
 * surface as a runtime_error whose text is curl's own message. The time limits are process-wide
 * state set through SetTimeLimits, so the fixture puts the defaults back after every test that
 * changes them. Caps on answer size and average rate are checked by their own error texts, and an
 * HTTPS server with a self-signed certificate must be refused before its handler runs.
 */
#include "serverclient/HTTPRequest.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "testing/http_server.h"
#include "testing/process.h"

namespace {

using Params = std::map<std::string, std::string>;

// Restores the default time limits whatever a test set.
class HTTPRequestTest : public ::testing::Test {
 protected:
  // TearDown runs even after a failed expectation, so a test that shortens the limits cannot leak
  // them into a later test.
  void TearDown() override { HTTPRequest::SetTimeLimits(HTTPRequest::kDefaultTimeLimits); }
};

// Runs one GET and returns the text of the runtime_error it throws, or "no exception", so a test
// can compare the failure reason as a plain string; exceptions of other types are not caught here.
std::string error_of(const std::string& url, const Params& params = {}) {
  try {
    HTTPRequest::GET(url.c_str(), params);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no exception";
}

// A 127.0.0.1 port on which nothing listens.
int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed loopback address lets the kernel choose a free port, and getsockname then
  // reads the chosen one back.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The socket is closed without listen(), so a connection to this port is refused instead of
  // waiting.
  close(fd);
  return ntohs(address.sin_port);
}

// std::map orders keys by byte value, so "bld" comes before "fw" and uppercase "Z" comes before
// "a". Every pair is followed by "&" and an empty map adds no "?". Values such as "a b" or the
// already escaped "1%202" pass through as they are.
TEST(HTTPRequestURL, KeysInByteOrder_EachPairEndedByAmpersand_NothingEncoded) {
  struct Case {
    Params params;
    const char* url;
  } cases[] = {
      {{}, "http://h/cgi/u"},
      {{{"op", "hi"}, {"sn", "40F5849A"}}, "http://h/cgi/u?op=hi&sn=40F5849A&"},
      {{{"fw", "abc"}, {"bld", "7"}}, "http://h/cgi/u?bld=7&fw=abc&"},
      {{{"Z", "1"}, {"a", "2"}}, "http://h/cgi/u?Z=1&a=2&"},
      {{{"fp", "1%202"}}, "http://h/cgi/u?fp=1%202&"},
      {{{"v", "a b"}}, "http://h/cgi/u?v=a b&"},
      {{{"e", ""}}, "http://h/cgi/u?e=&"},
  };
  for (const auto& c : cases) EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", c.params), c.url);
}

// 404 and 500 do not throw: each comes back as a normal response with its status and body, and
// get_request gives the full URL that was sent, including the trailing "&".
TEST_F(HTTPRequestTest, ErrorStatus_ReturnsNormallyWithStatusAndBody) {
  TestServer server;
  for (int status : {404, 500, 200}) {
    server.set_reply(status, "page " + std::to_string(status));
    HTTPResponse response = HTTPRequest::GET(server.url().c_str(), {{"op", "hi"}});
    EXPECT_EQ(response.get_status(), status);
    EXPECT_STREQ(response.get_response(), ("page " + std::to_string(status)).c_str());
    EXPECT_EQ(response.get_request(), server.url() + "?op=hi&");
  }
  EXPECT_EQ(server.targets().back(), "/cgi/u?op=hi&");
}

// Five pieces of 3000 to 3004 bytes, each a different letter, are sent 20 ms apart, and the body
// must equal their concatenation in order. An empty 200 reply must then give an empty C string,
// not a null pointer.
TEST_F(HTTPRequestTest, BodyInTimedPieces_JoinedInOrder_EmptyBodyGivesEmptyText) {
  TestServer server;
  TestServer::Reply reply;
  std::string whole;
  for (int i = 0; i < 5; ++i) {
    reply.pieces.push_back(std::string(3000 + i, static_cast<char>('a' + i)));
    whole += reply.pieces.back();
  }
  reply.pause_ms = 20;
  server.set_reply(reply);
  HTTPResponse response = HTTPRequest::GET(server.url().c_str(), {});
  EXPECT_EQ(response.body(), whole);

  server.set_reply(200, "");
  response = HTTPRequest::GET(server.url().c_str(), {});
  EXPECT_EQ(response.get_status(), 200);
  EXPECT_STREQ(response.get_response(), "");
}

TEST_F(HTTPRequestTest, LargeBody_ArrivesWhole) {
  TestServer server;
  // 12 << 20 is 12 MiB; the repeating 61-character pattern makes most lost or repeated chunks show
  // up as changed content, not only as a wrong length.
  std::string body(12 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('A' + i % 61);
  server.set_reply(200, body);
  EXPECT_EQ(HTTPRequest::GET(server.url().c_str(), {}).body(), body);
}

// closed_port gives a port with nothing listening, so the expected text is curl's message for a
// failed connect.
TEST_F(HTTPRequestTest, UnreachablePort_ThrowsCurlText) {
  EXPECT_EQ(error_of("http://127.0.0.1:" + std::to_string(closed_port()) + "/cgi/u"),
            curl_easy_strerror(CURLE_COULDNT_CONNECT));
}

TEST_F(HTTPRequestTest, ServerHangsUpMidBody_Throws) {
  TestServer server;
  TestServer::Reply reply;
  // After the first piece the connection closes while the body is still incomplete, so the test
  // expects curl's partial-file text.
  reply.pieces = {"ok\nAAAA", std::string(4096, 'B')};
  reply.close_after_first = true;
  server.set_reply(reply);
  EXPECT_EQ(error_of(server.url()), curl_easy_strerror(CURLE_PARTIAL_FILE));
}

TEST_F(HTTPRequestTest, StalledTransfer_AbortedByLowSpeedLimit) {
  TestServer server;
  TestServer::Reply reply;
  reply.pieces = {"o", std::string(4096, 'B')};
  reply.stall_after_first = true;
  server.set_reply(reply);
  // The fields are connect_ms and low_speed_s, so this sets a 2000 ms connect limit and a 1 s
  // low-speed window. After one byte the server stalls, and the transfer must be cut with the
  // timeout text well inside 10 s.
  HTTPRequest::SetTimeLimits({2000, 1});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(server.url()), curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(HTTPRequestTest, SlowButMovingTransfer_Completes) {
  TestServer server;
  TestServer::Reply reply;
  reply.pieces = {"ok\n", "AAAA", "BBBB", "CCCC"};
  // Pieces 700 ms apart stay inside the 1 s low-speed window, so data keeps moving and the whole
  // body must arrive.
  reply.pause_ms = 700;
  server.set_reply(reply);
  HTTPRequest::SetTimeLimits({2000, 1});
  EXPECT_EQ(HTTPRequest::GET(server.url().c_str(), {}).body(), "ok\nAAAABBBBCCCC");
}

TEST_F(HTTPRequestTest, ListenerThatNeverAccepts_ConnectTimesOut) {
  // A listener whose queue is full drops further SYNs, so connect() hangs.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // With a backlog of 0 and nothing ever calling accept(), a few pending connections are enough to
  // fill the listener's queue.
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  // Four nonblocking connects occupy the queue; their results are ignored because they only have
  // to be pending.
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  // A 500 ms connect limit; the hung connect must end with the timeout text in well under 5 s.
  HTTPRequest::SetTimeLimits({500, 1});
  const auto start = std::chrono::steady_clock::now();
  const std::string error = error_of("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The fillers are closed only after the measurement, so the queue stays full for the whole GET.
  for (int fd : fillers) close(fd);
  close(listener);
  EXPECT_EQ(error, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// Answers that never end or only trickle are cut off with a clear reason,
// whether or not the server announced their length.
TEST_F(HTTPRequestTest, EndlessOrTricklingAnswer_EndsWithItsReason) {
  const std::string too_big = "answer larger than " + std::to_string(HTTPRequest::kMaxHeldAnswer) + " bytes";
  // Each quarter is one byte more than a quarter of the cap, so four of them pass it. With a cap
  // of 1000, for example, a quarter is 251 bytes and four make 1004.
  const std::string quarter(HTTPRequest::kMaxHeldAnswer / 4 + 1, 'E');
  {
    TestServer server;
    TestServer::Reply reply;
    reply.pieces = {quarter, quarter, quarter, quarter, quarter};
    server.set_reply(reply);
    EXPECT_EQ(error_of(server.url()), too_big);
  }
  {
    TestServer server;
    server.set_reply(200, quarter + quarter + quarter + quarter);
    EXPECT_EQ(error_of(server.url()), too_big);
  }
  {
    // Faster than the low-speed limit, slower than any real answer.
    TestServer server;
    TestServer::Reply reply;
    // 40 two-byte pieces 200 ms apart make about 10 bytes/s. That keeps data moving inside the 1 s
    // low-speed window, yet the whole body would take about 8 s. The 4 s bound shows the
    // average-rate check cuts it first.
    for (int i = 0; i < 40; ++i) reply.pieces.push_back("ab");
    reply.pause_ms = 200;
    server.set_reply(reply);
    HTTPRequest::SetTimeLimits({2000, 1, 1});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(server.url()),
              "answer slower than " + std::to_string(HTTPRequest::kMinAverageRate) + " bytes/s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
}

// This is not a fixture test, so it restores the defaults itself at the end. connect_ms values of
// 0 and -5 and a low_speed_s of 3600 each fall back to the default, while a low_speed_s of 2 is
// kept.
TEST(HTTPRequestLimits, LongerOrMissingLimits_FallBackToDefaults) {
  HTTPRequest::SetTimeLimits({0, 3600});
  EXPECT_EQ(HTTPRequest::GetTimeLimits().connect_ms, HTTPRequest::kDefaultTimeLimits.connect_ms);
  EXPECT_EQ(HTTPRequest::GetTimeLimits().low_speed_s, HTTPRequest::kDefaultTimeLimits.low_speed_s);
  HTTPRequest::SetTimeLimits({-5, 2});
  EXPECT_EQ(HTTPRequest::GetTimeLimits().connect_ms, HTTPRequest::kDefaultTimeLimits.connect_ms);
  EXPECT_EQ(HTTPRequest::GetTimeLimits().low_speed_s, 2);
  HTTPRequest::SetTimeLimits(HTTPRequest::kDefaultTimeLimits);
}

TEST_F(HTTPRequestTest, HttpsWithUntrustedCertificate_RefusedBeforeAnyRequest) {
  qvtest::TempDir dir;
  const std::string cert = dir / "cert.pem";
  const std::string key = dir / "key.pem";
  // Makes a one-day self-signed certificate for 127.0.0.1. An exit code of 127 from env means the
  // program was not found, so the test is skipped instead of failing.
  const qvtest::RunResult made =
      qvtest::run({"/usr/bin/env", "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  if (made.exit_code == 127) GTEST_SKIP() << "openssl not installed";
  ASSERT_EQ(made.exit_code, 0) << made.err;
  {
    httplib::SSLServer server(cert.c_str(), key.c_str());
    int requests = 0;
    server.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
      ++requests;
      response.set_content("ok\n", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string error = error_of("https://127.0.0.1:" + std::to_string(port) + "/cgi/u", {{"op", "hi"}});
    // stop() ends listen_after_bind, so the join that follows returns.
    server.stop();
    thread.join();
    EXPECT_EQ(error, curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
    // A zero count shows the refusal came during the handshake, before any request reached the
    // handler.
    EXPECT_EQ(requests, 0);
  }
}

}  // namespace
