// Writes the members that `mkset zip` collected as a ZIP archive of the classic form (stored or
// deflated, no 64-bit extension, no encryption), compressing members on several threads.
#pragma once
#include <string>
#include <vector>

#include "tools/mkset/zip_tree.h"

namespace mxzip {

// The default compression level, and the range --level takes.
constexpr int kDefaultLevel = 10;
constexpr int kMaxLevel = 12;

struct WriteOptions {
  std::string output;           // the archive to write
  int level = kDefaultLevel;    // 0 stores every member; 1 to 12 deflate each one that shrinks
  unsigned jobs = 1;            // members compressed at the same time, at least 1
  bool verify = true;           // test the written archive with the engine before it is kept
};

// Writes `entries` (sorted, checked by CheckLimits) to a temporary file beside the output, tests
// it with the engine unless told not to, and renames it into place. The bytes depend only on
// the entries' names, data, modes and times and on the level, never on the number of jobs. Peak
// memory stays under about 256 MiB plus twice the largest member. On failure prints one line,
// leaves no file behind and returns false. An interrupting signal (SIGINT, SIGTERM, SIGHUP)
// removes the temporary file and ends the process by that signal.
bool WriteArchive(const std::vector<Entry>& entries, const WriteOptions& options);

// The number of CPUs this process may run on (at least 1).
unsigned AvailableCpus();

}  // namespace mxzip
