#include "container/marker.h"

#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

// The one joined copy of the marker in the program. The packager finds it by its first
// occurrence in the file and writes the directory offset into the field. `used` and the external
// linkage keep it in the read-only data even though only GetSetupSize reads it.
extern const char gszBigFileMarker[MX_MARKER_SIZE];
__attribute__((used)) const char gszBigFileMarker[MX_MARKER_SIZE] = "BIGFILE:patchpatchpatch";

namespace {

// The field as this process sees it: patched in the file after linking, so its compile-time
// contents are hidden from the optimiser and the read really happens at run time.
const char* OwnField() {
  const char* field = gszBigFileMarker + MX_MARKER_PREFIX_LEN;
  __asm__("" : "+r"(field));
  return field;
}

}  // namespace

long GetSetupSize() { return strtol(OwnField(), nullptr, 10); }

bool MX_FileCarriesOwnMarker(int fd) {
  char prefix[MX_MARKER_PREFIX_LEN];
  MX_MarkerPrefix(prefix);
  const char* own = OwnField();
  const size_t field_len = MX_MARKER_SIZE - MX_MARKER_PREFIX_LEN;  // the field and its NUL
  std::vector<char> block(32000);
  // Matched over the byte stream, so that a marker may straddle two blocks. The marker characters
  // have no proper prefix that is also a suffix: on a mismatch only a fresh first character can
  // start the next candidate.
  size_t matched = 0, field_at = 0;
  bool in_field = false;
  for (off_t at = 0;;) {
    const ssize_t got = pread(fd, block.data(), block.size(), at);
    if (got <= 0) return false;
    at += got;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = block[static_cast<size_t>(i)];
      if (in_field) {
        if (c != own[field_at]) return false;
        if (++field_at == field_len) return true;
        continue;
      }
      if (c == prefix[matched]) {
        if (++matched == MX_MARKER_PREFIX_LEN) in_field = true;
      } else {
        matched = c == prefix[0] ? 1 : 0;
      }
    }
  }
}
