#include "decompress/explode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "decompress/inflate.h"
#include "decompress/test_harness.h"
#include "tests/support/implode_encoder.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"
#include "unzip/mxunzip.h"

namespace {

using mxtest::DecodeInput;
using mxtest::DecodeRun;
using mxtest::ImplodeOptions;
using mxtest::ImplodeToken;
using mxtest::Literal;
using mxtest::Match;

const ImplodeOptions kVariants[] = {{true, true, {}, {}, {}},
                                    {true, false, {}, {}, {}},
                                    {false, true, {}, {}, {}},
                                    {false, false, {}, {}, {}}};

std::string VariantName(const ImplodeOptions& o) {
  return std::string(o.literal_tree ? "lit" : "nolit") + (o.big_dictionary ? "8" : "4");
}

// Text with long and short repeats, binary runs and noise: matches of many lengths and
// distances, crossing the 32 KiB window several times.
std::string MixedData(size_t n) {
  std::mt19937 rng(99);
  static const char* words[] = {"install ", "setup ", "member ", "archive ", "implode ", "\n"};
  std::string s;
  while (s.size() < n) {
    switch (rng() % 5) {
      case 0: s += words[rng() % 6]; break;
      case 1: s.append(rng() % 400, static_cast<char>(rng())); break;
      case 2: for (int i = 0; i < 50; i++) s += static_cast<char>(rng()); break;
      default:
        if (s.size() > 9000) s += s.substr(s.size() - 1 - rng() % 9000, rng() % 330);
        break;
    }
  }
  s.resize(n);
  return s;
}

// Tokens with every length code (and the extra byte of code 63 at its ends) at distances up
// to the dictionary's size.
std::vector<ImplodeToken> EveryLengthTokens(const ImplodeOptions& o) {
  std::mt19937 rng(5);
  std::vector<ImplodeToken> t;
  unsigned dict = o.big_dictionary ? 8192 : 4096;
  unsigned min = o.literal_tree ? 3 : 2;
  for (unsigned i = 0; i < dict + 100; i++) t.push_back(Literal(static_cast<uint8_t>(rng())));
  std::vector<unsigned> lengths;
  for (unsigned code = 0; code <= 63; code++) lengths.push_back(min + code);
  for (unsigned extra : {1u, 100u, 254u, 255u}) lengths.push_back(min + 63 + extra);
  unsigned step = 0;
  for (unsigned len : lengths) {
    unsigned dist = 1 + (step++ * 977) % dict;
    if (step % 7 == 0) dist = dict;
    t.push_back(Match(len, dist));
    t.push_back(Literal(static_cast<uint8_t>(rng())));
  }
  return t;
}

std::string ImplodedZip(const std::string& data, const std::string& packed, uint16_t flags) {
  mxtest::ZipArchive zip;
  mxtest::ZipMember& m = zip.Add("member.bin", data);
  m.method = 6;
  m.packed = packed;
  m.flags = flags;
  m.needed_version = 10;
  return mxtest::BuildZip(zip);
}


// 7-Zip, an independent implode decoder, proves the test encoder right.
std::string SevenZipExtract(const std::string& zip_bytes) {
  mxtest::TempDir dir;
  mxtest::WriteFile(dir / "a.zip", zip_bytes);
  mxtest::ProcessResult r =
      mxtest::Run({mxtest::FindProgram("7z"), "x", "-so", dir / "a.zip"}, dir.path());
  EXPECT_TRUE(r.exited && r.status == 0) << r.err;
  return r.out;
}

DecodeRun Explode(const std::string& packed, uint32_t ucsize, uint16_t flags,
                  int64_t csize = -1) {
  DecodeInput in;
  in.data = packed;
  in.ucsize = ucsize;
  in.flags = flags;
  in.csize = csize;
  in.prefix = 777;
  return mxtest::RunExplode(in);
}

TEST(ExplodeTest, EncoderIsProvenBySevenZipAndDecodesAlike) {
  std::string mixed = MixedData(150000);
  for (const ImplodeOptions& o : kVariants) {
    std::vector<std::pair<std::string, std::string>> cases;  // (data, packed)
    cases.push_back({mixed, mxtest::Implode(mixed, o)});
    std::vector<ImplodeToken> tokens = EveryLengthTokens(o);
    cases.push_back({mxtest::ExpandTokens(tokens), mxtest::ImplodeEncode(tokens, o)});
    for (const auto& [data, packed] : cases) {
      uint16_t flags = mxtest::ImplodeFlags(o);
      std::string zip = ImplodedZip(data, packed, flags);
      ASSERT_TRUE(SevenZipExtract(zip) == data) << VariantName(o);

      DecodeRun run = Explode(packed, static_cast<uint32_t>(data.size()), flags);
      EXPECT_TRUE(run.result == 0 || run.result == 5) << VariantName(o) << " " << run.result;
      ASSERT_TRUE(run.out == data) << VariantName(o);
      EXPECT_EQ(run.crc, mxtest::Crc32(data));

      // And the engine extracts the member to the same bytes.
      mxtest::TempDir dir;
      mxtest::WriteFile(dir / "a.zip", zip);
      char cwd[4096];
      ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
      ASSERT_EQ(chdir(dir.path().c_str()), 0);
      testing::internal::CaptureStdout();
      int r = MXUnzip("a.zip", "*", "oqq", nullptr);
      testing::internal::GetCapturedStdout();
      ASSERT_EQ(chdir(cwd), 0);
      EXPECT_EQ(r, 0) << VariantName(o);
      EXPECT_TRUE(mxtest::ReadFile(dir / "member.bin") == data) << VariantName(o);
    }
  }
}

TEST(ExplodeTest, TreeDescriptionErrors) {
  // One run byte 0xff: 16 codes of 16 bits, short of a 64-symbol tree.
  std::string short_tree("\x00\xff", 2);
  EXPECT_EQ(Explode(short_tree, 10, 0).result, 4);
  // Runs passing the symbol count: 5 runs of 16.
  std::string too_long("\x04\xf0\xf0\xf0\xf0\xf0", 6);
  EXPECT_EQ(Explode(too_long, 10, 0).result, 4);

  // Well-formed descriptions of bad codes: 64 one-bit codes are over-subscribed; 64 codes of
  // 16 bits leave most of the code space vacant. The tables built so far are released (the
  // sanitizer build checks).
  std::string all_one = mxtest::ImplodeTreeDescription(std::vector<unsigned>(64, 1));
  std::string all_16 = mxtest::ImplodeTreeDescription(std::vector<unsigned>(64, 16));
  std::string good = mxtest::ImplodeTreeDescription(std::vector<unsigned>(64, 6));
  std::string lit = mxtest::ImplodeTreeDescription(std::vector<unsigned>(256, 8));
  EXPECT_EQ(Explode(all_one, 10, 0).result, 2);
  EXPECT_EQ(Explode(good + all_16, 10, 0).result, 1);
  EXPECT_EQ(Explode(lit + good + all_one, 10, 6).result, 2);
  EXPECT_EQ(Explode(lit + all_16, 10, 4).result, 1);
}

TEST(ExplodeTest, EmptyMemberReadsTheTreesOnly) {
  ImplodeOptions o{true, true, {}, {}, {}};
  std::string packed = mxtest::ImplodeEncode({}, o);
  DecodeRun run = Explode(packed, 0, mxtest::ImplodeFlags(o));
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out, "");
  // One byte more than the trees use: csize is not used up.
  run = Explode(packed + "x", 0, mxtest::ImplodeFlags(o));
  EXPECT_EQ(run.result, 5);
  EXPECT_EQ(run.csize_after, 1);
}

TEST(ExplodeTest, DataRunningOutEarlyEndsWithResultFive) {
  std::string data = MixedData(20000);
  ImplodeOptions o{false, false, {}, {}, {}};
  std::string packed = mxtest::Implode(data, o);
  for (size_t cut : {packed.size() / 2, packed.size() - 1, size_t{130}}) {
    DecodeRun run = Explode(packed, static_cast<uint32_t>(data.size()), 0,
                            static_cast<int64_t>(cut));
    EXPECT_EQ(run.result, 5) << cut;
    EXPECT_GE(run.out.size(), data.size()) << cut;
    EXPECT_LT(run.csize_after, 0) << cut;
  }
}

TEST(ExplodeTest, MatchesBeforeTheFirstByteYieldZerosUntilTheWindowWraps) {
  for (unsigned i = 0; i < WSIZE; i++) area[i] = 0xAA;  // an earlier member's bytes
  ImplodeOptions o{false, false, {}, {}, {}};
  // 'a', 'b', then 4 bytes from distance 3: one position before the member (a zero), then the
  // member's own 'a', 'b' and the zero just written.
  std::vector<ImplodeToken> t = {Literal('a'), Literal('b'), Match(4, 3)};
  DecodeRun run = Explode(mxtest::ImplodeEncode(t, o), 6, 0);
  EXPECT_EQ(run.out, std::string("ab\0ab\0", 6));

  // A last match longer than the bytes still expected is copied whole.
  run = Explode(mxtest::ImplodeEncode(t, o), 3, 0);
  EXPECT_EQ(run.out, std::string("ab\0ab\0", 6));
}

// After the window has wrapped, a match reaching back across position 0 copies the real bytes
// from the window's end.
TEST(ExplodeTest, MatchesAcrossTheWrappedWindowCopyRealData) {
  ImplodeOptions o{false, true, {}, {}, {}};
  std::mt19937 rng(3);
  std::vector<ImplodeToken> t;
  for (unsigned i = 0; i < WSIZE - 10; i++) t.push_back(Literal(static_cast<uint8_t>(rng())));
  t.push_back(Match(300, 8000));  // from the window's end across position 0
  t.push_back(Match(320, 8192));
  std::string data = mxtest::ExpandTokens(t);
  DecodeRun run = Explode(mxtest::ImplodeEncode(t, o), static_cast<uint32_t>(data.size()),
                          mxtest::ImplodeFlags(o));
  EXPECT_TRUE(run.out == data);
}

// The distance table is 8 bits wide from a compressed size of 200,001 bytes on, 7 below. The
// width shows at the end: a last distance code of one bit, followed by a 6-bit length code
// that ends the data on a byte boundary, is looked up with 7 bits of look-ahead (exactly the
// data) or 8 (one byte more than the data, so csize is not used up exactly).
TEST(ExplodeTest, DistanceTableWidensAtTwoHundredThousandAndOneBytes) {
  ImplodeOptions o{false, false, {}, {}, {}};
  o.len_lengths.assign(64, 6);
  o.dist_lengths = {1, 2, 3, 4, 5, 6, 7};
  o.dist_lengths.resize(14, 12);
  o.dist_lengths.resize(64, 13);
  const std::string trees = mxtest::ImplodeEncode({}, o);
  for (int64_t size : {200000, 200001}) {
    // trees + 9 bits per literal + 14 bits per match (flag, 6 low bits, 1-bit distance code,
    // 6-bit length code) = size bytes.
    int64_t bits = 8 * (size - static_cast<int64_t>(trees.size()));
    int64_t matches = 1;
    while ((bits - 14 * matches) % 9 != 0) matches++;
    int64_t literals = (bits - 14 * matches) / 9;
    std::vector<ImplodeToken> t;
    std::mt19937 rng(11);
    for (int64_t i = 0; i < literals; i++) {
      t.push_back(Literal(static_cast<uint8_t>(rng())));
      if (i == 100) {
        for (int64_t m = 0; m + 1 < matches; m++) t.push_back(Match(10, 50));
      }
    }
    t.push_back(Match(5, 64));
    std::string data = mxtest::ExpandTokens(t);
    std::string packed = mxtest::ImplodeEncode(t, o);
    ASSERT_EQ(static_cast<int64_t>(packed.size()), size);
    DecodeRun run = Explode(packed, static_cast<uint32_t>(data.size()), 0);
    EXPECT_TRUE(run.out == data) << size;
    EXPECT_EQ(run.result, size == 200000 ? 0 : 5) << size;
    EXPECT_EQ(run.csize_after, size == 200000 ? 0 : -1) << size;
  }
}

}  // namespace

namespace {

TEST(ExplodeTest, DamagedStreamsEndCleanly) {
  std::mt19937 rng(77);
  std::string data = MixedData(12000);
  for (const ImplodeOptions& o : kVariants) {
    const std::string packed = mxtest::Implode(data, o);
    for (int round = 0; round < 200; round++) {
      std::string bad = packed;
      for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; flips--) {
        bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
      }
      DecodeRun run = Explode(bad, static_cast<uint32_t>(data.size()), mxtest::ImplodeFlags(o));
      ASSERT_GE(run.result, 0);
      ASSERT_LE(run.result, 5);
      // Bounded by the expected size plus at most one last match.
      ASSERT_LE(run.out.size(), data.size() + 321);
    }
  }
}

}  // namespace
