/*
 * Tests UpdateServerRequest against a local TestServer. A table drives each of the six requests
 * through answers that succeed, are malformed or carry error statuses. Each row checks the
 * returned flag, which old output values survive, and a log line captured from DEBUG_ServerComm.
 * Further tests check the exact query strings, large answers, version sorting and splitting. The
 * last group checks BuildAnswerDecoder fed in pieces of several sizes, both directly and over
 * HTTP.
 */
#include "serverclient/UpdateServerRequest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "cli/Log.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"

namespace {

using USR = UpdateServerRequest;

// Each request run with outputs that hold old values, summarised as text so
// that one table covers all six.
using Request = std::function<std::string(const char* url)>;

std::string yes_no(bool ok) { return ok ? "true" : "false"; }

// Each Request seeds its outputs with recognisable old values, so the summary shows whether an
// output was kept, overwritten or cleared.
const Request kPing = [](const char* url) { return yes_no(USR::ping(url)); };
const Request kQuery = [](const char* url) {
  std::string build = "old", fw = "oldfw";
  const bool ok = USR::QueryBuild(0x40F5849A, build, fw, url);
  return yes_no(ok) + " [" + build + "] [" + fw + "]";
};
const Request kGetBuild = [](const char* url) {
  std::string image = "old";
  const bool ok = USR::GetBuild(0x40F5849A, "abc", "7", image, url, false);
  return yes_no(ok) + " [" + image + "]";
};
const Request kList = [](const char* url) {
  // The stale entry shows that GetBuildList empties the map even when it fails.
  USR::BuildList builds{{"9", "stale"}};
  const bool ok = USR::GetBuildList(0x40F5849A, builds, url);
  std::string text = yes_no(ok);
  for (const auto& [build, version] : builds) text += " " + build + "=" + version;
  return text;
};
const Request kRecovery = [](const char* url) {
  const uint32_t fp[4] = {1, 2, 3, 4};
  uint32_t serial = 7, build = 7;
  const bool ok = USR::GetRecoveryInfo(fp, &serial, &build, url);
  char text[64];
  // The serial is printed in hex and the build in decimal, so "00000007 7" means neither was
  // written.
  std::snprintf(text, sizeof text, " %08X %u", serial, build);
  return yes_no(ok) + text;
};
const Request kJWT = [](const char* url) {
  std::string token = "old";
  const bool ok = USR::GetDeviceJWT(0x40F5849A, token, url);
  return yes_no(ok) + " [" + token + "]";
};

TEST(UpdateServerRequestAnswers, EachAnswerParsedOrRefused) {
  struct Case {
    const char* what;
    // A reference to the namespace-level Request objects, which outlive the table.
    const Request& run;
    int status;
    std::string body;
    std::string result;
    std::string logged;  // a line the request must log, "" for none in particular
  } cases[] = {
      {"ping ok", kPing, 200, "ok", "true", ""},
      {"ping only two letters compared", kPing, 200, "okay\n", "true", ""},
      {"ping error body", kPing, 200, "error", "false", "ServerCommClass: ping failed [http://"},
      {"ping empty body", kPing, 200, "", "false", "ServerCommClass: ping failed"},
      {"ping only blank lines", kPing, 200, "\n\n\n", "false", "ServerCommClass: ping failed"},
      {"ping 404", kPing, 404, "Not Found", "false", "PING ==> [404] [Not Found]"},
      {"ping 500", kPing, 500, "boom", "false", "PING ==> [500] [boom]"},

      {"query", kQuery, 200, "ok\n4711\nabc\r\n", "true [4711] [abc]", ""},
      {"query blank lines vanish", kQuery, 200, "\n\nok\n\n4711\n\n\nabc", "true [4711] [abc]", ""},
      {"query CR kept on build line", kQuery, 200, "ok\r\n4711\r\nabc\r\n", "true [4711\r] [abc]", ""},
      {"query id after leading CR", kQuery, 200, "ok\n4711\n\rabc", "true [4711] [abc]", ""},
      {"query no id line", kQuery, 200, "ok\n4711\n", "true [4711] [oldfw]", ""},
      {"query only ok", kQuery, 200, "ok", "true [old] [oldfw]", ""},
      {"query no line feeds", kQuery, 200, "ok 4711 abc", "true [old] [oldfw]", ""},
      {"query 500", kQuery, 500, "Internal", "false [old] [oldfw]", "QueryBuild ==> [500] [Internal]"},
      {"query error", kQuery, 200, "error\n4711\nabc", "false [old] [oldfw]", "ServerCommClass: QueryBuild failed"},

      {"image", kGetBuild, 200, "ok\nTWFu\n", "true [TWFu]", ""},
      {"image missing", kGetBuild, 200, "ok\n", "true []", ""},
      {"image CRLF keeps CR", kGetBuild, 200, "ok\r\nTWFu\r\n", "true [TWFu\r]", ""},
      {"image second line only", kGetBuild, 200, "ok\nTWFu\nmore", "true [TWFu]", ""},
      {"image error", kGetBuild, 200, "error", "false [old]", "ServerCommClass: GetBuild failed"},
      {"image 404", kGetBuild, 404, "nf", "false [old]", "GetBuild ==> [404] [nf]"},

      {"list repeated key, short line", kList, 200, "ok\n100;2.1.0\n101;2.2.0\nxy\n100;9.9.9\n",
       "true 100=2.1.0 101=2.2.0", "GetBuildList processing entry: [101;2.2.0]"},
      {"list CRLF", kList, 200, "ok\r\n100;2.1.0\r\n101;2.2.0\r\n", "true 100=2.1.0 101=2.2.0", ""},
      {"list CR before field", kList, 200, "ok\n\r100;\r2.1.0\n", "true 100=2.1.0", ""},
      {"list build without version", kList, 200, "ok\n100\n", "true 100=", ""},
      {"list only ok", kList, 200, "ok\n", "true", ""},
      {"list error clears", kList, 200, "error", "false", ""},
      {"list 500 clears", kList, 500, "x", "false", "GetBuildList ==> [500] [x]"},

      {"recovery hex prefix", kRecovery, 200, "ok\n1A2B3C4D\n0x20\n", "true 1A2B3C4D 32",
       "GetRecoveryInfo [ok][1A2B3C4D][0x20]"},
      {"recovery octal", kRecovery, 200, "ok\n1a2b3c4d\n010\n", "true 1A2B3C4D 8", ""},
      {"recovery CRLF", kRecovery, 200, "ok\r\n1A2B3C4D\r\n40\r\n", "true 1A2B3C4D 40", ""},
      {"recovery 64-bit serial cut", kRecovery, 200, "ok\n1FFFFFFFF\n5\n", "true FFFFFFFF 5", ""},
      {"recovery no build line", kRecovery, 200, "ok\n1A2B3C4D\n", "true 1A2B3C4D 7", ""},
      {"recovery only ok", kRecovery, 200, "ok", "true 00000007 7", ""},
      {"recovery error", kRecovery, 200, "bad", "false 00000007 7", ""},

      {"jwt", kJWT, 200, "ok\nhh.pp.ss\n", "true [hh.pp.ss]", "GetDeviceJWT processing entry: [hh.pp.ss]"},
      {"jwt CRLF", kJWT, 200, "ok\r\nhh.pp.ss\r\n", "true [hh.pp.ss]", ""},
      {"jwt dots in signature", kJWT, 200, "ok\nhh.pp.s.s\n", "true [hh.pp.s.s]", ""},
      {"jwt leading dots", kJWT, 200, "ok\n..hh..pp.ss\n", "true [hh.pp.ss]", ""},
      {"jwt no dot", kJWT, 200, "ok\nnodots\n", "false [old]", ""},
      {"jwt two characters", kJWT, 200, "ok\nab\n", "false [old]", ""},
      {"jwt short payload", kJWT, 200, "ok\nhh.p.ss\n", "false [old]", ""},
      {"jwt no signature", kJWT, 200, "ok\nhh.pp\n", "false [old]", ""},
      {"jwt short signature", kJWT, 200, "ok\nhh.pp.s\r\n", "false [old]", ""},
      {"jwt only ok", kJWT, 200, "ok\n", "false [old]", ""},
      {"jwt 500", kJWT, 500, "x", "false [old]", ""},
  };
  TestServer server;
  const std::string url = server.url();
  // A LogCapture is made per row, so its text holds only that row's lines, and each row sets the
  // reply before running.
  for (const auto& c : cases) {
    qvtest::LogCapture log(DEBUG_ServerComm);
    server.set_reply(c.status, c.body);
    EXPECT_EQ(c.run(url.c_str()), c.result) << c.what;
    if (!c.logged.empty()) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.what << "\n" << log.text();
    }
  }
}

TEST(UpdateServerRequestAnswers, UnreachableServer_FailsAndLogsCurlText) {
  std::string url;
  {
    // The server is destroyed at the end of this scope while its URL is kept, so the request finds
    // nothing listening.
    TestServer gone;
    url = gone.url();
  }
  qvtest::LogCapture log(DEBUG_ServerComm);
  std::string build = "old", fw = "oldfw";
  EXPECT_FALSE(USR::QueryBuild(1, build, fw, url.c_str()));
  EXPECT_EQ(build, "old");
  EXPECT_NE(log.text().find("QueryBuild ==> [Couldn't connect to server]"), std::string::npos) << log.text();
}

// One "ok\n" reply serves all seven requests, and targets() records each path and query in order.
// Keys appear in byte order whatever order the code lists them in; serial 0xA becomes "0000000A"
// and fingerprint word 0 becomes "00000000".
TEST(UpdateServerRequestURL, EachRequestSendsItsKeysInOrder) {
  TestServer server;
  server.set_reply(200, "ok\n");
  const std::string url = server.url();
  std::string a, b;
  USR::BuildList list;
  uint32_t s = 0, r = 0;
  const uint32_t fp[4] = {0x1, 0xABCDEF12, 0x0, 0xFFFFFFFF};
  USR::ping(url.c_str());
  USR::QueryBuild(0x40F5849A, a, b, url.c_str());
  USR::GetBuild(0xA, "fw1", "99528558", a, url.c_str(), false);
  USR::GetBuild(0xA, "fw1", "99528558", a, url.c_str(), true);
  USR::GetBuildList(0x40F5849A, list, url.c_str());
  USR::GetRecoveryInfo(fp, &s, &r, url.c_str());
  USR::GetDeviceJWT(0xDEADBEEF, a, url.c_str());
  EXPECT_EQ(server.targets(), (std::vector<std::string>{
                                  "/cgi/u?op=hi&rv=2&",
                                  "/cgi/u?op=qu&sn=40F5849A&",
                                  "/cgi/u?bld=99528558&fw=fw1&no_cal=false&op=bird&sn=0000000A&",
                                  "/cgi/u?bld=99528558&fw=fw1&no_cal=true&op=bird&sn=0000000A&",
                                  "/cgi/u?op=builds&sn=40F5849A&",
                                  "/cgi/u?brief=true&fp=00000001%20ABCDEF12%2000000000%20FFFFFFFF&op=fix&",
                                  "/cgi/u?json=false&op=ent_jwt&sn=DEADBEEF&",
                              }));
}

TEST(UpdateServerRequestAnswers, LargeImageAndHugeBuildList_Intact) {
  TestServer server;
  // An 8 MiB image line must survive the in-place trimming in GetBuild unchanged.
  std::string image(8 << 20, 'Q');
  server.set_reply(200, "ok\n" + image + "\n");
  std::string got;
  EXPECT_TRUE(USR::GetBuild(1, "f", "1", got, server.url().c_str(), false));
  EXPECT_EQ(got, image);

  std::string body = "ok\n";
  // Each line has a unique build 1000000 + i. The last, i = 99999, has 99999 % 300 = 99 and so the
  // version "1.99.0".
  for (int i = 0; i < 100000; ++i) body += std::to_string(1000000 + i) + ";1." + std::to_string(i % 300) + ".0\n";
  server.set_reply(200, body);
  USR::BuildList list;
  EXPECT_TRUE(USR::GetBuildList(1, list, server.url().c_str()));
  ASSERT_EQ(list.size(), 100000u);
  EXPECT_EQ(list["1099999"], "1.99.0");
}

// Flattens the sorted pairs to "build:version" texts.
std::vector<std::string> sorted_builds(const USR::BuildList& list) {
  std::vector<std::string> order;
  for (const auto& [build, version] : USR::SortBuildsByVersion(list)) order.push_back(build + ":" + version);
  return order;
}

TEST(UpdateServerRequestSort, NumericNewestFirst_UnparsableAfterAllValid) {
  // Versions compare part by part as numbers, so 2.10.0 is above 2.9.3 and 1.0.300 above 1.0.44.
  // Unparsable texts such as "x", "", "2..0" and "1.2" follow every valid one in build order. "
  // 1.0.0" ties with 1.0.0, so build order decides.
  EXPECT_EQ(sorted_builds({{"1", "2.1.0"}, {"2", "2.10.0"}, {"3", "2.9.3"}}),
            (std::vector<std::string>{"2:2.10.0", "3:2.9.3", "1:2.1.0"}));
  EXPECT_EQ(sorted_builds({{"1", "x"}, {"2", "1.0.0"}, {"3", ""}, {"4", "2..0"}, {"5", "3.0.0"}, {"6", "1.2"}}),
            (std::vector<std::string>{"5:3.0.0", "2:1.0.0", "1:x", "3:", "4:2..0", "6:1.2"}));
  EXPECT_EQ(sorted_builds({{"1", "1.0.300"}, {"2", "1.0.44"}}), (std::vector<std::string>{"1:1.0.300", "2:1.0.44"}));
  EXPECT_EQ(sorted_builds({{"1", "1.0.0"}, {"2", "1.0.0"}, {"3", " 1.0.0"}}),
            (std::vector<std::string>{"1:1.0.0", "2:1.0.0", "3: 1.0.0"}));
  EXPECT_TRUE(sorted_builds({}).empty());
}

TEST(UpdateServerRequestSort, ManyUnparsableVersions_SortStaysWellDefined) {
  // An ordering that is not strict weak lets std::sort run off the range.
  USR::BuildList list;
  // Every third entry is "bad" and the rest are "1.m.0" with m = i % 97. The loop then requires
  // that no valid entry follows a bad one and that m never rises.
  for (int i = 0; i < 2000; ++i) list[std::to_string(10000 + i)] = (i % 3 == 0) ? "bad" : "1." + std::to_string(i % 97) + ".0";
  const auto sorted = USR::SortBuildsByVersion(list);
  ASSERT_EQ(sorted.size(), list.size());
  bool seen_bad = false;
  int previous_minor = 1000;
  for (const auto& [build, version] : sorted) {
    if (version == "bad") {
      seen_bad = true;
      continue;
    }
    ASSERT_FALSE(seen_bad) << "valid version " << version << " after an unparsable one";
    // substr(2) of "1.m.0" starts at m, and stoi stops at the following ".".
    const int minor = std::stoi(version.substr(2));
    ASSERT_LE(minor, previous_minor);
    previous_minor = minor;
  }
}

TEST(UpdateServerRequestSort, UnconvertibleVersion_LogsConversionException) {
  qvtest::LogCapture log(DEBUG_ServerComm);
  // The empty middle piece of "2..0" makes stoi throw, and the test expects the logged text to
  // include the exception's message.
  sorted_builds({{"1", "2..0"}, {"2", "1.0.0"}});
  EXPECT_NE(log.text().find("_sortVersion: Exception converting version: stoi"), std::string::npos) << log.text();
}

TEST(UpdateServerRequestSort, SplitVersion_OnlyExactlyThreePieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(USR::SplitQuorvantaVersion("2.11.2"), (V{"2", "11", "2"}));
  EXPECT_EQ(USR::SplitQuorvantaVersion("2..0"), (V{"2", "", "0"}));
  EXPECT_EQ(USR::SplitQuorvantaVersion(".."), (V{"", "", ""}));
  EXPECT_EQ(USR::SplitQuorvantaVersion("2.11"), V{});
  EXPECT_EQ(USR::SplitQuorvantaVersion("2.11.2.1"), V{});
  EXPECT_EQ(USR::SplitQuorvantaVersion(""), V{});
}

}  // namespace

namespace {

// The decoder's outcome; bytes holds the image only when valid, so invalid cases compare as "".
struct Decoded {
  bool ok;
  bool valid;
  std::string bytes;  // when valid
  bool operator==(const Decoded&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Decoded& d) {
  return out << "{ok=" << d.ok << " valid=" << d.valid << " bytes=[" << d.bytes << "]}";
}

// Feeds the body in pieces of `piece` bytes, the last one shorter, and requires every write to
// return true.
Decoded decode_in_pieces(const std::string& body, size_t piece) {
  BuildAnswerDecoder decoder;
  for (size_t i = 0; i < body.size(); i += piece) {
    EXPECT_TRUE(decoder.write(body.data() + i, std::min(piece, body.size() - i)));
  }
  const std::string bytes(decoder.image().begin(), decoder.image().end());
  return {decoder.answer_ok(), decoder.image_valid(), decoder.image_valid() ? bytes : ""};
}

TEST(BuildAnswerDecoder, AnyPieceSizes_DecodeLikeTheWholeText) {
  struct Case {
    std::string body;
    Decoded expected;
  } cases[] = {
      {"ok\nTWFu\n", {true, true, "Man"}},
      {"ok\nTWFuTWE=", {true, true, "ManMa"}},
      {"\n\nok\n\n\nTQ==\nignored\n", {true, true, "M"}},
      {"okay\r\nTWFu\nTWFu", {true, true, "Man"}},
      {"ok\n", {true, false, ""}},
      {"ok", {true, false, ""}},
      {"", {false, false, ""}},
      {"error\nTWFu\n", {false, true, "Man"}},
      {"ok\nTWFu\r\n", {true, false, ""}},
      {"ok\nTWF\n", {true, false, ""}},
      {"ok\nTW=u\n", {true, false, ""}},
      {"ok\nTQ==TWFu\n", {true, false, ""}},
      {"ok\nT===\n", {true, false, ""}},
      {"ok\nTW u\n", {true, false, ""}},
      {"ok\nTW-u\n", {true, false, ""}},
      {std::string("ok\nTWFu\0TWFu\n", 13), {true, true, "Man"}},
      {std::string("ok\nTW\0Fu\n", 9), {true, false, ""}},
      {std::string("o\0k\nTWFu\n", 9), {false, false, ""}},
  };
  // Every piece size must give the same result as the whole text, which shows the state carries
  // correctly across write calls. An "error" first line still decodes the image but fails
  // answer_ok. A NUL after a full image line ends the text and keeps the image valid.
  for (const auto& c : cases) {
    for (size_t piece : {1, 2, 3, 5, 4096}) {
      EXPECT_EQ(decode_in_pieces(c.body, piece), c.expected) << "[" << c.body << "] in pieces of " << piece;
    }
  }
}

TEST(BuildAnswerDecoder, OverHttp_LargeImageWhole_ErrorAnswersLoggedAndRefused) {
  TestServer server;
  const std::string url = server.url();
  // 3 << 20 is divisible by 3, so the local encoder needs no padding and image[i + 2] always
  // exists.
  std::string image(3 << 20, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 1000);
  std::string text;
  {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < image.size(); i += 3) {
      const uint32_t v = uint32_t(uint8_t(image[i])) << 16 | uint32_t(uint8_t(image[i + 1])) << 8 | uint8_t(image[i + 2]);
      for (int shift : {18, 12, 6, 0}) text += alphabet[(v >> shift) & 63];
    }
  }
  server.set_reply(200, "ok\n" + text + "\n");
  BuildAnswerDecoder whole;
  EXPECT_TRUE(USR::GetBuild(1, "f", "7", whole, url.c_str(), false));
  EXPECT_TRUE(whole.image_valid());
  // The streamed image must equal the bytes that were encoded.
  EXPECT_TRUE(std::string(whole.image().begin(), whole.image().end()) == image);

  struct Case {
    int status;
    std::string body;
    std::string logged;
  } cases[] = {
      {404, "Not Found", "GetBuild ==> [404] [Not Found]"},
      {500, "ok\nTWFu\n", "GetBuild ==> [500] [ok\nTWFu\n]"},
      {200, "error\nTWFu\n", "ServerCommClass: GetBuild failed [" + url + "?bld=7&fw=f&no_cal=false&op=bird&sn=00000001&]"},
  };
  for (const auto& c : cases) {
    qvtest::LogCapture log(DEBUG_ServerComm);
    server.set_reply(c.status, c.body);
    BuildAnswerDecoder decoder;
    EXPECT_FALSE(USR::GetBuild(1, "f", "7", decoder, url.c_str(), false)) << c.body;
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
  }
}

}  // namespace
