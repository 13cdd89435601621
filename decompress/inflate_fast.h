// Inflate's fast loop, shared by inflate.cc and the two compilations of the loop (generic, and
// for CPUs with BMI2, chosen at run time). Not part of the decoder's interface.
#pragma once
#include <stdint.h>
#include <string.h>

#include "decompress/huft.h"
#include "decompress/inflate.h"

namespace mx_inflate {

// The eight bytes at p as a little-endian word. Internal linkage, as everything the loop's
// two compilations share: an out-of-line copy made for BMI2 must not serve the generic loop.
static inline uint64_t load_le64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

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

// The entries of the packed decoding tables, one 32-bit word each:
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

// A block's tables as the fast loop reads them: the literal/length table, kPackedLitCap entries
// whose first 2^kPackedLitBits are its root, then the distance table, whose root has
// 2^kPackedDistBits entries. Fixed root widths make the masks constants; codes up to the root
// width resolve in one lookup, longer ones through one sub-table.
constexpr unsigned kPackedLitBits = 10;
constexpr unsigned kPackedDistBits = 8;
// Room for the root and the sub-tables of any code of these sizes: a sub-table 2^j entries
// wide holds at least j + 1 codes, which bounds the entries at 2,504 for 286 literal/length
// codes of up to 15 bits under a 10-bit root, and at 576 for 30 distance codes under an 8-bit
// root.
constexpr unsigned kPackedLitCap = 2560;
constexpr unsigned kPackedDistCap = 1024;
constexpr unsigned kPackedCap = kPackedLitCap + kPackedDistCap;

// What the packed entries of one code are made of.
struct PackedCode {
  unsigned n;                // code lengths, one per symbol
  unsigned nsimple;          // symbols below it are literals (below 256) or the end of block
  const uint16_t* bases;     // base value and extra bits of symbol nsimple + i
  const uint16_t* extras;    // (more than 13 extra bits: a symbol that may not occur)
  unsigned root_bits;        // kPackedLitBits or kPackedDistBits
  uint32_t exceptional;      // kEntryExceptional or kDistExceptional
};

// Builds the packed table of the code with these lengths into out (cap entries). `counts` is
// what huft_count made of the lengths, which it must have found complete, incomplete or
// without codes (vacant and absent codes become invalid entries). Returns the entries used, or
// 0 when the table does not fit.
unsigned build_packed(const unsigned* lengths, const huft_counts& counts, const PackedCode& c,
                      uint32_t* out, unsigned cap);

// The fast loop's bit buffer: a register's width, 64 bits on 64-bit machines, 32 elsewhere.
#if UINTPTR_MAX > 0xffffffffu
using FastBits = uint64_t;
#else
using FastBits = uint32_t;
#endif
// The member's bytes the input buffer must hold for the loop to be entered: a step of its
// 64-bit buffer on one word load. (The 32-bit loop needs more; where they are not buffered, the
// loop takes its steps with a 64-bit buffer, which reads the next input block itself.)
constexpr unsigned kFastMinBytes = 8;

// The loop's state as it goes in and comes out: bit buffer, its bit count (0 to 64: a refill
// that takes an input block's last bytes one at a time may fill all 64 bits, whatever the
// register's width), window position.
struct FastState {
  uint64_t b;
  unsigned k;
  unsigned w;
  // The mirror holds the previous pass's bytes from w up to mirror_end, and the loop stops at
  // window position limit: WSIZE when the mirror reaches the window's end, else far enough
  // below mirror_end that the last step's bytes and its copies' overrun stay below it. A match
  // that reaches into the previous pass while the mirror is partial first completes it (the
  // window beyond mirror_end is still as the pass found it); both then become WSIZE.
  unsigned mirror_end;
  unsigned limit;
};

// The decode loop while at least eight of the member's bytes can be buffered ahead (input
// blocks are read inside it, with ReadByte's accounting) and w is below kFastWindowLimit.
// `tables` is a block's packed tables (above). `win` is the window (`area`), with the mirror of
// its previous pass the WSIZE bytes before it, valid from w to s.mirror_end: a match source is
// win + w - d, whatever d. w may come back up to kFastPastEnd - 1 past WSIZE; inptr, incnt and csize move as
// ReadByte calls would have moved them for the bytes taken.
// kFastSlowStep: the careful loop must take the next symbol.
using FastLoop = FastResult (*)(const uint32_t* tables, unsigned char* win, FastState& s);
FastResult fast_codes_generic(const uint32_t* tables, unsigned char* win, FastState& s);
#ifdef MX_INFLATE_BMI2
FastResult fast_codes_bmi2(const uint32_t* tables, unsigned char* win, FastState& s);
// The same with the loop keeping the stream's bits two places up in its buffer: its lookups
// then need no scaled index, but the 32-bit loop has too few registers to keep the buffer out
// of the stack. Faster on some CPUs, slower on others (inflate.cc chooses).
FastResult fast_codes_bmi2_biased(const uint32_t* tables, unsigned char* win, FastState& s);
#endif
// Which form of the fast loop runs with BMI2: 0, the one chosen for this CPU; 1, the stream's
// bits at the bottom of the buffer; 2, two places up. For the tests, which run both on any
// CPU. Default 0.
extern int mx_loop_form;

}  // namespace mx_inflate
