// Deflate decoder. Reads the member's compressed bytes through the engine's input buffer
// (ReadByte and the same csize accounting) and hands decoded bytes to the output buffer, which
// FlushOutput empties 2,048 bytes at a time.
#pragma once
#include <stdint.h>

#include "decompress/huft.h"

#define WSIZE 32768  // size of the sliding window `area`

// The window shared with explode; never cleared between members. It lies inside inflate's own
// storage, which keeps a copy of the window's previous pass in front of it.
extern unsigned char (&area)[WSIZE];
extern unsigned wp;                // next window position to write, 0..WSIZE-1 between steps
extern uint64_t bb;                // bit buffer; bits are consumed from the least significant end
extern unsigned bk;                // number of valid bits in bb
extern int lbits;                  // lookup width of dynamic literal/length tables (9)
extern int dbits;                  // lookup width of dynamic distance tables (6)

extern const uint16_t len_base[31];    // base lengths of symbols 257..287 (286, 287 invalid)
extern const uint16_t len_extra[31];   // their extra-bit counts (99 marks the invalid two)
extern const uint16_t dist_base[30];   // base distances of codes 0..29
extern const uint16_t dist_extra[30];  // their extra-bit counts
extern const unsigned cl_order[19];    // storage order of the code-length code lengths

// Decodes one deflate stream into the window and the output buffer. The caller sets up the input
// (csize and the input buffer, or memory mode) and an empty output buffer, and afterwards calls
// FlushOutput for the last partial block.
// Result: 0 success; 1 invalid data (also: the stream ran past the end of the member's data and
// used bits from beyond it; or the output passed out_limit and FlushOutput set out_overrun,
// checked each time a full window is handed on); 2 invalid block type; 3 out of memory.
int inflate();

// Decodes one block; *last_out receives 1 when the block is marked last. Result as inflate().
int inflate_block(int* last_out);
int inflate_stored();   // 0, or 1 when the length check fails
int inflate_fixed();    // 0, 1 or 3
int inflate_dynamic();  // 0, 1, 2 or 3
// The codes of one Huffman block, as its code lengths, which the caller has checked with
// huft_count (complete; or incomplete, for the fixed distance code; or, for the distances,
// without codes). Each loop's decoding tables are made from them when it is first needed.
struct block_codes {
  const unsigned* lengths;  // nl literal/length lengths, then nd distance lengths
  unsigned nl;
  unsigned nd;
  int lit_bits;   // lookup widths wanted for the careful loop's tables
  int dist_bits;
  const huft_counts* lit_counts;   // what huft_count made of each code's lengths
  const huft_counts* dist_counts;
  bool fixed;     // the fixed code, whose fast-loop tables are made once
};

// Decodes the codes of one Huffman block: 0 at the end-of-block code, 1 on an invalid code, 3
// when memory for the decoding tables runs out.
int my_inflate_codes(const block_codes& codes);
// Hands window bytes 0..n-1 to the output buffer, calling FlushOutput each time it fills.
void flush(unsigned n);
