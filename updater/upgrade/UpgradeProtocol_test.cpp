/*
 * Checks the encoders and decoders against fixed byte sequences: the exact bytes of each request,
 * the clamp of a data request to one packet, and chunk and piece splitting with remainders, exact
 * multiples and zero. It also covers checksum wrapping and the refusal of replies one byte too
 * short. The parameterised suites take each test name from the case's name field, so a failure
 * shows which packet broke.
 */
#include "upgrade/UpgradeProtocol.h"

#include <gtest/gtest.h>

namespace UpgradeProtocol {
namespace {

TEST(UpgradeProtocol, Requests_CarryCommandSubCommandAndBigEndianNumbers) {
  const uint8_t addr[4] = {0x10, 0x00, 0x02, 0x04};
  const uint8_t piece[3] = {0xAA, 0xBB, 0xCC};
  EXPECT_EQ(initRequest(), (Bytes{0x5F, 0x00}));
  EXPECT_EQ(prepareRequest(0x05, addr), (Bytes{0x5F, 0x03, 0x05, 0x10, 0x00, 0x02, 0x04}));
  EXPECT_EQ(dataRequest(piece, 3), (Bytes{0x5F, 0x01, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(sumRequest(), (Bytes{0x5F, 0x04}));
  EXPECT_EQ(writeRequest(0x01E8), (Bytes{0x5F, 0x05, 0x01, 0xE8}));
  EXPECT_EQ(loadRequest(), (Bytes{0x5F, 0x02}));
  EXPECT_EQ(rebootRequest(), (Bytes{0x5F, 0x06}));
  EXPECT_EQ(loadAddress(addr), 0x10000204u);
}

TEST(UpgradeProtocol, DataRequest_NeverExceedsOnePacket) {
  // Forty bytes exceed UPGRADE_PIECE_MAX, so only 26 are copied and the request is 2 + 26 = 28
  // bytes.
  const Bytes big(40, 1);
  EXPECT_EQ(dataRequest(big.data(), big.size()).size(), 28u);
}

// One splitting case: the image length, the block size and the chunk lengths chunkLengths should
// return.
struct Split {
  size_t length;
  uint16_t blockSize;
  std::vector<size_t> chunks;
};

class Chunks : public testing::TestWithParam<Split> {};

TEST_P(Chunks, ImageSplitsIntoBlockSizedChunks) {
  EXPECT_EQ(chunkLengths(GetParam().length, GetParam().blockSize), GetParam().chunks);
}

// The cases cover a remainder, an exact multiple, a single byte, an empty image, a zero block size
// and the largest 16-bit block, where 70000 - 65535 leaves 4465.
INSTANTIATE_TEST_SUITE_P(UpgradeProtocol, Chunks,
                         testing::Values(Split{1000, 512, {512, 488}}, Split{1024, 512, {512, 512}},
                                         Split{1, 512, {1}}, Split{0, 512, {}},
                                         Split{1000, 0, {}},  // no progress possible: nothing
                                         Split{70000, 65535, {65535, 4465}}));

TEST(UpgradeProtocol, Pieces_26ThenTheRest) {
  EXPECT_EQ(pieceLengths(60), (std::vector<size_t>{26, 26, 8}));
  EXPECT_EQ(pieceLengths(52), (std::vector<size_t>{26, 26}));
  EXPECT_EQ(pieceLengths(0), std::vector<size_t>{});
}

TEST(UpgradeProtocol, Checksum_BytesUnsignedAndWrapping) {
  const Bytes hi(3, 0xFF);
  // Three 0xFF bytes give 765 = 0x2FD only when each byte counts as unsigned.
  EXPECT_EQ(chunkChecksum(hi.data(), hi.size()), 0x2FDu) << "bytes summed as signed";
  // Starting at 0xFFFFFFFF, adding 765 wraps past 2^32 to 0x2FC.
  EXPECT_EQ(chunkChecksum(hi.data(), hi.size(), 0xFFFFFFFFu), 0x2FCu);
  // A zero length never reads the pointer, so null is accepted here.
  EXPECT_EQ(chunkChecksum(nullptr, 0), 0u);
}

// One decoder case. value holds whichever number the decoder yields, and status matters only for
// decoders that report one.
struct ReplyCase {
  const char* name;
  Bytes reply;
  aErr err;
  uint32_t value;  // load base, block size, checksum or count
  uint8_t status;
};

class InitReplies : public testing::TestWithParam<ReplyCase> {};
TEST_P(InitReplies, Decoded) {
  uint32_t base = 0;
  EXPECT_EQ(parseInitReply(GetParam().reply.data(), GetParam().reply.size(), base), GetParam().err);
  // Outputs are compared only on success, since a decoder that returns aErrPacket may leave them
  // unset.
  if (GetParam().err == aErrNone) {
    EXPECT_EQ(base, GetParam().value);
  }
}
// The lambda turns each case's name field into the test name, so the names must be valid test
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    UpgradeProtocol, InitReplies,
    testing::Values(ReplyCase{"SixBytes_Base", {0x5F, 0x00, 0x10, 0x00, 0x00, 0x01}, aErrNone, 0x10000001, 0},
                    ReplyCase{"FiveBytes_TooShort", {0x5F, 0x00, 0x10, 0x00, 0x00}, aErrPacket, 0, 0},
                    ReplyCase{"TwoBytes_TooShort", {0x5F, 0x00}, aErrPacket, 0, 0}),
    [](const auto& i) { return std::string(i.param.name); });

class PrepareReplies : public testing::TestWithParam<ReplyCase> {};
TEST_P(PrepareReplies, Decoded) {
  // 0xEE matches no expected status, so a decoder that skipped writing status fails the
  // comparison.
  uint8_t status = 0xEE;
  uint16_t size = 0;
  EXPECT_EQ(parsePrepareReply(GetParam().reply.data(), GetParam().reply.size(), status, size), GetParam().err);
  if (GetParam().err == aErrNone) {
    EXPECT_EQ(status, GetParam().status);
    // The block size is checked only for accepted replies, because a refusal does not write it.
    if (status == 0) {
      EXPECT_EQ(size, GetParam().value);
    }
  }
}
// The refused case has no size bytes yet succeeds, while an accepted reply missing its second size
// byte fails.
INSTANTIATE_TEST_SUITE_P(
    UpgradeProtocol, PrepareReplies,
    testing::Values(ReplyCase{"Accepted_BlockSize512", {0x5F, 0x07, 0x00, 0x02, 0x00}, aErrNone, 512, 0},
                    ReplyCase{"Refused_StatusWithoutSize", {0x5F, 0x07, 0x01}, aErrNone, 0, 1},
                    ReplyCase{"AcceptedWithoutSize_TooShort", {0x5F, 0x07, 0x00, 0x02}, aErrPacket, 0, 0},
                    ReplyCase{"NoStatus_TooShort", {0x5F, 0x07}, aErrPacket, 0, 0}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(UpgradeProtocol, SumDataAndStatusReplies_ShortOnesRefused) {
  uint8_t status = 0, count = 0;
  uint32_t sum = 0;
  const Bytes good{0x5F, 0x07, 0x00, 0x00, 0x00, 0x12, 0x34};
  EXPECT_EQ(parseSumReply(good.data(), good.size(), status, sum), aErrNone);
  EXPECT_EQ(sum, 0x1234u);
  // Six bytes leave the checksum one byte short, so the decoder must refuse rather than read byte
  // 6.
  EXPECT_EQ(parseSumReply(good.data(), 6, status, sum), aErrPacket) << "checksum read past the reply";
  const Bytes data{0x5F, 0x01, 25};
  EXPECT_EQ(parseDataReply(data.data(), 3, count), aErrNone);
  EXPECT_EQ(count, 25);
  // Two bytes leave no count at byte 2.
  EXPECT_EQ(parseDataReply(data.data(), 2, count), aErrPacket);
  const Bytes st{0x5F, 0x07, 0x03};
  EXPECT_EQ(parseStatusReply(st.data(), 3, status), aErrNone);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(parseStatusReply(st.data(), 2, status), aErrPacket);
}

}  // namespace
}  // namespace UpgradeProtocol
