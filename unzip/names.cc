// Member names: turning a stored name into an output path, and matching names with a file spec.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unzip/engine.h"

const char* shown_name(const char* name) {
  // Two buffers used in turn, so that one message can show two names.
  static char shown[2][4 * sizeof filename + 1];
  static int turn;
  char* out = shown[turn];
  turn ^= 1;
  size_t o = 0;
  for (const char* p = name; *p != '\0' && o + 4 < sizeof shown[0]; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) {
      snprintf(out + o, 5, "\\x%02x", c);
      o += 4;
    } else {
      out[o++] = *p;
    }
  }
  out[o] = '\0';
  return out;
}

int map_member_path(const char* name, int junk, char* path) {
  size_t len = strlen(name);
  size_t path_len = 0;
  path[0] = '\0';
  char comp[sizeof filename];
  size_t comp_len = 0;
  bool quote = false;
  char bracket_close = 0;

  for (size_t i = 0; i < len && i < sizeof comp - 1; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // A Ctrl-V takes the next character as it is, but never a '/': an escaped separator would
    // reach the file system as one without its directory being checked.
    if (quote && c != '/') {
      comp[comp_len++] = static_cast<char>(c);
      quote = false;
      continue;
    }
    quote = false;
    if (bracket_close) {
      if (c == static_cast<unsigned char>(bracket_close)) bracket_close = 0;
      continue;
    }
    if (c == 0x16) {
      quote = true;
    } else if (c == '[') {
      bracket_close = ']';
    } else if (c == '<') {
      bracket_close = '>';
    } else if (c == ';') {
      break;
    } else if (c == '/' || c == '\\') {
      comp[comp_len] = '\0';
      if (strcmp(comp, "..") == 0) return 3;
      if (!junk) {
        memcpy(path + path_len, comp, comp_len);
        path_len += comp_len;
        path[path_len++] = '/';
        path[path_len] = '\0';
      }
      comp_len = 0;
    } else if ((c >= 0x20 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE)) {
      comp[comp_len++] = static_cast<char>(c);
    }
  }
  comp[comp_len] = '\0';

  if (len > 0 && name[len - 1] == '/') return 2;
  if (comp_len == 0 || strcmp(comp, "..") == 0) return 3;
  // The result is never longer than the name: characters are only dropped.
  memcpy(path + path_len, comp, comp_len + 1);
  return 0;
}

namespace {

// The directories of the last member's path, level by level from the destination (the current
// directory when the first member was mapped), each taken by descriptor from the one above it
// and never through a link. A member in the same directory as the one before, or in a sibling,
// costs no system call for the part of its path that they share, so extraction time grows with
// the bytes of the names, not with their square.
const size_t kMaxLevels = sizeof filename / 2;  // a level takes a name and a '/'
char dir_text[sizeof filename];   // the levels' names, each ended by a NUL, back to back
size_t dir_start[kMaxLevels];     // where each level's name begins in dir_text
int dir_fd[kMaxLevels];           // -1 while not held: opened again from a held level above
size_t dir_levels = 0;
size_t out_levels = 0;            // the chain levels of the output path that mapname made last
int dir_base = -1;
size_t dir_held = 0;
// A deep tree keeps at most this many directories open: the deepest ones, which siblings share.
// Fewer when the process may open few files, so that the members' own files and the archive
// always find a descriptor.
const size_t kMaxHeldDirs = 64;
size_t dir_max_held = kMaxHeldDirs;

const int kDirOpenFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

const char* level_name(size_t k) { return dir_text + dir_start[k]; }

void truncate_chain(size_t depth) {
  while (dir_levels > depth) {
    --dir_levels;
    if (dir_fd[dir_levels] >= 0) {
      close(dir_fd[dir_levels]);
      --dir_held;
    }
  }
}

// Gives up held directories other than `keep`: the shallowest one (`all` false), or every one.
void release_held(int keep, bool all) {
  for (size_t k = 0; k < dir_levels; ++k) {
    if (dir_fd[k] < 0 || dir_fd[k] == keep) continue;
    close(dir_fd[k]);
    dir_fd[k] = -1;
    --dir_held;
    if (!all) return;
  }
}

// Opens the directory `name` in the directory `at`, never through a link; -1 with errno set.
int open_dir_at(int at, const char* name) {
  if (dir_held >= dir_max_held) release_held(at, false);
  int fd = openat(at, name, kDirOpenFlags);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && dir_held > 1) {
    // Short of descriptors: the held directories can be opened again when they are needed.
    release_held(at, true);
    fd = openat(at, name, kDirOpenFlags);
  }
  return fd;
}

// The descriptor of chain level `depth` - 1 (the destination for depth 0), opened again from the
// nearest held level above it when it was given up; -1 when that fails.
int parent_fd(size_t depth) {
  if (depth == 0) return dir_base;
  if (dir_fd[depth - 1] >= 0) return dir_fd[depth - 1];
  size_t from = depth - 1;
  while (from > 0 && dir_fd[from - 1] < 0) --from;
  for (size_t k = from; k < depth; ++k) {
    const int at = k == 0 ? dir_base : dir_fd[k - 1];
    const int fd = at >= 0 ? open_dir_at(at, level_name(k)) : -1;
    if (fd < 0) {
      // What stood there is gone or changed: nothing below it can be trusted.
      truncate_chain(k);
      return -1;
    }
    dir_fd[k] = fd;
    ++dir_held;
  }
  return dir_fd[depth - 1];
}

int unable(const char* prefix) {
  perror(prefix);
  fprintf(stderr, "mapame:  unable to process [%s]", shown_name(filename));
  return 3;
}

int not_a_directory(const char* prefix) {
  fprintf(stderr, "mapname:  %s exists but is not a directory", prefix);
  fprintf(stderr, "mapame:  unable to process [%s]", shown_name(filename));
  return 3;
}

// Makes sure that the directory `path` (its first `depth` levels already in the chain, the last
// component starting at `comp`) is there, making it unless it is missing and !create_dirs, and
// adds it to the chain. 0, 2 (missing, not made) or 3 after the message.
int enter_dir(char* path, const char* comp, size_t depth, int create_dirs) {
  truncate_chain(depth);
  const int at = parent_fd(depth);
  if (at < 0) return unable(path);
  int fd = open_dir_at(at, comp);
  if (fd < 0) {
    // A link counts as something that is not a directory: a directory reached through one could
    // lie anywhere.
    if (errno == ENOTDIR || errno == ELOOP) return not_a_directory(path);
    if (!create_dirs) return 2;
    if (mkdirat(at, comp, 0777) != 0 && errno != EEXIST) return unable(path);
    fd = open_dir_at(at, comp);
    if (fd < 0) return (errno == ENOTDIR || errno == ELOOP) ? not_a_directory(path) : unable(path);
  }
  // The chain has room: its levels are components of this member's path, which has fewer than
  // kMaxLevels of them and fits dir_text with a NUL after each.
  const size_t start =
      dir_levels == 0 ? 0 : dir_start[dir_levels - 1] + strlen(level_name(dir_levels - 1)) + 1;
  memcpy(dir_text + start, comp, strlen(comp) + 1);
  dir_start[dir_levels] = start;
  dir_fd[dir_levels] = fd;
  ++dir_levels;
  ++dir_held;
  return 0;
}

}  // namespace

void mapname_release_dirs() {
  truncate_chain(0);
  if (dir_base >= 0) close(dir_base);
  dir_base = -1;
  dir_held = 0;
}

int mapname(int create_dirs) {
  char path[sizeof filename];
  // The whole name is judged before anything is made, so a refused name leaves no directory.
  int r = map_member_path(filename, jflag, path);
  if (r == 3) {
    fprintf(stderr, "mapname:  conversion of [%s] failed", shown_name(filename));
    return 3;
  }
  size_t depth = 0;
  if (!jflag) {
    if (dir_base < 0) {
      dir_base = open(".", kDirOpenFlags & ~O_NOFOLLOW);
      if (dir_base < 0) return unable(".");
      struct rlimit files;
      dir_max_held = kMaxHeldDirs;
      if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur / 4 < dir_max_held) {
        dir_max_held = files.rlim_cur >= 8 ? static_cast<size_t>(files.rlim_cur / 4) : 1;
      }
    }
    // Every directory on the way: each component that ends before a '/'. The chain's levels
    // that this path shares are taken as they are; the first that differs and all below it are
    // opened (or made) from the one above.
    size_t start = 0;
    for (size_t i = 0; path[i] != '\0'; ++i) {
      if (path[i] != '/') continue;
      path[i] = '\0';
      const char* comp = path + start;
      if (comp[0] == '\0' && start == 0) {
        // A path from the root: there is no directory of an empty name to make.
        if (!create_dirs) return 2;
        errno = ENOENT;
        return unable(path);
      }
      if (comp[0] != '\0' && strcmp(comp, ".") != 0) {
        // Once a level differs, the chain below it is made anew, so the rest never matches.
        if (depth >= dir_levels || strcmp(level_name(depth), comp) != 0) {
          const int e = enter_dir(path, comp, depth, create_dirs);
          if (e != 0) return e;
        }
        ++depth;
      }
      path[i] = '/';
      start = i + 1;
    }
  }
  if (r == 2) return 2;
  strcpy(filename, path);
  out_levels = depth;
  return 0;
}

int mapname_output_dir(const char** leaf) {
  const char* slash = strrchr(filename, '/');
  *leaf = slash ? slash + 1 : filename;
  if (jflag || dir_base < 0) {
    *leaf = filename;
    return AT_FDCWD;
  }
  // The chain still holds every level of that path: no member was mapped since.
  return out_levels <= dir_levels ? parent_fd(out_levels) : -1;
}

namespace {

enum MatchResult { kMatch, kPatternEnd, kNameEnd, kNoSet, kNoLiteral, kMalformed };

MatchResult match_star(const char* p, const char* n);

MatchResult match_pattern(const char* p, const char* n) {
  bool fold = pInfo && pInfo->fold_case;
  for (;; ++p, ++n) {
    if (*p == '\0') return *n == '\0' ? kMatch : kPatternEnd;
    if (*n == '\0') return (p[0] == '*' && p[1] == '\0') ? kMatch : kNameEnd;
    switch (*p) {
      case '?':
        continue;
      case '*':
        return match_star(p + 1, n);
      case '[': {
        ++p;
        bool negate = false;
        if (*p == '!' || *p == '^') {
          negate = true;
          ++p;
        }
        if (*p == ']') return kMalformed;
        signed char c = static_cast<signed char>(*n);
        bool found = false;
        while (*p != ']') {
          if (*p == '\0') return kMalformed;
          if (*p == '\\' && *++p == '\0') return kMalformed;
          signed char lo = static_cast<signed char>(*p++);
          signed char hi = lo;
          if (*p == '-') {
            ++p;
            if (*p == ']' || *p == '\0') return kMalformed;
            if (*p == '\\' && *++p == '\0') return kMalformed;
            hi = static_cast<signed char>(*p++);
            if (hi < lo) {
              signed char t = lo;
              lo = hi;
              hi = t;
            }
          }
          if (c >= lo && c <= hi) {
            found = true;
            // Pass over the rest of the set.
            while (*p != ']') {
              if (*p == '\0') return kMalformed;
              if (*p == '\\' && *++p == '\0') return kMalformed;
              ++p;
            }
            break;
          }
        }
        if (found == negate) return kNoSet;
        continue;  // p is on the set's ']'
      }
      default: {
        char want = *p;
        if (fold && want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
        if (*n != want) return kNoLiteral;
        continue;
      }
    }
  }
}

MatchResult match_star(const char* p, const char* n) {
  for (; *p == '?' || *p == '*'; ++p) {
    if (*p == '?') {
      if (*n == '\0') return kNameEnd;
      ++n;
    }
  }
  if (*p == '\0') return kMatch;
  // The first character after a star is compared exactly, even when case is folded.
  for (; *n; ++n) {
    if (*n == *p || *p == '[') {
      MatchResult r = match_pattern(p, n);
      if (r == kMatch || r == kNameEnd || r == kMalformed) return r;
    }
  }
  return kNameEnd;
}

}  // namespace

int match(const char* name, const char* pattern) {
  return match_pattern(pattern, name) == kMatch ? 1 : 0;
}
