// The command line: which commands to run and the values they need.
//
// _get_params turns the argument vector into one Parameters record through a
// fixed option table (see Parameters.cpp). Every option is a word of its own
// beginning with "-"; options with an argument take the next word or an "="
// suffix ("-d 40F5849A", "-d=40F5849A"); an option may be shortened to a
// prefix that names exactly one table entry ("-OV" for "-OVERRIDE"). Words
// the table does not accept are skipped without a message; words that are not
// options are moved behind the options.
//
// Messages go through the display at error level. The record is owned by
// main and owns its strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CLI_Display;

enum COMMANDS : uint32_t {
  CMD_DISCOVER = 0x00000001,
  CMD_UPDATE = 0x00000002,
  CMD_LIST_BUILDS = 0x00000004,
  CMD_GET_BUILD = 0x00000008,
  CMD_DEVICE_INFO = 0x00000010,
  CMD_CHECK_BIRD = 0x00000020,
  CMD_FINGERPRINT = 0x00000040,
  CMD_Z = 0x00000080,
  CMD_JWT = 0x00000100,
  CMD_LIST_LOCAL_BUILDS = 0x00000200,
  CMD_HELP = 0x80000000,
};

// Every command bit but CMD_HELP: a command line without any of them only
// shows the usage.
constexpr uint32_t kAnyCommandMask = 0x000307FF;

class CommandsClass {
 public:
  void Set(uint32_t c) { bits |= c; }
  // True when any bit of `c` is set.
  bool IsSet(uint32_t c) const { return (bits & c) != 0; }
  uint32_t Bits() const { return bits; }

 private:
  uint32_t bits = 0;
};

// Transport codes: the link library's USB and TCPIP, plus recovery through a
// serial boot ROM.
constexpr uint32_t TRANSPORT_INVALID = 0;
constexpr uint32_t TRANSPORT_USB = 1;
constexpr uint32_t TRANSPORT_TCPIP = 2;
constexpr uint32_t TRANSPORT_RECOVER = 255;

// The default update server lies under a reserved domain, so an unconfigured
// tool can never reach a stranger's machine.
constexpr const char* DEFAULT_SERVER_HOST = "update.lumivard.example";
constexpr const char* DEFAULT_SERVER_URL = "http://update.lumivard.example/cgi/u";

struct Parameters {
  CommandsClass commands;
  uint32_t serial_number = 0;
  uint32_t router_serial_number = 0;
  uint32_t transport = TRANSPORT_USB;
  bool transport_given = false;
  std::string serial_port;
  uint32_t baud_rate = 115200;
  uint8_t module_address = 0;  // no option sets it
  std::string bird_file;
  std::string history_message;
  std::string build;  // decimal build number text
  bool echo = false;
  std::string server_url;
  bool n_option = false;
  std::string store_directory;
  std::string program_name;
  std::string home_directory;
  std::string log_file_mode;
  std::string log_file_name;
  bool override_model_check = false;
  bool use_uei_bytes = true;
  uint32_t log_mask = 0;
  bool log_mask_given = false;
  bool help_requested = false;
  // "-d" with a comma-separated list: the modules in the order given, each
  // once (serial_number stays 0). Empty for a single serial number.
  std::vector<uint32_t> serial_numbers;
  // "-d all": every module that discovery finds (serial_number stays 0).
  bool all_modules = false;
  // "--json": results as one JSON document on standard output; every message
  // goes to standard error.
  bool json = false;
  bool plan = false;          // "--plan": print the update's plan, touch nothing
  bool return_check = true;   // "--no-return-check" clears it
};

// True when "-d" named several modules or "all": -G and -U then run once per
// module and end with a summary.
inline bool several_modules(const Parameters& p) { return p.all_modules || !p.serial_numbers.empty(); }

// Fills `params` from the command line; returns 0 when it is usable, 1 when
// an option was rejected (each rejection prints its message). May reorder
// argv (non-option words move behind the options) and cut "=" arguments off
// their option words.
int _get_params(CLI_Display& display, int argc, char** argv, Parameters* params);
// The same with the user's home folder given (_get_params looks it up in the
// password database, else $HOME): the parse itself reads nothing from the
// system.
int _get_params_at_home(CLI_Display& display, int argc, char** argv, Parameters* params, const char* home);

// Hook run after a successful parse; checks nothing.
int _validate_params(Parameters* params);

// Releases what the record owns besides its strings (nothing).
int _release_params(Parameters* params);

// `text` read as hexadecimal (or decimal) digits. Returns 0 and leaves *end
// untouched when `end` is null, when any character is not a digit of the base,
// or when the value does not fit in 32 bits; else sets *end after the last
// digit. An empty text gives 0.
uint32_t _get_hex_arg(const char* text, char** end);
uint32_t _get_int_arg(const char* text, char** end);

// Writes the usage to standard error: the short usage, then with `full` the
// parameter and command help, with `extended` also the extended help, and
// with `full` the samples.
void _display_usage(bool extended, bool full);
