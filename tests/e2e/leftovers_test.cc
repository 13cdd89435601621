// Nothing of a run stays in TMP: an installer archive that holds a tree (directories, a link out
// of the staging directory, a path of 1,023 bytes) leaves nothing after a normal run, a fatal one
// or a signal while staging, in the loose and the container form. The staged setup program is
// the tests' stand-in, acting as MXFAULT_SETUP says.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"

namespace {

using mxtest::Exists;
using mxtest::MakeDirs;
using mxtest::ProcessOptions;
using mxtest::ProcessResult;
using mxtest::ReadFile;
using mxtest::WaitUntil;
using mxtest::WriteFile;

// The signals that end a run as SIGINT does: the staging directory goes first. (The runs that
// send them are held by the engine's replace question in the middle of staging.)
const int kCleanupSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGXCPU,
                               SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF};

// In the child: no core files from the signals that dump one.
void NoCoreFiles(void*) {
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

class LeftoversE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = mxtest::Physical(t_.path());
    prog_ = root_ + "/prog";
    box_ = root_ + "/box";
    tmp_ = root_ + "/tmp";
    outside_ = root_ + "/outside";
    log_ = root_ + "/log";
    for (const std::string& d : {prog_, box_, tmp_, outside_}) MakeDirs(d);
    WriteFile(outside_ + "/keep", "keep");
    WriteFile(prog_ + "/setup", ReadFile(mxtest::BinPath("setup")), 0755);
  }

  // The installer archive: the stand-in setup program, a tree, then `more`; and the container
  // built from the loose set.
  void WriteSet(const std::vector<mxtest::ZipMember>& more) {
    mxtest::ZipArchive zip;
    zip.Add("setup", ReadFile(mxtest::BinPath("stand-in-setup"))).UnixMode(0100755);
    zip.Add("tree/").UnixMode(040755);
    zip.Add("tree/empty/").UnixMode(040755);
    zip.Add("tree/a/b/c/file.txt", "text").method = 8;
    zip.Add("tree/out", outside_).UnixMode(0120777);  // a link out of the staging directory
    // The longest name extraction takes: 1,023 bytes, 509 directories deep.
    std::string deep = "deep";
    while (deep.size() + 3 < 1023) deep += "/d";
    deep += "/ff";
    EXPECT_EQ(deep.size(), 1023u);
    zip.Add(deep, "deep");
    for (const mxtest::ZipMember& m : more) zip.members.push_back(m);
    mxtest::WriteZip(prog_ + "/f0_setup.zip", zip);
    std::remove((box_ + "/setup").c_str());
    // Built without the packager's check, which refuses the damaged set, and the longest name
    // when it counts /tmp/mx001.tmp/ in front: these runs show what staging itself does.
    ProcessResult b = mxtest::Run(
        {mxtest::BinPath("mkset"), "build", "--no-check", "-o", box_ + "/setup", prog_});
    ASSERT_EQ(b.status, 0) << b.err;
  }

  std::string Program(bool container) const { return (container ? box_ : prog_) + "/setup"; }

  ProcessOptions Options(bool container, const std::string& mode) const {
    ProcessOptions o;
    o.path = Program(container);
    o.argv = {"./setup", "-rsp1"};
    o.cwd = container ? box_ : prog_;
    o.set = {{"TMP", tmp_}, {"MXFAULT_SETUP", mode}, {"MXFAULT_LOG", log_}, {"LD_LIBRARY_PATH", "."}};
    o.unset = {"TEMP"};
    o.stdin_bytes = std::string();
    o.before_exec = NoCoreFiles;
    return o;
  }

  std::vector<std::string> LeftInTmp() const {
    std::vector<std::string> names;
    ProcessResult r = mxtest::Run({"/bin/ls", "-A", tmp_});
    for (size_t at = 0; at < r.out.size();) {
      size_t end = r.out.find('\n', at);
      names.push_back(r.out.substr(at, end - at));
      at = end + 1;
    }
    return names;
  }

  std::string Log() const { return Exists(log_) ? ReadFile(log_) : ""; }

  void ExpectNothingLeft(const std::string& what) {
    EXPECT_EQ(LeftInTmp(), std::vector<std::string>()) << what;
    EXPECT_EQ(ReadFile(outside_ + "/keep"), "keep") << what;
    mxtest::RemoveTree(tmp_);
    MakeDirs(tmp_);
    std::remove(log_.c_str());
  }

  mxtest::TempDir t_;
  std::string root_, prog_, box_, tmp_, outside_, log_;
};

TEST_F(LeftoversE2E, ATreeStagedLeavesNothingAfterANormalOrAFatalRun) {
  WriteSet({});
  for (bool container : {false, true}) {
    const std::string what = container ? "container" : "loose";
    // The setup program sees the tree, ends with 0, and the whole tree goes.
    ProcessResult r = mxtest::RunProcess(Options(container, "list"));
    ASSERT_TRUE(r.exited) << what;
    EXPECT_EQ(r.status, 0) << what << r.err;
    EXPECT_NE(Log().find("deep\n"), std::string::npos) << what << Log();
    EXPECT_NE(Log().find("tree\n"), std::string::npos) << what << Log();
    ExpectNothingLeft(what);
  }
  // A member after the tree that fails its check ends the staging: the tree goes as well.
  mxtest::ZipMember bad;
  bad.name = "z.bin";
  bad.data = "the data";
  bad.crc = 1;
  WriteSet({bad});
  for (bool container : {false, true}) {
    const std::string what = container ? "container, damaged" : "loose, damaged";
    ProcessResult r = mxtest::RunProcess(Options(container, "list"));
    ASSERT_TRUE(r.exited) << what;
    EXPECT_EQ(r.status, 255) << what << r.err;
    EXPECT_EQ(Log(), "") << what << ": the setup program must not have run";
    ExpectNothingLeft(what);
  }
}

TEST_F(LeftoversE2E, EachSignalThatEndsTheRunWhileStagingTakesTheTreeAlong) {
  // A member twice: the engine asks whether to replace the first copy, with the tree already
  // staged, and waits for the answer on the held standard input.
  mxtest::ZipMember twice;
  twice.name = "twice";
  twice.data = "again";
  WriteSet({twice, twice});
  for (bool container : {false, true}) {
    for (int sig : kCleanupSignals) {
      const std::string what = std::string(container ? "container " : "loose ") + strsignal(sig);
      mxtest::HeldProcess run(Options(container, "list"));
      ASSERT_GT(run.pid(), 0) << what;
      ASSERT_TRUE(WaitUntil([&] { return Exists(tmp_ + "/mx001.tmp/twice"); })) << what;
      ASSERT_TRUE(Exists(tmp_ + "/mx001.tmp/deep/d/d")) << what;
      ASSERT_EQ(kill(run.pid(), sig), 0) << what;
      ProcessResult r = run.Finish();
      EXPECT_FALSE(r.exited) << what << " status " << r.status << r.err;
      EXPECT_EQ(r.signal, sig) << what;
      EXPECT_EQ(Log(), "") << what << ": the setup program must not have run";
      ExpectNothingLeft(what);
    }
  }
}

TEST_F(LeftoversE2E, SignalsOfAFaultAndRealTimeSignalsKeepTheirDefault) {
  // No handler runs in a process that faulted: such a signal ends the run at once, as it always
  // did, and the staging directory stays (as after SIGKILL).
  mxtest::ZipMember twice;
  twice.name = "twice";
  WriteSet({twice, twice});
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGRTMIN, SIGRTMAX}) {
    const std::string what = strsignal(sig);
    mxtest::HeldProcess run(Options(false, "list"));
    ASSERT_GT(run.pid(), 0) << what;
    ASSERT_TRUE(WaitUntil([&] { return Exists(tmp_ + "/mx001.tmp/twice"); })) << what;
    ASSERT_EQ(kill(run.pid(), sig), 0) << what;
    ProcessResult r = run.Finish();
    EXPECT_EQ(r.signal, sig) << what << r.err;
    EXPECT_EQ(LeftInTmp(), std::vector<std::string>{"mx001.tmp"}) << what;
    mxtest::RemoveTree(tmp_);
    MakeDirs(tmp_);
  }
}

}  // namespace
