// Staging with the progress window on a real X server.
// gtest before Xlib: Xlib's macros (None, Bool) would otherwise rename gtest's own names.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <string>

#include "staging/staging_test_util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"

namespace {

using mxtest::TempDir;

class StagingX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    m_bUseX = 1;
    display_name = server_.display().c_str();
    OpenProgressWindow();
    navy_ = Pixel("#000080");
  }
  void TearDown() override {
    if (gpDisplay) CloseProgressWindow();
  }

  unsigned long Pixel(const char* name) {
    XColor screen, exact;
    XAllocNamedColor(gpDisplay, DefaultColormap(gpDisplay, screen_num), name, &screen, &exact);
    return screen.pixel;
  }

  // How many pixels of the bar's inside, on its middle row, are filled.
  int FilledPixels() {
    XSync(gpDisplay, False);
    XImage* image = XGetImage(gpDisplay, gaWin, 53, 21, 201, 13, AllPlanes, ZPixmap);
    if (!image) return -1;
    int filled = 0;
    for (int x = 1; x < 200; ++x) filled += XGetPixel(image, x, 6) == navy_;
    XDestroyImage(image);
    return filled;
  }

  mxtest::StagingState state_;
  mxtest::XvfbServer server_;
  unsigned long navy_ = 0;
};

TEST_F(StagingX11Test, ProgressCallbackDrawsTheBarAtTheComputedPercentage) {
  gnTotalSize = 200000;
  __UnzipCallback(10000);
  EXPECT_EQ(gnLastPercent, 5);
  EXPECT_EQ(FilledPixels(), 9);  // 2 x 5 pixels from the frame's left edge, which covers one
  __UnzipCallback(20000);
  EXPECT_EQ(gnLastPercent, 10);
  __UnzipCallback(4000);
  EXPECT_EQ(gnLastPercent, 12);
  EXPECT_EQ(FilledPixels(), 23);
}

TEST_F(StagingX11Test, StagingFillsTheBarAndSendsStagedThroughTheWindow) {
  TempDir root;
  mxtest::MakeDirs(root / "set");
  mxtest::MakeDirs(root / "tmp");
  for (const auto& a : mxtest::SampleArchives()) {
    mxtest::WriteFile(root / "set/" + a.name, mxtest::ArchiveBytes(a));
  }
  std::snprintf(gszProgramDir, sizeof gszProgramDir, "%s", (root / "set").c_str());
  setenv("TMP", (root / "tmp").c_str(), 1);

  EXPECT_EQ(InstallSetupFile(nullptr), 0);
  EXPECT_EQ(gnLastPercent, 100);
  EXPECT_EQ(FilledPixels(), 199);
  int event = EV_NONE;
  for (int i = 0; i < 20 && event != EV_STAGED; ++i) event = NextEvent();
  EXPECT_EQ(event, EV_STAGED);
}

}  // namespace
