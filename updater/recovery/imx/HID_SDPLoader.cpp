/*
 * Carries SDP packets to and from a boot ROM over USB HID through hidapi. init opens the device
 * once and keeps the handle until the destructor closes it and, when hid_init succeeded, shuts
 * hidapi down. Every read goes through _read, which gathers reports until a timeout or a chosen
 * report ID ends the reply. writeData drains leftover reports before each command report, so a
 * late answer is never read as the reply to the new command.
 */
#include "recovery/imx/HID_SDPLoader.h"

#include <hidapi.h>

#include "cli/Log.h"
#include "recovery/imx/SdpPacket.h"
#include "recovery/imx/SdpProtocol.h"

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId) : vendorId_(vendorId), productId_(productId) {}

HID_SDPLoader::~HID_SDPLoader() {
  if (handle_ != nullptr) hid_close(handle_);
  handle_ = nullptr;
  if (initialised_) hid_exit();
}

bool HID_SDPLoader::init() {
  if (handle_ != nullptr) return true;
  // hid_init is tried only until it succeeds; a later init after a failed open retries only the
  // open.
  if (!initialised_) initialised_ = hid_init() == 0;
  handle_ = hid_open(vendorId_, productId_, nullptr);
  Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle_));
  return handle_ != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
  if (handle_ == nullptr || packet.empty()) return -1;
  if (packet[0] == sdp::kReportCommand) {
    std::vector<uint8_t> stale;
    // Timeout 0 and no end ID take just the reports already queued and return without waiting.
    _read(stale, 0, 0);
  }
  return hid_write(handle_, packet.data(), packet.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& data, unsigned timeout) {
  return _read(data, timeout, sdp::kReportResponse);
}

ssize_t HID_SDPLoader::readModeWord(std::vector<uint8_t>& data, unsigned timeout) {
  return _read(data, timeout, sdp::kReportHabMode);
}

// Reads until no report comes within `timeout` ms or one with the ID
// `lastReport` has been appended (0: until none comes).
ssize_t HID_SDPLoader::_read(std::vector<uint8_t>& data, unsigned timeout, uint8_t lastReport) {
  if (handle_ == nullptr) return -1;
  ssize_t appended = 0;
  for (;;) {
    unsigned char report[sdp::kHidReportBuffer];
    const int n = hid_read_timeout(handle_, report, sizeof report, static_cast<int>(timeout));
    if (n <= 0) break;
    size_t keep = static_cast<size_t>(n);
    // A security-mode report is cut to kHidHabReport bytes before it is appended.
    if (report[0] == sdp::kReportHabMode && keep > sdp::kHidHabReport) keep = sdp::kHidHabReport;
    data.insert(data.end(), report, report + keep);
    appended += static_cast<ssize_t>(keep);
    if (lastReport != 0 && report[0] == lastReport) break;
  }
  return appended;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& data, unsigned offset, uint32_t& value) {
  return sdp::HidResponseWord(data, offset, &value);
}
