// Table builder for canonical prefix codes whose bits arrive least significant first.
#include "decompress/huft.h"

#include <stdlib.h>

const uint16_t mask_bits[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000f, 0x001f,
                                0x003f, 0x007f, 0x00ff, 0x01ff, 0x03ff, 0x07ff,
                                0x0fff, 0x1fff, 0x3fff, 0x7fff, 0xffff};

namespace {

const unsigned kMaxBits = 16;    // longest code any caller uses
const unsigned kMaxSymbols = 288;

// Released tables, kept for the next build and reused by index width, linked through their
// hidden entries (whose op holds the width). A deflate block builds and releases three codes'
// tables; reusing them saves the allocator's work on every block. What is kept never exceeds
// the most tables of each width alive at once, so memory stays flat.
huft* spare[kMaxBits + 1];

huft* take_block(unsigned j) {
  huft* block = spare[j];
  if (block != nullptr) {
    spare[j] = block[0].sub;
    return block;
  }
  return static_cast<huft*>(malloc(((1u << j) + 1) * sizeof(huft)));
}

}  // namespace

int huft_count(const unsigned* lengths, unsigned n, huft_counts* c) {
  // Lengths above 16 or more than 288 symbols would overrun the counters and the sort of
  // huft_build; no caller passes them, and refusing them like an over-subscribed code keeps
  // memory safe.
  if (n > kMaxSymbols) return 2;
  // Four histograms, one for each of four neighbouring lengths, summed at the end: neighbours
  // often have the same length (runs of unused symbols above all), and one histogram would
  // make each count wait for the previous one's store. The index keeps 5 bits, so that any
  // length lands inside the histograms; the lengths' bits are gathered on the way, and only
  // where they reach 16 do the counts above 16 have to be looked at.
  uint16_t hist[4][32] = {};
  unsigned high = 0;
  unsigned i = 0;
  for (; i + 4 <= n; i += 4) {
    const unsigned a = lengths[i], b = lengths[i + 1], d = lengths[i + 2], e = lengths[i + 3];
    high |= a | b | d | e;
    hist[0][a & 31]++;
    hist[1][b & 31]++;
    hist[2][d & 31]++;
    hist[3][e & 31]++;
  }
  for (; i < n; i++) {
    high |= lengths[i];
    hist[0][lengths[i] & 31]++;
  }
  if (high > kMaxBits) {
    if (high > 31) return 2;
    for (unsigned k = kMaxBits + 1; k < 32; k++) {
      if (hist[0][k] + hist[1][k] + hist[2][k] + hist[3][k] != 0) return 2;
    }
  }
  for (unsigned k = 0; k <= kMaxBits; k++)
    c->count[k] = static_cast<unsigned>(hist[0][k] + hist[1][k] + hist[2][k] + hist[3][k]);
  return huft_count_finish(n, c);
}

int huft_count_finish(unsigned n, huft_counts* c) {
  const unsigned* const count = c->count;
  c->vacant = 0;
  if (count[0] == n) {
    c->shortest = c->longest = 0;
    return 0;
  }
  unsigned shortest = 1;
  while (count[shortest] == 0) shortest++;
  unsigned longest = kMaxBits;
  while (count[longest] == 0) longest--;
  c->shortest = shortest;
  c->longest = longest;

  // Code space: what is left at each length doubles for the next; a negative remainder means
  // the lengths ask for more codes than exist.
  int vacant = 1 << shortest;
  for (unsigned k = shortest; k < longest; k++, vacant <<= 1) {
    if ((vacant -= static_cast<int>(count[k])) < 0) return 2;
  }
  if ((vacant -= static_cast<int>(count[longest])) < 0) return 2;
  c->vacant = vacant;
  return (vacant != 0 && longest != 1) ? 1 : 0;
}

int huft_build(const unsigned* lengths, unsigned n, unsigned nsimple, const uint16_t* bases,
               const uint16_t* extras, huft** table_out, int* bits_inout) {
  huft_counts counts;
  const int result = huft_count(lengths, n, &counts);
  if (result == 2) return 2;
  unsigned* const count = counts.count;
  if (count[0] == n) {
    *table_out = nullptr;
    *bits_inout = 0;
    return 0;
  }
  const unsigned shortest = counts.shortest;
  const unsigned longest = counts.longest;
  unsigned l = *bits_inout < 0 ? 0u : static_cast<unsigned>(*bits_inout);
  if (l < shortest) l = shortest;
  if (l > longest) l = longest;
  *bits_inout = static_cast<int>(l);

  // Counting sort of the coded symbols by length, by symbol within one length.
  unsigned offset[kMaxBits + 2];
  offset[1] = 0;
  for (unsigned k = 1; k <= kMaxBits; k++) offset[k + 1] = offset[k] + count[k];
  unsigned sorted[kMaxSymbols];
  for (unsigned i = 0; i < n; i++) {
    if (lengths[i] != 0) sorted[offset[lengths[i]]++] = i;
  }

  // The vacant codes at the longest length become filler codes (after every real symbol) so
  // that the walk below covers the whole space.
  const int vacant = counts.vacant;
  const unsigned real_codes = n - count[0];
  count[longest] += static_cast<unsigned>(vacant);

  huft* level_table[kMaxBits];   // open tables, root at level 0
  unsigned level_size[kMaxBits]; // their entry counts
  unsigned level_prefix[kMaxBits];  // code bits under which each level was opened
  huft* first = nullptr;         // the root table: the chain's head
  huft* last_block = nullptr;    // hidden entry of the most recently allocated table
  int h = -1;                    // current level
  int w = -static_cast<int>(l);  // bits decoded before the current level's table
  unsigned code = 0;             // the current code, bit-reversed (first bit lowest)
  unsigned next_symbol = 0;      // index into sorted; at or past real_codes: filler codes

  for (unsigned k = shortest; k <= longest; k++) {
    unsigned left = count[k];  // codes of length k still to be placed
    while (left--) {
      // Open levels until the current table reaches k bits.
      while (static_cast<int>(k) > w + static_cast<int>(l)) {
        h++;
        w += static_cast<int>(l);
        unsigned max_width = longest - static_cast<unsigned>(w);
        if (max_width > l) max_width = l;
        unsigned j = k - static_cast<unsigned>(w);
        unsigned space = 1u << j;
        if (space > left + 1 && j < max_width) {
          // Too few codes of length k to fill 2^j entries: widen while the codes of the next
          // lengths cannot fill the rest either.
          unsigned short_of = space - (left + 1);
          unsigned kk = k;
          while (++j < max_width) {
            short_of <<= 1;
            if (short_of <= count[++kk]) break;
            short_of -= count[kk];
          }
        }
        unsigned size = 1u << j;
        huft* block = take_block(j);
        if (block == nullptr) {
          if (first != nullptr) huft_free(first);
          return 3;
        }
        block[0].op = static_cast<uint8_t>(j);
        block[0].nbits = 0;
        block[0].sub = nullptr;
        if (last_block != nullptr) last_block->sub = block + 1;
        last_block = block;
        if (first == nullptr) first = block + 1;
        level_table[h] = block + 1;
        level_size[h] = size;
        level_prefix[h] = code & ((1u << w) - 1);
        if (h > 0) {
          huft link;
          link.op = static_cast<uint8_t>(16 + j);
          link.nbits = static_cast<uint8_t>(l);
          link.sub = block + 1;
          unsigned idx = (code >> (static_cast<unsigned>(w) - l)) & ((1u << l) - 1);
          level_table[h - 1][idx] = link;
        }
      }

      huft entry;
      entry.nbits = static_cast<uint8_t>(k - static_cast<unsigned>(w));
      if (next_symbol >= real_codes) {
        entry.op = HUFT_OP_INVALID;
        entry.val = 0;
      } else {
        unsigned sym = sorted[next_symbol];
        if (sym < nsimple) {
          entry.op = sym < 256 ? HUFT_OP_LITERAL : HUFT_OP_EOB;
          entry.val = static_cast<uint16_t>(sym);
        } else {
          entry.op = static_cast<uint8_t>(extras[sym - nsimple]);
          entry.val = bases[sym - nsimple];
        }
      }
      next_symbol++;
      // Replicate over every index whose low k - w bits are this code's bits w..k-1.
      unsigned step = 1u << (k - static_cast<unsigned>(w));
      huft* table = level_table[h];
      for (unsigned idx = code >> w; idx < level_size[h]; idx += step) table[idx] = entry;

      code = huft_next_code(code, k);

      // Leave the levels whose prefix the next code no longer shares.
      while (h > 0 && (code & ((1u << w) - 1)) != level_prefix[h]) {
        h--;
        w -= static_cast<int>(l);
      }
    }
  }

  *table_out = first;
  return result;
}

int huft_free(huft* table) {
  while (table != nullptr) {
    huft* block = table - 1;
    huft* next = block->sub;
    block->sub = spare[block->op];
    spare[block->op] = block;
    table = next;
  }
  return 0;
}
