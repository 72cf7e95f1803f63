// The trial update server as the tests and the benchmark rely on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "testing/trial_server.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

class TrialServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The explicit length keeps the embedded NUL and the bytes after it, which a plain C-string
    // constructor would drop.
    image_ = std::string("BIRD\0\x01\x02\xff", 8) + std::string(1000, 'x');
    // Only build 101 has an image. The cases below show a bird request for build 100, or for
    // another firmware name, answered with unknown build.
    add_device(data_.path(), {0x40F5849A, "fwA", {{"100", "2.1.0"}, {"101", "2.2.0"}, {"99", "2.0.0"}},
                              {{"101", image_}}, "hh.pp.ss"});
    // The cases show this line being matched without regard to case (0000000A against 0000000a),
    // with its serial answered in upper case.
    write_file(data_.path() / "fingerprints", "00000001 00000002 0000000a 00000004 40f5849a 0x20\n");
  }
  TempDir data_;
  std::string image_;
};

TEST_F(TrialServerTest, EachRequestAnsweredFromDataDirectory) {
  TrialServer server(data_.path());
  struct Case {
    const char* target;
    int status;
    std::string body;
  } cases[] = {
      {"/cgi/u?op=hi&rv=2&", 200, "ok\n"},
      {"/cgi/u?op=qu&sn=40F5849A&", 200, "ok\n101\nfwA\n"},
      {"/cgi/u?op=qu&sn=40f5849a&", 200, "ok\n101\nfwA\n"},
      {"/cgi/u?op=builds&sn=40F5849A&", 200, "ok\n100;2.1.0\n101;2.2.0\n99;2.0.0\n"},
      {"/cgi/u?bld=101&fw=fwA&no_cal=false&op=bird&sn=40F5849A&", 200, "ok\n" + base64_encode(image_) + "\n"},
      {"/cgi/u?bld=100&fw=fwA&no_cal=false&op=bird&sn=40F5849A&", 200, "error\nunknown build\n"},
      {"/cgi/u?bld=101&fw=other&no_cal=false&op=bird&sn=40F5849A&", 200, "error\nunknown build\n"},
      {"/cgi/u?brief=true&fp=00000001%2000000002%200000000A%2000000004&op=fix&", 200, "ok\n40F5849A\n0x20\n"},
      {"/cgi/u?brief=true&fp=00000009%2000000002%200000000A%2000000004&op=fix&", 200, "error\nunknown fingerprint\n"},
      {"/cgi/u?json=false&op=ent_jwt&sn=40F5849A&", 200, "ok\nhh.pp.ss\n"},
      {"/cgi/u?json=false&op=ent_jwt&sn=11111111&", 200, "error\nno token\n"},
      {"/cgi/u?op=qu&sn=11111111&", 200, "error\nunknown device\n"},
      {"/cgi/u?op=qu&sn=../40F5849A&", 200, "error\nunknown device\n"},
      {"/cgi/u?bld=../../fingerprints&fw=fwA&op=bird&sn=40F5849A&", 200, "error\nunknown build\n"},
      {"/cgi/u?op=nope&", 404, "unknown request\n"},
      {"/other?op=hi&", 404, ""},
  };
  // Serial numbers match in either case. Targets holding ../ must not reach files outside the
  // device's folder, such as the fingerprints file.
  for (const auto& c : cases) {
    const HttpResult result = http_get(server.port(), c.target);
    EXPECT_EQ(result.status, c.status) << c.target;
    EXPECT_EQ(result.body, c.body) << c.target;
  }
  // Every request line, as received, in order.
  const auto lines = server.requests();
  // Every request is recorded, 404 answers included, so the count equals the number of cases.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], std::string("GET ") + cases[i].target + " HTTP/1.1");
}

TEST_F(TrialServerTest, FaultSwitches_ApplyToTheirRequestOnly) {
  // The server decodes the escapes in --body values, as the expected bodies below show.
  TrialServer server(data_.path(), {"--status", "qu=500", "--body", "builds=ok\\r\\n7;1.0.0\\r\\n", "--body",
                                    "ent_jwt=\\x6fk", "--delay", "hi=400"});
  EXPECT_EQ(http_get(server.port(), "/cgi/u?op=qu&sn=40F5849A&").status, 500);
  EXPECT_EQ(http_get(server.port(), "/cgi/u?op=builds&sn=40F5849A&").body, "ok\r\n7;1.0.0\r\n");
  EXPECT_EQ(http_get(server.port(), "/cgi/u?op=ent_jwt&sn=40F5849A&").body, "ok");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(http_get(server.port(), "/cgi/u?op=hi&").body, "ok\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  // fix is named by no switch, so it gets the normal answer to a malformed fingerprint.
  EXPECT_EQ(http_get(server.port(), "/cgi/u?op=fix&fp=1&").body, "error\nbad fingerprint\n");
}

TEST_F(TrialServerTest, CutImages_StallOrHangUpAfterGivenBytes) {
  const std::string target = "/cgi/u?bld=101&fw=fwA&no_cal=false&op=bird&sn=40F5849A&";
  // For the 1008-byte image, the answer is 3 bytes of "ok\n", 1344 base64 characters and a final
  // newline: 1348 bytes.
  const long whole = static_cast<long>(3 + base64_encode(image_).size() + 1);
  {
    // The header still announces the whole length, but the server hangs up after 100 body bytes;
    // the client sees the cut without a time-out.
    TrialServer server(data_.path(), {"--close", "bird=100"});
    const HttpResult result = http_get(server.port(), target);
    EXPECT_EQ(result.content_length, whole);
    EXPECT_EQ(result.body, ("ok\n" + base64_encode(image_)).substr(0, 100));
    EXPECT_FALSE(result.timed_out);
  }
  {
    // Every request stalls after 10 body bytes, "ok\n" plus 7 base64 characters, and the client
    // gives up after 800 ms.
    TrialServer server(data_.path(), {"--stall", "*=10"});
    const HttpResult result = http_get(server.port(), target, 800);
    EXPECT_EQ(result.content_length, whole);
    EXPECT_EQ(result.body, "ok\n" + base64_encode(image_).substr(0, 7));
    EXPECT_TRUE(result.timed_out);
  }  // a stalled answer does not keep the server from stopping
}

// Returns the VmHWM figure, the peak resident set in KiB, or -1 if the line is absent. Under the
// thread sanitizer its only call is compiled out.
[[maybe_unused]] long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

TEST_F(TrialServerTest, LargeImage_StreamedWithoutHoldingIt) {
  // 32 MiB is 33554432 bytes, far more than the 24 MiB limit below. Multiplying the index gives
  // varied bytes.
  std::string big(32 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  // Replaces the small image from SetUp for the same build.
  write_file(data_.path() / "40F5849A" / "101.bird", big);
  TrialServer server(data_.path());
  const HttpResult result = http_get(server.port(), "/cgi/u?bld=101&fw=fwA&no_cal=false&op=bird&sn=40F5849A&");
  EXPECT_EQ(result.status, 200);
  // EXPECT_TRUE keeps a failure from printing both multi-megabyte strings.
  EXPECT_TRUE(result.body == "ok\n" + base64_encode(big) + "\n");
#if !defined(__SANITIZE_THREAD__)
  // The race detector's shadow memory says nothing about the server's own.
  EXPECT_LT(peak_rss_kib(server.pid()), 24 * 1024) << "the server held the image in memory";
#endif
}

}  // namespace
