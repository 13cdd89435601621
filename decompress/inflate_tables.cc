// The fast loop's decoding tables, built straight from a block's code lengths.
#include <string.h>

#include "decompress/huft.h"
#include "decompress/inflate_fast.h"

namespace mx_inflate {
namespace {

// The packed entry of symbol `sym` whose code takes `bits` bits at its table's level.
inline uint32_t leaf(unsigned sym, unsigned bits, const PackedCode& c) {
  if (sym < c.nsimple) {
    if (sym < 256) return sym << 16 | kEntryLiteral | bits << 8 | bits;
    return c.exceptional | kEntryEndOfBlock | bits;
  }
  const unsigned extra = c.extras[sym - c.nsimple] & 0xff;
  if (extra > 13) return c.exceptional;  // the two unused length symbols
  return static_cast<uint32_t>(c.bases[sym - c.nsimple]) << 16 | bits << 8 | (bits + extra);
}

}  // namespace

unsigned build_packed(const unsigned* lengths, const huft_counts& counts, const PackedCode& c,
                      uint32_t* out, unsigned cap) {
  const unsigned root = c.root_bits;
  const unsigned root_size = 1u << root;
  if (root_size > cap) return 0;
  unsigned count[17];
  memcpy(count, counts.count, sizeof count);
  if (count[0] == c.n) {
    // No codes: whatever is looked up is invalid.
    for (unsigned i = 0; i < root_size; i++) out[i] = c.exceptional;
    return root_size;
  }

  // Symbols in canonical order: by length, by symbol within one length; the vacant codes of
  // the longest length follow as fillers, so that the walk covers the whole code space.
  unsigned offset[18];
  offset[1] = 0;
  for (unsigned k = 1; k <= 16; k++) offset[k + 1] = offset[k] + count[k];
  // The sort runs two ways at once, so that neighbours of the same length do not each wait
  // for the previous one's store: from the first symbol up, each length's symbols are placed
  // from the start of its run on, and from the last symbol down, from the end of its run
  // back, the two meeting in the middle. Symbols without a code go to a slot of their own
  // behind the others, without a branch, and their running offsets are kept apart from the
  // ones they read (those of length 0 never change).
  unsigned sorted[288 + 1];
  unsigned up[18];
  unsigned down[18];
  for (unsigned k = 1; k <= 16; k++) {
    up[k] = offset[k];
    down[k] = offset[k + 1];
  }
  up[0] = 288;
  down[0] = 288 + 1;
  auto place_up = [&](unsigned i) {
    const unsigned l = lengths[i];
    const unsigned at = up[l];
    sorted[at] = i;
    up[l != 0 ? l : 17] = at + 1;
  };
  auto place_down = [&](unsigned i) {
    const unsigned l = lengths[i];
    const unsigned at = down[l] - 1;
    sorted[at] = i;
    down[l != 0 ? l : 17] = at;
  };
  const unsigned half = c.n / 2;
  for (unsigned j = 0; j < half; j++) {
    place_up(j);
    place_down(c.n - 1 - j);
  }
  if (c.n & 1) place_up(half);
  const unsigned real = c.n - count[0];
  const unsigned longest = counts.longest;
  count[longest] += static_cast<unsigned>(counts.vacant);

  // Codes up to the root's width. The first 2^k entries are a whole table of k bits when the
  // codes of length k are placed: each takes the one entry its bits select there, and the
  // shorter codes fill the others. Doubling that table (copying it behind itself) makes the
  // table of k + 1 bits, so every entry is written once and the copies go a block at a time.
  unsigned code = 0;  // the current code, bit-reversed (first bit lowest)
  unsigned placed = 0;
  unsigned k = counts.shortest;
  unsigned filled = 1u << (k < root ? k : root);  // entries that form a table of their width
  for (; k <= longest && k <= root; k++) {
    for (; filled < (1u << k); filled *= 2) memcpy(out + filled, out, filled * sizeof *out);
    for (unsigned left = count[k]; left > 0; left--, placed++) {
      // The filler codes of vacant code space come last, as invalid entries.
      out[code] = placed < real ? leaf(sorted[placed], k, c) : c.exceptional;
      code = huft_next_code(code, k);
    }
  }
  for (; filled < root_size; filled *= 2) memcpy(out + filled, out, filled * sizeof *out);

  // Longer codes go to the sub-table of their first `root` bits. A sub-table is opened by the
  // first code under its prefix, as wide as the codes under that prefix need: from the opening
  // code's length on, widened while the codes of the next lengths cannot fill it (they all lie
  // under the same prefix, as canonical codes follow one another).
  unsigned sub_width = root < longest ? longest - root : 0;
  if (sub_width > root) sub_width = root;
  const unsigned root_mask = root_size - 1;
  unsigned next = root_size;    // first entry after the tables made so far
  unsigned prefix = root_size;  // prefix of the open sub-table; none yet
  uint32_t* sub = nullptr;
  unsigned sub_size = 0;
  for (; k <= longest; k++) {
    for (unsigned left = count[k]; left > 0; left--, placed++) {
      if ((code & root_mask) != prefix) {
        unsigned j = k - root;
        if ((1u << j) > left && j < sub_width) {
          unsigned short_of = (1u << j) - left;
          unsigned kk = k;
          while (++j < sub_width) {
            short_of <<= 1;
            if (short_of <= count[++kk]) break;
            short_of -= count[kk];
          }
        }
        sub_size = 1u << j;
        if (next + sub_size > cap) return 0;
        prefix = code & root_mask;
        sub = out + next;
        out[prefix] = next << 16 | c.exceptional | kEntrySubtable | j << 8 | root;
        next += sub_size;
      }
      const uint32_t e = placed < real ? leaf(sorted[placed], k - root, c) : c.exceptional;
      for (unsigned i = code >> root; i < sub_size; i += 1u << (k - root)) sub[i] = e;
      code = huft_next_code(code, k);
    }
  }
  return next;
}

}  // namespace mx_inflate
