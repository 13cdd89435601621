// Decoder of the implode method: Shannon-Fano trees, then literals and matches bounded by the
// member's uncompressed size.
//
// Input is taken exactly as ReadByte hands it out, one byte at a time when the bit buffer runs
// short: csize must end at 0 precisely when the stream used up the member's data, and past the
// end the last byte comes again (ReadByte leaves the cell as it was).
#include "decompress/explode.h"

#include <string.h>

#include "decompress/inflate.h"
#include "unzip/unzip_io.h"

uint16_t explode_flags;

namespace {

// Base values and extra-bit counts, indexed by the tree symbol 0..63.
const uint16_t cplen2[64] = {
    2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
    18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,
    34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49,
    50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65,
};
const uint16_t cplen3[64] = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
    19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,
    35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50,
    51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66,
};
const uint16_t cpdist4[64] = {
    1, 65, 129, 193, 257, 321, 385, 449, 513, 577, 641, 705,
    769, 833, 897, 961, 1025, 1089, 1153, 1217, 1281, 1345, 1409, 1473,
    1537, 1601, 1665, 1729, 1793, 1857, 1921, 1985, 2049, 2113, 2177, 2241,
    2305, 2369, 2433, 2497, 2561, 2625, 2689, 2753, 2817, 2881, 2945, 3009,
    3073, 3137, 3201, 3265, 3329, 3393, 3457, 3521, 3585, 3649, 3713, 3777,
    3841, 3905, 3969, 4033,
};
const uint16_t cpdist8[64] = {
    1, 129, 257, 385, 513, 641, 769, 897, 1025, 1153, 1281, 1409,
    1537, 1665, 1793, 1921, 2049, 2177, 2305, 2433, 2561, 2689, 2817, 2945,
    3073, 3201, 3329, 3457, 3585, 3713, 3841, 3969, 4097, 4225, 4353, 4481,
    4609, 4737, 4865, 4993, 5121, 5249, 5377, 5505, 5633, 5761, 5889, 6017,
    6145, 6273, 6401, 6529, 6657, 6785, 6913, 7041, 7169, 7297, 7425, 7553,
    7681, 7809, 7937, 8065,
};
const uint16_t extra[64] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8,
};

// Lookup widths: literal tree, length tree, and the distance tree of small and large members.
const int kLitBits = 9;
const int kLenBits = 7;
const int kDistBitsSmall = 7;
const int kDistBitsLarge = 8;
const int32_t kLargeMember = 200001;  // compressed sizes from here on use the wide table
const int32_t kMaxOverread = 65536;   // phantom bytes read past the member's data before giving up

// Fetches that found no byte: past the member's data, or past the end of an archive that ends
// before the data it claims (then csize alone would not show it, counting down from 2 GiB).
int32_t phantom_bytes;

// Next byte of the member, as ReadByte(&bytebuf) delivers it, without the call when the input
// buffer has it.
inline unsigned next_byte() {
  if (mem_mode == 0 && incnt > 0 && csize > 0) {
    csize--;
    incnt--;
    bytebuf = *inptr++;
  } else if (ReadByte(&bytebuf) == 0 && phantom_bytes <= kMaxOverread) {
    phantom_bytes++;
  }
  return bytebuf & 0xff;
}

struct Bits {
  uint32_t b = 0;  // bit buffer, consumed from the least significant end
  unsigned k = 0;  // valid bits in b

  void need(unsigned n) {
    while (k < n) {
      b |= static_cast<uint32_t>(next_byte()) << k;
      k += 8;
    }
  }
  void drop(unsigned n) {
    b >>= n;
    k -= n;
  }
  unsigned take(unsigned n) {  // n raw bits, as they stand
    need(n);
    unsigned v = b & mask_bits[n];
    drop(n);
    return v;
  }
  // Walks a tree from its root table; the trees are indexed with the complement of the bits.
  // Null when the walk meets an invalid entry.
  const huft* decode(const huft* t, int width) {
    need(static_cast<unsigned>(width));
    t += ~b & mask_bits[width];
    unsigned e = t->op;
    while (e > 16) {
      if (e == HUFT_OP_INVALID) return nullptr;
      drop(t->nbits);
      e -= 16;
      need(e);
      t = t->sub + (~b & mask_bits[e]);
      e = t->op;
    }
    drop(t->nbits);
    return t;
  }
};

// One of the four decode loops: kLiteralTree selects coded literals (and a shortest match of
// 3), kBigDictionary 7 raw low distance bits instead of 6.
template <bool kLiteralTree, bool kBigDictionary>
int explode_loop(const huft* lit_table, const huft* len_table, const huft* dist_table,
                 int lit_bits, int len_bits, int dist_bits) {
  const unsigned low_dist_bits = kBigDictionary ? 7 : 6;
  Bits in;
  unsigned w = 0;
  bool unwrapped = true;              // the window has not filled yet in this member
  int64_t left = ucsize;              // bytes still to produce; a last match may overshoot

  // Past the end of the member's data the last byte comes again. A sound stream never reads far
  // beyond its end, so once that phantom input passes kMaxOverread the member is damaged: stop
  // there instead of producing up to 4 GiB from a few bytes (the CRC check then reports it).
  phantom_bytes = 0;
  while (left > 0 && phantom_bytes <= kMaxOverread) {
    if (in.take(1)) {
      unsigned c;
      if (kLiteralTree) {
        const huft* t = in.decode(lit_table, lit_bits);
        if (t == nullptr) return 1;
        c = t->val & 0xff;
      } else {
        c = in.take(8);
      }
      area[w++] = static_cast<unsigned char>(c);
      left--;
      if (w == WSIZE) {
        flush(WSIZE);
        w = 0;
        unwrapped = false;
        if (out_overrun) return 1;  // past the declared size: what follows is only dropped
      }
      continue;
    }

    unsigned d = in.take(low_dist_bits);
    const huft* t = in.decode(dist_table, dist_bits);
    if (t == nullptr) return 1;
    d += t->val;
    unsigned s = w - d;
    t = in.decode(len_table, len_bits);
    if (t == nullptr) return 1;
    unsigned n = t->val;
    if (t->op != 0) n += in.take(8);
    left -= n;  // the whole match is copied even when it passes the expected size

    do {
      s &= WSIZE - 1;
      unsigned run = WSIZE - (s > w ? s : w);
      if (run > n) run = n;
      if (unwrapped && s >= w) {
        // Before the first wrap these positions hold nothing of this member yet.
        memset(area + w, 0, run);
      } else if (w > s && w - s < run) {
        // Overlap: the byte loop repeats what it has just written.
        for (unsigned i = 0; i < run; i++) area[w + i] = area[s + i];
      } else {
        memmove(area + w, area + s, run);
      }
      w += run;
      s += run;
      n -= run;
      if (w == WSIZE) {
        flush(WSIZE);
        w = 0;
        unwrapped = false;
        if (out_overrun) return 1;  // past the declared size: what follows is only dropped
      }
    } while (n != 0);
  }
  flush(w);
  return csize == 0 ? 0 : 5;
}

}  // namespace

int get_tree(unsigned* lengths, unsigned n) {
  unsigned runs = next_byte() + 1;
  unsigned stored = 0;
  while (runs--) {
    unsigned byte = next_byte();
    unsigned len = (byte & 0x0f) + 1;
    unsigned count = (byte >> 4) + 1;
    if (stored + count > n) return 4;
    while (count--) lengths[stored++] = len;
  }
  return stored == n ? 0 : 4;
}

int explode_lit8(huft* lit_table, huft* len_table, huft* dist_table, int lit_bits, int len_bits,
                 int dist_bits) {
  return explode_loop<true, true>(lit_table, len_table, dist_table, lit_bits, len_bits, dist_bits);
}
int explode_lit4(huft* lit_table, huft* len_table, huft* dist_table, int lit_bits, int len_bits,
                 int dist_bits) {
  return explode_loop<true, false>(lit_table, len_table, dist_table, lit_bits, len_bits,
                                   dist_bits);
}
int explode_nolit8(huft* len_table, huft* dist_table, int len_bits, int dist_bits) {
  return explode_loop<false, true>(nullptr, len_table, dist_table, 0, len_bits, dist_bits);
}
int explode_nolit4(huft* len_table, huft* dist_table, int len_bits, int dist_bits) {
  return explode_loop<false, false>(nullptr, len_table, dist_table, 0, len_bits, dist_bits);
}

int explode() {
  const bool literal_tree = (explode_flags & 4) != 0;
  const bool big_dictionary = (explode_flags & 2) != 0;
  int lit_bits = kLitBits;
  int len_bits = kLenBits;
  int dist_bits = csize >= kLargeMember ? kDistBitsLarge : kDistBitsSmall;
  huft* lit_table = nullptr;
  huft* len_table = nullptr;
  huft* dist_table = nullptr;
  unsigned lengths[256];
  int r = 0;

  // Every tree of the member is released on the one way out, whatever the result; an
  // incomplete tree (result 1) comes back built and is released there too.
  do {
    if (literal_tree) {
      if ((r = get_tree(lengths, 256)) != 0) break;
      if ((r = huft_build(lengths, 256, 256, nullptr, nullptr, &lit_table, &lit_bits)) != 0) break;
    }
    if ((r = get_tree(lengths, 64)) != 0) break;
    if ((r = huft_build(lengths, 64, 0, literal_tree ? cplen3 : cplen2, extra, &len_table,
                        &len_bits)) != 0)
      break;
    if ((r = get_tree(lengths, 64)) != 0) break;
    if ((r = huft_build(lengths, 64, 0, big_dictionary ? cpdist8 : cpdist4, extra, &dist_table,
                        &dist_bits)) != 0)
      break;
    if (literal_tree) {
      r = big_dictionary
              ? explode_lit8(lit_table, len_table, dist_table, lit_bits, len_bits, dist_bits)
              : explode_lit4(lit_table, len_table, dist_table, lit_bits, len_bits, dist_bits);
    } else {
      r = big_dictionary ? explode_nolit8(len_table, dist_table, len_bits, dist_bits)
                         : explode_nolit4(len_table, dist_table, len_bits, dist_bits);
    }
  } while (false);

  // A failed build (2, 3) leaves its own pointer untouched or released; only results 0 and 1
  // hand a table back.
  huft_free(lit_table);
  huft_free(len_table);
  huft_free(dist_table);
  return r;
}
