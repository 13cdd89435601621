// Decoding of a compressed block held in memory, through the memory mode of the byte paths.
#include "unzip/memextract.h"

#include <stdio.h>
#include <string.h>

#include "decompress/inflate.h"
#include "unzip/unzip_io.h"

namespace {

const unsigned kHeaderSize = 6;  // method (2) and CRC-32 (4)

// CRC-32 of n bytes with the engine's routine, leaving the running member CRC as it was.
uint32_t BlockCrc(const unsigned char* p, unsigned n) {
  uint32_t saved = crc32val;
  crc32val = 0xffffffffu;
  while (n != 0) {
    unsigned piece = n > 0x40000000u ? 0x40000000u : n;
    UpdateCRC(p, static_cast<int>(piece));
    p += piece;
    n -= piece;
  }
  uint32_t crc = ~crc32val;
  crc32val = saved;
  return crc;
}

}  // namespace

extern "C" int memextract(char* dest, unsigned destlen, const unsigned char* src,
                          unsigned srclen) {
  // Too short to hold even its header: there is nothing to decode, and reading the header
  // would run past the caller's block.
  if (srclen < kHeaderSize) return 2;
  unsigned method = src[0] | (src[1] << 8);
  uint32_t stored_crc = static_cast<uint32_t>(src[2]) | (static_cast<uint32_t>(src[3]) << 8) |
                        (static_cast<uint32_t>(src[4]) << 16) |
                        (static_cast<uint32_t>(src[5]) << 24);
  unsigned char* out = reinterpret_cast<unsigned char*>(dest);

  // The output buffer exists during an engine call; a caller outside one gets it here.
  if (outbuf == nullptr && MX_Alloc_buffers() != 0) return 5;
  memin_data = src + kHeaderSize;
  memin_length = srclen - kHeaderSize;
  memin_next = 0;
  memout_data = out;
  memout_capacity = destlen;
  memout_used = 0;
  mem_mode = 1;
  outcnt = 0;
  outptr = outbuf;

  int result = 0;
  if (method == 0) {
    // Only what fits is copied; a block larger than the destination then fails the CRC
    // check like deflated output that does not fit.
    unsigned n = memin_length < destlen ? memin_length : destlen;
    memcpy(out, memin_data, n);
  } else if (method == 8) {
    int r = inflate();
    if (r != 0) {
      fprintf(stderr, "error:  %s",
              r == 3 ? "not enough memory for inflate operation"
                     : "invalid compressed data for the inflate format");
      result = r == 3 ? 5 : 2;
    }
    FlushOutput();
  } else {
    fprintf(stderr, "warning:  unsupported extra field compression type--skipping");
    result = 1;
  }
  mem_mode = 0;
  if (result != 0) return result;

  uint32_t crc = BlockCrc(out, destlen);
  if (crc != stored_crc) {
    printf("(Bad extra field CRC %08lx, should be %08lx)", static_cast<unsigned long>(crc),
           static_cast<unsigned long>(stored_crc));
    return 1;
  }
  return 0;
}
