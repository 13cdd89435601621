// Decoder of the ZIP implode method (method 6): Shannon-Fano trees followed by a sliding-
// dictionary stream. Output passes through the window `area` and flush() of inflate.h.
#pragma once
#include <stdint.h>

#include "decompress/huft.h"

// General-purpose bit flag of the member being exploded, as its local header gives it: value 4
// (a literal tree) and value 2 (an 8 KiB dictionary) select the decode loop. Member extraction
// copies the local header's flag here before it calls explode().
extern uint16_t explode_flags;

// Decodes the current member (csize and ucsize set, input positioned at its data, output buffer
// empty); the caller calls FlushOutput afterwards. Result: 0 success; 1 incomplete tree;
// 2 over-subscribed tree; 3 out of memory; 4 invalid tree description; 5 decoded, but the
// member's compressed size was not used up exactly. Also 1 when the output passed out_limit
// (FlushOutput set out_overrun; checked each time a full window is handed on).
int explode();

// Reads a compressed bit-length list of n (256 or 64) lengths: 0, or 4 when invalid.
int get_tree(unsigned* lengths, unsigned n);

// The four decode loops: 0, 1 (invalid code) or 5 (csize not used up exactly).
int explode_lit8(huft* lit_table, huft* len_table, huft* dist_table, int lit_bits, int len_bits,
                 int dist_bits);
int explode_lit4(huft* lit_table, huft* len_table, huft* dist_table, int lit_bits, int len_bits,
                 int dist_bits);
int explode_nolit8(huft* len_table, huft* dist_table, int len_bits, int dist_bits);
int explode_nolit4(huft* len_table, huft* dist_table, int len_bits, int dist_bits);
