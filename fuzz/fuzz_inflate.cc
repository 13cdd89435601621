// Inflate alone, in memory mode, against zlib as the oracle: whenever both decoders accept the
// stream, they must agree on every byte.
#include <zlib.h>

#include <vector>

#include "decompress/inflate.h"
#include "fuzz/fuzz_util.h"
#include "unzip/unzip_io.h"

namespace {

const uint32_t kCapacity = 1u << 20;

// zlib's raw inflate of the whole input: true with *out when the stream ends within kCapacity.
bool ZlibInflate(const uint8_t* data, size_t size, std::string* out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  out->assign(kCapacity + 1, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(&(*out)[0]);
  z.avail_out = static_cast<uInt>(out->size());
  int rc = inflate(&z, Z_FINISH);
  out->resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END && out->size() <= kCapacity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (inbuf == nullptr && MX_Alloc_buffers() != 0) mxfuzz::Fail("buffers");
  MX_Init_file_io();
  std::vector<unsigned char> dest(kCapacity + 1, 0x5a);
  mem_mode = 1;
  memin_data = data;
  memin_length = static_cast<uint32_t>(size);
  memin_next = 0;
  memout_data = dest.data();
  memout_capacity = kCapacity;
  memout_used = 0;
  outptr = outbuf;
  outcnt = 0;
  crc32val = 0xffffffffu;
  const int result = ::inflate();
  FlushOutput();
  mem_mode = 0;
  if (result < 0 || result > 5) mxfuzz::Fail("inflate result out of range", std::to_string(result));
  if (memout_used > kCapacity || dest[kCapacity] != 0x5a) mxfuzz::Fail("wrote past the destination");

  std::string expected;
  if (result == 0 && ZlibInflate(data, size, &expected)) {
    // zlib may stop earlier than our reader looks, never later: compare what both produced.
    if (memout_used != expected.size() ||
        std::memcmp(dest.data(), expected.data(), expected.size()) != 0) {
      mxfuzz::Fail("inflate and zlib disagree", std::to_string(memout_used) + " vs " +
                                                     std::to_string(expected.size()));
    }
  }
  return 0;
}
