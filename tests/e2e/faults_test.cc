// Faults during whole runs of the start-up program: signals while staging runs and while the setup
// program runs, a setup program that takes the staging directory away, a full disk while the
// installer unpacks, a staging directory where programs may not run. Each run is a loose-file set
// in a scratch directory whose installer archive carries the tests' stand-in setup program as
// "setup", which misbehaves as MXFAULT_SETUP in its environment says.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"

extern char** environ;

namespace {

using mxtest::Exists;
using mxtest::MakeDirs;
using mxtest::LimitFileSize;
using mxtest::ReadFile;
using mxtest::WaitUntil;
using mxtest::TempDir;
using mxtest::WriteFile;

using mxtest::Physical;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class FaultsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    self_ = new std::string(ReadFile(mxtest::BinPath("stand-in-setup")));
  }
  static void TearDownTestSuite() {
    delete self_;
    self_ = nullptr;
  }

  void SetUp() override {
    root_ = Physical(t_.path());
    prog_ = root_ + "/prog";
    tmp_ = root_ + "/tmp";
    log_ = root_ + "/log";
    MakeDirs(prog_);
    MakeDirs(tmp_);
    WriteFile(prog_ + "/setup", ReadFile(mxtest::BinPath("setup")), 0755);
    WriteSetupArchive({});
  }

  // The installer archive: "setup" (the stand-in) followed by `more` members.
  void WriteSetupArchive(const std::vector<std::pair<std::string, std::string>>& more) {
    mxtest::ZipArchive zip;
    zip.Add("setup", *self_).UnixMode(0100755);
    for (const auto& m : more) zip.Add(m.first, m.second);
    WriteFile(prog_ + "/f0_setup.zip", mxtest::BuildZip(zip));
  }

  std::map<std::string, std::string> Env(const std::string& mode) const {
    return {{"TMP", tmp_}, {"MXFAULT_SETUP", mode}, {"MXFAULT_LOG", log_}, {"LD_LIBRARY_PATH", "."}};
  }

  // Starts the start-up program in console mode without waiting; in a process group of its own
  // when `own_group`, so that a signal to the group reaches the setup program too. `prepare`, when
  // given, sets up the caller's signal state in the new process just before it runs the program.
  pid_t Start(const std::string& mode, bool own_group = true, void (*prepare)() = nullptr) {
    std::map<std::string, std::string> env = Env(mode);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      if (name == "DISPLAY" || name == "TEMP" || env.count(name)) continue;
      envs.push_back(entry);
    }
    for (const auto& kv : env) envs.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (std::string& s : envs) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::string path = prog_ + "/setup";
    std::string err = root_ + "/stderr";
    pid_t pid = fork();
    if (pid == 0) {
      if (own_group) setpgid(0, 0);
      int in = stdin_ >= 0 ? dup(stdin_) : open("/dev/null", O_RDONLY);
      int out = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || chdir(prog_.c_str()) != 0) _exit(124);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      // The test runner may ignore some of these; the program must start with the defaults.
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
      if (prepare) prepare();
      char arg0[] = "./setup";
      char arg1[] = "-rsp1";
      char* argv[] = {arg0, arg1, nullptr};
      execve(path.c_str(), argv, envp.data());
      _exit(125);
    }
    if (own_group) setpgid(pid, pid);
    return pid;
  }

  // Waits for pid (at most a minute; then it is killed and the test fails).
  static int Wait(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 6000; ++i) {
      pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the start-up program did not end";
    return status;
  }

  std::string Log() const { return Exists(log_) ? ReadFile(log_) : ""; }
  std::string Stderr() const { return ReadFile(root_ + "/stderr"); }

  TempDir t_;
  std::string root_, prog_, tmp_, log_;
  int stdin_ = -1;  // the program's standard input when set; else /dev/null
  static std::string* self_;
};
std::string* FaultsE2E::self_ = nullptr;

TEST_F(FaultsE2E, SignalWhileStagingRemovesTheStagingDirectoryAndEndsByThatSignal) {
  // A second installer archive holds a member that the first one has already unpacked: the
  // engine asks whether to replace it, and staging waits for the answer on standard input (a pipe
  // that the test holds open), with the staging directory made and the first archive's files in it.
  mxtest::ZipArchive again;
  again.Add("setup", "another setup");
  WriteFile(prog_ + "/f0_wait.zip", mxtest::BuildZip(again));
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    stdin_ = answer[0];
    std::remove((root_ + "/stderr").c_str());  // the last round's question must not count
    pid_t pid = Start("wait");
    close(answer[0]);
    stdin_ = -1;
    ASSERT_TRUE(WaitUntil(
        [&] { return Exists(root_ + "/stderr") && Stderr().find("replace setup? ") != std::string::npos; }))
        << sig << Stderr();
    ASSERT_TRUE(Exists(tmp_ + "/mx001.tmp")) << sig;
    ASSERT_EQ(kill(pid, sig), 0);
    int status = Wait(pid);
    close(answer[1]);
    EXPECT_TRUE(WIFSIGNALED(status)) << sig << " status " << status;
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), sig);
    }
    EXPECT_EQ(Entries(tmp_), std::vector<std::string>()) << sig;
    EXPECT_EQ(Log(), "") << "the setup program must not have started";
  }
}

TEST_F(FaultsE2E, ANamedPipeAmongTheInstallerArchivesIsNeverWaitedFor) {
  // It is no archive: the run ends at once with the archive missing, and nothing is left.
  const std::string fifo = prog_ + "/f0_wait.zip";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  int status = Wait(Start("wait"));
  ASSERT_TRUE(WIFEXITED(status)) << Stderr();
  EXPECT_EQ(WEXITSTATUS(status), 255);
  // Behind the system check's report on standard output, which goes to the same file here.
  const std::string line = "\n./setup: could not unpack " + fifo + ": the archive is missing (error 1001)\n";
  const std::string err = Stderr();
  ASSERT_GE(err.size(), line.size()) << err;
  EXPECT_EQ(err.substr(err.size() - line.size()), line);
  EXPECT_EQ(Entries(tmp_), std::vector<std::string>());
  EXPECT_EQ(Log(), "");
}

TEST_F(FaultsE2E, SignalsWhileTheSetupProgramRuns) {
  struct Case {
    int sig;
    bool to_group;  // as a terminal sends SIGINT: to the driver and the setup program alike
    int status;     // the setup program's exit status, passed on
  } cases[] = {{SIGTERM, false, 40 + SIGTERM}, {SIGHUP, false, 40 + SIGHUP}, {SIGINT, true, 40 + SIGINT}};
  for (const Case& c : cases) {
    std::remove(log_.c_str());
    pid_t pid = Start("wait");
    ASSERT_TRUE(WaitUntil([&] { return Log() == "ready\n"; })) << c.sig << Stderr();
    ASSERT_EQ(c.to_group ? kill(-pid, c.sig) : kill(pid, c.sig), 0);
    int status = Wait(pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.sig;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.sig;
    EXPECT_EQ(Log(), "ready\nsig=" + std::to_string(c.sig) + "\n");
    EXPECT_EQ(Entries(tmp_), std::vector<std::string>()) << c.sig;
  }
}

TEST_F(FaultsE2E, SigintToTheDriverAloneIsIgnoredWhileTheSetupProgramRuns) {
  pid_t pid = Start("wait");
  ASSERT_TRUE(WaitUntil([&] { return Log() == "ready\n"; })) << Stderr();
  // Pending together, the lower number comes first: a SIGINT that the driver acted on would end
  // it (by SIGINT) or reach the setup program (logged) before the SIGTERM does.
  ASSERT_EQ(kill(pid, SIGINT), 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = Wait(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the driver ended on SIGINT";
  EXPECT_EQ(WEXITSTATUS(status), 40 + SIGTERM);
  EXPECT_EQ(Log(), "ready\nsig=" + std::to_string(SIGTERM) + "\n") << "SIGINT was passed on";
  EXPECT_EQ(Entries(tmp_), std::vector<std::string>());
}

// A caller that ignores SIGHUP (nohup) and SIGCHLD and blocks SIGUSR1.
void NohupCaller() {
  signal(SIGHUP, SIG_IGN);
  signal(SIGCHLD, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

TEST_F(FaultsE2E, TheSetupProgramStartsWithTheCallersSignalState) {
  // The driver's own handlers and the signals it blocks around the start of the child never
  // reach the setup program; an ignored SIGHUP and a blocked signal do. SIGCHLD is the default
  // again, or no one could wait for a child.
  struct Case {
    void (*prepare)();
    std::string log;
  } cases[] = {
      {nullptr, "ignored:\nblocked:\n"},
      {NohupCaller, "ignored: " + std::to_string(SIGHUP) + "\nblocked: " + std::to_string(SIGUSR1) + "\n"},
  };
  for (const Case& c : cases) {
    std::remove(log_.c_str());
    pid_t pid = Start("sigstate:3", true, c.prepare);
    int status = Wait(pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.log;
    EXPECT_EQ(WEXITSTATUS(status), 3) << c.log << Stderr();
    EXPECT_EQ(Log(), c.log);
    EXPECT_EQ(Entries(tmp_), std::vector<std::string>()) << c.log;
  }
}

TEST_F(FaultsE2E, SetupProgramThatTakesTheStagingDirectoryAway) {
  // Removed outright: the driver still ends with the setup program's status.
  pid_t pid = Start("rmstage:6");
  int status = Wait(pid);
  ASSERT_TRUE(WIFEXITED(status)) << Stderr();
  EXPECT_EQ(WEXITSTATUS(status), 6) << Stderr();
  EXPECT_EQ(Entries(tmp_), std::vector<std::string>());

  // A subdirectory left in it goes with the rest.
  pid = Start("subdir:7");
  status = Wait(pid);
  ASSERT_TRUE(WIFEXITED(status)) << Stderr();
  EXPECT_EQ(WEXITSTATUS(status), 7) << Stderr();
  EXPECT_EQ(Entries(tmp_), std::vector<std::string>());
}

TEST_F(FaultsE2E, FullDiskWhileUnpackingAsksAndThenEndsTheRun) {
  // The setup program fits under the limit; big.dat does not. Whatever the answer, big.dat is
  // not whole: the run ends with one line naming the archive, the setup program never starts and
  // nothing stays in TMP. "y" lets the engine go on to the end of the archive (the cut member
  // then fails its check too, which is the engine's code); any other answer stops it at once.
  WriteSetupArchive({{"big.dat", std::string(self_->size() + 100000, 'B')}, {"after.txt", "after"}});
  const std::string line = ": could not unpack " + prog_ + "/f0_setup.zip: ";
  struct Case {
    std::optional<std::string> answer;
    std::string why;
  } cases[] = {{std::string("y\n"), "member big.dat could not be written (disk full?) (error 103)\n"},
               {std::string("n\n"), "member big.dat could not be written (disk full?) (error 504)\n"},
               {std::string("Y\n"), "member big.dat could not be written (disk full?) (error 504)\n"},
               {std::nullopt, "member big.dat could not be written (disk full?) (error 504)\n"}};
  for (Case& c : cases) {
    std::remove(log_.c_str());
    rlim_t limit = self_->size() + 4096;
    mxtest::ProcessOptions o;
    o.path = prog_ + "/setup";
    o.argv = {"./setup", "-rsp1"};
    o.cwd = prog_;
    for (const auto& kv : Env("list")) o.set[kv.first] = kv.second;
    o.unset.push_back("TEMP");
    o.stdin_bytes = c.answer;
    o.before_exec = LimitFileSize;
    o.before_exec_arg = &limit;
    mxtest::ProcessResult r = mxtest::RunProcess(o);
    const std::string what = c.answer ? *c.answer : "<end of input>";
    ASSERT_TRUE(r.exited) << what;
    EXPECT_EQ(r.status, 255) << what << r.err;
    // The program's line starts on a line of its own after the engine's question.
    EXPECT_EQ(r.err, "big.dat:  write error (disk full?).  Continue? (y/n/^C) \n./setup" + line + c.why)
        << what;
    EXPECT_EQ(Log(), "") << what << "the setup program must not have started";
    EXPECT_EQ(Entries(tmp_), std::vector<std::string>()) << what;
  }
}

TEST_F(FaultsE2E, StagingWhereProgramsMayNotRunSaysWhatToDo) {
  if (mount("tmpfs", tmp_.c_str(), "tmpfs", MS_NOEXEC, "size=64m") != 0) {
    GTEST_SKIP() << "this machine does not allow mounting a file system: " << std::strerror(errno);
  }
  mxtest::ProcessOptions o;
  o.path = prog_ + "/setup";
  o.argv = {"./setup", "-rsp1"};
  o.cwd = prog_;
  for (const auto& kv : Env("list")) o.set[kv.first] = kv.second;
  o.unset.push_back("TEMP");
  mxtest::ProcessResult r = mxtest::RunProcess(o);
  std::vector<std::string> left = Entries(tmp_);
  umount(tmp_.c_str());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("execv failed with file:" + tmp_ + "/mx001.tmp/setup with 13.\n"
                       "Set TMP to a directory that allows programs to run, then start again.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(left, std::vector<std::string>());
  EXPECT_EQ(Log(), "");
}

}  // namespace
