// SHA-256 of byte sequences and files, and the "<64 hex>  <name>\n" lines
// that record one beside a stored BIRD file (the format sha256sum writes and
// checks).
//
// Sha256 is fed in pieces of any size and holds only one 64-byte block, so a
// file is hashed as it is read and never held whole. Sha256_File reads in
// pieces of kFilePiece bytes.
//
// Errors: Sha256_File fails (Result) with "Cannot read <path>" when the file
// cannot be opened or read to its end; Sha256_ParseLine returns false for a
// line that is not one hash (64 hex digits, either case) followed by white
// space. Nothing throws.
//
// Thread safety: none per object; the free functions keep no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/Result.h"

class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  Sha256();
  // Adds `length` bytes; may be called any number of times before Finish.
  void Update(const uint8_t* bytes, size_t length);
  // The digest of everything added; the object then starts over empty.
  Digest Finish();

  // The digest as 64 lower-case hex digits.
  static std::string Hex(const Digest& digest);

 private:
  void compress(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> block_;
  size_t filled_ = 0;   // bytes waiting in block_
  uint64_t total_ = 0;  // bytes added so far
};

constexpr size_t kFilePiece = 64 * 1024;

// The SHA-256 of the file at `path` as 64 lower-case hex digits.
Result<std::string> Sha256_File(const std::string& path);

// The record of `hex` for the file named `name`: "<hex>  <name>\n".
std::string Sha256_Line(const std::string& hex, const std::string& name);

// The hash at the start of a record's text, lower-cased into `hex`.
bool Sha256_ParseLine(const std::string& text, std::string& hex);
