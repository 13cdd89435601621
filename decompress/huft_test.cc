#include "decompress/huft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

struct Build {
  int result;
  huft* table;
  int bits;
};

Build BuildSimple(const std::vector<unsigned>& lengths, int wanted, unsigned nsimple = 288,
                  const uint16_t* bases = nullptr, const uint16_t* extras = nullptr) {
  Build b{-1, reinterpret_cast<huft*>(1), wanted};
  b.result = huft_build(lengths.data(), static_cast<unsigned>(lengths.size()), nsimple, bases,
                        extras, &b.table, &b.bits);
  return b;
}

// Decodes one code given LSB-first in `bits` by the walk both decoders use.
const huft* Lookup(const huft* t, int width, uint32_t bits) {
  t += bits & mask_bits[width];
  while (t->op > 16 && t->op != HUFT_OP_INVALID) {
    bits >>= t->nbits;
    unsigned e = t->op - 16u;
    t = t->sub + (bits & mask_bits[e]);
  }
  return t;
}

uint32_t Reverse(uint32_t code, unsigned len) {
  uint32_t r = 0;
  for (unsigned i = 0; i < len; i++) r |= ((code >> i) & 1) << (len - 1 - i);
  return r;
}

TEST(HuftTest, MaskBitsHoldsLowBitMasks) {
  for (unsigned n = 0; n <= 16; n++) EXPECT_EQ(mask_bits[n], (1u << n) - 1) << n;
}

TEST(HuftTest, AllZeroLengthsGiveNoTable) {
  Build b = BuildSimple(std::vector<unsigned>(19, 0), 7);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.table, nullptr);
  EXPECT_EQ(b.bits, 0);
  EXPECT_EQ(huft_free(nullptr), 0);
}

TEST(HuftTest, SingleOneBitCodeIsAcceptedWithAnInvalidTwin) {
  std::vector<unsigned> lengths(30, 0);
  lengths[3] = 1;
  Build b = BuildSimple(lengths, 6, 30);
  ASSERT_EQ(b.result, 0);
  EXPECT_EQ(b.bits, 1);  // lowered to the longest code
  EXPECT_EQ(b.table[0].op, HUFT_OP_LITERAL);
  EXPECT_EQ(b.table[0].val, 3);
  EXPECT_EQ(b.table[0].nbits, 1);
  EXPECT_EQ(b.table[1].op, HUFT_OP_INVALID);
  huft_free(b.table);
}

TEST(HuftTest, OverSubscribedCodesAllocateNothing) {
  Build b = BuildSimple({1, 1, 1}, 7);
  EXPECT_EQ(b.result, 2);
  EXPECT_EQ(b.table, reinterpret_cast<huft*>(1));  // untouched
  b = BuildSimple({2, 2, 2, 2, 3}, 7);
  EXPECT_EQ(b.result, 2);
}

TEST(HuftTest, FixedLiteralTableIsCompleteAndDecodesEverySymbol) {
  std::vector<unsigned> lengths(288);
  for (unsigned i = 0; i < 288; i++) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  uint16_t bases[31], extras[31];
  for (unsigned i = 0; i < 31; i++) {
    bases[i] = static_cast<uint16_t>(1000 + i);
    extras[i] = static_cast<uint16_t>(i < 29 ? i % 6 : 99);
  }
  Build b = BuildSimple(lengths, 7, 257, bases, extras);
  ASSERT_EQ(b.result, 0);
  EXPECT_EQ(b.bits, 7);
  // Canonical codes of the fixed code, fed LSB first.
  for (unsigned sym = 0; sym < 288; sym++) {
    uint32_t code;
    unsigned len;
    if (sym < 144) code = 0x30 + sym, len = 8;
    else if (sym < 256) code = 0x190 + sym - 144, len = 9;
    else if (sym < 280) code = sym - 256, len = 7;
    else code = 0xc0 + sym - 280, len = 8;
    const huft* t = Lookup(b.table, b.bits, Reverse(code, len));
    if (sym < 256) {
      EXPECT_EQ(t->op, HUFT_OP_LITERAL) << sym;
      EXPECT_EQ(t->val, sym);
    } else if (sym == 256) {
      EXPECT_EQ(t->op, HUFT_OP_EOB);
      EXPECT_EQ(t->val, 256);
    } else {
      EXPECT_EQ(t->op, extras[sym - 257]) << sym;
      EXPECT_EQ(t->val, bases[sym - 257]);
    }
    // Root nbits plus the sub-table's nbits add up to the code length.
    const huft* root = b.table + (Reverse(code, len) & mask_bits[7]);
    unsigned total = root->op > 16 ? root->nbits + t->nbits : t->nbits;
    EXPECT_EQ(total, len) << sym;
    if (len > 7) {
      EXPECT_EQ(root->op, 16 + len - 7);  // sub-table width = remaining bits
      EXPECT_EQ(root->nbits, 7);
    }
  }
  huft_free(b.table);
}

TEST(HuftTest, FixedDistanceTableIsIncompleteWithTwoVacantCodes) {
  std::vector<unsigned> lengths(30, 5);
  uint16_t bases[30], extras[30];
  for (unsigned i = 0; i < 30; i++) bases[i] = static_cast<uint16_t>(i * 10), extras[i] = 0;
  Build b = BuildSimple(lengths, 5, 0, bases, extras);
  ASSERT_EQ(b.result, 1);
  EXPECT_EQ(b.bits, 5);
  for (unsigned code = 0; code < 32; code++) {
    const huft* t = Lookup(b.table, 5, Reverse(code, 5));
    if (code < 30) {
      EXPECT_EQ(t->op, 0);
      EXPECT_EQ(t->val, code * 10);
    } else {
      EXPECT_EQ(t->op, HUFT_OP_INVALID) << code;
    }
  }
  huft_free(b.table);
}

TEST(HuftTest, WantedWidthIsClampedToTheCodeLengths) {
  Build b = BuildSimple({2, 2, 2, 2}, 9);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.bits, 2);
  huft_free(b.table);
  b = BuildSimple({4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, 2);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.bits, 4);
  huft_free(b.table);
}

// Long sparse codes: a deep tree with sub-tables on several levels, every symbol decoding back
// (this also frees a multi-block chain, which the sanitizer build checks).
TEST(HuftTest, DeepCodesLinkSubTablesAndDecode) {
  // Lengths 1, 2, ..., 15, 16, 16: a complete code (Kraft sum 1).
  std::vector<unsigned> lengths;
  for (unsigned l = 1; l <= 16; l++) lengths.push_back(l);
  lengths.push_back(16);
  for (int wanted : {1, 3, 7, 9}) {
    Build b = BuildSimple(lengths, wanted, 17);
    ASSERT_EQ(b.result, 0);
    std::vector<uint32_t> codes(lengths.size());
    uint32_t code = 0;
    for (size_t i = 0; i < lengths.size(); i++) {
      if (i > 0) code = (code + 1) << (lengths[i] - lengths[i - 1]);
      codes[i] = code;
    }
    for (size_t i = 0; i < lengths.size(); i++) {
      const huft* t = Lookup(b.table, b.bits, Reverse(codes[i], lengths[i]));
      EXPECT_EQ(t->op, HUFT_OP_LITERAL) << "wanted " << wanted << " sym " << i;
      EXPECT_EQ(t->val, i);
    }
    const huft* root = b.table + (Reverse(codes[16], 16) & mask_bits[b.bits]);
    EXPECT_GT(root->op, 16);
    EXPECT_EQ(root->nbits, b.bits);
    huft_free(b.table);
  }
}

TEST(HuftTest, IncompleteLongCodeReportsOneAndMarksVacantCodes) {
  // 'a' = 1 bit, 'b' = 3 bits: codes 110 and 111 stay vacant.
  std::vector<unsigned> lengths(3, 0);
  lengths[0] = 1;
  lengths[1] = 3;
  Build b = BuildSimple(lengths, 2);
  ASSERT_EQ(b.result, 1);
  EXPECT_EQ(Lookup(b.table, b.bits, Reverse(0b0, 1))->val, 0);
  EXPECT_EQ(Lookup(b.table, b.bits, Reverse(0b100, 3))->val, 1);
  EXPECT_EQ(Lookup(b.table, b.bits, Reverse(0b101, 3))->op, HUFT_OP_INVALID);
  EXPECT_EQ(Lookup(b.table, b.bits, Reverse(0b111, 3))->op, HUFT_OP_INVALID);
  huft_free(b.table);
}

// huft_count against the plain definition of its fields and results, on lists of every size
// up to the limit and beyond, with lengths near and past 16 (which must be refused, whatever
// other lengths they share bits with) among runs of equal lengths.
TEST(HuftTest, CountsMatchTheirDefinition) {
  std::mt19937 rng(288);
  for (int round = 0; round < 4000; round++) {
    const unsigned n = round < 290 ? static_cast<unsigned>(round) : rng() % 290;
    const unsigned longest_wanted = 1 + rng() % 16;
    std::vector<unsigned> lengths(n, 0);
    if (round % 2 == 0 && n >= 2) {
      // A complete code over some of the symbols (leaves split at random), in runs.
      std::vector<unsigned> leaves = {1, 1};
      const unsigned coded = 2 + rng() % (n - 1);
      while (leaves.size() < coded) {
        const size_t i = rng() % leaves.size();
        if (leaves[i] >= 16) continue;
        leaves[i]++;
        leaves.push_back(leaves[i]);
      }
      std::sort(leaves.begin(), leaves.end());
      unsigned at = 0;
      for (unsigned l : leaves) {
        at += rng() % 3 == 0 ? rng() % 4 : 0;  // a few symbols without a code between
        if (at >= n) break;
        lengths[at++] = l;
      }
      if (round % 4 == 0 && n > 0) lengths[rng() % n]++;  // incomplete or over-subscribed
    } else {
      for (unsigned i = 0; i < n; i++) {
        const unsigned pick = rng() % 8;
        lengths[i] = pick == 0               ? 0
                     : pick == 1 && i > 0 ? lengths[i - 1]
                                          : rng() % (longest_wanted + 1);
      }
    }
    if (n > 0 && round % 7 == 0) {
      static const unsigned kBad[] = {17, 31, 32, 48, 0x80000010u};
      lengths[rng() % n] = kBad[rng() % 5];
    }
    // The definition: counts, shortest and longest length, vacant codes at the longest.
    int want = 0;
    unsigned count[17] = {};
    bool bad = n > 288;
    for (unsigned l : lengths) {
      if (l > 16) bad = true;
      else count[l]++;
    }
    unsigned shortest = 0, longest = 0;
    for (unsigned l = 16; l >= 1; l--) if (count[l]) shortest = l;
    for (unsigned l = 1; l <= 16; l++) if (count[l]) longest = l;
    long long space = 0;  // codes left, in units of the longest length's codes
    if (!bad && longest != 0) {
      space = 1LL << longest;
      for (unsigned l = 1; l <= longest; l++)
        space -= static_cast<long long>(count[l]) << (longest - l);
    }
    if (bad || space < 0) want = 2;
    else if (space > 0 && longest > 1) want = 1;
    huft_counts c;
    ASSERT_EQ(huft_count(lengths.data(), n, &c), want) << round;
    if (want == 2) continue;
    for (unsigned l = 0; l <= 16; l++) ASSERT_EQ(c.count[l], count[l]) << round << " " << l;
    EXPECT_EQ(c.shortest, shortest) << round;
    EXPECT_EQ(c.longest, longest) << round;
    EXPECT_EQ(c.vacant, static_cast<int>(space)) << round;
  }
}

}  // namespace
