#include "patch/accounting.h"

#include <cstdio>

#include "context/context.h"
#include "patch/wildcard.h"
#include "progress/progress.h"

uint64_t nMinTempSize = 0;
int32_t gnTotalSize = 0;
int32_t gnTotalBytesWritten = 0;
int32_t gnLastBytesWritten = 0;
unsigned char bIsToskLib = 0;
unsigned char bUnpackLib = 0;
uint32_t gnSpaceBlockSize = 0;

namespace {

// The counters are 32-bit and wrap on very large sets; the sums are formed in unsigned arithmetic
// so that a wrap is the defined two's-complement result rather than signed overflow.
int32_t AddWrapping(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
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
  // A file takes whole blocks: a one-byte file needs a block of space.
  uint64_t space = size;
  if (gnSpaceBlockSize != 0) {
    space = (space + gnSpaceBlockSize - 1) / gnSpaceBlockSize * gnSpaceBlockSize;
  }
  nMinTempSize += space;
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

void MX_ResetAccounting() {
  nMinTempSize = 0;
  gnTotalSize = 0;
  gnTotalBytesWritten = 0;
  gnLastBytesWritten = 0;
  bIsToskLib = 0;
  bUnpackLib = 0;
  gnSpaceBlockSize = 0;
}
