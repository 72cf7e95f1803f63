/*
 * Turns an argument vector into a Parameters record and prints the usage text. _get_params_at_home
 * first resets the record with set_defaults, then walks the words. It resolves each dash word
 * through find_option against kOptions, by exact text or by a unique prefix, and pairs it with an
 * "=" suffix or the next word. apply_option then stores each value, using the digit-only
 * converters for serials, builds and baud rates. A help option ends the walk at once. Otherwise
 * argv is rewritten with option words first and every other word behind them.
 */
#include "cli/Parameters.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "cli/CLI_Display.h"
#include "cli/Log.h"
#include "platform/aDirectory.h"

namespace {

// GROUP_HELP ends the parse as soon as it is met, GROUP_COMMAND entries set a command bit or the
// override flag, and GROUP_PARAMETER entries store a value.
enum Group { GROUP_HELP = 0, GROUP_COMMAND = 1, GROUP_PARAMETER = 2 };

// One table entry: its full text, how it is handled, and whether it consumes an argument (the next
// word or an "=" suffix).
struct Option {
  const char* text;
  Group group;
  bool takes_argument;
};

// Handling is keyed by the group and then by the option's letter (text[1]).
constexpr Option kOptions[] = {
    {"-B", GROUP_COMMAND, false},   {"-L", GROUP_COMMAND, false},  {"-D", GROUP_COMMAND, false},
    {"-G", GROUP_COMMAND, false},   {"-I", GROUP_COMMAND, false},  {"-U", GROUP_COMMAND, false},
    {"-OVERRIDE", GROUP_COMMAND, false},                           {"-N", GROUP_COMMAND, false},
    {"-Y", GROUP_COMMAND, false},   {"-C", GROUP_COMMAND, false},  {"-J", GROUP_COMMAND, false},
    {"-h", GROUP_HELP, false},      {"-H", GROUP_HELP, false},     {"-n", GROUP_PARAMETER, false},
    {"-X", GROUP_PARAMETER, true},  {"-Z", GROUP_PARAMETER, true}, {"-m", GROUP_PARAMETER, true},
    {"-i", GROUP_PARAMETER, true},  {"-b", GROUP_PARAMETER, true}, {"-d", GROUP_PARAMETER, true},
    {"-t", GROUP_PARAMETER, true},  {"-f", GROUP_PARAMETER, true}, {"-r", GROUP_PARAMETER, true},
    {"-s", GROUP_PARAMETER, true},  {"-o", GROUP_PARAMETER, true}, {"-e", GROUP_PARAMETER, false},
    {"-l", GROUP_PARAMETER, true},  {"-k", GROUP_PARAMETER, true}, {"-u", GROUP_PARAMETER, true},
    {"--help", GROUP_HELP, false},
    // Long options: "--" and a letter other than "h", so that every prefix
    // of "--help" keeps meaning help. Handled by their text.
    {"--json", GROUP_PARAMETER, false},
    {"--plan", GROUP_PARAMETER, false},
    {"--no-return-check", GROUP_PARAMETER, false},
};

// find_option compares these counts, so a one-hyphen word is never read as a prefix of a long
// option.
size_t leading_hyphens(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] == '-') ++n;
  return n;
}

// Exact match, else the one table text of which `name` is a proper prefix
// with the same leading hyphens and at least one letter after them.
const Option* find_option(std::string_view name) {
  for (const Option& o : kOptions) {
    if (name == o.text) return &o;
  }
  // A name made only of hyphens ("-", "--") would be a prefix of many entries, so it names
  // nothing.
  const size_t hyphens = leading_hyphens(name);
  if (hyphens == name.size()) return nullptr;
  const Option* found = nullptr;
  for (const Option& o : kOptions) {
    const std::string_view text = o.text;
    // Example: "--j" has two hyphens and is a proper prefix of "--json" alone, so it resolves
    // there. "-j" has one hyphen and matches nothing, and "-OVERRIDES" is longer than every entry.
    if (text.size() > name.size() && text.substr(0, name.size()) == name && leading_hyphens(text) == hyphens) {
      // Returning at the second match means a prefix shared by two entries names no option, rather
      // than the first one found.
      if (found != nullptr) return nullptr;  // ambiguous
      found = &o;
    }
  }
  return found;
}

// Accepts only a text made entirely of characters from `digits`. It returns 0 for a null `end`,
// for any other character (a sign, a space, a "0x" prefix), for an empty text and for a value
// above 32 bits, so 0 also stands for rejection.
uint32_t parse_digits(const char* text, char** end, const char* digits, int base) {
  if (end == nullptr) return 0;
  // strspn gives the length of the leading run of digits, so any character after it rejects the
  // text; for example, the space in "12 " does.
  if (text[std::strspn(text, digits)] != '\0') return 0;
  if (*text == '\0') return 0;
  // errno is cleared so that an ERANGE left behind by an earlier call cannot reject this value.
  errno = 0;
  char* stop = nullptr;
  const unsigned long long value = std::strtoull(text, &stop, base);
  // A value beyond 32 bits would silently name another device or build.
  if (errno == ERANGE || value > UINT32_MAX) return 0;
  *end = stop;
  return static_cast<uint32_t>(value);
}

// Pure decimal digits as a number of up to 64 bits, wrapping beyond (so
// that no typed number reads as 0 unless its low 32 bits are 0); 0 for any
// other text.
uint64_t parse_wide_digits(const char* text) {
  // Uses the same digit-only check as parse_digits but has no 32-bit limit, so a 30-digit build
  // still yields a value.
  if (*text == '\0' || text[std::strspn(text, "0123456789")] != '\0') return 0;
  uint64_t value = 0;
  bool wide = false;
  for (const char* c = text; *c != '\0'; ++c) {
    // This cannot overflow: before this step the value is below 2^33, so times ten plus one digit
    // stays far under 2^64.
    value = value * 10 + uint64_t(*c - '0');
    // Once the running value passes 32 bits, wide stays set, and bit 32 marks the result as too
    // wide. Keeping that bit does not disturb the low 32 bits, since 10·2^32 has none. Example:
    // "4294967297" passes the limit at its last digit and becomes low bits 1 plus the marker, so
    // "-b" stores "1". "4294967296" leaves low bits 0.
    if (value > UINT32_MAX) wide = true;
    // Only the low 32 bits matter; keep the marker above them.
    if (wide) value = (value & UINT32_MAX) | (uint64_t{1} << 32);
  }
  return value;
}

// "-u" takes a whole base URL, or the host:port its help names: a text
// without a scheme gets "http://", and one without a path the default path.
std::string server_url_from(const char* argument) {
  const std::string text(argument);
  // An empty text, and any text that already has a scheme, is returned unchanged.
  if (text.empty() || text.find("://") != std::string::npos) return text;
  const std::string_view defaults(DEFAULT_SERVER_URL);
  // The path is everything from the first '/' after the default URL's "://". DEFAULT_SERVER_URL
  // must contain such a slash, or substr throws std::out_of_range.
  const std::string_view path = defaults.substr(defaults.find('/', defaults.find("://") + 3));
  return "http://" + text + (text.find('/') == std::string::npos ? std::string(path) : std::string());
}

// text[1] is read only when text[0] is '0', so the one-character text "0" stops at its terminator.
bool has_hex_prefix(const char* text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

// "-d" and "-r": a serial number, with an optional "0x" prefix.
bool parse_serial(CLI_Display& display, const char* argument, uint32_t* out, const char* prefix_note,
                  const char* invalid_message) {
  // The prefix is stripped before _get_hex_arg, which accepts hex digits only. The note is logged
  // under the DEBUG_Updater package.
  if (has_hex_prefix(argument)) {
    Log::log(DEBUG_Updater, "%s", prefix_note);
    argument += 2;
  }
  char* end = nullptr;
  *out = _get_hex_arg(argument, &end);
  // 0 is returned both for a failed conversion and for the serial "0", and both are refused. The
  // message shows the text after any stripped prefix, so "0x" reports "[]".
  if (*out == 0) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, invalid_message, argument);
    return false;
  }
  return true;
}

// "-d": one serial number, a comma-separated list of them, or "all". Each
// "-d" replaces what an earlier one named.
bool parse_modules(CLI_Display& display, const char* argument, Parameters* p) {
  // Clearing all three fields first makes the last "-d" win, whatever form each one used: "-d all
  // -d 5" leaves only serial_number 5.
  p->serial_number = 0;
  p->serial_numbers.clear();
  p->all_modules = false;
  // This comparison is case-sensitive: "ALL" falls through and fails as a hex serial.
  if (std::strcmp(argument, "all") == 0) {
    p->all_modules = true;
    return true;
  }
  if (std::strchr(argument, ',') == nullptr) {
    return parse_serial(display, argument, &p->serial_number, "Discarding '0x' serial number prefix\n",
                        "Invalid serial number obtained from argument [%s]");
  }
  // In list form every item is parsed even after a failure, so each bad item gets its own message.
  bool ok = true;
  std::string_view rest(argument);
  for (;;) {
    const size_t comma = rest.find(',');
    // With no comma left, substr(0, npos) yields the last item. An empty item, from ",," or a
    // trailing comma, fails as an invalid serial reported as "[]".
    const std::string item(rest.substr(0, comma));
    uint32_t serial = 0;
    if (!parse_serial(display, item.c_str(), &serial, "Discarding '0x' serial number prefix\n",
                      "Invalid serial number obtained from argument [%s]")) {
      ok = false;
    } else if (std::find(p->serial_numbers.begin(), p->serial_numbers.end(), serial) == p->serial_numbers.end()) {
      // A repeated serial is kept only at its first position: "1,2,1" gives {1, 2}.
      p->serial_numbers.push_back(serial);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // One bad item discards the whole list, so the record never names a partial set of modules.
  if (!ok) p->serial_numbers.clear();
  return ok;
}

// Maps a command option's letter to its bit. It returns 0 for a letter with no command, such as
// 'Y' from "-Y", which apply_option then reports.
uint32_t command_bit(char letter) {
  switch (letter) {
    case 'B': return CMD_LIST_BUILDS;
    case 'L': return CMD_LIST_LOCAL_BUILDS;
    case 'D': return CMD_DISCOVER;
    case 'G': return CMD_GET_BUILD;
    case 'I': return CMD_DEVICE_INFO;
    case 'U': return CMD_UPDATE;
    case 'N': return CMD_FINGERPRINT;
    case 'C': return CMD_CHECK_BIRD;
    case 'J': return CMD_JWT;
    default: return 0;
  }
}

// Applies one recognised option with its argument (null when it takes none).
// Returns false when the option rejects its value.
bool apply_option(CLI_Display& display, const Option& option, const char* argument, Parameters* p) {
  // Entries are told apart by their second character: the letter of a short option, or '-' for
  // every long one, which are then compared by full text.
  const char letter = option.text[1];
  if (option.group == GROUP_COMMAND) {
    // 'O' is "-OVERRIDE", a command-group entry that sets a flag instead of a command bit.
    if (letter == 'O') {
      p->override_model_check = true;
      return true;
    }
    const uint32_t bit = command_bit(letter);
    if (bit == 0) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Unhandled command: [%s]", option.text);
      return false;
    }
    // Commands accumulate: "-D -U" sets both bits, and repeating a command changes nothing.
    p->commands.Set(bit);
    return true;
  }

  if (letter == '-') {
    const std::string_view text = option.text;
    if (text == "--json") p->json = true;
    if (text == "--plan") p->plan = true;
    if (text == "--no-return-check") p->return_check = false;
    return true;
  }

  // Each case below that reads `argument` belongs to an entry with takes_argument set.
  // _get_params_at_home never applies such an entry without an argument, so `argument` is not null
  // there.
  char* end = nullptr;
  switch (letter) {
    case 'd':
      return parse_modules(display, argument, p);
    case 'r':
      return parse_serial(display, argument, &p->router_serial_number,
                          "Discarding '0x' router serial number prefix\n",
                          "Invalid router serial number obtained from argument [%s]");
    case 'b': {
      // A build beyond 32 bits keeps its low 32 bits, which names no listed
      // build; only one that would become 0 (the newest) is refused here.
      const uint64_t typed = parse_wide_digits(argument);
      // Only a wide value whose low 32 bits are all 0 is refused; an empty or non-digit text gives
      // 0 from parse_wide_digits and passes this test.
      if (typed > UINT32_MAX && uint32_t(typed) == 0) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Invalid build number obtained from argument [%s]",
                        argument);
        return false;
      }
      // Up to 32 bits the text goes through _get_int_arg, so a non-digit text such as "12x" stores
      // "0" without a message. Wider values store their low 32 bits, e.g. 99999999999 gives
      // "1215752191".
      p->build = std::to_string(typed > UINT32_MAX ? uint32_t(typed) : _get_int_arg(argument, &end));
      return true;
    }
    case 'o':
      // Same conversion as the build: a non-digit text silently sets the baud rate to 0.
      p->baud_rate = _get_int_arg(argument, &end);
      return true;
    case 't':
      p->transport_given = true;
      // These are case-sensitive prefix tests: "TCPIP" and "RECOVERY" are accepted, "tcp" and
      // "RECOV" are not.
      if (std::strncmp(argument, "USB", 3) == 0) {
        p->transport = TRANSPORT_USB;
      } else if (std::strncmp(argument, "TCP", 3) == 0) {
        p->transport = TRANSPORT_TCPIP;
      } else if (std::strncmp(argument, "RECOVER", 7) == 0) {
        p->transport = TRANSPORT_RECOVER;
      } else {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER", argument);
        // transport_given stays set and the record keeps TRANSPORT_INVALID, so a rejected "-t"
        // does not fall back to the USB default.
        p->transport = TRANSPORT_INVALID;
        return false;
      }
      return true;
    case 'm':
      // True when the text starts with '1' or with lower-case "true" ("trueish" counts). Any other
      // text, including "TRUE", clears the default.
      p->use_uei_bytes = argument[0] == '1' || std::strncmp(argument, "true", 4) == 0;
      return true;
    case 'X': {
      p->log_mask_given = true;
      char* rest = nullptr;
      // Base 16 is used only with a "0x"/"0X" prefix, which strtoul skips on its own. log_mask
      // keeps only the latest "-X", while the active packages gather every fully parsed one.
      p->log_mask = static_cast<uint32_t>(std::strtoul(argument, &rest, has_hex_prefix(argument) ? 16 : 10));
      // Trailing text, such as "ab" in "12ab", prints a message but still returns true, so the
      // parse result stays 0. log_mask keeps the parsed 12 and no package is activated.
      if (*rest != '\0') {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid format for \"%s\" parameter, unprocessed characters [%s]", option.text, rest);
      } else {
        Log::ActivatePackage(p->log_mask);
      }
      return true;
    }
    // "-Z" consumes an argument but ignores its value.
    case 'Z': p->commands.Set(CMD_Z); return true;
    case 's': p->serial_port = argument; return true;
    case 'f': p->bird_file = argument; return true;
    case 'l': p->history_message = argument; return true;
    case 'k': p->log_file_name = argument; return true;
    // server_url_from completes a bare host or host:port into a full base URL.
    case 'u': p->server_url = server_url_from(argument); return true;
    case 'i': p->store_directory = argument; return true;
    case 'e': p->echo = true; return true;
    case 'n': p->n_option = true; return true;
    default: return true;
  }
}

// Resets every field the options can set, so a reused record starts from the same state.
// program_name is argv[0] after its last '/' or '\\', so "/usr/local/bin/Updater" gives "Updater".
void set_defaults(Parameters* p, const char* argv0) {
  p->log_file_name = "Updater.log";
  p->log_file_mode = "a+";
  p->serial_port.clear();
  p->bird_file.clear();
  p->history_message.clear();
  p->build.clear();
  p->store_directory.clear();
  p->baud_rate = 115200;
  p->override_model_check = false;
  p->server_url = DEFAULT_SERVER_URL;
  p->n_option = false;
  const char* base = argv0 != nullptr ? argv0 : "";
  for (const char* c = base; *c != '\0'; ++c) {
    if (*c == '/' || *c == '\\') base = c + 1;
  }
  p->program_name = base;
  p->serial_number = 0;
  p->router_serial_number = 0;
  p->transport = TRANSPORT_USB;
  p->transport_given = false;
  p->module_address = 0;
  p->echo = false;
  p->use_uei_bytes = true;
  p->log_mask = 0;
  p->log_mask_given = false;
  p->help_requested = false;
  p->serial_numbers.clear();
  p->all_modules = false;
  p->json = false;
  p->plan = false;
  p->return_check = true;
}

}  // namespace

// Accepts hex digits 'A' to 'F' in either case, but no prefix or sign; parse_serial strips any
// "0x" before calling.
uint32_t _get_hex_arg(const char* text, char** end) {
  return parse_digits(text, end, "0123456789ABCDEFabcdef", 16);
}

// Decimal digits only, so "ff" gives 0.
uint32_t _get_int_arg(const char* text, char** end) { return parse_digits(text, end, "0123456789", 10); }

// Returns 0 without checking anything, so the parse result rests on the option rejections alone.
int _validate_params(Parameters*) { return 0; }

int _release_params(Parameters*) { return 0; }

// Fetches the home folder into a fixed 2048-byte buffer and hands it to _get_params_at_home, which
// does the parse.
int _get_params(CLI_Display& display, int argc, char** argv, Parameters* params) {
  char home[2048] = "";
  aDirectory_GetHomeDirectory(home, sizeof home);
  return _get_params_at_home(display, argc, argv, params, home);
}

int _get_params_at_home(CLI_Display& display, int argc, char** argv, Parameters* params, const char* home) {
  // Defaults are set before any option is read, so an option overrides them wherever it stands on
  // the line.
  set_defaults(params, argc > 0 ? argv[0] : nullptr);
  params->home_directory = home != nullptr ? home : "";
  Log::log(DEBUG_APP, "Home directory:[%s]\n", params->home_directory.c_str());

  bool failed = false;
  std::vector<char*> options;    // option words and their arguments, in order
  std::vector<char*> set_aside;  // words that are not options

  for (int i = 1; i < argc; ++i) {
    char* word = argv[i];
    // Any word not starting with '-' is set aside unparsed and moved behind the options.
    if (word[0] != '-') {
      set_aside.push_back(word);
      continue;
    }
    // Every dash word stays in the option list, even one the table rejects, so unknown options
    // also stay ahead of the set-aside words.
    options.push_back(word);

    char* equals = std::strchr(word, '=');
    // Only the part before the first '=' is looked up: "-d=40F5849A" looks up "-d".
    const std::string_view name = equals != nullptr ? std::string_view(word, equals - word) : std::string_view(word);
    const Option* option = find_option(name);
    // A word the table does not resolve is skipped with no message and does not count as a
    // rejection.
    if (option == nullptr) continue;

    const char* argument = nullptr;
    // The '=' is overwritten with '\0' in argv itself before checking whether the option wants an
    // argument. So "-D=1" shows as "-D" afterwards but is skipped, and "-d=" passes an empty
    // argument.
    if (equals != nullptr) {
      *equals = '\0';
      if (!option->takes_argument) continue;
      argument = equals + 1;
    } else if (option->takes_argument) {
      // If the next word is missing or starts with '-', a takes-argument option is not applied,
      // and that word is read as the next option: "-d -D" sets CMD_DISCOVER and no serial.
      if (i + 1 >= argc || argv[i + 1][0] == '-') continue;
      argument = argv[++i];
      // The consumed argument follows its option in the reordered argv.
      options.push_back(argv[i]);
    }

    // Help ends the parse at once and returns 0, even after an earlier rejection. Options before
    // it stay applied, later ones are never read, and argv is not reordered.
    if (option->group == GROUP_HELP) {
      params->commands.Set(CMD_HELP);
      params->help_requested = true;
      return 0;
    }
    if (!apply_option(display, *option, argument, params)) failed = true;
  }

  // Every word from argv[1] on went into exactly one of the two lists, so this rewrites
  // argv[1..argc-1] with no gap: "stray -d=40F5849A -D" becomes "-d -D stray".
  int next = 1;
  for (char* w : options) argv[next++] = w;
  for (char* w : set_aside) argv[next++] = w;

  Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params->program_name.c_str());
  // The words are logged after the reordering and after the "=" cuts, so the log shows argv as
  // callers will see it.
  for (int i = 0; i < argc; ++i) Log::log(DEBUG_APP, "\t[%s]\n", argv[i]);

  // A rejection anywhere gives 1, even though the options after it were still applied.
  if (failed) return 1;
  return _validate_params(params);
}

namespace {

// A printf format: its one %s is the program name that _display_usage supplies.
constexpr const char* kShortUsage =
    "\nApplication Usage:\n%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n    [-d serial_num]\n"
    "    [-t transport] [-r router_serial]\n    [-s serial_port] [-o baud_rate]\n\n"
    "  Quorvanta Update and Maintenance Application\n    -H -h or --help for full usage information.\n\n";

constexpr const char* kTextB =
    "  Parameters to commands:\n"
    "     -i <lumivard_directory>  - The Lumivard directory used for storage of \n"
    "                                firmware files. [Default: ~/.lumivard ].\n"
    "     -b <build number>        - Build version of the firmware to transfer.\n"
    "                                [Default: latest version available].\n"
    "     -d <device>              - Device serial number of the device to access.\n"
    "     -t <transport type>      - communications method [USB,TCP,RECOVER].\n"
    "     -f <bird file>           - Firmware file to be transferred to device.\n"
    "     -r <router serial>       - indirect connection through router device\n"
    "     -s <serial port>         - name of serial port to use for recovery\n"
    "     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,\n"
    "                                19200, 38400, 57600, 115200, 230400)\n"
    "  Commands:\n"
    "     -B                       - list the Builds available for given device.\n"
    "\n"
    "     -L                       - list the local Builds available for given device.\n"
    "\n"
    "     -D                       - Discover devices that are currently connected.\n"
    "\n"
    "     -G                       - Get build file from the Lumivard server and\n"
    "                                store on local machine for download to device.\n"
    "                                Must specify a specific device [\"-d\" option].\n"
    "                                Default is to obtain the latest build for the\n"
    "                                given device, override with \"-b\" option.\n"
    "\n"
    "     -U                       - Update the firmware on device specified.\n"
    "                                Must specify a specific device [\"-d\" option].\n"
    "                                Default is to download the latest build for the\n"
    "                                given device, override with \"-b\" option or\n"
    "                                specify specific BIRD file using \"-f\" option.\n"
    "     -J                       - Get a JWT containing the devices software features\n"
    "     --plan                   - With -U or -G -U: print what the update would do\n"
    "                                (module, transport, build and its source, loader\n"
    "                                and firmware blocks) and exit without downloading\n"
    "                                or touching a module.\n"
    "     --no-return-check        - With -U: do not wait after the reboot for the module\n"
    "                                to come back running the new build (for modules\n"
    "                                that come back on another transport or not at all).\n"
    "     -H or -h                 - Display extended usage information.\n"
    "\n";

// Several modules in one run and output for scripts.
constexpr const char* kTextFleet =
    "  Several devices and output for scripts:\n"
    "     -d <serial>,<serial>,... - Run \"-G\" and \"-U\" for each listed device in\n"
    "                                turn and end with a summary table.\n"
    "     -d all                   - Every device that discovery finds [\"-t\"],\n"
    "                                or behind the router given with \"-r\".\n"
    "     --json                   - Print the result of -D, -B, -L, -J, -G, -U\n"
    "                                and -N as one JSON document on standard\n"
    "                                output; messages go to standard error.\n"
    "\n";

// Ends at the "-u" line; _display_usage prints the default server line right after it.
constexpr const char* kTextC1 =
    "  Extended Parameters:\n"
    "     -e                       - echoing of bytes enabled during recovery.\n"
    "\n"
    "     -m                       - Attemps to use UEIBytes for faster loading\n"
    "     -l 'log message'         - message to place in device history log\n"
    "     -k <filename>            - log messages written into given filename\n"
    "                                Default:[APP.log]\n"
    "     -u <host:port>           - The hostname and port of the update server\n";

constexpr const char* kTextC2 =
    "  Extended Commands:\n"
    "     -I                       - View stored device information.\n"
    "                                Must either use DISCOVER command [\"-D\"] or\n"
    "                                specify a specific device [\"-d\" option].\n"
    "\n"
    "     -OVERRIDE                - Override the model checks for BIRD firmware files.\n"
    "                                This option should only be used when authorized by\n"
    "                                Lumivard development engineers.\n"
    "\n"
    "     -N                       - Get fingerprint from a device, requires -s\n"
    "\n"
    "     -X <BIT_MASK>            - Bitmask for Logging\n"
    "                                DEBUG_Updater       0x00000001\n"
    "                                DEBUG_History       0x00000002\n"
    "                                DEBUG_Attributes    0x00000004\n"
    "                                DEBUG_BirdFile      0x00000008\n"
    "                                DEBUG_Network       0x00000010\n"
    "                                DEBUG_ServerComm    0x00000020\n"
    "\n"
    "                                DEBUG_Network       0x00000100\n"
    "                                DEBUG_Network_SR    0x00000200\n"
    "                                DEBUG_Network_FIRM  0x00000400\n"
    "\n"
    "                                DEBUG_NXPSerial     0x00001000\n"
    "                                DEBUG_NXPSerial_E   0x00002000\n"
    "                                DEBUG_NXPSerial_SR  0x00004000\n"
    "\n"
    "                                DEBUG_APP           0x00010000\n"
    "\n"
    "                                DEBUG_iMXSerial     0x10000000\n"
    "\n"
    "     -C                       - Check the given BIRDFILE\n"
    "\n";

constexpr const char* kTextD =
    " Sample usage:\n"
    "\n"
    "-D                             Discover all devices connected by either USB or TCPIP.\n"
    "                               Records the device information into the settings for that device.\n"
    "\n"
    "-D -t USB                      Discover all the devices connected by USB. Records the\n"
    "                               device information into the settings for that device.\n"
    "\n"
    "-D -t USB -d 0F5849A           Discover settings of the specific device (serial number 0x40F5849A)\n"
    "\n"
    "-G -d 40F5849A                 Get the latest firmware for the given device.\n"
    "                               Downloads the firmware file into the updater specific device directory.\n"
    "\n"
    "-U -d 40F5849A                 Update the firmware on the specific device.\n"
    "                               Without other options, this command will try to locate\n"
    "                               the latest firmware version to be used for updating the device.\n"
    "\n"
    "-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.\n"
    "                               Downloads the firmware file into the updater's specific\n"
    "                               device directory with the build number as the filename.\n"
    "\n"
    "-G -U -d 40F5849A              Get the latest firmware for the given device.\n"
    "                               Downloads the firmware file into the updater specific\n"
    "                               device directory. After download, update the firmware\n"
    "                               using the latest release.\n"
    "\n"
    "-U -t RECOVER -s /dev/serial   Update the firmware as described above, but uses the serial interface\n"
    "                               in communicating with the device to install the latest firmware.\n"
    "\n"
    " Sample usage for network discovery and updates:\n"
    "\n"
    "-D -r D272031D                 Discover all devices connected to the I2C Quorvanta network\n"
    "                               of the given routing device D272031D.\n"
    "\n"
    "-G -U -d 2181F0EE -r D272031D\n"
    "                               Get and Update to the latest firmware for device 2181F0EE\n"
    "                               indirectly through routing device D272031D.\n"
    "\n";

}  // namespace

// The program name is fixed to "Updater" here, not taken from a Parameters record. The default
// server line gets 32 spaces of padding (a "%32s" of an empty string) to line up with the help
// column. The other texts go through fputs, so any '%' in them is printed as it is.
void _display_usage(bool extended, bool full) {
  std::fprintf(stderr, kShortUsage, "Updater");
  if (!full) return;
  std::fputs(kTextB, stderr);
  std::fputs(kTextFleet, stderr);
  if (extended) {
    std::fputs(kTextC1, stderr);
    std::fprintf(stderr, "%32sDefault: %s:80\n", "", DEFAULT_SERVER_HOST);
    std::fputs(kTextC2, stderr);
  }
  std::fputs(kTextD, stderr);
}
