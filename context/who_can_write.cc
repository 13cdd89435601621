#include "context/who_can_write.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "context/context.h"

namespace {

// The trusted users, once taken.
std::vector<uid_t> gTrusted;
bool gTrustedTaken = false;

void AddTrusted(uid_t uid) {
  for (uid_t u : gTrusted) {
    if (u == uid) return;
  }
  gTrusted.push_back(uid);
}

void TakeTrustedUsers() {
  gTrusted.clear();
  AddTrusted(0);
  AddTrusted(getuid());
  AddTrusted(geteuid());
  if (getuid() == 0) {
    // sudo names the user who asked for the run; root may be running it on their behalf.
    if (const char* sudo = std::getenv("SUDO_UID")) {
      char* end = nullptr;
      errno = 0;
      const unsigned long n = std::strtoul(sudo, &end, 10);
      if (errno == 0 && end != sudo && *end == '\0' && sudo[0] >= '0' && sudo[0] <= '9' &&
          n < static_cast<unsigned long>(static_cast<uid_t>(-1))) {
        AddTrusted(static_cast<uid_t>(n));
      }
    }
  }
  struct stat st;
  if (stat(gszProgramDir[0] ? gszProgramDir : "/", &st) == 0) AddTrusted(st.st_uid);
  if (gszProgramPath[0] && stat(gszProgramPath, &st) == 0) AddTrusted(st.st_uid);
  gTrustedTaken = true;
}

// True when gid is the private group of a trusted user: a group of that user's name whose only
// member, listed or by primary group, is that user.
bool IsPrivateGroupOfTrusted(gid_t gid) {
  const group* gr = getgrgid(gid);
  if (!gr || !gr->gr_name) return false;
  const std::string name = gr->gr_name;
  std::vector<std::string> members;
  for (char** m = gr->gr_mem; m && *m; ++m) members.push_back(*m);
  std::string owner;
  for (uid_t uid : gTrusted) {
    const passwd* pw = getpwuid(uid);
    if (pw && pw->pw_name && name == pw->pw_name) {
      owner = pw->pw_name;
      break;
    }
  }
  if (owner.empty()) return false;
  for (const std::string& m : members) {
    if (m != owner) return false;
  }
  // Members by primary group appear in no member list.
  bool alone = true;
  setpwent();
  while (const passwd* pw = getpwent()) {
    if (pw->pw_gid == gid && pw->pw_name && owner != pw->pw_name) {
      alone = false;
      break;
    }
  }
  endpwent();
  return alone;
}

// A group whose members may write: shared unless it is a trusted user's own.
bool GroupIsShared(gid_t gid) { return !IsPrivateGroupOfTrusted(gid); }

uint32_t Le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
uint32_t Le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The access ACL of path as the kernel stores it ("system.posix_acl_access": a 4-byte version, 2,
// then entries of tag 2 bytes, permissions 2 bytes, id 4 bytes, all little-endian).
// 1: an ACL grants write to a user or group not trusted; 0: it does not; -1: no extended ACL (the
// mode bits tell).
int AclGrantsWriteToOthers(const char* path, const struct stat& st) {
  unsigned char buf[4096];
  const ssize_t n = getxattr(path, "system.posix_acl_access", buf, sizeof buf);
  if (n < 0) {
    // An ACL too large for the buffer grants something to many: count it as shared.
    return errno == ERANGE ? 1 : -1;
  }
  if (n < 4 || Le32(buf) != 2 || (n - 4) % 8 != 0) return -1;
  enum { kUserObj = 1, kUser = 2, kGroupObj = 4, kGroup = 8, kMask = 0x10, kOther = 0x20 };
  uint32_t mask = 7;
  for (ssize_t at = 4; at < n; at += 8) {
    if (Le16(buf + at) == kMask) mask = Le16(buf + at + 2);
  }
  for (ssize_t at = 4; at < n; at += 8) {
    const uint32_t tag = Le16(buf + at);
    const uint32_t perm = Le16(buf + at + 2);
    const uint32_t id = Le32(buf + at + 4);
    if (tag == kOther) {
      if (perm & 2) return 1;
      continue;
    }
    if (tag == kUserObj || tag == kMask) continue;  // the owner is judged by itself
    if (!(perm & mask & 2)) continue;
    if (tag == kUser && !IsTrustedUser(static_cast<uid_t>(id))) return 1;
    if (tag == kGroupObj && GroupIsShared(st.st_gid)) return 1;
    if (tag == kGroup && GroupIsShared(static_cast<gid_t>(id))) return 1;
  }
  return 0;
}

// OthersCanWrite for what stands at path with the status st.
bool StatOthersCanWrite(const char* path, const struct stat& st) {
  struct statvfs vfs;
  if (statvfs(path, &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) return false;
  if (!IsTrustedUser(st.st_uid)) return true;
  const int acl = AclGrantsWriteToOthers(path, st);
  if (acl >= 0) return acl == 1;
  if (st.st_mode & S_IWOTH) return true;
  return (st.st_mode & S_IWGRP) && GroupIsShared(st.st_gid);
}

// True when name is one of the set's own files beside the program (see the header).
bool IsSetFileName(const char* name, bool container_form, const std::string& volume_base) {
  if (container_form) {
    // NAME-NNN.bin: the volume files of a container cut into pieces.
    const size_t base = volume_base.size();
    const size_t len = std::strlen(name);
    if (len < base + 6 || std::strncmp(name, volume_base.c_str(), base) != 0 || name[base] != '-' ||
        std::strcmp(name + len - 4, ".bin") != 0) {
      return false;
    }
    for (size_t i = base + 1; i < len - 4; ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
  }
  return std::strncmp(name, "f0_", 3) == 0 || std::strncmp(name, "f_", 2) == 0 ||
         std::strcmp(name, "patch.inf") == 0 || std::strcmp(name, "setup.ins") == 0;
}

bool CopyOut(const std::string& text, char* out, size_t size) {
  if (size == 0) return false;
  std::snprintf(out, size, "%s", text.c_str());
  return true;
}

}  // namespace

bool IsTrustedUser(uid_t uid) {
  if (!gTrustedTaken) TakeTrustedUsers();
  for (uid_t u : gTrusted) {
    if (u == uid) return true;
  }
  return false;
}

void ResetTrustedUsers() {
  gTrusted.clear();
  gTrustedTaken = false;
}

bool OthersCanWrite(const char* path) {
  if (!gTrustedTaken) TakeTrustedUsers();
  struct stat st;
  if (stat(path, &st) != 0) return false;
  return StatOthersCanWrite(path, st);
}

int FindSetPartOthersCanWrite(bool container_form, char* out, size_t size) {
  const std::string dir = gszProgramDir[0] ? gszProgramDir : "/";
  if (OthersCanWrite(dir.c_str())) {
    CopyOut(dir, out, size);
    return 1;
  }
  if (OthersCanWrite(gszProgramPath)) {
    CopyOut(gszProgramPath, out, size);
    return 2;
  }
  const char* slash = std::strrchr(gszProgramPath, '/');
  std::string base = slash ? slash + 1 : gszProgramPath;
  const size_t dash = base.rfind('-');
  if (dash != std::string::npos) base.resize(dash);
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  int found = 0;
  while (const dirent* e = readdir(d)) {
    if (!IsSetFileName(e->d_name, container_form, base)) continue;
    const std::string path = (gszProgramDir[0] ? dir : std::string()) + "/" + e->d_name;
    if (OthersCanWrite(path.c_str())) {
      CopyOut(path, out, size);
      found = 2;
      break;
    }
  }
  closedir(d);
  return found;
}

void RefuseSetOthersCanWrite(bool container_form) {
  char part[MX_PATH_BUF + 256];
  const int found = FindSetPartOthersCanWrite(container_form, part, sizeof part);
  if (found == 0) return;
  std::fprintf(stderr,
               found == 1 ? "%s: the directory %s can be written by other users; move the set "
                            "into a directory of your own\n"
                          : "%s: the file %s can be written by other users; move the set into a "
                            "directory of your own\n",
               gpProgramName, part);
  std::fflush(nullptr);
  std::exit(-1);
}

TempPathVerdict CheckTempPath(const char* dir) {
  if (!dir || dir[0] != '/') return kTempPathIncomplete;
  if (!gTrustedTaken) TakeTrustedUsers();
  std::deque<std::string> pending;
  auto push_front_parts = [&pending](const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
      size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      if (end > at) parts.push_back(path.substr(at, end - at));
      at = end + 1;
    }
    for (size_t i = parts.size(); i > 0; --i) pending.push_front(parts[i - 1]);
  };
  push_front_parts(dir);
  // The directory reached so far, physically (no links, no dots); its status in cur_st.
  std::string cur = "/";
  struct stat cur_st;
  if (stat(cur.c_str(), &cur_st) != 0) return kTempPathIncomplete;
  int links = 0;
  while (!pending.empty()) {
    const std::string part = pending.front();
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      const size_t slash = cur.rfind('/');
      cur.resize(slash == 0 ? 1 : slash);
      if (stat(cur.c_str(), &cur_st) != 0) return kTempPathIncomplete;
      continue;
    }
    const std::string next = (cur == "/" ? "" : cur) + "/" + part;
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) return kTempPathIncomplete;
    // Whoever can rearrange the holding directory decides what this part is, unless the sticky
    // bit keeps them to their own entries and this one is a trusted user's.
    if (StatOthersCanWrite(cur.c_str(), cur_st) &&
        (!(cur_st.st_mode & S_ISVTX) || !IsTrustedUser(st.st_uid))) {
      return kTempPathUnsafe;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return kTempPathIncomplete;
      char target[PATH_MAX];
      const ssize_t n = readlink(next.c_str(), target, sizeof target);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return kTempPathIncomplete;
      const std::string to(target, static_cast<size_t>(n));
      push_front_parts(to);
      if (to[0] == '/') {
        cur = "/";
        if (stat(cur.c_str(), &cur_st) != 0) return kTempPathIncomplete;
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return kTempPathIncomplete;
    cur = next;
    cur_st = st;
  }
  // What is made in the last directory is this run's own: sticky is enough there.
  if (StatOthersCanWrite(cur.c_str(), cur_st) && !(cur_st.st_mode & S_ISVTX)) {
    return kTempPathUnsafe;
  }
  return kTempPathSafe;
}
