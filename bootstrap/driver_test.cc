#include "bootstrap/driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "context/context.h"
#include "progress/event_queue.h"
#include "tests/support/temp_dir.h"

namespace {

using mxtest::ReadFile;
using mxtest::TempDir;
using mxtest::WriteFile;

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_ResetContext();
    MX_ResetDriver();
    MX_ResetEventQueue();
    m_bUseX = 0;
    gpProgramName = "setup";
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(cwd_), 0);
    MX_ResetEventQueue();
    MX_ResetContext();
    MX_ResetDriver();
  }
  // Scans the options of {"setup", args...}.
  static bool Scan(std::vector<std::string> args) {
    args.insert(args.begin(), "setup");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return ScanOptions(static_cast<int>(args.size()), argv.data());
  }
  char cwd_[PATH_MAX];
};

TEST_F(DriverTest, OptionsAreScannedInOrder) {
  struct Case {
    std::vector<std::string> args;
    int extract;
    const char* dir;
    const char* patch;
  } cases[] = {
      {{}, 0, "", ""},
      {{"-extract"}, 1, "", ""},
      {{"-extract", "/out"}, 1, "/out", ""},
      {{"-extract", "-r:x"}, 1, "", ""},
      {{"-extractall", "d"}, 1, "d", ""},
      {{"-extrac", "d"}, 0, "", ""},
      {{"-extract", "a", "-extract", "b"}, 1, "b", ""},
      {{"-patch:"}, 0, "", ""},
      {{"-patch:/opt/app", "x", "-patch:/opt/other"}, 0, "", "/opt/other"},
      {{"-patch", "/opt"}, 0, "", ""},
      {{"-patch:/p", "-extract", "-patch:/q"}, 1, "", "/q"},  // "-patch:/q" is not the directory
  };
  for (const Case& c : cases) {
    MX_ResetContext();
    ASSERT_TRUE(Scan(c.args));
    EXPECT_EQ(bExtractBIG, c.extract) << ::testing::PrintToString(c.args);
    EXPECT_STREQ(gszExtractDir, c.dir) << ::testing::PrintToString(c.args);
    EXPECT_STREQ(gszPatchPath, c.patch) << ::testing::PrintToString(c.args);
  }
}

TEST_F(DriverTest, OverlongOptionArgumentsAreRefusedNotCut) {
  std::string fits(MX_PATH_BUF - 1, 'p');
  std::string too_long(MX_PATH_BUF, 'p');
  ASSERT_TRUE(Scan({"-patch:" + fits, "-extract", fits}));
  EXPECT_EQ(std::string(gszPatchPath), fits);
  EXPECT_EQ(std::string(gszExtractDir), fits);

  MX_ResetContext();
  gpProgramName = "setup";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Scan({"-patch:" + too_long}));
  EXPECT_FALSE(Scan({"-extract", too_long}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "setup: -patch: path longer than 1023 characters.\n"
            "setup: -extract directory longer than 1023 characters.\n");
  EXPECT_STREQ(gszPatchPath, "");
  EXPECT_STREQ(gszExtractDir, "");
}

TEST_F(DriverTest, LibraryPathRule) {
  struct Case {
    const char* current;
    bool relaunch;
    const char* value;
  } cases[] = {
      {nullptr, true, "."},       {".", false, ""},           {".:/x", false, ""},
      {".:", false, ""},          {"/usr/lib", true, ".:/usr/lib"}, {"./lib", true, ".:./lib"},
      {"", true, ".:"},           {"..", true, ".:.."},       {"/a:.", true, ".:/a:."},
  };
  for (const Case& c : cases) {
    std::string value;
    EXPECT_EQ(LibraryPathForRelaunch(c.current, &value), c.relaunch) << (c.current ? c.current : "unset");
    if (c.relaunch) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST_F(DriverTest, ProgramDirIsThePathBeforeTheLastSlash) {
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {{"/usr/local/bin/setup", "/usr/local/bin"}, {"/setup", ""}, {"/a/b/", "/a/b"}};
  for (const Case& c : cases) {
    std::strcpy(gszProgramPath, c.path);
    SetProgramDir();
    EXPECT_STREQ(gszProgramDir, c.dir);
  }
}

// A staged program made of a shell script; the child runs in gszProgramDir.
struct SetupRun {
  TempDir t;
  std::string prog = t / "prog";
  std::string stage = t / "stage";
  explicit SetupRun(const std::string& script) {
    mxtest::MakeDirs(prog);
    mxtest::MakeDirs(stage);
    std::strcpy(gszProgramDir, prog.c_str());
    std::strcpy(gszTempDir, stage.c_str());
    std::snprintf(gszSetupBinary, MX_PATH_BUF, "%s/setup", stage.c_str());
    WriteFile(gszSetupBinary, "#!/bin/sh\n" + script, 0700);
  }
  void Run() {
    char arg0[] = "setup";
    char arg1[] = "-r:x";
    char* argv[] = {arg0, arg1, nullptr};
    RunSetupProgram(argv);
  }
};

std::string Cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : "";
}

TEST_F(DriverTest, SetupChildExitCodeIsRecorded) {
  for (int code : {0, 3, 255}) {
    MX_ResetDriver();
    SetupRun r("pwd > out; echo \"$@\" >> out; exit " + std::to_string(code) + "\n");
    r.Run();
    EXPECT_TRUE(bSetupExited);
    EXPECT_EQ(nSetupExitCode, code);
    EXPECT_EQ(ReadFile(r.prog + "/out"), r.prog + "\n-r:x\n");  // ran in the program directory
    EXPECT_EQ(Cwd(), r.stage);                                  // and we are back in staging
    EXPECT_EQ(NextEvent(), EV_FINISH);
    EXPECT_EQ(m_pEventList, nullptr);
  }
}

TEST_F(DriverTest, SetupChildKilledBySignalLeavesTheDefaults) {
  SetupRun r("kill -TERM $$\n");
  r.Run();
  EXPECT_FALSE(bSetupExited);
  EXPECT_EQ(nSetupExitCode, 1);
}

TEST_F(DriverTest, SigintPendingAsTheSetupChildStartsIsHandedToIt) {
  // Held back here, the SIGINT is pending while the driver makes the child, as one that comes in
  // that instant would be. Ignoring SIGINT from then on must not drop it: the setup program gets
  // it (still blocked, by the mask it inherits from us) and decides.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &set, &old), 0);
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  SetupRun r(
      "i=0\n"
      "while [ $i -lt 500 ]; do\n"
      "  while read -r k v; do [ \"$k\" = ShdPnd: ] && p=$v; done < /proc/$$/status\n"
      "  [ \"$p\" != 0000000000000000 ] && break\n"
      "  i=$((i + 1)); sleep 0.01\n"
      "done\n"
      "echo \"$p\" > out\n");
  r.Run();
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGINT), 0) << "the driver still holds it";
  signal(SIGINT, SIG_DFL);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  // Bit 1 of the pending set is SIGINT (2).
  EXPECT_EQ(ReadFile(r.prog + "/out"), "0000000000000002\n");
}

TEST_F(DriverTest, SetupChildThatCannotStartExitsWith255) {
  SetupRun r("exit 0\n");
  std::strcat(gszSetupBinary, ".missing");
  ::testing::internal::CaptureStderr();
  r.Run();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "execv failed with file:" + std::string(gszSetupBinary) + " with 2.\n");
  EXPECT_TRUE(bSetupExited);
  EXPECT_EQ(nSetupExitCode, 255);
}

TEST_F(DriverTest, SetupChildRefusedExecutionTellsWhereToPointTmp) {
  // No execute bit at all is refused even to root, with the same error as a noexec mount.
  SetupRun r("exit 0\n");
  ASSERT_EQ(chmod(gszSetupBinary, 0600), 0);
  ::testing::internal::CaptureStderr();
  r.Run();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "execv failed with file:" + std::string(gszSetupBinary) + " with 13.\n"
            "Set TMP to a directory that allows programs to run, then start again.\n");
  EXPECT_EQ(nSetupExitCode, 255);
}

TEST_F(DriverTest, StagingDirNames) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"/tmp/mx001.tmp", true}, {"mx17575.tmp", true},   {"/a/b/mx1.tmp", true},
      {"/tmp", false},          {"/tmp/", false},        {"/tmp/mx.tmp", false},
      {"/tmp/mx001.tm", false}, {"/tmp/mx001.tmpx", false}, {"/tmp/xmx001.tmp", false},
      {"/tmp/mx0a1.tmp", false}, {"/tmp/mx001.tmp/", false}, {"", false},
      // What a temporary-files directory ending in '\\' or ':' gives: no '/' is added.
      {"/tmp\\mx001.tmp", true}, {"/home/u/tmp:mx002.tmp", true}, {"/tmp/a:xmx001.tmp", false},
      {"mx.tmp", false}, {"x.tmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsStagingDirName(c.path), c.ok) << c.path;
}

TEST_F(DriverTest, SignalSafeRemovalTakesOnlyTheStagingDirectory) {
  TempDir t;
  // A staging directory with many entries (more than one listing buffer) goes entirely.
  std::string stage = t / "mx001.tmp";
  mxtest::MakeDirs(stage);
  for (int i = 0; i < 300; ++i) WriteFile(stage + "/file-with-a-long-name-" + std::to_string(i), "x");
  ASSERT_EQ(symlink("/", (stage + "/link").c_str()), 0);
  std::strcpy(gszTempDir, stage.c_str());
  EXPECT_TRUE(RemoveStagingDirNow());
  EXPECT_FALSE(mxtest::Exists(stage));
  EXPECT_TRUE(RemoveStagingDirNow());  // already gone

  // Subdirectories go with it.
  mxtest::MakeDirs(stage + "/sub/deeper");
  WriteFile(stage + "/a", "x");
  WriteFile(stage + "/sub/deeper/b", "x");
  EXPECT_TRUE(RemoveStagingDirNow());
  EXPECT_FALSE(mxtest::Exists(stage));

  // Not a staging directory's name, or a link by that name: nothing is touched.
  std::string other = t / "keep";
  mxtest::MakeDirs(other);
  WriteFile(other + "/f", "x");
  std::strcpy(gszTempDir, other.c_str());
  EXPECT_FALSE(RemoveStagingDirNow());
  std::string link = t / "mx002.tmp";
  ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
  std::strcpy(gszTempDir, link.c_str());
  EXPECT_FALSE(RemoveStagingDirNow());
  EXPECT_TRUE(mxtest::Exists(other + "/f"));
  gszTempDir[0] = '\0';
  EXPECT_FALSE(RemoveStagingDirNow());
}

// A start without any argument, not even the name: there is nothing to resolve, and the
// message names the program by its usual name.
TEST_F(DriverTest, StartWithoutAnyArgumentEndsWithStatusZero) {
  auto start = [] {
    if (!std::freopen("/dev/null", "w", stdout)) _exit(9);  // the system checks' report
    char* argv[] = {nullptr};
    BootstrapMain(0, argv);
  };
  EXPECT_EXIT(start(), ::testing::ExitedWithCode(0),
              "^setup: absolute programpath cannot be found\\.\n$");
}

// The caller's directory crosses the relaunch only as this process made it: its own process id,
// a descriptor above 2, and the directory's device and inode. Anything else is refused and
// leaves every descriptor's flags as they were.
TEST_F(DriverTest, OnlyOurOwnHandOverOfTheCallersDirectoryIsAccepted) {
  TempDir t;
  mxtest::MakeDirs(t / "a");
  mxtest::MakeDirs(t / "b");
  const int a = open((t / "a").c_str(), O_PATH | O_DIRECTORY);  // not close-on-exec, as handed over
  const int b = open((t / "b").c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GT(a, 2);
  ASSERT_GT(b, 2);
  const std::string good = CallerDirHandOver(a);
  struct stat sa;
  ASSERT_EQ(fstat(a, &sa), 0);
  const std::string pid = std::to_string(getpid());
  const std::string tail = ":" + std::to_string(sa.st_dev) + ":" + std::to_string(sa.st_ino);
  EXPECT_EQ(good, std::to_string(a) + ":" + pid + tail);
  const std::string refused[] = {
      std::to_string(a),                                  // the bare number of earlier versions
      "0:" + pid + tail, "2:" + pid + tail,               // a standard descriptor
      std::to_string(a) + ":" + std::to_string(getpid() + 1) + tail,  // another process's
      std::to_string(b) + ":" + pid + tail,               // another directory at that number
      good + "9", good + ":", " " + good, good + " ", "", "x" + good,
      std::to_string(a) + "::" + std::to_string(sa.st_dev) + ":" + std::to_string(sa.st_ino),
  };
  for (const std::string& value : refused) {
    EXPECT_EQ(AcceptCallerDirHandOver(value.c_str()), -1) << value;
    EXPECT_EQ(fcntl(a, F_GETFD), 0) << value;
    EXPECT_EQ(fcntl(0, F_GETFD), 0) << value;
  }
  EXPECT_EQ(CallerDirHandOver(0), "");
  EXPECT_EQ(AcceptCallerDirHandOver(good.c_str()), a);
  EXPECT_EQ(fcntl(a, F_GETFD), FD_CLOEXEC);
  close(a);
  close(b);
}

// With standard input closed by the caller, the caller's directory still lands above 2, and
// descriptor 0 stays closed.
TEST_F(DriverTest, TheCallersDirectoryIsNeverAStandardDescriptor) {
  auto body = [] {
    close(0);
    const int fd = OpenCallerDir();
    _exit(fd > 2 && fcntl(fd, F_GETFD) == FD_CLOEXEC && fcntl(0, F_GETFD) < 0 ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DriverTest, UnknownEventsAreIgnored) {
  // Codes outside the table change nothing and queue nothing.
  char arg0[] = "setup";
  char* argv[] = {arg0, nullptr};
  for (int code : {0, 7, 99, -1}) HandleEvent(code, argv);
  EXPECT_EQ(m_pEventList, nullptr);
  HandleEvent(EV_START, argv);
  EXPECT_EQ(NextEvent(), EV_STAGE);
  EXPECT_EQ(m_pEventList, nullptr);
  EXPECT_FALSE(bSetupExited);
}

}  // namespace
