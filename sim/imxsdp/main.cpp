// imxsdp_sim: an i.MX boot ROM speaking the Serial Download Protocol on a
// pseudo-terminal.
//
//   imxsdp_sim [--baud N] [--fingerprint LOW,HIGH] [--hab open|closed]
//              [--save FILE] [--count-bytes] [--fault NAME[=VALUE]]...
//
// Prints "pty <path>" first, then one line per event ("write 0x20000000
// 2500", "jump 0x20000400"). --save writes the last image loaded when the
// program ends. Ends on SIGTERM or SIGINT.
// --count-bytes: the last line is "bytes in N out M", the bytes the ROM
// received and sent over the whole run.
// Faults: ignore-status=N, fail-complete, chatter, silent.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "sim/imxsdp/SdpRom.h"
#include "sim/common/Pty.h"

namespace {

int Usage(const char* why) {
  std::fprintf(stderr, "imxsdp_sim: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  imxsim::Config config;
  uint32_t baud = 0;
  std::string save;
  bool countBytes = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--count-bytes") {
      countBytes = true;
      continue;
    }
    if (arg == "--baud" && !value.empty()) {
      baud = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
    } else if (arg == "--fingerprint" && !value.empty()) {
      std::vector<uint32_t> w;
      if (!simcommon::ParseNumberList(value, &w) || w.size() != 2) return Usage("--fingerprint wants LOW,HIGH");
      config.fingerprintLow = w[0];
      config.fingerprintHigh = w[1];
    } else if (arg == "--hab" && (value == "open" || value == "closed")) {
      config.hab = value == "open" ? 0x56787856 : 0x12343412;
    } else if (arg == "--save" && !value.empty()) {
      save = value;

    } else if (arg == "--fault" && !value.empty()) {
      if (value == "fail-complete") config.faults.failComplete = true;
      else if (value == "chatter") config.faults.chatter = true;
      else if (value == "silent") config.faults.silent = true;
      else if (value.rfind("ignore-status=", 0) == 0) config.faults.ignoreStatus = std::atoi(value.c_str() + 14);
      else return Usage("bad --fault");
    } else {
      return Usage("unknown argument");
    }
    ++i;
  }

  // A reader of the event lines that has gone away must not end the ROM.
  std::signal(SIGPIPE, SIG_IGN);
  imxsim::SdpRom rom(config);
  imxsim::SerialSdp serial(rom);
  std::optional<simcommon::Pty> pty;
  try {
    pty.emplace();
  } catch (const std::exception& e) {
    return Usage(e.what());
  }
  simcommon::PtyByteServer server(*pty);
  server.SetRate(baud);
  std::printf("pty %s\n", pty->path().c_str());
  std::fflush(stdout);

  const int status = server.Run([&](uint8_t byte) {
    serial.Feed(byte);
    for (const auto& e : rom.TakeEvents()) std::printf("%s\n", e.c_str());
    std::fflush(stdout);
    return serial.TakeOutput();
  });
  if (countBytes) {
    std::printf("bytes in %llu out %llu\n", static_cast<unsigned long long>(server.BytesIn()),
                static_cast<unsigned long long>(server.BytesOut()));
    std::fflush(stdout);
  }
  if (!save.empty() && !rom.Images().empty()) {
    FILE* f = std::fopen(save.c_str(), "wb");
    if (f == nullptr) return 1;
    const auto& image = rom.Images().rbegin()->second;
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
  }
  return status;
}
