/*
 * Runs the start-up checks in forked children, because they may end the process and read standard
 * input, and compares their complete output and exit status with the expected text. The fixture
 * points the library listing, the loader and the release file at temporary files, so results do
 * not depend on the machine's own. Each test adjusts those files or pointers and then calls
 * RunCheck; CheckSuSE and ChopNewline return normally and are called directly.
 */
#include "syscheck/syscheck.h"

#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using mxtest::TempDir;
using mxtest::WriteFile;

struct ChildResult {
  std::string out;  // standard output of the child, followed by whatever it read after the check
  // Stays -1 when the child ends by a signal; a real exit status lies between 0 and 255, so the
  // two cannot be confused.
  int status = -1;  // exit status
};

// Runs check_system (or check_glibc) in a forked child with the given standard input and
// LD_LIBRARY_PATH. When the check returns, the child echoes "[rest:" + the unread input + "]" so a
// test sees how much of the input the check consumed, and exits 0.
ChildResult RunCheck(void (*check)(), const std::string& input, const char* ldpath) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::abort();
  // Text still buffered at the fork would be copied into the child and come out again in its
  // captured output.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child must drop its own copy of in[1]: while that stays open, reading standard input
    // would never reach the end.
    close(in[0]); close(in[1]); close(out[0]); close(out[1]);
    // Set or removed explicitly, so the variable of the shell that started the tests has no
    // influence.
    if (ldpath) setenv("LD_LIBRARY_PATH", ldpath, 1); else unsetenv("LD_LIBRARY_PATH");
    // The check may exit in here. The output then has no "[rest:" part, which is how tests tell an
    // ended run from one that went on.
    check();
    const char* after = std::getenv("LD_LIBRARY_PATH");
    std::printf("[rest:");
    char c;
    while (read(0, &c, 1) == 1) std::putchar(c);
    std::printf("]");
    if ((ldpath == nullptr) != (after == nullptr) || (ldpath && std::strcmp(ldpath, after) != 0))
      std::printf("[LD_LIBRARY_PATH changed]");
    // _exit does not flush stdio, so the buffered text would be lost without this.
    std::fflush(stdout);
    _exit(0);
  }
  close(in[0]);
  // The read loop below ends only when every writing end is closed, the parent's included.
  close(out[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) != (ssize_t)input.size()) std::abort();
  // Gives the child end of input after the last byte; with an empty input its first read returns
  // 0.
  close(in[1]);
  ChildResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int st = 0;
  // Waiting comes after the output is drained, since a child blocked on a full pipe would never
  // exit.
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

const char kNotFound[] =
    "\nERROR: setup system check failed:\n\n"
    "\tlibc.so.6   library not found\n"
    "\nVeltrane 5.0 uses the new glibc2 (=libc6).\n"
    "The libraries above could not be found.\n\n"
    "The glibc_inst.tar package includes a README file which describes\n"
    "how to install these libraries. It will be made available on the Korvath\n"
    "ftp mirror sites in the same directory as the Veltrane installation files.\n\n";
// The path in this text is fixed in the message and stays the same when gpszLoaderPath points
// elsewhere.
const char kNoLoader[] =
    "Since there is no /lib/ld-linux.so.2 your system probably\n"
    "does not support glibc2. Please install the glibc_inst.tar package.\n";
const char kQuestion[] =
    "You can try to run setup (and Veltrane) anyway. If it does\n"
    "not work or you experience strange crashes or get unresolved symbol errors\n"
    "we recommend installing the glibc_inst.tar package.\n"
    "\nDo you want to proceed anyway ? <y/n> ";

class SyscheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first, as it would undo the pointers set below.
    MX_ResetSyscheck();
    loader_ = tmp_ / "ld-linux.so.2";
    // An empty file is enough: the check only asks whether the loader exists.
    WriteFile(loader_, "");
    gpszLoaderPath = loader_.c_str();
    suse_ = tmp_ / "SuSE-release";
    gpszSuSEReleasePath = suse_.c_str();  // absent unless a test writes it
    SetToolOutput("");
  }
  // The pointers refer to strings owned by this fixture and must not outlive it.
  void TearDown() override { MX_ResetSyscheck(); }

  // The loader's listing is replaced by a file that the command prints.
  void SetToolOutput(const std::string& text) {
    WriteFile(tmp_ / "ldconfig.out", text);
    command_ = "cat '" + (tmp_ / "ldconfig.out") + "' 2> /dev/null";
    // The assignment above may move the string's buffer, so the pointer is taken again each time.
    gpszLdconfigCommand = command_.c_str();
  }

  TempDir tmp_;
  std::string loader_, suse_, command_;
};

TEST_F(SyscheckTest, ToolOutputNamingTheLibrarySatisfiesTheCheck) {
  // The third text puts the name at byte 31,995, so "libc." ends the first block and "so.6" starts
  // the next. The fourth starts at 63,996 and is split after "libc". Both are found only because
  // the tail of one block is kept in front of the next.
  const std::string cases[] = {
      "\tlibc.so.6 -> libc-2.31.so\n",
      "/lib/i386-linux-gnu/libc.so.6.bak:\n",           // inside a longer name
      std::string(31995, 'x') + "libc.so.6 -> libc.so",  // cut by the first 32,000-byte block
      std::string(64000 - 4, 'y') + "libc.so.6",          // cut by the second boundary
  };
  for (const auto& text : cases) {
    MX_ResetSyscheck();
    gpszLoaderPath = loader_.c_str();
    gpszSuSEReleasePath = suse_.c_str();
    SetToolOutput(text);
    // The "n" is bait: a check that asked would consume it and exit 1, so finding it unread proves
    // that no question came.
    ChildResult r = RunCheck(check_system, "n", nullptr);
    EXPECT_EQ(r.out, "[rest:n]") << text.size();
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(SyscheckTest, LibraryPathEntriesAreSearchedAndLeftUnchanged) {
  TempDir libs;
  WriteFile(libs / "libc.so.6", "");
  // The tool itself is missing: the shell runs but prints nothing.
  gpszLdconfigCommand = "/nonexistent/ldconfig -v -X -N 2> /dev/null";
  // No reset is needed between values, because the found mark is set in the child's copy of the
  // list.
  for (const std::string& value : {libs.path(), "::" + libs.path(), ":/nonexistent:" + libs.path() + ":"}) {
    ChildResult r = RunCheck(check_system, "n", value.c_str());
    EXPECT_EQ(r.out, "[rest:n]") << value;
    EXPECT_EQ(r.status, 0);
  }
  // Only empty entries and a directory without the library: not found.
  ChildResult r = RunCheck(check_system, "n", "::/nonexistent:");
  EXPECT_EQ(r.out, std::string(kNotFound) + kQuestion);
  EXPECT_EQ(r.status, 1);
}

TEST_F(SyscheckTest, MissingLoaderEndsTheRunWithoutAsking) {
  // A release file that would normally spare the user the question, to show that the missing
  // loader is handled before it.
  WriteFile(suse_, "SuSE Linux 7.0 (i386)\nVERSION = 7.0\n");
  gpszLoaderPath = "/nonexistent/ld-linux.so.2";
  ChildResult r = RunCheck(check_system, "y", nullptr);
  EXPECT_EQ(r.out, std::string(kNotFound) + kNoLoader);
  // The check calls exit(-1), of which the parent sees the low eight bits.
  EXPECT_EQ(r.status, 255);
}

TEST_F(SyscheckTest, ReleaseFileDecidesWhetherToAsk) {
  // Spacing around "=" may vary because a blank in a scanf format matches any run of white space,
  // even none. Release 5.3 is too old, "RELEASE" does not match and the empty file has no version,
  // so these three lead to the question.
  struct Case {
    const char* file;
    bool asks;
  } cases[] = {
      {"SuSE Linux 6.4 (i386)\nVERSION = 6.4\n", false},
      {"SuSE Linux 7.0 (i386)\nVERSION=7.0\n", false},
      {"SuSE Linux 8.1 (i386)\nVERSION =\t8.1", false},
      {"SuSE Linux 5.3 (i386)\nVERSION = 5.3\n", true},
      {"SuSE Linux\nRELEASE = 9.0\n", true},
      {"", true},
  };
  for (const Case& c : cases) {
    WriteFile(suse_, c.file);
    ChildResult r = RunCheck(check_system, "y", nullptr);
    std::string first(c.file, std::strcspn(c.file, "\n"));
    if (c.asks) {
      EXPECT_EQ(r.out, std::string(kNotFound) + kQuestion + "[rest:]") << c.file;
    } else {
      EXPECT_EQ(r.out, std::string(kNotFound) + "Since you seem to use\n\t\"" + first +
                           "\"\nas distribution this is probably not a problem.\n\n[rest:y]")
          << c.file;
    }
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(SyscheckTest, AnswerNoEndsTheRunAndOnlyOneByteIsRead) {
  // A null rest marks answers that end the run. Only the first byte counts: "\nn\n" goes on, as
  // the answer is the newline, and leaves "n\n" unread. End of input is not a refusal either.
  struct Case {
    const char* input;
    int status;
    const char* rest;
  } cases[] = {
      {"n", 1, nullptr}, {"N", 1, nullptr}, {"no\n", 1, nullptr},
      {"y\n", 0, "\n"},  {"Yes\n", 0, "es\n"}, {"x", 0, ""},
      {"\nn\n", 0, "n\n"}, {"", 0, ""},
  };
  for (const Case& c : cases) {
    ChildResult r = RunCheck(check_system, c.input, nullptr);
    EXPECT_EQ(r.status, c.status) << c.input;
    std::string expected = std::string(kNotFound) + kQuestion;
    if (c.rest) expected += std::string("[rest:") + c.rest + "]";
    EXPECT_EQ(r.out, expected) << c.input;
  }
}

TEST_F(SyscheckTest, GlibcCheckPrintsTheRunningVersion) {
  ChildResult r = RunCheck(check_glibc, "", nullptr);
  EXPECT_EQ(r.out, std::string("glibc version: ") + gnu_get_libc_version() + "\n[rest:]");
  EXPECT_EQ(r.status, 0);
}

TEST_F(SyscheckTest, CheckSuSEReturnsTheFirstLineWithoutNewline) {
  EXPECT_EQ(CheckSuSE(), nullptr);  // no file
  WriteFile(suse_, "SuSE Linux 6.4 (i386)\nVERSION = 6.4\n");
  ASSERT_NE(CheckSuSE(), nullptr);
  EXPECT_STREQ(CheckSuSE(), "SuSE Linux 6.4 (i386)");
  // The only line is used up as the title, leaving nothing to read a version from.
  WriteFile(suse_, "VERSION = 6.4\n");  // the version must follow the first line
  EXPECT_EQ(CheckSuSE(), nullptr);
}

TEST(ChopNewlineTest, CutsAtTheFirstNewline) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"abc\n", "abc"}, {"a\nb\n", "a"}, {"abc", "abc"}, {"\n", ""}, {"", ""}};
  for (const Case& c : cases) {
    // ChopNewline writes into its argument, so the literal is copied to a writable buffer first.
    char buf[16];
    std::strcpy(buf, c.in);
    ChopNewline(buf);
    EXPECT_STREQ(buf, c.out);
  }
}

}  // namespace
