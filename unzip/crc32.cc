// The CRC-32 register update behind UpdateCRC: a sliced table for any CPU, and carry-less
// multiplication on 128-, 256- or 512-bit vectors where the CPU has it, chosen at run time.
#include "unzip/crc32.h"

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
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

// ---- Folding ----
//
// From register c, the register after a message m is the remainder of (m with c added to its
// first four bytes) times x^32, modulo P = x^32 + 0x04C11DB7, in the reflected bit order of the
// table: the first byte's bit 0 is the highest power. Only m mod P counts, so a 128-bit lane A of
// the message may be taken out and a value congruent to A x^d added to the lane d bits further
// on: that is folding, and many lanes folded side by side keep the multipliers busy. When one
// lane is left, the table run over it from a zero register gives the register a byte loop would
// have reached, bit for bit.
//
// Loaded little-endian, a lane's low 64 bits Q0 are its first eight bytes, the higher powers:
// A = Q0 x^64 + Q1, so A x^d = Q0 x^(d+64) + Q1 x^d. The carry-less product of two reflected
// 64-bit values is their reflected 128-bit product times x (the lowest bit stays clear). So the
// multiplier for x^n mod P is the remainder's 32 bits reversed and shifted up by one
// (FoldFactor): as a reflected 64-bit value it is x^31 (x^n mod P), and with the product's own x
// it multiplies by x^(n+32). Q0 thus takes FoldFactor(d + 32) and Q1 FoldFactor(d - 32).

// x^n mod P (P in its ordinary bit order), by n steps of multiplying by x.
constexpr uint32_t XPowModP(int n) {
  uint64_t r = 1;
  for (int i = 0; i < n; i++) {
    r <<= 1;
    if (r >> 32) r ^= 0x104C11DB7u;
  }
  return static_cast<uint32_t>(r);
}

constexpr uint32_t Reverse32(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; i++) r |= ((v >> i) & 1u) << (31 - i);
  return r;
}

// The two ends of the convention meet: P reversed is the table's polynomial, and the table's
// entry for the byte 1 (x^7 in the first byte, so x^39 after the x^32) is x^39 mod P reversed.
static_assert(Reverse32(XPowModP(32)) == 0xEDB88320u, "P reflected");
static_assert(Reverse32(XPowModP(39)) == CrcEntry(1), "the table's convention");

constexpr uint64_t FoldFactor(int n) { return static_cast<uint64_t>(Reverse32(XPowModP(n))) << 1; }

// The multipliers that carry a lane d bits on: for its low and its high 64 bits.
struct FoldPair {
  uint64_t lo, hi;
};
constexpr FoldPair FoldBy(int d) { return {FoldFactor(d + 32), FoldFactor(d - 32)}; }

// Computed once, at compile time.
constexpr FoldPair kFold128 = FoldBy(128);
constexpr FoldPair kFold256 = FoldBy(256);
constexpr FoldPair kFold384 = FoldBy(384);
constexpr FoldPair kFold512 = FoldBy(512);
constexpr FoldPair kFold640 = FoldBy(640);
constexpr FoldPair kFold768 = FoldBy(768);
constexpr FoldPair kFold896 = FoldBy(896);
constexpr FoldPair kFold1024 = FoldBy(1024);
constexpr FoldPair kFold2048 = FoldBy(2048);

// Carry-less multiplication folds the message 64 bytes at a time: four 128-bit lanes, each
// carried 512 bits on and added to the lane there. The four lanes are then folded into one (128
// bits of distance at a time), and so is every whole 16 bytes left; the rest goes through the
// table after the last lane. About a tenth of the table's instructions per byte.
__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00),
                                     _mm_clmulepi64_si128(x, k, 0x11)),
                       next);
}

static_assert(kFold512.lo == 0x154442bd4u && kFold512.hi == 0x1c6e41596u, "x^544, x^480");
static_assert(kFold128.lo == 0x1751997d0u && kFold128.hi == 0x0ccaa009eu, "x^160, x^96");

__attribute__((target("pclmul,sse2"))) uint32_t CrcClmul(uint32_t c, const unsigned char* buf,
                                                         size_t left) {
  const __m128i k512 =
      _mm_set_epi64x(static_cast<long long>(kFold512.hi), static_cast<long long>(kFold512.lo));
  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(kFold128.hi), static_cast<long long>(kFold128.lo));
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

// ---- 256- and 512-bit vectors ----
//
// The same folding with VPCLMULQDQ, which multiplies two or four lanes in one instruction.
// These functions alone are compiled for the newer instruction sets, and run only where the
// CPU and the system allow them (AskCpu); everything else keeps the build's baseline. On x86-32
// only eight vector registers exist, which the loops below stay within.
#define MX_TARGET_VCLMUL256 __attribute__((target("avx2,pclmul,vpclmulqdq")))
#define MX_TARGET_VCLMUL512 __attribute__((target("avx2,avx512f,avx512vl,pclmul,vpclmulqdq")))
#define MX_ALWAYS_INLINE __attribute__((always_inline)) inline

MX_TARGET_VCLMUL256 MX_ALWAYS_INLINE __m128i Pair128(FoldPair k) {
  return _mm_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo));
}
MX_TARGET_VCLMUL256 MX_ALWAYS_INLINE __m256i Pair256(FoldPair k) {
  return _mm256_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo),
                           static_cast<long long>(k.hi), static_cast<long long>(k.lo));
}
// Four multiplier pairs, one for each 16-byte lane of a 512-bit vector (a first).
MX_TARGET_VCLMUL512 MX_ALWAYS_INLINE __m512i Lanes512(FoldPair a, FoldPair b, FoldPair c,
                                                      FoldPair d) {
  return _mm512_set_epi64(static_cast<long long>(d.hi), static_cast<long long>(d.lo),
                          static_cast<long long>(c.hi), static_cast<long long>(c.lo),
                          static_cast<long long>(b.hi), static_cast<long long>(b.lo),
                          static_cast<long long>(a.hi), static_cast<long long>(a.lo));
}
MX_TARGET_VCLMUL512 MX_ALWAYS_INLINE __m512i Pair512(FoldPair k) { return Lanes512(k, k, k, k); }

// x carried on by the distance of k (x's lanes each multiplied, the two halves added). Fold's
// twin for these targets, apart from it so that it is always inlined and assembled as AVX.
MX_TARGET_VCLMUL256 MX_ALWAYS_INLINE __m128i Carry128(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}
MX_TARGET_VCLMUL256 MX_ALWAYS_INLINE __m256i Carry256(__m256i x, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00),
                          _mm256_clmulepi64_epi128(x, k, 0x11));
}
// x carried on and added to next, the three terms in one instruction (0x96: a ^ b ^ c).
MX_TARGET_VCLMUL512 MX_ALWAYS_INLINE __m512i Fold512(__m512i x, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                   _mm512_clmulepi64_epi128(x, k, 0x11), next, 0x96);
}

// Byte shuffles for the last 1 to 15 bytes (0x80 gives a zero byte): from kShift + r, a lane's
// first r bytes moved to the end of an empty lane; from kShift + 16 + r, its other 16 - r bytes
// moved to the front.
constexpr unsigned char kShift[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

// From the last lane x and the left < 64 bytes at p that follow it, the register. The run had
// at least 64 bytes, so the 16 bytes before p + left are all in it.
MX_TARGET_VCLMUL256 MX_ALWAYS_INLINE uint32_t FinishVclmul(__m128i x, const unsigned char* p,
                                                           size_t left) {
  const __m128i k128 = Pair128(kFold128);
  while (left >= 16) {
    x = _mm_xor_si128(Carry128(x, k128), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    p += 16;
    left -= 16;
  }
  if (left > 0) {
    // x followed by r bytes is x's first r bytes 128 bits before a lane of x's other bytes and
    // the r: the first part, alone in a lane, is carried onto the second, whose bytes come from
    // x and from the last 16 bytes of the run.
    const __m128i lead = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShift + left));
    const __m128i rest = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShift + 16 + left));
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + left - 16));
    const __m128i first = _mm_shuffle_epi8(x, lead);
    // lead's bytes are 0x80 exactly where the second lane still takes x's bytes.
    const __m128i second = _mm_blendv_epi8(tail, _mm_shuffle_epi8(x, rest), lead);
    x = _mm_xor_si128(Carry128(first, k128), second);
  }
  alignas(16) unsigned char last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), x);
  // The upper halves of the vector registers go back to zero before any other code runs: left
  // in use, they make every SSE instruction after this (the 128-bit path, the C library's) wait
  // on them, at half the speed or worse, and compilers do not all add this by themselves for a
  // function with a target of its own.
  _mm256_zeroupper();
  return CrcTable(0, last, sizeof last);
}

// 256-bit: four vectors of 32 bytes side by side, 128 bytes a step. left >= 64.
MX_TARGET_VCLMUL256 uint32_t CrcVclmul256(uint32_t c, const unsigned char* p, size_t left) {
  const __m256i k256 = Pair256(kFold256);
  __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                               _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(c))));
  if (left >= 128) {
    const __m256i k1024 = Pair256(kFold1024);
    __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    __m256i x2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64));
    __m256i x3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96));
    p += 128;
    left -= 128;
    while (left >= 128) {
      const __m256i* q = reinterpret_cast<const __m256i*>(p);
      x = _mm256_xor_si256(Carry256(x, k1024), _mm256_loadu_si256(q));
      x1 = _mm256_xor_si256(Carry256(x1, k1024), _mm256_loadu_si256(q + 1));
      x2 = _mm256_xor_si256(Carry256(x2, k1024), _mm256_loadu_si256(q + 2));
      x3 = _mm256_xor_si256(Carry256(x3, k1024), _mm256_loadu_si256(q + 3));
      p += 128;
      left -= 128;
    }
    // Every vector onto the last at once, from 96, 64 and 32 bytes before it.
    x = _mm256_xor_si256(
        _mm256_xor_si256(Carry256(x, Pair256(kFold768)), Carry256(x1, Pair256(kFold512))),
        _mm256_xor_si256(Carry256(x2, k256), x3));
  } else {
    p += 32;
    left -= 32;
  }
  while (left >= 32) {
    x = _mm256_xor_si256(Carry256(x, k256),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    p += 32;
    left -= 32;
  }
  const __m128i v = _mm_xor_si128(Carry128(_mm256_castsi256_si128(x), Pair128(kFold128)),
                                  _mm256_extracti128_si256(x, 1));
  return FinishVclmul(v, p, left);
}

// 512-bit: four vectors of 64 bytes side by side, 256 bytes a step, then two, 128 bytes a step.
// Four rather than two halve the steps, one after the other, that the new register waits for:
// on a Zen 5 core a 2 KiB update took about a sixth less time from register to register, though
// no more bytes per second where calls overlap. left >= 64.
MX_TARGET_VCLMUL512 uint32_t CrcVclmul512(uint32_t c, const unsigned char* p, size_t left) {
  const __m512i k512 = Pair512(kFold512);
  // Each 16-byte lane onto the last 16 bytes of the vector, from 48, 32 and 16 bytes before
  // them; the last lane's multipliers are 0, and it is added back as it stands.
  const __m512i k_last = Lanes512(kFold384, kFold256, kFold128, FoldPair{0, 0});
  __m512i x = _mm512_xor_si512(_mm512_loadu_si512(p),
                               _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(c))));
  p += 64;
  left -= 64;
  if (left >= 64) {
    const __m512i k1024 = Pair512(kFold1024);
    __m512i y = _mm512_loadu_si512(p);
    p += 64;
    left -= 64;
    if (left >= 128) {
      const __m512i k2048 = Pair512(kFold2048);
      __m512i z = _mm512_loadu_si512(p);
      __m512i w = _mm512_loadu_si512(p + 64);
      p += 128;
      left -= 128;
      while (left >= 256) {
        x = Fold512(x, k2048, _mm512_loadu_si512(p));
        y = Fold512(y, k2048, _mm512_loadu_si512(p + 64));
        z = Fold512(z, k2048, _mm512_loadu_si512(p + 128));
        w = Fold512(w, k2048, _mm512_loadu_si512(p + 192));
        p += 256;
        left -= 256;
      }
      x = Fold512(x, k1024, z);
      y = Fold512(y, k1024, w);
    }
    while (left >= 128) {
      x = Fold512(x, k1024, _mm512_loadu_si512(p));
      y = Fold512(y, k1024, _mm512_loadu_si512(p + 64));
      p += 128;
      left -= 128;
    }
    if (left >= 64) {
      x = Fold512(x, k512, y);
      y = _mm512_loadu_si512(p);
      p += 64;
      left -= 64;
    }
    // x's lanes, 112 to 64 bytes before the last 16, and y's at once.
    const __m512i k_first = Lanes512(kFold896, kFold768, kFold640, kFold512);
    x = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k_first, 0x00),
                                  _mm512_clmulepi64_epi128(x, k_first, 0x11),
                                  _mm512_clmulepi64_epi128(y, k_last, 0x00), 0x96);
    x = _mm512_ternarylogic_epi64(x, _mm512_clmulepi64_epi128(y, k_last, 0x11),
                                  _mm512_maskz_mov_epi64(0xC0, y), 0x96);
  } else {
    x = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k_last, 0x00),
                                  _mm512_clmulepi64_epi128(x, k_last, 0x11),
                                  _mm512_maskz_mov_epi64(0xC0, x), 0x96);
  }
  // Masked extractions with every element kept, as GCC 12's unmasked ones trip its own
  // -Wuninitialized; they are the same instructions.
  const __m256i u = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, x, 0),
                                     _mm512_maskz_extracti64x4_epi64(0xF, x, 1));
  const __m128i v = _mm_xor_si128(_mm256_castsi256_si128(u), _mm256_extracti128_si256(u, 1));
  return FinishVclmul(v, p, left);
}

// XCR0, the register states the system saves and restores. Only where CPUID says OSXSAVE.
uint64_t Xcr0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return static_cast<uint64_t>(hi) << 32 | lo;
}
#endif

struct CpuMethods {
  bool usable[4];
  int best;
};

// What this CPU offers. The 256- and 512-bit methods need both the instructions (CPUID) and
// a system that saves and restores the registers they use: XCR0, readable where OSXSAVE is set,
// says which register states the system has enabled, and an instruction on a state it has not
// enabled faults. Bits 1 and 2 are the SSE and AVX state; 5 to 7 the AVX-512 mask registers,
// the upper halves of the first sixteen registers, and the other sixteen.
CpuMethods AskCpu() {
  CpuMethods m{};
  m.usable[CRC_TABLE] = true;
#ifdef MX_CRC_CLMUL
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) && (c & bit_PCLMUL) && (d & bit_SSE2)) {
    m.usable[CRC_CLMUL] = true;
    unsigned b7, c7;
    if ((c & bit_OSXSAVE) && (c & bit_AVX) && __get_cpuid_count(7, 0, &a, &b7, &c7, &d)) {
      const uint64_t xcr0 = Xcr0();
      const bool vclmul = (c7 & bit_VPCLMULQDQ) && (b7 & bit_AVX2);
      m.usable[CRC_VCLMUL256] = vclmul && (xcr0 & 0x06) == 0x06;
      m.usable[CRC_VCLMUL512] =
          vclmul && (b7 & bit_AVX512F) && (b7 & bit_AVX512VL) && (xcr0 & 0xE6) == 0xE6;
    }
  }
#endif
  for (int k = 0; k < 4; k++)
    if (m.usable[k]) m.best = k;
  return m;
}

const CpuMethods& Cpu() {
  static const CpuMethods m = AskCpu();
  return m;
}

}  // namespace

int crc_method_usable(int m) { return m >= 0 && m < 4 && Cpu().usable[m]; }

int crc_method() { return mx_generic_code ? CRC_TABLE : Cpu().best; }

uint32_t crc_update(int m, uint32_t c, const unsigned char* buf, size_t n) {
#ifdef MX_CRC_CLMUL
  if (n >= 64) {
    switch (m) {
      case CRC_CLMUL:
        return CrcClmul(c, buf, n);
      case CRC_VCLMUL256:
        return CrcVclmul256(c, buf, n);
      case CRC_VCLMUL512:
        return CrcVclmul512(c, buf, n);
      default:
        break;
    }
  }
#else
  (void)m;
#endif
  return CrcTable(c, buf, n);
}

void UpdateCRC(const unsigned char* buf, int n) {
  const size_t left = n > 0 ? static_cast<size_t>(n) : 0;
  crc32val = crc_update(crc_method(), crc32val, buf, left);
}
