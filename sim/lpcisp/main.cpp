// lpcisp_sim: an LPC17xx boot ROM in ISP mode on a pseudo-terminal.
//
//   lpcisp_sim [--baud N] [--serial W0,W1,W2,W3] [--flash-in FILE] [--flash-out FILE]
//              [--events FILE] [--count-bytes] [--fault NAME[=VALUE]]...
//
// Prints "pty <path>" first, then one line per event ("sync 14746",
// "erase 0 29", "copy ...", "write ...", "go 0x00000000"), to standard output
// or, with --events, appended to FILE (for callers that read only the first
// line). Ends on SIGTERM or SIGINT, writing the flash image to --flash-out
// when given. With --count-bytes the last event line is "bytes in N out M":
// the bytes the ROM received and sent over the whole run.
// Faults: resend-writes=N, corrupt-reads=N, no-echo, lose-echo=N, lose-echo-cr=N,
// corrupt-echo=N, error=LETTER:CODE[:TIMES], garbage=N, silent-after=N.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "sim/lpcisp/IspRom.h"
#include "sim/common/Pty.h"

namespace {

int Usage(const char* why) {
  std::fprintf(stderr, "lpcisp_sim: %s\n", why);
  return 2;
}

bool ApplyFault(const std::string& text, lpcsim::Faults& f) {
  const size_t eq = text.find('=');
  const std::string name = text.substr(0, eq);
  const std::string value = eq == std::string::npos ? "" : text.substr(eq + 1);
  auto number = [&](long* out) {
    char* end = nullptr;
    *out = std::strtol(value.c_str(), &end, 0);
    return !value.empty() && *end == '\0';
  };
  long n = 0;
  if (name == "no-echo") return f.noEcho = true;
  if (name == "resend-writes" && number(&n)) return f.resendWrites = static_cast<int>(n), true;
  if (name == "corrupt-reads" && number(&n)) return f.corruptReads = static_cast<int>(n), true;
  if (name == "lose-echo" && number(&n)) return f.loseEcho = static_cast<int>(n), true;
  if (name == "lose-echo-cr" && number(&n)) return f.loseEchoCr = static_cast<int>(n), true;
  if (name == "corrupt-echo" && number(&n)) return f.corruptEcho = static_cast<int>(n), true;
  if (name == "garbage" && number(&n)) return f.garbageReplies = static_cast<int>(n), true;
  if (name == "silent-after" && number(&n)) return f.silentAfter = n, true;
  if (name == "error" && value.size() >= 3 && value[1] == ':') {
    f.errorCommand = value[0];
    char* end = nullptr;
    f.errorCode = static_cast<int>(std::strtol(value.c_str() + 2, &end, 10));
    f.errorTimes = 1;
    if (*end == ':') f.errorTimes = static_cast<int>(std::strtol(end + 1, &end, 10));
    return *end == '\0';
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  lpcsim::Config config;
  uint32_t baud = 0;
  std::string flashIn, flashOut, eventsPath;
  bool countBytes = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--baud" && value) {
      baud = static_cast<uint32_t>(std::strtoul(value, nullptr, 0));
      ++i;
    } else if (arg == "--serial" && value) {
      std::vector<uint32_t> words;
      if (!simcommon::ParseNumberList(value, &words) || words.size() != 4) return Usage("--serial wants four numbers");
      for (int k = 0; k < 4; ++k) config.serial[k] = words[k];
      ++i;
    } else if (arg == "--flash-in" && value) {
      flashIn = value;
      ++i;
    } else if (arg == "--flash-out" && value) {
      flashOut = value;
      ++i;
    } else if (arg == "--events" && value) {
      eventsPath = value;
      ++i;
    } else if (arg == "--count-bytes") {
      countBytes = true;
    } else if (arg == "--fault" && value) {
      if (!ApplyFault(value, config.faults)) return Usage("bad --fault");
      ++i;
    } else {
      return Usage("unknown argument");
    }
  }

  lpcsim::IspRom rom(config);
  if (!flashIn.empty()) {
    FILE* f = std::fopen(flashIn.c_str(), "rb");
    if (f == nullptr) return Usage("cannot read --flash-in");
    std::fread(rom.MutableFlash().data(), 1, rom.MutableFlash().size(), f);
    std::fclose(f);
  }

  // A reader that has gone away must not end the ROM.
  std::signal(SIGPIPE, SIG_IGN);
  FILE* events = stdout;
  if (!eventsPath.empty() && (events = std::fopen(eventsPath.c_str(), "a")) == nullptr) {
    return Usage("cannot open --events");
  }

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
    rom.Feed(byte);
    for (const auto& e : rom.TakeEvents()) std::fprintf(events, "%s\n", e.c_str());
    std::fflush(events);
    return rom.TakeOutput();
  });

  if (countBytes) {
    std::fprintf(events, "bytes in %llu out %llu\n", static_cast<unsigned long long>(server.BytesIn()),
                 static_cast<unsigned long long>(server.BytesOut()));
    std::fflush(events);
  }
  if (events != stdout) std::fclose(events);
  if (!flashOut.empty()) {
    FILE* f = std::fopen(flashOut.c_str(), "wb");
    if (f == nullptr) return 1;
    std::fwrite(rom.Flash().data(), 1, rom.Flash().size(), f);
    std::fclose(f);
  }
  return status;
}
