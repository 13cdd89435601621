#include "patch/patch_handling.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "context/context.h"
#include "container/arch_directory.h"
#include "container/regular_file.h"
#include "patch/accounting.h"
#include "patch/install_lookup.h"
#include "patch/profile.h"
#include "patch/wildcard.h"

namespace {

const size_t kCopyBufferMax = 1048576;  // files move through at most 1 MiB at a time
const char kProgramSuffix[] = "/program";
const size_t kProgramSuffixLen = sizeof kProgramSuffix - 1;

// The font path entry last put into the environment, which keeps pointing at it.
char* gpFontPathEntry = nullptr;

// dst = a + "/" + b, or false when that does not fit MX_PATH_BUF characters.
bool JoinPath(char* dst, const char* a, const char* b) {
  const int n = snprintf(dst, MX_PATH_BUF, "%s/%s", a, b);
  return n >= 0 && n < MX_PATH_BUF;
}

// A patch list entry names a file inside the installation's program directory. An absolute
// entry or one with a ".." component (separated by '/' or '\', since either may start the part
// that lands in the staging directory) could read outside the installation or write outside the
// staging directory, and is refused.
bool IsContainedName(const char* name) {
  if (name[0] == '/' || name[0] == '\\') return false;
  const char* start = name;
  for (const char* p = name;; ++p) {
    if (*p == '/' || *p == '\\' || *p == '\0') {
      if (p - start == 2 && start[0] == '.' && start[1] == '.') return false;
      if (*p == '\0') break;
      start = p + 1;
    }
  }
  return true;
}

bool WriteAll(int fd, const unsigned char* buf, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes `path` (absolute) as text into `out` (MX_PATH_BUF bytes) with its "." and ".."
// components taken away (".." at the root stays at the root) and single separators: "/" for the
// root itself, else "/a/b" without a trailing one. False when it does not fit.
bool NormalizeAbsolute(const char* path, char* out) {
  size_t len = 0;
  for (const char* p = path;;) {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    const char* end = p + strcspn(p, "/");
    const size_t n = static_cast<size_t>(end - p);
    if (n == 2 && p[0] == '.' && p[1] == '.') {
      while (len > 0 && out[len - 1] != '/') --len;
      if (len > 0) --len;  // the separator before the component taken away
    } else if (!(n == 1 && p[0] == '.')) {
      if (len + 1 + n >= MX_PATH_BUF) return false;
      out[len++] = '/';
      memcpy(out + len, p, n);
      len += n;
    }
    p = end;
  }
  if (len == 0) out[len++] = '/';
  out[len] = '\0';
  return true;
}

enum class Target { kMade, kPresent, kRefused };

const int kMaxLinkHops = 40;         // as many links as the system follows in one path
const int kMaxDepth = MX_PATH_BUF / 2;  // directories below the root that a walk can hold

// The directories of a walk below the staging directory by descriptor: [0] is the staging
// directory itself, each further one a directory inside the one before. Closed on every return.
struct DirChain {
  int fds[kMaxDepth + 1];
  int depth = 0;  // descriptors held
  ~DirChain() { Truncate(0); }
  void Truncate(int n) {
    while (depth > n) close(fds[--depth]);
  }
};

// Makes the new file for a copy at `rel` below the directory `root`, for writing. The set may
// have staged a link at the name (libfoo.so -> libfoo.so.real): links on the way are followed,
// but only as text resolved against root's path, absolute targets included, and only while
// that stays inside root; each component is taken from its directory by descriptor, never
// following a link, so nothing is written outside the staging directory. kMade with *fd, and
// *dirfd and leaf (MX_PATH_BUF bytes) naming the file in its directory; kPresent when something
// other than a link already stands where the name leads (the set's own file wins); kRefused
// otherwise.
Target MakeTargetInside(const char* root, const char* rel, int* fd, int* dirfd, char* leaf) {
  DirChain chain;
  chain.fds[0] = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (chain.fds[0] < 0) return Target::kRefused;
  chain.depth = 1;
  char root_text[MX_PATH_BUF];
  const bool root_absolute = root[0] == '/' && NormalizeAbsolute(root, root_text);
  const size_t root_len = root_absolute ? strlen(root_text) : 0;

  // What is still to walk, as a path relative to the directory the chain ends in.
  char todo[MX_PATH_BUF];
  if (snprintf(todo, sizeof todo, "%s", rel) >= static_cast<int>(sizeof todo)) {
    return Target::kRefused;
  }
  int hops = 0;
  for (const char* p = todo;;) {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    const size_t n = strcspn(p, "/");
    char comp[MX_PATH_BUF];
    memcpy(comp, p, n);
    comp[n] = '\0';
    p += n;
    while (*p == '/') ++p;
    const bool last = *p == '\0';
    if (strcmp(comp, ".") == 0) continue;
    if (strcmp(comp, "..") == 0) {
      if (chain.depth == 1) return Target::kRefused;  // above the staging directory
      chain.Truncate(chain.depth - 1);
      continue;
    }
    const int here = chain.fds[chain.depth - 1];
    struct stat st;
    if (fstatat(here, comp, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !last) return Target::kRefused;
      const int out = openat(here, comp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (out < 0) return Target::kRefused;
      *dirfd = fcntl(here, F_DUPFD_CLOEXEC, 0);
      if (*dirfd < 0) {
        unlinkat(here, comp, 0);
        close(out);
        return Target::kRefused;
      }
      *fd = out;
      memcpy(leaf, comp, n + 1);
      return Target::kMade;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinkHops) return Target::kRefused;
      char text[MX_PATH_BUF];
      const ssize_t got = readlinkat(here, comp, text, sizeof text);
      if (got <= 0 || got >= static_cast<ssize_t>(sizeof text)) return Target::kRefused;
      text[got] = '\0';
      const char* from = text;  // the link's text, relative to the chain's end once placed
      char norm[MX_PATH_BUF];
      if (text[0] == '/') {
        // Inside only when its text, as a path, begins with the staging directory's path.
        if (!root_absolute || !NormalizeAbsolute(text, norm)) return Target::kRefused;
        const bool at_root = root_len == 1;  // the staging directory is "/" itself
        if (!at_root && (strncmp(norm, root_text, root_len) != 0 ||
                         (norm[root_len] != '/' && norm[root_len] != '\0'))) {
          return Target::kRefused;
        }
        chain.Truncate(1);
        from = at_root ? norm : norm + root_len;
      }
      char next[MX_PATH_BUF];
      if (snprintf(next, sizeof next, "%s/%s", from, p) >= static_cast<int>(sizeof next)) {
        return Target::kRefused;
      }
      memcpy(todo, next, strlen(next) + 1);
      p = todo;
      continue;
    }
    if (last) return Target::kPresent;
    if (!S_ISDIR(st.st_mode) || chain.depth > kMaxDepth) return Target::kRefused;
    const int sub = openat(here, comp, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return Target::kRefused;
    chain.fds[chain.depth++] = sub;
  }
  // The name led to a directory ("sub/.", a link to ".."): no file can be made there.
  return Target::kRefused;
}

// Reads the next entry of the patch list; false at its end. Empty lines are skipped.
bool NextEntry(FILE* list, char* line) {
  while (!feof(list) && !ferror(list)) {
    if (ReadLine(list, line, MX_PATH_BUF) > 0) return true;
  }
  return false;
}

// Finds the installation's program directory from -patch: or the product keys of line 1.
// Returns false after the message.
bool FindProgramDir(char* keys, char* directory) {
  if (gszPatchPath[0] != '\0') {
    DIR* d = nullptr;
    if (snprintf(directory, MX_PATH_BUF, "%s%s", gszPatchPath, kProgramSuffix) < MX_PATH_BUF)
      d = opendir(directory);
    if (d == nullptr) {
      fprintf(stderr, "\nPath to office installation is invalid '%s'!\n", gszPatchPath);
      return false;
    }
    closedir(d);
    return true;
  }
  // Split without shared state: the runtime library that FindInstallPath loads may itself use
  // strtok and lose our place.
  for (char* key = keys; *key != '\0';) {
    char* end = key + strcspn(key, ";");
    const bool last = *end == '\0';
    *end = '\0';
    if (*key != '\0' && FindInstallPath(key, directory)) return true;
    if (last) break;
    key = end + 1;
  }
  fprintf(stderr, "\nVeltrane 6.0 / Orvatia 6.0 was not found on your system.");
  fprintf(stderr, "\nTo specify the folder manually use:\n");
  fprintf(stderr, "\n%s -patch:[path to installation]\n", gpProgramName);
  return false;
}

// Points the setup program's private font path into the installation whose program directory
// is `directory`. The entry stays in the environment for the rest of the run.
bool SetFontPath(const char* directory) {
  const size_t len = strlen(directory);
  const std::string root(directory, len >= kProgramSuffixLen ? len - kProgramSuffixLen : 0);
  const std::string entry = "TOSK_FONTPATH_PRIVATE=" + root + "/share/fonts/truetype";
  char* copy = entry.size() < MX_PATH_BUF ? strdup(entry.c_str()) : nullptr;
  if (copy == nullptr || putenv(copy) != 0) {
    free(copy);
    fprintf(stderr, "\ncould not set fontpath: '%s'", entry.c_str());
    return false;
  }
  // The environment now holds the new entry in place of any earlier one of the same name.
  free(gpFontPathEntry);
  gpFontPathEntry = copy;
  return true;
}

}  // namespace

int CheckForSlash(const char* text) {
  for (int i = 0; text[i] != '\0'; ++i) {
    if (text[i] == '/' || text[i] == '\\') return i + 1;
  }
  return 0;
}

unsigned char CopyFile(const char* srcDir, const char* dstDir, const char* name, bool bCountOnly) {
  if (!IsContainedName(name)) return 0;
  const int pos = CheckForSlash(name);
  char source[MX_PATH_BUF];
  char target[MX_PATH_BUF];
  if (!JoinPath(source, srcDir, name) || !JoinPath(target, dstDir, name + pos)) return 0;

  // Only a regular file is taken, and nothing else is waited for (a named pipe would block the
  // run). A directory opens for reading too: with a trailing '/' the entry's target would be the
  // staging directory itself, which "exists", and the entry would pass without a byte copied.
  const int in = MxOpenRegularFd(source);
  if (in < 0) return 0;
  struct stat st;
  if (fstat(in, &st) != 0) {
    close(in);
    return 0;
  }
  const uint32_t size = static_cast<uint32_t>(st.st_size);

  if (bCountOnly) {
    __EnumFilesCallBack(nullptr, size, 0);
    close(in);
    return 1;
  }

  // A file of the same name that the set has unpacked already wins over the installation's,
  // also when it is reached through a link. A link that leads nowhere (the set staged
  // libfoo.so -> libfoo.so.real without the file) is no file: the copy goes where it points.
  struct stat there;
  if (stat(target, &there) == 0) {
    close(in);
    return 1;
  }
  int out = -1;
  int outDir = -1;
  char leaf[MX_PATH_BUF];
  switch (MakeTargetInside(dstDir, name + pos, &out, &outDir, leaf)) {
    case Target::kMade:
      break;
    case Target::kPresent:
      close(in);
      return 1;
    case Target::kRefused:
      close(in);
      return 0;
  }

  std::vector<unsigned char> buf(st.st_size < static_cast<off_t>(kCopyBufferMax)
                                     ? static_cast<size_t>(st.st_size)
                                     : kCopyBufferMax);
  bool ok = true;
  for (;;) {
    const ssize_t got = read(in, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) break;
    // A read error (a directory named as a file, an I/O error) or a failed write would leave a
    // truncated copy that looks complete: the copy fails instead and its remains are removed.
    if (got < 0 || !WriteAll(out, buf.data(), static_cast<size_t>(got))) {
      ok = false;
      break;
    }
    __UnzipCallback(static_cast<int>(got));
  }
  // The source's times as they are after the copy (reading it may have moved its access time),
  // set through the descriptor after the last write: the file made here, whatever its name.
  struct stat times;
  if (ok && fstat(in, &times) == 0) {
    const struct timespec ts[2] = {times.st_atim, times.st_mtim};
    futimens(out, ts);
  }
  close(in);
  if (ok && fchmod(out, 0700) != 0) {
    // the file was made here just now, so the mode only fails with the file system itself
  }
  if (close(out) != 0) ok = false;
  if (!ok) unlinkat(outDir, leaf, 0);
  close(outDir);
  return ok ? 1 : 0;
}

unsigned char CopyFilesWithWildcard(const char* srcDir, const char* dstDir, const char* pattern,
                                    bool bCountOnly) {
  if (!IsContainedName(pattern)) return 0;
  char dirPath[MX_PATH_BUF];
  const char* namePattern = pattern;
  const int pos = CheckForSlash(pattern);
  if (pos != 0) {
    const int n = snprintf(dirPath, sizeof dirPath, "%s/%.*s", srcDir, pos - 1, pattern);
    if (n < 0 || n >= static_cast<int>(sizeof dirPath)) return 0;
    namePattern = pattern + pos;
  } else {
    if (snprintf(dirPath, sizeof dirPath, "%s", srcDir) >= static_cast<int>(sizeof dirPath))
      return 0;
  }

  DIR* d = opendir(dirPath);
  if (d == nullptr) return 0;
  bool matched = false;
  bool ok = true;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if ((WildcardMatch(namePattern, e->d_name) & 0xFFFF) == 0) continue;
    // A pattern takes the files it matches; a subdirectory, a named pipe or a device that
    // happens to match too is no file of the list.
    struct stat st;
    char found[MX_PATH_BUF];
    if (!JoinPath(found, dirPath, e->d_name) || stat(found, &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    matched = true;
    ok = CopyFile(dirPath, dstDir, e->d_name, bCountOnly) != 0;
    if (!ok) break;
  }
  closedir(d);
  return (matched && ok) ? 1 : 0;
}

unsigned char HandlePatch(ArchDirectory* dir, unsigned char* bPatchFound, bool bCountOnly) {
  bool failed = false;

  // Patch mode is decided by whether the set carries a list; one that is there but cannot be
  // fetched (a full disk) fails the run rather than making a patch set run as a full set. The
  // loose-file form copies the list in both passes; in the second the copy exists already.
  struct stat st;
  char loosePath[MX_PATH_BUF];
  *bPatchFound = dir != nullptr ? ArchDirectory_ExistsFile(dir, "patch.inf") != nullptr
                                : JoinPath(loosePath, gszProgramDir, "patch.inf") &&
                                      lstat(loosePath, &st) == 0;
  if (!*bPatchFound) return 1;
  const bool fetched = dir != nullptr ? ArchDirectory_GetFile(dir, "patch.inf", gszTempDir)
                                      : CopyFile(gszProgramDir, gszTempDir, "patch.inf", false);
  if (!fetched) {
    fprintf(stderr, "\nerror copying file '%s'\nfrom: %s\nto: %s\n", "patch.inf",
            dir != nullptr ? gszProgramPath : gszProgramDir, gszTempDir);
    return 0;
  }

  char listPath[MX_PATH_BUF];
  if (!JoinPath(listPath, gszTempDir, "patch.inf")) return 0;
  FILE* list = MxOpenRegularFile(listPath);
  if (list == nullptr) {
    // Not a file that can be read as a list (a directory or a pipe stands at its name).
    fprintf(stderr, "\nerror in patch file '%s'", listPath);
    return 0;
  }

  char keys[MX_PATH_BUF];
  ReadLine(list, keys, sizeof keys);
  if (keys[0] == '\0') {
    fprintf(stderr, "\nerror in patch file '%s'", listPath);
    fclose(list);
    return 0;
  }

  char directory[MX_PATH_BUF];
  if (!FindProgramDir(keys, directory)) {
    fclose(list);
    return 0;
  }

  char line[MX_PATH_BUF];
  while (NextEntry(list, line)) {
    const bool wildcard = strpbrk(line, "*?") != nullptr;
    const bool ok = wildcard ? CopyFilesWithWildcard(directory, gszTempDir, line, bCountOnly)
                             : CopyFile(directory, gszTempDir, line, bCountOnly);
    failed = !ok;
    // The counting pass reports a failed entry as the copy pass would, so that a patch run
    // never ends in failure without saying which file was missing.
    if (failed) {
      fprintf(stderr, "\nerror copying file '%s'\nfrom: %s\nto: %s\n", line, directory,
              gszTempDir);
      break;
    }
  }
  fclose(list);

  if (!bCountOnly && !failed && !SetFontPath(directory)) failed = true;
  return failed ? 0 : 1;
}
