// Diagnostic log of the application.
//
// Lines are written only when their package bit is active (package 0 always)
// and an output has been set; main points the output at standard error before
// anything else logs. Formats carry their own "\n"; nothing is added.
//
// Thread safety: log() may be called from any thread; each line is a single
// write on an unbuffered stream, so lines of two threads interleave only
// between lines. The mask and output are set during start-up, before any
// other thread exists, and not changed afterwards.
#pragma once

#include <cstdint>
#include <cstdio>

enum LogPackage : uint32_t {
  DEBUG_Updater = 0x00000001,
  DEBUG_History = 0x00000002,
  DEBUG_Attributes = 0x00000004,
  DEBUG_BirdFile = 0x00000008,
  DEBUG_Network = 0x00000010,
  DEBUG_ServerComm = 0x00000020,
  DEBUG_Network_LINK = 0x00000100,
  DEBUG_Network_SR = 0x00000200,
  DEBUG_Network_FIRM = 0x00000400,
  DEBUG_NXPSerial = 0x00001000,
  DEBUG_NXPSerial_E = 0x00002000,
  DEBUG_NXPSerial_SR = 0x00004000,
  DEBUG_APP = 0x00010000,
  DEBUG_iMXSerial = 0x10000000,
};

class Log {
 public:
  static constexpr const char* TIMESTAMP_FORMAT = "%Y:%m:%d:%H:%M:%S";
  static constexpr const char* SEPARATOR = " | ";

  static uint32_t package_bitmask;
  static bool timestamped;
  static FILE* fh;

  // Writes the formatted text (cut at 2047 characters) to the output when
  // `package` is 0 or shares a bit with the mask.
  static void log(unsigned package, const char* format, ...) __attribute__((format(printf, 2, 3)));

  static void SetOutput(FILE* f) { fh = f; }
  static void ActivatePackage(unsigned bits) { package_bitmask |= bits; }
  static void DeactivatePackage(unsigned bits) { package_bitmask &= ~bits; }
  static bool IsActive(unsigned package) { return package == 0 || (package & package_bitmask) != 0; }
};
