/*
 * Turns command-line words into ProgramOptions. parse_options starts from defaults and offers each
 * word to five group parsers in turn. A group either claims the word, fails with a message, or
 * passes it on; a word no group claims is an error. A claimed switch takes its argument by
 * advancing the shared loop index through Switch, so an argument is never read as a switch. After
 * the last word, a default store is added if none was given, and check_combinations refuses
 * switches that need one another.
 */
#include "sim/modsim/Options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/modsim/SystemEntity.h"
#include "sim/modsim/Wire.h"

namespace qvsim {

// The record format written by --flash-out is set down in this text.
const char* const kUsage =
    "usage: modsim (--tcp PORT | --pty)... [--node-dir DIR] [--serial HEX] [--model N]\n"
    "              [--version X.Y.Z] [--build N] [--address N] [--router N]\n"
    "              [--heartbeat-ms N] [--name TEXT] [--option N=V]... [--log FILE]\n"
    "              [--behind ADDR:SERIAL:MODEL:VERSION:BUILD]...\n"
    "  network:     [--bind ADDR] [--discoverable] [--link-server [--slot N]]\n"
    "  faults:      [--drop-replies N|all] [--delay-ms N] [--no-sync] [--mute]\n"
    "              [--garbage-after N] [--close-after N]\n"
    "  upgrade:     [--block-size N] [--restart-ms N] [--next-version V] [--next-build N]\n"
    "              [--recovery-loader]\n"
    "  its faults:  [--silent-piece N[:T]] [--wrong-count N[:T]] [--wrong-sum N[:T]]\n"
    "              [--silent-prepare N[:T]] [--prepare-status S@N[:T]] [--silent-load]\n"
    "              [--no-load-announce] [--load-restart-ms N] [--after-reboot new|old|gone]\n"
    "              [--restart-at N[:T]] [--lost-reboot N[:T]]\n"
    "  record:      [--flash-out FILE]\n"
    "  services:    [--stream-rate N] [--store STORE:CAP[,CAP...]]...\n"
    "  their faults: [--short-sample N[:T]] [--slot-wrong-sum N[:T]] [--slot-silent-piece N[:T]]\n"
    "              [--factory-short N[:T]]\n"
    "  restarts:    [--restart-ending close|reset|silent]\n"
    "--flash-out FILE: on exit, for each module (the tcp one and those behind it, then the pty\n"
    "  one and those behind it) the line \"module SERIAL FRONT\" (FRONT: tcp, pty or behind),\n"
    "  then the lines \"loader ADDR LENGTH\" and \"flash ADDR LENGTH\", each followed by LENGTH\n"
    "  raw bytes and a line feed: the loader image taken by load at its address, and flash from\n"
    "  the lowest to the highest written address (bytes between never written read FF).\n"
    "  SERIAL and ADDR are 8 hexadecimal digits, LENGTH decimal (0: nothing there).\n";

namespace {

bool to_number(const char* s, int base, uint64_t max, uint64_t* out) {
  // A leading sign is refused because strtoull would accept a minus and wrap it to a large value.
  // A space anywhere is refused because strtoull would skip leading blanks.
  if (!s || !*s || *s == '-' || *s == '+' || std::strchr(s, ' ')) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, base);
  // errno catches out-of-range input and *end catches any trailing character, so "12x" fails. With
  // base 0 the prefix picks the base: "0x10" gives 16, and "08" fails because 8 is not an octal
  // digit.
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
}

bool parse_version(const char* s, uint32_t* out) {
  uint64_t v;
  // A 0x word is taken directly as the packed version; strtoull with base 16 accepts the prefix
  // itself.
  if (std::strncmp(s, "0x", 2) == 0 || std::strncmp(s, "0X", 2) == 0) {
    if (!to_number(s, 16, 0xFFFFFFFFu, &v)) return false;
    *out = uint32_t(v);
    return true;
  }
  uint64_t part[3];
  std::string text(s);
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? text.find('.', pos) : text.size();
    if (dot == std::string::npos) return false;
    if (!to_number(text.substr(pos, dot - pos).c_str(), 10, 255, &part[i])) return false;
    pos = dot + 1;
  }
  *out = wire::pack_version(uint8_t(part[0]), uint8_t(part[1]), uint8_t(part[2]));
  return true;
}

// ADDR:SERIAL:MODEL:VERSION:BUILD of a module behind a router.
bool parse_behind(const char* s, ModuleConfig* c) {
  if (!s) return false;
  std::string part[5];
  const std::string text(s);
  size_t pos = 0;
  for (int i = 0; i < 5; ++i) {
    // The fifth field takes the rest of the text, so an extra colon lands in BUILD and makes it
    // fail.
    const size_t end = i < 4 ? text.find(':', pos) : text.size();
    if (end == std::string::npos) return false;
    part[i] = text.substr(pos, end - pos);
    pos = end + 1;
  }
  uint64_t address, serial, model, build;
  const std::string& sn = part[1];
  // The prefix is dropped before the length check, so only digits count toward the limit of 8:
  // 0x40F5849A and 40F5849A both pass, and nine digits do not.
  const bool prefixed = sn.size() > 2 && sn[0] == '0' && (sn[1] == 'x' || sn[1] == 'X');
  const std::string digits = prefixed ? sn.substr(2) : sn;
  // The address takes base 0 and must be even, from 2 to 254. The serial must be nonzero. Model
  // and build also take base 0.
  if (!to_number(part[0].c_str(), 0, 254, &address) || address == 0 || (address & 1) ||
      digits.size() > 8 || !to_number(digits.c_str(), 16, 0xFFFFFFFFu, &serial) || serial == 0 ||
      !to_number(part[2].c_str(), 0, 255, &model) || !parse_version(part[3].c_str(), &c->version) ||
      !to_number(part[4].c_str(), 0, 0xFFFFFFFFu, &build))
    return false;
  c->address = uint8_t(address);
  c->serial = uint32_t(serial);
  c->model = uint8_t(model);
  c->build = uint32_t(build);
  return true;
}

// "N" or "N:T" with T a count or "all".
bool parse_shot(const char* s, Shot* out) {
  if (!s) return false;
  const std::string text(s);
  const size_t colon = text.find(':');
  // T defaults to 1: "5" gives nth 5 once, "3:4" gives nth 3 four times, and "3:all" stores times
  // as -1.
  uint64_t n = 0, t = 1;
  // With no colon, substr up to npos takes the whole text.
  if (!to_number(text.substr(0, colon).c_str(), 10, 1000000, &n) || n == 0) return false;
  if (colon != std::string::npos) {
    const std::string times = text.substr(colon + 1);
    if (times == "all")
      t = 0;
    else if (!to_number(times.c_str(), 10, 1000000, &t) || t == 0)
      return false;
  }
  out->nth = int(n);
  out->times = t == 0 ? -1 : int(t);
  return true;
}

// One command-line switch being looked at, with access to its argument.
struct Switch {
  // i points at parse_options' loop index, so when arg() moves it past the argument, the loop
  // skips that word.
  const std::string& name;
  int argc;
  const char* const* argv;
  int* i;
  std::string* error;
  // The next word as this switch's argument (null when there is none).
  const char* arg() {
    // Returns null when the switch is the last word; every number and text check here refuses
    // null.
    if (*i + 1 >= argc) return nullptr;
    return argv[++*i];
  }
  bool fail(const std::string& why) {
    *error = why;
    return false;
  }
};

// Each step knows a group of switches: it returns Unknown for a switch not
// of its group, else Taken or Failed (with the reason in the switch's error).
enum class Step { Unknown, Taken, Failed };

Step done(bool ok) { return ok ? Step::Taken : Step::Failed; }

// Transports and where the program writes.
Step parse_transport(Switch& sw, ProgramOptions* o) {
  const std::string& opt = sw.name;
  uint64_t v = 0;
  if (opt == "--pty") {
    o->pty = true;
  } else if (opt == "--tcp") {
    // Port 0 is accepted, and the program then announces the port it got.
    if (!to_number(sw.arg(), 10, 65535, &v)) return done(sw.fail("--tcp needs a port 0 to 65535"));
    o->tcp_port = int(v);
  } else if (opt == "--node-dir") {
    const char* d = sw.arg();
    if (!d || !*d) return done(sw.fail("--node-dir needs a directory"));
    o->node_dir = d;
  } else if (opt == "--bind") {
    const char* s = sw.arg();
    in_addr a{};
    if (!s || inet_pton(AF_INET, s, &a) != 1 || a.s_addr == htonl(INADDR_ANY))
      return done(sw.fail("--bind needs one IPv4 address of this machine"));
    o->bind = a.s_addr;
  } else if (opt == "--discoverable") {
    o->discoverable = true;
  } else if (opt == "--link-server") {
    o->link_server = true;
  } else if (opt == "--slot") {
    if (!to_number(sw.arg(), 10, 49, &v)) return done(sw.fail("--slot needs 0 to 49"));
    o->slot = int(v);
  } else if (opt == "--flash-out" || opt == "--log") {
    const char* s = sw.arg();
    if (!s || !*s) return done(sw.fail(opt + " needs a file"));
    (opt == "--log" ? o->log_file : o->flash_out) = s;
  } else {
    return Step::Unknown;
  }
  return Step::Taken;
}

// Who the module is: identity, system values, modules behind it.
Step parse_identity(Switch& sw, ProgramOptions* o) {
  const std::string& opt = sw.name;
  uint64_t v = 0;
  if (opt == "--serial") {
    const char* s = sw.arg();
    // As in parse_behind, once 0x is dropped at most 8 hexadecimal digits may remain, and a value
    // of 0 is refused.
    if (s && (std::strncmp(s, "0x", 2) == 0 || std::strncmp(s, "0X", 2) == 0)) s += 2;
    if (!s || std::strlen(s) > 8 || !to_number(s, 16, 0xFFFFFFFFu, &v) || v == 0)
      return done(sw.fail("--serial needs 1 to 8 hexadecimal digits, not 0"));
    o->module.serial = uint32_t(v);
  } else if (opt == "--model") {
    if (!to_number(sw.arg(), 0, 255, &v)) return done(sw.fail("--model needs 0 to 255"));
    o->module.model = uint8_t(v);
  } else if (opt == "--version") {
    const char* s = sw.arg();
    if (!s || !parse_version(s, &o->module.version))
      return done(sw.fail("--version needs MAJOR.MINOR.PATCH (each 0 to 255) or a 0x packed word"));
  } else if (opt == "--build") {
    if (!to_number(sw.arg(), 0, 0xFFFFFFFFu, &v)) return done(sw.fail("--build needs a 32-bit number"));
    o->module.build = uint32_t(v);
  } else if (opt == "--address") {
    if (!to_number(sw.arg(), 0, 254, &v) || v == 0 || (v & 1))
      return done(sw.fail("--address needs an even number 2 to 254"));
    o->module.address = uint8_t(v);
  } else if (opt == "--router") {
    if (!to_number(sw.arg(), 0, 254, &v) || (v & 1)) return done(sw.fail("--router needs an even number 0 to 254"));
    o->module.router = uint8_t(v);
  } else if (opt == "--heartbeat-ms") {
    if (!to_number(sw.arg(), 0, 3600000, &v)) return done(sw.fail("--heartbeat-ms needs 0 to 3600000"));
    o->module.heartbeat_ms = uint32_t(v);
  } else if (opt == "--name") {
    const char* s = sw.arg();
    // The limit is SystemEntity::kMaxBlock, which the message states as 256.
    if (!s || std::strlen(s) > SystemEntity::kMaxBlock) return done(sw.fail("--name needs a text of at most 256 bytes"));
    o->module.name = s;
  } else if (opt == "--option") {
    const char* s = sw.arg();
    const char* eq = s ? std::strchr(s, '=') : nullptr;
    uint64_t code = 0;
    const OptionInfo* info = nullptr;
    // The code must be 0 to 63 in any base to_number accepts. info stays null when there is no '='
    // or when find_system_option does not know the code.
    if (eq && to_number(std::string(s, eq).c_str(), 0, 63, &code)) info = find_system_option(uint8_t(code));
    // Values with their own switch stay consistent with what the module
    // puts on the wire (its address, serial number...).
    static constexpr uint8_t kOwnSwitch[] = {wire::kSysModule, wire::kSysRouter, wire::kSysVersion,
                                             wire::kSysModel, wire::kSysSerialNumber, wire::kSysBuild};
    // Codes that have their own switch are refused by clearing info, which makes the check below
    // fail.
    for (uint8_t own : kOwnSwitch)
      if (info && info->option == own) info = nullptr;
    // eq + 1 is read only after info is known to be non-null, which requires eq, so a missing '='
    // never reaches it. The maximum follows the option's type: 255 for U8.
    if (!info || (info->type != ValueType::U8 && info->type != ValueType::U32) ||
        !to_number(eq + 1, 0, info->type == ValueType::U8 ? 0xFF : 0xFFFFFFFFu, &v))
      return done(sw.fail("--option needs CODE=VALUE for a numeric system option without its own switch"));
    // Giving the same code twice keeps the later value.
    o->module.system_values[uint8_t(code)] = uint32_t(v);
  } else if (opt == "--behind") {
    ModuleConfig c;
    if (!parse_behind(sw.arg(), &c))
      return done(sw.fail("--behind needs ADDR:SERIAL:MODEL:VERSION:BUILD (even address 2 to 254, hexadecimal serial)"));
    o->behind.push_back(c);
  } else {
    return Step::Unknown;
  }
  return Step::Taken;
}

// Faults of the link as a whole.
Step parse_link_faults(Switch& sw, ProgramOptions* o) {
  const std::string& opt = sw.name;
  uint64_t v = 0;
  if (opt == "--drop-replies") {
    const char* s = sw.arg();
    // "all" becomes -1, dropping every reply. A missing argument reaches to_number as null and
    // fails.
    if (s && std::strcmp(s, "all") == 0)
      o->faults.drop_replies = -1;
    else if (to_number(s, 10, 1000000, &v))
      o->faults.drop_replies = int(v);
    else
      return done(sw.fail("--drop-replies needs a count or all"));
  } else if (opt == "--delay-ms") {
    if (!to_number(sw.arg(), 0, 600000, &v)) return done(sw.fail("--delay-ms needs 0 to 600000"));
    o->faults.delay_ms = uint32_t(v);
  } else if (opt == "--no-sync") {
    o->faults.ignore_sync = true;
  } else if (opt == "--mute") {
    o->faults.mute = true;
  } else if (opt == "--garbage-after" || opt == "--close-after") {
    if (!to_number(sw.arg(), 0, 1000000, &v)) return done(sw.fail(opt + " needs a count"));
    (opt == "--garbage-after" ? o->faults.garbage_after : o->faults.close_after) = int(v);
  } else {
    return Step::Unknown;
  }
  return Step::Taken;
}

// The upgrade entity and its faults.
Step parse_upgrade(Switch& sw, ProgramOptions* o) {
  const std::string& opt = sw.name;
  uint64_t v = 0;
  if (opt == "--block-size") {
    if (!to_number(sw.arg(), 0, 0xFFFF, &v) || v == 0) return done(sw.fail("--block-size needs 1 to 65535"));
    o->upgrade.block_size = uint16_t(v);
  } else if (opt == "--restart-ms" || opt == "--load-restart-ms") {
    if (!to_number(sw.arg(), 0, 600000, &v)) return done(sw.fail(opt + " needs 0 to 600000"));
    (opt == "--restart-ms" ? o->upgrade.restart_ms : o->upgrade_faults.load_restart_ms) = uint32_t(v);
  } else if (opt == "--next-version") {
    const char* s = sw.arg();
    if (!s || !parse_version(s, &o->upgrade.next_version))
      return done(sw.fail("--next-version needs MAJOR.MINOR.PATCH or a 0x packed word"));
  } else if (opt == "--next-build") {
    if (!to_number(sw.arg(), 0, 0xFFFFFFFFu, &v)) return done(sw.fail("--next-build needs a 32-bit number"));
    o->upgrade.next_build = uint32_t(v);
  } else if (opt == "--silent-piece" || opt == "--wrong-count" || opt == "--wrong-sum" ||
             opt == "--silent-prepare" || opt == "--restart-at" || opt == "--lost-reboot") {
    // Any of the six names not matched earlier in the chain is --silent-prepare.
    Shot* shot = opt == "--silent-piece"  ? &o->upgrade_faults.silent_piece
                 : opt == "--wrong-count" ? &o->upgrade_faults.wrong_count
                 : opt == "--wrong-sum"   ? &o->upgrade_faults.wrong_sum
                 : opt == "--restart-at"  ? &o->upgrade_faults.restart_at
                 : opt == "--lost-reboot" ? &o->upgrade_faults.lost_reboot
                                          : &o->upgrade_faults.silent_prepare;
    if (!parse_shot(sw.arg(), shot)) return done(sw.fail(opt + " needs N or N:T (N from 1, T a count or all)"));
  } else if (opt == "--prepare-status") {
    const char* s = sw.arg();
    const char* at = s ? std::strchr(s, '@') : nullptr;
    // The status before '@' must be 1 to 255, and the rest is a shot: "5@2:3" sets status 5 with
    // nth 2, times 3.
    if (!at || !to_number(std::string(s, at).c_str(), 0, 255, &v) || v == 0 ||
        !parse_shot(at + 1, &o->upgrade_faults.prepare_status))
      return done(sw.fail("--prepare-status needs S@N or S@N:T (status 1 to 255)"));
    o->upgrade_faults.status = uint8_t(v);
  } else if (opt == "--restart-ending") {
    const char* s = sw.arg();
    // A missing argument becomes the empty string, which matches no ending.
    const std::string e = s ? s : "";
    if (e == "close") {
      o->tcp_ending = TcpServer::Ending::Close;
    } else if (e == "reset") {
      o->tcp_ending = TcpServer::Ending::Reset;
    } else if (e == "silent") {
      o->tcp_ending = TcpServer::Ending::Silent;
    } else {
      return done(sw.fail("--restart-ending needs close, reset or silent"));
    }
  } else if (opt == "--after-reboot") {
    const char* s = sw.arg();
    const std::string e = s ? s : "";
    if (e == "new") {
      o->upgrade_faults.after_reboot = UpgradeFaults::AfterReboot::NewFirmware;
    } else if (e == "old") {
      o->upgrade_faults.after_reboot = UpgradeFaults::AfterReboot::OldFirmware;
    } else if (e == "gone") {
      o->upgrade_faults.after_reboot = UpgradeFaults::AfterReboot::Gone;
    } else {
      return done(sw.fail("--after-reboot needs new, old or gone"));
    }
  } else if (opt == "--silent-load") {
    o->upgrade_faults.silent_load = true;
  } else if (opt == "--no-load-announce") {
    o->upgrade_faults.load_announce = false;
  } else if (opt == "--recovery-loader") {
    o->upgrade.recovery_loader = true;
  } else {
    return Step::Unknown;
  }
  return Step::Taken;
}

// STORE:CAP[,CAP...]: a store and the capacities of its slots 0, 1, ...
bool parse_store(const char* s, ProgramOptions* o) {
  if (!s) return false;
  const std::string text(s);
  const size_t colon = text.find(':');
  uint64_t store = 0, cap = 0;
  // A colon is required: "1:64,256" gives store 1 with capacities 64 and 256.
  if (colon == std::string::npos || !to_number(text.substr(0, colon).c_str(), 0, 255, &store)) return false;
  std::vector<uint16_t> caps;
  for (size_t pos = colon + 1;;) {
    const size_t comma = text.find(',', pos);
    const std::string part = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // An empty piece, as in "1:" or "1:64,,", fails here.
    if (!to_number(part.c_str(), 0, 0xFFFF, &cap)) return false;
    caps.push_back(uint16_t(cap));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // More than 256 capacities, or a store number given twice, is refused.
  if (caps.size() > 256 || o->stores.count(uint8_t(store))) return false;
  o->stores[uint8_t(store)] = caps;
  return true;
}

// Streams, store slots and factory data, with their faults.
Step parse_services(Switch& sw, ProgramOptions* o) {
  const std::string& opt = sw.name;
  uint64_t v = 0;
  if (opt == "--stream-rate") {
    if (!to_number(sw.arg(), 0, 1000000, &v)) return done(sw.fail("--stream-rate needs 0 to 1000000 samples per second"));
    o->stream_rate = uint32_t(v);
  } else if (opt == "--store") {
    if (!parse_store(sw.arg(), o))
      return done(sw.fail("--store needs STORE:CAP[,CAP...] (store 0 to 255 given once, capacities 0 to 65535)"));
  } else if (opt == "--short-sample" || opt == "--slot-wrong-sum" || opt == "--slot-silent-piece" ||
             opt == "--factory-short") {
    Shot* shot = opt == "--short-sample"     ? &o->stream_faults.short_sample
                 : opt == "--slot-wrong-sum" ? &o->store_faults.wrong_sum
                 : opt == "--slot-silent-piece" ? &o->store_faults.silent_piece
                                                : &o->factory_faults.short_reply;
    if (!parse_shot(sw.arg(), shot)) return done(sw.fail(opt + " needs N or N:T (N from 1, T a count or all)"));
  } else {
    return Step::Unknown;
  }
  return Step::Taken;
}

// Switches that only make sense together.
bool check_combinations(const ProgramOptions& o, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = why;
    return false;
  };
  // A negative tcp_port means no --tcp was given.
  if (o.tcp_port < 0 && !o.pty) return fail("give --tcp PORT or --pty");
  if (!o.node_dir.empty() && !o.pty) return fail("--node-dir needs --pty");
  // Any bind other than loopback counts as network use, as do discovery and the link server.
  const bool network = o.bind != htonl(INADDR_LOOPBACK) || o.discoverable || o.link_server;
  if (network && o.tcp_port < 0) return fail("--bind, --discoverable and --link-server need --tcp");
  // A negative slot means no --slot was given.
  if (o.slot >= 0 && !o.link_server) return fail("--slot needs --link-server");
  // Each behind address is compared with the module's own and with every earlier one. Two behind
  // modules at 6 fail on the second, and so does a behind address equal to --address.
  for (size_t i = 0; i < o.behind.size(); ++i) {
    const uint8_t a = o.behind[i].address;
    bool taken = a == o.module.address;
    for (size_t j = 0; j < i; ++j) taken = taken || o.behind[j].address == a;
    if (taken) return fail("--behind address " + std::to_string(a) + " is already taken");
  }
  return true;
}

}  // namespace

// The options are reset first, so nothing the caller held carries over into the result.
bool parse_options(int argc, const char* const* argv, ProgramOptions* o, std::string* error) {
  *o = ProgramOptions{};
  static constexpr Step (*kSteps[])(Switch&, ProgramOptions*) = {
      parse_transport, parse_identity, parse_link_faults, parse_upgrade, parse_services};
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    Switch sw{name, argc, argv, &i, error};
    Step step = Step::Unknown;
    // Stops at the first group that returns anything but Unknown.
    for (auto parse : kSteps)
      if ((step = parse(sw, o)) != Step::Unknown) break;
    if (step == Step::Failed) return false;
    if (step == Step::Unknown) {
      *error = "unknown option " + name;
      return false;
    }
  }
  // Store 0 with capacities 64, 256 and 1024 is the default only when no --store was given.
  if (o->stores.empty()) o->stores[0] = {64, 256, 1024};
  // Combinations are checked only after every word is read, so switches may come in any order.
  return check_combinations(*o, error);
}

}  // namespace qvsim
