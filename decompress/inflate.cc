// Deflate decoder over the engine's buffered input and 2,048-byte output blocks.
//
// Bit buffer: 64 bits wide here, a register's width in the fast loop, consumed from the least
// significant end. While enough of the member's data is buffered, a refill loads a whole word
// straight from the input buffer and claims as many whole bytes as fit (csize, inptr and incnt
// go down by that count, exactly as that many ReadByte calls would move them). The bits above
// the claimed bytes are the next unclaimed byte's own bits at their final place, so a later OR
// of that byte (word or single) changes nothing. At the end of an input block the fast loop
// takes the last bytes one at a time and reads the next block itself (with a 32-bit buffer,
// it takes the steps near a block's end with a 64-bit one for that). Where it cannot go on
// (near the end of the member) symbols are taken one at a time with its tables, bytes fetched
// on demand the way ReadByte hands them out; the careful loop takes a symbol only where the
// member's data ends inside it, and in memory mode.
//
// End of input: a byte that ReadByte cannot deliver (the member's data is used up) is fed as
// eight zero bits and counted in `overrun`. Such bits may sit in the buffer unused (a table
// lookup peeks up to its root width ahead), but once any of them is consumed the stream has
// run past its data: the decoder stops with result 1, at the next byte fetch or at the end of
// the block, whichever comes first. So a cut-off stream always ends, and a stream whose last
// code ends in its last byte still decodes.
#include "decompress/inflate.h"

#include <stdio.h>
#include <string.h>
#ifdef MX_INFLATE_BMI2
#include <cpuid.h>
#endif

#include "decompress/inflate_fast.h"
#include "unzip/unzip_io.h"

using mx_inflate::FastResult;
using mx_inflate::kFastEndOfBlock;
using mx_inflate::kFastSlowStep;

namespace {

// The window's storage: the mirror of its previous pass, the window itself, and slack for the
// fast loop's last step of a pass, which may run past the window's end, and for its copies'
// overrun. The mirror lets every match source lie linearly behind its destination; it is
// filled lazily (only blocks that use the fast loop need it), a few KiB ahead of the window
// position at a time, and wholly once a match reaches into the previous pass (a new member's
// first pass rarely does, and a small member then never copies the whole window), and only
// ever read from the window position on, where it holds the bytes the window held before this
// pass overwrote them.
alignas(64) unsigned char
    window_store[WSIZE + WSIZE + mx_inflate::kFastPastEnd + 2 * mx_inflate::kFastOverrun];
bool mirror_valid;     // window_store[wp..mirror_end) holds area's bytes as this pass found them
unsigned mirror_end;   // see mirror_valid; at least wp while the fast loop runs
// What the mirror is filled ahead of the window position at a time, unless the window's end
// is nearer.
constexpr unsigned kMirrorAhead = 4096;

}  // namespace

unsigned char (&area)[WSIZE] = *reinterpret_cast<unsigned char (*)[WSIZE]>(window_store + WSIZE);
int mx_inflate::mx_loop_form;
unsigned wp;
uint64_t bb;
unsigned bk;
int lbits = 9;
int dbits = 6;

const uint16_t len_base[31] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27, 31,
                               35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
const uint16_t len_extra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
const uint16_t dist_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint16_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const unsigned cl_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

namespace {

unsigned overrun;  // zero bits fed to the bit buffer for bytes from beyond the member's data

inline bool word_refill_possible() { return mem_mode == 0 && incnt >= 8 && csize >= 8; }

// Whether the fast loop can take steps from this bit count (any the bit buffer holds), with the
// member's bytes in the input buffer for a step on word loads.
inline bool fast_possible(unsigned k) {
  return mem_mode == 0 && incnt >= static_cast<int32_t>(mx_inflate::kFastMinBytes) &&
         csize >= static_cast<int32_t>(mx_inflate::kFastMinBytes) && k <= 64;
}

// Appends one byte, taken the way ReadByte takes it; past the data, eight counted zero bits.
// (Bits: the bit buffer's type, 64 bits, or a register's width where the caller keeps k below
// it.)
template <typename Bits>
inline void pull_byte(Bits& b, unsigned& k) {
  if (mem_mode == 0 && incnt > 0 && csize > 0) {
    csize--;
    incnt--;
    b |= static_cast<Bits>(*inptr++) << k;
  } else if (ReadByte(&bytebuf)) {
    b |= static_cast<Bits>(bytebuf & 0xff) << k;
  } else {
    overrun += 8;
  }
  k += 8;
}

// Takes as many whole bytes as fit from a word of the input buffer, as that many ReadByte calls
// would take them (see the bit buffer above). Needs word_refill_possible(), and k below the
// width of Bits.
template <typename Bits>
inline void refill_word(Bits& b, unsigned& k) {
  b |= static_cast<Bits>(mx_inflate::load_le64(inptr)) << k;
  const unsigned n = (8 * sizeof(Bits) - 1 - k) >> 3;
  inptr += n;
  incnt -= static_cast<int32_t>(n);
  csize -= static_cast<int32_t>(n);
  k += 8 * n;
}

}  // namespace

// Make n bits available; stop with result 1 when bits from beyond the data were already used.
#define NEEDBITS(n)                          \
  do {                                       \
    while (k < static_cast<unsigned>(n)) {   \
      if (overrun > k) return 1;             \
      pull_byte(b, k);                       \
    }                                        \
  } while (0)
#define DUMPBITS(n)                   \
  do {                                \
    b >>= (n);                        \
    k -= static_cast<unsigned>(n);    \
  } while (0)
#define BITS(n) (static_cast<unsigned>(b) & mask_bits[n])
// Follows the sub-table links from root entry t to the code's leaf, dropping its bits, and leaves
// the leaf's op in e. An invalid code ends the block with 1, its state stored.
#define DECODE(t, e)                    \
  do {                                  \
    (e) = (t)->op;                      \
    while ((e) > 16) {                  \
      if ((e) == HUFT_OP_INVALID) {     \
        bb = b;                         \
        bk = k;                         \
        wp = w;                         \
        return 1;                       \
      }                                 \
      DUMPBITS((t)->nbits);             \
      (e) -= 16;                        \
      NEEDBITS(e);                      \
      (t) = (t)->sub + BITS(e);         \
      (e) = (t)->op;                    \
    }                                   \
    DUMPBITS((t)->nbits);               \
  } while (0)

// Leaves the decoder once output has passed the member's declared size (FlushOutput then
// drops the rest and sets out_overrun): what follows could only be dropped as well, and a
// small member that claims a few bytes may decode to gigabytes. Checked where a full window
// is handed on, so it costs nothing per byte; the caller reports the size, not the data.
#define STOP_PAST_LIMIT() \
  do {                    \
    bb = b;               \
    bk = k;               \
    wp = w;               \
    return 1;             \
  } while (0)

namespace {

// Hands on the full window and starts its next pass; the mirror is then stale.
inline unsigned window_wrap() {
  flush(WSIZE);
  mirror_valid = false;
  return 0;
}

}  // namespace

void flush(unsigned n) {
  const unsigned char* p = area;
  // While the output buffer is empty, whole blocks go to FlushOutput straight from the window:
  // the same blocks, CRC, writes and callbacks, without copying them into the buffer first.
  // FlushOutput only reads the block; its state after a failed write (the block still counted
  // in outcnt) differs only in what the next call drops unwritten either way.
  while (n >= OUTBUFSIZ && outcnt == 0) {
    unsigned char* const buffer = outbuf;
    outbuf = outout = const_cast<unsigned char*>(p);
    outcnt = OUTBUFSIZ;
    FlushOutput();
    outbuf = outout = outptr = buffer;
    outcnt = 0;
    p += OUTBUFSIZ;
    n -= OUTBUFSIZ;
  }
  while (n != 0) {
    unsigned piece = OUTBUFSIZ - static_cast<unsigned>(outcnt);
    if (piece > n) piece = n;
    memcpy(outptr, p, piece);
    outptr += piece;
    outcnt += static_cast<int32_t>(piece);
    p += piece;
    n -= piece;
    if (outcnt == OUTBUFSIZ) FlushOutput();
  }
}

namespace {

// Copies len bytes from window position src to dst front to back, as a byte loop would (an
// overlapping source repeats the bytes just written). Neither range passes the window's end,
// and nothing beyond dst + len is written: after the first wrap those bytes are history that
// later matches may still reach.
inline void copy_run(unsigned dst, unsigned src, unsigned len) {
  unsigned char* d = area + dst;
  const unsigned char* s = area + src;
  if (src > dst) {
    memmove(d, s, len);  // forward copy onto lower addresses: the same as the byte loop
  } else if (src < dst) {
    unsigned dist = dst - src;
    if (dist >= 8) {
      // Eight bytes at a time never overlap within one step when the distance is 8 or more.
      while (len >= 8) {
        memcpy(d, s, 8);
        d += 8;
        s += 8;
        len -= 8;
      }
      while (len--) *d++ = *s++;
    } else if (dist == 1) {
      memset(d, *s, len);
    } else {
      while (len--) *d++ = *s++;
    }
  }
  // src == dst: a distance of the window's whole size copies every byte onto itself.
}

// Copies a match of n bytes from distance d to window position w in runs that stop at the
// window's end; a full window is handed on. Returns the new window position. The distance is
// not checked against the output so far: reaching back before the member's first byte copies
// what the window holds there.
unsigned copy_match(unsigned w, unsigned d, unsigned n) {
  unsigned s = (w - d) & (WSIZE - 1);
  do {
    s &= WSIZE - 1;
    unsigned run = WSIZE - (s > w ? s : w);
    if (run > n) run = n;
    copy_run(w, s, run);
    w += run;
    s += run;
    n -= run;
    if (w == WSIZE) w = window_wrap();
  } while (n != 0);
  return w;
}

// The fast loop's tables of the block being decoded, and those of the fixed code, made once.
uint32_t packed_tables[mx_inflate::kPackedCap];
uint32_t fixed_tables[mx_inflate::kPackedCap];
bool fixed_tables_made;

// The fixed code's lengths (288 literal/length lengths, then 30 distance lengths) and their
// counts.
struct FixedCode {
  unsigned v[288 + 30];
  huft_counts lit;
  huft_counts dist;
  FixedCode() {
    unsigned i = 0;
    for (; i < 144; i++) v[i] = 8;
    for (; i < 256; i++) v[i] = 9;
    for (; i < 280; i++) v[i] = 7;
    for (; i < 288; i++) v[i] = 8;
    for (; i < 288 + 30; i++) v[i] = 5;
    huft_count(v, 288, &lit);
    huft_count(v + 288, 30, &dist);
  }
};
const FixedCode fixed_code;

// Makes the fast loop's tables of the codes c into `out`; false when they do not fit (the
// block is then decoded by the careful loop alone).
bool make_packed(const block_codes& c, uint32_t* out) {
  const mx_inflate::PackedCode lit = {c.nl, 257, len_base, len_extra, mx_inflate::kPackedLitBits,
                                      mx_inflate::kEntryExceptional};
  const mx_inflate::PackedCode dist = {c.nd, 0, dist_base, dist_extra,
                                       mx_inflate::kPackedDistBits, mx_inflate::kDistExceptional};
  return mx_inflate::build_packed(c.lengths, *c.lit_counts, lit, out,
                                  mx_inflate::kPackedLitCap) != 0 &&
         mx_inflate::build_packed(c.lengths + c.nl, *c.dist_counts, dist,
                                  out + mx_inflate::kPackedLitCap, mx_inflate::kPackedDistCap) != 0;
}

// A byte of the member's data for the bit buffer, where there is one: the input buffer's next,
// or when the buffer is used up, the next block's first, read as ReadByte would read it. False
// when the data is used up or the archive ends, and then nothing has changed: the careful loop
// takes over from there and counts the byte as ReadByte does.
inline bool pull_data_byte(uint64_t& b, unsigned& k) {
  if (csize <= 0) return false;
  if (incnt <= 0 && fill_inbuf() == 0) return false;
  csize--;
  incnt--;
  b |= static_cast<uint64_t>(*inptr++) << k;
  k += 8;
  return true;
}

// The entry of the code at the bottom of `bits` in a packed table with the given root width,
// through its sub-table if it has one (`skip`: the root's bits then, else 0), and `need`, the
// bits that decide and take the entry: its own count, or for an invalid entry, which carries
// none, every index bit of its level (with fewer, a longer code may lie under those bits).
inline uint32_t packed_lookup(const uint32_t* table, unsigned root, uint32_t exceptional,
                              uint64_t bits, unsigned& skip, unsigned& need) {
  using mx_inflate::kEntrySubtable;
  uint32_t e = table[static_cast<unsigned>(bits) & ((1u << root) - 1)];
  unsigned width = root;
  skip = 0;
  if ((e & (exceptional | kEntrySubtable)) == (exceptional | kEntrySubtable)) {
    skip = root;
    width = (e >> 8) & 63;
    e = table[((e >> 16) & 0x3fff) + (static_cast<unsigned>(bits >> root) & ((1u << width) - 1))];
  }
  const bool invalid = exceptional == mx_inflate::kEntryExceptional
                           ? (e & exceptional) && !(e & mx_inflate::kEntryEndOfBlock)
                           : (e & exceptional) != 0;
  need = skip + (invalid ? width : (e & 0xff));
  return e;
}

// The value of a length or distance entry whose code starts at the bottom of `bits`.
inline unsigned packed_value(uint32_t e, uint64_t bits) {
  const unsigned code = (e >> 8) & 63;
  const unsigned extra = (e & 0xff) - code;
  return (e >> 16) + static_cast<unsigned>((bits >> code) & ((1u << extra) - 1));
}

// One symbol decoded with the fast loop's tables where the careful loop would otherwise take
// it: near a member's end. Bytes are fetched as the symbol needs them, and only the member's
// own: where the data ends before the symbol is known, nothing is consumed and the result is
// false, so that the careful loop takes the symbol and ends the member as it always has. A
// valid stream so never needs the careful loop's tables.
struct PackedSymbol {
  enum Kind { kLiteral, kMatch, kEndOfBlock, kInvalid } kind;
  unsigned n;  // the literal, or the match's length
  unsigned d;  // the match's distance
};

bool packed_symbol(const uint32_t* tables, uint64_t& b, unsigned& k, PackedSymbol& s) {
  using namespace mx_inflate;
  for (;;) {
    unsigned skip, need;
    const uint32_t e = packed_lookup(tables, kPackedLitBits, kEntryExceptional, b, skip, need);
    if (k < need) {
      if (!pull_data_byte(b, k)) return false;
      continue;
    }
    if (e & (kEntryLiteral | kEntryExceptional)) {
      if (e & kEntryLiteral) {
        s.kind = PackedSymbol::kLiteral;
        s.n = (e >> 16) & 0xff;
      } else if (e & kEntryEndOfBlock) {
        s.kind = PackedSymbol::kEndOfBlock;
      } else {
        s.kind = PackedSymbol::kInvalid;
        return true;
      }
      b >>= need;
      k -= need;
      return true;
    }
    unsigned dskip, dneed;
    const uint32_t de = packed_lookup(tables + kPackedLitCap, kPackedDistBits, kDistExceptional,
                                      b >> need, dskip, dneed);
    if (k < need + dneed) {
      if (!pull_data_byte(b, k)) return false;
      continue;
    }
    if (de & kDistExceptional) {
      s.kind = PackedSymbol::kInvalid;
      return true;
    }
    s.kind = PackedSymbol::kMatch;
    s.n = packed_value(e, b >> skip);
    s.d = packed_value(de, b >> (need + dskip));
    b >>= need + dneed;
    k -= need + dneed;
    return true;
  }
}

// The careful loop's tables, made from the lengths when it first takes a symbol (for most
// blocks of a file member: never, or only near the member's end) and released with the block.
struct CarefulTables {
  huft* lit = nullptr;
  huft* dist = nullptr;
  int lit_bits = 0;
  int dist_bits = 0;
  bool made = false;
  ~CarefulTables() {
    huft_free(lit);
    huft_free(dist);
  }
  CarefulTables() = default;
  CarefulTables(const CarefulTables&) = delete;
  CarefulTables& operator=(const CarefulTables&) = delete;
  // 0, or 3 when memory runs out (the lengths were checked before the block's codes).
  int make(const block_codes& c) {
    made = true;
    lit_bits = c.lit_bits;
    dist_bits = c.dist_bits;
    if (huft_build(c.lengths, c.nl, 257, len_base, len_extra, &lit, &lit_bits) == 3) return 3;
    if (huft_build(c.lengths + c.nl, c.nd, 0, dist_base, dist_extra, &dist, &dist_bits) == 3)
      return 3;
    return 0;
  }
};

#ifdef MX_INFLATE_BMI2
// Whether the loop keeps the stream's bits two places up on this CPU. That form was measured
// faster on AMD's family 26 and slower on family 25: in the 32-bit build by 9 to 21 % (its
// loop keeps the bit buffer on the stack, stored and loaded back at every step), in the 64-bit
// build by 4 to 8 %. Intel's cores were measured with the other form. So it is chosen on
// family 26 and later.
bool biased_form_fits() {
  unsigned a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return false;
  const bool amd = b == 0x68747541u && d == 0x69746e65u && c == 0x444d4163u;  // "AuthenticAMD"
  if (!amd || !__get_cpuid(1, &a, &b, &c, &d)) return false;
  const unsigned family = ((a >> 8) & 0xf) == 0xf ? 0xf + ((a >> 20) & 0xff) : (a >> 8) & 0xf;
  return family >= 0x1a;
}
#endif

// The fast loop for this CPU: the BMI2 compilation where the CPU has BMI2, unless the generic
// code is asked for, in the form that suits the CPU.
mx_inflate::FastLoop fast_loop() {
#ifdef MX_INFLATE_BMI2
  static const bool has_bmi2 = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("sse2");
  if (has_bmi2 && !mx_generic_code) {
    static const bool biased = biased_form_fits();
    const int form = mx_inflate::mx_loop_form;
    if (form == 0 ? biased : form == 2) return mx_inflate::fast_codes_bmi2_biased;
    return mx_inflate::fast_codes_bmi2;
  }
#endif
  return mx_inflate::fast_codes_generic;
}

}  // namespace

int my_inflate_codes(const block_codes& c) {
  uint64_t b = bb;
  unsigned k = bk;
  unsigned w = wp;

  if (c.lit_counts->count[0] == c.nl) return 1;  // a code looked up in a table without codes

  // The fast loop's tables are made when it is first wanted (not in memory mode, where the
  // careful loop takes every symbol), and serve the symbols it cannot take too; the careful
  // loop's only when it must take one.
  const uint32_t* tables = nullptr;
  bool fast = true;
  CarefulTables careful;
  for (;;) {
    if (fast && tables == nullptr && mem_mode == 0) {
      if (c.fixed) {
        if (!fixed_tables_made) fixed_tables_made = make_packed(c, fixed_tables);
        fast = fixed_tables_made;
        tables = fixed_tables;
      } else {
        fast = make_packed(c, packed_tables);
        tables = packed_tables;
      }
    }
    if (fast && fast_possible(k) && w < mx_inflate::kFastWindowLimit) {
      // The bytes below w are this pass's own: the mirror is wanted from w on.
      if (!mirror_valid || mirror_end < w) mirror_end = w;
      mirror_valid = true;
      unsigned ahead = w + kMirrorAhead;
      if (ahead + mx_inflate::kFastPastEnd + mx_inflate::kFastOverrun >= WSIZE) ahead = WSIZE;
      if (mirror_end < ahead) {
        memcpy(window_store + mirror_end, area + mirror_end, ahead - mirror_end);
        mirror_end = ahead;
      }
      const unsigned limit = mirror_end == WSIZE
                                 ? WSIZE
                                 : mirror_end - mx_inflate::kFastPastEnd - mx_inflate::kFastOverrun;
      mx_inflate::FastState state = {b, k, w, mirror_end, limit};
      FastResult r = fast_loop()(tables, area, state);
      b = state.b;
      k = state.k;
      w = state.w;
      mirror_end = state.mirror_end;
      const bool at_limit = w >= state.limit && state.limit < WSIZE;
      const bool wrapped = w >= WSIZE;
      if (wrapped) {
        // The last step filled the window and went on behind it: hand the window on, as the
        // careful loop would have when it filled; the bytes behind it start the next pass,
        // and the pass just handed on becomes the mirror.
        const unsigned next = w - WSIZE;
        flush(WSIZE);
        memcpy(window_store, area, WSIZE);
        memcpy(area, area + WSIZE, next);
        mirror_valid = true;
        mirror_end = WSIZE;
        w = next;
        if (out_overrun) r = mx_inflate::kFastInvalid;  // leave: see STOP_PAST_LIMIT
      }
      // The copies' words may have run past the last match into the previous pass's bytes.
      unsigned repair = WSIZE - w < mx_inflate::kFastOverrun ? WSIZE - w : mx_inflate::kFastOverrun;
      memcpy(area + w, window_store + w, repair);
      if (r != kFastSlowStep) {
        bb = b;
        bk = k;
        wp = w;
        return r == kFastEndOfBlock ? 0 : 1;
      }
      // Stopped at the window's end, or where the mirror ends: the fast loop goes on in the
      // next pass, or with more of the mirror, if it can.
      if (wrapped || at_limit) continue;
    }
    PackedSymbol sym;
    if (fast && overrun == 0 && mem_mode == 0 && packed_symbol(tables, b, k, sym)) {
      if (sym.kind == PackedSymbol::kLiteral) {
        area[w++] = static_cast<unsigned char>(sym.n);
        if (w == WSIZE) {
          w = window_wrap();
          if (out_overrun) STOP_PAST_LIMIT();
        }
        continue;
      }
      if (sym.kind == PackedSymbol::kMatch) {
        const unsigned before = w;
        w = copy_match(w, sym.d, sym.n);
        if (w <= before && out_overrun) STOP_PAST_LIMIT();
        continue;
      }
      bb = b;
      bk = k;
      wp = w;
      return sym.kind == PackedSymbol::kEndOfBlock ? 0 : 1;
    }
    if (!careful.made && careful.make(c) != 0) return 3;
    // Where the member's data ends within the next symbol, or in memory mode: one symbol with
    // bytes fetched on demand.
    NEEDBITS(careful.lit_bits);
    const huft* t = careful.lit + BITS(careful.lit_bits);
    unsigned e;
    DECODE(t, e);

    if (e == HUFT_OP_LITERAL) {
      area[w++] = static_cast<unsigned char>(t->val);
      if (w == WSIZE) {
        w = window_wrap();
        if (out_overrun) STOP_PAST_LIMIT();
      }
      continue;
    }
    if (e == HUFT_OP_EOB) {
      bb = b;
      bk = k;
      wp = w;
      return 0;
    }

    // A length: e extra bits on top of the base.
    NEEDBITS(e);
    unsigned n = t->val + BITS(e);
    DUMPBITS(e);

    if (careful.dist == nullptr) return 1;
    NEEDBITS(careful.dist_bits);
    t = careful.dist + BITS(careful.dist_bits);
    DECODE(t, e);
    NEEDBITS(e);
    unsigned d = t->val + BITS(e);
    DUMPBITS(e);

    const unsigned before = w;
    w = copy_match(w, d, n);
    if (w <= before && out_overrun) STOP_PAST_LIMIT();  // the match wrapped the window
  }
}

int inflate_stored() {
  uint64_t b = bb;
  unsigned k = bk;
  unsigned w = wp;

  DUMPBITS(k & 7);
  NEEDBITS(16);
  unsigned len = BITS(16);
  DUMPBITS(16);
  NEEDBITS(16);
  if (BITS(16) != (~len & 0xffff)) return 1;
  DUMPBITS(16);

  // Whole bytes still in the bit buffer come first.
  while (len != 0 && k >= 8) {
    area[w++] = static_cast<unsigned char>(b);
    DUMPBITS(8);
    len--;
    if (w == WSIZE) {
      w = window_wrap();
      if (out_overrun) STOP_PAST_LIMIT();
    }
  }
  if (k == 0) b = 0;  // no stale look-ahead bits may survive a block copy from the input
  while (len != 0) {
    if (mem_mode == 0 && incnt > 0 && csize > 0 && k == 0) {
      unsigned run = len;
      if (run > static_cast<unsigned>(incnt)) run = static_cast<unsigned>(incnt);
      if (run > static_cast<unsigned>(csize)) run = static_cast<unsigned>(csize);
      if (run > WSIZE - w) run = WSIZE - w;
      memcpy(area + w, inptr, run);
      inptr += run;
      incnt -= static_cast<int32_t>(run);
      csize -= static_cast<int32_t>(run);
      w += run;
      len -= run;
    } else {
      NEEDBITS(8);
      area[w++] = static_cast<unsigned char>(b);
      DUMPBITS(8);
      len--;
    }
    if (w == WSIZE) {
      w = window_wrap();
      if (out_overrun) STOP_PAST_LIMIT();
    }
  }
  bb = b;
  bk = k;
  wp = w;
  return 0;
}

int inflate_fixed() {
  // The fixed code: its literal/length code is complete, and the two vacant distance codes
  // (30 and 31) decode as invalid.
  const block_codes c = {fixed_code.v, 288, 30, 7, 5, &fixed_code.lit, &fixed_code.dist, true};
  const int r = my_inflate_codes(c);
  return r == 3 ? 3 : r != 0 ? 1 : 0;
}

namespace {

// The code-length code's decoding table: its codes are at most 7 bits long, so the fast loop's
// table builder with a 7-bit root resolves every one of them in one lookup, in a table on the
// stack. Each of its 19 symbols is a "literal" there: the entry's low byte is the code's
// length, which is what a shift of the bit buffer by the entry drops (the shift's count being
// taken modulo the buffer's width), and the symbol stands in bits 16..23. An entry without the
// literal bit is vacant code space, which only the single one-bit code leaves (every other
// incomplete code-length code is refused before the table is used). The first 2^l entries of
// a root built by doubling are the whole table of l bits, so the lookup may mask by the
// longest code.
constexpr unsigned kClMaxBits = 7;
constexpr mx_inflate::PackedCode kClCode = {19, 19, nullptr, nullptr, kClMaxBits,
                                            mx_inflate::kEntryExceptional};

// The repeat codes 16, 17 and 18 of the code-length code: extra bits and base of the count.
constexpr uint8_t kClRepeatExtra[3] = {2, 3, 7};
constexpr uint8_t kClRepeatBase[3] = {3, 3, 11};

// Reads the run-length coded lengths of both codes (total of them) into ll, which has room for
// 7 more behind them, with the code-length code's table (2^bl entries), and counts how many
// lengths of each value it stored into hist (16 counters, zero on entry). Repeats may cross
// from the literal/length lengths into the distance lengths. The bit buffer b holds k bits, at
// most its width. 0, or 1 for a repeat past the end, the vacant code, or bits used from beyond
// the member's data.
template <typename Bits>
int read_code_lengths(Bits& b, unsigned& k, const uint32_t* table, unsigned bl, unsigned* ll,
                      unsigned total, unsigned* hist) {
  constexpr unsigned kShiftMask = 8 * sizeof(Bits) - 1;
  const unsigned mask = (1u << bl) - 1;
  unsigned i = 0;
  unsigned prev = 0;
  while (i < total) {
    // A symbol and its extra bits take at most 14.
    if (k < 14) {
      if (word_refill_possible()) {
        refill_word(b, k);
      } else {
        while (k < bl) {
          if (overrun > k) return 1;
          pull_byte(b, k);
        }
      }
    }
    const uint32_t e = table[static_cast<unsigned>(b) & mask];
    // The vacant code of a single one-bit code-length code.
    if (!(e & mx_inflate::kEntryLiteral)) return 1;
    b >>= e & kShiftMask;
    k -= e & 0xff;
    const unsigned sym = (e >> 16) & 0xff;
    if (sym < 16) {
      ll[i++] = sym;
      hist[sym]++;
      prev = sym;
      continue;
    }
    const unsigned extra = kClRepeatExtra[sym - 16];
    while (k < extra) {
      if (overrun > k) return 1;
      pull_byte(b, k);
    }
    const unsigned repeat = kClRepeatBase[sym - 16] + (static_cast<unsigned>(b) & mask_bits[extra]);
    b >>= extra;
    k -= extra;
    if (i + repeat > total) return 1;
    const unsigned value = sym == 16 ? prev : 0;
    unsigned* const p = ll + i;
    for (unsigned j = 0; j < repeat; j += 8) {
      for (unsigned u = 0; u < 8; u++) p[j + u] = value;
    }
    i += repeat;
    hist[value] += repeat;
    prev = value;
  }
  return 0;
}

}  // namespace

int inflate_dynamic() {
  uint64_t b = bb;
  unsigned k = bk;
  // Both codes' lengths, with room behind them for the 8 lengths at a time that a repeat stores
  // (what lies past the repeat is overwritten by the next lengths, or never read).
  unsigned ll[286 + 30 + 8];

  NEEDBITS(5);
  const unsigned nl = 257 + BITS(5);  // literal/length lengths
  DUMPBITS(5);
  NEEDBITS(5);
  const unsigned nd = 1 + BITS(5);  // distance lengths
  DUMPBITS(5);
  NEEDBITS(4);
  const unsigned nb = 4 + BITS(4);  // code-length code lengths
  DUMPBITS(4);
  if (nl > 286 || nd > 30) return 1;
  unsigned cl[19];
  unsigned i = 0;
  for (; i < nb; i++) {
    NEEDBITS(3);
    cl[cl_order[i]] = BITS(3);
    DUMPBITS(3);
  }
  for (; i < 19; i++) cl[cl_order[i]] = 0;

  // The code-length code is checked as huft_build checks a code: over-subscribed 2, incomplete
  // 1 (unless it is a single one-bit code), and without any codes nothing can be read.
  huft_counts cl_counts;
  int r = huft_count(cl, 19, &cl_counts);
  if (r != 0) return r;
  if (cl_counts.longest == 0) return 1;
  uint32_t cl_table[1u << kClMaxBits];
  mx_inflate::build_packed(cl, cl_counts, kClCode, cl_table, 1u << kClMaxBits);
  // The lookup width: the longest code, as huft_build would narrow the 7 bits asked of it.
  const unsigned bl = cl_counts.longest;

  // Where the bit buffer's bits fit a register narrower than it (the 32-bit build), the lengths
  // are read with a buffer of the register's width: the bits above the register are ahead of
  // the bits used and not yet claimed from the input, so they may be dropped.
  const unsigned total = nl + nd;
  unsigned hist[16] = {};
  using mx_inflate::FastBits;
  if (sizeof(FastBits) < sizeof b && k <= 8 * sizeof(FastBits)) {
    FastBits narrow = static_cast<FastBits>(b);
    r = read_code_lengths(narrow, k, cl_table, bl, ll, total, hist);
    b = narrow;
  } else {
    r = read_code_lengths(b, k, cl_table, bl, ll, total, hist);
  }
  if (r != 0) return r;
  bb = b;
  bk = k;

  // The codes are checked here, as their tables would be built; the tables themselves are
  // made when a loop first needs them. The distance lengths are counted (each is below 16),
  // and the literal/length lengths' counts are those of the whole list less theirs.
  huft_counts lit_counts;
  huft_counts dist_counts{};
  for (unsigned j = nl; j < total; j++) dist_counts.count[ll[j]]++;
  for (unsigned l = 0; l < 16; l++) lit_counts.count[l] = hist[l] - dist_counts.count[l];
  lit_counts.count[16] = 0;
  r = huft_count_finish(nl, &lit_counts);
  if (r == 1) fprintf(stderr, " incomplete literal tree");
  if (r != 0) return r;
  r = huft_count_finish(nd, &dist_counts);
  if (r == 1) fprintf(stderr, " incomplete distance tree");
  if (r != 0) return r;
  const block_codes c = {ll, nl, nd, lbits, dbits, &lit_counts, &dist_counts, false};
  r = my_inflate_codes(c);
  return r == 3 ? 3 : r != 0 ? 1 : 0;
}

int inflate_block(int* last_out) {
  uint64_t b = bb;
  unsigned k = bk;
  NEEDBITS(1);
  *last_out = static_cast<int>(b & 1);
  DUMPBITS(1);
  NEEDBITS(2);
  unsigned type = BITS(2);
  DUMPBITS(2);
  bb = b;
  bk = k;
  int r;
  if (type == 0) {
    r = inflate_stored();
  } else if (type == 1) {
    r = inflate_fixed();
  } else if (type == 2) {
    r = inflate_dynamic();
  } else {
    return 2;
  }
  // A block that ends on bits from beyond the member's data was cut off, not finished.
  if (r == 0 && overrun > bk) r = 1;
  return r;
}

int inflate() {
  wp = 0;
  bb = 0;
  bk = 0;
  overrun = 0;
  mirror_valid = false;  // the window may have been written since (explode, a caller)
  int last = 0;
  do {
    int r = inflate_block(&last);
    if (r != 0) return r;
  } while (!last);
  flush(wp);
  return 0;
}
