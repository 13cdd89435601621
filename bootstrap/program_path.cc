#include "bootstrap/program_path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kCollectedMax = 4096;  // work area of the collected names

struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator!=(const Identity& o) const { return dev != o.dev || ino != o.ino; }
};

bool IdentityOf(const std::string& path, Identity* id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

// The longest walk path we accept: the system's limit for paths under the directory part.
size_t WalkLimit(const std::string& dir) {
  long max = pathconf(dir.empty() ? "/" : dir.c_str(), _PC_PATH_MAX);
  return max > 0 ? static_cast<size_t>(max) : 4096;
}

}  // namespace

bool __getFullPath(const char* name, char* out, unsigned size) {
  std::string copy(name);
  if (copy.empty()) return false;  // names no file at all
  std::string dir, tail;
  struct stat st;
  size_t slash = copy.rfind('/');
  if (!copy.empty() && copy.back() != '/' && stat(copy.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    dir = copy;
  } else if (slash != std::string::npos) {
    dir = copy.substr(0, slash);  // empty: the root
    tail = copy.substr(slash + 1) + "/";
  } else {
    dir = ".";
    tail = copy + "/";
  }
  if (!dir.empty() && (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) return false;

  Identity root, current, parent;
  if (!IdentityOf("/", &root)) return false;
  std::string walk = dir + "/.";
  if (!IdentityOf(walk, &current)) return false;
  walk += ".";
  const size_t walk_limit = WalkLimit(dir);

  // Names are collected innermost first, each followed by "/": tail + dir + "/" + parent + "/" ...
  std::string collected = tail;
  while (current != root) {
    if (walk.size() > walk_limit || collected.size() > kCollectedMax) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(walk.c_str()), closedir);
    if (!listing || !IdentityOf(walk, &parent)) return false;
    const bool mount_point = parent.dev != current.dev;
    const dirent* match = nullptr;
    while (const dirent* e = readdir(listing.get())) {
      if (!mount_point) {
        if (e->d_ino == current.ino) { match = e; break; }
        continue;
      }
      // A mount point's entry in its parent carries the inode of the directory beneath it, so
      // each entry is looked at through the file system. lstat, so that a link to the mount
      // point is not taken for the directory itself.
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      struct stat es;
      if (lstat((walk + "/" + e->d_name).c_str(), &es) == 0 && es.st_dev == current.dev &&
          es.st_ino == current.ino) {
        match = e;
        break;
      }
    }
    if (!match) return false;
    collected += match->d_name;
    collected += '/';
    listing.reset();
    if (!IdentityOf(walk, &current)) return false;
    walk += "/..";
  }
  if (collected.size() > kCollectedMax || collected.size() >= size) return false;

  // Write the pieces between the slashes in reverse order; the trailing "/" of the collected
  // names becomes the leading "/" of the result.
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t at; (at = collected.find('/', from)) != std::string::npos; from = at + 1)
    pieces.push_back(collected.substr(from, at - from));
  pieces.push_back(collected.substr(from));
  std::string result;
  for (size_t i = pieces.size(); i-- > 0;) {
    result += pieces[i];
    if (i > 0) result += '/';
  }
  std::memcpy(out, result.c_str(), result.size() + 1);
  return true;
}
