/*
 * Checks how staging code counts, unpacks and links the members of the installer archives. The
 * smaller tests call the enumeration, progress and link functions directly and read the results
 * from globals; the last two run both unpacking passes over sample archives, once from a container
 * and once from loose files. Since totals, flags and directories are all globals, each test
 * depends on starting from fresh state, and the pass called with true has to come before the one
 * called with false.
 */
#include "staging/unpack.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "container/container_fixture.h"
#include "staging/staging_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using mxtest::ReadFile;
using mxtest::TempDir;
using mxtest::WriteFile;

// name -> link target, for every symbolic link in dir.
std::map<std::string, std::string> Links(const std::string& dir) {
  std::map<std::string, std::string> links;
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened gives an empty map, the same result as one without links.
  if (!d) return links;
  while (const dirent* e = readdir(d)) {
    const std::string p = dir + "/" + e->d_name;
    struct stat st;
    // lstat looks at the link itself, so a link whose target does not exist is listed too.
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    char buf[PATH_MAX];
    // readlink adds no terminating zero, hence the byte held back here and the explicit end below.
    // A failed read gives -1 and is recorded as an empty target.
    const ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = '\0';
    links[e->d_name] = buf;
  }
  closedir(d);
  return links;
}

// The regular files in dir.
std::set<std::string> Files(const std::string& dir) {
  std::set<std::string> files;
  DIR* d = opendir(dir.c_str());
  if (!d) return files;
  while (const dirent* e = readdir(d)) {
    struct stat st;
    // With lstat a link to a regular file does not count as one, so links made during a pass never
    // show up in this set.
    if (lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      files.insert(e->d_name);
    }
  }
  closedir(d);
  return files;
}

class UnpackTest : public ::testing::Test {
 protected:
  // Tests read totals as 0 and gnLastPercent as -1 without setting them first, so they lean on
  // this member for their starting state.
  mxtest::StagingState state_;
};

TEST_F(UnpackTest, EnumerationRecognisesTheLibrariesByExactName) {
  struct Case {
    const char* name;
    int tosk;
    int unpack;
  };
  const Case cases[] = {
      {"libtosk.so.3.0.1", 1, 0},   {"libtosk.so", 1, 0},          {"libstlport_gcc.so", 0, 1},
      {"libgcc_s.so.1", 0, 1},      {"libstdc++.so.3.0.1", 0, 1},  {"libgcc_s.so.1.bak", 0, 0},
      {"libstlport_gcc.so.1", 0, 0}, {"LIBTOSK.so.1", 0, 0},       {"xlibtosk.so", 0, 0},
      {"setup", 0, 0},              {"libstdc++.so.3", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gszRuntimeLib outlives later members that do not match, so without a reset a row expecting
    // "" would still see the name from an earlier row.
    mxtest::StagingState::Reset();
    __EnumFilesCallBack(c.name, 10, 0);
    EXPECT_EQ(bIsToskLib, c.tosk);
    EXPECT_EQ(bUnpackLib, c.unpack);
    EXPECT_STREQ(gszRuntimeLib, c.tosk ? c.name : "");
  }
}

TEST_F(UnpackTest, EnumerationAddsEverySizeAndFlagsOnlyTheLastMember) {
  __EnumFilesCallBack("libtosk.so.1.0.0", 1000, 0);
  EXPECT_EQ(bIsToskLib, 1);
  __EnumFilesCallBack("other.txt", 24, 0);
  EXPECT_EQ(bIsToskLib, 0);
  EXPECT_STREQ(gszRuntimeLib, "libtosk.so.1.0.0");  // kept from the earlier member
  __EnumFilesCallBack("libgcc_s.so.1", 0, 0);
  EXPECT_EQ(bUnpackLib, 1);
  __EnumFilesCallBack(nullptr, 3000, 0);  // a size counted without a name
  EXPECT_EQ(bUnpackLib, 0);
  // 1000 + 24 + 0 + 3000: the member without a name adds its size like the others.
  EXPECT_EQ(nMinTempSize, 4024u);
  EXPECT_EQ(gnTotalSize, 4024);
}

TEST_F(UnpackTest, SpaceIsCountedInWholeBlocksProgressInBytes) {
  gnSpaceBlockSize = 4096;
  // With blocks of 4096 the four sizes take 0, 1, 1 and 2 blocks, 16,384 bytes in all, while the
  // progress total stays at the plain 8,194.
  for (unsigned size : {0u, 1u, 4096u, 4097u}) __EnumFilesCallBack("f", size, 0);
  EXPECT_EQ(nMinTempSize, 0u + 4096u + 4096u + 8192u);
  EXPECT_EQ(gnTotalSize, 1 + 4096 + 4097);
}

TEST_F(UnpackTest, SpaceSumIsWideProgressTotalWraps) {
  // Two members of 2 GiB and more: the space staging needs must not wrap to a small figure.
  __EnumFilesCallBack(nullptr, 0x7FFFFFFFu, 0);
  // 0x7FFFFFFF + 0x80000002 is 0x100000001. The space sum keeps all 33 bits; the progress total
  // keeps the low 32, which is 1. Adding 0x7FFFFFFF to that 1 below gives 0x80000000, read as
  // INT32_MIN.
  __EnumFilesCallBack(nullptr, 0x80000002u, 0);
  EXPECT_EQ(nMinTempSize, 0x100000001ull);
  EXPECT_EQ(gnTotalSize, 1);
  __EnumFilesCallBack(nullptr, 0x7FFFFFFFu, 0);
  EXPECT_EQ(gnTotalSize, INT32_MIN);
}

TEST_F(UnpackTest, ProgressCountsFinishedUnitsWhenTheNextOneBegins) {
  gnTotalSize = 200000;
  // The callback gets the bytes written so far in the current member, not in the whole run. A
  // rising count only replaces gnLastBytesWritten; a count that fails to rise first moves the old
  // one into gnTotalBytesWritten.
  __UnzipCallback(10000);
  EXPECT_EQ(gnLastBytesWritten, 10000);
  EXPECT_EQ(gnTotalBytesWritten, 0);
  EXPECT_EQ(StagingProgressPercent(10000, 200000), 5);
  __UnzipCallback(20000);
  EXPECT_EQ(gnTotalBytesWritten, 0);
  __UnzipCallback(4000);  // not above 20,000: a new member has begun
  EXPECT_EQ(gnTotalBytesWritten, 20000);
  EXPECT_EQ(gnLastBytesWritten, 4000);
  EXPECT_EQ(StagingProgressPercent(4000 + 20000, 200000), 12);
  // The position is now 4,000 on top of 24,000 finished bytes, 14 % of 200,000 and still short of
  // the third dot at 15 %.
  __UnzipCallback(4000);  // an equal count also begins a new unit
  EXPECT_EQ(gnTotalBytesWritten, 24000);
  // Without X the bar is dots of 5 %: 5, 10 and 12 % give two.
  EXPECT_EQ(gnLastPercent, 2);
}

TEST_F(UnpackTest, ProgressDrawsNothingWhileTheTotalIsZero) {
  testing::internal::CaptureStdout();
  __UnzipCallback(5000);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(gnLastPercent, -1);
  // The count of 5,000 is not even remembered, so a call made before the total is known cannot
  // later pass for a finished member.
  EXPECT_EQ(gnLastBytesWritten, 0);
}

TEST_F(UnpackTest, ProgressPercentages) {
  struct Case {
    int32_t done, total, percent;
  };
  // For totals of 100 and more the expected value is done / (total / 100) in whole numbers:
  // 199,999 / 2,000 gives 99, and 199 / 1 gives 199. Smaller totals would make the divisor 0 and
  // need their own branch.
  const Case cases[] = {
      {10000, 200000, 5},  {199999, 200000, 99}, {200000, 200000, 100},
      {150, 250, 75},      // divisor 2: 75, the same as the exact share
      {199, 199, 199},     // divisor 1: over 100, which DrawProgress clamps
      {25, 50, 50},        // a total below 100: the exact share instead of a division by 0
      {99, 99, 100},       {0, 1, 0},
      {5, -50, 0},         // a wrapped total with a zero divisor draws as 0
      {INT32_MIN, -150, INT32_MAX},  // -150 / 100 = -1: saturates, no trap
      {1000, -200000, 0},  // a wrapped total: 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.done << " of " << c.total);
    EXPECT_EQ(StagingProgressPercent(c.done, c.total), c.percent);
  }
}

TEST_F(UnpackTest, SymbolicLinks) {
  struct Case {
    const char* name;
    int made;                                  // makeSymLink's result: the version link made
    std::map<std::string, std::string> links;  // link -> target name in the staging directory
  };
  // Rows with a version link drop the last two dot-separated parts, and what remains ends in a
  // part that starts with a digit: a.1b.2.3 leaves a.1b. Dropping two parts from libfoo.so.3.0
  // would leave libfoo.so, so no link is expected there.
  const Case cases[] = {
      {"libfoo.so.3.0.1", 1, {{"libfoo.so.3", "libfoo.so.3.0.1"}}},
      {"libgcc_s.so.1", 0, {}},
      {"libfoo.so.3.0", 0, {}},
      {"a.1b.2.3", 1, {{"a.1b", "a.1b.2.3"}}},
      {"libx.so.1.2.3.4", 1, {{"libx.so.1.2", "libx.so.1.2.3.4"}}},
      {"libcpnxhelpergcc3.so.3.0.1", 1,
       {{"libcpnxhelpergcc3.so.3", "libcpnxhelpergcc3.so.3.0.1"},
        {"libcpnxhelper3gcc3.so", "libcpnxhelpergcc3.so.3"}}},
      {"libtoskhelpergcc3.so.3.0.1", 1,
       {{"libtoskhelpergcc3.so.3", "libtoskhelpergcc3.so.3.0.1"},
        {"libtoskhelper3gcc3.so", "libtoskhelpergcc3.so.3"}}},
      // No version link, but the cut name still holds the helper's name.
      {"cpnxhelper.txt", 0, {{"libcpnxhelper3gcc3.so", "libcpnxhelpergcc3.so.3"}}},
      {"plain", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs an empty directory, because Links lists everything in it and a link that
    // already exists changes the result of makeSymLink.
    TempDir dir;
    std::snprintf(gszTempDir, sizeof gszTempDir, "%s", dir.path().c_str());
    WriteFile(dir / c.name, "x");
    EXPECT_EQ(makeSymLink(c.name), c.made);
    std::map<std::string, std::string> want;
    // The table holds bare names, but the links are expected to carry the full path of the staging
    // directory. The target need not exist: the cpnxhelper.txt row creates only that one file.
    for (const auto& l : c.links) want[l.first] = dir / l.second;
    EXPECT_EQ(Links(dir.path()), want);
  }
}

TEST_F(UnpackTest, SymbolicLinkResultAndExistingLinks) {
  TempDir dir;
  std::snprintf(gszTempDir, sizeof gszTempDir, "%s", dir.path().c_str());
  WriteFile(dir / "libfoo.so.3.0.1", "x");
  EXPECT_EQ(makeSymLink("libfoo.so.3.0.1"), 1);
  EXPECT_EQ(makeSymLink("libfoo.so.3.0.1"), 0);  // the link is there already and stays
  EXPECT_EQ(makeSymLink("libgcc_s.so.1"), 0);
  EXPECT_EQ(Links(dir.path()), (std::map<std::string, std::string>{
                                   {"libfoo.so.3", dir / "libfoo.so.3.0.1"}}));
}

TEST_F(UnpackTest, LinkPassCoversTheWholeStagingDirectory) {
  TempDir dir;
  std::snprintf(gszTempDir, sizeof gszTempDir, "%s", dir.path().c_str());
  WriteFile(dir / "libtosk.so.1.0.0", "x");
  WriteFile(dir / "libfoo.so.3.0.1", "x");
  WriteFile(dir / "setup", "x");
  MakeAllSymLinks();
  MakeAllSymLinks();  // the second pass changes nothing
  const std::map<std::string, std::string> want = {
      {"libtosk.so.1", dir / "libtosk.so.1.0.0"}, {"libfoo.so.3", dir / "libfoo.so.3.0.1"}};
  EXPECT_EQ(Links(dir.path()), want);

  // Only gszTempDir moves to the missing path; the first directory is then listed again to show
  // that it was left alone.
  std::snprintf(gszTempDir, sizeof gszTempDir, "%s", (dir / "missing").c_str());
  MakeAllSymLinks();  // cannot be listed: nothing happens
  EXPECT_EQ(Links(dir.path()), want);
}

// The files each pass must leave in the staging directory for mxtest::SampleArchives().
const std::set<std::string> kFirstPassFiles = {"libtosk.so.3.0.1", "libstlport_gcc.so"};
// No archive name appears in either set, so the exact comparison also fails when a pass leaves a
// copy of an archive behind.
const std::set<std::string> kAllFiles = {"libtosk.so.3.0.1", "libstlport_gcc.so",
                                         "libgcc_s.so.1",    "readme.txt",
                                         "setup",            "setup.res",
                                         "libgcc_s.so.1.bak"};

// Compares only members found in the archives; a name that no archive holds passes unnoticed here,
// which is why callers compare the file list first.
void ExpectContents(const std::string& dir, const std::vector<mxtest::TestArchive>& archives,
                    const std::set<std::string>& names) {
  for (const auto& a : archives) {
    for (const auto& m : a.members) {
      if (names.count(m.first)) {
        EXPECT_EQ(ReadFile(dir + "/" + m.first), m.second) << m.first;
      }
    }
  }
}

TEST_F(UnpackTest, ContainerPassesSplitTheArchivesAndLeaveNoCopies) {
  TempDir root;
  const auto archives = mxtest::SampleArchives();
  std::vector<mxtest::Member> members = {{"setup", "program"}};
  for (const auto& a : archives) members.push_back({a.name, mxtest::ArchiveBytes(a)});
  // setup.ins is in neither expected set, so a container member that is not an installer archive
  // must not reach the staging directory.
  members.push_back({"setup.ins", "script"});
  WriteFile(root / "set", mxtest::BuildStream(mxtest::FakeProgram(4096, 100), members));
  static ArchDirectory dir;
  ArchDirectory_Init(&dir);
  ASSERT_EQ(ArchDirectory_SetArchFile(&dir, (root / "set").c_str()), 1);

  mxtest::MakeDirs(root / "stage");
  std::snprintf(gszTempDir, sizeof gszTempDir, "%s", (root / "stage").c_str());
  // The passes run with the staging directory as working directory as well as in gszTempDir. The
  // change applies to the whole process and is not undone in this test.
  ASSERT_EQ(chdir(gszTempDir), 0);
  UnpackBIG2Temp(&dir, true);
  EXPECT_EQ(Files(gszTempDir), kFirstPassFiles);
  EXPECT_STREQ(gszRuntimeLib, "libtosk.so.3.0.1");
  const uint32_t bytes = mxtest::InstallerBytes(archives);
  // The first pass extracts just two files but already counts the bytes of all the archives, so
  // the total is known before any progress is drawn.
  EXPECT_EQ(nMinTempSize, bytes);
  EXPECT_EQ(gnTotalSize, static_cast<int32_t>(bytes));
  EXPECT_EQ(gnLastPercent, -1);  // the first pass draws no progress

  testing::internal::CaptureStdout();
  UnpackBIG2Temp(&dir, false);
  const std::string dots = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Files(gszTempDir), kAllFiles);
  ExpectContents(gszTempDir, archives, kAllFiles);
  EXPECT_EQ(nMinTempSize, 2 * bytes);  // every member enumerated in both passes
  // The second pass reports against twice the installer's bytes: it ends near half way.
  EXPECT_NE(dots.find("."), std::string::npos);
  // gnLastPercent counts dots of 5 %, so 8 to 10 dots stand for 40 % up to just under 55 %.
  EXPECT_GE(gnLastPercent, 8);
  EXPECT_LE(gnLastPercent, 10);
  ArchDirectory_Deinit(&dir);
}

TEST_F(UnpackTest, LooseFilePassesReadTheArchivesInPlace) {
  TempDir root;
  const auto archives = mxtest::SampleArchives();
  mxtest::MakeDirs(root / "set");
  for (const auto& a : archives) WriteFile(root / "set/" + a.name, mxtest::ArchiveBytes(a));
  // In this form the archives are looked up in gszProgramDir, and no ArchDirectory is involved.
  std::snprintf(gszProgramDir, sizeof gszProgramDir, "%s", (root / "set").c_str());
  mxtest::MakeDirs(root / "stage");
  std::snprintf(gszTempDir, sizeof gszTempDir, "%s", (root / "stage").c_str());
  ASSERT_EQ(chdir(gszTempDir), 0);

  EXPECT_EQ(Unpack2Temp(true), 1);
  EXPECT_EQ(Files(gszTempDir), kFirstPassFiles);
  // Captured only to keep the progress dots out of the test log; the text is dropped.
  testing::internal::CaptureStdout();
  EXPECT_EQ(Unpack2Temp(false), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Files(gszTempDir), kAllFiles);
  ExpectContents(gszTempDir, archives, kAllFiles);
  EXPECT_EQ(Files(root / "set").size(), archives.size());  // nothing copied, nothing deleted
  EXPECT_EQ(nMinTempSize, 2 * mxtest::InstallerBytes(archives));

  // A program directory that cannot be read is reported as 0, against the 1 of both passes above.
  std::snprintf(gszProgramDir, sizeof gszProgramDir, "%s", (root / "missing").c_str());
  EXPECT_EQ(Unpack2Temp(true), 0);
}

}  // namespace
