/*
 * Packs and parses version words in two layouts and reports the library's own version and
 * features. The legacy layout is chosen for versions below 2.15 and the current one from 2.15 on.
 * The parsers choose a layout through aVersion_IsLegacyFormat, which reuses the three-part
 * comparison. The version string is built once in a function-local static. The feature list is
 * heap text that the caller must release through aVersion_DestroyFeatureList.
 */
#include "platform/aVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Feature {
  const char* name;
  const char* description;
};

// Features that aVersion_HasFeature matches and that aVersion_GetFeatureList prints, in this
// order.
constexpr Feature kFeatures[] = {
    {"VERSION", "Version Query API"},
};

// Size of the version text buffer, terminator included; "2.11.2" needs 7 bytes, and snprintf cuts
// anything longer.
constexpr size_t kStringSize = 15;

}  // namespace

// For example, 2.15.0 packs as 0x2F000000 | 0x020000 | 0x0F00 = 0x2F020F00. 1.20.0 takes the
// legacy path, where 20 << 24 masked to four bits leaves 0x04000000, giving 0x14000000, so the
// minor reads back as 4.
uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch) {
  if (major > 2 || (major == 2 && minor > 14)) {
    return 0x2F000000u | uint32_t{major} << 16 | uint32_t{minor} << 8 | patch;
  }
  return uint32_t{major} << 28 | ((uint32_t{minor} << 24) & 0x0F000000u) | patch;
}

bool aVersion_IsLegacyFormat(uint32_t packed) {
  // The top two nibbles with patch 255 are compared against 2.15.0; a word is legacy when this
  // gives less than 2.15. So 0x2E… is legacy, while 0x2F… and 0x30… are not.
  return !aVersion_IsAtLeastCompare(static_cast<uint8_t>(packed >> 28), static_cast<uint8_t>((packed >> 24) & 0xF),
                                    255, 2, 15, 0);
}

uint8_t aVersion_ParseMajor(uint32_t packed) {
  return static_cast<uint8_t>(aVersion_IsLegacyFormat(packed) ? packed >> 28 : (packed >> 16) & 0xFF);
}

uint8_t aVersion_ParseMinor(uint32_t packed) {
  return static_cast<uint8_t>(aVersion_IsLegacyFormat(packed) ? (packed >> 24) & 0xF : (packed >> 8) & 0xFF);
}

uint32_t aVersion_ParsePatch(uint32_t packed) {
  // The legacy patch uses 24 bits; the current layout uses only the low byte.
  return aVersion_IsLegacyFormat(packed) ? packed & 0x00FFFFFFu : packed & 0xFFu;
}

void aVersion_ParseString(uint32_t packed, char* buffer, size_t size) {
  // With a zero size, snprintf could not even write a terminator, so nothing is written.
  if (buffer == nullptr || size == 0) return;
  std::snprintf(buffer, size, "%u.%u.%u", unsigned{aVersion_ParseMajor(packed)},
                unsigned{aVersion_ParseMinor(packed)}, aVersion_ParsePatch(packed));
}

uint8_t aVersion_GetMajor(void) { return aVERSION_MAJOR; }
uint8_t aVersion_GetMinor(void) { return aVERSION_MINOR; }
uint8_t aVersion_GetPatch(void) { return aVERSION_PATCH; }

const char* aVersion_GetString(void) {
  // A function-local static is built once even when threads race to the
  // first call.
  struct Text {
    char text[kStringSize] = {};
    // The phase string sits between minor and patch; with "." it gives "2.11.2".
    Text() { std::snprintf(text, sizeof text, "%d.%d%s%d", aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PHASE, aVERSION_PATCH); }
  };
  static const Text version;
  return version.text;
}

bool aVersion_IsAtLeastCompare(uint8_t aMajor, uint8_t aMinor, uint8_t aPatch, uint8_t bMajor, uint8_t bMinor,
                               uint8_t bPatch) {
  // The first part that differs decides; all parts equal counts as at least.
  if (aMajor != bMajor) return aMajor > bMajor;
  if (aMinor != bMinor) return aMinor > bMinor;
  return aPatch >= bPatch;
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
  return aVersion_IsAtLeastCompare(aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PATCH, major, minor, patch);
}

bool aVersion_HasFeature(const char* name) {
  if (name == nullptr) return false;
  for (const auto& f : kFeatures) {
    if (std::strcmp(f.name, name) == 0) return true;
  }
  return false;
}

char* aVersion_GetFeatureList(void) {
  size_t size = 1;
  // Per feature this counts the name, the description, 3 for " - " and 1 for a newline, plus 1 for
  // the terminator. "VERSION" with "Version Query API" gives 29 bytes for 27 characters.
  for (const auto& f : kFeatures) size += std::strlen(f.name) + std::strlen(f.description) + 3 + 1;
  // calloc zeroes the buffer, so the text is terminated even if no line is written.
  char* list = static_cast<char*>(std::calloc(size, 1));
  if (list == nullptr) return nullptr;
  size_t used = 0;
  for (const auto& f : kFeatures) {
    // The newline goes before every line except the first, so there is none after the last.
    const int n = std::snprintf(list + used, size - used, "%s%s - %s", used > 0 ? "\n" : "", f.name, f.description);
    if (n > 0) used += static_cast<size_t>(n);
  }
  return list;
}

void aVersion_DestroyFeatureList(char** list) {
  if (list == nullptr) return;
  // Passing null to free does nothing, so an already-nulled list is fine.
  std::free(*list);
  *list = nullptr;
}
