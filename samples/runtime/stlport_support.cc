/*
 * Two bounded decoders that tko_getSystemPathFromFileURL chains: percent escapes become raw bytes,
 * and those bytes, read as UTF-8, become UTF-16 units. Both keep no state and add no terminator,
 * and a -1 can leave the output partly written.
 */
#include "samples/runtime/stlport_support.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int32_t stlp_percent_decode(const char* in, int32_t len, unsigned char* out,
                                       int32_t cap) {
  int32_t n = 0;
  for (int32_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '%') {
      if (i + 2 >= len) return -1;
      const int hi = HexValue(in[i + 1]);
      const int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return -1;
      c = static_cast<unsigned char>(hi * 16 + lo);
      if (c == 0) return -1;  // an escaped NUL would end the path early
      // Together with the loop's ++i this passes the whole escape, so decoded text is not decoded
      // again: "%2541" gives "%41".
      i += 2;
    }
    if (n >= cap) return -1;
    out[n++] = c;
  }
  return n;
}

extern "C" int32_t stlp_utf8_to_utf16(const unsigned char* in, int32_t len, uint16_t* out,
                                      int32_t cap) {
  int32_t n = 0;
  int32_t i = 0;
  while (i < len) {
    const unsigned char b = in[i];
    uint32_t cp;
    int extra;
    uint32_t min;
    if (b < 0x80) {
      cp = b, extra = 0, min = 0;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, extra = 1, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, extra = 2, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07, extra = 3, min = 0x10000;
    } else {
      return -1;
    }
    if (i + extra >= len) return -1;  // the sequence runs past the end
    for (int k = 1; k <= extra; ++k) {
      const unsigned char cb = in[i + k];
      if ((cb & 0xC0) != 0x80) return -1;
      cp = (cp << 6) | (cb & 0x3F);
    }
    // `min` rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += extra + 1;
    if (cp >= 0x10000) {
      if (n + 2 > cap) return -1;
      // The 20 bits left are split in half: U+1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
      cp -= 0x10000;
      out[n++] = static_cast<uint16_t>(0xD800 | (cp >> 10));
      out[n++] = static_cast<uint16_t>(0xDC00 | (cp & 0x3FF));
    } else {
      if (n + 1 > cap) return -1;
      out[n++] = static_cast<uint16_t>(cp);
    }
  }
  return n;
}
