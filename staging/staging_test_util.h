// Test-only helpers of the staging tests: a clean process state per case, and a small set of
// installer archives whose passes and sizes the tests know.
#pragma once
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "context/context.h"
#include "progress/event_queue.h"
#include "container/arch_directory.h"
#include "progress/progress_window.h"
#include "staging/staging_sequence.h"
#include "staging/unpack.h"
#include "tests/support/zip_writer.h"

namespace mxtest {

// Resets every module that staging touches, runs without X, and puts the current directory and
// TMP/TEMP back afterwards.
class StagingState {
 public:
  StagingState() {
    char buf[PATH_MAX];
    cwd_ = getcwd(buf, sizeof buf) ? buf : "/";
    SaveEnv("TMP", &tmp_);
    SaveEnv("TEMP", &temp_);
    Reset();
  }
  ~StagingState() {
    if (chdir(cwd_.c_str()) != 0) {
      // the test's own directory is gone: nothing better to return to
    }
    RestoreEnv("TMP", tmp_);
    RestoreEnv("TEMP", temp_);
    Reset();
  }
  static void Reset() {
    MX_ResetContext();
    MX_ResetUnpack();
    MX_ResetProgress();
    MX_ResetEventQueue();
    MX_ResetStaging();
    ArchDirectory_ResetModule();
    m_bUseX = 0;
    gpProgramName = "setup";
  }

 private:
  struct Saved {
    bool set = false;
    std::string value;
  };
  static void SaveEnv(const char* name, Saved* out) {
    const char* v = getenv(name);
    out->set = v != nullptr;
    if (v) out->value = v;
  }
  static void RestoreEnv(const char* name, const Saved& s) {
    if (s.set) {
      setenv(name, s.value.c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::string cwd_;
  Saved tmp_;
  Saved temp_;
};

// One installer archive: its name in the set and its members (name, contents).
struct TestArchive {
  std::string name;
  std::vector<std::pair<std::string, std::string>> members;
};

// Bytes that differ from file to file.
inline std::string Filler(size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Mostly letters, so that deflate has something to do but cannot squeeze it to nothing.
    out[i] = static_cast<char>('a' + (x >> 16) % 16);
  }
  return out;
}

// The set the unpacking tests use. First pass: f0_001 (the runtime library alone) and f0_002 (a
// support library). Second pass: f0_003 (a support library first, another file last: the flags
// describe the last member), f0_004 (the setup program and its resource), f0_005 (a name that only
// looks like a support library). Never: the product archive and "F0_006" (the prefix is
// case-sensitive).
inline std::vector<TestArchive> SampleArchives() {
  return {
      {"f0_001", {{"libtosk.so.3.0.1", Filler(5000, 1)}}},
      {"f0_002", {{"libstlport_gcc.so", Filler(3000, 2)}}},
      {"f0_003", {{"libgcc_s.so.1", Filler(2000, 3)}, {"readme.txt", Filler(1000, 4)}}},
      {"f0_004", {{"setup", Filler(300000, 5)}, {"setup.res", Filler(40000, 6)}}},
      {"f0_005", {{"libgcc_s.so.1.bak", Filler(700, 7)}}},
      {"F0_006", {{"upper.txt", Filler(100, 8)}}},
      {"f_0001", {{"product.dat", Filler(100, 9)}}},
  };
}

// The summed member sizes of the archives whose names begin with "f0_".
inline uint32_t InstallerBytes(const std::vector<TestArchive>& archives) {
  uint32_t sum = 0;
  for (const TestArchive& a : archives) {
    if (a.name.compare(0, 3, "f0_") != 0) continue;
    for (const auto& m : a.members) sum += static_cast<uint32_t>(m.second.size());
  }
  return sum;
}

// The bytes of a deflated ZIP archive holding the archive's members.
inline std::string ArchiveBytes(const TestArchive& a) {
  ZipArchive zip;
  for (const auto& m : a.members) zip.Add(m.first, m.second).method = 8;
  return BuildZip(zip);
}

}  // namespace mxtest
