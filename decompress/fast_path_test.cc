// Inflate's fast loop and its hand-over to the careful one: the fast loop runs while eight or
// more of the member's bytes are buffered and the window is not near its end, so every member
// ends in the careful loop, and each input block and each window wrap is a hand-over. zlib's
// streams of every short length, at every place relative to the input blocks and the window,
// must decode to what zlib was given.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "decompress/inflate.h"
#include "decompress/inflate_fast.h"
#include "decompress/test_harness.h"
#include "tests/support/bit_writer.h"
#include "unzip/unzip_io.h"

namespace {

using mxtest::DecodeInput;
using mxtest::DecodeRun;
using mxtest::RunInflate;
using mxtest::ZlibDeflate;

// Text with repeats at short and long distances, so that streams hold literals, short matches
// (distances under 8 included) and long ones.
std::string Sample(size_t n, unsigned seed) {
  std::string s;
  unsigned x = seed * 2654435761u + 1;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    switch ((x >> 16) % 6) {
      case 0: s += "the quick brown fox "; break;
      case 1: s += static_cast<char>('a' + (x >> 8) % 26); break;
      case 2: s.append(1 + (x >> 9) % 12, static_cast<char>('0' + (x >> 4) % 10)); break;
      case 3: s += "abcabcab"; break;
      case 4: if (s.size() > 40) s += s.substr(s.size() - 40, 17); break;
      default: s += static_cast<char>(x >> 3); break;
    }
  }
  s.resize(n);
  return s;
}

void ExpectDecodes(const std::string& data, const std::string& packed, size_t prefix,
                   const std::string& what) {
  DecodeInput in;
  in.data = packed;
  in.prefix = prefix;
  DecodeRun r = RunInflate(in);
  ASSERT_EQ(r.result, 0) << what;
  ASSERT_EQ(r.out.size(), data.size()) << what;
  ASSERT_TRUE(r.out == data) << what;
  ASSERT_EQ(r.crc, mxtest::ZlibCrc(data)) << what;
}

TEST(InflateFastPath, EveryShortLengthAtEveryLevelAndStrategy) {
  struct Mode {
    int level;
    int strategy;
  } modes[] = {{1, Z_DEFAULT_STRATEGY}, {6, Z_DEFAULT_STRATEGY}, {9, Z_DEFAULT_STRATEGY},
               {6, Z_FIXED},            {6, Z_HUFFMAN_ONLY},     {6, Z_RLE}};
  for (size_t n = 0; n <= 400; n++) {
    const std::string data = Sample(n, static_cast<unsigned>(n));
    for (const Mode& m : modes) {
      ExpectDecodes(data, ZlibDeflate(data, m.level, m.strategy), 0,
                    "length " + std::to_string(n) + " level " + std::to_string(m.level) +
                        " strategy " + std::to_string(m.strategy));
    }
  }
}

TEST(InflateFastPath, MemberEndsAtEveryPlaceAroundAnInputBlockEnd) {
  // Streams of a few hundred bytes placed so that their last byte falls from 24 bytes before
  // to 24 bytes after the end of the first 2,048-byte block: the member's end and the block's
  // end meet the fast loop's eight-byte margin in every order.
  for (size_t n : {60u, 333u, 1500u}) {
    const std::string data = Sample(n * 4, static_cast<unsigned>(n));
    const std::string packed = ZlibDeflate(data, 9, Z_DEFAULT_STRATEGY);
    for (int end = INBUFSIZ - 24; end <= INBUFSIZ + 24; end++) {
      if (static_cast<size_t>(end) < packed.size()) continue;
      ExpectDecodes(data, packed, end - packed.size(),
                    "packed " + std::to_string(packed.size()) + " ending at " +
                        std::to_string(end));
    }
  }
}

TEST(InflateFastPath, OutputAroundTheWindowEndAndAcrossManyWraps) {
  // Outputs that end just before, at and after the window's size, and after it has wrapped a
  // few times, with matches whose source or destination crosses its end.
  for (size_t n : {32768u - 259u, 32768u - 258u, 32768u - 1u, 32768u, 32769u, 32768u + 300u,
                   5u * 32768u + 77u}) {
    const std::string data = Sample(n, static_cast<unsigned>(n));
    for (int level : {1, 9}) {
      ExpectDecodes(data, ZlibDeflate(data, level, Z_DEFAULT_STRATEGY), 0,
                    "output " + std::to_string(n) + " level " + std::to_string(level));
    }
  }
}

TEST(InflateFastPath, MatchesOfEveryShortDistanceAndLength) {
  // Runs with a period of 1 to 20 bytes and lengths up to beyond the longest match: the copy
  // for overlapping sources (distance under 8), for 8 or more, and for short matches of 3 to 7
  // bytes from far behind.
  std::string data;
  for (unsigned period = 1; period <= 20; period++) {
    for (unsigned len : {3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 100u, 258u, 259u, 600u}) {
      std::string unit;
      for (unsigned i = 0; i < period; i++) unit += static_cast<char>('A' + (period * 7 + i) % 26);
      data += '|';
      while (data.size() % 5 != 0) data += '#';
      for (unsigned i = 0; i < len; i++) data += unit[i % period];
    }
  }
  data += Sample(3000, 5) + data.substr(0, 9000);  // the same runs again from far behind
  for (int level : {1, 6, 9}) {
    ExpectDecodes(data, ZlibDeflate(data, level, Z_DEFAULT_STRATEGY), 0,
                  "level " + std::to_string(level));
  }
}

TEST(InflateFastPath, LongRunsOfOneBitLiterals) {
  // Huffman-only coding of mostly one byte value gives it a one-bit code: many literals per
  // refill of the bit buffer.
  std::string data(20000, 'a');
  for (size_t i = 0; i < data.size(); i += 97) data[i] = static_cast<char>('b' + i % 5);
  ExpectDecodes(data, ZlibDeflate(data, 6, Z_HUFFMAN_ONLY), 0, "huffman only");
}

TEST(InflateFastPath, CodesOfEveryLengthUpToFifteenBits) {
  // Byte values with frequencies halving from one to the next give literal codes of every
  // length up to deflate's 15 bits: codes that end in the root table and in the wide
  // sub-tables below it.
  std::string data;
  unsigned x = 7;
  for (size_t i = 0; i < 300000; i++) {
    x = x * 1103515245u + 12345u;
    unsigned r = x >> 8;
    unsigned v = 0;
    while ((r & 1) && v < 255) {
      r >>= 1;
      v++;
      if (v % 16 == 0) {
        x = x * 1103515245u + 12345u;
        r = x >> 8;
      }
    }
    data += static_cast<char>(v);
  }
  for (int strategy : {Z_HUFFMAN_ONLY, Z_DEFAULT_STRATEGY}) {
    ExpectDecodes(data, ZlibDeflate(data, 9, strategy), 0,
                  "strategy " + std::to_string(strategy));
  }
}

// A step of the longest kind: a 15-bit length code with 5 extra bits and a 15-bit distance code
// with 13, 48 bits in all, which a 32-bit bit buffer takes in three refills (the code's
// sub-table parts after the root's bits). A hand-made dynamic block mixes such steps with
// literals of 1 to 13 bits and short codes, and the stream is placed so that the input blocks'
// ends fall at changing places among its steps.
TEST(InflateFastPath, LongestCodesWithTheirExtraBitsAroundInputBlockEnds) {
  // Literal/length lengths 1 to 14 for 'a' to 'm' and the end of block, 15 for lengths 284 and
  // 285; distance lengths 1 to 14 for codes 0 to 13, 15 for 28 and 29. Both complete.
  std::vector<unsigned> lengths(286 + 30, 0);
  for (unsigned i = 0; i < 13; i++) lengths['a' + i] = i + 1;
  lengths[256] = 14;
  lengths[284] = lengths[285] = 15;
  for (unsigned i = 0; i < 14; i++) lengths[286 + i] = i + 1;
  lengths[286 + 28] = lengths[286 + 29] = 15;
  const std::vector<unsigned> lit(lengths.begin(), lengths.begin() + 286);
  const std::vector<unsigned> dist(lengths.begin() + 286, lengths.end());
  const std::vector<uint32_t> lit_codes = mxtest::CanonicalCodes(lit);
  const std::vector<uint32_t> dist_codes = mxtest::CanonicalCodes(dist);

  mxtest::BitWriter w;
  w.put_bits(1, 1);   // last block
  w.put_bits(2, 2);   // dynamic
  w.put_bits(29, 5);  // 286 literal/length lengths
  w.put_bits(29, 5);  // 30 distance lengths
  w.put_bits(15, 4);  // all 19 code-length code lengths
  // The code-length code: 4 bits for each length 0 to 15 (complete), no repeats.
  std::vector<unsigned> cl(19, 0);
  for (unsigned i = 0; i < 16; i++) cl[i] = 4;
  for (unsigned i = 0; i < 19; i++) w.put_bits(cl[cl_order[i]], 3);
  const std::vector<uint32_t> cl_codes = mxtest::CanonicalCodes(cl);
  for (unsigned l : lengths) w.put_code(cl_codes[l], 4);

  // The output as the decoder makes it from a zeroed window: distances beyond what was written
  // read the window's zeros.
  std::string plain;
  std::vector<unsigned char> window(WSIZE, 0);
  auto put = [&](unsigned char c) {
    window[plain.size() % WSIZE] = c;
    plain += static_cast<char>(c);
  };
  std::mt19937 rng(23);
  while (plain.size() < 400000) {
    const unsigned r = rng() % 8;
    if (r < 4) {
      const unsigned c = 'a' + rng() % 13;
      w.put_code(lit_codes[c], lit[c]);
      put(static_cast<unsigned char>(c));
      continue;
    }
    // Length 227 + 0..31 (symbol 284) or 258 (285); distance code 28 or 29 with 13 extra bits,
    // or a short one.
    unsigned n;
    if (rng() % 2) {
      const unsigned extra = rng() % 31;
      w.put_code(lit_codes[284], 15);
      w.put_bits(extra, 5);
      n = 227 + extra;
    } else {
      w.put_code(lit_codes[285], 15);
      n = 258;
    }
    unsigned d;
    if (r < 7) {
      const unsigned code = 28 + rng() % 2;
      const unsigned extra = rng() % 8192;
      w.put_code(dist_codes[code], 15);
      w.put_bits(extra, 13);
      d = (code == 28 ? 16385 : 24577) + extra;
    } else {
      w.put_code(dist_codes[0], 1);  // distance 1
      d = 1;
    }
    for (unsigned i = 0; i < n; i++) put(window[(plain.size() + WSIZE - d) % WSIZE]);
  }
  w.put_code(lit_codes[256], 14);
  const std::string stream = w.bytes();
  for (size_t prefix = 0; prefix < 48; prefix += 5) {
    memset(area, 0, WSIZE);
    ExpectDecodes(plain, stream, prefix, "prefix " + std::to_string(prefix));
  }
}

TEST(InflateFastPath, StoredBlocksAtEveryPlaceAroundAnInputBlockEnd) {
  // Data that does not compress is stored: block copies from the input buffer, which end at
  // the buffer's end, the member's end or the window's end.
  std::string data;
  unsigned x = 99;
  for (size_t i = 0; i < 70000; i++) {
    x = x * 1103515245u + 12345u;
    data += static_cast<char>(x >> 16);
  }
  const std::string packed = ZlibDeflate(data, 6, Z_DEFAULT_STRATEGY);
  for (size_t prefix : {0u, 1u, 7u, 2047u, 2043u}) {
    ExpectDecodes(data, packed, prefix, "prefix " + std::to_string(prefix));
  }
}

}  // namespace

namespace {

// A match that fills the window exactly to its end in the fast loop hands over to the careful
// loop with the window full: the next symbol must start at position 0 after the window has
// been handed on, whatever it is (a literal, a match, the end of the block and a stored block).
TEST(InflateFastPath, MatchEndingAtTheWindowEndThenEachKindOfSymbol) {
  enum Next { kLiteral, kMatch, kStoredBlock };
  for (Next next : {kLiteral, kMatch, kStoredBlock}) {
    mxtest::BitWriter w;
    w.put_bits(next == kStoredBlock ? 0 : 1, 1);  // last block unless a stored one follows
    w.put_bits(1, 2);                              // fixed codes
    std::string plain;
    // 260 literals, then 126 matches of 258 at distance 1: the last one starts at window
    // position 32510 (WSIZE - 258) and ends at the window's end.
    for (int i = 0; i < 260; i++) {
      mxtest::PutFixedLiteral(w, 'a' + i % 3);
      plain += static_cast<char>('a' + i % 3);
    }
    for (int i = 0; i < 126; i++) {
      mxtest::PutFixedLiteral(w, 285);  // length 258
      mxtest::PutFixedDistance(w, 0);   // distance 1
      plain.append(258, plain.back());
    }
    ASSERT_EQ(plain.size(), 32768u);
    if (next == kLiteral) {
      mxtest::PutFixedLiteral(w, 'z');
      plain += 'z';
    } else if (next == kMatch) {
      mxtest::PutFixedLiteral(w, 257);  // length 3
      mxtest::PutFixedDistance(w, 0);   // distance 1
      plain.append(3, plain.back());
    }
    mxtest::PutFixedLiteral(w, 256);
    if (next == kStoredBlock) {
      w.put_bits(1, 1);  // last
      w.put_bits(0, 2);  // stored
      w.align();
      w.put_bits(4, 16);
      w.put_bits(0xfffb, 16);
      w.put_bytes("tail");
      plain += "tail";
    }
    // Bytes after the stream keep the fast loop's eight-byte margin until the end.
    ExpectDecodes(plain, w.bytes() + std::string(32, '\0'), 0,
                  "next symbol kind " + std::to_string(next));
    // The window position stays inside the window (a write at WSIZE would lie beyond it).
    EXPECT_EQ(wp, plain.size() % WSIZE) << "next symbol kind " << next;
  }
}

}  // namespace

namespace {

// The same stream through the fast loop (file input, many bytes buffered) and through the
// careful loop alone (memory input never takes the fast loop), each from a zeroed window: the
// result, the output and the messages must agree, for damaged streams as for sound ones.
void ExpectFastAndCarefulAgree(const std::string& stream, const std::string& what) {
  const uint32_t kCapacity = 4u << 20;
  memset(area, 0, WSIZE);
  DecodeInput in;
  in.data = stream;
  DecodeRun fast = RunInflate(in);
  memset(area, 0, WSIZE);
  DecodeRun careful = mxtest::RunInflateMemory(stream, kCapacity);
  ASSERT_EQ(fast.result, careful.result) << what;
  ASSERT_EQ(fast.err, careful.err) << what;
  if (fast.out.size() <= kCapacity - OUTBUFSIZ) {
    ASSERT_TRUE(fast.out == careful.out) << what;
  }
}

TEST(InflateFastPath, DamagedStreamsDecodeAlikeInBothLoops) {
  std::mt19937 rng(77);
  const std::string data = Sample(30000, 3);
  for (int level : {1, 6, 9}) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) {
      const std::string stream = ZlibDeflate(data, level, strategy);
      for (int round = 0; round < 150; round++) {
        std::string damaged = stream;
        for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; flips--) {
          damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
        }
        ExpectFastAndCarefulAgree(damaged, "level " + std::to_string(level) + " strategy " +
                                               std::to_string(strategy) + " round " +
                                               std::to_string(round));
      }
    }
  }
}

// A member's last symbols are decoded with the fast loop's tables, each fetching only the
// member's own bytes; where the data ends inside a symbol, the careful loop takes that symbol.
// Streams cut off near their end and all through (the member's data ending there, or the
// archive file ending there while the member claims more), with the input blocks' ends at
// changing places, must stop as the careful loop alone stops them, with the same output.
TEST(InflateFastPath, CutOffStreamsEndAsInTheCarefulLoop) {
  const uint32_t kCapacity = 1u << 20;
  const std::string data = Sample(9000, 4);
  for (int level : {1, 9}) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
      const std::string stream = ZlibDeflate(data, level, strategy);
      for (size_t cut = 1; cut <= stream.size(); cut += cut + 48 < stream.size() ? 5 : 1) {
        const std::string part = stream.substr(0, cut);
        memset(area, 0, WSIZE);
        const DecodeRun careful = mxtest::RunInflateMemory(part, kCapacity);
        for (bool file_ends : {false, true}) {
          DecodeInput in;
          in.data = part;
          in.prefix = (cut * 37) % INBUFSIZ;
          if (file_ends) {
            in.suffix = "";
            in.csize = static_cast<int64_t>(stream.size());
          }
          memset(area, 0, WSIZE);
          const DecodeRun fast = RunInflate(in);
          const std::string what = "level " + std::to_string(level) + " strategy " +
                                   std::to_string(strategy) + " cut " + std::to_string(cut) +
                                   (file_ends ? " (file ends)" : "");
          ASSERT_EQ(fast.result, careful.result) << what;
          ASSERT_EQ(fast.err, careful.err) << what;
          ASSERT_TRUE(fast.out == careful.out) << what;
          if (cut == stream.size()) {
            ASSERT_TRUE(fast.out == data) << what;
          }
        }
      }
    }
  }
}

// Distances no compressor of this family emits (it keeps a margin below the window's size):
// 32,761 to 32,768, from the window's previous pass onto positions just before the source,
// and the whole window's size, which copies each byte onto itself.
TEST(InflateFastPath, DistancesUpToTheWholeWindow) {
  for (unsigned d = WSIZE - 8; d <= WSIZE; d++) {
    mxtest::BitWriter w;
    w.put_bits(1, 1);  // last block
    w.put_bits(1, 2);  // fixed codes
    std::string plain;
    // 40,000 literals fill the window and wrap it; then matches of 258 and 10 bytes.
    for (int i = 0; i < 40000; i++) {
      const unsigned c = (i * 7 + i / 300) & 0xff;
      mxtest::PutFixedLiteral(w, c);
      plain += static_cast<char>(c);
    }
    for (unsigned len : {258u, 10u, 258u}) {
      mxtest::PutFixedLiteral(w, len == 258 ? 285 : 264);  // 285: 258; 264: 10
      mxtest::PutFixedDistance(w, 29);                     // base 24,577, 13 extra bits
      w.put_bits(d - 24577, 13);
      for (unsigned i = 0; i < len; i++) plain += plain[plain.size() - d];
    }
    mxtest::PutFixedLiteral(w, 256);
    const std::string stream = w.bytes() + std::string(16, '\0');
    ExpectDecodes(plain, stream, 0, "distance " + std::to_string(d));
    ExpectFastAndCarefulAgree(stream, "distance " + std::to_string(d));
  }
}

// Raw deflate of data by zlib with a preset dictionary: the stream's distances reach back into
// the dictionary, which a decoder finds in the window's old contents.
std::string DeflateWithDictionary(const std::string& data, const std::string& dict) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  EXPECT_EQ(deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()),
                                 static_cast<uInt>(dict.size())),
            Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The variants of the fast loop on each case: the one for this CPU, the generic one, and both
// forms of the loop with BMI2 (the stream's bits at the bottom of the buffer or two places
// up), whichever this CPU would choose.
class InflateVariants : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    mx_generic_code = GetParam() == 1;
    mx_inflate::mx_loop_form = GetParam() >= 2 ? GetParam() - 1 : 0;
  }
  void TearDown() override {
    mx_generic_code = 0;
    mx_inflate::mx_loop_form = 0;
  }
};

// The window is handed on from member to member: after a member that ends at every place near
// the window's ends (where the fast loop stops, its copies run past a match's end and are
// repaired from the mirror of the previous pass), the window must hold the member's last
// bytes and, beyond them, the bytes it held before, and every match into those old bytes
// (a dictionary, here) must have read them.
TEST_P(InflateVariants, WindowHandedOnAfterEndingAtEveryPlaceNearItsEnds) {
  const std::string dict = Sample(WSIZE, 99);
  std::string data;
  std::mt19937 rng(5);
  while (data.size() < 2 * WSIZE + 64) {
    const size_t len = 3 + rng() % 40;
    if (rng() % 3 == 0 || data.size() < 100) {
      data += dict.substr(rng() % (WSIZE - len), len);  // far back, into the old window
    } else {
      data += data.substr(data.size() - 1 - rng() % std::min<size_t>(data.size() - len, 30000),
                          len);
    }
    data += static_cast<char>('a' + rng() % 26);
  }
  std::vector<size_t> ends;
  for (size_t n = 1; n <= 80; n++) ends.push_back(n);
  for (size_t n = WSIZE - 320; n <= WSIZE + 80; n++) ends.push_back(n);
  for (size_t n = 2 * WSIZE - 24; n <= 2 * WSIZE + 24; n++) ends.push_back(n);
  for (size_t n : ends) {
    const std::string plain = data.substr(0, n);
    const std::string stream = DeflateWithDictionary(plain, dict);
    memcpy(area, dict.data(), WSIZE);
    std::string expect_window = dict;
    for (size_t i = 0; i < n; i++) expect_window[i % WSIZE] = plain[i];
    DecodeInput in;
    in.data = stream;
    DecodeRun r = RunInflate(in);
    ASSERT_EQ(r.result, 0) << "output " << n;
    ASSERT_TRUE(r.out == plain) << "output " << n;
    ASSERT_TRUE(memcmp(area, expect_window.data(), WSIZE) == 0) << "window after output " << n;
  }
}

// A member's first pass has the mirror filled a few KiB ahead of the window position at a time,
// and wholly when a match first reaches into the old window. Members whose first such match
// comes at places around the steps of that fill (the old window holds lower-case letters, the
// member's own bytes are capitals, so that only the chosen copies can reach back) must read
// the old bytes and leave the window as a byte loop would.
TEST_P(InflateVariants, FirstMatchIntoTheOldWindowAroundTheMirrorFill) {
  std::mt19937 rng(9);
  std::string dict;
  for (unsigned i = 0; i < WSIZE; i++) dict += static_cast<char>('a' + rng() % 26);
  for (size_t n : {1u, 200u, 3500u, 3780u, 3810u, 3900u, 4096u, 4500u, 7600u, 7700u, 7900u,
                   8200u, 12000u, 20000u, 31000u}) {
    std::string plain;
    for (size_t i = 0; i < n; i++) plain += static_cast<char>('A' + rng() % 26);
    // Copies from the old window just ahead of the write position and far ahead of it (the
    // compressor keeps its distances a little below the window's size).
    for (size_t ahead : {400u, 5000u, 12000u}) {
      const size_t x = plain.size() + ahead;
      if (x + 200 > WSIZE) break;
      plain += dict.substr(x, 200);
      for (int i = 0; i < 300; i++) plain += static_cast<char>('A' + rng() % 26);
    }
    memcpy(area, dict.data(), WSIZE);
    std::string expect_window = dict;
    for (size_t i = 0; i < plain.size(); i++) expect_window[i % WSIZE] = plain[i];
    DecodeInput in;
    in.data = DeflateWithDictionary(plain, dict);
    DecodeRun r = RunInflate(in);
    ASSERT_EQ(r.result, 0) << "first match after " << n;
    ASSERT_TRUE(r.out == plain) << "first match after " << n;
    ASSERT_TRUE(memcmp(area, expect_window.data(), WSIZE) == 0) << "window, first match after " << n;
  }
}

// The fast loop stops at the window's end and, after the window is handed on, goes on in the
// next pass with the bit buffer as it left it, which may be full: an input block that ends
// just there is taken a byte at a time, up to all 64 bits. Fixed-code literals of 8 bits after
// five of 9 bits keep every step on a byte boundary, so that taking the block's last bytes
// fills the buffer exactly; the places of the file in its 2,048-byte blocks that put a block
// end near the window's last literal put one under each step there.
TEST_P(InflateVariants, FullBitBufferAtTheWindowEnd) {
  mxtest::BitWriter w;
  w.put_bits(1, 1);  // last block
  w.put_bits(1, 2);  // fixed codes
  std::string plain;
  for (int i = 0; i < 5; i++) plain += static_cast<char>(200 + i);
  while (plain.size() < WSIZE + 200) plain += static_cast<char>('0' + plain.size() % 64);
  size_t window_end = 0;  // the stream's byte holding the end of the window's last literal
  for (size_t i = 0; i < plain.size(); i++) {
    mxtest::PutFixedLiteral(w, static_cast<unsigned char>(plain[i]));
    if (i == WSIZE - 1) window_end = w.bit_count() / 8;
  }
  mxtest::PutFixedLiteral(w, 256);
  const std::string stream = w.bytes();
  for (size_t shift = 0; shift < 128; shift++) {
    const size_t prefix = (2 * INBUFSIZ + shift - 64 - window_end % INBUFSIZ) % INBUFSIZ;
    DecodeInput in;
    in.data = stream;
    in.prefix = prefix;
    DecodeRun r = RunInflate(in);
    ASSERT_EQ(r.result, 0) << "prefix " << prefix;
    ASSERT_TRUE(r.out == plain) << "prefix " << prefix;
  }
}

// Where an input block has fewer bytes left than a step of the 32-bit bit buffer may need (13),
// a 64-bit buffer takes the steps, reads the next block at the step that reaches its end, and
// hands back once the next block is under way, giving back to the input the bytes it claimed
// beyond 32 bits. Streams of several input blocks placed at every byte of a stretch wider than
// a step's reach put each block's end under every part of the steps around it (literal runs,
// lengths, distances, sub-table codes), in both variants of the loop; the 64-bit build takes
// the same places with its own refill. The whole output must come out right, and the input
// must be consumed to the stream's end and no further than the bit buffer's look-ahead.
TEST_P(InflateVariants, InputBlockEndsUnderEveryPartOfAStep) {
  std::string data = Sample(60000, 21);
  const std::string packed[] = {ZlibDeflate(data, 1, Z_DEFAULT_STRATEGY),
                                ZlibDeflate(data, 9, Z_DEFAULT_STRATEGY),
                                ZlibDeflate(data, 6, Z_HUFFMAN_ONLY)};
  for (const std::string& stream : packed) {
    ASSERT_GT(stream.size(), 3u * INBUFSIZ);
    for (size_t prefix = 0; prefix < 40; prefix++) {
      DecodeInput in;
      in.data = stream;
      in.prefix = prefix;
      const DecodeRun r = RunInflate(in);
      const std::string what =
          "packed " + std::to_string(stream.size()) + " prefix " + std::to_string(prefix);
      ASSERT_EQ(r.result, 0) << what;
      ASSERT_TRUE(r.out == data) << what;
      ASSERT_EQ(r.crc, mxtest::ZlibCrc(data)) << what;
      ASSERT_LE(r.csize_after, 0) << what;
      ASSERT_GE(r.csize_after, -8) << what;
    }
  }
}

// Two runs gave the same bytes, result, CRC, progress and error, and with `claims` the same
// csize after them.
void ExpectSameRun(const DecodeRun& a, const DecodeRun& b, const std::string& what,
                   bool claims = true) {
  ASSERT_EQ(a.result, b.result) << what;
  ASSERT_TRUE(a.out == b.out) << what;
  ASSERT_EQ(a.crc, b.crc) << what;
  if (claims) {
    ASSERT_EQ(a.csize_after, b.csize_after) << what;
  }
  ASSERT_EQ(a.progress, b.progress) << what;
  ASSERT_EQ(a.err, b.err) << what;
}

// The variant for this CPU, the generic one and both forms of the loop with BMI2 give the same
// bytes, results, CRC and progress on valid and on damaged streams of a few windows (and the
// same csize on valid ones), and all agree with the careful loop.
TEST(InflateFastPath, CpuVariantAndGenericVariantAgree) {
  std::mt19937 rng(11);
  const std::string data = Sample(70000, 8);
  for (int level : {1, 6, 9}) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_RLE}) {
      const std::string stream = ZlibDeflate(data, level, strategy);
      for (int round = 0; round < 40; round++) {
        std::string damaged = stream;
        if (round > 0) damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
        DecodeInput in;
        in.data = damaged;
        in.prefix = rng() % INBUFSIZ;
        // Damaged distances may reach into the old window: both start from the same one.
        mx_generic_code = 0;
        memset(area, 0x5a, WSIZE);
        const DecodeRun cpu = RunInflate(in);
        mx_generic_code = 1;
        memset(area, 0x5a, WSIZE);
        const DecodeRun generic = RunInflate(in);
        mx_generic_code = 0;
        const std::string what =
            "level " + std::to_string(level) + " round " + std::to_string(round);
        // The two forms of the loop hold up to 32 and 30 bits (64 and 62), so a damaged stream
        // may stop them with a byte more or less claimed; the engine does not look at csize
        // after a member that failed. (The generic variant has the first form.)
        ASSERT_NO_FATAL_FAILURE(ExpectSameRun(cpu, generic, what, round == 0));
        for (int form : {1, 2}) {
          mx_inflate::mx_loop_form = form;
          memset(area, 0x5a, WSIZE);
          const DecodeRun other = RunInflate(in);
          mx_inflate::mx_loop_form = 0;
          const std::string as = what + " form " + std::to_string(form);
          ASSERT_NO_FATAL_FAILURE(ExpectSameRun(other, generic, as, form == 1 || round == 0));
        }
        if (round == 0) {
          ASSERT_TRUE(cpu.out == data) << what;
        }
        // Beyond the first window, too, a damaged stream stops where the careful loop stops
        // it, with the same output handed on.
        ExpectFastAndCarefulAgree(damaged, what);
      }
    }
  }
}

std::string LoopVariantName(const ::testing::TestParamInfo<int>& i) {
  const char* const names[] = {"ForThisCpu", "Generic", "BitsAtTheBottom", "BitsTwoUp"};
  return names[i.param];
}

INSTANTIATE_TEST_SUITE_P(Variants, InflateVariants, ::testing::Range(0, 4),
                         LoopVariantName);

}  // namespace
