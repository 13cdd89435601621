#include "patch/wildcard.h"

#include <stddef.h>

// One pass over both texts. `back` counts (negatively) the advance steps taken since the last
// star, so that a failed partial match can put p back where that star's scan stopped; the name
// position is never moved back, which is what makes this matcher stricter than a full glob.
int WildcardMatch(const char* pattern, const char* name) {
  if (pattern[0] == '\0') return name[0] == '\0' ? 1 : 0;

  ptrdiff_t p = 0;
  ptrdiff_t s = 0;
  ptrdiff_t back = 0;
  bool afterStar = false;

main_step:
  if (pattern[p] == '*') goto star_step;
  if (pattern[p] == '?') {
    if (name[s] == '\0') return 0;
    goto advance_step;
  }
  if (pattern[p] == '\\' && (pattern[p + 1] == '?' || pattern[p + 1] == '*')) p += 1;
  if (pattern[p] == name[s]) goto advance_step;
  if (back == 0) return 0;
  p += back;
  goto star_step;

star_step:
  while (pattern[p] == '*') ++p;
  if (pattern[p] == '\0') return 1;
  afterStar = true;
  back = 0;
  for (;;) {
    if (name[s] == '\0') return pattern[p] == '\0' ? 1 : 0;
    if (name[s] == pattern[p]) goto advance_step;
    if (pattern[p] == '?') {
      ++p;
      while (pattern[p] == '*') ++p;
    }
    ++s;
  }

advance_step:
  if (pattern[p] != '\0') ++p;
  if (name[s] != '\0')
    ++s;
  else
    afterStar = false;
  if (afterStar) --back;
  if (pattern[p] != '\0' || afterStar) goto main_step;
  return (pattern[p] == '\0' && name[s] == '\0') ? 1 : 0;
}
