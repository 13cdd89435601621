/*
 * Runs the install lookup against real files and a really loaded runtime library. The fixture
 * gives each test a scratch tree with a staging directory and a home, and points gszTempDir and
 * gszRuntimeLib at the staged library, so URL conversion takes the same dlopen path as in a run.
 * Tests then write profiles and instdb.ins files, call one lookup function and compare the result,
 * the path and what reached standard error. Because the context globals and the environment
 * outlive a test, the fixture resets the context before and after each one, and ScopedEnv restores
 * the variables.
 */
#include "patch/install_lookup.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "context/context.h"
#include "tests/support/temp_dir.h"

namespace {

using mxtest::MakeDirs;
using mxtest::TempDir;
using mxtest::WriteFile;

const char kRuntimeLib[] = "libtosk.so.1.0.0";
// Also serves as a library that loads but lacks the conversion functions.
const char kSupportLib[] = "libstlport_gcc.so";

// Sets an environment variable for the life of the object and puts the old value back.
class ScopedEnv {
 public:
  // A null value removes the variable. The old value is copied, since the pointer from getenv need
  // not survive the setenv that follows.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Objects in one scope are destroyed in reverse order, so nested changes of one variable unwind
  // to the first value.
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  // Tells a variable that was unset from one that was set to an empty string.
  bool had_ = false;
};

// A staging directory holding the stand-in runtime library, a HOME with an installed-versions
// profile, and installation trees beside them.
class LookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The runtime library finds its support library through the library search path in a real
    // run; a test process started without "." there loads it up front instead.
    support_ = dlopen((std::string(MX_LIB_DIR) + "/" + kSupportLib).c_str(), RTLD_NOW);
    // Stops the suite with the loader's own reason instead of letting the conversion tests fail
    // one by one.
    ASSERT_NE(nullptr, support_) << dlerror();
  }

  // The two path globals are filled after the reset, so the reset cannot undo them. Their joined
  // value is the file that GetSystemPathFromFileURL opens.
  void SetUp() override {
    MX_ResetContext();
    MakeDirs(t_ / "stage");
    for (const char* lib : {kRuntimeLib, kSupportLib})
      WriteFile(t_ / "stage/" + lib, mxtest::ReadFile(std::string(MX_LIB_DIR) + "/" + lib), 0755);
    snprintf(gszTempDir, sizeof gszTempDir, "%s", (t_ / "stage").c_str());
    snprintf(gszRuntimeLib, sizeof gszRuntimeLib, "%s", kRuntimeLib);
    MakeDirs(t_ / "home");
  }
  void TearDown() override { MX_ResetContext(); }

  // "file://" URL of a directory of the scratch tree, with its spaces escaped.
  std::string Url(const std::string& rel) const {
    // Only blanks are escaped: "opt suite" ends the URL as "opt%20suite".
    std::string url = "file://";
    for (char c : t_ / rel) url += c == ' ' ? std::string("%20") : std::string(1, c);
    return url;
  }

  TempDir t_;
  // Static because SetUpTestSuite runs once, before any fixture object exists; the handle is kept
  // for the whole run.
  static void* support_;
};
void* LookupTest::support_ = nullptr;

// The text "unchanged" in the buffer shows that a failed read writes nothing. A lone quote fails
// because the first and last quote are the same character, and the first SourcePath line ends the
// search even when it has no quotes. "End\r\n" has to count as End, so the carriage return must be
// gone before the comparison.
TEST_F(LookupTest, ReadInstDBInfCases) {
  struct Case {
    const char* what;
    const char* text;
    unsigned char found;
    const char* out;
  } cases[] = {
      {"quoted path", "Name=x\r\nSourcePath = \"/net/suite\"\r\nEnd\r\n", 1, "/net/suite"},
      {"single quote character", "SourcePath=\"/only-one\r\n", 0, "unchanged"},
      {"after End", "End\r\nSourcePath=\"/x\"\r\n", 0, "unchanged"},
      {"End with a blank is not End", "End \nSourcePath=\"/x\"", 1, "/x"},
      {"last line without line end", "a\nSourcePath=\"/last\"", 1, "/last"},
      {"first SourcePath wins", "SourcePath=\"/1\"\nSourcePath=\"/2\"\n", 1, "/1"},
      {"first to last quote", "SourcePath=\"a\" and \"b\"\n", 1, "a\" and \"b"},
      {"first SourcePath line decides", "SourcePath=none\nSourcePath=\"/2\"\n", 0, "unchanged"},
      {"no SourcePath", "Other=\"/x\"\n", 0, "unchanged"},
  };
  for (const Case& c : cases) {
    WriteFile(t_ / "instdb.ins", c.text);
    char out[MX_LOOKUP_PATH] = "unchanged";
    EXPECT_EQ(c.found, ReadInstDBInf(t_.path().c_str(), out)) << c.what;
    EXPECT_STREQ(c.out, out) << c.what;
  }
  // Without the file the function returns before touching the buffer.
  char out[MX_LOOKUP_PATH] = "unchanged";
  EXPECT_EQ(0, ReadInstDBInf((t_ / "missing").c_str(), out));
  EXPECT_STREQ("unchanged", out);
}

TEST_F(LookupTest, RuntimeLibraryConvertsFileUrls) {
  // LC_ALL and LC_CTYPE take precedence over LANG, so both are removed to let each case's LANG
  // choose the encoding.
  ScopedEnv lcAll("LC_ALL", nullptr);
  ScopedEnv lcType("LC_CTYPE", nullptr);
  struct Case {
    const char* lang;
    const char* url;
    unsigned char ok;
    std::string path;
  } cases[] = {
      {"en_US.UTF-8", "file:///opt/My%20Suite", 1, "/opt/My Suite"},
      {"en_US.UTF-8", "FILE://localhost/opt/x", 1, "/opt/x"},
      {"en_US.UTF-8", "file:///caf%C3%A9", 1, "/caf\xC3\xA9"},
      {"de_DE.ISO-8859-1", "file:///caf%C3%A9", 1, "/caf\xE9"},
      {"de_DE.ISO-8859-1", "file:///%E2%82%AC", 1, "/?"},
      {"en_US.UTF-8", "file:///bad%C3", 0, ""},
      {"en_US.UTF-8", "file:///50%", 0, ""},
      {"en_US.UTF-8", "http://host/x", 0, ""},
      {"en_US.UTF-8", "file://otherhost/x", 0, ""},
      {"en_US.UTF-8", " file:///x", 0, ""},
      {"en_US.UTF-8", "/opt/x", 0, ""},
  };
  for (const Case& c : cases) {
    // The encoding has to follow LANG within one process: the same URL ends in C3 A9 under UTF-8
    // and in E9 under ISO-8859-1. The euro sign has no place in the latter and becomes '?'.
    ScopedEnv lang("LANG", c.lang);
    char out[MX_LOOKUP_PATH] = "unchanged";
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.ok, GetSystemPathFromFileURL(c.url, out)) << c.url;
    // Standard error stays empty for refused URLs too, as only a failed load is reported there.
    EXPECT_EQ("", testing::internal::GetCapturedStderr()) << c.url;
    if (c.ok) {
      EXPECT_EQ(c.path, std::string(out)) << c.url;
    }
  }
}

TEST_F(LookupTest, LibraryWithoutTheFunctionsFailsSilently) {
  // SetUp has staged this library as well, so dlopen succeeds and the lookup fails at the missing
  // functions, which gives 0 without a message.
  snprintf(gszRuntimeLib, sizeof gszRuntimeLib, "%s", kSupportLib);
  char out[MX_LOOKUP_PATH] = "unchanged";
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, GetSystemPathFromFileURL("file:///opt/x", out));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_STREQ("unchanged", out);
}

TEST_F(LookupTest, FindInstallPathCases) {
  MakeDirs(t_ / "opt suite/program");
  // inst2 has a program directory of its own, so the expected net/program proves that SourcePath
  // takes precedence over it.
  MakeDirs(t_ / "inst2/program");
  MakeDirs(t_ / "net/program");
  WriteFile(t_ / "inst2/instdb.ins", "[Setup]\r\nSourcePath=\"" + (t_ / "net") + "\"\r\nEnd\r\n");
  MakeDirs(t_ / "inst3/program");
  // SourcePath names a directory that does not exist, so the lookup must fall back to
  // inst3/program.
  WriteFile(t_ / "inst3/instdb.ins", "SourcePath=\"" + (t_ / "gone") + "\"\n");
  MakeDirs(t_ / "inst4/program");
  // The entry stands after End and must be ignored; net/program exists, so following it by mistake
  // would show in the result.
  WriteFile(t_ / "inst4/instdb.ins", "End\nSourcePath=\"" + (t_ / "net") + "\"\n");
  MakeDirs(t_ / "noprogram");
  WriteFile(t_ / "home/.vtversionrc",
            "[Versions]\r\n"
            "Veltrane 6.0=" + Url("opt suite") + "\r\n"
            "Shared=" + Url("inst2") + "\r\n"
            "SourceGone=" + Url("inst3") + "\r\n"
            "SourceAfterEnd=" + Url("inst4") + "\r\n"
            "NoProgram=" + Url("noprogram") + "\r\n"
            "Spaced = " + Url("opt suite") + "\r\n");
  ScopedEnv home("HOME", (t_ / "home").c_str());
  struct Case {
    const char* key;
    unsigned char found;
    std::string out;
  } cases[] = {
      {"Veltrane 6.0", 1, t_ / "opt suite/program"},
      {"Shared", 1, t_ / "net/program"},
      {"SourceGone", 1, t_ / "inst3/program"},
      {"SourceAfterEnd", 1, t_ / "inst4/program"},
      {"NoProgram", 0, ""},
      {"Orvatia 6.0", 0, ""},
      // The runtime library refuses the leading blank; the fallback conversion skips it.
      {"Spaced", 1, t_ / "opt suite/program"},
  };
  for (const Case& c : cases) {
    char out[MX_LOOKUP_PATH] = "";
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.found, FindInstallPath(c.key, out)) << c.key;
    EXPECT_EQ("", testing::internal::GetCapturedStderr()) << c.key;
    // The path is compared only on success because a failed lookup may already have written to the
    // buffer: for NoProgram it holds the path of the missing program directory.
    if (c.found) {
      EXPECT_EQ(c.out, std::string(out)) << c.key;
    }
  }
}

TEST_F(LookupTest, NoHomeOrNoProfileIsNotFound) {
  MakeDirs(t_ / "opt/program");
  char out[MX_LOOKUP_PATH];
  {
    // The inner scope ends before the next ScopedEnv is made, so that one saves the original HOME
    // and not the removed one.
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(0, FindInstallPath("Veltrane 6.0", out));
  }
  ScopedEnv home("HOME", (t_ / "home").c_str());
  EXPECT_EQ(0, FindInstallPath("Veltrane 6.0", out));  // no .vtversionrc yet
  // The directory behind this URL does contain program, so only the absent key can cause the 0.
  WriteFile(t_ / "home/.vtversionrc", "[Versions]\nOther=" + Url("opt") + "\n");
  EXPECT_EQ(0, FindInstallPath("Veltrane 6.0", out));  // section without the key
}

TEST_F(LookupTest, WithoutRuntimeLibraryEveryLookupReportsAndFallsBack) {
  // With an empty name the library path is the staging directory itself, which dlopen cannot load,
  // so the URL is converted by unEscapeStr.
  gszRuntimeLib[0] = '\0';
  MakeDirs(t_ / "My Suite/program");
  WriteFile(t_ / "home/.vtversionrc", "[Versions]\nVeltrane 6.0=" + Url("My Suite") + "\r\n");
  ScopedEnv home("HOME", (t_ / "home").c_str());
  // The second round shows that a failed load is not remembered: the lookup tries again, reports
  // again and still finds the directory.
  for (int i = 0; i < 2; ++i) {
    char out[MX_LOOKUP_PATH] = "";
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, FindInstallPath("Veltrane 6.0", out));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(t_ / "My Suite/program", std::string(out));
    EXPECT_EQ(0u, err.find("\ncould not load dll: '")) << err;
    EXPECT_EQ('\'', err.back()) << err;
    // The search starts at index 1 because the message itself begins with a newline; another one
    // would mean a second message.
    EXPECT_EQ(std::string::npos, err.find('\n', 1)) << "one message per lookup: " << err;
  }
}

}  // namespace
