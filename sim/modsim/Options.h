// Command line of the modsim program.
//
//   modsim (--tcp PORT | --pty)... [--node-dir DIR] [--serial HEX] [--model N]
//          [--version X.Y.Z | --version 0xWORD] [--build N] [--address N]
//          [--router N] [--heartbeat-ms N] [--name TEXT] [--option N=V]...
//          [--log FILE] [--behind ADDR:SERIAL:MODEL:VERSION:BUILD]...
//          [--bind ADDR] [--discoverable] [--link-server [--slot N]]
//          [--drop-replies N|all] [--delay-ms N] [--no-sync] [--mute]
//          [--garbage-after N] [--close-after N]
//          [--block-size N] [--restart-ms N] [--next-version V] [--next-build N]
//          [--silent-piece N[:T]] [--wrong-count N[:T]] [--wrong-sum N[:T]]
//          [--silent-prepare N[:T]] [--prepare-status S@N[:T]] [--silent-load]
//          [--no-load-announce] [--load-restart-ms N] [--restart-at N[:T]] [--lost-reboot N[:T]]
//          [--recovery-loader]
//          [--flash-out FILE] [--restart-ending close|reset|silent]
//          [--stream-rate N] [--store STORE:CAP[,CAP...]]...
//          [--short-sample N[:T]] [--slot-wrong-sum N[:T]] [--slot-silent-piece N[:T]]
//          [--factory-short N[:T]]
//
// --stream-rate is the number of stream samples per second the module sends
// while the host holds a subscription (StreamEntity.h; 0: none). --store
// gives the module a store with slots of these capacities (StorageEntities.h;
// without it, store 0 with slots of 64, 256 and 1024 bytes);
// the module always has factory data of three kinds. Their faults: the Nth
// sample one byte short, the Nth slot write piece acknowledged with a wrong
// sum or not at all, the Nth factory-data read reply cut short.
//
// The fault switches fill Faults (SimModule.h): drop the next N replies (or
// all), hold every reply N ms, ignore synchronisation, answer nothing, send
// malformed bytes once after N replies, end the connection after N replies.
//
// --behind makes the module a router with a module behind it at I2C address
// ADDR (even, not the router's own), serial number SERIAL (hexadecimal),
// model MODEL, VERSION as for --version and build number BUILD.
//
// --recovery-loader starts the upgrade entity as a loader the boot ROM
// already ran (UpgradeConfig::recovery_loader): it takes firmware blocks at
// once, with no loader to load first.
//
// --restart-ending says how the TCP front end ends a connection the module
// closes, as on a restart (TcpServer::Ending): an orderly close (the
// default), a reset, or silently, as a network stack that restarts.
//
// --flash-out names the file main writes on exit with what each module's
// upgrade entity holds (format in kUsage).
//
// --bind puts the TCP listener on that IPv4 address; --discoverable answers
// TCP/IP discovery on that address's interface; --link-server answers the
// loopback probe of link servers, in slot N or the first free one. All three
// need --tcp and run only in a private network namespace (Discovery.h).
//
// Contract: parse_options fills ProgramOptions from argv and returns true, or
// returns false with a one-line reason in *error. Numbers accept decimal or
// 0x hexadecimal; the serial number is always hexadecimal. Nothing is opened.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include <map>

#include "sim/modsim/SimModule.h"
#include "sim/modsim/StorageEntities.h"
#include "sim/modsim/StreamEntity.h"
#include "sim/modsim/TcpServer.h"
#include "sim/modsim/UpgradeEntity.h"

namespace qvsim {

struct ProgramOptions {
  ModuleConfig module;
  Faults faults;
  UpgradeConfig upgrade;
  UpgradeFaults upgrade_faults;
  int tcp_port = -1;  // -1: no TCP front end
  TcpServer::Ending tcp_ending = TcpServer::Ending::Close;
  bool pty = false;
  std::string node_dir;
  std::string log_file;
  std::string flash_out;  // written on exit; empty: none
  std::vector<ModuleConfig> behind;  // modules behind this one, if it routes
  uint32_t bind = htonl(INADDR_LOOPBACK);  // TCP listener's address, network order
  bool discoverable = false;
  bool link_server = false;
  int slot = -1;  // link-server slot; -1: the first free one
  uint32_t stream_rate = 10;  // stream samples per second while subscribed
  StreamFaults stream_faults;
  StoreEntity::Layout stores;  // store -> slot capacities
  StoreFaults store_faults;
  FactoryFaults factory_faults;
};

bool parse_options(int argc, const char* const* argv, ProgramOptions* out, std::string* error);

extern const char* const kUsage;

}  // namespace qvsim
