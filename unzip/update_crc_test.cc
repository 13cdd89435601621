// UpdateCRC folds long runs with carry-less multiplication where the CPU has it and uses its
// tables otherwise: both must give zlib's CRC-32 at every length and every alignment, and the
// register must carry over between calls that split a buffer anywhere.
#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "unzip/unzip_io.h"

namespace {

uint32_t ZlibCrc(const unsigned char* p, size_t n) {
  return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n)));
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

}  // namespace
