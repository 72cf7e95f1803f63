// The steps of recovery through a processor's boot ROM, behind
// Updater::Get_Fingerprint and Updater::Recover_Firmware; apart for tests.
//
// Every step opens and closes its own serial port, HID device or module
// link; nothing stays open between steps. User messages go to the display
// passed in; details to the log. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "flows/Updater.h"
#include "platform/aError.h"

class BirdFile;

// Serial number of the running recovery loader when the module's own is not
// known.
constexpr uint32_t RECOVERY_LOADER_SERIAL = 0xACFAECEA;
// Where the recovery loader starts when the image does not say.
constexpr uint32_t RECOVERY_LOADER_START = 0x20000400;
// Connecting to the running recovery loader: attempts RECOVERY_CONNECT_RETRY_MS
// apart for as long as RECOVERY_CONNECT_TRIES attempts RECOVERY_CONNECT_PAUSE_MS
// apart would take. A loader not on the bus yet is not found at once, so the
// first attempt after it appears finds it.
constexpr int RECOVERY_CONNECT_TRIES = 15;
constexpr uint32_t RECOVERY_CONNECT_PAUSE_MS = 1000;
constexpr uint32_t RECOVERY_CONNECT_RETRY_MS = 50;
// The port name that selects the i.MX boot ROM's HID interface.
constexpr const char* RECOVERY_HID_PORT = "USB";

// Values of Updater::device_kind after a fingerprint request.
enum : uint8_t { RECOVERY_KIND_IMX = 1, RECOVERY_KIND_LPC = 2 };

// Synchronises with an LPC boot ROM on `port` and reads its device serial
// number into the fingerprint. The ROM stays synchronised for the flash
// steps. False (fingerprint untouched) when the port is not a serial device
// or nothing sensible answers.
bool _get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fingerprint);

// Starts the recovery loader of an i.MX module through its boot ROM and reads
// the fingerprint from it (word 3 - i from option 39, index i, of the system
// entity); resets the module afterwards when asked.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          uint32_t serial, const std::string& bird_file, Fingerprint& fingerprint, bool reset_after);

// Sends the image's loader blocks to an i.MX boot ROM ("USB": HID, else the
// serial port at `port`) and jumps into the loader.
//   aErrNone        loader started
//   aErrNotReady    the transport cannot be opened
//   aErrConnection  a loader block was not taken
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& image, const std::string& port);

// Start address of the recovery loader: the first loader start block when it
// holds 4 bytes (big-endian), else RECOVERY_LOADER_START.
uint32_t _recovery_loader_start(const BirdFile& image);

// Writes the (already descrambled) firmware blocks of `image` into the flash
// of the LPC boot ROM on `port`, synchronised by _get_fingerprint_lpc at the
// same `baud`, and starts the firmware (lpc::FlashFirmware).
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image, const std::string& port, uint32_t baud,
                           Fingerprint& fingerprint);

// Sends the firmware of `image` through the running i.MX recovery loader
// (serial RECOVERY_LOADER_SERIAL, or `serial`) with the ordinary firmware
// transfer, which ends with the reboot into the new firmware.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image, uint32_t serial, bool use_uei_bytes);
