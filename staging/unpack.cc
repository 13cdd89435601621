#include "staging/unpack.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "bootstrap/context.h"
#include "container/arch_directory.h"
#include "patch/wildcard.h"
#include "progress/progress_window.h"
#include "unzip/mxunzip.h"

uint32_t nMinTempSize = 0;
int32_t gnTotalSize = 0;
int32_t gnTotalBytesWritten = 0;
int32_t gnLastBytesWritten = 0;
unsigned char bIsToskLib = 0;
unsigned char bUnpackLib = 0;

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The counters are 32-bit and wrap on very large sets; the sums are formed in unsigned arithmetic
// so that a wrap is the defined two's-complement result rather than signed overflow.
int32_t AddWrapping(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

bool IsInstallerArchive(const char* name) { return std::strncmp(name, "f0_", 3) == 0; }

// Extracts `archive` when it belongs to this pass. The flags describe the archive's last member
// only, as the enumeration just left them.
void UnpackOne(const char* archive, bool bFirstPass) {
  MXUnzipEnumFiles(archive, "*", __EnumFilesCallBack, 0);
  const bool lib = bIsToskLib || bUnpackLib;
  if (bFirstPass) {
    if (lib) MXUnzip(archive, "*", "qq", nullptr);
  } else if (!lib) {
    MXUnzip(archive, "*", "qq", __UnzipCallback);
  }
}

// Copies at most size-1 bytes of src into dst and terminates it.
void CopyBounded(char* dst, size_t size, const char* src) {
  std::snprintf(dst, size, "%s", src);
}

}  // namespace

int32_t StagingProgressPercent(int32_t done, int32_t total) {
  const int32_t divisor = total / 100;
  int64_t percent = 0;
  if (divisor != 0) {
    // Wide, so that the most negative count divided by -1 (a wrapped total) cannot trap.
    percent = static_cast<int64_t>(done) / divisor;
  } else if (total > 0) {
    // A total of 1 to 99 bytes: the exact share, so the bar still moves and reaches 100.
    percent = static_cast<int64_t>(done) * 100 / total;
  }
  if (percent > INT32_MAX) return INT32_MAX;
  if (percent < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(percent);
}

int __EnumFilesCallBack(const char* name, unsigned int size, int /*extra*/) {
  nMinTempSize += static_cast<uint32_t>(size);
  gnTotalSize = AddWrapping(gnTotalSize, static_cast<int32_t>(static_cast<uint32_t>(size)));
  bIsToskLib = 0;
  bUnpackLib = 0;
  if (name == nullptr) return 0;
  if (WildcardMatch("libtosk.so*", name) & 0xFFFF) {
    CopyBounded(gszRuntimeLib, sizeof gszRuntimeLib, name);
    bIsToskLib = 1;
    return 0;
  }
  if ((WildcardMatch("libstlport_gcc.so", name) & 0xFFFF) ||
      (WildcardMatch("libgcc_s.so.1", name) & 0xFFFF) ||
      (WildcardMatch("libstdc++.so.3.0.1", name) & 0xFFFF)) {
    bUnpackLib = 1;
  }
  return 0;
}

int __UnzipCallback(int bytes) {
  if (gnTotalSize == 0) return 0;
  // A count that has not grown belongs to the next unit of work: the previous unit's last count
  // is then finished. A unit whose final count is never followed by a smaller one is not added,
  // so the bar may under-count but never over-counts.
  if (bytes <= gnLastBytesWritten) {
    gnTotalBytesWritten = AddWrapping(gnTotalBytesWritten, gnLastBytesWritten);
  }
  gnLastBytesWritten = bytes;
  DrawProgress(StagingProgressPercent(AddWrapping(bytes, gnTotalBytesWritten), gnTotalSize));
  return 0;
}

void UnpackBIG2Temp(ArchDirectory* dir, bool bFirstPass) {
  const uint32_t count = ArchDirectory_GetCount(dir);
  ArchEntry** entries = ArchDirectory_GetRawList(dir);
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = entries[i]->pName;
    if (!IsInstallerArchive(name)) continue;
    ArchDirectory_GetFile(dir, name, gszTempDir);
    // The copy lies in the staging directory, which is current, so the bare name finds it.
    UnpackOne(name, bFirstPass);
    unlink(name);
  }
}

int Unpack2Temp(bool bFirstPass) {
  DirPtr listing(opendir(gszProgramDir));
  if (!listing) return 0;
  char path[16384];
  while (const dirent* entry = readdir(listing.get())) {
    if (!IsInstallerArchive(entry->d_name)) continue;
    const int n = std::snprintf(path, sizeof path, "%s/%s", gszProgramDir, entry->d_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;  // cannot be named: skipped
    UnpackOne(path, bFirstPass);
  }
  return 1;
}

int makeSymLink(const char* name) {
  char work[MX_PATH_BUF];
  CopyBounded(work, sizeof work, name);
  int count = 0;
  bool version = false;
  // Walk the suffixes from the end; stop with the third digit-led one still in place.
  while (char* dot = std::strrchr(work, '.')) {
    const char next = dot[1];
    if (next >= '0' && next <= '9' && ++count == 3) {
      version = true;
      break;
    }
    *dot = '\0';
  }

  // gszTempDir is under 1,024 characters and a directory entry under 256, so these fit.
  char link_path[2 * MX_PATH_BUF + 32];
  char target[2 * MX_PATH_BUF + 32];
  int made = 0;
  if (version) {
    std::snprintf(link_path, sizeof link_path, "%s/%s", gszTempDir, work);
    std::snprintf(target, sizeof target, "%s/%s", gszTempDir, name);
    made = symlink(target, link_path) == 0;  // an existing link stays as it is
  }
  if (std::strstr(work, "cpnxhelper")) {
    std::snprintf(link_path, sizeof link_path, "%s/libcpnxhelper3gcc3.so", gszTempDir);
    std::snprintf(target, sizeof target, "%s/libcpnxhelpergcc3.so.3", gszTempDir);
    if (symlink(target, link_path) != 0) {
      // already there, or not possible: the link pass reports nothing
    }
  }
  if (std::strstr(work, "toskhelper")) {
    std::snprintf(link_path, sizeof link_path, "%s/libtoskhelper3gcc3.so", gszTempDir);
    std::snprintf(target, sizeof target, "%s/libtoskhelpergcc3.so.3", gszTempDir);
    if (symlink(target, link_path) != 0) {
      // as above
    }
  }
  return made;
}

void MakeAllSymLinks() {
  DirPtr listing(opendir(gszTempDir));
  if (!listing) return;
  while (const dirent* entry = readdir(listing.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    makeSymLink(entry->d_name);
  }
}

void MX_ResetUnpack() {
  nMinTempSize = 0;
  gnTotalSize = 0;
  gnTotalBytesWritten = 0;
  gnLastBytesWritten = 0;
  bIsToskLib = 0;
  bUnpackLib = 0;
}
