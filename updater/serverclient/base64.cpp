#include "serverclient/base64.h"

#include <array>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPad = 0xFE;

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  constexpr const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = i;
  table['='] = kPad;
  return table;
}

constexpr std::array<uint8_t, 256> kTable = make_table();

}  // namespace

unsigned char* base64_decode(const char* text, size_t length, size_t* decoded_length) {
  if (text == nullptr || decoded_length == nullptr || length % 4 != 0) return nullptr;

  size_t padding = 0;
  if (length > 0 && text[length - 1] == '=') {
    padding = 1;
    if (text[length - 2] == '=') padding = 2;
  }
  const size_t out_length = length / 4 * 3 - padding;

  auto* out = static_cast<unsigned char*>(std::malloc(out_length + 1));
  if (out == nullptr) return nullptr;

  const auto* in = reinterpret_cast<const unsigned char*>(text);
  const size_t data_chars = length - padding;
  size_t written = 0;
  for (size_t i = 0; i < length; i += 4) {
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint8_t value = kTable[in[i + k]];
      if (value == kPad && i + k >= data_chars) value = 0;
      if (value >= 64) {
        std::free(out);
        return nullptr;
      }
      group = (group << 6) | value;
    }
    for (int shift = 16; shift >= 0 && written < out_length; shift -= 8) {
      out[written++] = static_cast<unsigned char>(group >> shift);
    }
  }
  out[out_length] = 0;
  *decoded_length = out_length;
  return out;
}
