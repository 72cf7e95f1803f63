// Command line of the modsim program.
//
//   modsim (--tcp PORT | --pty)... [--node-dir DIR] [--serial HEX] [--model N]
//          [--version X.Y.Z | --version 0xWORD] [--build N] [--address N]
//          [--router N] [--heartbeat-ms N] [--name TEXT] [--option N=V]...
//          [--log FILE]
//          [--drop-replies N|all] [--delay-ms N] [--no-sync] [--mute]
//          [--garbage-after N] [--close-after N]
//          [--block-size N] [--restart-ms N] [--next-version V] [--next-build N]
//          [--silent-piece N[:T]] [--wrong-count N[:T]] [--wrong-sum N[:T]]
//          [--silent-prepare N[:T]] [--prepare-status S@N[:T]] [--silent-load]
//          [--no-load-announce] [--load-restart-ms N]
//
// The fault switches fill Faults (SimModule.h): drop the next N replies (or
// all), hold every reply N ms, ignore synchronisation, answer nothing, send
// malformed bytes once after N replies, end the connection after N replies.
//
// Contract: parse_options fills ProgramOptions from argv and returns true, or
// returns false with a one-line reason in *error. Numbers accept decimal or
// 0x hexadecimal; the serial number is always hexadecimal. Nothing is opened.
#pragma once

#include <string>

#include "sim/modsim/SimModule.h"
#include "sim/modsim/UpgradeEntity.h"

namespace qvsim {

struct ProgramOptions {
  ModuleConfig module;
  Faults faults;
  UpgradeConfig upgrade;
  UpgradeFaults upgrade_faults;
  int tcp_port = -1;  // -1: no TCP front end
  bool pty = false;
  std::string node_dir;
  std::string log_file;
};

bool parse_options(int argc, const char* const* argv, ProgramOptions* out, std::string* error);

extern const char* const kUsage;

}  // namespace qvsim
