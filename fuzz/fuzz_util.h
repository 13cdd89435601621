// Shared pieces of the fuzz harnesses: a private scratch directory per process, whole-file
// writes, a tree walk that never follows links, and a minimal ZIP writer for wrapping raw
// member data.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace mxfuzz {

// Aborts with a message: libFuzzer reports the input that led here.
[[noreturn]] inline void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz invariant broken: %s %s\n", what, detail.c_str());
  std::abort();
}

// Removes a tree without following a link.
inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}
inline void RemoveTree(const std::string& path) {
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}
// A fresh scratch directory, made once per process and removed at exit.
inline const std::string& Scratch() {
  static mxtest::TempDir dir;
  return dir.path();
}

inline void WriteAll(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Fail("open for writing", path);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) Fail("write", path);
    done += static_cast<size_t>(n);
  }
  close(fd);
}

inline void MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0) Fail("mkdir", path);
}

// Names directly in dir (without "." and ".."), sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Aborts unless dir holds exactly the expected names.
inline void ExpectOnly(const std::string& dir, std::vector<std::string> expected) {
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> got = Names(dir);
  if (got != expected) {
    std::string list;
    for (const std::string& n : got) list += "[" + n + "]";
    Fail("unexpected entries in", dir + ": " + list);
  }
}

inline void Put16(std::string* s, uint32_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void Put32(std::string* s, uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}

// One member with the given method, flags, sizes and CRC around `packed`, as a whole archive.
inline std::string OneMemberZip(const std::string& name, uint16_t method, uint16_t flags,
                                const std::string& packed, uint32_t ucsize, uint32_t crc) {
  // The fields the local and the central header share, from the version needed on: version
  // 2.0, the flags, the method, 12:00:00 on 1 January 2000, CRC, sizes, name length, no extra.
  auto shared_fields = [&](std::string* h) {
    Put16(h, 20);
    Put16(h, flags);
    Put16(h, method);
    Put16(h, 0x6000);
    Put16(h, 0x2821);
    Put32(h, crc);
    Put32(h, static_cast<uint32_t>(packed.size()));
    Put32(h, ucsize);
    Put16(h, static_cast<uint32_t>(name.size()));
    Put16(h, 0);
  };
  std::string z;
  Put32(&z, 0x04034b50);
  shared_fields(&z);
  z += name;
  z += packed;
  const uint32_t cd = static_cast<uint32_t>(z.size());
  Put32(&z, 0x02014b50);
  Put16(&z, (3u << 8) | 20);  // made on Unix
  shared_fields(&z);
  Put16(&z, 0);
  Put16(&z, 0);
  Put16(&z, 0);
  Put32(&z, 0100644u << 16);
  Put32(&z, 0);
  z += name;
  const uint32_t cd_size = static_cast<uint32_t>(z.size()) - cd;
  Put32(&z, 0x06054b50);
  Put16(&z, 0);
  Put16(&z, 0);
  Put16(&z, 1);
  Put16(&z, 1);
  Put32(&z, cd_size);
  Put32(&z, cd);
  Put16(&z, 0);
  return z;
}

// The directory the fuzzer was started in: a harness that moves returns here after each input,
// so that the fuzzer's own relative paths (corpus, artifacts) keep working.
inline const std::string& StartDir() {
  static std::string* dir = [] {
    char buf[4096];
    return new std::string(getcwd(buf, sizeof buf) ? buf : "/");
  }();
  return *dir;
}
inline void BackToStart() {
  if (chdir(StartDir().c_str()) != 0) Fail("chdir", StartDir());
}

// Standard input from /dev/null: a question of the engine finds the end of input at once.
inline void QuietStdin() {
  int fd = open("/dev/null", O_RDONLY);
  if (fd >= 0) {
    dup2(fd, 0);
    close(fd);
  }
}

}  // namespace mxfuzz
