#include "container/marker.h"

#include <stdlib.h>

// The one joined copy of the marker in the program. The packager finds it by its first
// occurrence in the file and writes the directory offset into the field. `used` and the external
// linkage keep it in the read-only data even though only GetSetupSize reads it.
extern const char gszBigFileMarker[MX_MARKER_SIZE];
__attribute__((used)) const char gszBigFileMarker[MX_MARKER_SIZE] = "BIGFILE:patchpatchpatch";

long GetSetupSize() {
  const char* field = gszBigFileMarker + MX_MARKER_PREFIX_LEN;
  // The field is patched in the file after linking: hide its compile-time contents from the
  // optimiser so that the read really happens at run time.
  __asm__("" : "+r"(field));
  return strtol(field, nullptr, 10);
}
