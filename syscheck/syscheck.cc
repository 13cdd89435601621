#include "syscheck/syscheck.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

LibCheckEntry staticLibCheckList[1] = {{0, "libc.so.6"}};

static const char kDefaultLdconfigCommand[] = "/sbin/ldconfig -v -X -N 2> /dev/null";
static const char kDefaultLoaderPath[] = "/lib/ld-linux.so.2";
static const char kDefaultSuSEReleasePath[] = "/etc/SuSE-release";

const char* gpszLdconfigCommand = kDefaultLdconfigCommand;
const char* gpszLoaderPath = kDefaultLoaderPath;
const char* gpszSuSEReleasePath = kDefaultSuSEReleasePath;

namespace {

constexpr size_t kBlockSize = 32000;
// Bytes of the previous block kept in front of the next one, so that a name cut by the block
// boundary is still found. Every listed name is shorter than this.
constexpr size_t kOverlap = 30;
constexpr size_t kListSize = sizeof staticLibCheckList / sizeof staticLibCheckList[0];

bool Contains(const char* data, size_t len, const char* needle) {
  size_t n = std::strlen(needle);
  if (n == 0 || n > len) return n == 0;
  for (size_t i = 0; i + n <= len; ++i) {
    if (data[i] == needle[0] && std::memcmp(data + i, needle, n) == 0) return true;
  }
  return false;
}

// Output must reach the terminal (or pipe) before we block on input, exec or exit.
void Flush() { std::fflush(stdout); }

[[noreturn]] void ExitAfterFlush(int status) {
  Flush();
  std::exit(status);
}

}  // namespace

void ChopNewline(char* text) {
  if (char* nl = std::strchr(text, '\n')) *nl = '\0';
}

char* CheckSuSE() {
  static char szRelease[1024];
  struct stat st;
  if (stat(gpszSuSEReleasePath, &st) != 0) return nullptr;
  FILE* f = std::fopen(gpszSuSEReleasePath, "r");
  if (!f) return nullptr;
  szRelease[0] = '\0';
  if (!std::fgets(szRelease, sizeof szRelease, f)) szRelease[0] = '\0';
  int major = 0, minor = 0;
  if (std::fscanf(f, "VERSION = %d.%d", &major, &minor) < 1) major = 0;
  std::fclose(f);
  if (major <= 5) return nullptr;
  ChopNewline(szRelease);
  return szRelease;
}

void check_system() {
  FILE* pipe = popen(gpszLdconfigCommand, "r");
  if (!pipe) return;

  // buf holds the tail of the previous block followed by the block just read.
  static char buf[kOverlap + kBlockSize];
  size_t kept = 0;
  for (;;) {
    size_t got = std::fread(buf + kept, 1, kBlockSize, pipe);
    if (got == 0) break;
    for (size_t i = 0; i < kListSize; ++i) {
      LibCheckEntry& e = staticLibCheckList[i];
      if (!e.bFound && Contains(buf, kept + got, e.pszLibName)) e.bFound = 1;
    }
    size_t total = kept + got;
    size_t tail = total < kOverlap ? total : kOverlap;
    std::memmove(buf, buf + total - tail, tail);
    kept = tail;
  }
  pclose(pipe);

  if (const char* path = std::getenv("LD_LIBRARY_PATH")) {
    std::string list(path);
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) {
        std::string dir = list.substr(start, end - start);
        for (size_t i = 0; i < kListSize; ++i) {
          LibCheckEntry& e = staticLibCheckList[i];
          if (e.bFound) continue;
          // No fixed limit on the candidate: a name the system cannot open is simply not found.
          std::string candidate = dir + "/" + e.pszLibName;
          if (FILE* f = std::fopen(candidate.c_str(), "r")) {
            e.bFound = 1;
            std::fclose(f);
          }
        }
      }
      start = end + 1;
    }
  }

  bool allFound = true;
  for (size_t i = 0; i < kListSize; ++i) {
    if (staticLibCheckList[i].bFound) continue;
    if (allFound) std::printf("\nERROR: setup system check failed:\n\n");
    allFound = false;
    std::printf("\t%s   library not found\n", staticLibCheckList[i].pszLibName);
  }
  if (allFound) return;

  std::printf("\nVeltrane 5.0 uses the new glibc2 (=libc6).\n");
  std::printf("The libraries above could not be found.\n\n");
  std::printf("The glibc_inst.tar package includes a README file which describes\n");
  std::printf("how to install these libraries. It will be made available on the Korvath\n");
  std::printf("ftp mirror sites in the same directory as the Veltrane installation files.\n\n");

  struct stat st;
  if (stat(gpszLoaderPath, &st) != 0) {
    std::printf("Since there is no /lib/ld-linux.so.2 your system probably\ndoes not support glibc2. "
                "Please install the glibc_inst.tar package.\n");
    ExitAfterFlush(-1);
  }

  if (const char* release = CheckSuSE()) {
    std::printf("Since you seem to use\n\t\"%s\"\nas distribution this is probably not a problem.\n\n",
                release);
    return;
  }

  std::printf("You can try to run setup (and Veltrane) anyway. If it does\nnot work or you experience "
              "strange crashes or get unresolved symbol errors\nwe recommend installing the "
              "glibc_inst.tar package.\n");
  std::printf("\nDo you want to proceed anyway ? <y/n> ");
  Flush();
  // One byte straight from the descriptor: stdio would read ahead and swallow input that the
  // relaunched process or the setup program is meant to get.
  char answer = 0;
  ssize_t n;
  do {
    n = read(0, &answer, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1 && (answer == 'n' || answer == 'N')) ExitAfterFlush(1);
}

void check_glibc() {
  using VersionFn = const char* (*)();
  void* lib = dlopen("libc.so.6", RTLD_LAZY);
  VersionFn fn = nullptr;
  if (lib) fn = reinterpret_cast<VersionFn>(dlsym(lib, "gnu_get_libc_version"));
  if (fn) {
    // The library stays open for the rest of the run.
    std::printf("glibc version: %s\n", fn());
    return;
  }
  std::printf("error: wrong glibc version, you need 2.1.1\n");
  ExitAfterFlush(1);
}

void MX_ResetSyscheck() {
  for (size_t i = 0; i < kListSize; ++i) staticLibCheckList[i].bFound = 0;
  gpszLdconfigCommand = kDefaultLdconfigCommand;
  gpszLoaderPath = kDefaultLoaderPath;
  gpszSuSEReleasePath = kDefaultSuSEReleasePath;
}
