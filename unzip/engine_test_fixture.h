// Shared fixture of the engine's tests: a scratch directory that is the current directory for
// the test, chosen answers on standard input, and captured standard output and error.
#pragma once
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"
#include "unzip/engine.h"
#include "unzip/mxunzip.h"

namespace mxtest {

struct EngineRun {
  int code;
  std::string out;
  std::string err;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    old_umask_ = umask(022);
    SetInput(std::string());
  }
  void TearDown() override {
    mapname_release_dirs();  // mapname's directories belong to this test's directory
    umask(old_umask_);
    if (!freopen("/dev/null", "r", stdin)) abort();
    if (chdir(old_cwd_.c_str()) != 0) abort();
  }

  // Makes `text` the whole of standard input (empty: input that has ended).
  void SetInput(const std::string& text) {
    std::string path = dir_.path() + "/.stdin";
    WriteFile(path, text);
    ASSERT_NE(freopen(path.c_str(), "r", stdin), nullptr);
  }

  std::string Write(const std::string& name, const ZipArchive& zip) {
    WriteZip(dir_ / name, zip);
    return name;
  }

  // Runs `fn` with standard output and error captured.
  template <typename F>
  EngineRun Capture(F fn) {
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = fn();
    fflush(stdout);
    fflush(stderr);
    EngineRun r;
    r.code = code;
    r.out = ::testing::internal::GetCapturedStdout();
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
  }

  EngineRun Unzip(const std::string& zip, const char* spec = "*", const char* opts = "qq",
                  int (*cb)(int) = nullptr) {
    return Capture([&] { return MXUnzip(zip.c_str(), spec, opts, cb); });
  }

  std::string Read(const std::string& name) { return ReadFile(dir_ / name); }
  bool Has(const std::string& name) { return Exists(dir_ / name); }

  TempDir dir_;
  std::string old_cwd_;
  mode_t old_umask_ = 022;
};

}  // namespace mxtest
