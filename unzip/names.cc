// Member names: turning a stored name into an output path, and matching names with a file spec.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "unzip/engine.h"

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

int mapname(int create_dirs) {
  char path[sizeof filename];
  // The whole name is judged before anything is made, so a refused name leaves no directory.
  int r = map_member_path(filename, jflag, path);
  if (r == 3) {
    fprintf(stderr, "mapname:  conversion of [%s] failed", filename);
    return 3;
  }
  if (!jflag) {
    // Every directory on the way: each prefix of the path that ends before a '/'.
    for (size_t i = 0; path[i] != '\0'; ++i) {
      if (path[i] != '/') continue;
      path[i] = '\0';
      // lstat, not stat: a directory reached through a symbolic link could lie anywhere, so a
      // link counts as something that is not a directory.
      int missing = lstat(path, &statbuf) != 0;
      if (missing && !create_dirs) return 2;
      if (missing && mkdir(path, 0777) != 0) {
        perror(path);
        fprintf(stderr, "mapame:  unable to process [%s]", filename);
        return 3;
      }
      if (!missing && !S_ISDIR(statbuf.st_mode)) {
        fprintf(stderr, "mapname:  %s exists but is not a directory", path);
        fprintf(stderr, "mapame:  unable to process [%s]", filename);
        return 3;
      }
      path[i] = '/';
    }
  }
  if (r == 2) return 2;
  strcpy(filename, path);
  return 0;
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
