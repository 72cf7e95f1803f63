/*
 * Decodes standard Base64 text in pieces. A 256-entry table, built at compile time, maps each
 * character to its 6-bit value, a padding mark or a refusal mark. feed packs the values into a
 * 24-bit group, which gives three bytes, or fewer after padding. base64_decode feeds the whole
 * text once and accepts it only when no group is left open.
 */
#include "serverclient/base64.h"

#include <array>

namespace {

constexpr uint8_t kNotBase64 = 0xFF;
constexpr uint8_t kPadding = 0xFE;

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kNotBase64;
  constexpr const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = i;
  table['='] = kPadding;
  return table;
}

constexpr std::array<uint8_t, 256> kTable = make_table();

}  // namespace

void Base64Decoder::feed(const char* text, size_t length) {
  if (bad_ || length == 0) return;
  const size_t start = out_.size();
  // Reserves room for every group this call can complete, including characters held from earlier
  // calls. The vector is trimmed at the end to what was actually written.
  out_.resize(start + (static_cast<size_t>(quad_count_) + length) / 4 * 3);
  unsigned char* out = out_.data() + start;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t value = kTable[static_cast<uint8_t>(text[i])];
    if (value == kPadding) {
      // Padding fills only the last two places of the last group.
      if (quad_count_ < 2) {
        bad_ = true;
        break;
      }
      ++padding_;
      // A padding place counts as a zero value so the group still shifts into position: "TWE="
      // yields the two bytes "Ma".
      quad_ <<= 6;
    } else if (value == kNotBase64 || padding_ > 0) {
      bad_ = true;
      break;
    } else {
      quad_ = (quad_ << 6) | value;
    }
    if (++quad_count_ == 4) {
      *out++ = static_cast<unsigned char>(quad_ >> 16);
      if (padding_ < 2) *out++ = static_cast<unsigned char>(quad_ >> 8);
      if (padding_ < 1) *out++ = static_cast<unsigned char>(quad_);
      quad_ = 0;
      quad_count_ = 0;
      // Nothing may follow a padded group.
      if (padding_ > 0) padding_ = 3;
    }
  }
  out_.resize(static_cast<size_t>(out - out_.data()));
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  Base64Decoder decoder;
  decoder.feed(text.data(), text.size());
  if (!decoder.complete()) return std::nullopt;
  return std::move(decoder.out());
}
