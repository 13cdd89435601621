// memextract on a block held in memory. The first three bytes give the destination's length
// (up to 16 MiB), the rest is the block: method, CRC, data.
#include <vector>

#include "fuzz/fuzz_util.h"
#include "unzip/mxunzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const unsigned destlen = data[0] | (data[1] << 8) | (data[2] << 16);
  // One guard byte behind the destination: memextract must never write it.
  std::vector<char> dest(destlen + 1u, '\x5a');
  std::vector<unsigned char> block(data + 3, data + size);
  memextract(dest.data(), destlen, block.data(), static_cast<unsigned>(block.size()));
  if (dest[destlen] != '\x5a') mxfuzz::Fail("memextract wrote past the destination");
  return 0;
}
