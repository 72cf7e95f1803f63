/*
 * Computes SHA-256 digests of byte streams and files, and writes and reads checksum lines. Update
 * gathers input into 64-byte blocks and hands each full block to compress, which mixes it into the
 * eight-word state. Finish pads the message with its bit count, writes the state out big-endian
 * and resets the hasher for reuse. Sha256_File streams a file through in kFilePiece chunks and
 * returns the digest as lowercase hex.
 */
#include "store/Sha256.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// One constant is added per round of compress, in order.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The state every hash starts from, and which Finish restores.
constexpr std::array<uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31: at 0 the left shift by 32 is undefined; every call here uses 2 to 25.
constexpr uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

Sha256::Sha256() : state_(kInitial), block_{} {}

void Sha256::compress(const uint8_t* block) {
  uint32_t w[64];
  // Words are read big-endian: bytes 01 02 03 04 give 0x01020304.
  for (int i = 0; i < 16; ++i) {
    w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 | uint32_t(block[4 * i + 2]) << 8 |
           uint32_t(block[4 * i + 3]);
  }
  // Extends the 16 block words to 64, each one built from four earlier words.
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding the round result to the previous state, rather than replacing it, chains each block
  // onto the ones before it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

void Sha256::Update(const uint8_t* bytes, size_t length) {
  total_ += length;
  while (length > 0) {
    // A whole block that arrives while nothing is buffered is compressed in place, with no copy.
    if (filled_ == 0 && length >= block_.size()) {
      compress(bytes);
      bytes += block_.size();
      length -= block_.size();
      continue;
    }
    const size_t take = std::min(length, block_.size() - filled_);
    std::copy(bytes, bytes + take, block_.begin() + std::ptrdiff_t(filled_));
    filled_ += take;
    bytes += take;
    length -= take;
    if (filled_ == block_.size()) {
      compress(block_.data());
      filled_ = 0;
    }
  }
}

Sha256::Digest Sha256::Finish() {
  // Taken before the padding's own Update raises total_.
  const uint64_t bits = total_ * 8;
  // One 0x80 byte, zeros up to 56 bytes into a block, then the bit count.
  uint8_t pad[72] = {0x80};
  // The 0x80 byte counts among these bytes. With filled_ 10, 46 plus 8 bytes fill the block; with
  // filled_ 60, 68 bytes finish it and fill one more. The most, at filled_ 56, is 72: the size of
  // pad.
  const size_t zeros = (filled_ < 56 ? 56 - filled_ : 120 - filled_);
  for (int i = 0; i < 8; ++i) pad[zeros + size_t(i)] = uint8_t(bits >> (56 - 8 * i));
  Update(pad, zeros + 8);
  Digest digest;
  for (size_t i = 0; i < 8; ++i) {
    digest[4 * i] = uint8_t(state_[i] >> 24);
    digest[4 * i + 1] = uint8_t(state_[i] >> 16);
    digest[4 * i + 2] = uint8_t(state_[i] >> 8);
    digest[4 * i + 3] = uint8_t(state_[i]);
  }
  // Without this reset, a second Finish or further Update would continue the finished hash.
  state_ = kInitial;
  filled_ = 0;
  total_ = 0;
  return digest;
}

std::string Sha256::Hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (const uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

Result<std::string> Sha256_File(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return Failure{"Cannot read " + path};
  std::vector<uint8_t> piece(kFilePiece);
  Sha256 hash;
  for (;;) {
    // A read shorter than the piece means end of file or an error; ferror below tells them apart.
    // An empty file gives the digest of no bytes.
    const size_t got = std::fread(piece.data(), 1, piece.size(), file.get());
    hash.Update(piece.data(), got);
    if (got < piece.size()) break;
  }
  if (std::ferror(file.get())) return Failure{"Cannot read " + path};
  return Sha256::Hex(hash.Finish());
}

std::string Sha256_Line(const std::string& hex, const std::string& name) { return hex + "  " + name + "\n"; }

bool Sha256_ParseLine(const std::string& text, std::string& hex) {
  // Needs 64 hex digits and a separator after them; the name that follows is not checked.
  if (text.size() < 65) return false;
  std::string found;
  for (size_t i = 0; i < 64; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isxdigit(c)) return false;
    found += char(std::tolower(c));
  }
  if (text[64] != ' ' && text[64] != '\t') return false;
  hex = found;
  return true;
}
