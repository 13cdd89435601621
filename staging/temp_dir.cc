#include "staging/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "staging/remove_tree.h"

namespace {

// The held staging directory: its descriptor (-1 when none is held), device and inode.
int gHeldFd = -1;
dev_t gHeldDev = 0;
ino_t gHeldIno = 0;
bool gExitHookInstalled = false;

// Empties the directory open at fd, then removes gszTempDir if it still is that directory.
// 1: removed; 0: gone already or something else stands at the name (left alone); -1: the
// directory stays (something in it could not be removed).
int RemoveThrough(int fd, dev_t dev, ino_t ino) {
  RemoveTreeBelow(fd);
  struct stat st;
  if (fstatat(AT_FDCWD, gszTempDir, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!S_ISDIR(st.st_mode) || st.st_dev != dev || st.st_ino != ino) return 0;
  return rmdir(gszTempDir) == 0 ? 1 : -1;
}

void RemoveAtExit() {
  if (gHeldFd < 0) return;
  RemoveStagingDirSafely();
  ReleaseStagingDir();
}

}  // namespace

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

unsigned GetTempFileFrom(char* out, size_t size, unsigned first) {
  char base[MX_PATH_BUF];
  if (!GetTempPath(base, sizeof base)) return 0;
  std::string candidate(base);
  if (!candidate.empty()) {
    char last = candidate.back();
    if (last != '\\' && last != '/' && last != ':') candidate += '/';
  }
  candidate += "mx";
  const size_t stem = candidate.size();
  for (unsigned n = first < 1 ? 1 : first; n <= MX_TEMP_MAX_NUMBER; ++n) {
    char number[16];
    std::snprintf(number, sizeof number, "%03u.tmp", n);
    candidate.resize(stem);
    candidate += number;
    struct stat st;
    // Anything standing at the name takes it, a dangling link included; creating the directory
    // is the real test.
    if (lstat(candidate.c_str(), &st) != 0) {
      if (candidate.size() >= size) return 0;
      std::memcpy(out, candidate.c_str(), candidate.size() + 1);
      return n;
    }
  }
  return 0;
}

void GetTempFile(char* out, size_t size) { GetTempFileFrom(out, size, 1); }

int HoldStagingDir() {
  ReleaseStagingDir();
  const int fd = open(gszTempDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    errno = EPERM;
    return 0;
  }
  if (fchdir(fd) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return 0;
  }
  gHeldFd = fd;
  gHeldDev = st.st_dev;
  gHeldIno = st.st_ino;
  if (!gExitHookInstalled) {
    // Whatever ends the run through exit (a fatal message anywhere, a failed write, the end of
    // the event loop) takes the staging directory with it.
    gExitHookInstalled = std::atexit(RemoveAtExit) == 0;
  }
  return 1;
}

void ReleaseStagingDir() {
  if (gHeldFd >= 0) close(gHeldFd);
  gHeldFd = -1;
  gHeldDev = 0;
  gHeldIno = 0;
}

bool RemoveStagingDirSafely() {
  const int saved = errno;
  bool gone = false;
  if (gHeldFd >= 0) {
    // A directory that disappeared from its name is gone for the user, whatever stands there now.
    gone = RemoveThrough(gHeldFd, gHeldDev, gHeldIno) >= 0;
  } else {
    struct stat st;
    if (fstatat(AT_FDCWD, gszTempDir, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      gone = errno == ENOENT;
    } else if (S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
      const int fd = open(gszTempDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat opened;
      if (fd >= 0 && fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev &&
          opened.st_ino == st.st_ino) {
        gone = RemoveThrough(fd, st.st_dev, st.st_ino) >= 0;
      }
      if (fd >= 0) close(fd);
    }
  }
  errno = saved;
  return gone;
}

int KillSetupDir() {
  int fd = gHeldFd;
  dev_t dev = gHeldDev;
  ino_t ino = gHeldIno;
  if (fd < 0) {
    fd = open(gszTempDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) != 0) {
      close(fd);
      fd = -1;
    }
    if (fd < 0) return 0;
    dev = st.st_dev;
    ino = st.st_ino;
  } else {
    gHeldFd = -1;  // the removal below is the final one
  }
  // A program in the root directory has the empty directory name.
  if (chdir(gszProgramDir[0] ? gszProgramDir : "/") != 0) {
    // The entries go through the descriptor; where we stand does not matter for that.
  }
  const int r = RemoveThrough(fd, dev, ino);
  close(fd);
  ReleaseStagingDir();
  return r == 1 ? 0 : r;
}
