// MXUnzip in test mode on an archive file: every member is decoded and its CRC checked, nothing
// is written.
#include "fuzz/fuzz_util.h"
#include "unzip/mxunzip.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mxfuzz::QuietStdin();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = mxfuzz::Scratch() + "/a.zip";
  mxfuzz::WriteAll(path, data, size);
  MXUnzip(path.c_str(), "*", "tqq", nullptr);
  mxfuzz::ExpectOnly(mxfuzz::Scratch(), {"a.zip"});
  return 0;
}
