// Stand-in for the runtime library's support library: the text decoding helpers that the
// runtime library needs in order to load. Exists so that loading the runtime library also
// exercises the search for its dependencies.
#pragma once
#include <stdint.h>

extern "C" {

// Decodes the percent escapes of `in` (len bytes) into out (room for cap bytes). Returns the
// number of bytes written, or -1 for a '%' not followed by two hexadecimal digits, an escaped
// NUL, or too little room.
int32_t stlp_percent_decode(const char* in, int32_t len, unsigned char* out, int32_t cap);

// Decodes UTF-8 (len bytes) into UTF-16 units (room for cap units). Returns the number of units
// written, or -1 for malformed, overlong or surrogate sequences, or too little room.
int32_t stlp_utf8_to_utf16(const unsigned char* in, int32_t len, uint16_t* out, int32_t cap);

}  // extern "C"
