#include "tools/mkset/support.h"

#include <errno.h>
#include <string.h>

std::string ErrnoText() { return strerror(errno); }

std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
