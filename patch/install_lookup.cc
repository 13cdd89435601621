#include "patch/install_lookup.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "context/context.h"
#include "container/regular_file.h"
#include "patch/profile.h"

namespace {

// The runtime library's string objects as far as they are read here: a reference count and a
// length, then the characters (16-bit units, or bytes).
struct RtUString {
  int32_t refCount;
  int32_t length;
  uint16_t buffer[1];
};
struct RtString {
  int32_t refCount;
  int32_t length;
  char buffer[1];
};

using NewFromAsciiFn = void (*)(RtUString**, const char*);
using SystemPathFromUrlFn = int32_t (*)(RtUString*, RtUString**);
using ThreadEncodingFn = uint16_t (*)();
using UString2StringFn = void (*)(RtString**, const uint16_t*, int32_t, uint16_t, uint32_t);
using StringReleaseFn = void (*)(RtString*);
using UStringReleaseFn = void (*)(RtUString*);

// Conversion flags handed to the runtime library with every path conversion.
const uint32_t kPathConversionFlags = 0x4566;

bool DirectoryExists(const char* path) {
  DIR* d = opendir(path);
  if (d == nullptr) return false;
  closedir(d);
  return true;
}

// dst = a + b, or false when that does not fit MX_LOOKUP_PATH characters.
bool JoinPath(char* dst, const char* a, const char* b) {
  const int n = snprintf(dst, MX_LOOKUP_PATH, "%s%s", a, b);
  return n >= 0 && n < MX_LOOKUP_PATH;
}

template <typename Fn>
Fn Lookup(void* lib, const char* name) {
  return reinterpret_cast<Fn>(dlsym(lib, name));
}

}  // namespace

unsigned char GetSystemPathFromFileURL(const char* url, char* out) {
  char libPath[MX_LOOKUP_PATH];
  const int n = snprintf(libPath, sizeof libPath, "%s/%s", gszTempDir, gszRuntimeLib);
  if (n < 0 || n >= static_cast<int>(sizeof libPath)) {
    // A cut path could name another library; report it like any other load failure.
    fprintf(stderr, "\ncould not load dll: '%s'", "library path too long");
    return 0;
  }
  void* lib = dlopen(libPath, RTLD_LAZY);
  if (lib == nullptr) {
    fprintf(stderr, "\ncould not load dll: '%s'", dlerror());
    return 0;
  }
  // The library stays loaded for the rest of the run; the next lookup gets the same one back.
  auto newFromAscii = Lookup<NewFromAsciiFn>(lib, "tkr_uString_newFromAscii");
  auto systemPathFromUrl = Lookup<SystemPathFromUrlFn>(lib, "tko_getSystemPathFromFileURL");
  auto threadEncoding = Lookup<ThreadEncodingFn>(lib, "tko_getThreadTextEncoding");
  auto uString2String = Lookup<UString2StringFn>(lib, "tkr_uString2String");
  auto stringRelease = Lookup<StringReleaseFn>(lib, "tkr_string_release");
  auto uStringRelease = Lookup<UStringReleaseFn>(lib, "tkr_uString_release");
  if (!newFromAscii || !systemPathFromUrl || !threadEncoding || !uString2String ||
      !stringRelease || !uStringRelease) {
    return 0;
  }

  unsigned char result = 0;
  RtUString* urlObject = nullptr;
  newFromAscii(&urlObject, url);
  if (urlObject == nullptr) return 0;
  RtUString* pathObject = nullptr;
  if (systemPathFromUrl(urlObject, &pathObject) == 0 && pathObject != nullptr) {
    const uint16_t encoding = threadEncoding();
    RtString* bytes = nullptr;
    uString2String(&bytes, pathObject->buffer, pathObject->length, encoding,
                   kPathConversionFlags);
    // A path that does not fit is refused rather than cut: a cut path names another file.
    if (bytes != nullptr && bytes->length >= 0 && bytes->length < MX_LOOKUP_PATH) {
      memcpy(out, bytes->buffer, static_cast<size_t>(bytes->length));
      out[bytes->length] = '\0';
      result = 1;
    }
    uStringRelease(pathObject);
    if (bytes != nullptr) stringRelease(bytes);
  }
  uStringRelease(urlObject);
  return result;
}

unsigned char ReadInstDBInf(const char* installDir, char* out) {
  char path[MX_LOOKUP_PATH];
  if (!JoinPath(path, installDir, "/instdb.ins")) return 0;
  FILE* file = MxOpenRegularFile(path);
  if (file == nullptr) return 0;

  unsigned char result = 0;
  char line[MX_PROFILE_LINE];
  while (!feof(file) && !ferror(file)) {
    ReadLine(file, line, sizeof line);
    if (strcmp(line, "End") == 0) break;
    if (strncmp(line, "SourcePath", 10) != 0) continue;
    const char* first = strchr(line, '"');
    const char* last = strrchr(line, '"');
    if (first != nullptr && first < last) {
      // Both lie in a line of at most MX_PROFILE_LINE - 1 characters, so the text fits.
      const size_t len = static_cast<size_t>(last - first - 1);
      memcpy(out, first + 1, len);
      out[len] = '\0';
      result = 1;
    }
    break;
  }
  fclose(file);
  return result;
}

unsigned char FindInstallPath(const char* productKey, char* out) {
  char home[MX_PROFILE_VALUE];
  if (!GetHomeDir(home)) return 0;
  char profile[MX_LOOKUP_PATH];
  if (!JoinPath(profile, home, "/.vtversionrc")) return 0;
  char value[MX_PROFILE_VALUE];
  if (!ReadStringFromProfile(profile, "Versions", productKey, value)) return 0;

  if (!GetSystemPathFromFileURL(value, out)) unEscapeStr(value, out);
  char installDir[MX_LOOKUP_PATH];
  snprintf(installDir, sizeof installDir, "%s", out);

  if (ReadInstDBInf(installDir, out)) {
    char program[MX_LOOKUP_PATH];
    if (JoinPath(program, out, "/program") && DirectoryExists(program)) {
      strcpy(out, program);
      return 1;
    }
  }
  if (!JoinPath(out, installDir, "/program")) return 0;
  return DirectoryExists(out) ? 1 : 0;
}
