// UpdateCRC takes sixteen bytes per step and the rest one at a time: every length and every
// alignment of the buffer must give zlib's CRC-32, and the register must carry over between
// calls that split a buffer anywhere.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "unzip/unzip_io.h"

namespace {

uint32_t ZlibCrc(const unsigned char* p, size_t n) {
  return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}

TEST(UpdateCrc, EveryLengthAndAlignmentAgreesWithZlib) {
  unsigned char data[400];
  unsigned x = 12345;
  for (unsigned char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 16);
  }
  for (size_t offset = 0; offset < 16; offset++) {
    for (size_t n = 0; offset + n <= sizeof data && n <= 300; n++) {
      crc32val = 0xFFFFFFFFu;
      UpdateCRC(data + offset, static_cast<int>(n));
      ASSERT_EQ(~crc32val, ZlibCrc(data + offset, n)) << "offset " << offset << " length " << n;
    }
  }
  for (size_t split = 0; split <= 64; split++) {
    crc32val = 0xFFFFFFFFu;
    UpdateCRC(data + 3, static_cast<int>(split));
    UpdateCRC(data + 3 + split, static_cast<int>(200 - split));
    ASSERT_EQ(~crc32val, ZlibCrc(data + 3, 200)) << "split at " << split;
  }
}

}  // namespace
