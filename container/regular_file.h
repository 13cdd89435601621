// Opening a file that the program reads: without blocking (a named pipe or a device at the name
// would hang the run) and only when it is a regular file.
#pragma once
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// Opens `path` for reading and returns the descriptor when it is a regular file, in blocking
// mode again for the reads; -1 otherwise (errno EINVAL for anything but a regular file).
inline int MxOpenRegularFd(const char* path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The same as a stream opened with fopen(path, "rb"); null when it is not a regular file.
inline FILE* MxOpenRegularFile(const char* path) {
  const int fd = MxOpenRegularFd(path);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "rb");
  if (f == nullptr) close(fd);
  return f;
}

// Sets the mode of the regular file `path` through the file itself, so that a link at the name
// (an archive may carry one) never lends its target the mode. Result: 1 done; 0 nothing there
// but a link, a non-regular file or no file (left alone); -1 the file refused the change.
inline int MxChmodRegularFile(const char* path, mode_t mode) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  int result = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) result = fchmod(fd, mode) == 0 ? 1 : -1;
  close(fd);
  return result;
}
