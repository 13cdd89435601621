#include <string.h>

#include "container/marker.h"

// Two halves that only MX_MarkerPrefix joins: a searcher must never carry the joined text, or a
// program linking it would hold a second, earlier marker.
static const char kMarkerHead[] = "BIGF";
static const char kMarkerTail[] = "ILE:";

const char gszMarkerUnpatched[MX_MARKER_FIELD_LEN + 1] = "patchpatchpatch";

void MX_MarkerPrefix(char out[MX_MARKER_PREFIX_LEN]) {
  // Opaque pointers: otherwise the compiler may merge the two 4-byte constant stores into one
  // 8-byte immediate, which would put the joined text into the code.
  const char* head = kMarkerHead;
  const char* tail = kMarkerTail;
  __asm__("" : "+r"(head));
  __asm__("" : "+r"(tail));
  memcpy(out, head, 4);
  memcpy(out + 4, tail, 4);
}
