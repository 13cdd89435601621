// Test-only: runs a decoder over bytes placed in a real archive-like file, through the engine's
// buffered input and output, and collects what it produced.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace mxtest {

struct DecodeRun {
  int result = -1;
  std::string out;               // bytes that reached the output file (or memory destination)
  uint32_t crc = 0;              // CRC-32 of the output, as the engine computed it
  int32_t csize_after = 0;       // csize when the decoder returned
  std::vector<int> progress;     // progress callback values, one per written block
  std::string err;               // what the decoder wrote to standard error
};

struct DecodeInput {
  std::string data;              // the member's compressed bytes
  size_t prefix = 0;             // bytes of the file before them (shifts the 2,048-byte blocks)
  std::string suffix = "PK\x01\x02 trailing archive bytes";  // what follows the member
  int64_t csize = -1;            // the member's compressed size; -1: data.size()
  uint32_t ucsize = 0;           // for explode
  uint16_t flags = 0;            // general-purpose flag, for explode
};

DecodeRun RunInflate(const DecodeInput& in);
DecodeRun RunExplode(const DecodeInput& in);
// Inflate in memory mode: input from data, output into a destination of `capacity` bytes.
DecodeRun RunInflateMemory(const std::string& data, uint32_t capacity);

// Raw deflate (no zlib header) of data by zlib.
std::string ZlibDeflate(const std::string& data, int level, int strategy, int mem_level = 8);
uint32_t ZlibCrc(const std::string& data);

}  // namespace mxtest
