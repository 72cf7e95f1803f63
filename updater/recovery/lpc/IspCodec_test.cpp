/*
 * Unit tests of the ISP codec: each test drives one helper with fixed inputs and checks exact
 * results, with the expected numbers worked from the formulas in IspCodec.cpp and the tables in
 * IspProtocol.h. The assembler tests go through FeedLine and FeedResponse, which stop feeding at
 * completion and pad the buffer with a 0xEE sentinel, proving nothing is stored past the count.
 */
#include "recovery/lpc/IspCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recovery/lpc/IspProtocol.h"

namespace {

using isp::LineAssembler;
using isp::ResponseAssembler;

TEST(IspRate, RequestMapsToSmallestRateAtLeastIt_FastRequestsFallBackTo9600) {
  struct Case {
    uint32_t requested;
    int index;
  } cases[] = {{0, 0}, {2400, 0}, {2401, 1}, {9600, 2}, {100000, 6}, {115200, 6}, {230400, 7}, {230401, 2}, {300000, 2}};
  // 230400 is the last table entry (index 7); 230401 exceeds every rate and falls back to index 2,
  // the same index 9600 maps to directly.
  for (const auto& c : cases) EXPECT_EQ(isp::RateIndexFor(c.requested), c.index) << c.requested;
}

TEST(IspWait, WaitTimeCoversCharactersPlusOne_ZeroRateGivesOne) {
  struct Case {
    uint32_t n, rate, ms;
  } cases[] = {{14, 9600, 16}, {0, 115200, 1}, {4, 115200, 1}, {13, 2400, 57}, {14, 0, 1}, {1024, 2400, 3848}};
  // Worked values: 13 at 2400 is (117000 + 18000) / 2400 = 56, plus 1 gives 57; 1024 at 2400 is
  // 9234000 / 2400 = 3847, giving 3848; 4 at 115200 truncates to 0, leaving just the 1.
  for (const auto& c : cases) EXPECT_EQ(isp::WaitTimeMs(c.n, c.rate), c.ms) << c.n << "@" << c.rate;
}

TEST(IspUu, KnownLines) {
  char out[isp::kMaxEncodedLine + 1];
  const uint8_t zeros[3] = {0, 0, 0};
  EXPECT_EQ(isp::UuEncode(out, zeros, 3), 3u);
  // Three zero bytes give the count character '#' and four '`', since every 6-bit value is 0.
  EXPECT_STREQ(out, "#````");
  std::vector<uint8_t> full(45, 0xA5);
  EXPECT_EQ(isp::UuEncode(out, full.data(), full.size()), 45u);
  // 45 bytes make 15 groups, so 1 + 15 * 4 = 61 characters, and the count 45 + 0x20 is 'M'.
  EXPECT_EQ(std::strlen(out), 61u);
  EXPECT_EQ(out[0], 'M');
  // Never more than one line's worth per call.
  std::vector<uint8_t> more(100, 1);
  EXPECT_EQ(isp::UuEncode(out, more.data(), more.size()), 45u);
  const uint8_t cat[3] = {'C', 'a', 't'};
  isp::UuEncode(out, cat, 3);
  // 'Cat' is 0x43 0x61 0x74; the group 0x436174 splits into 16, 54, 5, 52, which plus 0x20 read
  // '0V%T'.
  EXPECT_STREQ(out, "#0V%T");
}

TEST(IspUu, RoundTripEveryLength) {
  for (size_t n = 1; n <= 45; ++n) {
    std::vector<uint8_t> data(n);
    // Lengths 1 through 45 cover last groups holding one, two and three real bytes.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 37 + n);
    char line[isp::kMaxEncodedLine + 1];
    isp::UuEncode(line, data.data(), n);
    std::vector<uint8_t> back(n);
    // shortLine starts true, so the check proves UuDecode clears it.
    bool shortLine = true;
    ASSERT_EQ(isp::UuDecode(back.data(), back.size(), line, std::strlen(line), &shortLine), n);
    EXPECT_FALSE(shortLine);
    EXPECT_EQ(back, data) << n;
  }
}

TEST(IspUu, DecodeNeverWritesPastCapacityOrCount) {
  // 'M' claims 45 bytes: a 44-byte buffer gets nothing.
  std::string line = "M" + std::string(60, '!');
  std::vector<uint8_t> buf(46, 0xEE);
  EXPECT_EQ(isp::UuDecode(buf.data(), 44, line.data(), line.size()), 0u);
  // Refused by capacity, the buffer keeps its 0xEE sentinel in the first byte.
  EXPECT_EQ(buf[0], 0xEE);
  // A count of 1 decodes a whole group but stores one byte only.
  EXPECT_EQ(isp::UuDecode(buf.data(), 1, "!0V%T", 5), 1u);
  EXPECT_EQ(buf[0], 'C');
  // buf[1] still holding 0xEE shows the other decoded bytes of the group were not written.
  EXPECT_EQ(buf[1], 0xEE);
}

TEST(IspUu, LineShorterThanItsCountReportsOnlyDecodedBytes) {
  std::vector<uint8_t> buf(45, 0);
  bool shortLine = false;
  // 'M' claims 45 bytes but the line holds one group, so 3 bytes come back and shortLine is set.
  EXPECT_EQ(isp::UuDecode(buf.data(), buf.size(), "M0V%T", 5, &shortLine), 3u);
  EXPECT_TRUE(shortLine);
  // An empty line decodes nothing and also counts as short.
  EXPECT_EQ(isp::UuDecode(buf.data(), buf.size(), "", 0, &shortLine), 0u);
  EXPECT_TRUE(shortLine);
}

TEST(IspSum, BytesAddAsUnsigned) {
  const uint8_t d[] = {0xFF, 0xFF, 0x01};
  EXPECT_EQ(isp::Sum(d, 3), 0x1FFu);
  std::vector<uint8_t> big(20000, 0xFF);
  // 20000 * 255 = 5100000 fits easily in 32 bits, so no wrap is exercised.
  EXPECT_EQ(isp::Sum(big.data(), big.size()), 20000u * 255u);
}

TEST(IspCopy, CopyLengthRoundsUpToAcceptedSize_TooLargeUnchanged) {
  struct Case {
    uint32_t n, len;
  } cases[] = {{0, 256}, {1, 256}, {256, 256}, {257, 512}, {512, 512}, {1000, 1024}, {1025, 4096}, {4096, 4096}, {4097, 4097}};
  // 1025 jumps to 4096 because 2048 is not an accepted size; 4097 comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(isp::CopyLength(c.n), c.len) << c.n;
}

TEST(IspSector, AddressesMapToSectors_OutsideFlashIs30) {
  struct Case {
    uint32_t a, s;
  } cases[] = {{0x0, 0},        {0xFFF, 0},      {0x1000, 1},     {0xFFFF, 15},   {0x10000, 16},
               {0x17FFF, 16},   {0x18000, 17},   {0x7FFFF, 29},   {0x80000, 30},  {0xFFFFFFFF, 30}};
  // The cases sit on the boundaries of both sector sizes: 0x17FFF is the last byte of the first 32
  // KB sector, and 0x80000, one past flash, gives 30.
  for (const auto& c : cases) EXPECT_EQ(isp::SectorFromAddress(c.a), c.s) << std::hex << c.a;
}

TEST(IspReply, ErrorIndexRules) {
  EXPECT_EQ(isp::ErrorIndex(3, true), 0u);    // "0\r\n"
  EXPECT_EQ(isp::ErrorIndex(12, true), 9u);   // "P 0 29\r\n9\r\n" minus the echo already consumed
  EXPECT_EQ(isp::ErrorIndex(2, true), 0u);
  EXPECT_EQ(isp::ErrorIndex(0, true), 0u);
  // With echo off the index is always 0, whatever the count.
  EXPECT_EQ(isp::ErrorIndex(5, false), 0u);
}

TEST(IspReply, ErrorTextByCode_BasePrefixes_OutOfRangeUnknown) {
  struct Case {
    const char* line;
    const char* text;
  } cases[] = {{"0\r\n", "CMD_SUCCESS"},      {"9\r\n", "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
               {"19", "CODE_READ_PROTECTION_ENABLED"}, {"0x13", "CODE_READ_PROTECTION_ENABLED"},
               {"017", "CMD_LOCKED"},       {"21", "Unknown error"}, {"-1", "Unknown error"},
               {"garbage", "CMD_SUCCESS"},    {"99999999999999999999", "Unknown error"}};
  // '0x13' is hex 19 and '017' octal 15; '21' and '-1' fall outside 0..20, 'garbage' parses as 0,
  // and the 20-digit number overflows.
  for (const auto& c : cases) EXPECT_STREQ(isp::ErrorText(c.line), c.text) << c.line;
}

std::string FeedLine(const std::string& in, size_t size, bool* terminated = nullptr) {
  // Eight spare bytes of 0xEE past size let the check below catch any store beyond the count.
  std::vector<uint8_t> buf(size + 8, 0xEE);
  LineAssembler a(size);
  for (char c : in) {
    // Feeding stops at completion as the client does, so trailing bytes such as 'MORE' are never
    // offered.
    if (a.Complete()) break;
    a.Feed(static_cast<uint8_t>(c), buf.data());
  }
  for (size_t i = a.Count(); i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << "stored past count";
  if (terminated) *terminated = a.Terminated();
  return std::string(buf.begin(), buf.begin() + static_cast<long>(a.Count()));
}

TEST(IspLine, LeadingLineFeedDroppedLineEndsAtCrLf) {
  bool term = false;
  EXPECT_EQ(FeedLine("\n0\r\nMORE", 1024, &term), "0\r\n");
  EXPECT_TRUE(term);
  EXPECT_EQ(FeedLine("\n\nOK\r\n", 1024), "OK\r\n");
  // A lone LF after data is stored; only CR LF ends the line.
  EXPECT_EQ(FeedLine("a\nb\r\n", 1024), "a\nb\r\n");
}

TEST(IspLine, LongLineStopsAtSizeMinusOne) {
  bool term = true;
  EXPECT_EQ(FeedLine(std::string(100, 'x') + "\r\n", 32, &term), std::string(31, 'x'));
  EXPECT_FALSE(term);
  // A size of 1 leaves a limit of size - 1 = 0, and a size of 0 is treated the same, so both give
  // an empty line.
  EXPECT_EQ(FeedLine("abc", 1), "");
  EXPECT_EQ(FeedLine("abc", 0), "");
}

std::string FeedResponse(const std::string& in, size_t limit) {
  std::vector<uint8_t> buf(limit + 8, 0xEE);
  ResponseAssembler a(limit);
  for (char c : in) {
    if (a.Complete()) break;
    a.Feed(static_cast<uint8_t>(c), buf.data());
  }
  for (size_t i = a.Count(); i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << "stored past limit";
  return std::string(buf.begin(), buf.begin() + static_cast<long>(a.Count()));
}

TEST(IspResponse, DropsLeadingNoiseStopsAtCrLfOrLimit) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  } cases[] = {
      {std::string("\r\n\0Synchronized\r\nOK", 18), 14, "Synchronized\r\n"},
      {"Synchronized\r\nOK\r\n", 13, "Synchronized\r"},
      {std::string("\nO\0K\r\n", 6), 4, std::string("OK\r\n")},
      {std::string("ab\0\0c", 5), 10, std::string("abc")},
      {std::string("abc\0d", 5), 10, std::string("abc\0d", 5)},
      {"0123456789", 4, "0123"},
      {"x", 0, ""},
  };
  // Row one drops CR, LF and a zero before 'Synchronized'; row two stops at its 13-byte limit
  // before the LF; row three drops the zero between O and K because only one byte is stored yet;
  // row five keeps the zero once three bytes are in.
  for (const auto& c : cases) EXPECT_EQ(FeedResponse(c.in, c.limit), c.out);
}

TEST(IspNumber, WholeLineNumbersOnly) {
  uint64_t v = 0;
  EXPECT_TRUE(isp::ParseNumber("14746\r\n", 7, &v));
  EXPECT_EQ(v, 14746u);
  EXPECT_TRUE(isp::ParseNumber("0x10", 4, &v));
  EXPECT_EQ(v, 16u);
  // '12a' stops strtoull early, '\r\n' is empty once its line end is stripped, and '-5' fails the
  // leading-digit test.
  EXPECT_FALSE(isp::ParseNumber("12a\r\n", 5, &v));
  EXPECT_FALSE(isp::ParseNumber("\r\n", 2, &v));
  EXPECT_FALSE(isp::ParseNumber("-5", 2, &v));
}

}  // namespace
