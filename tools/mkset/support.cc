#include "tools/mkset/support.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "container/arch_directory.h"

std::string ErrnoText() { return strerror(errno); }

std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const char kReferenceStage[] = "/tmp/mx001.tmp";

std::string ContainerNameLimit(const std::string& name) {
  const size_t room = MX_ARCH_NAME_BUF - 1;  // the path, without its NUL
  const bool staged = name.compare(0, 3, "f0_") == 0 || Lower(name) == "patch.inf";
  const std::string where = staged ? std::string(kReferenceStage) + "/" : "./";
  if (where.size() + name.size() <= room) return "";
  return "name of " + std::to_string(name.size()) + " bytes; " +
         (staged ? "staging copies it to " : "-extract writes it as ") + where + "NAME, where at most " +
         std::to_string(room - where.size()) + " fit";
}
