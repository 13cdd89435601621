// Makes sure that descriptors 0, 1 and 2 are open before a program opens anything: a caller that
// starts us with one of them closed would otherwise see the next file opened take its place (an
// archive opened as standard input, output written into an archive).
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// Opens /dev/null onto each of descriptors 0 to 2 that is closed (reading for 0, writing for the
// others). Descriptors already open are left as they are.
inline void MxOpenStdDescriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is the one just found closed.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}
