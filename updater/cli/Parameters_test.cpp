/*
 * Tests _get_params end to end through `parse`, which prefixes a program path, builds writable
 * argv words and captures standard error for the messages. It also records argv afterwards, since
 * the parser cuts "=" arguments and reorders words. Table-driven cases cover serial numbers and
 * module lists, option lookup by exact text and prefix, help, transports, numeric conversions, the
 * log mask and the server URL. The fixture clears Log::package_bitmask around each test because
 * "-X" activates packages in that shared static mask.
 */
#include "cli/Parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/CLI_Display.h"
#include "cli/Log.h"

namespace {

// Everything one parse produces: its return value, the record, the captured messages and argv as
// it stands afterwards.
struct Parsed {
  int result = -1;
  Parameters params;
  std::string errors;
  std::vector<std::string> argv_after;
};

// Words are copied into owned char buffers because the parser writes '\0' into them and permutes
// the pointers. argv gets a terminating null like a real one.
Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/local/bin/Updater");
  std::vector<std::vector<char>> storage;
  for (auto& w : words) {
    storage.emplace_back(w.begin(), w.end());
    storage.back().push_back('\0');
  }
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  Parsed out;
  CLI_Display display;
  testing::internal::CaptureStderr();
  // This calls _get_params rather than the _at_home variant, so the home folder lookup runs as it
  // does in the program.
  out.result = _get_params(display, static_cast<int>(words.size()), argv.data(), &out.params);
  out.errors = testing::internal::GetCapturedStderr();
  // Only the first words.size() entries are read back, which leaves out the terminating null.
  for (size_t i = 0; i < words.size(); ++i) out.argv_after.emplace_back(argv[i]);
  return out;
}

class ParametersTest : public testing::Test {
 protected:
  void SetUp() override { Log::package_bitmask = 0; }
  void TearDown() override { Log::package_bitmask = 0; }
};

struct SerialCase {
  std::vector<std::string> words;
  int result;
  uint32_t serial;
  uint32_t router;
  // The expected output is compared whole, so each message and its order count.
  const char* error;  // expected stderr, "" for none
};

TEST_F(ParametersTest, SerialNumbers_ParsedOrRejectedWithTheirMessage) {
  // "0" is refused like an unparsable text, because the converter returns 0 for both. "-d" alone,
  // or followed by "-D", is simply not applied, so there is no message and the result is 0.
  const SerialCase cases[] = {
      {{"-d", "0x40F5849A"}, 0, 0x40F5849A, 0, ""},
      {{"-d", "0X40F5849A"}, 0, 0x40F5849A, 0, ""},
      {{"-d", "40f5849a"}, 0, 0x40F5849A, 0, ""},
      {{"-d=40F5849A"}, 0, 0x40F5849A, 0, ""},
      {{"-d", "40F5849G"}, 1, 0, 0, "Invalid serial number obtained from argument [40F5849G]\n"},
      {{"-d", "0"}, 1, 0, 0, "Invalid serial number obtained from argument [0]\n"},
      {{"-d", "0x"}, 1, 0, 0, "Invalid serial number obtained from argument []\n"},
      {{"-d="}, 1, 0, 0, "Invalid serial number obtained from argument []\n"},
      // Nine digits do not fit a serial number: never truncate to another device.
      {{"-d", "140F5849A"}, 1, 0, 0, "Invalid serial number obtained from argument [140F5849A]\n"},
      {{"-r", "0xD272031D"}, 0, 0, 0xD272031D, ""},
      {{"-r", "xyz"}, 1, 0, 0, "Invalid router serial number obtained from argument [xyz]\n"},
      // Both rejections are reported, the parse goes on.
      {{"-d", "G", "-r", "H"},
       1,
       0,
       0,
       "Invalid serial number obtained from argument [G]\nInvalid router serial number obtained from argument [H]\n"},
      // An argument beginning with "-" is not taken; the next word is an option.
      {{"-d", "-D"}, 0, 0, 0, ""},
      {{"-d"}, 0, 0, 0, ""},
      // Later values replace earlier ones.
      {{"-d", "1", "-d", "2"}, 0, 2, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Parsed p = parse(c.words);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.params.serial_number, c.serial);
    EXPECT_EQ(p.params.router_serial_number, c.router);
    EXPECT_EQ(p.errors, c.error);
  }
}

struct ModulesCase {
  std::vector<std::string> words;
  int result;
  uint32_t serial;
  std::vector<uint32_t> list;
  bool all;
  const char* error;
};

TEST_F(ParametersTest, ModuleLists_CommaSeparatedOrAll) {
  // Lists leave serial_number at 0 and single serials leave the list empty; several_modules must
  // agree with both fields.
  const ModulesCase cases[] = {
      {{"-d", "40F5849A,0x2181f0ee"}, 0, 0, {0x40F5849A, 0x2181F0EE}, false, ""},
      {{"-d=1,2,1"}, 0, 0, {1, 2}, false, ""},  // each module once, in the order given
      {{"-d", "all"}, 0, 0, {}, true, ""},
      {{"-d", "ALL"}, 1, 0, {}, false, "Invalid serial number obtained from argument [ALL]\n"},
      // One bad item rejects the whole list, naming each bad item.
      {{"-d", "1,,G"}, 1, 0, {}, false,
       "Invalid serial number obtained from argument []\nInvalid serial number obtained from argument [G]\n"},
      {{"-d", "1,"}, 1, 0, {}, false, "Invalid serial number obtained from argument []\n"},
      // The last "-d" counts, as for single serial numbers.
      {{"-d", "all", "-d", "5"}, 0, 5, {}, false, ""},
      {{"-d", "5", "-d", "6,7"}, 0, 0, {6, 7}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Parsed p = parse(c.words);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.params.serial_number, c.serial);
    EXPECT_EQ(p.params.serial_numbers, c.list);
    EXPECT_EQ(p.params.all_modules, c.all);
    EXPECT_EQ(several_modules(p.params), c.all || !c.list.empty());
    EXPECT_EQ(p.errors, c.error);
  }
}

TEST_F(ParametersTest, Json_TakenByPrefixWhileDoubleHyphenHStillMeansHelp) {
  // Each of these resolves by unique prefix to "--json", because no other long option begins
  // "--j".
  for (const char* word : {"--json", "--j", "--js"}) {
    Parsed p = parse({"-D", word});
    EXPECT_EQ(p.result, 0) << word;
    EXPECT_TRUE(p.params.json) << word;
  }
  // "--h" is a prefix of "--help" only, so it still requests help.
  Parsed help = parse({"--h"});
  EXPECT_TRUE(help.params.help_requested);
  EXPECT_FALSE(parse({"-D", "-j"}).params.json);  // one hyphen names no option
  EXPECT_FALSE(parse({"-D"}).params.json);
}

// The skipped argument is read as an option of its own, since the parse takes it next.
TEST_F(ParametersTest, DashDWithOptionAsArgument_StillSetsTheCommand) {
  Parsed p = parse({"-d", "-D"});
  EXPECT_TRUE(p.params.commands.IsSet(CMD_DISCOVER));
}

struct TransportCase {
  const char* word;
  int result;
  uint32_t transport;
};

// transport_given is set even when the transport is rejected, and the record then holds
// TRANSPORT_INVALID.
TEST_F(ParametersTest, Transport_PrefixTestsAreCaseSensitive) {
  const TransportCase cases[] = {
      {"USB", 0, TRANSPORT_USB},           {"TCP", 0, TRANSPORT_TCPIP},      {"TCPIP", 0, TRANSPORT_TCPIP},
      {"RECOVER", 0, TRANSPORT_RECOVER},   {"RECOVERY", 0, TRANSPORT_RECOVER}, {"tcp", 1, TRANSPORT_INVALID},
      {"RECOV", 1, TRANSPORT_INVALID},     {"", 1, TRANSPORT_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    Parsed p = parse({"-t", c.word});
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.params.transport, c.transport);
    EXPECT_TRUE(p.params.transport_given);
    if (c.result != 0) {
      EXPECT_EQ(p.errors, "Invalid transport type:[" + std::string(c.word) +
                              "]\nMust be one of the following: USB, TCPIP, RECOVER\n");
    }
  }
}

// Only the program path is given, so this checks set_defaults, with program_name taken from after
// the path's last '/'.
TEST_F(ParametersTest, Defaults_BeforeAnyOption) {
  Parsed p = parse({});
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.params.commands.Bits(), 0u);
  EXPECT_EQ(p.params.transport, TRANSPORT_USB);
  EXPECT_FALSE(p.params.transport_given);
  EXPECT_EQ(p.params.baud_rate, 115200u);
  EXPECT_EQ(p.params.server_url, "http://update.lumivard.example/cgi/u");
  EXPECT_EQ(p.params.program_name, "Updater");
  EXPECT_EQ(p.params.log_file_name, "Updater.log");
  EXPECT_EQ(p.params.log_file_mode, "a+");
  EXPECT_TRUE(p.params.use_uei_bytes);
  EXPECT_FALSE(p.params.override_model_check);
  EXPECT_EQ(p.errors, "");
}

// Every case returns 0 with no message: unknown, grouped, attached-argument and bare-hyphen words
// are skipped silently.
TEST_F(ParametersTest, OptionMatching_ExactPrefixAndInvalidWords) {
  struct Case {
    std::vector<std::string> words;
    uint32_t commands;
    bool override_check;
  };
  const Case cases[] = {
      {{"-OV"}, 0, true},
      {{"-O"}, 0, true},
      {{"-OVERRIDE"}, 0, true},
      {{"-OVERRIDES"}, 0, false},
      {{"-D=1"}, 0, false},  // no argument wanted: skipped
      {{"-DU"}, 0, false},   // no grouping
      {{"-d40F5849A"}, 0, false},
      {{"--"}, 0, false},
      {{"-"}, 0, false},
      {{"-Q"}, 0, false},
      {{"-D", "-U", "-B", "-L", "-G", "-I", "-C", "-N", "-J"},
       CMD_DISCOVER | CMD_UPDATE | CMD_LIST_BUILDS | CMD_LIST_LOCAL_BUILDS | CMD_GET_BUILD | CMD_DEVICE_INFO |
           CMD_CHECK_BIRD | CMD_FINGERPRINT | CMD_JWT,
       false},
      {{"-Z"}, 0, false},  // needs an argument
      {{"-Z", "x"}, CMD_Z, false},
      {{"stray", "-D", "words"}, CMD_DISCOVER, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Parsed p = parse(c.words);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.params.commands.Bits(), c.commands);
    EXPECT_EQ(p.params.override_model_check, c.override_check);
    EXPECT_EQ(p.errors, "");
  }
}

// The update's long options and their prefixes; "--h..." stays help and an
// "=" value on them is skipped like on any option without argument.
TEST_F(ParametersTest, UpdateLongOptions_PlanAndReturnCheck) {
  struct Case {
    std::vector<std::string> words;
    bool plan;
    bool return_check;
    bool help;
  };
  // An "=" value on these options is cut off and the word is skipped, so "--plan=1" leaves plan
  // false.
  const Case cases[] = {
      {{"-U"}, false, true, false},
      {{"-U", "--plan"}, true, true, false},
      {{"-U", "--p"}, true, true, false},
      {{"-U", "--no-return-check"}, false, false, false},
      {{"-U", "--no"}, false, false, false},
      {{"-U", "--plan=1", "--no-return-check=yes"}, false, true, false},
      {{"-U", "--plans"}, false, true, false},
      {{"--h", "--plan"}, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Parsed p = parse(c.words);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.params.plan, c.plan);
    EXPECT_EQ(p.params.return_check, c.return_check);
    EXPECT_EQ(p.params.help_requested, c.help);
    EXPECT_EQ(p.errors, "");
  }
}

// "-Y" is in the table but has no command bit. It is rejected with a message while the parse still
// applies "-D".
TEST_F(ParametersTest, UnhandledCommand_FailsWithMessage) {
  Parsed p = parse({"-Y", "-D"});
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.errors, "Unhandled command: [-Y]\n");
  EXPECT_TRUE(p.params.commands.IsSet(CMD_DISCOVER));
}

TEST_F(ParametersTest, Help_StopsTheParseAtOnce) {
  struct Case {
    std::vector<std::string> words;
    bool log_mask_given;
    uint32_t serial;
  };
  // "-X 0x1 -h" keeps what came before help. In "-d 5 -h -d 6 -Y" the later words, including the
  // rejected "-Y", are never read, so the result stays 0.
  const Case cases[] = {
      {{"-h"}, false, 0},
      {{"-H"}, false, 0},
      {{"--help"}, false, 0},
      {{"--he"}, false, 0},
      {{"-X", "0x1", "-h"}, true, 0},
      {{"-d", "5", "-h", "-d", "6", "-Y"}, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Parsed p = parse(c.words);
    EXPECT_EQ(p.result, 0);
    EXPECT_TRUE(p.params.help_requested);
    EXPECT_TRUE(p.params.commands.IsSet(CMD_HELP));
    EXPECT_EQ(p.params.log_mask_given, c.log_mask_given);
    EXPECT_EQ(p.params.serial_number, c.serial);
    EXPECT_EQ(p.errors, "");
  }
}

TEST_F(ParametersTest, ValueOptions_StoredAsGiven) {
  // "-m false" neither starts with '1' nor with "true", so it clears use_uei_bytes.
  Parsed p = parse({"-b", "99528558", "-o", "9600", "-s", "/dev/ttyUSB0", "-f", "x.bird", "-l", "msg", "-k", "log",
                    "-u", "http://127.0.0.1:9/cgi/u", "-i", "/tmp/x", "-e", "-n", "-m", "false"});
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.params.build, "99528558");
  EXPECT_EQ(p.params.baud_rate, 9600u);
  EXPECT_EQ(p.params.serial_port, "/dev/ttyUSB0");
  EXPECT_EQ(p.params.bird_file, "x.bird");
  EXPECT_EQ(p.params.history_message, "msg");
  EXPECT_EQ(p.params.log_file_name, "log");
  EXPECT_EQ(p.params.server_url, "http://127.0.0.1:9/cgi/u");
  EXPECT_EQ(p.params.store_directory, "/tmp/x");
  EXPECT_TRUE(p.params.echo);
  EXPECT_TRUE(p.params.n_option);
  EXPECT_FALSE(p.params.use_uei_bytes);
}

TEST_F(ParametersTest, NumericArguments_NonDigitsGiveZeroWithoutMessage) {
  struct Case {
    const char* build;
    const char* expected;
  };
  // "007" gives "7" because the build text is printed again from the converted number.
  for (const Case& c : {Case{"abc", "0"}, Case{"12x", "0"}, Case{"007", "7"}}) {
    SCOPED_TRACE(c.build);
    Parsed p = parse({"-b", c.build, "-o", c.build});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.params.build, c.expected);
    EXPECT_EQ(p.params.baud_rate, std::stoul(c.expected));
    EXPECT_EQ(p.errors, "");
  }
}

// A build number the user typed never becomes 0, the newest build: beyond
// 32 bits it keeps its low 32 bits, and one whose low bits are all 0 is
// refused.
TEST_F(ParametersTest, BuildBeyond32Bits_KeepsLowBitsOrIsRefused) {
  struct Case {
    const char* typed;
    int result;
    const char* build;
  };
  // 4294967295 fits and goes through _get_int_arg, 4294967297 keeps low bits 1, and 4294967296
  // would become 0, so it is refused.
  for (const Case& c : {Case{"4294967295", 0, "4294967295"}, Case{"99999999999", 0, "1215752191"},
                        Case{"4294967297", 0, "1"}, Case{"4294967296", 1, ""},
                        Case{"123456789012345678901234567890", 0, "1312754386"}}) {
    SCOPED_TRACE(c.typed);
    Parsed p = parse({"-b", c.typed});
    EXPECT_EQ(p.result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(p.params.build, c.build);
    } else {
      EXPECT_NE(p.errors.find("Invalid build number"), std::string::npos) << p.errors;
    }
  }
}

TEST_F(ParametersTest, ServerGivenAsHostAndPort_GetsDefaultSchemeAndPath) {
  // A bare host:port gains the scheme and the default path, a host with its own path gains only
  // the scheme, and a full URL is kept.
  for (auto [typed, url] : std::vector<std::pair<const char*, const char*>>{
           {"127.0.0.1:8080", "http://127.0.0.1:8080/cgi/u"},
           {"updates.example:81/other/path", "http://updates.example:81/other/path"},
           {"https://updates.example/cgi/u", "https://updates.example/cgi/u"},
           {"http://127.0.0.1:9/x", "http://127.0.0.1:9/x"}}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(parse({"-u", typed}).params.server_url, url);
  }
}

TEST_F(ParametersTest, UeiBytesFlag) {
  for (auto [word, expected] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"true", true}, {"trueish", true}, {"0", false}, {"TRUE", false}, {"yes", false}}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(parse({"-m", word}).params.use_uei_bytes, expected);
  }
}

TEST_F(ParametersTest, LogMask_ActivatesOnlyWhenFullyParsed) {
  // Both "-X" options apply: 0x10000 through base 16 and 32 in decimal, gathered into the active
  // mask. log_mask keeps only the last value.
  Parsed hex = parse({"-X", "0x10000", "-X", "32"});
  EXPECT_EQ(hex.result, 0);
  EXPECT_EQ(Log::package_bitmask, 0x10020u);  // several -X accumulate
  EXPECT_EQ(hex.params.log_mask, 32u);

  Log::package_bitmask = 0;
  // The trailing "ab" is reported, but the result is still 0 and no package is activated.
  Parsed bad = parse({"-X", "12ab"});
  EXPECT_EQ(bad.result, 0);
  EXPECT_TRUE(bad.params.log_mask_given);
  EXPECT_EQ(bad.params.log_mask, 12u);
  EXPECT_EQ(Log::package_bitmask, 0u);
  EXPECT_EQ(bad.errors, "Invalid format for \"-X\" parameter, unprocessed characters [ab]\n");
}

TEST_F(ParametersTest, ParameterLog_ShowsWordsAfterReordering) {
  // The log is sent to stderr so that parse's capture collects the parameter log with the
  // messages.
  Log::SetOutput(stderr);
  Log::ActivatePackage(DEBUG_APP);
  Parsed p = parse({"stray", "-d=40F5849A", "-D"});
  Log::SetOutput(nullptr);
  // The "=" cut leaves "-d"; option words come first and the set-aside "stray" comes last.
  EXPECT_EQ(p.argv_after, (std::vector<std::string>{"/usr/local/bin/Updater", "-d", "-D", "stray"}));
  EXPECT_NE(p.errors.find("\nApplication parameters:[Updater]\n\t[/usr/local/bin/Updater]\n\t[-d]\n\t[-D]\n\t[stray]\n"),
            std::string::npos)
      << p.errors;
}

TEST(ArgConversions, HexAndIntDigitsOnly) {
  struct Case {
    const char* text;
    uint32_t hex;
    uint32_t dec;
  };
  // "12 " and "-1" are rejected for their non-digit characters, "ff" is not decimal, and FFFFFFFF
  // is the largest value that fits.
  const Case cases[] = {
      {"", 0, 0}, {"10", 0x10, 10}, {"ff", 0xFF, 0}, {"12 ", 0, 0}, {"-1", 0, 0}, {"FFFFFFFF", 0xFFFFFFFF, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char* end = nullptr;
    EXPECT_EQ(_get_hex_arg(c.text, &end), c.hex);
    EXPECT_EQ(_get_int_arg(c.text, &end), c.dec);
    // A null `end` always gives 0, whatever the text.
    EXPECT_EQ(_get_hex_arg(c.text, nullptr), 0u);
  }
}

}  // namespace
