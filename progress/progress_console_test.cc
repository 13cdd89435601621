// Progress without X: the opening line and one dot per new 5 % step, byte for byte; and the
// window's placement, which needs no server.
// gtest before the X headers, whose macros clash with its names.
#include "gtest/gtest.h"
// clang-format off
#include "progress/progress_window.h"
// clang-format on

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "context/context.h"
#include "tests/support/process.h"

namespace {

// Runs the calls in a child process with standard output on a pipe and returns what it wrote.
std::string ConsoleOutput(const std::vector<int>& calls) {
  int fds[2];
  if (pipe(fds) != 0) return "<pipe failed>";
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    MX_ResetContext();
    MX_ResetProgress();
    m_bUseX = 0;
    for (int p : calls) DrawProgress(p);
    // _exit skips the stdio flush: only what DrawProgress flushed itself reaches the pipe.
    _exit(0);
  }
  close(fds[1]);
  const std::string out = mxtest::ReadToEnd(fds[0]);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

TEST(ConsoleProgressTest, DotSequences) {
  const std::string opening = "\nInitializing installation program";
  std::vector<int> every_step;
  for (int p = 0; p <= 100; p += 5) every_step.push_back(p);
  std::vector<int> every_percent;
  for (int p = 0; p <= 100; ++p) every_percent.push_back(p);
  struct Case {
    std::vector<int> calls;
    std::string out;
  };
  const Case cases[] = {
      {{0, 3, 5, 12, 100}, opening + "...\n"},
      {{7}, "."},
      {{0}, opening},
      {{0, 0, 4}, opening},
      {{-5}, opening},
      {{0, 150}, opening + ".\n"},
      {{100, 100, 150}, ".\n"},
      {{50, 50, 40, 54}, "."},
      {{0, 99}, opening + "."},
      // A first report below 5 % is the zero step: it gets a dot but not the opening line.
      {{3}, "."},
      {{3, 0}, "."},
      {every_step, opening + std::string(20, '.') + "\n"},
      {every_percent, opening + std::string(20, '.') + "\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (int p : c.calls) shown += " " + std::to_string(p);
    EXPECT_EQ(ConsoleOutput(c.calls), c.out) << "calls:" << shown;
  }
}

TEST(ConsoleProgressTest, CountsFiveStepsInLastPercent) {
  MX_ResetContext();
  MX_ResetProgress();
  m_bUseX = 0;
  fflush(stdout);
  // Keep the dots out of the test log.
  int saved = dup(1);
  FILE* null_file = fopen("/dev/null", "w");
  ASSERT_NE(null_file, nullptr);
  dup2(fileno(null_file), 1);
  DrawProgress(0);
  EXPECT_EQ(gnLastPercent, 0);
  DrawProgress(57);
  EXPECT_EQ(gnLastPercent, 11);
  DrawProgress(150);
  EXPECT_EQ(gnLastPercent, 20);
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  fclose(null_file);
  MX_ResetProgress();
}

TEST(ProgressWindowPlaceTest, CentredAtLeast34HighAndOnTheScreen) {
  struct Case {
    int icon_w, icon_h, screen_w, screen_h;
    int x, y, w, h;
  };
  const Case cases[] = {
      {32, 32, 1024, 768, 380, 357, 264, 54},  // the built-in icon
      {32, 32, 1025, 769, 380, 357, 264, 54},  // odd halves are cut
      {32, 10, 1024, 768, 380, 367, 264, 34},  // a low icon: inner height 32
      {32, 12, 1024, 768, 380, 367, 264, 34},
      {32, 13, 1024, 768, 380, 366, 264, 35},
      {0, 0, 800, 600, 284, 283, 232, 34},
      {32, 32, 264, 54, 0, 0, 264, 54},        // the screen just fits the window
      {32, 32, 200, 40, 0, 0, 264, 54},        // a smaller screen: the top left corner stays
  };
  for (const Case& c : cases) {
    int x = -9, y = -9, w = -9, h = -9;
    ProgressWindowPlace(c.icon_w, c.icon_h, c.screen_w, c.screen_h, &x, &y, &w, &h);
    EXPECT_EQ(x, c.x) << c.icon_w << "x" << c.icon_h << " on " << c.screen_w << "x" << c.screen_h;
    EXPECT_EQ(y, c.y) << c.icon_w << "x" << c.icon_h << " on " << c.screen_w << "x" << c.screen_h;
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
  }
}

}  // namespace
