// The fast loop's packed tables against the careful loop's tables: built from the same code
// lengths, they must decode every bit pattern to the same symbol with the same bit counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "decompress/huft.h"
#include "decompress/inflate.h"
#include "decompress/inflate_fast.h"

namespace {

using mx_inflate::PackedCode;

// What a table says about the bits at the bottom of a pattern.
struct Decoded {
  enum Kind { kLiteral, kEndOfBlock, kValue, kInvalid } kind;
  unsigned value;      // literal, or base length/distance
  unsigned code_bits;  // the code's bits over every level
  unsigned extra;      // extra bits after the code
  bool operator==(const Decoded& o) const {
    if (kind != o.kind) return false;
    if (kind == kInvalid) return true;  // how far an invalid code reaches is not used
    return value == o.value && code_bits == o.code_bits && extra == o.extra;
  }
};

std::string Show(const Decoded& d) {
  return std::to_string(d.kind) + "/" + std::to_string(d.value) + "/" +
         std::to_string(d.code_bits) + "+" + std::to_string(d.extra);
}

Decoded WalkHuft(const huft* t, int width, uint32_t bits) {
  t += bits & mask_bits[width];
  unsigned used = 0;
  while (t->op > 16 && t->op != HUFT_OP_INVALID) {
    used += t->nbits;
    bits >>= t->nbits;
    t = t->sub + (bits & mask_bits[t->op - 16u]);
  }
  used += t->nbits;
  if (t->op == HUFT_OP_INVALID) return {Decoded::kInvalid, 0, 0, 0};
  if (t->op == HUFT_OP_LITERAL) return {Decoded::kLiteral, t->val, used, 0};
  if (t->op == HUFT_OP_EOB) return {Decoded::kEndOfBlock, 0, used, 0};
  return {Decoded::kValue, t->val, used, t->op};
}

Decoded WalkPacked(const uint32_t* table, const PackedCode& c, uint32_t bits) {
  uint32_t e = table[bits & ((1u << c.root_bits) - 1)];
  unsigned used = 0;
  if ((e & c.exceptional) && (e & mx_inflate::kEntrySubtable)) {
    used = e & 0xff;
    bits >>= used;
    e = table[((e >> 16) & 0x3fff) + (bits & ((1u << ((e >> 8) & 63)) - 1))];
    EXPECT_FALSE((e & c.exceptional) && (e & mx_inflate::kEntrySubtable)) << "a third level";
  }
  const unsigned code = (e >> 8) & 63;
  if (c.exceptional == mx_inflate::kEntryExceptional && (e & mx_inflate::kEntryLiteral))
    return {Decoded::kLiteral, (e >> 16) & 0xff, used + (e & 0xff), 0};
  if (e & c.exceptional) {
    if (e & mx_inflate::kEntryEndOfBlock) return {Decoded::kEndOfBlock, 0, used + (e & 0xff), 0};
    return {Decoded::kInvalid, 0, 0, 0};
  }
  return {Decoded::kValue, (e >> 16) & 0x7fff, used + code, (e & 0xff) - code};
}

// A complete code of n symbols (some without a code when `unused` is set) with lengths up to
// `longest`: leaves split at random until there are enough.
std::vector<unsigned> RandomCompleteLengths(unsigned n, unsigned longest, bool unused,
                                            std::mt19937& rng) {
  unsigned coded = unused ? 2 + rng() % (n - 1) : n;
  std::vector<unsigned> leaves = {1, 1};
  while (leaves.size() < coded) {
    const size_t i = rng() % leaves.size();
    if (leaves[i] >= longest) continue;
    leaves[i]++;
    leaves.push_back(leaves[i]);
  }
  std::vector<unsigned> lengths(n, 0);
  std::vector<unsigned> symbols(n);
  for (unsigned i = 0; i < n; i++) symbols[i] = i;
  std::shuffle(symbols.begin(), symbols.end(), rng);
  for (size_t i = 0; i < leaves.size(); i++) lengths[symbols[i]] = leaves[i];
  return lengths;
}

// Fills the stack below the caller with a pattern, so that a builder called next finds no
// values of an earlier call (huft_build sorts the same symbols) in what it fails to write.
__attribute__((noinline)) void ScribbleStack() {
  volatile unsigned char junk[16384];
  for (size_t i = 0; i < sizeof junk; i++) junk[i] = 0xa5;
}

void ExpectSameDecoding(const std::vector<unsigned>& lengths, const PackedCode& c, int width,
                        const std::string& what) {
  huft_counts counts;
  const int checked = huft_count(lengths.data(), c.n, &counts);
  huft* t = nullptr;
  int bits = width;
  ASSERT_EQ(huft_build(lengths.data(), c.n, c.nsimple, c.bases, c.extras, &t, &bits), checked)
      << what;
  ASSERT_LE(checked, 1) << what;
  ScribbleStack();
  std::vector<uint32_t> packed(c.exceptional == mx_inflate::kDistExceptional
                                   ? mx_inflate::kPackedDistCap
                                   : mx_inflate::kPackedLitCap);
  ASSERT_NE(mx_inflate::build_packed(lengths.data(), counts, c, packed.data(),
                                     static_cast<unsigned>(packed.size())),
            0u)
      << what;
  for (uint32_t x = 0; x < (1u << 15); x++) {
    const Decoded want = t ? WalkHuft(t, bits, x) : Decoded{Decoded::kInvalid, 0, 0, 0};
    const Decoded got = WalkPacked(packed.data(), c, x);
    ASSERT_TRUE(want == got) << what << " bits " << x << ": " << Show(want) << " against "
                             << Show(got);
  }
  huft_free(t);
}

const PackedCode kLit = {286, 257, len_base, len_extra, mx_inflate::kPackedLitBits,
                         mx_inflate::kEntryExceptional};
const PackedCode kDist = {30, 0, dist_base, dist_extra, mx_inflate::kPackedDistBits,
                          mx_inflate::kDistExceptional};

TEST(PackedTables, DecodeEveryPatternAsTheCarefulTablesDo) {
  // The fixed code (288 literal/length symbols; distances incomplete, 30 and 31 vacant).
  std::vector<unsigned> fixed(288);
  for (unsigned i = 0; i < 288; i++) fixed[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  PackedCode fixed_lit = kLit;
  fixed_lit.n = 288;
  ExpectSameDecoding(fixed, fixed_lit, 7, "fixed literal/length code");
  ExpectSameDecoding(std::vector<unsigned>(30, 5), kDist, 5, "fixed distance code");

  // Edge cases: a single one-bit code, no codes, codes of every length up to 15.
  std::vector<unsigned> single(30, 0);
  single[7] = 1;
  ExpectSameDecoding(single, kDist, 6, "one distance code");
  ExpectSameDecoding(std::vector<unsigned>(30, 0), kDist, 6, "no distance codes");
  std::vector<unsigned> deep(286, 0);
  for (unsigned l = 1; l <= 15; l++) deep[l * 17] = l;
  deep[256] = 15;
  ExpectSameDecoding(deep, kLit, 9, "lengths 1 to 15");

  // Random codes over every count of symbols a block may have (odd and even: the symbols are
  // sorted from both ends at once).
  std::mt19937 rng(20261218);
  for (int i = 0; i < 60; i++) {
    const bool unused = i % 2 == 1;
    PackedCode lit = kLit;
    lit.n = 257 + static_cast<unsigned>(i) % 30;
    PackedCode dist = kDist;
    dist.n = 2 + static_cast<unsigned>(i) % 29;
    ExpectSameDecoding(RandomCompleteLengths(lit.n, 15, unused, rng), lit, 9,
                       "random literal/length code " + std::to_string(i));
    ExpectSameDecoding(RandomCompleteLengths(dist.n, 15, unused, rng), dist, 6,
                       "random distance code " + std::to_string(i));
  }
}

}  // namespace
