// The progress window in a whole run of the start-up program: created centred and undecorated,
// mapped while staging runs, hidden before the setup program starts and gone at the end; and the
// console progress of a run with a console switch. The loose-file set holds one installer archive
// whose member "setup" is the tests' stand-in setup program, which reports the windows it sees.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"
#include "tests/support/zip_writer.h"

namespace {

using mxtest::ProcessOptions;
using mxtest::ProcessResult;
using mxtest::ReadFile;


class ProgressWindowE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    prog_ = t_ / "prog";
    mxtest::MakeDirs(prog_);
    mxtest::MakeDirs(t_ / "tmp");
    mxtest::WriteFile(prog_ + "/setup", ReadFile(mxtest::BinPath("setup")), 0755);
    mxtest::ZipArchive zip;
    zip.Add("setup", ReadFile(mxtest::BinPath("stand-in-setup"))).UnixMode(0100755);
    mxtest::WriteFile(prog_ + "/f0_setup.zip", mxtest::BuildZip(zip));
  }

  ProcessResult Run(const std::vector<std::string>& argv, const std::string& display) {
    ProcessOptions o;
    o.path = prog_ + "/setup";
    o.argv = argv;
    o.cwd = prog_;
    if (!display.empty()) o.set["DISPLAY"] = display;
    o.set["TMP"] = t_ / "tmp";
    o.set["LD_LIBRARY_PATH"] = ".";
    o.set["MXTEST_WINDOW_REPORT"] = t_ / "report";
    o.unset = {"TEMP", "MXTEST_SETUP_REPORT"};
    o.stdin_bytes = std::string();
    return mxtest::RunProcess(o);
  }
  std::string Report() {
    return mxtest::Exists(t_ / "report") ? ReadFile(t_ / "report") : "(no report)";
  }

  mxtest::TempDir t_;
  std::string prog_;
};

TEST_F(ProgressWindowE2E, WindowLivesFromStartToFinishAndIsHiddenForTheSetupProgram) {
  mxtest::XvfbServer x("800x600x24");
  ASSERT_TRUE(x.ok());
  Display* probe = XOpenDisplay(x.display().c_str());
  ASSERT_NE(probe, nullptr);
  // Watch every window that appears on the root while the run goes on.
  XSelectInput(probe, DefaultRootWindow(probe), SubstructureNotifyMask);
  XSync(probe, False);

  ProcessResult r = Run({"./setup"}, x.display());
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Report(), "windows=1 mapped=0\n");
  // With the window there is no console progress.
  EXPECT_EQ(r.out.find("Initializing installation program"), std::string::npos) << r.out;

  std::string seen;
  Window window = 0;
  XSync(probe, False);
  while (XPending(probe) > 0) {
    XEvent e;
    XNextEvent(probe, &e);
    switch (e.type) {
      case CreateNotify:
        window = e.xcreatewindow.window;
        EXPECT_EQ(e.xcreatewindow.width, 264);
        EXPECT_EQ(e.xcreatewindow.height, 54);
        EXPECT_EQ(e.xcreatewindow.x, (800 - 262) / 2 - 1);
        EXPECT_EQ(e.xcreatewindow.y, (600 - 52) / 2 - 1);
        EXPECT_EQ(e.xcreatewindow.border_width, 0);
        EXPECT_TRUE(e.xcreatewindow.override_redirect);
        seen += "create ";
        break;
      case MapNotify:
        EXPECT_EQ(e.xmap.window, window);
        seen += "map ";
        break;
      case UnmapNotify:
        EXPECT_EQ(e.xunmap.window, window);
        seen += "unmap ";
        break;
      case DestroyNotify:
        EXPECT_EQ(e.xdestroywindow.window, window);
        seen += "destroy ";
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(seen, "create map unmap destroy ");
  XCloseDisplay(probe);
}

TEST_F(ProgressWindowE2E, ConsoleSwitchPrintsProgressAndOpensNoWindow) {
  mxtest::XvfbServer x;
  ASSERT_TRUE(x.ok());
  for (const char* console : {"-rsp1", "-rsp2", "-r:answers"}) {
    ProcessResult r = Run({"./setup", console}, x.display());
    ASSERT_TRUE(r.exited) << console << "\n" << r.err;
    EXPECT_EQ(r.status, 0) << console << "\n" << r.err;
    EXPECT_EQ(Report(), "windows=0 mapped=0\n") << console;
    // Last on standard output before the setup program: the dots, ended at 100 % by a newline,
    // after the opening line when the first report was 0 %.
    static const std::regex progress("(\\nInitializing installation program)?\\.{1,21}\\n$");
    EXPECT_TRUE(std::regex_search(r.out, progress)) << console << "\n" << r.out;
  }
}

TEST_F(ProgressWindowE2E, DisplayThatDoesNotExist) {
  ProcessResult r = Run({"./setup"}, ":4712");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("./setup: cannot connect to X server :4712\n"), std::string::npos) << r.err;
  EXPECT_EQ(Report(), "(no report)");
}

}  // namespace
