#include "patch/patch_handling.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "context/context.h"
#include "patch/accounting.h"
#include "tests/support/temp_dir.h"

namespace {

using mxtest::Exists;
using mxtest::MakeDirs;
using mxtest::ReadFile;
using mxtest::RemoveTree;
using mxtest::TempDir;
using mxtest::WriteFile;

const time_t kOldTime = 1000000000;  // 2001-09-09: far from "now", so a kept time shows

void SetTimes(const std::string& path, time_t t) {
  const struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, 0)) << path;
}

struct stat StatOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  return st;
}

// An installation (suite/program with a resource subdirectory), a loose-file set directory and
// a staging directory, with the bootstrap context pointing at them.
class PatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_ResetContext();
    MX_ResetAccounting();
    unsetenv("TOSK_FONTPATH_PRIVATE");
    gpProgramName = "./setup-under-test";
    MakeDirs(inst_ + "/program/resource");
    WriteFile(prog_ + "/setup", "installer program");
    WriteFile(prog_ + "/libfoo.so", std::string(100, 'f'));
    for (const char* r : {"x01.res", "x49.res", "x1.res"})
      WriteFile(prog_ + "/resource/" + r, std::string("resource ") + r);
    MakeDirs(set_);
    MakeDirs(stage_);
    snprintf(gszProgramDir, sizeof gszProgramDir, "%s", set_.c_str());
    snprintf(gszTempDir, sizeof gszTempDir, "%s", stage_.c_str());
  }
  void TearDown() override {
    unsetenv("TOSK_FONTPATH_PRIVATE");
    MX_ResetContext();
    MX_ResetAccounting();
  }
  void UsePatchPath(const std::string& p) {
    snprintf(gszPatchPath, sizeof gszPatchPath, "%s", p.c_str());
  }

  TempDir t_;
  const std::string inst_ = t_ / "suite";
  const std::string prog_ = inst_ + "/program";
  const std::string set_ = t_ / "set";
  const std::string stage_ = t_ / "a/b/stage";  // deep, so an escape would still land in t_
};

TEST(CheckForSlash, Positions) {
  EXPECT_EQ(2, CheckForSlash("a/b"));
  EXPECT_EQ(1, CheckForSlash("\\x"));
  EXPECT_EQ(0, CheckForSlash("abc"));
  EXPECT_EQ(3, CheckForSlash("ab\\c/d"));
  EXPECT_EQ(0, CheckForSlash(""));
}

TEST_F(PatchTest, CopyFileKeepsTimesAndGivesOwnerOnlyPermissions) {
  chmod((prog_ + "/setup").c_str(), 0644);
  SetTimes(prog_ + "/setup", kOldTime);
  ASSERT_EQ(1, CopyFile(prog_.c_str(), stage_.c_str(), "setup", false));
  // Stat before reading the copy: the read may move its access time (its change time is newer).
  const struct stat st = StatOf(stage_ + "/setup");
  EXPECT_EQ(kOldTime, st.st_mtime);
  // The times are taken after the copy, when reading it may have moved the source's access time.
  EXPECT_EQ(StatOf(prog_ + "/setup").st_atime, st.st_atime);
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_EQ("installer program", ReadFile(stage_ + "/setup"));
}

TEST_F(PatchTest, CopyFileLeavesAnExistingTarget) {
  WriteFile(stage_ + "/setup", "unpacked by the set", 0644);
  EXPECT_EQ(1, CopyFile(prog_.c_str(), stage_.c_str(), "setup", false));
  EXPECT_EQ("unpacked by the set", ReadFile(stage_ + "/setup"));
  EXPECT_EQ(0644u, StatOf(stage_ + "/setup").st_mode & 07777);
}

TEST_F(PatchTest, CopyFileTakesTheSubdirectoryEntryIntoStagingItself) {
  EXPECT_EQ(1, CopyFile(prog_.c_str(), stage_.c_str(), "resource/x01.res", false));
  EXPECT_EQ("resource x01.res", ReadFile(stage_ + "/x01.res"));
  // A second level would need a subdirectory of the staging directory that does not exist.
  MakeDirs(prog_ + "/resource/deeper");
  WriteFile(prog_ + "/resource/deeper/d", "d");
  EXPECT_EQ(0, CopyFile(prog_.c_str(), stage_.c_str(), "resource/deeper/d", false));
  EXPECT_EQ(0, CopyFile(prog_.c_str(), stage_.c_str(), "missing", false));
  EXPECT_FALSE(Exists(stage_ + "/missing"));
}

TEST_F(PatchTest, CopyFileRefusesNamesThatLeaveTheDirectories) {
  // Each of these would work for a naive join: the source exists and the target's directory too.
  WriteFile(inst_ + "/escaped", "outside the program directory");
  MakeDirs(prog_ + "/sub");
  MakeDirs(prog_ + "/a\\..");
  WriteFile(t_ / "abs", "absolute");
  const std::string absolute = t_ / "abs";
  const char* names[] = {"../escaped", "sub/../../escaped", "a\\../../escaped",
                         absolute.c_str(), "\\abs", ".."};
  for (const char* name : names) {
    for (bool countOnly : {true, false}) {
      EXPECT_EQ(0, CopyFile(prog_.c_str(), stage_.c_str(), name, countOnly)) << name;
    }
  }
  EXPECT_FALSE(Exists(t_ / "a/escaped"));
  EXPECT_FALSE(Exists(t_ / "a/b/escaped"));
  EXPECT_FALSE(Exists(stage_ + "/escaped"));
  EXPECT_EQ(0u, nMinTempSize);
}

TEST_F(PatchTest, CopyFileOfADirectoryFailsInBothPassesAndLeavesNoTarget) {
  // With the trailing slash the target would be the staging directory itself, which exists.
  for (const char* name : {"resource", "resource/", "./resource/"}) {
    for (bool countOnly : {true, false}) {
      EXPECT_EQ(0, CopyFile(prog_.c_str(), stage_.c_str(), name, countOnly))
          << name << (countOnly ? " counting" : " copying");
    }
  }
  EXPECT_FALSE(Exists(stage_ + "/resource"));
  EXPECT_EQ(0u, nMinTempSize);
}

// A write that fails part-way (here: the file size limit) would leave a truncated copy that
// later passes as the installation's file: the copy fails and removes what it wrote.
TEST_F(PatchTest, CopyThatCannotBeWrittenWhollyFailsAndLeavesNoTarget) {
  WriteFile(prog_ + "/large.bin", std::string(20000, 'l'));
  auto copyUnderLimit = [this] {
    const struct rlimit limit = {8192, 8192};
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(9);
    const int ok = CopyFile(prog_.c_str(), stage_.c_str(), "large.bin", false);
    _exit(ok * 2 + (Exists(stage_ + "/large.bin") ? 1 : 0));
  };
  EXPECT_EXIT(copyUnderLimit(), ::testing::ExitedWithCode(0), "");
}

TEST_F(PatchTest, CountingAddsSizesAndCopiesNothing) {
  EXPECT_EQ(1, CopyFile(prog_.c_str(), stage_.c_str(), "libfoo.so", true));
  EXPECT_EQ(1, CopyFile(prog_.c_str(), stage_.c_str(), "setup", true));
  EXPECT_EQ(117u, nMinTempSize);
  EXPECT_EQ(117, gnTotalSize);
  EXPECT_FALSE(Exists(stage_ + "/libfoo.so"));
  EXPECT_EQ(0, CopyFile(prog_.c_str(), stage_.c_str(), "missing", true));
}

TEST_F(PatchTest, LargeFileIsCopiedInMebibyteChunksWithProgress) {
  std::string big(2 * 1048576 + 524288, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  WriteFile(prog_ + "/big.bin", big);
  ASSERT_EQ(1, CopyFile(prog_.c_str(), stage_.c_str(), "big.bin", true));  // sets the total
  ASSERT_EQ(1, CopyFile(prog_.c_str(), stage_.c_str(), "big.bin", false));
  EXPECT_TRUE(ReadFile(stage_ + "/big.bin") == big);
  // Chunks of 1,048,576, 1,048,576 and 524,288 bytes: each chunk that is not larger than the
  // one before starts a new unit, so the two full chunks are in the finished total.
  EXPECT_EQ(2 * 1048576, gnTotalBytesWritten);
  EXPECT_EQ(524288, gnLastBytesWritten);
}

TEST_F(PatchTest, WildcardEntries) {
  EXPECT_EQ(1, CopyFilesWithWildcard(prog_.c_str(), stage_.c_str(), "resource/x??.res", false));
  EXPECT_TRUE(Exists(stage_ + "/x01.res"));
  EXPECT_TRUE(Exists(stage_ + "/x49.res"));
  EXPECT_FALSE(Exists(stage_ + "/x1.res"));
  EXPECT_EQ(0700u, StatOf(stage_ + "/x49.res").st_mode & 07777);

  EXPECT_EQ(1, CopyFilesWithWildcard(prog_.c_str(), stage_.c_str(), "lib*.so", false));
  EXPECT_TRUE(Exists(stage_ + "/libfoo.so"));

  const char* failing[] = {"resource/y*", "nodir/x*", "../suite/program/lib*",
                           "resource/../../*", "/tmp/*"};
  for (const char* pattern : failing) {
    EXPECT_EQ(0, CopyFilesWithWildcard(prog_.c_str(), stage_.c_str(), pattern, false)) << pattern;
  }
  // A matching file that cannot be taken fails the entry.
  EXPECT_EQ(0, CopyFilesWithWildcard(prog_.c_str(), (t_ / "no-such-dir").c_str(),
                                     "resource/x*", false));
}

TEST_F(PatchTest, SetWithoutPatchListIsNoPatchSet) {
  unsigned char found = 7;
  for (bool countOnly : {true, false}) {
    EXPECT_EQ(1, HandlePatch(nullptr, &found, countOnly));
    EXPECT_EQ(0, found);
  }
  EXPECT_FALSE(Exists(stage_ + "/patch.inf"));
  EXPECT_EQ(nullptr, getenv("TOSK_FONTPATH_PRIVATE"));
}

TEST_F(PatchTest, PatchPathOptionCountsThenCopiesAndSetsFontPath) {
  const std::string list =
      "Veltrane 6.0;Orvatia 6.0\r\nsetup\r\n\r\nresource/x??.res\r\nlibfoo.so\r\n";
  for (const std::string& patchPath : {inst_, inst_ + "/"}) {
    TempDir stage;
    snprintf(gszTempDir, sizeof gszTempDir, "%s", stage.path().c_str());
    MX_ResetAccounting();
    unsetenv("TOSK_FONTPATH_PRIVATE");
    WriteFile(set_ + "/patch.inf", list);
    UsePatchPath(patchPath);
    WriteFile(stage / "setup", "unpacked by the set");

    unsigned char found = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(1, HandlePatch(nullptr, &found, true)) << patchPath;
    EXPECT_EQ(1, found);
    EXPECT_EQ(list, ReadFile(stage / "patch.inf"));
    EXPECT_FALSE(Exists(stage / "libfoo.so"));
    // setup (17), x01.res and x49.res (16 each), libfoo.so (100): the installation's sizes.
    EXPECT_EQ(149u, nMinTempSize);
    EXPECT_EQ(nullptr, getenv("TOSK_FONTPATH_PRIVATE"));

    ASSERT_EQ(1, HandlePatch(nullptr, &found, false)) << patchPath;
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(1, found);
    EXPECT_EQ("unpacked by the set", ReadFile(stage / "setup"));
    EXPECT_EQ(std::string(100, 'f'), ReadFile(stage / "libfoo.so"));
    EXPECT_TRUE(Exists(stage / "x01.res"));
    EXPECT_TRUE(Exists(stage / "x49.res"));
    EXPECT_FALSE(Exists(stage / "x1.res"));
    const char* font = getenv("TOSK_FONTPATH_PRIVATE");
    ASSERT_NE(nullptr, font);
    EXPECT_EQ(patchPath + "/share/fonts/truetype", font);
  }
}

TEST_F(PatchTest, ProfileLookupTriesEachProductKey) {
  // No runtime library in the set: every lookup reports it and falls back to its own decoding.
  MakeDirs(t_ / "home");
  WriteFile(t_ / "home/.vtversionrc", "[Versions]\nOrvatia 6.0=file://" + inst_ + "\n");
  const char* savedHome = getenv("HOME");
  const std::string home = savedHome ? savedHome : "";
  setenv("HOME", (t_ / "home").c_str(), 1);
  WriteFile(set_ + "/patch.inf", "Veltrane 6.0;;Orvatia 6.0\nsetup\n");
  unsigned char found = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, HandlePatch(nullptr, &found, false));
  const std::string err = testing::internal::GetCapturedStderr();
  if (savedHome) setenv("HOME", home.c_str(), 1);
  EXPECT_NE(std::string::npos, err.find("\ncould not load dll: '")) << err;
  EXPECT_EQ("installer program", ReadFile(stage_ + "/setup"));
  ASSERT_NE(nullptr, getenv("TOSK_FONTPATH_PRIVATE"));
  EXPECT_EQ(inst_ + "/share/fonts/truetype", getenv("TOSK_FONTPATH_PRIVATE"));
}

TEST_F(PatchTest, FailuresWriteTheirMessages) {
  MakeDirs(t_ / "empty-home");
  const std::string notFound =
      "\nVeltrane 6.0 / Orvatia 6.0 was not found on your system."
      "\nTo specify the folder manually use:\n"
      "\n./setup-under-test -patch:[path to installation]\n";
  auto copyError = [&](const std::string& entry) {
    return "\nerror copying file '" + entry + "'\nfrom: " + prog_ + "\nto: " + stage_ + "\n";
  };
  WriteFile(inst_ + "/escaped", "outside");
  struct Case {
    const char* what;
    std::string list;
    std::string patchPath;
    std::string err;
    bool setupTaken;  // the copy pass took "setup" before it failed
  } cases[] = {
      {"empty first line", "\r\nsetup\r\n", inst_,
       "\nerror in patch file '" + stage_ + "/patch.inf'", false},
      {"no program directory", "Veltrane 6.0\nsetup\n", t_ / "set",
       "\nPath to office installation is invalid '" + (t_ / "set") + "'!\n", false},
      {"no installation found", "Veltrane 6.0;Orvatia 6.0\nsetup\n", "", notFound, false},
      {"missing file", "K\nsetup\nmissing.so\nlibfoo.so\n", inst_, copyError("missing.so"),
       true},
      {"wildcard matching nothing", "K\nresource/z??.res\n", inst_,
       copyError("resource/z??.res"), false},
      {"entry leaving the installation", "K\n../escaped\n", inst_, copyError("../escaped"), false},
  };
  const char* savedHome = getenv("HOME");
  const std::string home = savedHome ? savedHome : "";
  setenv("HOME", (t_ / "empty-home").c_str(), 1);
  for (const Case& c : cases) {
    for (bool countOnly : {true, false}) {
      RemoveTree(stage_);
      MakeDirs(stage_);
      WriteFile(set_ + "/patch.inf", c.list);
      UsePatchPath(c.patchPath);
      unsigned char found = 0;
      testing::internal::CaptureStderr();
      EXPECT_EQ(0, HandlePatch(nullptr, &found, countOnly)) << c.what;
      EXPECT_EQ(c.err, testing::internal::GetCapturedStderr()) << c.what;
      EXPECT_EQ(1, found) << c.what;
      EXPECT_EQ(nullptr, getenv("TOSK_FONTPATH_PRIVATE")) << c.what;
      EXPECT_FALSE(Exists(stage_ + "/libfoo.so")) << c.what << ": the loop ends at a failure";
      EXPECT_FALSE(Exists(stage_ + "/escaped")) << c.what;
      EXPECT_FALSE(Exists(inst_ + "/../escaped")) << c.what;
      // Files taken before the failure stay.
      EXPECT_EQ(c.setupTaken && !countOnly, Exists(stage_ + "/setup")) << c.what;
    }
  }
  if (savedHome) setenv("HOME", home.c_str(), 1);
}

TEST_F(PatchTest, PatchListThatCannotBeReadEndsAsAnEmptyList) {
  // A directory stands where the list is fetched to: it counts as already there, opens, and every
  // read fails. The reader must take that as the end rather than wait for an end of file.
  MakeDirs(stage_ + "/patch.inf");
  WriteFile(set_ + "/patch.inf", "K\nsetup\n");
  unsigned char found = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, HandlePatch(nullptr, &found, true));
  EXPECT_EQ("\nerror in patch file '" + stage_ + "/patch.inf'",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ(1, found);
}

}  // namespace
