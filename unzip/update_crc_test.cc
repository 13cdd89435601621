// UpdateCRC folds long runs with carry-less multiplication where the CPU has it and uses its
// tables otherwise: every method must give zlib's CRC-32 at every length and every alignment,
// from any register, and the register must carry over between calls that split a buffer
// anywhere. The dispatch must take the table under mx_generic_code and the widest method the
// CPU and the system allow otherwise.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "unzip/crc32.h"
#include "unzip/unzip_io.h"

namespace {

uint32_t ZlibCrc(const unsigned char* p, size_t n) {
  return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}

// The register after n bytes from register c, by zlib (which presets and inverts).
uint32_t ZlibRegister(uint32_t c, const unsigned char* p, size_t n) {
  return ~static_cast<uint32_t>(crc32(~c & 0xFFFFFFFFu, p, static_cast<uInt>(n)));
}

std::vector<unsigned char> Noise(size_t n) {
  std::vector<unsigned char> v(n);
  unsigned x = 12345;
  for (unsigned char& c : v) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 16);
  }
  return v;
}

uint32_t Crc(const unsigned char* p, size_t n) {
  crc32val = 0xFFFFFFFFu;
  UpdateCRC(p, static_cast<int>(n));
  return ~crc32val;
}

class UpdateCrc : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { mx_generic_code = GetParam(); }
  void TearDown() override { mx_generic_code = 0; }
};

TEST_P(UpdateCrc, EveryLengthAndAlignmentAgreesWithZlib) {
  const std::vector<unsigned char> data = Noise(4096 + 16);
  for (size_t offset = 0; offset < 16; offset++) {
    for (size_t n = 0; n <= 4096; n++) {
      ASSERT_EQ(Crc(data.data() + offset, n), ZlibCrc(data.data() + offset, n))
          << "offset " << offset << " length " << n;
    }
  }
}

TEST_P(UpdateCrc, RegisterCarriesOverEverySplit) {
  const std::vector<unsigned char> data = Noise(600);
  for (size_t split = 0; split <= 300; split++) {
    crc32val = 0xFFFFFFFFu;
    UpdateCRC(data.data() + 3, static_cast<int>(split));
    UpdateCRC(data.data() + 3 + split, static_cast<int>(500 - split));
    ASSERT_EQ(~crc32val, ZlibCrc(data.data() + 3, 500)) << "split at " << split;
  }
}

TEST_P(UpdateCrc, LargeBuffersAndUniformBytes) {
  std::vector<unsigned char> data = Noise(3 << 20);
  EXPECT_EQ(Crc(data.data() + 1, data.size() - 1), ZlibCrc(data.data() + 1, data.size() - 1));
  for (unsigned char fill : {0x00, 0xFF}) {
    std::vector<unsigned char> same(1 << 20, fill);
    EXPECT_EQ(Crc(same.data(), same.size()), ZlibCrc(same.data(), same.size())) << int(fill);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, UpdateCrc, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return i.param ? "Generic" : "Fastest";
                         });

// ---- each method on its own ----

class CrcMethod : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!crc_method_usable(GetParam())) GTEST_SKIP() << "not on this CPU";
  }
  int method() const { return GetParam(); }
};

// Every length up to past two of the widest steps (256 bytes), at every alignment within a
// 64-byte vector, and lengths just around each multiple of 64 up to past 4 KiB (where the loops
// hand over to the narrower ones and to the last 1 to 15 bytes), each from another register.
TEST_P(CrcMethod, EveryLengthAlignmentAndRegisterAgreesWithZlib) {
  const std::vector<unsigned char> data = Noise(4288 + 17 + 64);
  uint32_t c = 0;
  auto check = [&](size_t offset, size_t n) -> ::testing::AssertionResult {
    const unsigned char* p = data.data() + offset;
    const uint32_t from = c;
    c = c * 2654435761u + 0x9E3779B9u;  // the next call's register
    const uint32_t got = crc_update(method(), from, p, n), want = ZlibRegister(from, p, n);
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "offset " << offset << " length " << n
                                         << " register " << from << ": " << got << " for "
                                         << want;
  };
  for (uint32_t start : {0u, 0xFFFFFFFFu}) {
    c = start;
    for (size_t offset = 0; offset < 64; offset++)
      for (size_t n = 0; n <= 600; n++) ASSERT_TRUE(check(offset, n));
  }
  for (size_t m = 64; m <= 4288; m += 64)
    for (size_t n = m - 17; n <= m + 17; n++)
      for (size_t offset : {0, 1, 15, 16, 33, 63}) ASSERT_TRUE(check(offset, n));
}

TEST_P(CrcMethod, RegisterCarriesOverEverySplit) {
  const std::vector<unsigned char> data = Noise(2100);
  const uint32_t want = ZlibRegister(0xFFFFFFFFu, data.data(), data.size());
  for (size_t split = 0; split <= data.size(); split++) {
    const uint32_t c = crc_update(method(), 0xFFFFFFFFu, data.data(), split);
    ASSERT_EQ(crc_update(method(), c, data.data() + split, data.size() - split), want)
        << "split at " << split;
  }
}

TEST_P(CrcMethod, LargeAndUniformRuns) {
  const std::vector<unsigned char> data = Noise((1 << 20) + 7);
  EXPECT_EQ(crc_update(method(), 0x12345678u, data.data() + 3, data.size() - 3),
            ZlibRegister(0x12345678u, data.data() + 3, data.size() - 3));
  for (unsigned char fill : {0x00, 0xFF}) {
    const std::vector<unsigned char> same(70000, fill);
    for (uint32_t c : {0u, 0xFFFFFFFFu})
      EXPECT_EQ(crc_update(method(), c, same.data(), same.size()),
                ZlibRegister(c, same.data(), same.size()))
          << int(fill) << " " << c;
  }
}

std::string MethodName(const ::testing::TestParamInfo<int>& i) {
  static const char* const names[] = {"Table", "Clmul", "Vclmul256", "Vclmul512"};
  return names[i.param];
}

INSTANTIATE_TEST_SUITE_P(Methods, CrcMethod,
                         ::testing::Values(CRC_TABLE, CRC_CLMUL, CRC_VCLMUL256, CRC_VCLMUL512),
                         MethodName);

// ---- the choice ----

// The CPU flags the kernel reports: it lists a vector extension only where it also saves the
// extension's registers, so they tell independently of CPUID and XCR0 what may run.
std::set<std::string> KernelCpuFlags() {
  std::set<std::string> flags;
  FILE* f = fopen("/proc/cpuinfo", "r");
  if (!f) return flags;
  char line[8192];
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "flags", 5) != 0) continue;
    const char* colon = strchr(line, ':');
    if (!colon) continue;
    std::istringstream words(colon + 1);
    std::string w;
    while (words >> w) flags.insert(w);
    break;
  }
  fclose(f);
  return flags;
}

TEST(CrcDispatch, UsableMethodsAreWhatTheKernelReports) {
  const std::set<std::string> flags = KernelCpuFlags();
  if (flags.empty()) GTEST_SKIP() << "no CPU flags in /proc/cpuinfo";
  auto has = [&](const char* f) { return flags.count(f) != 0; };
  const bool x86 =
#if defined(__x86_64__) || defined(__i386__)
      true;
#else
      false;
#endif
  const bool clmul = x86 && has("pclmulqdq") && has("sse2");
  const bool v256 = clmul && has("vpclmulqdq") && has("avx2");
  const bool v512 = v256 && has("avx512f") && has("avx512vl");
  EXPECT_TRUE(crc_method_usable(CRC_TABLE));
  EXPECT_EQ(crc_method_usable(CRC_CLMUL), clmul);
  EXPECT_EQ(crc_method_usable(CRC_VCLMUL256), v256);
  EXPECT_EQ(crc_method_usable(CRC_VCLMUL512), v512);
  EXPECT_FALSE(crc_method_usable(-1));
  EXPECT_FALSE(crc_method_usable(4));
}

TEST(CrcDispatch, GenericCodeTakesTheTableOtherwiseTheWidestMethod) {
  int widest = CRC_TABLE;
  for (int m : {CRC_CLMUL, CRC_VCLMUL256, CRC_VCLMUL512})
    if (crc_method_usable(m)) widest = m;
  mx_generic_code = 1;
  EXPECT_EQ(crc_method(), CRC_TABLE);
  mx_generic_code = 0;
  EXPECT_EQ(crc_method(), widest);
  // And UpdateCRC follows the choice, the register ending the same either way.
  const std::vector<unsigned char> data = Noise(2048);
  for (int generic : {0, 1}) {
    mx_generic_code = generic;
    crc32val = 0x0BADF00Du;
    UpdateCRC(data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(crc32val, crc_update(crc_method(), 0x0BADF00Du, data.data(), data.size()));
    EXPECT_EQ(crc32val, ZlibRegister(0x0BADF00Du, data.data(), data.size()));
  }
  mx_generic_code = 0;
}

}  // namespace
