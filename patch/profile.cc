#include "patch/profile.h"

#include <stdlib.h>
#include <string.h>

#include "container/regular_file.h"

int ReadLine(FILE* file, char* buf, int n) {
  if (file == nullptr) {
    if (n > 0) buf[0] = '\0';
    return 0;
  }
  int room = n - 1;
  int count = 0;
  // A read error ends the line like the end of the file: fgetc would keep failing without ever
  // setting the end-of-file indicator.
  while (!feof(file) && !ferror(file) && room > 0) {
    // EOF comes back as 0xFF too once truncated to a byte, and is skipped like a real 0xFF.
    const unsigned char c = static_cast<unsigned char>(fgetc(file));
    if (c == 0xFF) continue;
    if (count == 0 && (c == ' ' || c == '\t')) continue;
    if (c == '\n' || c == '\r') {
      const int next = fgetc(file);
      if (next != '\n' && next != '\r' && next != EOF) ungetc(next, file);
      break;
    }
    buf[count++] = static_cast<char>(c);
    --room;
  }
  if (n > 0) buf[count] = '\0';
  return count;
}

unsigned char ReadStringFromProfile(const char* path, const char* section, const char* key,
                                    char* out) {
  FILE* file = MxOpenRegularFile(path);
  if (file == nullptr) return 0;

  char header[MX_PROFILE_HEADER];
  const int headerLen = snprintf(header, sizeof header, "[%s]", section);
  if (headerLen < 0 || headerLen >= static_cast<int>(sizeof header)) {
    fclose(file);
    return 0;
  }
  const size_t keyLen = strlen(key);

  unsigned char found = 0;
  bool inSection = false;
  char line[MX_PROFILE_LINE];
  while (!feof(file) && !ferror(file)) {
    ReadLine(file, line, sizeof line);
    if (line[0] == '[') {
      if (inSection) break;  // the section ended without the key
      if (strncmp(line, header, headerLen) == 0) inSection = true;
      continue;
    }
    if (inSection && strncmp(line, key, keyLen) == 0) {
      const char* p = line + keyLen;
      while (*p != '\0' && strchr(" \t\n\v\f\r", *p) != nullptr) ++p;
      if (*p == '=') {
        // The line holds at most MX_PROFILE_LINE - 1 characters, so the value fits.
        snprintf(out, MX_PROFILE_VALUE, "%s", p + 1);
        found = 1;
        break;
      }
    }
  }
  fclose(file);
  return found;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int unEscapeStr(const char* in, char* out) {
  while (*in == ' ') ++in;
  if (strncmp(in, "file://", 7) == 0) in += 7;  // the third '/' stays as the path's root
  int count = 0;
  while (*in != '\0') {
    if (*in == '%') {
      // Only a complete escape is decoded; a stray '%' (also one at the very end) is kept.
      const int hi = HexValue(in[1]);
      const int lo = hi < 0 ? -1 : HexValue(in[2]);
      if (lo >= 0) {
        out[count++] = static_cast<char>(hi * 16 + lo);
        in += 3;
        continue;
      }
    } else if (*in == '\r' || *in == '\n') {
      ++in;
      continue;
    }
    out[count++] = *in++;
  }
  out[count] = '\0';
  return count;
}

unsigned char GetHomeDir(char* out) {
  const char* home = getenv("HOME");
  if (home == nullptr) return 0;
  // A truncated home directory would name some other directory: refuse it instead.
  if (strlen(home) >= MX_PROFILE_VALUE) return 0;
  strcpy(out, home);
  return 1;
}
