#include "patch/wildcard.h"

int WildcardMatch(const char* pattern, const char* name) {
  (void)pattern;
  (void)name;
  return 0;
}
