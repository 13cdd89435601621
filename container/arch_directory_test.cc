#include "container/arch_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "container/container_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using mxtest::BuildStream;
using mxtest::FakeProgram;
using mxtest::Member;
using mxtest::Pattern;
using mxtest::RawDirectory;
using mxtest::RawEntry;
using mxtest::ReadFile;
using mxtest::TempDir;
using mxtest::WriteFile;

// A record on the heap (it is large) that is released however the test ends.
struct Record {
  std::unique_ptr<ArchDirectory> dir{new ArchDirectory};
  Record() {
    ArchDirectory_ResetModule();
    ArchDirectory_Init(dir.get());
  }
  ~Record() { ArchDirectory_Deinit(dir.get()); }
  ArchDirectory* operator->() { return dir.get(); }
  ArchDirectory* get() { return dir.get(); }
};

// Writes `stream` cut into volumes of `volume_size` bytes: base-000.bin, base-001.bin, ...
std::vector<std::string> WriteVolumes(const std::string& dir, const std::string& base,
                                      const std::string& stream, size_t volume_size) {
  std::vector<std::string> paths;
  for (size_t start = 0, v = 0; start < stream.size(); start += volume_size, ++v) {
    char suffix[16];
    snprintf(suffix, sizeof suffix, "-%03zu.bin", v);
    paths.push_back(dir + "/" + base + suffix);
    WriteFile(paths.back(), stream.substr(start, volume_size));
  }
  return paths;
}

struct ChildResult {
  int status = -1;
  std::string err;
};

// Runs `body` in a forked child whose standard error goes to a file; the child ends with 0 when
// `body` returns. For the module's fatal exits.
ChildResult RunInChild(const std::function<void()>& body) {
  TempDir tmp;
  std::string err_path = tmp / "stderr";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    body();
    fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ChildResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = ReadFile(err_path);
  return r;
}

const char kMissing[] =
    "\n\nerror: One or more files are missing! Please ensure that all necessary files are "
    "present.\n\n";

std::vector<Member> SampleMembers(const std::string& program) {
  return {{"setup", program},
          {"patch.inf", "[patch]\nfiles=1\n"},
          {"f0_001", Pattern(70000, 1)},
          {"empty", ""},
          {"f_0001", Pattern(33333, 2)},
          {"setup.ins", "script\n"}};
}

TEST(ArchDirectory, InitEmptiesTheRecord) {
  Record r;
  EXPECT_EQ(r->pFile, nullptr);
  EXPECT_EQ(r->pFindArchHdl, nullptr);
  EXPECT_EQ(r->cSeparator, '/');
  EXPECT_EQ(r->nFileSize, 0u);
  EXPECT_EQ(r->nDirOffset, 0u);
  EXPECT_EQ(r->nDataOffset, 0u);
  EXPECT_EQ(ArchDirectory_GetCount(r.get()), 0u);
  EXPECT_EQ(ArchDirectory_ExistsFile(r.get(), "setup"), nullptr);
}

TEST(ArchDirectory, OpensSingleVolumeAndCopiesEveryMember) {
  TempDir tmp;
  std::string program = FakeProgram(5000, 1200);
  std::vector<Member> members = SampleMembers(program);
  std::string stream = BuildStream(program, members);
  WriteFile(tmp / "setup", stream);

  Record r;
  ASSERT_EQ(ArchDirectory_SetArchFile(r.get(), (tmp / "setup").c_str()), 1);
  EXPECT_EQ(r->pFile, nullptr);  // closed between operations
  EXPECT_EQ(m_bNoJunk, 1);
  EXPECT_EQ(r->nFileSize, stream.size());
  EXPECT_EQ(r->nLeadWord, 1u);
  EXPECT_EQ(r->nDirOffset, 5000u);
  EXPECT_EQ(std::string(r->szPath), tmp.path() + "/");
  EXPECT_EQ(std::string(r->szName), "setup");
  ASSERT_EQ(ArchDirectory_GetCount(r.get()), members.size());
  ArchEntry** list = ArchDirectory_GetRawList(r.get());
  uint32_t expected_offset = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(std::string(list[i]->pName), members[i].name);
    EXPECT_EQ(list[i]->nOffset, expected_offset);
    EXPECT_EQ(list[i]->nSize, members[i].data.size());
    expected_offset += list[i]->nSize;
  }
  EXPECT_EQ(r->nDataOffset + expected_offset, stream.size());

  char name[MX_ARCH_NAME_BUF];
  EXPECT_EQ(std::string(ArchDirectory_GetArchFileName(r.get(), 0, name)), tmp / "setup");

  mxtest::MakeDirs(tmp / "out");
  for (const Member& m : members) {
    SCOPED_TRACE(m.name);
    ASSERT_EQ(ArchDirectory_GetFile(r.get(), m.name.c_str(), (tmp / "out").c_str()), 1);
    EXPECT_EQ(ReadFile(tmp / "out/" + m.name), m.data);
    EXPECT_EQ(r->pFile, nullptr);
  }
}

TEST(ArchDirectory, LookupIgnoresCaseAndKeepsTheStoredName) {
  TempDir tmp;
  std::string program = FakeProgram(3000, 10);
  // Two names differing only in case: only the first is ever found. (The packager refuses to
  // build this; a hand-made container may still hold it.)
  WriteFile(tmp / "setup", BuildStream(program, {{"setup", program},
                                                 {"patch.inf", "first"},
                                                 {"Patch.INF", "second"}}));
  Record r;
  ASSERT_EQ(ArchDirectory_SetArchFile(r.get(), (tmp / "setup").c_str()), 1);
  ArchEntry** list = ArchDirectory_GetRawList(r.get());
  EXPECT_EQ(ArchDirectory_ExistsFile(r.get(), "PATCH.INF"), list[1]);
  EXPECT_EQ(ArchDirectory_ExistsFile(r.get(), "Patch.INF"), list[1]);
  EXPECT_EQ(ArchDirectory_ExistsFile(r.get(), "patch.in"), nullptr);
  EXPECT_EQ(ArchDirectory_ExistsFile(r.get(), "patch.inf2"), nullptr);

  mxtest::MakeDirs(tmp / "out");
  ASSERT_EQ(ArchDirectory_GetFile(r.get(), "PATCH.INF", (tmp / "out").c_str()), 1);
  EXPECT_EQ(ReadFile(tmp / "out/patch.inf"), "first");
  EXPECT_FALSE(mxtest::Exists(tmp / "out/PATCH.INF"));
  EXPECT_FALSE(mxtest::Exists(tmp / "out/Patch.INF"));
}

TEST(ArchDirectory, GetFileFailures) {
  TempDir tmp;
  std::string program = FakeProgram(3000, 10);
  WriteFile(tmp / "setup", BuildStream(program, {{"setup", program}, {"a", "x"}}));
  Record r;
  ASSERT_EQ(ArchDirectory_SetArchFile(r.get(), (tmp / "setup").c_str()), 1);
  mxtest::MakeDirs(tmp / "out");
  // A name not in the directory: nothing is created.
  EXPECT_EQ(ArchDirectory_GetFile(r.get(), "b", (tmp / "out").c_str()), 0);
  EXPECT_FALSE(mxtest::Exists(tmp / "out/b"));
  // A target directory that does not exist, or that is a file.
  EXPECT_EQ(ArchDirectory_GetFile(r.get(), "a", (tmp / "nodir").c_str()), 0);
  EXPECT_EQ(ArchDirectory_GetFile(r.get(), "a", (tmp / "setup").c_str()), 0);
  // An output path of 255 characters or more is refused before anything is created.
  std::string deep = tmp.path();
  while (deep.size() < 260) deep += "/dddddddddddddddddddd";
  mxtest::MakeDirs(deep);
  EXPECT_EQ(ArchDirectory_GetFile(r.get(), "a", deep.c_str()), 0);
  EXPECT_FALSE(mxtest::Exists(deep + "/a"));
  // The container file gone: the output is created empty and stays (a volume that does not open).
  unlink((tmp / "setup").c_str());
  EXPECT_EQ(ArchDirectory_GetFile(r.get(), "a", (tmp / "out").c_str()), 0);
  EXPECT_EQ(ReadFile(tmp / "out/a"), "");
  EXPECT_EQ(r->pFile, nullptr);
}

// A full disk is a failed copy, not a success. The child may write no file beyond 50 bytes, so
// the member's 100 fail the way they would on a full file system.
TEST(ArchDirectory, WriteFailureFailsTheCopy) {
  TempDir tmp;
  std::string program = FakeProgram(3000, 10);
  WriteFile(tmp / "setup", BuildStream(program, {{"setup", program}, {"full", Pattern(100, 5)}}));
  Record r;
  ASSERT_EQ(ArchDirectory_SetArchFile(r.get(), (tmp / "setup").c_str()), 1);
  mxtest::MakeDirs(tmp / "out");
  ChildResult res = RunInChild([&] {
    struct rlimit limit = {50, 50};
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(97);
    const unsigned char copied = ArchDirectory_GetFile(r.get(), "full", (tmp / "out").c_str());
    _exit(copied == 0 && r->pFile == nullptr ? 0 : 1);
  });
  EXPECT_EQ(res.status, 0);
}

// A link already standing in the target directory under a member's name points out of it: it is
// not written through, and "setup" does not lend its target the runnable mode. The link goes and
// the member takes its name.
TEST(ArchDirectory, LinksInTheTargetAreNotFollowed) {
  TempDir tmp;
  std::string program = FakeProgram(3000, 10);
  WriteFile(tmp / "c", BuildStream(program, {{"setup", program}, {"a", "member"}}));
  Record r;
  ASSERT_EQ(ArchDirectory_SetArchFile(r.get(), (tmp / "c").c_str()), 1);
  WriteFile(tmp / "outside-a", "keep");
  WriteFile(tmp / "outside-setup", "keep");
  ASSERT_EQ(chmod((tmp / "outside-setup").c_str(), 0600), 0);
  mxtest::MakeDirs(tmp / "out");
  ASSERT_EQ(symlink((tmp / "outside-a").c_str(), (tmp / "out/a").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "outside-setup").c_str(), (tmp / "out/setup").c_str()), 0);

  EXPECT_EQ(ArchDirectory_GetFile(r.get(), "a", (tmp / "out").c_str()), 1);
  ASSERT_EQ(symlink((tmp / "outside-a").c_str(), (tmp / "out/a2").c_str()), 0);
  ASSERT_EQ(rename((tmp / "out/a2").c_str(), (tmp / "out/a").c_str()), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir((tmp / "out").c_str()), 0);
  const int result = ArchDirectory_ExtractAll(r.get(), nullptr);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadFile(tmp / "outside-a"), "keep");
  EXPECT_EQ(ReadFile(tmp / "outside-setup"), "keep");
  struct stat st;
  ASSERT_EQ(stat((tmp / "outside-setup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const char* name : {"a", "setup"}) {
    ASSERT_EQ(lstat((tmp / "out/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
  }
  EXPECT_EQ(ReadFile(tmp / "out/a"), "member");
  EXPECT_EQ(ReadFile(tmp / "out/setup"), program);
}

// Whatever stands at a member's name in the target (which may be a shared directory) goes, and
// the member is written into a new file of this user; a directory, and the container's own file,
// stay as they are and the copy fails. Nothing blocks on a named pipe.
TEST(ArchDirectory, WhatStandsAtAMembersNameIsReplacedByAFileOfOurOwn) {
  TempDir tmp;
  std::string program = FakeProgram(3000, 10);
  WriteFile(tmp / "c", BuildStream(program, {{"setup", program}, {"fifo", "one"},
                                             {"theirs", "two"}, {"linked", "three"},
                                             {"dir", "four"}, {"c", "five"}}));
  Record r;
  ASSERT_EQ(ArchDirectory_SetArchFile(r.get(), (tmp / "c").c_str()), 1);
  mxtest::MakeDirs(tmp / "out/dir");
  WriteFile(tmp / "out/dir/inside", "kept");
  ASSERT_EQ(mkfifo((tmp / "out/fifo").c_str(), 0666), 0);
  WriteFile(tmp / "out/theirs", "planted", 0666);
  const uid_t other = geteuid() == 0 ? 65534 : geteuid();
  ASSERT_EQ(chown((tmp / "out/theirs").c_str(), other, other), 0);
  // A second name of a file outside: the name goes, the file keeps its bytes.
  WriteFile(tmp / "outside", "outside");
  ASSERT_EQ(link((tmp / "outside").c_str(), (tmp / "out/linked").c_str()), 0);
  // The container itself under a member's name (extracting beside the program).
  ASSERT_EQ(link((tmp / "c").c_str(), (tmp / "out/c").c_str()), 0);

  struct Case {
    const char* name;
    unsigned char result;
    std::string bytes;  // what the name then holds
  } cases[] = {{"fifo", 1, "one"}, {"theirs", 1, "two"}, {"linked", 1, "three"},
               {"dir", 0, ""}, {"c", 0, ReadFile(tmp / "c")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = tmp / "out/" + c.name;
    EXPECT_EQ(ArchDirectory_GetFile(r.get(), c.name, (tmp / "out").c_str()), c.result);
    struct stat st;
    ASSERT_EQ(lstat(at.c_str(), &st), 0);
    if (std::string(c.name) == "dir") {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(ReadFile(at + "/inside"), "kept");
      continue;
    }
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(at), c.bytes);
    if (c.result == 1) {
      EXPECT_EQ(st.st_uid, geteuid());
      EXPECT_EQ(st.st_nlink, 1u);
    }
  }
  EXPECT_EQ(ReadFile(tmp / "outside"), "outside");
}

// Opened through a descriptor, the container is read from that file, whatever is put at its
// name afterwards.
TEST(ArchDirectory, ADescriptorKeepsTheContainerThatWasOpened) {
  TempDir tmp;
  std::string program = FakeProgram(3000, 10);
  const std::string real = BuildStream(program, {{"setup", program}, {"a", "real member"}});
  const std::string decoy = BuildStream(program, {{"setup", program}, {"a", "decoy member"}});
  WriteFile(tmp / "setup", real);
  const int fd = open((tmp / "setup").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Record r;
  ASSERT_EQ(ArchDirectory_SetArchFileFd(r.get(), (tmp / "setup").c_str(), fd), 1);
  close(fd);  // the record holds its own
  EXPECT_EQ(std::string(r->szName), "setup");
  EXPECT_EQ(m_bNoJunk, 1);
  // The name now leads to another container.
  WriteFile(tmp / "new", decoy);
  ASSERT_EQ(rename((tmp / "new").c_str(), (tmp / "setup").c_str()), 0);
  mxtest::MakeDirs(tmp / "out");
  ASSERT_EQ(ArchDirectory_GetFile(r.get(), "a", (tmp / "out").c_str()), 1);
  EXPECT_EQ(ReadFile(tmp / "out/a"), "real member");
  EXPECT_EQ(r->pFile, nullptr);
  // A descriptor that is no regular file opens nothing.
  const int dirfd = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Record other;
  EXPECT_EQ(ArchDirectory_SetArchFileFd(other.get(), (tmp / "setup").c_str(), dirfd), 0);
  EXPECT_EQ(other->nVolume0Fd, -1);
  close(dirfd);
}

TEST(ArchDirectory, ExtractAllWritesEveryMemberAndMakesSetupRunnable) {
  TempDir tmp;
  std::string program = FakeProgram(4000, 3000);
  std::vector<Member> members = SampleMembers(program);
  WriteFile(tmp / "setup.bin", BuildStream(program, members));
  Record r;
  ASSERT_EQ(ArchDirectory_SetArchFile(r.get(), (tmp / "setup.bin").c_str()), 1);
  mxtest::MakeDirs(tmp / "out");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir((tmp / "out").c_str()), 0);
  mode_t old_mask = umask(077);  // the permission change is not subject to the mask
  int result = ArchDirectory_ExtractAll(r.get(), "unused");
  umask(old_mask);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(result, 0);
  for (const Member& m : members) EXPECT_EQ(ReadFile(tmp / "out/" + m.name), m.data) << m.name;
  struct stat st;
  ASSERT_EQ(stat((tmp / "out/setup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
}

TEST(ArchDirectory, ExtractAllReportsAMissingSetup) {
  TempDir tmp;
  std::string program = FakeProgram(3000, 10);
  WriteFile(tmp / "c", BuildStream(program, {{"other", "x"}}));
  Record r;
  ASSERT_EQ(ArchDirectory_SetArchFile(r.get(), (tmp / "c").c_str()), 1);
  mxtest::MakeDirs(tmp / "out");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir((tmp / "out").c_str()), 0);
  int result = ArchDirectory_ExtractAll(r.get(), nullptr);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(ReadFile(tmp / "out/other"), "x");
}

// A container is outside input: its names become files in the target directory, and its counts
// size the record. Every such directory is refused as a whole.
TEST(ArchDirectory, RefusesUnsafeOrOversizedDirectories) {
  const std::string program = FakeProgram(3000, 10);
  auto with = [&](uint32_t count, std::vector<RawEntry> entries) {
    return mxtest::PatchMarker(program, program.size()) + RawDirectory(count, entries) +
           std::string(64, 'd');
  };
  std::vector<RawEntry> ok = {{0, 4, "setup"}};
  struct Case {
    const char* what;
    std::string file;
  } cases[] = {
      {"slash", with(2, {{0, 4, "setup"}, {4, 4, "../evil"}})},
      {"absolute", with(1, {{0, 4, "/tmp/evil"}})},
      {"backslash", with(1, {{0, 4, "..\\evil"}})},
      {"dot", with(1, {{0, 4, "."}})},
      {"dotdot", with(2, {{0, 4, "setup"}, {4, 4, ".."}})},
      {"empty name", with(1, {{0, 4, ""}})},
      {"no entries", with(0, {})},
      {"too many entries", with(10001, ok)},
      {"count far beyond", with(0xffffffffu, ok)},
      {"name of 255 bytes", with(1, {{0, 4, std::string(255, 'n')}})},
      {"name without end", mxtest::PatchMarker(program, program.size()) + RawDirectory(1, {}) +
                               std::string(8, '\0') + "unterminated"},
      {"fewer entries than counted", with(3, {{0, 4, "setup"}, {4, 4, "b"}})},
      {"cut inside the count", mxtest::PatchMarker(program, program.size()) + "\1\0\0\0\1\0"},
      {"directory offset beyond the file", mxtest::PatchMarker(program, 999999)},
      {"volume count beyond 16 bits", with(1, {{0xfffff000u, 0xfffu, "setup"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    WriteFile(tmp / "setup", c.file);
    Record r;
    EXPECT_EQ(ArchDirectory_SetArchFile(r.get(), (tmp / "setup").c_str()), 0);
    EXPECT_EQ(ArchDirectory_GetCount(r.get()), 0u);
    EXPECT_EQ(r->pFile, nullptr);
    EXPECT_EQ(ArchDirectory_GetFile(r.get(), "setup", tmp.path().c_str()), 0);
  }
}

TEST(ArchDirectory, AcceptsTheLargestDirectoryTheRecordHolds) {
  TempDir tmp;
  std::string program = FakeProgram(3000, 10);
  std::vector<RawEntry> entries;
  std::string longest(254, 'L');
  entries.push_back({0, 0, longest});
  for (uint32_t i = 1; i < MX_ARCH_MAX_ENTRIES; ++i) entries.push_back({0, 0, std::to_string(i)});
  WriteFile(tmp / "setup",
            mxtest::PatchMarker(program, program.size()) +
                RawDirectory(MX_ARCH_MAX_ENTRIES, entries));
  Record r;
  ASSERT_EQ(ArchDirectory_SetArchFile(r.get(), (tmp / "setup").c_str()), 1);
  EXPECT_EQ(ArchDirectory_GetCount(r.get()), 10000u);
  EXPECT_EQ(std::string(ArchDirectory_GetRawList(r.get())[0]->pName), longest);
  EXPECT_NE(ArchDirectory_ExistsFile(r.get(), "9999"), nullptr);
}

// Every cut inside the marker or the directory leaves a file whose directory cannot be read.
TEST(ArchDirectory, EveryTruncationOfTheDirectoryIsRefused) {
  TempDir tmp;
  std::string program = FakeProgram(200, 100);
  std::string stream = BuildStream(program, {{"setup", program}, {"a", "aaaa"}, {"bb", "b"}});
  size_t data_start = stream.size() - program.size() - 5;
  for (size_t len = 0; len < data_start; ++len) {
    SCOPED_TRACE(len);
    WriteFile(tmp / "setup", stream.substr(0, len));
    Record r;
    ASSERT_EQ(ArchDirectory_SetArchFile(r.get(), (tmp / "setup").c_str()), 0);
  }
}

TEST(ArchDirectory, PathTooLongForTheRecordIsRefused) {
  Record r;
  std::string path = "/" + std::string(300, 'p');
  EXPECT_EQ(ArchDirectory_SetArchFile(r.get(), path.c_str()), 0);
}

TEST(ArchDirectory, VolumeFileNames) {
  Record r;
  strcpy(r->szPath, "/media/cd/");
  strcpy(r->szName, "my-setup");
  char out[MX_ARCH_NAME_BUF];
  m_bNoJunk = 0;
  EXPECT_STREQ(ArchDirectory_GetArchFileName(r.get(), 0, out), "/media/cd/my-setup-000.bin");
  EXPECT_STREQ(ArchDirectory_GetArchFileName(r.get(), 7, out), "/media/cd/my-setup-007.bin");
  EXPECT_STREQ(ArchDirectory_GetArchFileName(r.get(), 1000, out), "/media/cd/my-setup-1000.bin");
  EXPECT_STREQ(ArchDirectory_GetArchFileName(r.get(), 65535, out), "/media/cd/my-setup-65535.bin");
  strcpy(r->szPath, "/media/cd");  // a directory from a handler may lack the separator
  EXPECT_STREQ(ArchDirectory_GetArchFileName(r.get(), 2, out), "/media/cd/my-setup-002.bin");
  r->szPath[0] = '\0';  // no directory part: the current directory, never the root
  EXPECT_STREQ(ArchDirectory_GetArchFileName(r.get(), 2, out), "my-setup-002.bin");
  m_bNoJunk = 1;
  EXPECT_STREQ(ArchDirectory_GetArchFileName(r.get(), 2, out), "my-setup");
  // A path without room in the buffer names no file rather than a shortened one.
  memset(r->szPath, 'x', 200);
  r->szPath[200] = '/';
  r->szPath[201] = '\0';
  memset(r->szName, 'n', 60);
  r->szName[60] = '\0';
  EXPECT_STREQ(ArchDirectory_GetArchFileName(r.get(), 2, out), "");
}

void MakeDirsAt(const std::string& path) { mxtest::MakeDirs(path); }

class MultiVolume : public ::testing::Test {
 protected:
  // A stream of 3.125 volumes of 40,000 bytes: the program and its directory, then "setup"
  // spanning volumes 0 and 1, "exact" ending exactly at the end of volume 1, "span2" beginning
  // a volume and running into the next, and an empty member at the very end.
  void SetUp() override {
    program_ = FakeProgram(30000, 20000);
    members_ = {{"setup", program_}};
    size_t dir_size = 8 + (8 + 6) * 5;
    size_t data_start = program_.size() + dir_size;
    size_t first = 15000;
    size_t second = 2 * kVolume - data_start - program_.size() - first;  // ends at 80,000
    members_.push_back({"span1", Pattern(first, 11)});
    members_.push_back({"exact", Pattern(second, 12)});
    members_.push_back({"span2", Pattern(45000, 13)});
    members_.push_back({"tail0", ""});
    stream_ = BuildStream(program_, members_);
    ASSERT_EQ(stream_.size(), 2 * kVolume + 45000);
    paths_ = WriteVolumes(tmp_.path(), "my-setup", stream_, kVolume);
    ASSERT_EQ(paths_.size(), 4u);
  }

  static constexpr size_t kVolume = 40000;
  TempDir tmp_;
  std::string program_;
  std::vector<Member> members_;
  std::string stream_;
  std::vector<std::string> paths_;
};

TEST_F(MultiVolume, CopiesMembersAcrossVolumes) {
  Record r;
  ASSERT_EQ(ArchDirectory_SetArchFile(r.get(), paths_[0].c_str()), 1);
  EXPECT_EQ(m_bNoJunk, 0);
  EXPECT_EQ(r->nFileSize, kVolume);
  EXPECT_EQ(std::string(r->szName), "my-setup");
  mxtest::MakeDirs(tmp_ / "out");
  for (const Member& m : members_) {
    SCOPED_TRACE(m.name);
    ASSERT_EQ(ArchDirectory_GetFile(r.get(), m.name.c_str(), (tmp_ / "out").c_str()), 1);
    EXPECT_EQ(ReadFile(tmp_ / "out/" + m.name), m.data);
  }
}

TEST_F(MultiVolume, MemberEndingAtAVolumeEndNeedsNoNextVolume) {
  Record r;
  ASSERT_EQ(ArchDirectory_SetArchFile(r.get(), paths_[0].c_str()), 1);
  unlink(paths_[2].c_str());
  mxtest::MakeDirs(tmp_ / "out");
  EXPECT_EQ(ArchDirectory_GetFile(r.get(), "exact", (tmp_ / "out").c_str()), 1);
  EXPECT_EQ(ReadFile(tmp_ / "out/exact"), members_[2].data);
  // The next member does need volume 2: the copy stops with what it had.
  EXPECT_EQ(ArchDirectory_GetFile(r.get(), "span2", (tmp_ / "out").c_str()), 0);
  EXPECT_EQ(r->pFile, nullptr);
}

// A read error is not the end of a volume: the copy fails rather than going on with the next
// volume (or reading the failing one forever).
TEST_F(MultiVolume, ReadErrorInAVolumeFailsTheCopy) {
  Record r;
  ASSERT_EQ(ArchDirectory_SetArchFile(r.get(), paths_[0].c_str()), 1);
  // A directory opens for reading but every read fails.
  ASSERT_EQ(unlink(paths_[1].c_str()), 0);
  MakeDirsAt(paths_[1]);
  mxtest::MakeDirs(tmp_ / "out");
  EXPECT_EQ(ArchDirectory_GetFile(r.get(), "exact", (tmp_ / "out").c_str()), 0);
  EXPECT_EQ(ArchDirectory_GetFile(r.get(), "setup", (tmp_ / "out").c_str()), 0);
  EXPECT_EQ(r->pFile, nullptr);
}

const char* g_other_dir = nullptr;
int g_handler_calls = 0;
const char* LookElsewhere(const char*, const char*) {
  ++g_handler_calls;
  return g_other_dir;
}

TEST_F(MultiVolume, HandlerPointsToAVolumeThatMoved) {
  Record r;
  ASSERT_EQ(ArchDirectory_SetArchFile(r.get(), paths_[0].c_str()), 1);
  mxtest::MakeDirs(tmp_ / "disc2");
  std::string moved = tmp_ / "disc2/my-setup-001.bin";
  ASSERT_EQ(rename(paths_[1].c_str(), moved.c_str()), 0);
  mxtest::MakeDirs(tmp_ / "out");
  // Without a handler the copy fails.
  EXPECT_EQ(ArchDirectory_GetFile(r.get(), "exact", (tmp_ / "out").c_str()), 0);
  // A handler that gives up.
  g_other_dir = nullptr;
  g_handler_calls = 0;
  ArchDirectory_SetFindArchHdl(r.get(), LookElsewhere);
  EXPECT_EQ(ArchDirectory_GetFile(r.get(), "exact", (tmp_ / "out").c_str()), 0);
  EXPECT_EQ(g_handler_calls, 1);
  // A handler that knows where volume 1 went.
  std::string other = tmp_ / "disc2/";
  g_other_dir = other.c_str();
  EXPECT_EQ(ArchDirectory_GetFile(r.get(), "exact", (tmp_ / "out").c_str()), 1);
  EXPECT_EQ(ReadFile(tmp_ / "out/exact"), members_[2].data);
  EXPECT_EQ(std::string(r->szPath), other);
  ArchDirectory_SetFindArchHdl(r.get(), nullptr);
  EXPECT_EQ(r->pFindArchHdl, nullptr);
}

TEST_F(MultiVolume, MissingVolumesEndTheProcess) {
  unlink(paths_[2].c_str());
  ChildResult res = RunInChild([&] {
    Record r;
    ArchDirectory_SetArchFile(r.get(), paths_[0].c_str());
  });
  EXPECT_EQ(res.status, 255);
  EXPECT_EQ(res.err, "\nfile not found '" + paths_[2] + "'" + kMissing);

  unlink(paths_[3].c_str());
  res = RunInChild([&] {
    Record r;
    ArchDirectory_SetArchFile(r.get(), paths_[0].c_str());
  });
  EXPECT_EQ(res.status, 255);
  EXPECT_EQ(res.err,
            "\nfile not found '" + paths_[2] + "'" + "\nfile not found '" + paths_[3] + "'" + kMissing);
}

TEST(ArchDirectoryVolumes, ThreeVolumeSetWithTheLastMissing) {
  TempDir tmp;
  std::string program = FakeProgram(10000, 100);
  std::string stream = BuildStream(program, {{"setup", program}, {"data", Pattern(15000, 3)}});
  std::vector<std::string> paths = WriteVolumes(tmp.path(), "setup", stream, 12000);
  ASSERT_EQ(paths.size(), 3u);
  unlink(paths[2].c_str());
  ChildResult res = RunInChild([&] {
    Record r;
    ArchDirectory_SetArchFile(r.get(), paths[0].c_str());
  });
  EXPECT_EQ(res.status, 255);
  EXPECT_EQ(res.err, "\nfile not found '" + tmp.path() + "/setup-002.bin'" + kMissing);
}

// A single file cut short counts as volume 0 of several; the others are reported missing, and
// since no volume stands beside it, one more line names the file as incomplete.
TEST(ArchDirectoryVolumes, TruncatedSingleFileReportsMissingVolumes) {
  TempDir tmp;
  std::string program = FakeProgram(10000, 100);
  std::string stream = BuildStream(program, {{"setup", program}, {"data", Pattern(5000, 3)}});
  WriteFile(tmp / "setup", stream.substr(0, stream.size() - 1));
  ChildResult res = RunInChild([&] {
    Record r;
    ArchDirectory_SetArchFile(r.get(), (tmp / "setup").c_str());
  });
  EXPECT_EQ(res.status, 255);
  EXPECT_EQ(res.err, "\nfile not found '" + tmp.path() + "/setup-000.bin'" +
                         "\nfile not found '" + tmp.path() + "/setup-001.bin'" + kMissing +
                         "error: " + tmp.path() + "/setup is incomplete: " +
                         std::to_string(stream.size() - 1) + " bytes of the " +
                         std::to_string(stream.size()) +
                         " that its directory needs; it may be an interrupted download.\n");
}

// The volume size is the size of the file run: a stream of exactly V bytes is one volume, one
// byte more makes two.
TEST(ArchDirectoryVolumes, ExactlyOneVolumeAndOneByteMore) {
  TempDir tmp;
  std::string program = FakeProgram(10000, 100);
  std::string stream = BuildStream(program, {{"setup", program}, {"data", Pattern(5000, 3)}});
  const size_t v = stream.size();
  WriteFile(tmp / "exact-000.bin", stream);
  {
    Record r;
    ASSERT_EQ(ArchDirectory_SetArchFile(r.get(), (tmp / "exact-000.bin").c_str()), 1);
    EXPECT_EQ(m_bNoJunk, 1);
  }
  std::string longer = BuildStream(program, {{"setup", program}, {"data", Pattern(5001, 3)}});
  std::vector<std::string> paths = WriteVolumes(tmp.path(), "more", longer, v);
  ASSERT_EQ(paths.size(), 2u);
  Record r;
  ASSERT_EQ(ArchDirectory_SetArchFile(r.get(), paths[0].c_str()), 1);
  EXPECT_EQ(m_bNoJunk, 0);
  mxtest::MakeDirs(tmp / "out");
  ASSERT_EQ(ArchDirectory_GetFile(r.get(), "data", (tmp / "out").c_str()), 1);
  EXPECT_EQ(ReadFile(tmp / "out/data"), Pattern(5001, 3));
}

// An empty member last in the stream stands at the end of the last volume (or of the single
// file), a position that names no volume; its copy is still the empty file.
TEST(ArchDirectoryVolumes, EmptyMemberAtTheEndOfTheStream) {
  TempDir tmp;
  std::string program = FakeProgram(10000, 100);
  std::vector<Member> members = {{"setup", program}, {"data", Pattern(5000, 3)}, {"last", ""}};
  std::string stream = BuildStream(program, members);
  if (stream.size() % 2 != 0) {
    members[1].data += "x";
    stream = BuildStream(program, members);
  }
  WriteFile(tmp / "single", stream);
  // Two volumes, the second ending exactly where the empty member stands.
  std::vector<std::string> paths = WriteVolumes(tmp.path(), "two", stream, stream.size() / 2);
  ASSERT_EQ(paths.size(), 2u);
  for (const std::string& path : {tmp / "single", paths[0]}) {
    SCOPED_TRACE(path);
    Record r;
    ASSERT_EQ(ArchDirectory_SetArchFile(r.get(), path.c_str()), 1);
    const std::string out = tmp / ("out-" + std::to_string(m_bNoJunk));
    mxtest::MakeDirs(out);
    EXPECT_EQ(ArchDirectory_GetFile(r.get(), "last", out.c_str()), 1);
    EXPECT_TRUE(mxtest::Exists(out + "/last"));
    EXPECT_EQ(ReadFile(out + "/last"), "");
    EXPECT_EQ(r->pFile, nullptr);
  }
}

}  // namespace
