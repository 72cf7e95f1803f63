/*
 * Tests parse_options by running short argument lists through it and checking the ProgramOptions
 * fields it fills or the refusal it gives. The parse helper adds a program name as the first word,
 * so each test lists only the switches. Several tests reuse one ProgramOptions for two calls;
 * their later checks show that a second call starts from the defaults and does not keep values
 * from the first. The refusal test shows the error contract: every rejected line yields false and
 * a non-empty reason.
 */
#include "sim/modsim/Options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "sim/modsim/Wire.h"

namespace qvsim {
namespace {

// Takes the words by value, so putting the program name in front changes only this copy; argc
// comes from the vector's size.
bool parse(std::vector<const char*> args, ProgramOptions* o, std::string* err) {
  args.insert(args.begin(), "modsim");
  return parse_options(int(args.size()), args.data(), o, err);
}

// Covers the core identity and front-end switches in one call; the serial has no 0x prefix yet is
// read as hexadecimal, while the model's 0x12 takes the prefixed form.
TEST(Options, FullCommandLine_EveryValueTaken) {
  ProgramOptions o;
  std::string err;
  ASSERT_TRUE(parse({"--tcp", "0", "--pty", "--node-dir", "/tmp/x", "--serial", "40F5849A", "--model", "0x12",
                     "--version", "2.15.1", "--build", "300", "--address", "6", "--router", "2",
                     "--heartbeat-ms", "250", "--name", "bench", "--option", "12=4900000", "--log", "/tmp/l"},
                    &o, &err))
      << err;
  EXPECT_EQ(o.tcp_port, 0);
  EXPECT_TRUE(o.pty);
  EXPECT_EQ(o.node_dir, "/tmp/x");
  EXPECT_EQ(o.module.serial, 0x40F5849Au);
  EXPECT_EQ(o.module.model, 0x12);
  EXPECT_EQ(o.module.version, 0x2F020F01u);
  EXPECT_EQ(o.module.build, 300u);
  EXPECT_EQ(o.module.address, 6);
  EXPECT_EQ(o.module.router, 2);
  EXPECT_EQ(o.module.heartbeat_ms, 250u);
  EXPECT_EQ(o.module.name, "bench");
  EXPECT_EQ(o.module.system_values.at(12), 4900000u);
  EXPECT_EQ(o.log_file, "/tmp/l");
}

// A 0x-prefixed --version is stored word for word, while a dotted version is packed by the parser;
// the second call reuses o and so also checks that the first result is replaced.
TEST(Options, VersionBelow2_15_PackedInLegacyLayout) {
  ProgramOptions o;
  std::string err;
  ASSERT_TRUE(parse({"--pty", "--version", "2.14.7"}, &o, &err));
  EXPECT_EQ(o.module.version, 0x2E000007u);
  ASSERT_TRUE(parse({"--pty", "--version", "0x1F000003"}, &o, &err));
  EXPECT_EQ(o.module.version, 0x1F000003u);
}

TEST(Options, FaultSwitches_FillFaults) {
  ProgramOptions o;
  std::string err;
  ASSERT_TRUE(parse({"--tcp", "0", "--drop-replies", "all", "--delay-ms", "40", "--no-sync", "--mute",
                     "--garbage-after", "3", "--close-after", "0"},
                    &o, &err))
      << err;
  // The word "all" is stored as -1, the same value the N[:T] fault specs use for an unlimited
  // count.
  EXPECT_EQ(o.faults.drop_replies, -1);
  EXPECT_EQ(o.faults.delay_ms, 40u);
  EXPECT_TRUE(o.faults.ignore_sync);
  EXPECT_TRUE(o.faults.mute);
  EXPECT_EQ(o.faults.garbage_after, 3);
  EXPECT_EQ(o.faults.close_after, 0);
  // o still holds close_after 0 from the call above, so expecting -1 here shows parse_options
  // resets fields that are not given.
  ASSERT_TRUE(parse({"--tcp", "0", "--drop-replies", "2"}, &o, &err));
  EXPECT_EQ(o.faults.drop_replies, 2);
  EXPECT_EQ(o.faults.close_after, -1);
}

TEST(Options, UpgradeSwitches_FillConfigAndFaults) {
  ProgramOptions o;
  std::string err;
  // Fault specs read N[:T]: "3" means the 3rd piece once (times 1), "2:4" the 2nd piece four
  // times, "1:all" times -1, and "9@2:3" status 9 on the 2nd prepare, three times.
  ASSERT_TRUE(parse({"--tcp", "0", "--block-size", "256", "--restart-ms", "50", "--next-version", "2.15.3",
                     "--next-build", "77", "--silent-piece", "3", "--wrong-count", "2:4", "--wrong-sum", "1:all",
                     "--silent-prepare", "5", "--prepare-status", "9@2:3", "--silent-load", "--load-restart-ms",
                     "4000", "--no-load-announce", "--recovery-loader", "--flash-out", "/tmp/f"},
                    &o, &err))
      << err;
  EXPECT_EQ(o.flash_out, "/tmp/f");
  EXPECT_EQ(o.upgrade.block_size, 256);
  EXPECT_EQ(o.upgrade.restart_ms, 50u);
  EXPECT_EQ(o.upgrade.next_version, 0x2F020F03u);
  EXPECT_EQ(o.upgrade.next_build, 77u);
  EXPECT_TRUE(o.upgrade.recovery_loader);
  const UpgradeFaults& f = o.upgrade_faults;
  EXPECT_EQ(f.silent_piece.nth, 3);
  EXPECT_EQ(f.silent_piece.times, 1);
  EXPECT_EQ(f.wrong_count.times, 4);
  EXPECT_EQ(f.wrong_sum.times, -1);
  EXPECT_EQ(f.silent_prepare.nth, 5);
  EXPECT_EQ(f.prepare_status.nth, 2);
  EXPECT_EQ(f.prepare_status.times, 3);
  EXPECT_EQ(f.status, 9);
  EXPECT_TRUE(f.silent_load);
  // --no-load-announce clears a flag, so load_announce must start true.
  EXPECT_FALSE(f.load_announce);
  EXPECT_EQ(f.load_restart_ms, 4000u);
}

TEST(Options, RestartEnding_EachNameSelectsItsEnding) {
  const std::pair<const char*, TcpServer::Ending> cases[] = {{"close", TcpServer::Ending::Close},
                                                             {"reset", TcpServer::Ending::Reset},
                                                             {"silent", TcpServer::Ending::Silent}};
  for (const auto& [name, ending] : cases) {
    ProgramOptions o;
    std::string err;
    ASSERT_TRUE(parse({"--tcp", "0", "--restart-ending", name}, &o, &err)) << err;
    EXPECT_EQ(o.tcp_ending, ending) << name;
  }
  ProgramOptions plain;
  std::string err;
  ASSERT_TRUE(parse({"--tcp", "0"}, &plain, &err)) << err;
  EXPECT_EQ(plain.tcp_ending, TcpServer::Ending::Close);
}

TEST(Options, AfterReboot_EachNameSelectsWhatComesBack) {
  using After = UpgradeFaults::AfterReboot;
  const std::pair<const char*, After> cases[] = {
      {"new", After::NewFirmware}, {"old", After::OldFirmware}, {"gone", After::Gone}};
  for (const auto& [name, after] : cases) {
    ProgramOptions o;
    std::string err;
    ASSERT_TRUE(parse({"--tcp", "0", "--after-reboot", name}, &o, &err)) << err;
    EXPECT_EQ(o.upgrade_faults.after_reboot, after) << name;
  }
  ProgramOptions o;
  std::string err;
  // A word outside new, old and gone is refused rather than ignored.
  EXPECT_FALSE(parse({"--tcp", "0", "--after-reboot", "later"}, &o, &err));
}

TEST(Options, BehindModules_EachTakenWithItsValues) {
  ProgramOptions o;
  std::string err;
  // The second entry writes every field in 0x form; its serial is still read as hexadecimal, so
  // 0xBADCAFE and BADCAFE give the same value.
  ASSERT_TRUE(parse({"--tcp", "0", "--address", "2", "--behind", "6:40F5849A:0x12:2.15.1:300", "--behind",
                     "0x40:0xBADCAFE:14:0x1F000003:0"},
                    &o, &err))
      << err;
  ASSERT_EQ(o.behind.size(), 2u);
  EXPECT_EQ(o.behind[0].address, 6);
  EXPECT_EQ(o.behind[0].serial, 0x40F5849Au);
  EXPECT_EQ(o.behind[0].model, 0x12);
  EXPECT_EQ(o.behind[0].version, 0x2F020F01u);
  EXPECT_EQ(o.behind[0].build, 300u);
  EXPECT_EQ(o.behind[1].address, 0x40);
  EXPECT_EQ(o.behind[1].serial, 0x0BADCAFEu);
  EXPECT_EQ(o.behind[1].version, 0x1F000003u);
}

TEST(Options, NetworkSwitches_Taken) {
  ProgramOptions o;
  std::string err;
  ASSERT_TRUE(parse({"--tcp", "0"}, &o, &err));
  // With no --bind, the listener address is loopback in network byte order, which is why it is
  // compared with htonl and inet_addr.
  EXPECT_EQ(o.bind, htonl(INADDR_LOOPBACK));
  EXPECT_FALSE(o.discoverable || o.link_server);
  ASSERT_TRUE(parse({"--tcp", "0", "--bind", "192.0.2.2", "--discoverable", "--link-server", "--slot", "49"}, &o,
                    &err))
      << err;
  EXPECT_EQ(o.bind, inet_addr("192.0.2.2"));
  EXPECT_TRUE(o.discoverable);
  EXPECT_TRUE(o.link_server);
  EXPECT_EQ(o.slot, 49);
}

TEST(Options, ServiceSwitches_FillStoresRateAndFaults) {
  ProgramOptions o;
  std::string err;
  ASSERT_TRUE(parse({"--pty"}, &o, &err)) << err;
  // Without --store the layout is the single default store 0 with slots of 64, 256 and 1024 bytes.
  EXPECT_EQ(o.stores, (StoreEntity::Layout{{0, {64, 256, 1024}}}));
  EXPECT_EQ(o.stream_rate, 10u);
  ASSERT_TRUE(parse({"--pty", "--stream-rate", "20000", "--store", "0:30", "--store", "3:0,65535,8",
                     "--short-sample", "4", "--slot-wrong-sum", "2:all", "--slot-silent-piece", "3",
                     "--factory-short", "1:2"},
                    &o, &err))
      << err;
  EXPECT_EQ(o.stream_rate, 20000u);
  // Given stores replace the default entirely: store 0 now has only its 30-byte slot, and
  // capacities 0 and 65535 are both accepted.
  EXPECT_EQ(o.stores, (StoreEntity::Layout{{0, {30}}, {3, {0, 65535, 8}}}));
  EXPECT_EQ(o.stream_faults.short_sample.nth, 4);
  EXPECT_EQ(o.store_faults.wrong_sum.times, -1);
  EXPECT_EQ(o.store_faults.silent_piece.nth, 3);
  EXPECT_EQ(o.factory_faults.short_reply.times, 2);
}

// Every bad command line is refused with a reason.
TEST(Options, BadOptions_RefusedWithReason) {
  // The limits follow from the pairs of cases: --slot 49 is accepted above but 50 is refused,
  // store 256 and capacity 70000 are refused, and a store or behind address given twice is
  // refused.
  const std::vector<std::vector<const char*>> cases = {
      {},                              // no front end
      {"--tcp"},                        // missing port
      {"--tcp", "65536"},
      {"--tcp", "-1"},
      {"--pty", "--address", "5"},      // odd
      {"--pty", "--address", "0"},
      {"--pty", "--address", "256"},
      {"--pty", "--serial", "0"},
      {"--pty", "--serial", "140F5849A"},  // nine digits
      {"--pty", "--serial", "40F5849G"},
      {"--pty", "--version", "2.15"},
      {"--pty", "--version", "2.256.1"},
      {"--pty", "--version", "2.15.1.4"},
      {"--pty", "--model", "12x"},
      {"--pty", "--option", "9=1"},      // serial: use --serial
      {"--pty", "--option", "4=256"},    // 8-bit option
      {"--pty", "--option", "32=abc"},   // block option
      {"--tcp", "0", "--node-dir", "/tmp"},
      {"--pty", "--frobnicate"},
      {"--pty", "--drop-replies", "some"},
      {"--pty", "--close-after", "-1"},
      {"--tcp", "0", "--restart-ending", "abort"},
      {"--tcp", "0", "--restart-ending"},
      {"--pty", "--behind", "6:1:4:1.0.0"},          // no build
      {"--pty", "--behind", "5:1:4:1.0.0:1"},        // odd
      {"--pty", "--behind", "6:0:4:1.0.0:1"},        // serial 0
      {"--pty", "--behind", "6:1:4:1.0.0:1:9"},      // extra field
      {"--pty", "--behind", "6:1:256:1.0.0:1"},
      {"--pty", "--behind", "2:1:4:1.0.0:1"},        // router's own
      {"--pty", "--behind", "6:1:4:1.0.0:1", "--behind", "6:2:4:1.0.0:1"},
      {"--pty", "--discoverable"},                 // needs --tcp
      {"--pty", "--link-server"},
      {"--tcp", "0", "--bind", "0.0.0.0"},         // every address
      {"--tcp", "0", "--bind", "192.0.2"},
      {"--tcp", "0", "--link-server", "--slot", "50"},
      {"--tcp", "0", "--slot", "1"},               // no --link-server
      {"--pty", "--block-size", "0"},              // no progress
      {"--pty", "--wrong-count", "0"},             // pieces count from 1
      {"--pty", "--wrong-sum", "2:0"},
      {"--pty", "--prepare-status", "0@1"},        // 0 is success
      {"--pty", "--prepare-status", "1"},
      {"--pty", "--flash-out"},
      {"--pty", "--flash-out", ""},
      {"--pty", "--stream-rate", "-5"},
      {"--pty", "--store", "0"},                   // no capacities
      {"--pty", "--store", "0:64,"},
      {"--pty", "--store", "256:64"},
      {"--pty", "--store", "0:70000"},
      {"--pty", "--store", "1:8", "--store", "1:9"},  // store given twice
      {"--pty", "--short-sample", "0"},
      {"--pty", "--factory-short"}};
  // Each case is joined into one line for SCOPED_TRACE, so a failure names the command line that
  // was wrongly accepted or gave no reason.
  for (const auto& words : cases) {
    std::string line;
    for (const char* w : words) line += std::string(w) + " ";
    SCOPED_TRACE(line);
    ProgramOptions o;
    std::string err;
    EXPECT_FALSE(parse(words, &o, &err));
    EXPECT_FALSE(err.empty());
  }
}

}  // namespace
}  // namespace qvsim
