// Arbitrary replies to the SDP reply checks of both transports.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "recovery/imx/SdpPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned offset = data[0] % 20;
  const std::vector<uint8_t> reply(data + 1, data + size);
  uint32_t w = 0;
  sdp::HidResponseWord(reply, offset, &w);
  sdp::SerialResponseWord(reply, offset, &w);
  sdp::Command c;
  sdp::ParseCommand(reply.data(), reply.size(), &c);
  return 0;
}
