/*
 * Sets up a served USB link in a fixed order: the USB link, a server on it whose ownership passes
 * to the link, the server's start, a client link to its port, and finally the USB link as the
 * client's parent. Cleanup after a failure follows ownership at that point: the server alone
 * before it is attached, then the USB link, then only the client. Once everything is connected,
 * the module's address and model are learned through the client and stored on the server.
 */
#include "server/aLinkServer.h"

#include <memory>

#include "link/aLink.h"
#include "link/aPacket.h"
#include "link/aProtocol.h"
#include "platform/aTime.h"
#include "server/aServer.h"

namespace {

// Worst case when every model query times out: 5 × (1000 + 1000) + 4 × 10 = 10040 ms.
constexpr int kQueryAttempts = 5;
constexpr uint32_t kQueryPauseMs = 10;
constexpr uint32_t kQueryWaitMs = 1000;

// Frees each packet through aPacket_Destroy on every return path.
struct PacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using Packet = std::unique_ptr<aPacket, PacketDeleter>;

void sDestroyServer(void* server) {
  auto* s = static_cast<aServer*>(server);
  aServer_Destroy(&s);
}

// Any packet without data from a nonzero address counts as the address reply.
bool sAddressReply(const aPacket* p, const void*) { return p->dataSize == 0 && p->address != 0; }

// A model reply must come from the address asked, carry 4 bytes and echo the query's first byte;
// the model is byte 3.
bool sModelReply(const aPacket* p, const void* reference) {
  return p->address == *static_cast<const uint8_t*>(reference) && p->dataSize == 4 &&
         p->data[0] == aPROTOCOL_MODEL_QUERY[0];
}

// Asks the module, through the client link, for its address and model and
// tells the server both (the address even when the model query fails).
aErr sLearnModule(uint32_t client, aServer* server) {
  const uint8_t none = 0;
  Packet query(aPacket_CreateWithData(aPROTOCOL_SYNC_ADDRESS, 0, &none));
  // A send failure returns without setting the server's address or model.
  if (!query || aLink_PutPacket(client, query.get()) != aErrNone) return aErrMemory;
  Packet reply(aLink_AwaitFirst(client, sAddressReply, nullptr, kQueryWaitMs));
  aErr err = reply ? aErrNone : aErrTimeout;
  // On a time-out the address 0 is still stored.
  const uint8_t address = reply ? reply->address : 0;
  aServer_SetModuleAddress(server, address);
  uint8_t model = 0;
  if (err == aErrNone) {
    Packet modelQuery(aPacket_CreateWithData(address, 3, aPROTOCOL_MODEL_QUERY));
    if (!modelQuery || aLink_PutPacket(client, modelQuery.get()) != aErrNone) return aErrMemory;
    Packet answer(aLink_AwaitFirst(client, sModelReply, &address, kQueryWaitMs));
    if (answer) {
      model = answer->data[3];
    } else {
      err = aErrTimeout;
    }
  }
  // The model stays 0 when either query fails.
  aServer_SetModel(server, model);
  // Replies still on their way belong to nobody now.
  if (err != aErrNone) aServer_FlushFIFO(server);
  return err;
}

}  // namespace

uint32_t aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* networkInterface,
                            bool localOnly) {
  if (port == nullptr || networkInterface == nullptr) return 0;
  uint32_t usb = aLink_CreateUSB(serialNumber);
  if (usb == 0) return 0;
  aServer* server = aServer_Create(usb, *networkInterface, localOnly);
  if (server == nullptr) {
    aLink_Destroy(&usb);
    return 0;
  }
  // Until the attach succeeds the server is not owned by the link, so it must be destroyed on its
  // own.
  if (aLink_AttachServer(usb, server, sDestroyServer) != aErrNone) {
    aServer_Destroy(&server);
    aLink_Destroy(&usb);
    return 0;
  }
  // From here the USB link owns the server.
  aServer_SetSerialNumber(server, serialNumber);
  uint16_t servedPort = 0;
  uint32_t servedInterface = 0;
  if (aServer_Start(server) != aErrNone || aServer_GetPort(server, &servedPort) != aErrNone ||
      aServer_GetInterface(server, &servedInterface) != aErrNone) {
    // Destroying the USB link now also destroys its server.
    aLink_Destroy(&usb);
    return 0;
  }
  uint32_t client = aLink_CreateClient(servedInterface, servedPort, 0);
  if (client == 0) {
    aLink_Destroy(&usb);
    return 0;
  }
  if (aLink_SetParent(client, usb) != aErrNone) {
    // The parent link is not set, so each link is destroyed separately.
    aLink_Destroy(&client);
    aLink_Destroy(&usb);
    return 0;
  }
  // The client link holds the USB link now: destroying it destroys both.
  aErr err = aErrTimeout;
  // The loop stops at the first attempt that succeeds.
  for (int attempt = 0; attempt < kQueryAttempts && err != aErrNone; ++attempt) {
    if (attempt > 0) aTime_MSSleep(kQueryPauseMs);
    err = sLearnModule(client, server);
  }
  if (err != aErrNone) {
    // Destroying the client also destroys the USB link and the server.
    aLink_Destroy(&client);
    return 0;
  }
  *port = servedPort;
  *networkInterface = servedInterface;
  return client;
}
