// SDP transport over the boot ROM's USB HID interface, through hidapi.
//
// Owns the hidapi device handle from init() until destruction, which closes
// it and shuts hidapi down. One thread at a time.
#pragma once

#include <cstdint>

#include "recovery/imx/SDPLoader.h"

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
 public:
  // The recovery flow's boot ROM identity.
  static constexpr uint16_t IMX_VENDOR_ID = 0x1FC9;
  static constexpr uint16_t IMX_PRODUCT_ID = 0x0130;

  HID_SDPLoader(uint16_t vendorId, uint16_t productId);
  ~HID_SDPLoader() override;
  HID_SDPLoader(const HID_SDPLoader&) = delete;
  HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

  // Initialises hidapi and opens the first device with the stored IDs.
  bool init() override;
  // One report; the first byte is the report ID. Negative when not open or
  // the write fails. Reports still pending when a command report (ID 1) goes
  // out answer earlier commands and are read and dropped first, so that a
  // late answer is never taken for the next one.
  ssize_t writeData(const std::vector<uint8_t>& packet) override;
  // Reads reports (65-byte buffer, `timeout` ms each) until none comes or a
  // response report (ID 4) completes the reply; appends each whole, a
  // security-mode report (ID 3) cut to 5 bytes.
  ssize_t readData(std::vector<uint8_t>& data, unsigned timeout) override;
  // As readData, complete with the security-mode report.
  ssize_t readModeWord(std::vector<uint8_t>& data, unsigned timeout) override;
  // Only a 70-byte reply has a response word (bytes 6..9 + offset).
  bool getDataFromBuffer(const std::vector<uint8_t>& data, unsigned offset, uint32_t& value) override;

 private:
  ssize_t _read(std::vector<uint8_t>& data, unsigned timeout, uint8_t lastReport);

  hid_device_* handle_ = nullptr;
  bool initialised_ = false;
  uint16_t vendorId_;
  uint16_t productId_;
};
