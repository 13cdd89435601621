#include "staging/staging_sequence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "container/container_fixture.h"
#include "staging/staging_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using mxtest::ReadFile;
using mxtest::TempDir;
using mxtest::WriteFile;

int ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(StagingFreeSpace, BlockSizesConvertToKiB) {
  struct Case {
    uint64_t block, available, kib;
  };
  const Case cases[] = {
      {512, 100000, 50000},
      {4096, 1000, 4000},
      {1024, 7, 7},
      {256, 9, 2},     // 1024 / 256 = 4 blocks per KiB, truncating
      {600, 10, 10},   // 1024 / 600 = 1: each block taken as a KiB
      {2000, 10, 10},  // 2000 >> 10 = 1
      {65536, 3, 192},
      // 16 TiB free in 4 KiB blocks: beyond 32 bits, and it must not wrap to a small figure.
      {4096, 1ull << 32, 4ull << 32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StagingFreeKiB(c.block, c.available), c.kib) << c.block << " x " << c.available;
  }
}

// A loose-file set in root/set, staged under root/tmp, with the archives of SampleArchives plus
// the two staged programs that staging makes executable.
class StagingSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archives_ = mxtest::SampleArchives();
    archives_.push_back({"f0_007", {{"vtrev", "#!/bin/sh\necho 1\n"}}});
    mxtest::MakeDirs(root_ / "set");
    mxtest::MakeDirs(root_ / "tmp");
    for (const auto& a : archives_) WriteFile(root_ / "set/" + a.name, mxtest::ArchiveBytes(a));
    std::snprintf(gszProgramDir, sizeof gszProgramDir, "%s", (root_ / "set").c_str());
    std::snprintf(gszProgramPath, sizeof gszProgramPath, "%s", (root_ / "set/setup").c_str());
    setenv("TMP", (root_ / "tmp").c_str(), 1);
  }

  // Packs the archives with a start-up program of 5,000 bytes into a container at
  // gszProgramPath and opens it into dir.
  void OpenContainer(ArchDirectory* dir) {
    std::vector<mxtest::Member> members = {{"setup", "program"}};
    for (const auto& a : archives_) members.push_back({a.name, mxtest::ArchiveBytes(a)});
    WriteFile(gszProgramPath, mxtest::BuildStream(mxtest::FakeProgram(5000, 300), members));
    ArchDirectory_Init(dir);
    ASSERT_EQ(ArchDirectory_SetArchFile(dir, gszProgramPath), 1);
    nSetupSize = 5000;
  }

  // KiB that the loose-file form asks for.
  uint32_t RequiredKiB() const { return (mxtest::InstallerBytes(archives_) + 512000) >> 10; }
  std::string Staged() const { return root_ / "tmp/mx001.tmp"; }

  mxtest::StagingState state_;
  TempDir root_;
  std::vector<mxtest::TestArchive> archives_;
};

TEST_F(StagingSequenceTest, LooseFormStagesEverythingAndReportsStaged) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(InstallSetupFile(nullptr), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // absent setup.bin etc.: no message

  EXPECT_STREQ(gszTempDir, Staged().c_str());
  EXPECT_EQ(ModeOf(Staged()), 0700);
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  EXPECT_EQ(std::string(cwd), Staged());
  EXPECT_EQ(ReadFile(Staged() + "/setup.ini"), "[source]\npath=" + (root_ / "set") + "\n");
  EXPECT_EQ(ReadFile(Staged() + "/nexorc"),
            "[bootstrap]\nNEXO_TYPES = appbase.rdb\nNEXO_SERVICES = setup_services.rdb");
  EXPECT_EQ(ModeOf(Staged() + "/setup"), 0700);
  EXPECT_EQ(ModeOf(Staged() + "/vtrev"), 0700);
  EXPECT_FALSE(mxtest::Exists(Staged() + "/setup.bin"));
  EXPECT_EQ(ModeOf(Staged() + "/readme.txt") & 0100, 0);  // only the four are made executable
  EXPECT_STREQ(gszSetupBinary, (Staged() + "/setup").c_str());
  char link[4096];
  const ssize_t n = readlink((Staged() + "/libtosk.so.3").c_str(), link, sizeof link - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(link, n), Staged() + "/libtosk.so.3.0.1");
  // Console progress: the opening line, dots, and the newline of 100 % at the end.
  EXPECT_EQ(out.rfind("\nInitializing installation program", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 2), ".\n");
  EXPECT_EQ(gnLastPercent, 20);
  EXPECT_EQ(NextEvent(), EV_STAGED);
}

TEST_F(StagingSequenceTest, EmptyTmpStagesInTheCurrentDirectoryUnderAnAbsoluteName) {
  // An empty TMP names the staging directory relative to the start directory; the links, the
  // program path and the later removal need it absolute once the current directory has moved.
  setenv("TMP", "", 1);
  ASSERT_EQ(chdir(root_.path().c_str()), 0);
  char start[4096];
  ASSERT_TRUE(getcwd(start, sizeof start));
  const std::string staged = std::string(start) + "/mx001.tmp";
  testing::internal::CaptureStdout();
  EXPECT_EQ(InstallSetupFile(nullptr), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(gszTempDir, staged.c_str());
  EXPECT_STREQ(gszSetupBinary, (staged + "/setup").c_str());
  EXPECT_EQ(ModeOf(staged), 0700);
  char link[4096];
  const ssize_t n = readlink((staged + "/libtosk.so.3").c_str(), link, sizeof link - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(link, n), staged + "/libtosk.so.3.0.1");
}

TEST_F(StagingSequenceTest, ContainerFormWritesTheContainerSettings) {
  static ArchDirectory dir;
  OpenContainer(&dir);

  testing::internal::CaptureStdout();
  InstallSetupFile(&dir);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(Staged() + "/setup.ini"),
            "[source]\npath=" + (root_ / "set/setup") + "\nbig=1\noffset=5000\n");
  // No copy of an installer archive stays behind.
  for (const auto& a : archives_) EXPECT_FALSE(mxtest::Exists(Staged() + "/" + a.name));
  EXPECT_EQ(ModeOf(Staged() + "/setup"), 0700);
  ArchDirectory_Deinit(&dir);
}

// A directory of exactly `length` characters below `base` (created).
std::string DirOfLength(const std::string& base, size_t length) {
  std::string path = base;
  while (path.size() < length) {
    size_t part = std::min<size_t>(200, length - path.size() - 1);
    if (length - path.size() - 1 - part == 1) --part;  // never leave a remainder of "/" alone
    path += "/" + std::string(part, 'p');
  }
  mxtest::MakeDirs(path);
  return path;
}

TEST_F(StagingSequenceTest, ContainerCopiesMustFitUnderTheStagingDirectory) {
  // The container module copies a member under a path of at most 254 characters. The longest
  // name staging copies here is "f0_001" (six characters), so the staging directory may have
  // 247 and no more; a longer one would stage nothing and miss a patch list.
  static ArchDirectory dir;
  OpenContainer(&dir);
  const size_t staged_max = 254 - std::strlen("/f0_001");
  const size_t tmp_max = staged_max - std::strlen("/mx001.tmp");
  const std::string fits = DirOfLength(root_ / "fits", tmp_max);
  const std::string over = DirOfLength(root_ / "over", tmp_max + 1);

  setenv("TMP", over.c_str(), 1);
  EXPECT_EXIT(InstallSetupFile(&dir), testing::ExitedWithCode(255),
              testing::Eq("setup: cannot find temppath!\n"));
  EXPECT_FALSE(mxtest::Exists(over + "/mx001.tmp"));
  // An empty TMP names the directory below the current one, which counts the same.
  setenv("TMP", "", 1);
  ASSERT_EQ(chdir(over.c_str()), 0);
  EXPECT_EXIT(InstallSetupFile(&dir), testing::ExitedWithCode(255),
              testing::Eq("setup: cannot find temppath!\n"));

  setenv("TMP", fits.c_str(), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(InstallSetupFile(&dir), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::strlen(gszTempDir), staged_max);
  EXPECT_TRUE(mxtest::Exists(fits + "/mx001.tmp/setup"));
  ArchDirectory_Deinit(&dir);
}

// The figures the fake file system reports.
struct FakeFs {
  static int rc;
  static long block;
  static uint64_t available;
  static int Statfs(const char*, struct statfs* out) {
    out->f_bsize = block;
    out->f_bavail = available;
    return rc;
  }
};
int FakeFs::rc = 0;
long FakeFs::block = 1024;
uint64_t FakeFs::available = 0;

TEST_F(StagingSequenceTest, FreeSpaceExactlyEnoughPasses) {
  FakeFs::rc = 0;
  FakeFs::block = 1024;
  FakeFs::available = RequiredKiB();
  SetStagingStatfsForTest(FakeFs::Statfs);
  testing::internal::CaptureStdout();
  EXPECT_EQ(InstallSetupFile(nullptr), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(mxtest::Exists(Staged() + "/setup"));
}

TEST_F(StagingSequenceTest, FreeSpaceOneKiBShortFails) {
  const std::string message =
      "setup: The temporary directory is full. (" + Staged() + ")\n";
  FakeFs::rc = 0;
  FakeFs::block = 1024;
  FakeFs::available = RequiredKiB() - 1;
  SetStagingStatfsForTest(FakeFs::Statfs);
  EXPECT_EXIT(InstallSetupFile(nullptr), testing::ExitedWithCode(255), testing::Eq(message));
  // Block size 512: two blocks a KiB, so one block short of twice the requirement fails too.
  FakeFs::block = 512;
  FakeFs::available = 2 * RequiredKiB() - 1;
  EXPECT_EXIT(InstallSetupFile(nullptr), testing::ExitedWithCode(255), testing::Eq(message));
  // Neither refusal left its staging directory behind.
  EXPECT_FALSE(mxtest::Exists(Staged()));
}

TEST_F(StagingSequenceTest, MembersOfMoreThan4GiBInAllDoNotFitASmallFileSystem) {
  // Two honest members of 2.2 GB: summed in 32 bits they would ask for about 100 MB, which a
  // 200 MiB file system offers.
  mxtest::ZipArchive zip;
  zip.Add("big1.dat", "x").unpacked_size = 2200000000u;
  zip.Add("big2.dat", "x").unpacked_size = 2200000000u;
  mxtest::WriteZip(root_ / "set/f0_big", zip);
  FakeFs::rc = 0;
  FakeFs::block = 4096;
  FakeFs::available = (200u << 20) / 4096;
  SetStagingStatfsForTest(FakeFs::Statfs);
  EXPECT_EXIT(InstallSetupFile(nullptr), testing::ExitedWithCode(255),
              testing::Eq("setup: The temporary directory is full. (" + Staged() + ")\n"));
  EXPECT_FALSE(mxtest::Exists(Staged()));
}

TEST_F(StagingSequenceTest, UnqueryableFileSystemWarnsAndGoesOn) {
  FakeFs::rc = -1;
  SetStagingStatfsForTest(FakeFs::Statfs);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(InstallSetupFile(nullptr), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "setup: cannot determine the free space of the temporary directory (" + Staged() +
                ")\n");
  EXPECT_TRUE(mxtest::Exists(Staged() + "/setup"));
}

TEST_F(StagingSequenceTest, EveryNumberedNameTakenGoesOnWithANameOfChance) {
  // Every one of the 17,575 names taken (links to an existing directory), as another user can do
  // in a shared TMP within a second: the run must not be blocked for good.
  mxtest::MakeDirs(root_ / "full");
  for (unsigned i = 1; i <= 17575; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "mx%03u.tmp", i);
    ASSERT_EQ(symlink(".", (root_ / "full/" + name).c_str()), 0);
  }
  setenv("TMP", (root_ / "full").c_str(), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(InstallSetupFile(nullptr), 0);
  testing::internal::GetCapturedStdout();
  const std::string stem = root_ / "full/mx";
  const std::string made = gszTempDir;
  ASSERT_EQ(made.compare(0, stem.size(), stem), 0) << made;
  ASSERT_EQ(made.size(), stem.size() + 16 + 4) << made;
  EXPECT_EQ(made.find_first_not_of("0123456789", stem.size()), stem.size() + 16) << made;
  EXPECT_EQ(made.substr(made.size() - 4), ".tmp");
  EXPECT_TRUE(mxtest::Exists(made + "/setup"));
}

TEST_F(StagingSequenceTest, TooLongTemporaryPathIsFatal) {
  // Fits the name buffer, but leaves no room for the staged files' paths.
  const std::string deep = "/" + std::string(1000, 'd');
  setenv("TMP", deep.c_str(), 1);
  EXPECT_EXIT(InstallSetupFile(nullptr), testing::ExitedWithCode(255),
              testing::Eq("setup: cannot find temppath!\n"));
}

TEST_F(StagingSequenceTest, DirectoryThatCannotBeCreatedIsFatal) {
  WriteFile(root_ / "file", "not a directory");
  setenv("TMP", (root_ / "file").c_str(), 1);
  EXPECT_EXIT(InstallSetupFile(nullptr), testing::ExitedWithCode(255),
              testing::Eq("setup: could not create temporary directory (" + (root_ / "file") +
                          "/mx001.tmp)\n"));
}

TEST_F(StagingSequenceTest, ATemporaryDirectoryOthersCanRearrangeIsRefused) {
  // Writable by every user and not sticky: anyone may rename what is made there and put their own
  // in its place. Refused before anything is made; the sticky form of the same directory is used.
  const std::string tmp = root_ / "shared";
  mxtest::MakeDirs(tmp + "/below");
  ASSERT_EQ(chmod(tmp.c_str(), 0777), 0);
  for (const std::string& dir : {tmp, tmp + "/below"}) {
    setenv("TMP", dir.c_str(), 1);
    EXPECT_EXIT(InstallSetupFile(nullptr), testing::ExitedWithCode(255),
                testing::Eq("setup: the temporary directory " + dir +
                            " is not safe: other users can replace what is made there; set TMP "
                            "to a directory of your own\n"))
        << dir;
  }
  EXPECT_FALSE(mxtest::Exists(tmp + "/mx001.tmp"));
  EXPECT_FALSE(mxtest::Exists(tmp + "/below/mx001.tmp"));
  ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
  setenv("TMP", tmp.c_str(), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(InstallSetupFile(nullptr), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(mxtest::Exists(tmp + "/mx001.tmp/setup"));
}

}  // namespace
