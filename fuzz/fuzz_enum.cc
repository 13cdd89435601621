// MXUnzipEnumFiles with the installer's spec "*" and with a spec that cuts a directory off.
#include "fuzz/fuzz_util.h"
#include "unzip/mxunzip.h"

namespace {

size_t gSeen;

int Seen(const char* name, unsigned size, int extra) {
  // The name must be a readable string for the whole call.
  gSeen += std::strlen(name) + size % 7 + static_cast<unsigned>(extra);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = mxfuzz::Scratch() + "/a.zip";
  mxfuzz::WriteAll(path, data, size);
  MXUnzipEnumFiles(path.c_str(), "*", Seen, 0);
  MXUnzipEnumFiles(path.c_str(), "dir/*", Seen, 1);
  MXUnzipEnumFiles(path.c_str(), "[a-f]*.t?t", Seen, 2);
  mxfuzz::ExpectOnly(mxfuzz::Scratch(), {"a.zip"});
  return 0;
}
