// The firmware block's exchanges as the tool puts them on the wire, built
// with the library's own request builders, packet wire form and UEI
// byte-block packets: the plain baselines of the update benchmarks send
// them without the link, so that both sides move the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/aPacket.h"
#include "link/aUEI.h"
#include "store/BirdFile.h"
#include "upgrade/UpgradeProtocol.h"

namespace benchwire {

// One exchange: one transport write (a UEI byte block goes out pooled, all
// its packets in one write), and the first data bytes its reply must carry
// for the chunk to count as taken.
struct Exchange {
  std::vector<uint8_t> request;
  std::vector<uint8_t> reply_starts;
};

inline void AppendWireForm(std::vector<uint8_t>& out, aPacket* packet) {
  uint8_t bytes[aMAXPACKETWIREBYTES];
  const size_t n = aPacket_WireForm(packet, bytes);
  out.insert(out.end(), bytes, bytes + n);
  aPacket_Destroy(&packet);
}

inline void AppendPacket(std::vector<uint8_t>& out, uint8_t address, const UpgradeProtocol::Bytes& data) {
  AppendWireForm(out, aPacket_CreateWithData(address, uint8_t(data.size()), data.data()));
}

inline uint8_t Byte(uint32_t v, int shift) { return uint8_t(v >> shift); }

// The exchanges of `block` for the module at `address` whose loader takes
// `blockSize` bytes a chunk; UEI byte blocks when `uei`, data pieces else.
inline std::vector<Exchange> FirmwareBlock(const BirdBlock& block, bool uei, uint8_t address, size_t blockSize) {
  using namespace UpgradeProtocol;
  std::vector<Exchange> x;
  x.push_back({{}, {cmdUPGRADE, val_UPGRADE_STATUS, 0, Byte(uint32_t(blockSize), 8), Byte(uint32_t(blockSize), 0)}});
  AppendPacket(x.back().request, address, prepareRequest(block.flags, block.data));
  const uint8_t* image = block.data + 4;
  const size_t length = block.length - 4;
  const uint8_t header[3] = {cmdUPGRADE, uint8_t(val_UPGRADE_DATA_UEI | aUEI_SET), uint8_t(0 | aUEI_HOST)};
  size_t at = 0;
  for (size_t chunk : chunkLengths(length, uint16_t(blockSize))) {
    const uint8_t* data = image + at;
    if (uei) {
      // The set's reply: option with both access bits, index 0 without the
      // error bit.
      x.push_back({{}, {cmdUPGRADE, uint8_t(val_UPGRADE_DATA_UEI | aUEI_SET | aUEI_GET), 0}});
      for (size_t n = 0; n < aUEI_BlockPacketCount(chunk); ++n)
        AppendWireForm(x.back().request, aUEI_CreateBlockPacket(address, header, data, chunk, n));
    } else {
      size_t sent = 0;
      for (size_t piece : pieceLengths(chunk)) {
        x.push_back({{}, {cmdUPGRADE, val_UPGRADE_DATA, uint8_t(piece)}});
        AppendPacket(x.back().request, address, dataRequest(data + sent, piece));
        sent += piece;
      }
    }
    const uint32_t sum = chunkChecksum(data, chunk);
    x.push_back(
        {{}, {cmdUPGRADE, val_UPGRADE_STATUS, 0, Byte(sum, 24), Byte(sum, 16), Byte(sum, 8), Byte(sum, 0)}});
    AppendPacket(x.back().request, address, sumRequest());
    x.push_back({{}, {cmdUPGRADE, val_UPGRADE_STATUS, 0}});
    AppendPacket(x.back().request, address, writeRequest(uint16_t(chunk)));
    at += chunk;
  }
  return x;
}

}  // namespace benchwire
