// Whole-program runs of mxunzip on archives of deep trees: the directories on the way are made
// once and remembered, so the system calls grow with the members, not with the members times
// their depth (counted with strace); every file lands where its name says, also with few file
// descriptors to spare; and a component that an earlier member made a link is never followed,
// however deep it lies and whatever the engine remembers.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"

namespace {

using mxtest::Exists;
using mxtest::MakeDirs;
using mxtest::ProcessOptions;
using mxtest::ProcessResult;
using mxtest::TempDir;

std::string Levels(const std::string& name, int depth) {
  std::string path;
  for (int i = 0; i < depth; ++i) path += name + "/";
  return path;
}

class DeepTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = mxtest::Physical(t_.path());
    out_ = root_ + "/out";
    MakeDirs(out_);
  }

  // mxunzip -qq -o ARCHIVE in out_, optionally under `wrapper` (strace) or a descriptor limit.
  ProcessResult Unzip(const mxtest::ZipArchive& zip, std::vector<std::string> wrapper = {},
                      void (*before)(void*) = nullptr) {
    mxtest::WriteZip(root_ + "/t.zip", zip);
    ProcessOptions o;
    o.argv = wrapper;
    o.argv.push_back(mxtest::BinPath("mxunzip"));
    for (const char* a : {"-qq", "-o"}) o.argv.push_back(a);
    o.argv.push_back(root_ + "/t.zip");
    o.path = o.argv[0];
    o.cwd = out_;
    o.before_exec = before;
    o.timeout_seconds = 120;
    return RunProcess(o);
  }

  TempDir t_;
  std::string root_, out_;
};

// The calls of strace -c's table whose names are in `names`, summed.
long CallsOf(const std::string& table, const std::vector<std::string>& names) {
  long sum = 0;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // "% time  seconds  usecs/call  calls  [errors]  syscall"
    if (f.size() < 5) continue;
    for (const std::string& n : names) {
      if (f.back() == n) sum += std::atol(f[3].c_str());
    }
  }
  return sum;
}

// 2,000 empty members in one directory 500 levels deep: each path is looked up once when its
// directories are made, not once for every prefix of every member (which was a million calls).
TEST_F(DeepTree, DirectoriesAreMadeOnceAndRemembered) {
  const int kDepth = 500;
  const int kMembers = 2000;
  const std::string dir = Levels("d", kDepth);
  mxtest::ZipArchive zip;
  for (int i = 0; i < kMembers; ++i) zip.Add(dir + "f" + std::to_string(i), "");
  const std::string table = root_ + "/strace.txt";
  ProcessResult r = Unzip(zip, {"/usr/bin/strace", "-f", "-c", "-o", table});
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < kMembers; i += 97) {
    EXPECT_TRUE(Exists(out_ + "/" + dir + "f" + std::to_string(i))) << i;
  }
  EXPECT_TRUE(Exists(out_ + "/" + dir + "f" + std::to_string(kMembers - 1)));
  const std::string calls = mxtest::ReadFile(table);
  const long path_calls =
      CallsOf(calls, {"stat", "lstat", "stat64", "lstat64", "newfstatat", "fstatat64", "statx",
                      "open", "openat", "mkdir", "mkdirat", "access", "faccessat", "readlink",
                      "readlinkat"});
  EXPECT_GT(path_calls, kMembers) << calls;  // each member's file is made and timed by name
  EXPECT_LT(path_calls, 10L * kMembers + 4L * kDepth) << calls;
}

// Where the remembered directories change: members that go back up and down a deep branch and
// across to another; the same with only 16 descriptors allowed. Every file lands.
TEST_F(DeepTree, EveryMemberLandsWhereverItLiesAndWithFewDescriptors) {
  const int kDepth = 300;
  mxtest::ZipArchive zip;
  std::vector<std::string> files;
  for (int k = 0; k < 60; ++k) {
    files.push_back("A/" + Levels("d", kDepth) + "x" + std::to_string(k));
    files.push_back("A/" + Levels("d", (k * 37) % kDepth) + "e" + std::to_string(k) + "/y");
    files.push_back("B/" + Levels("b", (k * 53) % kDepth) + "z" + std::to_string(k));
  }
  for (const std::string& f : files) zip.Add(f, "data of " + f);
  struct Case {
    const char* what;
    void (*before)(void*);
  } cases[] = {
      {"descriptors as usual", nullptr},
      {"16 descriptors",
       [](void*) {
         struct rlimit lim = {16, 16};
         setrlimit(RLIMIT_NOFILE, &lim);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mxtest::RemoveTree(out_);
    MakeDirs(out_);
    ProcessResult r = Unzip(zip, {}, c.before);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& f : files) {
      ASSERT_TRUE(Exists(out_ + "/" + f)) << f;
      EXPECT_EQ(mxtest::ReadFile(out_ + "/" + f), "data of " + f);
    }
  }
}

// A link that an earlier member made is never a directory on the way, deep or shallow, right
// after the engine has been in the directory that holds it; the members beside it still land.
TEST_F(DeepTree, ALinkAnEarlierMemberMadeIsNeverFollowed) {
  const std::string outside = root_ + "/outside";
  MakeDirs(outside);
  const std::string deep = "a/" + Levels("d", 200);
  mxtest::ZipArchive zip;
  zip.Add("a/b/f1", "one");
  zip.Add("a/c", outside).UnixMode(0120777);
  zip.Add("a/c/x", "through an absolute link");
  zip.Add("a/b/f2", "two");
  zip.Add(deep + "f3", "three");
  zip.Add(deep + "k", "../../../../outside").UnixMode(0120777);
  zip.Add(deep + "k/z", "through a relative link");
  zip.Add(deep + "f4", "four");
  ProcessResult r = Unzip(zip);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err,
            "mapname:  a/c exists but is not a directorymapame:  unable to process [a/c/x]"
            "mapname:  " + deep + "k exists but is not a directorymapame:  unable to process [" +
                deep + "k/z]\nmxunzip: " + root_ + "/t.zip: result 2, the archive is damaged\n");
  EXPECT_EQ(mxtest::Run({"/bin/ls", "-A", outside}).out, "");
  const std::vector<std::string> landed = {"a/b/f1", "a/b/f2", deep + "f3", deep + "f4"};
  for (const std::string& f : landed) {
    EXPECT_TRUE(Exists(out_ + "/" + f)) << f;
  }
  struct stat st;
  ASSERT_EQ(lstat((out_ + "/" + deep + "k").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
