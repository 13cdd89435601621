// Whole-program runs of the start-up program: the library path relaunch, the options, running the
// staged setup program and the exit status. Every run is console mode (-rsp1) in a scratch
// directory holding a loose-file set: a copy of the start-up program and one installer archive
// whose member "setup" is the tests' stand-in setup program, which reports what it received.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"
#include "tests/support/zip_writer.h"

namespace {

using mxtest::Exists;
using mxtest::MakeDirs;
using mxtest::ProcessOptions;
using mxtest::ProcessResult;
using mxtest::ReadFile;
using mxtest::TempDir;
using mxtest::WriteFile;

using mxtest::Physical;

using mxtest::Count;

class DriverE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    archive_ = new std::string;
    mxtest::ZipArchive zip;
    zip.Add("setup", ReadFile(mxtest::BinPath("stand-in-setup"))).UnixMode(0100755);
    *archive_ = mxtest::BuildZip(zip);
  }
  static void TearDownTestSuite() {
    delete archive_;
    archive_ = nullptr;
  }

  void SetUp() override {
    root_ = Physical(t_.path());
    prog_ = root_ + "/prog";
    tmp_ = root_ + "/tmp";
    MakeDirs(prog_);
    MakeDirs(tmp_);
    WriteFile(prog_ + "/setup", ReadFile(mxtest::BinPath("setup")), 0755);
    WriteFile(prog_ + "/f0_setup.zip", *archive_);
    report_ = root_ + "/report";
  }

  // Runs the start-up program of the set as argv (argv[0] as invoked, from cwd), with
  // LD_LIBRARY_PATH set to ldpath (null: unset).
  ProcessResult Run(std::vector<std::string> argv, const char* ldpath, const std::string& end = "exit:0",
                    const std::string& cwd = "", const std::string& display = "") {
    ProcessOptions o;
    if (!display.empty()) o.set["DISPLAY"] = display;
    o.path = prog_ + "/setup";
    o.argv = std::move(argv);
    o.cwd = cwd.empty() ? prog_ : cwd;
    o.set["TMP"] = tmp_;
    o.set["MXTEST_SETUP_REPORT"] = report_;
    o.set["MXTEST_SETUP_END"] = end;
    if (ldpath) o.set["LD_LIBRARY_PATH"] = ldpath; else o.unset.push_back("LD_LIBRARY_PATH");
    o.unset.push_back("TEMP");
    o.stdin_bytes = std::string();
    return RunProcess(o);
  }
  std::string Report() { return Exists(report_) ? ReadFile(report_) : "(no report)"; }
  // The staging directory is gone after a run that reached its end.
  void ExpectNoStagingLeft() {
    EXPECT_FALSE(Exists(tmp_ + "/mx001.tmp")) << "staging directory left behind";
  }

  TempDir t_;
  std::string root_, prog_, tmp_, report_;
  static std::string* archive_;
};
std::string* DriverE2E::archive_ = nullptr;

TEST_F(DriverE2E, LibraryPathRelaunch) {
  struct Case {
    const char* value;
    int runs;             // how often the checks ran (and printed the C library's version)
    const char* child;    // LD_LIBRARY_PATH seen by the setup program
  } cases[] = {
      {nullptr, 2, "."},   {".", 1, "."},      {".:/x", 1, ".:/x"},   {"/usr/lib", 2, ".:/usr/lib"},
      {"", 2, ".:"},       {"./lib", 2, ".:./lib"},
  };
  for (const Case& c : cases) {
    const char* label = c.value ? c.value : "(unset)";
    ProcessResult r = Run({"./setup", "-rsp1"}, c.value);
    ASSERT_TRUE(r.exited) << label;
    EXPECT_EQ(r.status, 0) << label << "\n" << r.err;
    EXPECT_EQ(Count(r.out, "glibc version: "), c.runs) << label << "\n" << r.out;
    EXPECT_NE(Report().find(std::string("\nLD_LIBRARY_PATH=") + c.child + "\n"), std::string::npos)
        << label << "\n" << Report();
    ExpectNoStagingLeft();
  }
}

TEST_F(DriverE2E, SetupProgramGetsTheUnchangedCommandLineInTheProgramDirectory) {
  // Started by a relative name from another directory, through a link in the directory part.
  MakeDirs(root_ + "/elsewhere");
  ASSERT_EQ(symlink(prog_.c_str(), (root_ + "/linked").c_str()), 0);
  std::vector<std::string> argv = {"../linked/setup", "-rsp1", "-patch:", "-extract", "-x", "two words", ""};
  ProcessResult r = Run(argv, nullptr, "exit:0", root_ + "/elsewhere");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (const auto& a : argv) expected += "argv=" + a + "\n";
  expected += "cwd=" + prog_ + "\nLD_LIBRARY_PATH=.\n";
  EXPECT_EQ(Report(), expected);
  ExpectNoStagingLeft();
}

TEST_F(DriverE2E, ExitStatusOfTheSetupProgramIsPassedOn) {
  struct Case {
    std::string end;
    int status;
  } cases[] = {{"exit:0", 0}, {"exit:3", 3}, {"exit:200", 200}, {"signal:9", 1}, {"signal:15", 1}};
  for (const Case& c : cases) {
    ProcessResult r = Run({"./setup", "-r:resp"}, ".", c.end);
    ASSERT_TRUE(r.exited) << c.end;
    EXPECT_EQ(r.status, c.status) << c.end << "\n" << r.err;
    ExpectNoStagingLeft();
  }
}

TEST_F(DriverE2E, WindowRunGoesThroughTheSameSteps) {
  // With a display and no console switch the events travel through the X server; the run must
  // end the same way, with the window gone before the setup program's status is returned.
  mxtest::XvfbServer x;
  ASSERT_TRUE(x.ok());
  ProcessResult r = Run({"./setup"}, ".", "exit:7", "", x.display());
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(Report(), "argv=./setup\ncwd=" + prog_ + "\nLD_LIBRARY_PATH=.\n");
  ExpectNoStagingLeft();
}

TEST_F(DriverE2E, SetupProgramThatCannotStartGives255) {
  // A set without the installer archive stages no setup program.
  ASSERT_EQ(unlink((prog_ + "/f0_setup.zip").c_str()), 0);
  ProcessResult r = Run({"./setup", "-rsp2"}, ".");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("execv failed with file:" + tmp_ + "/mx001.tmp/setup with 2.\n"), std::string::npos)
      << r.err;
  ExpectNoStagingLeft();
}

TEST_F(DriverE2E, StartUpFailures) {
  std::string long_arg(1024, 'p');
  struct Case {
    std::vector<std::string> argv;
    const char* ldpath;
    int status;
    std::string err;
  } cases[] = {
      // (A name as invoked that leads to no file: tests/e2e/running_file_test.cc.)
      // An option argument that does not fit its buffer is refused.
      {{"./setup", "-rsp1", "-patch:" + long_arg}, ".", 255,
       "./setup: -patch: path longer than 1023 characters.\n"},
      {{"./setup", "-rsp1", "-extract", long_arg}, ".", 255,
       "./setup: -extract directory longer than 1023 characters.\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Run(c.argv, c.ldpath);
    ASSERT_TRUE(r.exited) << c.argv[0];
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Report(), "(no report)");
    EXPECT_FALSE(Exists(tmp_ + "/mx001.tmp"));
  }
}

}  // namespace
