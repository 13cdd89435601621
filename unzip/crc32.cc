// The CRC-32 register update behind UpdateCRC: a sliced table for any CPU, and carry-less
// multiplication where the CPU has it.
#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "unzip/unzip_io.h"

namespace {

// One entry of the reflected CRC-32 table: eight shift-and-xor steps over the index.
constexpr uint32_t CrcEntry(uint32_t n) {
  uint32_t c = n;
  for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  return c;
}

}  // namespace

#define MX_CRC4(n) CrcEntry(n), CrcEntry((n) + 1), CrcEntry((n) + 2), CrcEntry((n) + 3)
#define MX_CRC16(n) MX_CRC4(n), MX_CRC4((n) + 4), MX_CRC4((n) + 8), MX_CRC4((n) + 12)
#define MX_CRC64(n) MX_CRC16(n), MX_CRC16((n) + 16), MX_CRC16((n) + 32), MX_CRC16((n) + 48)
extern const uint32_t crc_32_tab[256] = {MX_CRC64(0u), MX_CRC64(64u), MX_CRC64(128u),
                                         MX_CRC64(192u)};
#undef MX_CRC64
#undef MX_CRC16
#undef MX_CRC4

namespace {

// Tables for sixteen bytes per step: slice[k][b] is the register contribution of byte b followed
// by k zero bytes, so sixteen independent lookups replace sixteen dependent steps. Still one
// table lookup per byte; the results are those of the byte-at-a-time loop.
constexpr int kSlices = 16;
struct CrcSlices {
  uint32_t t[kSlices][256];
  constexpr CrcSlices() : t() {
    for (uint32_t n = 0; n < 256; n++) t[0][n] = CrcEntry(n);
    for (int k = 1; k < kSlices; k++)
      for (uint32_t n = 0; n < 256; n++) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xff];
  }
};
constexpr CrcSlices kCrcSlices;

// Bytes are combined little-endian by hand, so the host's byte order does not matter.
inline uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The table-driven CRC over n bytes from register c.
uint32_t CrcTable(uint32_t c, const unsigned char* buf, size_t left) {
  const auto& t = kCrcSlices.t;
  while (left >= 16) {
    // Only the first four bytes meet the register; the other twelve are looked up as they
    // stand, independent of it, which lets the lookups overlap.
    const uint32_t a = c ^ Le32(buf);
    c = t[15][a & 0xff] ^ t[14][(a >> 8) & 0xff] ^ t[13][(a >> 16) & 0xff] ^ t[12][a >> 24] ^
        t[11][buf[4]] ^ t[10][buf[5]] ^ t[9][buf[6]] ^ t[8][buf[7]] ^ t[7][buf[8]] ^
        t[6][buf[9]] ^ t[5][buf[10]] ^ t[4][buf[11]] ^ t[3][buf[12]] ^ t[2][buf[13]] ^
        t[1][buf[14]] ^ t[0][buf[15]];
    buf += 16;
    left -= 16;
  }
  for (; left > 0; --left, ++buf) c = crc_32_tab[(c ^ *buf) & 0xff] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__) || defined(__i386__)
#define MX_CRC_CLMUL 1

// Carry-less multiplication folds the message 64 bytes at a time: each 128-bit lane is
// multiplied by x^(512+-32+-64) mod P (bit-reflected) and added to the lane 64 bytes on, which
// keeps the remainder modulo the CRC polynomial unchanged. The four lanes are then folded into
// one (constants for 128 bits of distance), and the last 128 bits, run through the table from a
// zero register, give the register a byte loop would have reached: CRC(c, m) is CRC(0, m with c
// added to its first four bytes), and folding changes m but not m mod P. The same values as the
// table, bit for bit, at about a tenth of the instructions per byte.
__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00),
                                     _mm_clmulepi64_si128(x, k, 0x11)),
                       next);
}

__attribute__((target("pclmul,sse2"))) uint32_t CrcClmul(uint32_t c, const unsigned char* buf,
                                                         size_t left) {
  const __m128i k512 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
  const __m128i k128 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
  const __m128i* p = reinterpret_cast<const __m128i*>(buf);
  __m128i x0 = _mm_xor_si128(_mm_loadu_si128(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x1 = _mm_loadu_si128(p + 1);
  __m128i x2 = _mm_loadu_si128(p + 2);
  __m128i x3 = _mm_loadu_si128(p + 3);
  p += 4;
  left -= 64;
  while (left >= 64) {
    x0 = Fold(x0, k512, _mm_loadu_si128(p));
    x1 = Fold(x1, k512, _mm_loadu_si128(p + 1));
    x2 = Fold(x2, k512, _mm_loadu_si128(p + 2));
    x3 = Fold(x3, k512, _mm_loadu_si128(p + 3));
    p += 4;
    left -= 64;
  }
  __m128i x = Fold(Fold(Fold(x0, k128, x1), k128, x2), k128, x3);
  while (left >= 16) {
    x = Fold(x, k128, _mm_loadu_si128(p));
    p++;
    left -= 16;
  }
  unsigned char last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x);
  c = CrcTable(0, last, sizeof last);
  return CrcTable(c, reinterpret_cast<const unsigned char*>(p), left);
}

bool CpuHasClmul() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return has;
}
#endif

}  // namespace

void UpdateCRC(const unsigned char* buf, int n) {
  const size_t left = n > 0 ? static_cast<size_t>(n) : 0;
#ifdef MX_CRC_CLMUL
  if (left >= 64 && !mx_generic_code && CpuHasClmul()) {
    crc32val = CrcClmul(crc32val, buf, left);
    return;
  }
#endif
  crc32val = CrcTable(crc32val, buf, left);
}

