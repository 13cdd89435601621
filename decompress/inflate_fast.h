// Inflate's fast loop, shared by inflate.cc and the two compilations of the loop (generic, and
// for CPUs with BMI2, chosen at run time). Not part of the decoder's interface.
#pragma once
#include <stdint.h>

#include "decompress/inflate.h"

namespace mx_inflate {

enum FastResult { kFastEndOfBlock = 0, kFastInvalid = 1, kFastSlowStep = 2 };

// The fast loop takes steps while w is below the window's size. One step writes at most 258
// bytes (a match of 258, or up to three literals), so the last one may run on past the
// window's end into the slack behind it; the caller then hands on the full window and moves
// those bytes to its start.
constexpr unsigned kFastWindowLimit = WSIZE;
constexpr unsigned kFastPastEnd = 258;  // bytes a step may write past the window's end

// How far past the end of a match the fast loop's copies may write: they move 8 or 16 bytes at
// a time and leave the bytes beyond the match with whatever the last step held. Within the window those are
// history of the previous pass, which the caller puts back from the mirror when the loop ends;
// past the window's end they land in its slack.
constexpr unsigned kFastOverrun = 32;

// The decoding tables of one block as the fast loop reads them, one 32-bit word an entry:
//   bits 0..7   the bits the entry consumes: its code's bits at this level, plus the extra bits
//               of a length or distance (for a link: the bits of this level only);
//   bits 8..13  the code's bits at this level (the extra bits start above them); for a link,
//               the index width of the sub-table;
//   bit 14      a link to a sub-table (with the exceptional bit);
//   bit 15      the end-of-block code (with the exceptional bit);
//   bits 16..30 the literal, the base length or distance, or the sub-table's index in the same
//               array;
//   literal/length entries: bit 31 a literal, bit 30 exceptional (end of block, link or
//               invalid code); distance entries: bit 31 exceptional (link or invalid code).
// So one lookup and one shift consume a symbol with its extra bits, and the commonest test,
// for a literal, is one of the sign.
constexpr uint32_t kEntryLiteral = 0x80000000u;
constexpr uint32_t kEntryExceptional = 0x40000000u;
constexpr uint32_t kDistExceptional = 0x80000000u;
constexpr uint32_t kEntrySubtable = 0x4000;
constexpr uint32_t kEntryEndOfBlock = 0x8000;

struct FastTables {
  const uint32_t* lit;
  const uint32_t* dist;  // a block without distance codes: one invalid entry, dmask 0
  unsigned lmask;  // 2^(root width) - 1 of each
  unsigned dmask;
};

// The decode loop while at least eight of the member's bytes can be buffered ahead (input
// blocks are read inside it, with ReadByte's accounting) and w is below kFastWindowLimit.
// `win` is the window (`area`), with the mirror of its previous pass the WSIZE bytes before it,
// valid from w on: a match source is win + w - d, whatever d. Bit buffer and window position
// go in and out through b, k and w (w may come back up to kFastPastEnd - 1 past WSIZE); inptr,
// incnt and csize move as ReadByte calls would have moved them for the bytes taken.
// kFastSlowStep: the careful loop must take the next symbol.
using FastLoop = FastResult (*)(const FastTables& t, unsigned char* win, uint64_t& b,
                                unsigned& k, unsigned& w);
FastResult fast_codes_generic(const FastTables& t, unsigned char* win, uint64_t& b, unsigned& k,
                              unsigned& w);
#ifdef MX_INFLATE_BMI2
FastResult fast_codes_bmi2(const FastTables& t, unsigned char* win, uint64_t& b, unsigned& k,
                           unsigned& w);
#endif

}  // namespace mx_inflate
