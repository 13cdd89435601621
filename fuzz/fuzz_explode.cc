// Explode alone, through a one-member archive in test mode. The first byte gives the flag bits
// (literal tree, 8 KiB dictionary), the next three the uncompressed size (up to 16 MiB, so that
// a run stays short), the rest is the member's data.
#include "fuzz/fuzz_util.h"
#include "unzip/mxunzip.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mxfuzz::QuietStdin();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint16_t flags = data[0] & 6;
  const uint32_t ucsize = data[1] | (data[2] << 8) | (static_cast<uint32_t>(data[3]) << 16);
  std::string packed(reinterpret_cast<const char*>(data + 4), size - 4);
  const std::string zip = mxfuzz::OneMemberZip("imploded", 6, flags, packed, ucsize, 0);
  const std::string path = mxfuzz::Scratch() + "/a.zip";
  mxfuzz::WriteAll(path, reinterpret_cast<const uint8_t*>(zip.data()), zip.size());
  MXUnzip(path.c_str(), "*", "tqq", nullptr);
  return 0;
}
