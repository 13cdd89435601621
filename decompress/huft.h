// Multi-level Huffman (and Shannon-Fano) decoding tables, built from a list of code lengths.
// Both decoders use them: inflate for deflate's codes, explode for the implode trees.
#pragma once
#include <stdint.h>

// One table entry. A table of index width j is an array of 2^j entries preceded by one hidden
// entry whose `sub` links to the next table of the same build (null for the last) and whose
// `op` is j; a build's tables are chained through those hidden entries root first.
struct huft {
  uint8_t op;     // 0..13: base + op extra bits; 15: end of block; 16: literal;
                  // 17..32: link to a sub-table indexed by op - 16 more bits; 99: invalid code
  uint8_t nbits;  // bits of the code this entry accounts for at its own level
  union {
    uint16_t val;  // literal, symbol, or base length/distance
    huft* sub;     // first entry of the sub-table (op 17..32, and the hidden chain entry)
  };
};

// op values with a meaning of their own.
enum : uint8_t { HUFT_OP_EOB = 15, HUFT_OP_LITERAL = 16, HUFT_OP_INVALID = 99 };

// mask_bits[n] == 2^n - 1, n = 0..16: ANDing a bit buffer with it keeps its low n bits.
extern const uint16_t mask_bits[17];

// Builds the decoding table of the code given by `lengths` (n lengths of 0..16, n <= 288; 0 means
// the symbol has no code). Symbols below `nsimple` become literals (op 16) when below 256, else
// end-of-block entries (op 15); symbol s >= nsimple becomes op = extras[s - nsimple] (low 8 bits),
// val = bases[s - nsimple]; bases and extras may be null when nsimple >= n.
// *bits_inout: on entry the wanted root width, on return the width used (shortest code <= it <=
// longest code). *table_out receives the root table (null when every length is 0).
// Result: 0 complete (or all lengths 0, or a single one-bit code); 1 incomplete, table built with
// invalid entries for the vacant codes (the caller must huft_free it); 2 over-subscribed, nothing
// allocated and *table_out unchanged; 3 out of memory, nothing left allocated.
int huft_build(const unsigned* lengths, unsigned n, unsigned nsimple, const uint16_t* bases,
               const uint16_t* extras, huft** table_out, int* bits_inout);

// How many codes of each length a list of code lengths has, and whether they fit the code space.
struct huft_counts {
  unsigned count[17];  // symbols of each length 0..16
  unsigned shortest;   // shortest and longest nonzero length (0 when every length is 0)
  unsigned longest;
  int vacant;          // codes of the longest length left unused
};

// Counts the lengths as huft_build does before it builds anything, and returns the result
// huft_build gives for them when no allocation fails: 0 complete (or every length 0, or a single
// one-bit code), 1 incomplete, 2 over-subscribed (or lengths outside huft_build's limits; the
// fields are then not all set).
int huft_count(const unsigned* lengths, unsigned n, huft_counts* c);

// The rest of huft_count for lengths already counted: c->count holds how many of n lengths
// (n <= 288, each 0..16) have each length. Sets the other fields and returns what huft_count
// returns for such lengths.
int huft_count_finish(unsigned n, huft_counts* c);

// The canonical code that follows `code` among the codes of k bits (1..16), both bit-reversed
// as the decoders' bit buffers deliver them (first bit lowest): one added to the reversed value,
// which clears the ones above its highest zero bit and sets that bit. After the last code (all
// ones) it gives 0.
inline unsigned huft_next_code(unsigned code, unsigned k) {
  const unsigned zeros = ~code & ((1u << k) - 1);
  if (zeros == 0) return 0;
  const unsigned bit = 1u << (31 - __builtin_clz(zeros));
  return (code & (bit - 1)) | bit;
}

// Releases the root table `table` and every sub-table of its build. Null is accepted. Returns 0.
// Released tables are kept for later builds of the same widths rather than given back.
int huft_free(huft* table);
