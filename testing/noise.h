// Reproducible bytes without structure, for firmware and loader images in
// tests: they neither compress nor look like anything a reader knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvtest {

inline std::string Noise(size_t n, uint32_t seed) {
  std::string b(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return b;
}

}  // namespace qvtest
