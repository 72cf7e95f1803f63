// Packed version words and the library's own version and features.
//
// A version word holds major, minor and patch in 32 bits, in one of two
// layouts that modules report:
//   legacy   major (bits 31..28), minor (27..24), patch (23..0)
//   current  0x2F (bits 31..24), major (23..16), minor (15..8), patch (7..0)
// Every function accepts every word. All functions but the feature list are
// pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#define aVERSION_MAJOR 2
#define aVERSION_MINOR 11
#define aVERSION_PATCH 2
#define aVERSION_PHASE "."

// Versions up to 2.14.x pack into the legacy layout (minor cut to 4 bits),
// later ones into the current layout.
uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);

// True when the word is in the legacy layout: its top nibble is below 2, or
// it is 2 and the second nibble is below 15.
bool aVersion_IsLegacyFormat(uint32_t packed);

uint8_t aVersion_ParseMajor(uint32_t packed);
uint8_t aVersion_ParseMinor(uint32_t packed);
uint32_t aVersion_ParsePatch(uint32_t packed);  // legacy patches reach 16,777,215

// Writes "major.minor.patch" into buffer, cut to size bytes with terminator.
void aVersion_ParseString(uint32_t packed, char* buffer, size_t size);

uint8_t aVersion_GetMajor(void);
uint8_t aVersion_GetMinor(void);
uint8_t aVersion_GetPatch(void);

// "2.11.2"; a static text, never freed.
const char* aVersion_GetString(void);

// True when a.b.c >= the second triple, compared major first.
bool aVersion_IsAtLeastCompare(uint8_t aMajor, uint8_t aMinor, uint8_t aPatch, uint8_t bMajor, uint8_t bMinor,
                               uint8_t bPatch);

// True when the library's own version is at least major.minor.patch.
bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);

// True when `name` is exactly (case-sensitive) one of the library's features.
bool aVersion_HasFeature(const char* name);

// New text with one "NAME - Description" line per feature, lines separated
// by "\n" (none after the last). The caller owns it and frees it with
// aVersion_DestroyFeatureList. Null when memory runs out.
char* aVersion_GetFeatureList(void);

// Frees a feature list and nulls *list (a null address or list is ignored).
void aVersion_DestroyFeatureList(char** list);
