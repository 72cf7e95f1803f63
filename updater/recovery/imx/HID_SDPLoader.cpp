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
  if (!initialised_) initialised_ = hid_init() == 0;
  handle_ = hid_open(vendorId_, productId_, nullptr);
  Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle_));
  return handle_ != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
  if (handle_ == nullptr || packet.empty()) return -1;
  return hid_write(handle_, packet.data(), packet.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& data, unsigned timeout) {
  if (handle_ == nullptr) return -1;
  ssize_t appended = 0;
  for (;;) {
    unsigned char report[sdp::kHidReportBuffer];
    const int n = hid_read_timeout(handle_, report, sizeof report, static_cast<int>(timeout));
    if (n <= 0) break;
    size_t keep = static_cast<size_t>(n);
    if (report[0] == sdp::kReportHabMode && keep > sdp::kHidHabReport) keep = sdp::kHidHabReport;
    data.insert(data.end(), report, report + keep);
    appended += static_cast<ssize_t>(keep);
  }
  return appended;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& data, unsigned offset, uint32_t& value) {
  return sdp::HidResponseWord(data, offset, &value);
}
