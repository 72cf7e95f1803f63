// Test support for the link engine against the module simulator: owned
// packets, a simulated module's settings, and the model query that proves a
// link carries packets both ways.
#pragma once

#include <memory>

#include "link/aLink.h"
#include "link/aPacket.h"
#include "sim/modsim/SimModule.h"
#include "sim/modsim/TcpServer.h"

namespace qvtest {

struct PacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using Packet = std::unique_ptr<aPacket, PacketDeleter>;

// The model code every simulated module in these tests reports.
constexpr uint8_t kLinkSimModel = 0x12;

inline qvsim::ModuleConfig LinkSimConfig(uint8_t address, uint32_t serial, uint32_t heartbeatMs = 0) {
  qvsim::ModuleConfig c;
  c.address = address;
  c.serial = serial;
  c.model = kLinkSimModel;
  c.heartbeat_ms = heartbeatMs;
  c.clock = qvsim::steady_ms;
  return c;
}

// Asks the module at `address` for its model over the link; 0 when no answer
// came within 2 s.
inline uint8_t QueryModel(uint32_t link, uint8_t address) {
  const uint8_t query[3] = {0x03, 0x48, 0x20};
  Packet request(aPacket_CreateWithData(address, 3, query));
  if (aLink_PutPacket(link, request.get()) != aErrNone) return 0;
  const auto isModelReply = [](const aPacket* p, const void* reference) {
    return p->address == *static_cast<const uint8_t*>(reference) && p->dataSize == 4 && p->data[0] == 0x03;
  };
  Packet reply(aLink_AwaitFirst(link, isModelReply, &address, 2000));
  return reply ? reply->data[3] : 0;
}

// A test name for each way a restarting simulated module ends its TCP
// connection.
inline const char* TcpEndingName(qvsim::TcpServer::Ending ending) {
  switch (ending) {
    case qvsim::TcpServer::Ending::Close:
      return "OrderlyClose";
    case qvsim::TcpServer::Ending::Reset:
      return "Reset";
    default:
      return "SilentRestart";
  }
}

}  // namespace qvtest
