// Base64 decoding of downloaded firmware images.
//
// The text must be the standard alphabet of RFC 4648 ("A-Z a-z 0-9 + /"),
// with "=" filling only the last group; no line breaks or blanks. Anything
// else is refused outright: a damaged image must never turn into bytes that
// someone later writes into a module.
//
// Thread safety: pure function, any thread.
#pragma once

#include <cstddef>

// Decodes `length` characters of `text`. Returns a buffer from malloc() that
// the caller releases with free(), holding *decoded_length bytes followed by
// one zero byte; *decoded_length is 0 for an empty text. Returns nullptr (and
// leaves *decoded_length untouched) when `text` or `decoded_length` is null,
// the length is not a multiple of 4, a character lies outside the alphabet,
// "=" appears anywhere but at the end of the last group, or memory runs out.
unsigned char* base64_decode(const char* text, size_t length, size_t* decoded_length);
