#include "staging/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using mxtest::Exists;
using mxtest::MakeDirs;
using mxtest::TempDir;
using mxtest::WriteFile;

// Saves and restores one environment variable and the current directory around a test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_ResetContext();
    for (const char* name : {"TMP", "TEMP"}) {
      const char* v = std::getenv(name);
      saved_[name[1] == 'M' ? 0 : 1] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
  }
  void TearDown() override {
    const char* names[] = {"TMP", "TEMP"};
    for (int i = 0; i < 2; ++i) {
      if (saved_[i]) setenv(names[i], saved_[i]->c_str(), 1); else unsetenv(names[i]);
    }
    ASSERT_EQ(chdir(cwd_), 0);
    MX_ResetContext();
  }
  static void Env(const char* name, const char* value) {
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  static std::string TempFile() {
    char out[MX_PATH_BUF] = "untouched";
    GetTempFile(out);
    return out;
  }

  std::optional<std::string> saved_[2];
  char cwd_[PATH_MAX];
};

TEST_F(TempDirTest, TempPathPrefersTmpThenTempThenSlashTmp) {
  struct Case {
    const char* tmp;
    const char* temp;
    const char* expected;
  } cases[] = {
      {"/a", "/b", "/a"}, {"", "/b", ""}, {nullptr, "/b", "/b"}, {nullptr, "", ""}, {nullptr, nullptr, "/tmp"},
  };
  for (const Case& c : cases) {
    Env("TMP", c.tmp);
    Env("TEMP", c.temp);
    char out[MX_PATH_BUF] = "x";
    EXPECT_EQ(GetTempPath(out), out);
    EXPECT_STREQ(out, c.expected);
  }
}

TEST_F(TempDirTest, OverlongTempPathIsRefusedNotCut) {
  std::string longdir(MX_PATH_BUF, 'd');
  Env("TMP", longdir.c_str());
  char out[MX_PATH_BUF] = "x";
  EXPECT_EQ(GetTempPath(out), nullptr);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(TempFile(), "untouched");
  // A directory that fits, but whose staging name would not: also left untouched.
  Env("TMP", std::string(MX_PATH_BUF - 6, 'd').c_str());
  EXPECT_EQ(TempFile(), "untouched");
}

TEST_F(TempDirTest, CandidateNamesJoinTheDirectoryWithOneSeparator) {
  TempDir t;
  struct Case {
    const char* tmp;
    const char* temp;
    std::string expected;
  } cases[] = {
      {"/var/tmp/", nullptr, "/var/tmp/mx001.tmp"},
      {nullptr, "/scratch", "/scratch/mx001.tmp"},
      {"C:", nullptr, "C:mx001.tmp"},
      {"dir\\", nullptr, "dir\\mx001.tmp"},
  };
  for (const Case& c : cases) {
    Env("TMP", c.tmp);
    Env("TEMP", c.temp);
    EXPECT_EQ(TempFile(), c.expected);
  }
  // Empty TMP: a relative name, looked up in the current directory.
  ASSERT_EQ(chdir(t.path().c_str()), 0);
  Env("TMP", "");
  EXPECT_EQ(TempFile(), "mx001.tmp");
  WriteFile(t / "mx001.tmp", "");
  EXPECT_EQ(TempFile(), "mx002.tmp");
}

TEST_F(TempDirTest, TakenNamesAreSkipped) {
  TempDir t;
  Env("TMP", t.path().c_str());
  WriteFile(t / "mx001.tmp", "");
  EXPECT_EQ(TempFile(), t / "mx002.tmp");
  MakeDirs(t / "mx002.tmp");
  EXPECT_EQ(TempFile(), t / "mx003.tmp");
  for (unsigned n = 3; n <= 999; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "mx%03u.tmp", n);
    WriteFile(t / name, "");
  }
  EXPECT_EQ(TempFile(), t / "mx1000.tmp");
}

TEST_F(TempDirTest, EveryNameTakenLeavesTheOutputAlone) {
  TempDir t;
  Env("TMP", t.path().c_str());
  // Links to nowhere cannot be stat'ed and so count as free; real files are needed here.
  for (unsigned n = 1; n <= MX_TEMP_MAX_NUMBER; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "mx%03u.tmp", n);
    WriteFile(t / name, "");
  }
  EXPECT_EQ(TempFile(), "untouched");
  ASSERT_EQ(unlink((t / "mx17575.tmp").c_str()), 0);
  EXPECT_EQ(TempFile(), t / "mx17575.tmp");
}

TEST_F(TempDirTest, DanglingLinkTakesItsName) {
  // The directory could never be made there: a dangling link counts as taken.
  TempDir t;
  Env("TMP", t.path().c_str());
  ASSERT_EQ(symlink("nowhere", (t / "mx001.tmp").c_str()), 0);
  EXPECT_EQ(TempFile(), t / "mx002.tmp");
  // A later start skips what the caller has seen taken.
  char out[MX_PATH_BUF] = "untouched";
  EXPECT_EQ(GetTempFileFrom(out, sizeof out, 3), 3u);
  EXPECT_EQ(std::string(out), t / "mx003.tmp");
  EXPECT_EQ(GetTempFileFrom(out, sizeof out, MX_TEMP_MAX_NUMBER + 1), 0u);
  EXPECT_EQ(std::string(out), t / "mx003.tmp");
}

// The staging directory as the driver leaves it: current, with files from the setup program.
struct Staged {
  TempDir root;
  std::string prog = root / "prog";
  std::string stage = root / "mx001.tmp";
  Staged() {
    MakeDirs(prog);
    MakeDirs(stage);
    std::strcpy(gszProgramDir, prog.c_str());
    std::strcpy(gszTempDir, stage.c_str());
    for (const char* f : {"setup", "setup.ini", "nexorc", ".hidden"}) WriteFile(stage + "/" + f, "x");
    if (symlink((stage + "/setup").c_str(), (stage + "/link").c_str()) != 0) std::abort();
  }
};

std::string Cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : "";
}

TEST_F(TempDirTest, KillSetupDirRemovesFilesAndDirectory) {
  Staged s;
  ASSERT_EQ(chdir(s.stage.c_str()), 0);
  EXPECT_EQ(KillSetupDir(), 0);
  EXPECT_FALSE(Exists(s.stage));
  EXPECT_EQ(Cwd(), s.prog);
}

TEST_F(TempDirTest, KillSetupDirRemovesSubdirectoriesToo) {
  Staged s;
  MakeDirs(s.stage + "/sub/deeper");
  WriteFile(s.stage + "/sub/inner", "x");
  WriteFile(s.stage + "/sub/deeper/inner", "x");
  ASSERT_EQ(chdir(s.stage.c_str()), 0);
  EXPECT_EQ(KillSetupDir(), 0);
  EXPECT_FALSE(Exists(s.stage));
  EXPECT_EQ(Cwd(), s.prog);
}

TEST_F(TempDirTest, KillSetupDirNeverTouchesTheCurrentDirectory) {
  // The change into the staging directory failed: the program directory is current and holds
  // files of the same names. Only the staging directory's entries may go.
  Staged s;
  for (const char* f : {"setup", "setup.ini", "nexorc"}) WriteFile(s.prog + "/" + f, "keep");
  ASSERT_EQ(chdir(s.prog.c_str()), 0);
  EXPECT_EQ(KillSetupDir(), 0);
  EXPECT_FALSE(Exists(s.stage));
  for (const char* f : {"setup", "setup.ini", "nexorc"}) EXPECT_TRUE(Exists(s.prog + "/" + f)) << f;
}

TEST_F(TempDirTest, KillSetupDirOnUnlistableDirectoryRemovesNothing) {
  Staged s;
  std::string here = Cwd();
  std::strcpy(gszTempDir, (s.root / "missing").c_str());
  EXPECT_EQ(KillSetupDir(), 0);
  EXPECT_EQ(Cwd(), here);
  // A name below a regular file cannot be listed by anyone, root included.
  std::strcpy(gszTempDir, (s.stage + "/setup/x").c_str());
  EXPECT_EQ(KillSetupDir(), 0);
  EXPECT_TRUE(Exists(s.stage + "/setup"));
}

}  // namespace
