#include "decompress/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "decompress/test_harness.h"
#include "tests/support/bit_writer.h"

namespace {

using mxtest::BitWriter;
using mxtest::DecodeInput;
using mxtest::DecodeRun;
using mxtest::RunInflate;

std::string TextData(size_t n) {
  static const char* words[] = {"setup ", "archive ", "member ", "window ", "the ", "of ",
                                "inflate ", "\n", "installation ", "0123 ", "X11 "};
  std::mt19937 rng(42);
  std::string s;
  while (s.size() < n) s += words[rng() % (sizeof words / sizeof *words)];
  s.resize(n);
  return s;
}

std::string BinaryData(size_t n) {
  // Structured binary: little-endian counters, runs and sparse noise, like object code.
  std::mt19937 rng(7);
  std::string s;
  uint32_t v = 0;
  while (s.size() < n) {
    switch (rng() % 4) {
      case 0: for (int i = 0; i < 4; i++) s += static_cast<char>((v >> (8 * i)) & 0xff); v += 4; break;
      case 1: s.append(rng() % 20, '\0'); break;
      case 2: s += static_cast<char>(rng()); break;
      default: s.append("\x55\x48\x89\xe5", 4); break;
    }
  }
  s.resize(n);
  return s;
}

std::string RandomData(size_t n) {
  std::mt19937 rng(1234);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void ExpectDecodes(const std::string& plain, const std::string& stream, size_t prefix,
                   const std::string& what) {
  DecodeInput in;
  in.data = stream;
  in.prefix = prefix;
  DecodeRun run = RunInflate(in);
  ASSERT_EQ(run.result, 0) << what;
  ASSERT_EQ(run.out.size(), plain.size()) << what;
  ASSERT_TRUE(run.out == plain) << what;
  EXPECT_EQ(run.crc, mxtest::ZlibCrc(plain)) << what;
  // Output reaches the file in 2,048-byte blocks, the last one partial.
  size_t expected_calls = (plain.size() + 2047) / 2048;
  ASSERT_EQ(run.progress.size(), expected_calls) << what;
  for (size_t i = 0; i < run.progress.size(); i++) {
    EXPECT_EQ(static_cast<size_t>(run.progress[i]), std::min(plain.size(), (i + 1) * 2048)) << what;
  }
}

// zlib as the oracle: every level and strategy, three kinds of data, sizes from empty to
// several MiB (crossing the 32 KiB window many times), at shifted offsets in the input blocks.
TEST(InflateTest, DecodesZlibStreamsOfEveryLevelAndStrategy) {
  struct Kind {
    const char* name;
    std::string (*make)(size_t);
  } kinds[] = {{"text", TextData}, {"binary", BinaryData}, {"random", RandomData}};
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  const size_t sizes[] = {0, 1, 300, 5000, 70000};
  for (const Kind& kind : kinds) {
    for (size_t size : sizes) {
      std::string plain = kind.make(size);
      for (int level = 0; level <= 9; level++) {
        for (int strategy : strategies) {
          std::string what = std::string(kind.name) + " size " + std::to_string(size) +
                             " level " + std::to_string(level) + " strategy " +
                             std::to_string(strategy);
          ExpectDecodes(plain, mxtest::ZlibDeflate(plain, level, strategy),
                        (size + level) % 2048, what);
        }
      }
    }
  }
}

TEST(InflateTest, DecodesLargeMembersAcrossManyWindows) {
  std::string plain = TextData(3 << 20) + BinaryData(1 << 20) + RandomData(300000);
  for (int level : {1, 6, 9}) {
    ExpectDecodes(plain, mxtest::ZlibDeflate(plain, level, Z_DEFAULT_STRATEGY), 1000,
                  "level " + std::to_string(level));
  }
  ExpectDecodes(plain, mxtest::ZlibDeflate(plain, 0, Z_DEFAULT_STRATEGY), 5, "stored");
}

// Every short length, so that the word refill's hand-over to the byte path falls on every
// position relative to the member's end and to the input buffer's blocks.
TEST(InflateTest, DecodesEveryShortLengthAtEveryAlignment) {
  std::string text = TextData(400) + RandomData(100);
  for (size_t n = 0; n <= 500; n++) {
    std::string plain = text.substr(0, n);
    for (int level : {1, 9}) {
      std::string stream = mxtest::ZlibDeflate(plain, level, Z_DEFAULT_STRATEGY);
      ExpectDecodes(plain, stream, 2048 - stream.size() / 2 - n % 11, "n " + std::to_string(n));
    }
  }
}

TEST(InflateTest, MemoryInputDecodesExactlyAsFileInput) {
  std::string plain = TextData(100000);
  std::string stream = mxtest::ZlibDeflate(plain, 6, Z_DEFAULT_STRATEGY);
  DecodeRun mem = mxtest::RunInflateMemory(stream, static_cast<uint32_t>(plain.size()));
  EXPECT_EQ(mem.result, 0);
  EXPECT_TRUE(mem.out == plain);
}

// A stream cut short at any length ends, with an error, instead of decoding on the repeated
// last byte; bits peeked beyond a complete stream are harmless.
TEST(InflateTest, CutOffStreamsTerminateWithInvalidData) {
  std::string plain = TextData(6000) + RandomData(300);
  for (int level : {0, 1, 9}) {
    std::string stream = mxtest::ZlibDeflate(plain, level, Z_DEFAULT_STRATEGY);
    for (size_t cut = 0; cut < stream.size(); cut++) {
      DecodeInput in;
      in.data = stream.substr(0, cut);
      in.prefix = 2040;
      DecodeRun run = RunInflate(in);
      ASSERT_NE(run.result, 0) << "level " << level << " cut " << cut;
      EXPECT_LE(run.out.size(), plain.size() + 258) << "cut " << cut;
    }
    // The whole stream, followed by nothing at all (the end of the file), still decodes.
    DecodeInput in;
    in.data = stream;
    in.suffix = "";
    EXPECT_EQ(RunInflate(in).result, 0);
    // An archive file that ends inside the member's data.
    in.data = stream.substr(0, stream.size() / 2);
    in.csize = static_cast<int64_t>(stream.size());
    EXPECT_EQ(RunInflate(in).result, 1);
  }
  // A lone fixed-block header: repeating the last byte past the end would loop on it forever.
  DecodeInput in;
  in.data = "\x02";
  EXPECT_EQ(RunInflate(in).result, 1);
  in.data = "\x4b\x04";  // "a" in a fixed block, not last, then nothing
  EXPECT_EQ(RunInflate(in).result, 1);
}

// ---- hand-made streams ----

DecodeRun Inflate(const BitWriter& w) {
  DecodeInput in;
  in.data = w.bytes();
  return RunInflate(in);
}

// A dynamic block header for the given lengths. The code-length code gives symbols 0..12 four
// bits and 13..18 five bits (complete); `symbols` lists (symbol, extra bits) to send instead of
// one plain symbol per length when given.
struct ClSymbol {
  unsigned sym;
  unsigned extra;
};
void PutDynamicHeader(BitWriter& w, unsigned hlit, unsigned hdist,
                      const std::vector<unsigned>& lengths,
                      std::vector<ClSymbol> symbols = {}) {
  w.put_bits(hlit, 5);   // HLIT: literal/length lengths - 257
  w.put_bits(hdist, 5);  // HDIST: distance lengths - 1
  w.put_bits(15, 4);     // HCLEN: all 19 code-length code lengths follow
  std::vector<unsigned> cl(19);
  for (unsigned s = 0; s < 19; s++) cl[s] = s <= 12 ? 4 : 5;
  for (unsigned i = 0; i < 19; i++) w.put_bits(cl[cl_order[i]], 3);  // code-length code lengths in storage order
  std::vector<uint32_t> codes = mxtest::CanonicalCodes(cl);
  if (symbols.empty()) {
    for (unsigned l : lengths) symbols.push_back({l, 0});
  }
  for (const ClSymbol& s : symbols) {
    w.put_code(codes[s.sym], cl[s.sym]);
    if (s.sym == 16) w.put_bits(s.extra, 2);
    if (s.sym == 17) w.put_bits(s.extra, 3);
    if (s.sym == 18) w.put_bits(s.extra, 7);
  }
}

// Literal/length code used below: 'A', 'B', end of block and length symbol 257 (length 3), two
// bits each; distance lengths as given.
std::vector<unsigned> SmallLitLengths(unsigned nl) {  // nl >= 258
  std::vector<unsigned> l(nl, 0);
  l['A'] = l['B'] = l[256] = l[257] = 2;
  return l;
}
// Canonical codes: 'A' 00, 'B' 01, 256 10, 257 11.
void PutA(BitWriter& w) { w.put_code(0, 2); }
void PutB(BitWriter& w) { w.put_code(1, 2); }
void PutEob(BitWriter& w) { w.put_code(2, 2); }
void PutLen3(BitWriter& w) { w.put_code(3, 2); }

TEST(InflateTest, StoredBlocks) {
  {
    BitWriter w;
    w.put_bits(1, 1);       // last block
    w.put_bits(0, 2);       // stored
    w.align();
    w.put_bits(0, 16);      // LEN 0
    w.put_bits(0xffff, 16); // NLEN
    DecodeRun run = Inflate(w);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.progress.empty());
  }
  {
    BitWriter w;
    w.put_bits(1, 1);
    w.put_bits(0, 2);
    w.align();
    w.put_bits(5, 16);       // LEN 5
    w.put_bits(0xfffb, 16);  // not ~5 (0xfffa)
    w.put_bytes("hello");
    EXPECT_EQ(Inflate(w).result, 1);
  }
}

TEST(InflateTest, BlockTypeThreeIsRefused) {
  BitWriter w;
  w.put_bits(1, 1);  // last
  w.put_bits(3, 2);  // reserved type
  w.put_bits(0, 16);
  EXPECT_EQ(Inflate(w).result, 2);
}

TEST(InflateTest, TooManyLengthsInADynamicHeaderAreRefused) {
  for (unsigned hlit : {29u, 30u, 31u}) {
    for (unsigned hdist : {29u, 30u, 31u}) {
      BitWriter w;
      w.put_bits(1, 1);
      w.put_bits(2, 2);  // dynamic
      PutDynamicHeader(w, hlit, hdist, SmallLitLengths(257 + hlit));
      if (hlit == 29 && hdist == 29) continue;  // legal counts, other lengths: not this test
      EXPECT_EQ(Inflate(w).result, 1) << hlit << " " << hdist;
    }
  }
}

TEST(InflateTest, DynamicBlockWithSingleOneBitDistanceCode) {
  // nl 258, nd 1: distance code 0 (distance 1) is a single one-bit code, code 0.
  std::vector<unsigned> lengths = SmallLitLengths(258);
  lengths.push_back(1);
  for (bool use_vacant : {false, true}) {
    BitWriter w;
    w.put_bits(1, 1);
    w.put_bits(2, 2);
    PutDynamicHeader(w, 1, 0, lengths);
    PutA(w);
    PutB(w);
    PutLen3(w);
    w.put_code(use_vacant ? 1 : 0, 1);  // distance code: 0 real, 1 vacant
    PutEob(w);
    DecodeRun run = Inflate(w);
    if (use_vacant) {
      EXPECT_EQ(run.result, 1);
    } else {
      EXPECT_EQ(run.result, 0);
      EXPECT_EQ(run.out, "ABBBB");
    }
  }
}

TEST(InflateTest, CodeLengthRepeatsAtTheStartAndAcrossTheTwoLists) {
  // nl 270, nd 3. Lengths: a 16 first (repeats length 0 three times: symbols 0..2), zeros up
  // to 'A', ..., 257 = 2, then one 18-run of 13 zeros covering literal/length 258..269 and
  // distance 0, then distance codes 1 and 2 of one bit each (distances 2 and 3).
  std::vector<ClSymbol> s;
  s.push_back({16, 0});           // 3 x previous length (none yet: 0)
  s.push_back({18, 'A' - 3 - 11});  // zeros for 3..'A'-1
  s.push_back({2, 0});            // 'A'
  s.push_back({2, 0});            // 'B'
  s.push_back({18, 127});         // 138 zeros: 67..204
  s.push_back({18, 51 - 11});     // 51 zeros: 205..255
  s.push_back({2, 0});            // 256
  s.push_back({2, 0});            // 257
  s.push_back({18, 13 - 11});     // 258..269 and distance 0
  s.push_back({1, 0});            // distance 1
  s.push_back({1, 0});            // distance 2
  BitWriter w;
  w.put_bits(1, 1);
  w.put_bits(2, 2);
  PutDynamicHeader(w, 13, 2, {}, s);
  PutA(w);
  PutB(w);
  PutLen3(w);
  w.put_code(0, 1);  // distance code 1: distance 2
  PutEob(w);
  DecodeRun run = Inflate(w);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out, "ABABA");

  // A repeat running past nl + nd is refused.
  s.back() = {17, 1};  // 4 zeros where only 1 length is left
  BitWriter bad;
  bad.put_bits(1, 1);
  bad.put_bits(2, 2);
  PutDynamicHeader(bad, 13, 2, {}, s);
  EXPECT_EQ(Inflate(bad).result, 1);
}

// A code-length code of a single one-bit code is accepted; its vacant code is refused as
// invalid data, and a code-length code without any codes cannot be read at all.
TEST(InflateTest, CodeLengthCodeOfOneBitAndOfNoCodes) {
  for (unsigned length_of_8 : {1u, 0u}) {
    BitWriter w;
    w.put_bits(1, 1);      // last
    w.put_bits(2, 2);      // dynamic
    w.put_bits(0, 5);      // HLIT: 257
    w.put_bits(0, 5);      // HDIST: 1
    w.put_bits(1, 4);      // HCLEN: 5 code-length code lengths (symbols 16, 17, 18, 0, 8)
    w.put_bits(0, 3);      // symbol 16: none
    w.put_bits(0, 3);      // symbol 17: none
    w.put_bits(0, 3);      // symbol 18: none
    w.put_bits(0, 3);      // symbol 0: none
    w.put_bits(length_of_8, 3);  // symbol 8: one bit (code 0), or none
    w.put_code(0, 1);      // length 8 for literal 0
    w.put_code(1, 1);      // the vacant code
    w.put_bits(0, 16);
    EXPECT_EQ(Inflate(w).result, 1) << length_of_8;
  }
}

// Code-length codes of random shapes, up to 7-bit codes, some of the 19 symbols without a
// code: the lengths read through each decode alike from a file and from memory; the same code
// made incomplete or over-subscribed is refused with 1 or 2; and every cut of a stream ends
// with an error.
TEST(InflateTest, CodeLengthCodesOfEveryShape) {
  std::mt19937 rng(1951);
  for (int round = 0; round < 300; round++) {
    // A complete code: leaves split at random (at most 7 deep) until each symbol chosen has one;
    // 1, 2, 3, 16, 17 and 18 are what the lengths below are sent with.
    std::vector<unsigned> coded = {1, 2, 3, 16, 17, 18};
    for (unsigned s : {0u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u}) {
      if (rng() % 3 == 0) coded.push_back(s);
    }
    std::vector<unsigned> leaves = {1, 1};
    while (leaves.size() < coded.size()) {
      const size_t i = rng() % leaves.size();
      if (leaves[i] >= 7) continue;
      leaves[i]++;
      leaves.push_back(leaves[i]);
    }
    std::shuffle(leaves.begin(), leaves.end(), rng);
    std::vector<unsigned> cl(19, 0);
    for (size_t i = 0; i < coded.size(); i++) cl[coded[i]] = leaves[i];
    // 0: as made; 1: one code a bit longer (incomplete); 2: one a bit shorter (over-subscribed).
    const int damage = round % 5 == 3 ? 1 : round % 5 == 4 ? 2 : 0;
    for (unsigned s : coded) {
      if (damage == 1 && cl[s] < 7) {
        cl[s]++;
        break;
      }
      if (damage == 2 && cl[s] > 1) {
        cl[s]--;
        break;
      }
    }
    const std::vector<uint32_t> codes = mxtest::CanonicalCodes(cl);
    unsigned hclen = 19;  // trailing lengths of 0 left out
    while (hclen > 4 && cl[cl_order[hclen - 1]] == 0) hclen--;

    BitWriter w;
    w.put_bits(1, 1);
    w.put_bits(2, 2);  // dynamic
    w.put_bits(1, 5);  // HLIT: 258 literal/length lengths
    w.put_bits(0, 5);  // HDIST: 1 distance length
    w.put_bits(hclen - 4, 4);
    for (unsigned i = 0; i < hclen; i++) w.put_bits(cl[cl_order[i]], 3);
    auto put = [&](unsigned sym, unsigned extra, unsigned extra_bits) {
      w.put_code(codes[sym], cl[sym]);
      w.put_bits(extra, extra_bits);
    };
    // Literal/length code: 256 and 257 two bits (00, 01), 'A'..'D' three (100 .. 111).
    put(16, 0, 2);                     // 3 x the previous length (none yet: 0): 0..2
    put(17, 7, 3);                     // 10 zeros: 3..12
    put(18, 'A' - 13 - 11, 7);         // zeros: 13..'A'-1
    put(3, 0, 0);                      // 'A'
    put(16, 0, 2);                     // 'B'..'D': 3 again
    put(18, 127, 7);                   // 138 zeros: 'E'..206
    put(18, 256 - 207 - 11, 7);        // zeros: 207..255
    put(2, 0, 0);                      // 256
    put(2, 0, 0);                      // 257: length 3
    put(1, 0, 0);                      // distance code 0 (distance 1): one bit
    w.put_code(4, 3);                  // 'A'
    w.put_code(5, 3);                  // 'B'
    w.put_code(1, 2);                  // length 3
    w.put_code(0, 1);                  // distance 1
    w.put_code(0, 2);                  // end of block
    const DecodeRun run = Inflate(w);
    const DecodeRun mem = mxtest::RunInflateMemory(w.bytes(), 64);
    EXPECT_EQ(run.result, damage) << round;
    EXPECT_EQ(mem.result, damage) << round;
    if (damage != 0) continue;
    EXPECT_EQ(run.out, "ABBBB") << round;
    EXPECT_EQ(mem.out, "ABBBB") << round;
    if (round % 10 != 0) continue;
    const std::string stream = w.bytes();
    for (size_t cut = 0; cut < stream.size(); cut++) {
      DecodeInput in;
      in.data = stream.substr(0, cut);
      EXPECT_NE(RunInflate(in).result, 0) << round << " cut " << cut;
    }
  }
}

TEST(InflateTest, IncompleteLiteralTreeIsReportedAndReleased) {
  // Only 'A' (1 bit) and end of block (2 bits): a quarter of the code space is vacant.
  std::vector<unsigned> lengths(257, 0);
  lengths['A'] = 1;
  lengths[256] = 2;
  lengths.push_back(1);  // one distance length
  BitWriter w;
  w.put_bits(1, 1);
  w.put_bits(2, 2);
  PutDynamicHeader(w, 0, 0, lengths);
  w.put_code(0, 1);
  DecodeRun run = Inflate(w);
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.err, " incomplete literal tree");

  // An incomplete distance code: three codes of two bits.
  lengths = SmallLitLengths(258);
  lengths.insert(lengths.end(), {2, 2, 2});
  BitWriter d;
  d.put_bits(1, 1);
  d.put_bits(2, 2);
  PutDynamicHeader(d, 1, 2, lengths);
  run = Inflate(d);
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.err, " incomplete distance tree");
}

TEST(InflateTest, FixedBlockInvalidSymbols) {
  for (unsigned sym : {286u, 287u}) {
    BitWriter w;
    w.put_bits(1, 1);
    w.put_bits(1, 2);  // fixed
    mxtest::PutFixedLiteral(w, 'x');
    mxtest::PutFixedLiteral(w, sym);
    mxtest::PutFixedLiteral(w, 256);
    EXPECT_EQ(Inflate(w).result, 1) << sym;
  }
  for (unsigned code : {29u, 30u, 31u}) {
    BitWriter w;
    w.put_bits(1, 1);
    w.put_bits(1, 2);
    mxtest::PutFixedLiteral(w, 'x');
    mxtest::PutFixedLiteral(w, 257);  // length 3
    mxtest::PutFixedDistance(w, code);
    if (code == 29) w.put_bits(0, 13);  // extra bits of distance code 29
    mxtest::PutFixedLiteral(w, 256);
    EXPECT_EQ(Inflate(w).result, code == 29 ? 0 : 1) << code;
  }
}

TEST(InflateTest, LongestMatchOfDistanceOneRepeatsTheLastByte) {
  BitWriter w;
  w.put_bits(1, 1);
  w.put_bits(1, 2);
  mxtest::PutFixedLiteral(w, 'z');
  mxtest::PutFixedLiteral(w, 285);  // length 258
  mxtest::PutFixedDistance(w, 0);   // distance 1
  mxtest::PutFixedLiteral(w, 256);
  DecodeRun run = Inflate(w);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out, std::string(259, 'z'));
}

// Distances reaching before the member's first byte copy the window's old contents, and the
// window carries over from member to member.
TEST(InflateTest, DistanceBeforeTheFirstByteCopiesTheOldWindow) {
  for (unsigned i = 0; i < WSIZE; i++) area[i] = static_cast<unsigned char>(i * 7);
  BitWriter w;
  w.put_bits(1, 1);
  w.put_bits(1, 2);
  mxtest::PutFixedLiteral(w, 258);  // length 4
  mxtest::PutFixedDistance(w, 4);   // distances 5..6, one extra bit
  w.put_bits(1, 1);                 // distance 6
  mxtest::PutFixedLiteral(w, 256);
  DecodeRun run = Inflate(w);
  EXPECT_EQ(run.result, 0);
  std::string expect;
  for (unsigned i = WSIZE - 6; i < WSIZE - 2; i++) expect += static_cast<char>(i * 7);
  EXPECT_EQ(run.out, expect);
}

// Matches that cross the end of the window, and an output of exactly one window.
TEST(InflateTest, WindowBoundaries) {
  std::string plain = RandomData(30000);
  plain += plain.substr(0, 5000);  // matches crossing position 32768 of the window
  plain += plain;
  ExpectDecodes(plain, mxtest::ZlibDeflate(plain, 9, Z_DEFAULT_STRATEGY), 0, "crossing");
  std::string window = TextData(WSIZE);
  ExpectDecodes(window, mxtest::ZlibDeflate(window, 6, Z_DEFAULT_STRATEGY), 0, "one window");
}

TEST(InflateTest, TablesWithoutCodesAreInvalidData) {
  // All distance lengths zero: literals and end of block decode; a match does not.
  std::vector<unsigned> lengths = SmallLitLengths(258);
  lengths.push_back(0);
  // One literal leaves the symbols to the careful loop; many bring the fast loop to the match.
  for (size_t literals : {1, 4000}) {
    for (bool match : {false, true}) {
      BitWriter w;
      w.put_bits(1, 1);
      w.put_bits(2, 2);
      PutDynamicHeader(w, 1, 0, lengths);
      for (size_t i = 0; i < literals; i++) PutA(w);
      if (match) {
        PutLen3(w);
        w.put_bits(0, 8);
      }
      for (size_t i = 1; i < literals; i++) PutA(w);
      PutEob(w);
      DecodeRun run = Inflate(w);
      EXPECT_EQ(run.result, match ? 1 : 0) << literals;
      if (!match) {
        EXPECT_EQ(run.out, std::string(2 * literals - 1, 'A'));
      }
    }
  }
}

}  // namespace

namespace {

// Damaged streams: random byte changes in valid ones end with some result, within bounds,
// never with a crash or a decoder that runs on (the sanitizer build checks the memory side).
TEST(InflateTest, DamagedStreamsEndCleanly) {
  std::mt19937 rng(2024);
  std::string plain = TextData(4000) + BinaryData(3000);
  for (int level : {1, 9}) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
      const std::string stream = mxtest::ZlibDeflate(plain, level, strategy);
      for (int round = 0; round < 400; round++) {
        DecodeInput in;
        in.data = stream;
        for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; flips--) {
          in.data[rng() % in.data.size()] ^= static_cast<char>(1 + rng() % 255);
        }
        DecodeRun run = RunInflate(in);
        ASSERT_GE(run.result, 0);
        ASSERT_LE(run.result, 3);
        // Every symbol takes at least one bit and yields at most 258 bytes.
        ASSERT_LE(run.out.size(), 258 * 8 * (in.data.size() + 8));
      }
    }
  }
}

}  // namespace
