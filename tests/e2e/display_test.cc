// The X display as a whole run uses it, against real Xvfb servers: a relative XAUTHORITY read from
// the caller's directory (and handed to the setup program unchanged), one connection for the run
// (a freshly started server that resets when its last client leaves serves -extract every time),
// and a server lost while the setup program runs, which leaves the run the setup program's status.
// The staged setup program is the tests' stand-in, acting as MXFAULT_SETUP says.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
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
using mxtest::WaitUntil;
using mxtest::WriteFile;

// One entry of an X authority file: for any address (family 65535), display `number`, the
// MIT-MAGIC-COOKIE-1 `cookie`. Each field is a big-endian 16-bit length and its bytes.
std::string AuthorityEntry(const std::string& number, const std::string& cookie) {
  auto field = [](const std::string& bytes) {
    return std::string(1, static_cast<char>(bytes.size() >> 8)) +
           std::string(1, static_cast<char>(bytes.size() & 0xff)) + bytes;
  };
  return std::string("\xff\xff", 2) + field("") + field(number) + field("MIT-MAGIC-COOKIE-1") +
         field(cookie);
}

class DisplayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = mxtest::Physical(t_.path());
    prog_ = root_ + "/prog";
    box_ = root_ + "/box";
    caller_ = root_ + "/caller";
    tmp_ = root_ + "/tmp";
    log_ = root_ + "/log";
    for (const std::string& d : {prog_, box_, caller_, tmp_}) MakeDirs(d);
    WriteFile(prog_ + "/setup", ReadFile(mxtest::BinPath("setup")), 0755);
    WriteSet({});
  }

  // The installer archive: the stand-in setup program, a directory, then `more`; and the
  // container built from the loose set.
  void WriteSet(const std::vector<mxtest::ZipMember>& more) {
    mxtest::ZipArchive zip;
    zip.Add("setup", ReadFile(mxtest::BinPath("stand-in-setup"))).UnixMode(0100755);
    zip.Add("dir/file.txt", "text");
    for (const mxtest::ZipMember& m : more) zip.members.push_back(m);
    mxtest::WriteZip(prog_ + "/f0_setup.zip", zip);
    std::remove((box_ + "/setup").c_str());
    ProcessResult b = mxtest::Run({mxtest::BinPath("mkset"), "build", "-o", box_ + "/setup", prog_});
    ASSERT_EQ(b.status, 0) << b.err;
  }

  std::string Program(bool container) const { return (container ? box_ : prog_) + "/setup"; }

  // A run of the window form on `display` from the caller's directory, with exactly the
  // environment `env` adds to these.
  ProcessOptions Options(bool container, const std::string& display,
                         const std::map<std::string, std::string>& env) const {
    ProcessOptions o;
    o.path = Program(container);
    o.argv = {Program(container)};
    o.cwd = caller_;
    o.inherit_env = false;
    o.set = {{"PATH", "/usr/bin:/bin"}, {"HOME", root_}, {"TMP", tmp_}, {"DISPLAY", display},
             {"MXFAULT_LOG", log_}};
    for (const auto& kv : env) o.set[kv.first] = kv.second;
    o.stdin_bytes = std::string();
    return o;
  }

  std::string Log() const { return Exists(log_) ? ReadFile(log_) : ""; }

  void ExpectNothingLeft(const std::string& what) {
    ProcessResult ls = mxtest::Run({"/bin/ls", "-A", tmp_});
    EXPECT_EQ(ls.out, "") << what;
    mxtest::RemoveTree(tmp_);
    MakeDirs(tmp_);
    std::remove(log_.c_str());
  }

  mxtest::TempDir t_;
  std::string root_, prog_, box_, caller_, tmp_, log_;
};

TEST_F(DisplayE2E, ARelativeXAuthorityIsReadFromTheCallersDirectory) {
  std::random_device random;
  std::string cookie;
  for (int i = 0; i < 16; ++i) cookie.push_back(static_cast<char>(random()));
  // The server reads every cookie of its file, whatever display the entry names.
  WriteFile(root_ + "/server.auth", AuthorityEntry("0", cookie), 0600);
  mxtest::XvfbServer x("1024x768x24", {"-auth", root_ + "/server.auth"});
  ASSERT_TRUE(x.ok());
  WriteFile(caller_ + "/.xa", AuthorityEntry(x.display().substr(1), cookie), 0600);
  for (bool container : {false, true}) {
    // Without the cookie the server refuses the run: it needs the file.
    ProcessOptions refused = Options(container, x.display(), {{"MXFAULT_SETUP", "env:0"}});
    ProcessResult r = mxtest::RunProcess(refused);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("cannot connect to X server " + x.display() + "\n"), std::string::npos)
        << r.err;
    ExpectNothingLeft("without XAUTHORITY");
    // With XAUTHORITY=.xa, relaunched (library path unset) or not (".").
    for (const char* library_path : {"", "."}) {
      const std::string what = std::string(container ? "container" : "loose") +
                               ", LD_LIBRARY_PATH " + (*library_path ? library_path : "unset");
      std::map<std::string, std::string> env = {{"XAUTHORITY", ".xa"}, {"MXFAULT_SETUP", "env:0"}};
      if (*library_path) env["LD_LIBRARY_PATH"] = library_path;
      ProcessOptions o = Options(container, x.display(), env);
      r = mxtest::RunProcess(o);
      ASSERT_TRUE(r.exited) << what;
      EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
      // The setup program gets the caller's environment: the relative name as it was, and only
      // the library path added by the relaunch.
      std::vector<std::string> expected;
      for (const auto& kv : o.set) expected.push_back(kv.first + "=" + kv.second);
      if (!*library_path) expected.push_back("LD_LIBRARY_PATH=.");
      std::vector<std::string> got;
      const std::string log = Log();
      for (size_t at = 0; at < log.size();) {
        const size_t end = log.find('\n', at);
        got.push_back(log.substr(at, end - at));
        at = end + 1;
      }
      if (*library_path) {
        EXPECT_EQ(got, expected) << what << ": entries and their order";
      } else {
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected) << what;
      }
      ExpectNothingLeft(what);
    }
  }
}

TEST_F(DisplayE2E, ExtractConnectsOnceToAFreshServerThatResetsWhenIdle) {
  // A server started without -noreset resets when its last client leaves; a second connection
  // made just after a first one closed races that reset (it lost about one run in ten). Fifty
  // fresh servers, fifty runs: each extracts in the window form.
  for (int round = 0; round < 50; ++round) {
    mxtest::XvfbServer x("1024x768x24", {}, /*reset_when_idle=*/true);
    ASSERT_TRUE(x.ok());
    const std::string out = caller_ + "/out" + std::to_string(round);
    MakeDirs(out);
    ProcessOptions o = Options(true, x.display(), {});
    o.argv = {Program(true), "-extract", out};
    ProcessResult r = mxtest::RunProcess(o);
    ASSERT_TRUE(r.exited) << round;
    EXPECT_EQ(r.status, 0) << round << "\n" << r.err;
    EXPECT_EQ(r.err.find("cannot connect"), std::string::npos) << round << "\n" << r.err;
    EXPECT_TRUE(Exists(out + "/f0_setup.zip")) << round;
  }
}

TEST_F(DisplayE2E, TheSetupProgramsStatusOutlivesTheServer) {
  // The server goes away while the setup program runs; the setup program then ends with 7.
  const std::string go = root_ + "/go";
  for (bool container : {false, true}) {
    const std::string what = container ? "container" : "loose";
    mxtest::XvfbServer x;
    ASSERT_TRUE(x.ok());
    mxtest::HeldProcess run(
        Options(container, x.display(), {{"MXFAULT_SETUP", "go:7"}, {"MXFAULT_GO", go}}));
    ASSERT_TRUE(WaitUntil([&] { return Log() == "ready\n"; })) << what;
    x.Stop();
    WriteFile(go, "");
    ProcessResult r = run.Finish();
    ASSERT_TRUE(r.exited) << what << " signal " << r.signal;
    EXPECT_EQ(r.status, 7) << what << "\n" << r.err;
    std::remove(go.c_str());
    ExpectNothingLeft(what);
  }
}

TEST_F(DisplayE2E, AServerLostWhileStagingEndsTheRunWithOneAndLeavesNothing) {
  // A member twice: the engine's replace question holds the staging while the server goes.
  mxtest::ZipMember twice;
  twice.name = "twice";
  twice.data = std::string(10000, 't');
  WriteSet({twice, twice});
  for (bool container : {false, true}) {
    const std::string what = container ? "container" : "loose";
    mxtest::XvfbServer x;
    ASSERT_TRUE(x.ok());
    mxtest::HeldProcess run(Options(container, x.display(), {{"MXFAULT_SETUP", "env:0"}}));
    ASSERT_TRUE(WaitUntil([&] { return Exists(tmp_ + "/mx001.tmp/twice"); })) << what;
    x.Stop();
    ProcessResult r = run.Finish();
    ASSERT_TRUE(r.exited) << what << " signal " << r.signal;
    EXPECT_EQ(r.status, 1) << what << "\n" << r.err;
    EXPECT_EQ(Log(), "") << what << ": the setup program must not have run";
    ExpectNothingLeft(what);
  }
}

}  // namespace
