#include "staging/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using mxtest::Exists;
using mxtest::MakeDirs;
using mxtest::TempDir;
using mxtest::WriteFile;

int OpenDir(const std::string& path) { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Counts the entries of a directory other than "." and "..".
int EntryCount(const std::string& path) {
  int count = 0;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++count;
    }
    closedir(d);
  }
  return count;
}

TEST(RemoveTreeTest, TakesTheWholeTreeAndNothingThatALinkPointsTo) {
  TempDir t;
  const std::string top = t / "top";
  const std::string outside = t / "outside";
  MakeDirs(outside);
  WriteFile(outside + "/keep", "keep");
  // A chain deeper than any extraction makes (paths of 1,023 bytes give 512 levels), with a file,
  // a link to the outside directory and a link to an outside file at every level, and levels
  // with more entries than one listing holds.
  std::string dir = top;
  MakeDirs(dir);
  for (int level = 0; level < 600; ++level) {
    WriteFile(dir + "/f", "x");
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/to-dir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (dir + "/to-file").c_str()), 0);
    if (level % 200 == 0) {
      for (int i = 0; i < 300; ++i) WriteFile(dir + "/file-with-a-long-name-" + std::to_string(i), "");
      MakeDirs(dir + "/empty/deeper");
    }
    dir += "/d";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << level;
  }
  const int fd = OpenDir(top);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(RemoveTreeBelow(fd));
  EXPECT_EQ(EntryCount(top), 0);
  // The descriptor is the caller's: still open, on the directory that stays.
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  close(fd);
  EXPECT_EQ(mxtest::ReadFile(outside + "/keep"), "keep");
}

TEST(RemoveTreeTest, WhatCannotBeRemovedStaysAndTheRestGoes) {
  // An unprivileged user empties a tree in which a directory of root's holds a file: that
  // directory and its file stay, the rest goes, and the removal ends saying so. (Root ignores
  // permissions, so the removal runs in a child that has dropped to nobody.)
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
  TempDir t(TempDir::kEveryone);
  const std::string top = t / "top";
  MakeDirs(top + "/a/roots");
  MakeDirs(top + "/b/c");
  WriteFile(top + "/a/roots/file", "x");
  WriteFile(top + "/a/mine", "x");
  WriteFile(top + "/b/c/mine", "x");
  WriteFile(top + "/z", "x");
  for (const char* p : {"", "/a", "/b", "/b/c", "/a/mine", "/b/c/mine", "/z"}) {
    ASSERT_EQ(chown((top + p).c_str(), 65534, 65534), 0) << p;
  }
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const int fd = OpenDir(top);
    if (fd < 0) _exit(4);
    _exit(RemoveTreeBelow(fd) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the removal must say that something stayed";
  EXPECT_TRUE(Exists(top + "/a/roots/file"));
  for (const char* gone : {"/a/mine", "/b", "/z"}) EXPECT_FALSE(Exists(top + gone)) << gone;
}

TEST(RemoveTreeTest, NeverEmptiesAFileSystemMountedBelow) {
  TempDir t;
  const std::string top = t / "top";
  MakeDirs(top + "/mnt");
  WriteFile(top + "/f", "x");
  if (mount("tmpfs", (top + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "this machine does not allow mounting a file system: " << std::strerror(errno);
  }
  WriteFile(top + "/mnt/other", "x");
  const int fd = OpenDir(top);
  ASSERT_GE(fd, 0);
  const bool empty = RemoveTreeBelow(fd);
  close(fd);
  const bool kept = Exists(top + "/mnt/other");
  const bool file_gone = !Exists(top + "/f");
  umount((top + "/mnt").c_str());
  EXPECT_FALSE(empty);
  EXPECT_TRUE(kept);
  EXPECT_TRUE(file_gone);
}

}  // namespace
