// Base64 decoding of downloaded firmware images.
//
// The text must be the standard alphabet of RFC 4648 ("A-Z a-z 0-9 + /"),
// with "=" filling only the last group; no line breaks, blanks or NULs.
// Anything else is refused outright: a damaged image must never turn into
// bytes that someone later writes into a module.
//
// Thread safety: a Base64Decoder belongs to one thread at a time;
// base64_decode is a pure function, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Decodes text fed in pieces of any size, appending the bytes of every
// completed group to out(); holds at most one partial group of text.
class Base64Decoder {
 public:
  // Feeds the next `length` characters. Once a character was refused, the
  // rest is ignored and valid() stays false.
  void feed(const char* text, size_t length);
  // No character was refused so far.
  bool valid() const { return !bad_; }
  // Everything fed is complete Base64 text (possibly empty).
  bool complete() const { return !bad_ && quad_count_ == 0; }
  // The bytes decoded so far.
  std::vector<unsigned char>& out() { return out_; }
  const std::vector<unsigned char>& out() const { return out_; }

 private:
  uint32_t quad_ = 0;
  int quad_count_ = 0;
  int padding_ = 0;
  bool bad_ = false;
  std::vector<unsigned char> out_;
};

// Decodes a whole text; nothing when it is not complete Base64 text. An
// empty text gives no bytes.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);
