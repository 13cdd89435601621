#include "bootstrap/program_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using mxtest::MakeDirs;
using mxtest::TempDir;
using mxtest::WriteFile;

std::string Cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : "";
}

// Resolves name; "<fail>" when the call fails, in which case the buffer must be untouched.
std::string Resolve(const std::string& name, unsigned size = 1024) {
  char out[8192];
  std::memset(out, '#', sizeof out);
  out[sizeof out - 1] = '\0';
  if (__getFullPath(name.c_str(), out, size)) return out;
  for (size_t i = 0; i + 1 < sizeof out; ++i) {
    if (out[i] != '#') return "<fail, buffer written>";
  }
  return "<fail>";
}

class ProgramPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Cwd();
    char* real = realpath(tmp_.path().c_str(), nullptr);  // the test's oracle, not the code's
    base_ = real;
    std::free(real);
    MakeDirs(base_ + "/a/b");
    WriteFile(base_ + "/a/b/setup", "");
    ASSERT_EQ(symlink((base_ + "/a").c_str(), (base_ + "/la").c_str()), 0);
    ASSERT_EQ(symlink("b/setup", (base_ + "/a/lsetup").c_str()), 0);
    WriteFile(base_ + "/file", "");
  }
  void TearDown() override { ASSERT_EQ(chdir(saved_.c_str()), 0); }
  void Cd(const std::string& d) { ASSERT_EQ(chdir(d.c_str()), 0); }

  TempDir tmp_;
  std::string base_, saved_;
};

TEST_F(ProgramPathTest, ResolvesAgainstTheNamedDirectory) {
  Cd(base_ + "/a");
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"setup", base_ + "/a/setup"},  // bare name: no such file, no PATH search
      {"b/setup", base_ + "/a/b/setup"},
      {"./b/./setup", base_ + "/a/b/setup"},
      {"../a/b/../b/setup", base_ + "/a/b/setup"},
      {base_ + "/la/b/setup", base_ + "/a/b/setup"},  // links in the directory part go
      {base_ + "/a/lsetup", base_ + "/a/lsetup"},     // the last component is not resolved
      {"b", base_ + "/a/b"},                          // a directory is resolved whole
      {base_ + "/la", base_ + "/a"},
      {"b/", base_ + "/a/b/"},                        // a trailing slash stays, once
      {".", base_ + "/a"},
      {"/setup", "/setup"},
      {"/", "/"},
      {"/nonexistent-name", "/nonexistent-name"},
      {"nodir/setup", "<fail>"},
      {base_ + "/file/setup", "<fail>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Resolve(c.name), c.expected) << c.name;
  EXPECT_EQ(Cwd(), base_ + "/a");  // the walk never changes directory
  Cd("/");
  EXPECT_EQ(Resolve("setup"), "/setup");
}

TEST_F(ProgramPathTest, NamesMountPointsByDeviceAndInode) {
  // /proc, /dev and /dev/shm are other file systems than their parents.
  struct stat root, proc, dev;
  ASSERT_EQ(stat("/", &root), 0);
  ASSERT_EQ(stat("/proc", &proc), 0);
  ASSERT_EQ(stat("/dev", &dev), 0);
  ASSERT_NE(proc.st_dev, root.st_dev);
  ASSERT_NE(dev.st_dev, root.st_dev);
  EXPECT_EQ(Resolve("/proc/sys/kernel/setup"), "/proc/sys/kernel/setup");
  EXPECT_EQ(Resolve("/proc/sys/../sys/kernel"), "/proc/sys/kernel");
  EXPECT_EQ(Resolve("/dev/setup"), "/dev/setup");
  Cd("/proc/sys");
  EXPECT_EQ(Resolve("../self/../sys/setup"), "/proc/sys/setup");
  // A link to a mount point in the directory part.
  ASSERT_EQ(symlink("/proc", (base_ + "/lproc").c_str()), 0);
  EXPECT_EQ(Resolve(base_ + "/lproc/sys/x"), "/proc/sys/x");
}

TEST_F(ProgramPathTest, ResultMustFitTheBuffer) {
  std::string prefix = base_ + "/";
  ASSERT_LT(prefix.size(), 1000u);
  std::string fits = prefix + std::string(1023 - prefix.size(), 's');
  std::string too_long = prefix + std::string(1024 - prefix.size(), 's');
  EXPECT_EQ(Resolve(fits), fits);
  EXPECT_EQ(Resolve(too_long), "<fail>");
  EXPECT_EQ(Resolve(base_ + "/a/b/setup", static_cast<unsigned>(base_.size() + 10)), "<fail>");
  EXPECT_EQ(Resolve(base_ + "/a/b/setup", static_cast<unsigned>(base_.size() + 11)), base_ + "/a/b/setup");
}

TEST_F(ProgramPathTest, TreeDeeperThanTheWorkAreaFails) {
  // 25 levels of 200-character names: the collected names outgrow 4,096 bytes.
  std::string level(200, 'd');
  Cd(base_);
  int depth = 0;
  for (; depth < 25; ++depth) {
    ASSERT_EQ(mkdir(level.c_str(), 0755), 0);
    Cd(level);
  }
  EXPECT_EQ(Resolve("setup", 8192), "<fail>");
  for (; depth > 0; --depth) {
    Cd("..");
    ASSERT_EQ(rmdir(level.c_str()), 0);
  }
}

}  // namespace
