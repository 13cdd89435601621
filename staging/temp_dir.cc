#include "staging/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "context/who_can_write.h"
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

// The text every staging directory name under base begins with: base, a '/' unless base is empty
// or already ends in a separator, and "mx".
std::string NameStem(const char* base) {
  std::string stem(base);
  if (!stem.empty()) {
    const char last = stem.back();
    if (last != '\\' && last != '/' && last != ':') stem += '/';
  }
  return stem + "mx";
}

void RemoveAtExit() {
  if (gHeldFd < 0) return;
  RemoveStagingDirSafely();
  ReleaseStagingDir();
}


[[noreturn]] void TempDirFatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TempDirFatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::exit(-1);
}

// The umask the caller gave us; the setup program gets it back.
mode_t gCallerUmask = 022;

// How many names of chance are tried after every numbered one was found taken.
constexpr int kRandomNameTries = 100;

// The directory in which the staging directory is made: TMP (or TEMP, or /tmp) as an absolute
// name. A relative one is taken from the caller's directory, which is not where this process
// stands; when that directory's name cannot be had (it is longer than a path buffer) the run ends
// as if the staging directory could not be made, with the relative name it would have had.
std::string AbsoluteTempBase() {
  char base[MX_PATH_BUF];
  if (!GetTempPath(base, sizeof base)) TempDirFatal("%s: cannot find temppath!\n", gpProgramName);
  if (base[0] == '/') return base;
  if (gnCallerDirFd >= 0 && fchdir(gnCallerDirFd) != 0) {
    TempDirFatal("%s: cannot find temppath!\n", gpProgramName);
  }
  char cwd[MX_PATH_BUF];
  if (!getcwd(cwd, sizeof cwd)) {
    gszTempDir[0] = '\0';
    GetTempFileIn(base, gszTempDir, sizeof gszTempDir, 1);
    TempDirFatal("%s: could not create temporary directory (%s)\n", gpProgramName, gszTempDir);
  }
  std::string joined = cwd;
  if (joined.back() != '/') joined += '/';
  return joined + base;
}

[[noreturn]] void TempDirNotSafe(const std::string& where) {
  TempDirFatal("%s: the temporary directory %s is not safe: other users can replace what is made "
               "there; set TMP to a directory of your own\n",
               gpProgramName, where.c_str());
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
  return GetTempFileIn(base, out, size, first);
}

unsigned GetTempFileIn(const char* base, char* out, size_t size, unsigned first) {
  std::string candidate = NameStem(base);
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

bool GetRandomTempFileIn(const char* base, char* out, size_t size) {
  // Bytes of 250 and above would make some digits likelier than others; they are drawn again.
  char digits[MX_TEMP_RANDOM_DIGITS + 1];
  size_t have = 0;
  while (have < MX_TEMP_RANDOM_DIGITS) {
    unsigned char bytes[32];
    const ssize_t n = getrandom(bytes, sizeof bytes, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n && have < MX_TEMP_RANDOM_DIGITS; ++i) {
      if (bytes[i] < 250) digits[have++] = static_cast<char>('0' + bytes[i] % 10);
    }
  }
  digits[have] = '\0';
  const std::string candidate = NameStem(base) + digits + ".tmp";
  if (candidate.size() >= size) return false;
  std::memcpy(out, candidate.c_str(), candidate.size() + 1);
  return true;
}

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

void MakeStagingDir(bool (*usable)(const char* stage, void* arg), void* arg) {
  gCallerUmask = umask(0);
  umask(gCallerUmask);
  const std::string base = AbsoluteTempBase();
  std::string where;  // the directory that holds the staging directory
  // A name taken between the look and the creation (another setup started at the same moment)
  // sends us on to the next one; when every numbered name is taken, names of chance follow.
  unsigned number = 0;
  int random_tries = 0;
  for (;;) {
    gszTempDir[0] = '\0';
    if (number <= MX_TEMP_MAX_NUMBER) {
      number = GetTempFileIn(base.c_str(), gszTempDir, sizeof gszTempDir, number + 1);
      if (number == 0) number = MX_TEMP_MAX_NUMBER + 1;
    }
    if (gszTempDir[0] == '\0' && random_tries++ < kRandomNameTries) {
      GetRandomTempFileIn(base.c_str(), gszTempDir, sizeof gszTempDir);
    }
    // Every staged path is built in a buffer of the same size; a directory name too long to hold
    // the longest of them is no usable temporary path either.
    if (std::strlen(gszTempDir) + std::strlen("/vtpatchlevel.sh") >= sizeof gszSetupBinary) {
      gszTempDir[0] = '\0';
    }
    // Nor is one the caller cannot use.
    if (usable && gszTempDir[0] != '\0' && !usable(gszTempDir, arg)) gszTempDir[0] = '\0';
    if (gszTempDir[0] == '\0') TempDirFatal("%s: cannot find temppath!\n", gpProgramName);
    if (where.empty()) {
      // The setup program and the links are reached by this path later: nothing is made where
      // another user could rearrange the way to it.
      where.assign(gszTempDir, static_cast<size_t>(std::strrchr(gszTempDir, '/') - gszTempDir));
      if (where.empty()) where = "/";
      if (CheckTempPath(where.c_str()) == kTempPathUnsafe) TempDirNotSafe(where);
    }
    umask(0);
    const int made = mkdir(gszTempDir, 0700);
    const int error = errno;
    // While staging runs the owner's own rights are never masked: what it copies in is read back
    // by this run. Others' rights stay as the caller masked them.
    umask(gCallerUmask & 077);
    if (made == 0) break;
    if (error != EEXIST) {
      TempDirFatal("%s: could not create temporary directory (%s)\n", gpProgramName, gszTempDir);
    }
  }
  // From here on every exit of the process removes the directory, and only that directory.
  if (!HoldStagingDir()) {
    const int error = errno;
    // Before it is held it is known by its name only; an empty directory is all that can go.
    rmdir(gszTempDir);
    if (error == EPERM) {
      // It shows another owner than the user who made it (root squashed to nobody, a file system
      // mounted with uid=): no one can keep others out of it.
      TempDirFatal("%s: the file system of the temporary directory %s does not keep the owner of "
                   "what this program makes; set TMP to a directory on a local file system\n",
                   gpProgramName, where.c_str());
    }
    TempDirFatal("%s: could not change to temporary directory (%s)\n", gpProgramName, gszTempDir);
  }
  // A part of the way that was missing at the first look may have been made by someone since:
  // the way is judged again now that it is whole, and must lead to the directory held.
  struct stat held, named;
  if (CheckTempPath(where.c_str()) != kTempPathSafe || stat(".", &held) != 0 ||
      lstat(gszTempDir, &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino) {
    TempDirNotSafe(where);
  }
}

void RestoreCallerUmask() { umask(gCallerUmask); }
