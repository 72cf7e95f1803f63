#include "serverclient/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// The decoded bytes, or nothing when the decoder refused the text.
std::optional<std::string> decode(const std::string& text) {
  size_t length = 12345;
  unsigned char* bytes = base64_decode(text.data(), text.size(), &length);
  if (bytes == nullptr) {
    EXPECT_EQ(length, 12345u) << "length written for a refused text";
    return std::nullopt;
  }
  EXPECT_EQ(bytes[length], 0) << "no terminating zero after the bytes";
  std::string result(reinterpret_cast<char*>(bytes), length);
  std::free(bytes);
  return result;
}

TEST(Base64, ValidText_DecodesExactly) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"AAEC/f7/", std::string("\x00\x01\x02\xfd\xfe\xff", 6)},
      {"+/+/", "\xfb\xff\xbf"},
      {"TWFuTWFuTWE=", "ManManMa"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.bytes) << c.text;
}

TEST(Base64, DamagedText_Refused) {
  const char* cases[] = {
      "TWFuTW",    // length not a multiple of 4
      "TWFu\n",    // line break
      "TWFu\r",    // carriage return left on the line
      "TW u",      // blank
      "TW-u",      // URL-safe alphabet
      "TW_u",      // URL-safe alphabet
      "TW\x80u",   // byte outside ASCII
      "TW=u",      // padding inside a group
      "TQ==TWFu",  // padding before the last group
      "T===",      // three padding characters
      "====",      // nothing but padding
  };
  for (const char* text : cases) EXPECT_EQ(decode(text), std::nullopt) << text;

  const std::string with_nul("TW\0u", 4);
  EXPECT_EQ(decode(with_nul), std::nullopt);
}

TEST(Base64, NullArguments_Refused) {
  size_t length = 0;
  EXPECT_EQ(base64_decode(nullptr, 4, &length), nullptr);
  EXPECT_EQ(base64_decode("TWFu", 4, nullptr), nullptr);
}

}  // namespace
