// The XPM text parser behind ConvertXpm, without a display. The input is split into lines at
// each newline; a parsed picture must be consistent with its header.
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "progress/icon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.emplace_back();
    } else {
      lines.back().push_back(static_cast<char>(data[i]));
    }
  }
  std::vector<const char*> text;
  for (const std::string& l : lines) text.push_back(l.c_str());
  // Once with the exact count, once ended by a null string before a larger count.
  std::vector<const char*> ended = text;
  ended.push_back(nullptr);
  const std::pair<const std::vector<const char*>*, size_t> runs[] = {{&text, text.size()},
                                                                     {&ended, ended.size() + 5}};
  for (const auto& run : runs) {
    XpmPicture picture;
    if (!ParseXpm(run.first->data(), run.second, &picture)) {
      if (picture.nWidth != 0 || picture.nHeight != 0 || !picture.aPixels.empty()) {
        mxfuzz::Fail("a refused picture is not empty");
      }
      continue;
    }
    if (picture.nWidth < 1 || picture.nHeight < 1 || picture.nWidth > 32767 || picture.nHeight > 32767) {
      mxfuzz::Fail("picture size out of range");
    }
    if (picture.aPixels.size() != static_cast<size_t>(picture.nWidth) * picture.nHeight) {
      mxfuzz::Fail("pixel count differs from the size");
    }
    bool transparent = false;
    for (int p : picture.aPixels) {
      if (p < -1 || p >= static_cast<int>(picture.aColours.size())) mxfuzz::Fail("pixel index out of range");
      if (p == -1) transparent = true;
    }
    if (transparent && !picture.bTransparent) mxfuzz::Fail("transparency not reported");
  }
  return 0;
}
