// MXUnzip extracting into a scratch directory. Beside it lies "outside", which the seeds aim at
// with climbing names and links: after every run nothing may have appeared there or next to the
// extraction directory.
#include <sys/stat.h>

#include "fuzz/fuzz_util.h"
#include "unzip/mxunzip.h"

namespace {

int Progress(int) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mxfuzz::StartDir();
  mxfuzz::QuietStdin();
  mxfuzz::MakeDir(mxfuzz::Scratch() + "/out");
  mxfuzz::MakeDir(mxfuzz::Scratch() + "/outside");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = mxfuzz::Scratch();
  const std::string out = root + "/out";
  mxfuzz::WriteAll(root + "/a.zip", data, size);
  if (chdir(out.c_str()) != 0) mxfuzz::Fail("chdir", out);
  // The last byte picks the options, so junked paths and freshening are reached as well.
  static const char* const kOptions[] = {"oqq", "oqqj", "nqq", "fqq", "uoqq", "cqq"};
  const char* options = kOptions[size ? data[size - 1] % 6 : 0];
  MXUnzip((root + "/a.zip").c_str(), "*", options, Progress);
  mxfuzz::BackToStart();
  mxfuzz::ExpectOnly(root, {"a.zip", "out", "outside"});
  mxfuzz::ExpectOnly(root + "/outside", {});
  mxfuzz::RemoveTree(out);
  mxfuzz::MakeDir(out);
  return 0;
}
