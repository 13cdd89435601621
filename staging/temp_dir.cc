#include "staging/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

char* GetTempPath(char* out, size_t size) {
  const char* value = std::getenv("TMP");
  if (!value) value = std::getenv("TEMP");
  if (!value) value = "/tmp";
  size_t len = std::strlen(value);
  if (len >= size) {
    // A cut-off directory name could denote some other existing directory: refuse it instead.
    if (size > 0) out[0] = '\0';
    return nullptr;
  }
  std::memcpy(out, value, len + 1);
  return out;
}

void GetTempFile(char* out, size_t size) {
  char base[MX_PATH_BUF];
  if (!GetTempPath(base, sizeof base)) return;
  std::string candidate(base);
  if (!candidate.empty()) {
    char last = candidate.back();
    if (last != '\\' && last != '/' && last != ':') candidate += '/';
  }
  candidate += "mx";
  const size_t stem = candidate.size();
  for (unsigned n = 1; n <= MX_TEMP_MAX_NUMBER; ++n) {
    char number[16];
    std::snprintf(number, sizeof number, "%03u.tmp", n);
    candidate.resize(stem);
    candidate += number;
    struct stat st;
    // Any failure to stat counts as free: creating the directory is the real test.
    if (stat(candidate.c_str(), &st) != 0) {
      if (candidate.size() < size) std::memcpy(out, candidate.c_str(), candidate.size() + 1);
      return;
    }
  }
}

int KillSetupDir() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(gszTempDir), closedir);
  if (!dir) return 0;
  // Entries are removed relative to the listing's own descriptor, so that nothing outside the
  // staging directory is touched even when the current directory is not the staging directory.
  int fd = dirfd(dir.get());
  while (dirent* e = readdir(dir.get())) {
    // Subdirectories (and the two dot entries) fail here and stay.
    unlinkat(fd, e->d_name, 0);
  }
  dir.reset();
  // A program in the root directory has the empty directory name.
  if (chdir(gszProgramDir[0] ? gszProgramDir : "/") != 0) {
    // The directory is removed by its own name; where we stand does not matter for that.
  }
  return rmdir(gszTempDir);
}
