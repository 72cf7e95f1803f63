#include "serverclient/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace {

// The decoded bytes, or nothing when the decoder refused the text.
std::optional<std::string> decode(const std::string& text) {
  const auto bytes = base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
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

// Pieces of any size decode to the same bytes as the whole text, and a
// group left open is not complete.
TEST(Base64, Decoder_PiecesAgreeWithTheWholeText) {
  const std::string text = "TWFuTWFuTWE=";
  for (size_t piece = 1; piece <= text.size(); ++piece) {
    Base64Decoder decoder;
    for (size_t i = 0; i < text.size(); i += piece) {
      decoder.feed(text.data() + i, std::min(piece, text.size() - i));
      EXPECT_EQ(decoder.complete(), (i + piece) % 4 == 0 || i + piece >= text.size()) << piece << " at " << i;
    }
    EXPECT_TRUE(decoder.complete()) << piece;
    EXPECT_EQ(std::string(decoder.out().begin(), decoder.out().end()), "ManManMa") << piece;
  }
  Base64Decoder refused;
  refused.feed("TW", 2);
  refused.feed("-u", 2);
  refused.feed("TWFu", 4);
  EXPECT_FALSE(refused.valid());
  EXPECT_FALSE(refused.complete());
}

}  // namespace
