#include "staging/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// The layout of one record that the getdents64 system call returns. The removal lists with that
// call, not readdir, because readdir may allocate and a signal handler runs the removal too.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;  // where the listing goes on after this record
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// One directory on the way down from the top.
struct Level {
  ino_t ino;         // the directory's inode (all levels lie on the top's device)
  int64_t entry_at;  // where its own record begins in the listing of the level above
  bool removed;      // something went from it in the current pass over its listing
  bool kept;         // something stayed in it in the current pass
};

Level gLevels[kRemoveTreeMaxDepth + 1];
alignas(8) char gListing[8192];

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

bool RemoveTreeBelow(int top) {
  struct stat st;
  if (fstat(top, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const dev_t dev = st.st_dev;
  int depth = 0;
  int fd = top;
  gLevels[0] = Level{st.st_ino, 0, false, false};
  // Set on the way back up, where the listing goes on at the record of the subdirectory just
  // left: that record is read again (the subdirectory may be empty now and go), but it is not
  // entered again in the same pass.
  bool back = false;
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    Level& here = gLevels[depth];
    const int64_t start = lseek(fd, 0, SEEK_CUR);
    const long n = syscall(SYS_getdents64, fd, gListing, sizeof gListing);
    if (n > 0) {
      int64_t record_at = start;
      bool entered = false;
      for (long at = 0; at < n && !entered;) {
        const LinuxDirent64* d = reinterpret_cast<const LinuxDirent64*>(gListing + at);
        if (d->d_reclen == 0) break;
        at += d->d_reclen;
        const int64_t entry_at = record_at;
        record_at = d->d_off;
        const char* name = d->d_name;
        if (IsDotOrDotDot(name)) continue;
        const bool just_left = back;
        back = false;
        if (d->d_type != DT_DIR) {
          if (unlinkat(fd, name, 0) == 0) {
            here.removed = true;
            continue;
          }
          if (errno != EISDIR) {
            here.kept = true;
            continue;
          }
        }
        if (unlinkat(fd, name, AT_REMOVEDIR) == 0) {
          here.removed = true;
          continue;
        }
        if ((errno != ENOTEMPTY && errno != EEXIST) || just_left || depth == kRemoveTreeMaxDepth) {
          here.kept = true;
          continue;
        }
        const int child = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat cs;
        if (child < 0) {
          here.kept = true;
          continue;
        }
        // A file system mounted below is not ours to empty.
        if (fstat(child, &cs) != 0 || !S_ISDIR(cs.st_mode) || cs.st_dev != dev) {
          close(child);
          here.kept = true;
          continue;
        }
        // The level left is found again through "..", checked by its inode, so that the depth
        // costs no descriptors.
        if (fd != top) close(fd);
        fd = child;
        ++depth;
        gLevels[depth] = Level{cs.st_ino, entry_at, false, false};
        lseek(fd, 0, SEEK_SET);
        entered = true;
      }
      continue;
    }
    if (n == 0 && here.removed) {
      // Removing entries while listing may let the listing skip some: list again until a pass
      // removes nothing.
      here.removed = false;
      here.kept = false;
      back = false;
      lseek(fd, 0, SEEK_SET);
      continue;
    }
    if (n < 0) here.kept = true;
    if (depth == 0) return !here.kept;
    int parent = top;
    if (depth > 1) {
      parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat ps;
      if (parent < 0 || fstat(parent, &ps) != 0 || ps.st_dev != dev ||
          ps.st_ino != gLevels[depth - 1].ino) {
        // The tree was moved around underneath: stop rather than work anywhere else.
        if (parent >= 0) close(parent);
        close(fd);
        return false;
      }
    }
    close(fd);
    fd = parent;
    --depth;
    back = true;
    lseek(fd, here.entry_at, SEEK_SET);
  }
}
