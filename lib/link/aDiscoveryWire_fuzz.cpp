// Discovery answers arrive from anyone on the network: every decoder of the
// discovery wire takes the raw datagram, and a decoded module description
// must come back out of its own encoding unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "link/aDiscoveryWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  aDiscovery_IsRequest(bytes, size);
  aDiscovery_IsProbeRequest(bytes, size);
  aDiscovery_IsBeaconRequest(bytes, size);

  linkSpec answer{};
  aDiscovery_DecodeAnswer(bytes, size, 0x0100007F, &answer);

  linkSpec spec{};
  if (aDiscovery_SpecFromWire(bytes, size, &spec)) {
    uint8_t wire[aLINKSPEC_WIRE_SIZE];
    aDiscovery_SpecToWire(&spec, wire);
    linkSpec back{};
    if (!aDiscovery_SpecFromWire(wire, sizeof wire, &back)) abort();
    uint8_t twice[aLINKSPEC_WIRE_SIZE];
    aDiscovery_SpecToWire(&back, twice);
    if (std::memcmp(wire, twice, sizeof wire) != 0) abort();
  }
  return 0;
}
