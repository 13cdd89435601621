/*
 * Builds compressed blocks by hand, runs them through memextract and checks the return code, the
 * decoded bytes, the messages and the engine globals around the call. Block puts the 6-byte header
 * in front of a payload, Extract decodes the result into a guarded buffer and gathers what came
 * out in a MemRun, and Sample supplies text of a chosen length. Between them the tests vary the
 * method, the stored CRC, the payload and the destination size.
 */
#include "unzip/memextract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/zip_writer.h"
#include "unzip/unzip_io.h"

namespace {

// The header goes in low byte first, as memextract reads it: method 8 with CRC 0x11223344 gives 08
// 00 44 33 22 11. The CRC is not checked against the data, so a test can pass a wrong one.
std::string Block(uint16_t method, uint32_t crc, const std::string& data) {
  std::string b;
  b += static_cast<char>(method & 0xff);
  b += static_cast<char>(method >> 8);
  for (int i = 0; i < 4; i++) b += static_cast<char>((crc >> (8 * i)) & 0xff);
  return b + data;
}

struct MemRun {
  int result;
  std::string dest;
  std::string out;
  std::string err;
};

MemRun Extract(const std::string& block, size_t destlen) {
  MemRun r;
  // The extra byte is the guard checked below, and it keeps dest[destlen] valid when destlen is 0.
  // The '#' fill also shows which bytes the decoder left alone.
  std::vector<char> dest(destlen + 1, '#');
  crc32val = 0x12345678u;  // a member's running CRC: must survive the call
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.result = memextract(dest.data(), static_cast<unsigned>(destlen),
                        reinterpret_cast<const unsigned char*>(block.data()),
                        static_cast<unsigned>(block.size()));
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(crc32val, 0x12345678u);
  EXPECT_EQ(mem_mode, 0);
  EXPECT_EQ(dest[destlen], '#');  // nothing written past the destination
  r.dest.assign(dest.data(), destlen);
  return r;
}

std::string Sample(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; i++) s += "extra field data " + std::to_string(i % 97) + "\n";
  s.resize(n);
  return s;
}

TEST(MemExtractTest, StoredAndDeflatedBlocksDecodeAndCheck) {
  // Size 0 makes a stored block of the header alone: 6 bytes, the shortest that passes the length
  // check.
  for (size_t n : {0u, 1u, 2048u, 5000u, 100000u}) {
    std::string data = Sample(n);
    uint32_t crc = mxtest::Crc32(data);
    MemRun stored = Extract(Block(0, crc, data), n);
    EXPECT_EQ(stored.result, 0) << n;
    EXPECT_TRUE(stored.dest == data) << n;
    MemRun deflated = Extract(Block(8, crc, mxtest::Deflate(data, 9)), n);
    EXPECT_EQ(deflated.result, 0) << n;
    EXPECT_TRUE(deflated.dest == data) << n;
    EXPECT_EQ(deflated.out + deflated.err, "");
  }
}

TEST(MemExtractTest, BadCrcIsReported) {
  std::string data = "hello, memory";
  uint32_t crc = mxtest::Crc32(data);
  MemRun r = Extract(Block(0, crc ^ 1, data), data.size());
  EXPECT_EQ(r.result, 1);
  char line[80];
  snprintf(line, sizeof line, "(Bad extra field CRC %08x, should be %08x)", crc, crc ^ 1);
  EXPECT_EQ(r.out, line);
}

TEST(MemExtractTest, UnknownMethodLeavesTheDestinationUntouched) {
  // A result other than 0 returns before the CRC check, so the stored CRC of 0 is not compared
  // here.
  MemRun r = Extract(Block(6, 0, "xyz"), 3);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.err, "warning:  unsupported extra field compression type--skipping");
  EXPECT_EQ(r.dest, "###");
}

TEST(MemExtractTest, InvalidDeflatedDataAndShortBlocks) {
  MemRun r = Extract(Block(8, 0, "\xff\xff"), 10);  // block type 3
  EXPECT_EQ(r.result, 2);
  EXPECT_EQ(r.err, "error:  invalid compressed data for the inflate format");
  // A cut-off deflated block ends with invalid data too, not with a decoder running on.
  std::string data = Sample(20000);
  std::string packed = mxtest::Deflate(data, 6);
  r = Extract(Block(8, mxtest::Crc32(data), packed.substr(0, packed.size() / 2)), data.size());
  EXPECT_EQ(r.result, 2);
  // Shorter than the method and CRC fields.
  EXPECT_EQ(Extract(std::string("\x08\x00\x01", 3), 4).result, 2);
}

TEST(MemExtractTest, OutputLargerThanTheDestinationFailsTheCrc) {
  std::string data = Sample(10000);
  uint32_t crc = mxtest::Crc32(data);
  for (uint16_t method : {0, 8}) {
    std::string payload = method == 0 ? data : mxtest::Deflate(data, 6);
    // Stored data is cut to min(10000, 5000) bytes, so the CRC of 5000 bytes is compared with that
    // of 10000.
    MemRun r = Extract(Block(method, crc, payload), 5000);
    EXPECT_EQ(r.result, 1) << method;
    EXPECT_EQ(r.out.rfind("(Bad extra field CRC ", 0), 0u) << method;
  }
  // A stored block shorter than the destination fills only its own length; the CRC still
  // covers the whole destination, here with the bytes that were there before.
  MemRun r = Extract(Block(0, mxtest::Crc32("short#####"), "short"), 10);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.dest, "short#####");
}

}  // namespace
