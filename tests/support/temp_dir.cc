/*
 * Creates scratch directories, deletes trees and reads or writes whole files for tests. The
 * TempDir constructor picks a base directory, has mkdtemp make a uniquely named directory in it
 * and keeps that name in path_, which the destructor hands to RemoveTree. Failed steps that go
 * through Die print the errno text and abort, so callers get no error value to test.
 */
#include "tests/support/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mxtest {

namespace {
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "test support: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}
}  // namespace

namespace {
// Whether a user who is neither owner nor in the group can search every directory of `path`.
bool SearchableByOthers(const std::string& path) {
  std::string physical = Physical(path);
  for (size_t end = 1; end <= physical.size(); ++end) {
    // A prefix is tested where a slash follows it or the path ends: "/var/tmp" gives "/var" at end
    // 4 and "/var/tmp" at end 8.
    if (end != physical.size() && physical[end] != '/') continue;
    struct stat st;
    if (stat(physical.substr(0, end).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_mode & S_IXOTH) == 0) {
      return false;
    }
  }
  return true;
}
}  // namespace

TempDir::TempDir(Reach reach) {
  const char* env = std::getenv("TMPDIR");
  std::string base = env && *env ? env : P_tmpdir;
  if (reach == kEveryone && !SearchableByOthers(base)) base = P_tmpdir;
  std::string tmpl = base + "/mxtest.XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable copy ending in NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) Die("mkdtemp " + tmpl);
  path_ = buf.data();
}

TempDir::~TempDir() { RemoveTree(path_); }

void RemoveTree(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link to a directory is itself unlinked and its target left
  // alone.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      // Names are gathered and the stream closed before recursing, so a deep tree holds one
      // directory stream open at a time.
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      }
      closedir(d);
      for (const auto& n : names) RemoveTree(path + "/" + n);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void WriteFile(const std::string& path, const std::string& bytes, int mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) Die("open " + path);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) Die("write " + path);
    done += static_cast<size_t>(n);
  }
  close(fd);
  // The umask can narrow the mode given to open, and an existing file keeps its old mode; chmod
  // sets it exactly.
  chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) Die("open " + path);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    // Parents come first: "a/b" makes "a" at i = 1, then "a/b" at i = 3.
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) Die("mkdir " + part);
    }
  }
}

std::string Physical(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  std::string s = r ? r : p;
  std::free(r);
  return s;
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace mxtest
