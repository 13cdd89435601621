// Deflate decoder over the engine's buffered input and 2,048-byte output blocks.
//
// Bit buffer: 64 bits wide, consumed from the least significant end. While at least eight bytes
// of the member's data are buffered, a refill loads a whole word straight from the input buffer
// and claims as many whole bytes as fit (csize, inptr and incnt go down by that count, exactly
// as that many ReadByte calls would move them). The bits above the claimed bytes are the next
// unclaimed byte's own bits at their final place, so a later OR of that byte (word or single)
// changes nothing. At the end of an input block the fast loop takes the last bytes one at a
// time and reads the next block itself. Near the end of the member, where a window pass is
// finished by the careful loop, and in memory mode, bytes come one at a time, on demand, the
// way ReadByte hands them out.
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

#include "decompress/inflate_fast.h"
#include "unzip/unzip_io.h"

using mx_inflate::FastResult;
using mx_inflate::kFastEndOfBlock;
using mx_inflate::kFastSlowStep;

namespace {

// The window's storage: the mirror of its previous pass, the window itself, and slack for the
// fast loop's last step of a pass, which may run past the window's end, and for its copies'
// overrun. The mirror lets every match source lie linearly behind its destination; it is
// filled lazily (only blocks that use the fast loop need it) and only ever read from the
// window position on, where it holds the bytes the window held before this pass overwrote
// them.
alignas(64) unsigned char
    window_store[WSIZE + WSIZE + mx_inflate::kFastPastEnd + 2 * mx_inflate::kFastOverrun];
bool mirror_valid;  // window_store[wp..WSIZE) mirrors area[wp..WSIZE) as this pass found it

}  // namespace

unsigned char (&area)[WSIZE] = *reinterpret_cast<unsigned char (*)[WSIZE]>(window_store + WSIZE);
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

// Appends one byte, taken the way ReadByte takes it; past the data, eight counted zero bits.
inline void pull_byte(uint64_t& b, unsigned& k) {
  if (mem_mode == 0 && incnt > 0 && csize > 0) {
    csize--;
    incnt--;
    b |= static_cast<uint64_t>(*inptr++) << k;
  } else if (ReadByte(&bytebuf)) {
    b |= static_cast<uint64_t>(bytebuf & 0xff) << k;
  } else {
    overrun += 8;
  }
  k += 8;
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

// The fast loop reads a block's decoding tables in a packed copy (the layout is in
// inflate_fast.h); the careful loop keeps reading the tables themselves.
constexpr unsigned kPackedLitCap = 2048;  // a root of 2^10 and its sub-tables, with room
constexpr unsigned kPackedDistCap = 1024;
uint32_t packed_lit[kPackedLitCap];
uint32_t packed_dist[kPackedDistCap];
// The distance table of a block without distance codes: every code is invalid.
const uint32_t kNoDistances[1] = {mx_inflate::kDistExceptional};

// The packed form of leaf entry f (a literal, length, distance, end-of-block or invalid code)
// whose code takes `bits` bits at its level; `exceptional` is the table's exceptional bit.
inline uint32_t pack_leaf(const huft& f, unsigned bits, uint32_t exceptional) {
  switch (f.op) {
    case HUFT_OP_LITERAL:
      return static_cast<uint32_t>(f.val) << 16 | mx_inflate::kEntryLiteral | bits << 8 | bits;
    case HUFT_OP_EOB:
      return exceptional | mx_inflate::kEntryEndOfBlock | bits;
    case HUFT_OP_INVALID:
      return exceptional;
    default:  // op is the number of extra bits, at most 13
      return static_cast<uint32_t>(f.val) << 16 | bits << 8 | (bits + f.op);
  }
}

// The packed link to a sub-table at index `at` of 2^sub_bits entries, dropping `bits` first.
uint32_t pack_link(unsigned at, unsigned sub_bits, unsigned bits, uint32_t exceptional) {
  return static_cast<uint32_t>(at) << 16 | exceptional | mx_inflate::kEntrySubtable |
         sub_bits << 8 | bits;
}

inline bool is_link(const huft& e) { return e.op > 16 && e.op != HUFT_OP_INVALID; }

// Packs the table t of 2^bits entries, and depth-first every sub-table below it, into out from
// index `at` on. Returns the index after the last entry written, or 0 when they do not fit in
// `cap` entries (the fast loop is then not used for the block).
unsigned pack_table(const huft* t, unsigned bits, uint32_t* out, unsigned at, unsigned cap,
                    uint32_t exc) {
  const unsigned size = 1u << bits;
  if (at + size > cap) return 0;
  unsigned next = at + size;
  for (unsigned i = 0; i < size; i++) {
    const huft& e = t[i];
    if (is_link(e)) {
      const unsigned sub = next;
      next = pack_table(e.sub, e.op - 16u, out, next, cap, exc);
      if (next == 0) return 0;
      out[at + i] = pack_link(sub, e.op - 16u, e.nbits, exc);
    } else {
      out[at + i] = pack_leaf(e, e.nbits, exc);
    }
  }
  return next;
}

// Widest root the fast loop uses: codes of up to this many bits resolve in one lookup.
constexpr unsigned kPackedRootMax = 10;

// Packs a root table of 2^l entries widened to 2^r (l <= r <= kPackedRootMax), then the
// sub-tables still needed. A root entry that links to a sub-table whose codes all end within r
// bits is replaced, at every wide index, by the sub-table entry those bits select, with the
// bit counts of both levels; other links stay links (dropping l bits) to a packed sub-table.
// Returns the entries used, or 0 when they do not fit in `cap`.
unsigned pack_root(const huft* t, unsigned l, unsigned r, uint32_t* out, unsigned cap,
                   uint32_t exc) {
  const unsigned narrow = 1u << l;
  const unsigned wide = 1u << r;
  if (wide > cap) return 0;
  unsigned next = wide;
  for (unsigned i = 0; i < narrow; i++) {
    const huft& e = t[i];
    const bool link = e.op > 16 && e.op != HUFT_OP_INVALID;
    bool inline_sub = link && l + (e.op - 16u) <= r;
    if (inline_sub) {
      for (unsigned j = 0; j < (1u << (e.op - 16u)); j++) {
        const unsigned op = e.sub[j].op;
        if (op > 16 && op != HUFT_OP_INVALID) inline_sub = false;  // a third level below
      }
    }
    uint32_t link_entry = 0;
    if (link && !inline_sub) {
      const unsigned at = next;
      next = pack_table(e.sub, e.op - 16u, out, next, cap, exc);
      if (next == 0) return 0;
      link_entry = pack_link(at, e.op - 16u, e.nbits, exc);
    }
    if (inline_sub) {
      for (unsigned x = i; x < wide; x += narrow) {
        const huft& f = e.sub[(x >> l) & ((1u << (e.op - 16u)) - 1)];
        out[x] = pack_leaf(f, e.nbits + f.nbits, exc);
      }
    } else {
      const uint32_t v = link ? link_entry : pack_leaf(e, e.nbits, exc);
      for (unsigned x = i; x < wide; x += narrow) out[x] = v;
    }
  }
  return next;
}

// The root width worth widening to: the longest code reachable in two levels, at most
// kPackedRootMax, never below l.
unsigned packed_root_bits(const huft* t, unsigned l) {
  unsigned r = l;
  for (unsigned i = 0; i < (1u << l); i++) {
    const unsigned op = t[i].op;
    if (op > 16 && op != HUFT_OP_INVALID && l + (op - 16) > r) r = l + (op - 16);
  }
  if (r > kPackedRootMax) r = l > kPackedRootMax ? l : kPackedRootMax;
  return r;
}

// The fast loop for this CPU: the BMI2 compilation where the CPU has BMI2, unless the generic
// code is asked for.
mx_inflate::FastLoop fast_loop() {
#ifdef MX_INFLATE_BMI2
  static const bool has_bmi2 = __builtin_cpu_supports("bmi2");
  if (has_bmi2 && !mx_generic_code) return mx_inflate::fast_codes_bmi2;
#endif
  return mx_inflate::fast_codes_generic;
}

}  // namespace

int my_inflate_codes(huft* lit_table, huft* dist_table, int lit_bits, int dist_bits) {
  uint64_t b = bb;
  unsigned k = bk;
  unsigned w = wp;
  const unsigned lmask = mask_bits[lit_bits];
  const unsigned dmask = mask_bits[dist_bits];

  if (lit_table == nullptr) return 1;  // a code looked up in a table without codes

  // The packed tables are made when the fast loop is first wanted: not at all for a block that
  // lies wholly in the last bytes of a member, or in memory mode.
  bool packed = false;
  bool fast = true;
  unsigned fast_lbits = 0;
  unsigned fast_dbits = 0;
  for (;;) {
    if (fast && !packed && word_refill_possible()) {
      packed = true;
      fast_lbits = packed_root_bits(lit_table, static_cast<unsigned>(lit_bits));
      fast = pack_root(lit_table, static_cast<unsigned>(lit_bits), fast_lbits, packed_lit,
                       kPackedLitCap, mx_inflate::kEntryExceptional) != 0;
      // Distance codes keep their width: widened as well, the loop measured slower here, and
      // every block would copy a larger table.
      if (fast && dist_table != nullptr) {
        fast_dbits = static_cast<unsigned>(dist_bits);
        fast = pack_root(dist_table, fast_dbits, fast_dbits, packed_dist, kPackedDistCap,
                         mx_inflate::kDistExceptional) != 0;
      }
    }
    if (fast && word_refill_possible() && w < mx_inflate::kFastWindowLimit) {
      if (!mirror_valid) {
        memcpy(window_store + w, area + w, WSIZE - w);
        mirror_valid = true;
      }
      const mx_inflate::FastTables tables = {
          packed_lit, dist_table ? packed_dist : kNoDistances, mask_bits[fast_lbits],
          dist_table ? mask_bits[fast_dbits] : 0u};
      FastResult r = fast_loop()(tables, area, b, k, w);
      if (w >= WSIZE) {
        // The last step filled the window and went on behind it: hand the window on, as the
        // careful loop would have when it filled; the bytes behind it start the next pass,
        // and the pass just handed on becomes the mirror.
        const unsigned next = w - WSIZE;
        flush(WSIZE);
        memcpy(window_store, area, WSIZE);
        memcpy(area, area + WSIZE, next);
        mirror_valid = true;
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
    }
    // Near the end of the member's data (or of the input buffer, or of the window, or in
    // memory mode): one symbol with bytes fetched on demand.
    NEEDBITS(lit_bits);
    const huft* t = lit_table + (BITS(lit_bits) & lmask);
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

    if (dist_table == nullptr) return 1;
    NEEDBITS(dist_bits);
    t = dist_table + (BITS(dist_bits) & dmask);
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
  unsigned lengths[288];
  unsigned i = 0;
  for (; i < 144; i++) lengths[i] = 8;
  for (; i < 256; i++) lengths[i] = 9;
  for (; i < 280; i++) lengths[i] = 7;
  for (; i < 288; i++) lengths[i] = 8;
  huft* tl = nullptr;
  int bl = 7;
  int r = huft_build(lengths, 288, 257, len_base, len_extra, &tl, &bl);
  if (r != 0) {
    if (r == 1) huft_free(tl);
    return r;
  }
  for (i = 0; i < 30; i++) lengths[i] = 5;
  huft* td = nullptr;
  int bd = 5;
  r = huft_build(lengths, 30, 0, dist_base, dist_extra, &td, &bd);
  if (r > 1) {
    huft_free(tl);
    return r;
  }
  r = my_inflate_codes(tl, td, bl, bd);
  huft_free(tl);
  huft_free(td);
  return r != 0 ? 1 : 0;
}

int inflate_dynamic() {
  uint64_t b = bb;
  unsigned k = bk;
  unsigned ll[286 + 30];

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
  unsigned i = 0;
  for (; i < nb; i++) {
    NEEDBITS(3);
    ll[cl_order[i]] = BITS(3);
    DUMPBITS(3);
  }
  for (; i < 19; i++) ll[cl_order[i]] = 0;

  huft* tl = nullptr;
  int bl = 7;
  int r = huft_build(ll, 19, 19, nullptr, nullptr, &tl, &bl);
  if (r != 0) {
    if (r == 1) huft_free(tl);
    return r;
  }
  if (tl == nullptr) return 1;  // no code-length codes at all: nothing can be read

  // Code lengths of both codes, one run-length coded list; repeats may cross from the
  // literal/length lengths into the distance lengths.
  const unsigned total = nl + nd;
  const unsigned clmask = mask_bits[bl];
  i = 0;
  unsigned prev = 0;
  while (i < total) {
    if (k < static_cast<unsigned>(bl)) {
      while (k < static_cast<unsigned>(bl)) {
        if (overrun > k) {
          huft_free(tl);
          return 1;
        }
        pull_byte(b, k);
      }
    }
    const huft* t = tl + (BITS(bl) & clmask);
    if (t->op == HUFT_OP_INVALID) {  // the vacant code of a single one-bit code-length code
      huft_free(tl);
      return 1;
    }
    DUMPBITS(t->nbits);
    unsigned sym = t->val;
    unsigned repeat;
    unsigned value;
    unsigned extra;
    unsigned base;
    if (sym < 16) {
      ll[i++] = sym;
      prev = sym;
      continue;
    } else if (sym == 16) {
      extra = 2;
      base = 3;
      value = prev;
    } else if (sym == 17) {
      extra = 3;
      base = 3;
      value = 0;
    } else {
      extra = 7;
      base = 11;
      value = 0;
    }
    while (k < extra) {
      if (overrun > k) {
        huft_free(tl);
        return 1;
      }
      pull_byte(b, k);
    }
    repeat = base + BITS(extra);
    DUMPBITS(extra);
    if (i + repeat > total) {
      huft_free(tl);
      return 1;
    }
    while (repeat--) ll[i++] = value;
    prev = value;
  }
  huft_free(tl);
  bb = b;
  bk = k;

  bl = lbits;
  r = huft_build(ll, nl, 257, len_base, len_extra, &tl, &bl);
  if (r != 0) {
    if (r == 1) {
      fprintf(stderr, " incomplete literal tree");
      huft_free(tl);
    }
    return r;
  }
  huft* td = nullptr;
  int bd = dbits;
  r = huft_build(ll + nl, nd, 0, dist_base, dist_extra, &td, &bd);
  if (r != 0) {
    if (r == 1) {
      fprintf(stderr, " incomplete distance tree");
      huft_free(td);
    }
    huft_free(tl);
    return r;
  }
  r = my_inflate_codes(tl, td, bl, bd);
  huft_free(tl);
  huft_free(td);
  return r != 0 ? 1 : 0;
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
