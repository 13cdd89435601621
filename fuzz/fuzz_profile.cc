// The settings-file readers: ReadLine over a file with a buffer size taken from the first byte,
// and ReadStringFromProfile for a few sections and keys.
#include <cstdio>

#include "fuzz/fuzz_util.h"
#include "patch/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string path = mxfuzz::Scratch() + "/profile";
  mxfuzz::WriteAll(path, data + 1, size - 1);

  // 2..65, or up to 1010 (room for one character at least: the readers' callers use 1,024).
  const int n = 2 + data[0] % 64 * (data[0] >= 128 ? 16 : 1);
  std::vector<char> buf(static_cast<size_t>(n) + 1, '\x5a');
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) mxfuzz::Fail("fopen", path);
  // Each call stores at least one character or sees the end, so size + 2 calls are enough.
  for (size_t calls = 0; !std::feof(f) && !std::ferror(f); ++calls) {
    if (calls > size + 2) mxfuzz::Fail("ReadLine does not come to the end of the file");
    int got = ReadLine(f, buf.data(), n);
    if (got < 0 || got >= n) mxfuzz::Fail("ReadLine stored too much", std::to_string(got));
    // A NUL byte in the file may cut the string short; the count must still end at a NUL.
    if (buf[static_cast<size_t>(got)] != '\0' || std::strlen(buf.data()) > static_cast<size_t>(got)) {
      mxfuzz::Fail("ReadLine count differs");
    }
    if (buf[static_cast<size_t>(n)] != '\x5a') mxfuzz::Fail("ReadLine wrote past the buffer");
  }
  std::fclose(f);

  char value[MX_PROFILE_VALUE];
  static const char* const kLookups[][2] = {
      {"Versions", "path"}, {"Product", "InstallPath"}, {"", "x"}, {"a", ""}};
  for (const auto& l : kLookups) {
    if (ReadStringFromProfile(path.c_str(), l[0], l[1], value) &&
        std::strlen(value) >= MX_PROFILE_VALUE) {
      mxfuzz::Fail("value does not fit");
    }
  }
  const std::string long_section(300, 's');
  if (ReadStringFromProfile(path.c_str(), long_section.c_str(), "k", value)) {
    mxfuzz::Fail("a section longer than the header buffer was found");
  }
  return 0;
}
