// Deflate decoder over the engine's buffered input and 2,048-byte output blocks.
//
// Bit buffer: 64 bits wide, consumed from the least significant end. While at least eight bytes
// of the member's data are buffered, a refill loads a whole word straight from the input buffer
// and claims as many whole bytes as fit (csize, inptr and incnt go down by that count, exactly
// as that many ReadByte calls would move them). The bits above the claimed bytes are the next
// unclaimed byte's own bits at their final place, so a later OR of that byte (word or single)
// changes nothing. Near the end of the member, across input-buffer refills, near the window's
// end and in memory mode, bytes come one at a time, on demand, the way ReadByte hands them out.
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

#include "unzip/unzip_io.h"

unsigned char area[WSIZE];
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

inline uint64_t load_le64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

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

void flush(unsigned n) {
  const unsigned char* p = area;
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
    if (w == WSIZE) {
      flush(WSIZE);
      w = 0;
    }
  } while (n != 0);
  return w;
}

// The common match: its source lies wholly behind w in the window (d <= w) and it ends before
// the window's end. Same result as copy_run.
inline void copy_near(unsigned w, unsigned d, unsigned n) {
  unsigned char* dst = area + w;
  const unsigned char* src = dst - d;
  if (d >= 8) {
    unsigned char* const end = dst + n;
    // Each eight-byte step reads bytes that are final: they lie at least 8 behind what it
    // writes. The last step may start inside the previous one and rewrite bytes with the values
    // they already hold; nothing at or beyond `end` is touched.
    if (n >= 8) {
      do {
        memcpy(dst, src, 8);
        dst += 8;
        src += 8;
      } while (dst + 8 <= end);
      if (dst != end) memcpy(end - 8, end - 8 - d, 8);
    } else if (n >= 4) {
      // 4 to 7 bytes from at least 8 behind: source and destination do not overlap, and two
      // four-byte steps (the second ending at `end`) cover them.
      memcpy(dst, src, 4);
      memcpy(end - 4, src + n - 4, 4);
    } else {
      while (dst < end) *dst++ = *src++;
    }
  } else if (d == 1) {
    memset(dst, *src, n);
  } else {
    while (n--) *dst++ = *src++;
  }
}

// Copies len bytes from src to dst where src is at or after dst, as a byte loop front to back
// would: each eight-byte step reads bytes that no earlier step has written (they lie ahead of
// everything written so far). Nothing at or beyond src + len is read, nor at or beyond
// dst + len written. src == dst (a distance of the window's size) leaves the bytes as they are.
// A distance just short of the window's size puts src less than 8 ahead of dst, so one step's
// source and destination may overlap: memmove, which reads the step whole before writing it.
inline void copy_ahead(unsigned dst, unsigned src, unsigned len) {
  if (src == dst) return;
  unsigned char* d = area + dst;
  const unsigned char* s = area + src;
  while (len >= 8) {
    memmove(d, s, 8);
    d += 8;
    s += 8;
    len -= 8;
  }
  while (len--) *d++ = *s++;
}

enum FastResult { kFastEndOfBlock = 0, kFastInvalid = 1, kFastSlowStep = 2 };

// One step of the fast loop writes at most 258 window bytes (a match of 258, or up to 63
// literals), so while w stays below this limit no step reaches the window's end: a full
// window is always handed on by the careful loop, which a step ending exactly at the end
// would otherwise leave with w at WSIZE.
constexpr unsigned kFastWindowLimit = WSIZE - 258;

// Low n bits of the bit buffer; n is at most 16.
inline unsigned low_bits(uint64_t b, unsigned n) {
  return static_cast<unsigned>(b) & ((1u << n) - 1);
}

// The fast loop reads a block's decoding tables in a packed copy: each entry one 32-bit word,
// bits 0..7 `nbits`, 8..15 `op`, 16..31 `val` or, for a link (op 17..32), the index of the
// sub-table in the same array. One load gives all three fields, and the bit count to drop sits
// at the bottom, ready for the shift. The careful loop keeps reading the tables themselves.
constexpr unsigned kPackedLitCap = 2048;  // a root of 2^10 and its sub-tables, with room
constexpr unsigned kPackedDistCap = 1024;
uint32_t packed_lit[kPackedLitCap];
uint32_t packed_dist[kPackedDistCap];

inline unsigned packed_op(uint32_t e) { return (e >> 8) & 0xff; }
inline unsigned packed_nbits(uint32_t e) { return e & 0xff; }

// Packs the table t of 2^bits entries, and depth-first every sub-table below it, into out from
// index `at` on. Returns the index after the last entry written, or 0 when they do not fit in
// `cap` entries (the fast loop is then not used for the block).
unsigned pack_table(const huft* t, unsigned bits, uint32_t* out, unsigned at, unsigned cap) {
  const unsigned size = 1u << bits;
  if (at + size > cap) return 0;
  unsigned next = at + size;
  for (unsigned i = 0; i < size; i++) {
    const huft& e = t[i];
    uint32_t payload = e.op == HUFT_OP_INVALID ? 0 : e.val;
    if (e.op > 16 && e.op != HUFT_OP_INVALID) {
      payload = next;
      next = pack_table(e.sub, e.op - 16u, out, next, cap);
      if (next == 0 || payload > 0xffff) return 0;
    }
    out[at + i] = payload << 16 | static_cast<uint32_t>(e.op) << 8 | e.nbits;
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
unsigned pack_root(const huft* t, unsigned l, unsigned r, uint32_t* out, unsigned cap) {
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
      next = pack_table(e.sub, e.op - 16u, out, next, cap);
      if (next == 0 || at > 0xffff) return 0;
      link_entry = static_cast<uint32_t>(at) << 16 | static_cast<uint32_t>(e.op) << 8 | e.nbits;
    }
    for (unsigned x = i; x < wide; x += narrow) {
      if (!link) {
        out[x] = static_cast<uint32_t>(e.op == HUFT_OP_INVALID ? 0 : e.val) << 16 |
                 static_cast<uint32_t>(e.op) << 8 | e.nbits;
      } else if (!inline_sub) {
        out[x] = link_entry;
      } else {
        const huft& f = e.sub[(x >> l) & ((1u << (e.op - 16u)) - 1)];
        out[x] = static_cast<uint32_t>(f.op == HUFT_OP_INVALID ? 0 : f.val) << 16 |
                 static_cast<uint32_t>(f.op) << 8 | (e.nbits + f.nbits);
      }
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

// Follows links from a root entry to the entry of the code: drops each level's bits. False on an
// invalid code. The bit buffer holds enough bits for the whole code (at most 15).
inline bool packed_walk(const uint32_t* table, uint32_t& e, uint64_t& b, unsigned& k) {
  unsigned op = packed_op(e);
  while (op > 16) {
    if (op == HUFT_OP_INVALID) return false;
    b >>= packed_nbits(e);
    k -= packed_nbits(e);
    e = table[(e >> 16) + low_bits(b, op - 16)];
    op = packed_op(e);
  }
  return true;
}

// The decode loop while at least eight bytes of the member's data are buffered and the window
// is not near its end: one word refill per step covers a whole length/distance pair (at most
// 15 + 5 + 15 + 13 = 48 bits; a refill leaves at least 56), and literals go on while their
// codes are wholly buffered, so no step inside checks for bits. Bit buffer, window
// position and input position are locals (registers) written back on the way out; it returns
// kFastSlowStep when the careful loop must take the next symbol (input low, or the window's end
// near). `dist` is null when the block has no distance codes.
FastResult fast_codes(const uint32_t* lit, const uint32_t* dist, unsigned lmask,
                      unsigned dmask, uint64_t& b_io, unsigned& k_io, unsigned& w_io) {
  uint64_t b = b_io;
  unsigned k = k_io;
  unsigned w = w_io;
  const unsigned char* const start = inptr;
  const int32_t avail = incnt < csize ? incnt : csize;
  const unsigned char* const last_word = start + avail - 8;  // last place a word load may read
  const unsigned char* in = start;
  FastResult result = kFastSlowStep;

  while (in <= last_word && w < kFastWindowLimit) {
    b |= load_le64(in) << k;
    in += (63 - k) >> 3;
    k |= 56;

    uint32_t e = lit[static_cast<unsigned>(b) & lmask];
    if (packed_op(e) == HUFT_OP_LITERAL) {
      // Literals of the root table while the next one's code lies wholly in the buffer: at
      // most 63 of them (each at least one bit), well inside the window limit. The lookup may
      // take bits beyond k (zeros, or the next byte's own bits), but an entry of k bits or
      // fewer is then still the right one: no code of that length starts with the k real bits
      // when a longer one does.
      do {
        b >>= packed_nbits(e);
        k -= packed_nbits(e);
        area[w++] = static_cast<unsigned char>(e >> 16);
        e = lit[static_cast<unsigned>(b) & lmask];
      } while (packed_op(e) == HUFT_OP_LITERAL && packed_nbits(e) <= k);
      continue;
    }
    if (!packed_walk(lit, e, b, k)) {
      result = kFastInvalid;
      break;
    }
    b >>= packed_nbits(e);
    k -= packed_nbits(e);
    unsigned op = packed_op(e);
    if (op == HUFT_OP_LITERAL) {  // a literal of more than the root width
      area[w++] = static_cast<unsigned char>(e >> 16);
      continue;
    }
    if (op == HUFT_OP_EOB) {
      result = kFastEndOfBlock;
      break;
    }

    const unsigned n = (e >> 16) + low_bits(b, op);
    b >>= op;
    k -= op;

    if (dist == nullptr) {
      result = kFastInvalid;
      break;
    }
    e = dist[static_cast<unsigned>(b) & dmask];
    if (!packed_walk(dist, e, b, k)) {
      result = kFastInvalid;
      break;
    }
    b >>= packed_nbits(e);
    k -= packed_nbits(e);
    op = packed_op(e);
    const unsigned d = (e >> 16) + low_bits(b, op);
    b >>= op;
    k -= op;
    // w + n stays below WSIZE (the loop's window limit), so only the source may wrap.
    if (d <= w) {
      copy_near(w, d, n);
    } else {
      // The source starts in the window's previous pass, at or after w, and may run on across
      // the window's end to its start, where it is d behind the destination again.
      const unsigned src = w + WSIZE - d;
      const unsigned before_end = WSIZE - src;
      if (n <= before_end) {
        copy_ahead(w, src, n);
      } else {
        copy_ahead(w, src, before_end);
        copy_near(w + before_end, d, n - before_end);
      }
    }
    w += n;
  }
  const int32_t used = static_cast<int32_t>(in - start);
  inptr = const_cast<unsigned char*>(in);
  incnt -= used;
  csize -= used;
  b_io = b;
  k_io = k;
  w_io = w;
  return result;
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
                       kPackedLitCap) != 0;
      // Distance codes keep their width: widened as well, the loop measured slower here, and
      // every block would copy a larger table.
      if (fast && dist_table != nullptr) {
        fast_dbits = static_cast<unsigned>(dist_bits);
        fast = pack_root(dist_table, fast_dbits, fast_dbits, packed_dist, kPackedDistCap) != 0;
      }
    }
    if (fast && word_refill_possible()) {
      FastResult r = fast_codes(packed_lit, dist_table ? packed_dist : nullptr,
                                mask_bits[fast_lbits], mask_bits[fast_dbits], b, k, w);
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
        flush(WSIZE);
        w = 0;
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

    w = copy_match(w, d, n);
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
      flush(WSIZE);
      w = 0;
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
      flush(WSIZE);
      w = 0;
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
  int last = 0;
  do {
    int r = inflate_block(&last);
    if (r != 0) return r;
  } while (!last);
  flush(wp);
  return 0;
}
