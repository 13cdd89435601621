// The running program's own file: the relaunch runs it and the container is read from it,
// whatever stands at the name it was started by; the caller's directory crosses the relaunch only
// as the program handed it over; -extract into a shared directory writes only files of its own.
// Each is a real run of a set, in the loose and the container form where both apply, as root with
// the unprivileged user nobody as the neighbour; the staged setup program is a small shell script
// that logs what it was given.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"

namespace {

using mxtest::DropToNobody;
using mxtest::Exists;
using mxtest::MakeDirs;
using mxtest::NobodyUid;
using mxtest::ProcessOptions;
using mxtest::ProcessResult;
using mxtest::ReadFile;
using mxtest::TempDir;
using mxtest::WriteFile;

// The staged setup program: logs its directory, whether it has a standard input, its arguments,
// and the staged file "marker" when there is one.
const char kSetupScript[] =
    "#!/bin/sh\n"
    "here=$(cd \"$(dirname \"$0\")\" && pwd -P)\n"
    "if : <&0 2>/dev/null; then in=open; else in=closed; fi\n"
    "{ echo ran; echo \"cwd=$(pwd -P)\"; echo \"stdin=$in\"; echo \"args=$*\";\n"
    "  if [ -f \"$here/marker\" ]; then echo \"marker=$(cat \"$here/marker\")\"; fi;\n"
    "} >> \"$MXRUN_LOG\"\n"
    "exit 0\n";

// What another user leaves where the set is started: it says so when it runs.
const char kPlantedScript[] =
    "#!/bin/sh\n"
    "echo planted >> \"$MXRUN_LOG\"\n"
    "exit 0\n";

// In the child: /proc is hidden under an empty tmpfs in a mount namespace of its own, as on a
// system without /proc.
void HideProc(void*) {
  if (unshare(CLONE_NEWNS) != 0) _exit(96);
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(96);
  if (mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") != 0) _exit(96);
}

// In the child: standard input is the directory named by the argument.
void StdinOnDirectory(void* dir) {
  const int fd = open(static_cast<const char*>(dir), O_RDONLY | O_DIRECTORY);
  if (fd < 0 || dup2(fd, 0) != 0) _exit(95);
  close(fd);
}

// The dynamic loader that the program file names (its PT_INTERP text, near the start).
std::string LoaderOf(const std::string& program) {
  const std::string head = ReadFile(program).substr(0, 4096);
  const size_t at = head.find("ld-linux");
  if (at == std::string::npos) return "";
  const size_t start = head.rfind('\0', at) + 1;
  return head.substr(start, head.find('\0', at) - start);
}

class RunningFileE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = mxtest::Physical(t_.path());
    prog_ = root_ + "/prog";
    box_ = root_ + "/box";
    tmp_ = root_ + "/tmp";
    logs_ = root_ + "/logs";
    log_ = logs_ + "/log";
    for (const std::string& d : {prog_, box_, tmp_, logs_}) MakeDirs(d);
    // Readable for nobody; TMP shared and sticky like /tmp.
    for (const std::string& d : {root_, prog_, box_}) ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    ASSERT_EQ(chmod(tmp_.c_str(), 01777), 0);
    ASSERT_EQ(chmod(logs_.c_str(), 0777), 0);
    WriteFile(prog_ + "/setup", ReadFile(mxtest::BinPath("setup")), 0755);
    mxtest::ZipArchive zip;
    zip.Add("setup", kSetupScript).UnixMode(0100755);
    WriteFile(prog_ + "/f0_001", mxtest::BuildZip(zip), 0644);
    WriteFile(prog_ + "/setup.ins", "script\n", 0644);
  }

  // The container form of the loose set in `loose`, made by the packager, as `out`.
  void Build(const std::string& loose, const std::string& out) {
    ProcessResult b = mxtest::Run({mxtest::BinPath("mkset"), "build", "-o", out, loose});
    ASSERT_EQ(b.status, 0) << b.err;
  }

  // A console run of `file`, invoked as argv (argv[0] as the caller gives it), from `cwd`.
  // ldpath null leaves LD_LIBRARY_PATH unset, so that the program relaunches itself.
  ProcessOptions Options(const std::string& file, std::vector<std::string> argv,
                         const std::string& cwd, const char* ldpath = nullptr) const {
    ProcessOptions o;
    o.path = file;
    o.argv = std::move(argv);
    o.cwd = cwd;
    o.set["TMP"] = tmp_;
    o.set["MXRUN_LOG"] = log_;
    o.unset = {"TEMP", "MXSETUP_CALLER_DIR_FD"};
    if (ldpath) o.set["LD_LIBRARY_PATH"] = ldpath; else o.unset.push_back("LD_LIBRARY_PATH");
    o.stdin_bytes = std::string();
    o.timeout_seconds = 30;
    return o;
  }

  std::string Log() const { return Exists(log_) ? ReadFile(log_) : ""; }
  std::string Caller() {
    const std::string dir = root_ + "/caller" + std::to_string(++callers_);
    MakeDirs(dir);
    chmod(dir.c_str(), 0755);
    return dir;
  }

  TempDir t_{TempDir::kEveryone};
  std::string root_, prog_, box_, tmp_, logs_, log_;
  int callers_ = 0;
};

TEST_F(RunningFileE2E, ASetFoundOnPathRunsItselfWhateverStandsInTheCallersDirectory) {
  // The shell finds the set on PATH and starts it by its bare name from another directory, where
  // another user has put a file of that name, or where there is none. The name resolves against
  // that directory; the run must still be the set's, from the set's directory.
  Build(prog_, box_ + "/setup");
  for (const std::string& dir : {prog_, box_}) {
    for (bool planted : {true, false}) {
      for (const char* ldpath : {static_cast<const char*>(nullptr), "."}) {
        const std::string what = dir + (planted ? " planted" : " absent") +
                                 (ldpath ? " LD_LIBRARY_PATH=." : " LD_LIBRARY_PATH unset");
        const std::string caller = Caller();
        if (planted) {
          WriteFile(caller + "/setup", kPlantedScript, 0755);
          ASSERT_EQ(chown((caller + "/setup").c_str(), NobodyUid(), NobodyUid()), 0);
        }
        std::remove(log_.c_str());
        ProcessOptions o = Options(dir + "/setup", {"setup", "-rsp1"}, caller, ldpath);
        o.set["PATH"] = dir + ":/usr/bin:/bin";
        ProcessResult r = RunProcess(o);
        EXPECT_TRUE(r.exited) << what;
        EXPECT_EQ(r.status, 0) << what << r.err;
        EXPECT_EQ(Log(), "ran\ncwd=" + dir + "\nstdin=open\nargs=-rsp1\n") << what << r.err;
        EXPECT_EQ(mxtest::Count(r.err, "\n"), 0) << what << r.err;
        EXPECT_FALSE(Exists(tmp_ + "/mx001.tmp")) << what;
      }
    }
  }
}

TEST_F(RunningFileE2E, NamesThatLeadToTheRunningFileKeepTheirDirectory) {
  // Started through a link in another directory, or by a name that leads nowhere: the setup
  // program runs in the link's directory (as it always did), or in the running file's own.
  Build(prog_, box_ + "/setup");
  const std::string links = root_ + "/links";
  MakeDirs(links);
  chmod(links.c_str(), 0755);
  ASSERT_EQ(symlink((box_ + "/setup").c_str(), (links + "/setup").c_str()), 0);
  struct Case {
    std::string file, arg0, cwd;
    const char* ldpath;
    std::string dir;  // the setup program's directory
  } cases[] = {
      {box_ + "/setup", links + "/setup", root_, nullptr, links},
      {box_ + "/setup", "../links/setup", box_, ".", links},
      {prog_ + "/setup", root_ + "/gone", root_, nullptr, prog_},
      {box_ + "/setup", root_ + "/missing/setup", root_, ".", box_},
  };
  for (const Case& c : cases) {
    std::remove(log_.c_str());
    ProcessResult r = RunProcess(Options(c.file, {c.arg0, "-rsp1"}, c.cwd, c.ldpath));
    EXPECT_EQ(r.status, 0) << c.arg0 << r.err;
    EXPECT_EQ(Log(), "ran\ncwd=" + c.dir + "\nstdin=open\nargs=-rsp1\n") << c.arg0;
  }
}

TEST_F(RunningFileE2E, ALoaderOrAMissingProcLeavesTheNameInCharge) {
  // Run through the dynamic loader, the kernel runs the loader: the name decides, as it did.
  Build(prog_, box_ + "/setup");
  const std::string loader = LoaderOf(prog_ + "/setup");
  ASSERT_FALSE(loader.empty());
  for (const std::string& dir : {prog_, box_}) {
    std::remove(log_.c_str());
    ProcessOptions o = Options(loader, {loader, dir + "/setup", "-rsp1"}, dir);
    ProcessResult r = RunProcess(o);
    EXPECT_EQ(r.status, 0) << dir << r.err;
    EXPECT_EQ(Log(), "ran\ncwd=" + dir + "\nstdin=open\nargs=-rsp1\n") << dir;
  }
  // Without /proc the name is all there is: a run of one's own works as ever, and names that
  // lead to no file end as they always did.
  struct Case {
    std::string arg0;
    const char* ldpath;
    int status;
    std::string err;
  } cases[] = {
      {"./setup", nullptr, 0, ""},
      {root_ + "/missing/setup", ".", 0,
       root_ + "/missing/setup: absolute programpath cannot be found.\n"},
      {root_ + "/gone", nullptr, 255, "execv failed with file:" + root_ + "/gone with 2.\n"},
  };
  for (const Case& c : cases) {
    std::remove(log_.c_str());
    ProcessOptions o = Options(prog_ + "/setup", {c.arg0, "-rsp1"}, prog_, c.ldpath);
    o.before_exec = HideProc;
    ProcessResult r = RunProcess(o);
    if (r.exited && r.status == 96) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_TRUE(r.exited) << c.arg0;
    EXPECT_EQ(r.status, c.status) << c.arg0 << r.err;
    EXPECT_EQ(r.err, c.err) << c.arg0;
    EXPECT_EQ(Log(), c.err.empty() ? "ran\ncwd=" + prog_ + "\nstdin=open\nargs=-rsp1\n" : "")
        << c.arg0;
  }
}

TEST_F(RunningFileE2E, AStaleCallerDirectoryHandOverIsRefused) {
  // The caller's environment names descriptor 0 as the caller's directory, and standard input is
  // a directory elsewhere. It is not ours: relative names are taken from where the caller
  // stands, and the setup program keeps its standard input.
  Build(prog_, box_ + "/setup");
  const std::string elsewhere = root_ + "/elsewhere";
  MakeDirs(elsewhere + "/out");
  for (const std::string& dir : {prog_, box_}) {
    for (const char* ldpath : {static_cast<const char*>(nullptr), "."}) {
      const std::string what = dir + (ldpath ? " LD_LIBRARY_PATH=." : " unset");
      std::remove(log_.c_str());
      ProcessOptions o = Options(dir + "/setup", {"./setup", "-rsp1"}, dir, ldpath);
      o.set["MXSETUP_CALLER_DIR_FD"] = "0";
      o.before_exec = StdinOnDirectory;
      o.before_exec_arg = const_cast<char*>(elsewhere.c_str());
      ProcessResult r = RunProcess(o);
      EXPECT_EQ(r.status, 0) << what << r.err;
      EXPECT_EQ(Log(), "ran\ncwd=" + dir + "\nstdin=open\nargs=-rsp1\n") << what << r.err;
    }
  }
  // -extract with a relative directory writes below the caller's directory.
  const std::string caller = Caller();
  MakeDirs(caller + "/out");
  ProcessOptions o = Options(box_ + "/setup", {box_ + "/setup", "-rsp1", "-extract", "out"}, caller);
  o.set["MXSETUP_CALLER_DIR_FD"] = "0";
  o.before_exec = StdinOnDirectory;
  o.before_exec_arg = const_cast<char*>(elsewhere.c_str());
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Exists(caller + "/out/f0_001"));
  EXPECT_FALSE(Exists(elsewhere + "/out/f0_001"));
}

TEST_F(RunningFileE2E, ExtractIntoASharedDirectoryWritesOnlyItsOwnFiles) {
  Build(prog_, box_ + "/setup");
  const std::string shared = root_ + "/shared";
  MakeDirs(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string setup_bytes = ReadFile(prog_ + "/setup");
  // What another user puts there before root extracts: a named pipe at an archive's name (the
  // open would wait for a reader for ever), and files of theirs that anyone may write at the
  // names of the program and the script.
  auto plant = [&](uid_t owner) {
    for (const char* name : {"f0_001", "setup", "setup.ins"}) {
      const std::string at = shared + "/" + name;
      std::remove(at.c_str());
      if (std::strcmp(name, "f0_001") == 0) {
        ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
      } else {
        WriteFile(at, "planted\n");
      }
      ASSERT_EQ(chmod(at.c_str(), 0666), 0);
      ASSERT_EQ(lchown(at.c_str(), owner, owner), 0);
    }
  };
  plant(NobodyUid());
  ProcessResult r = RunProcess(Options(box_ + "/setup", {box_ + "/setup", "-rsp1", "-extract"}, shared));
  EXPECT_TRUE(r.exited) << "timed out: " << r.timed_out;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, " extracting files please wait...\n");
  struct {
    const char* name;
    std::string bytes;
  } expected[] = {{"setup", setup_bytes},
                  {"f0_001", ReadFile(prog_ + "/f0_001")},
                  {"setup.ins", "script\n"}};
  for (const auto& e : expected) {
    const std::string at = shared + "/" + e.name;
    struct stat st;
    ASSERT_EQ(lstat(at.c_str(), &st), 0) << e.name;
    ASSERT_TRUE(S_ISREG(st.st_mode)) << e.name;
    EXPECT_EQ(st.st_uid, geteuid()) << e.name;
    EXPECT_EQ(st.st_mode & 022, 0u) << e.name << ": others may write it";
    EXPECT_TRUE(ReadFile(at) == e.bytes) << e.name;
  }

  // The other way round: root's files stand there and nobody extracts. The sticky directory keeps
  // nobody from removing them: each member is reported, nothing waits, nothing of root's changes.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's files";
  plant(0);
  ProcessOptions o = Options(box_ + "/setup", {box_ + "/setup", "-rsp1", "-extract"}, shared);
  o.before_exec = DropToNobody;
  r = RunProcess(o);
  EXPECT_TRUE(r.exited) << "timed out: " << r.timed_out;
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string head = " extracting files please wait...\n";
  EXPECT_EQ(r.err, head + box_ + "/setup: could not write setup\n" + box_ +
                       "/setup: could not write f0_001\n" + box_ +
                       "/setup: could not write setup.ins\n");
  EXPECT_EQ(ReadFile(shared + "/setup"), "planted\n");
  EXPECT_EQ(ReadFile(shared + "/setup.ins"), "planted\n");
  struct stat st;
  ASSERT_EQ(lstat((shared + "/f0_001").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Starts `file` with standard input from the pipe `in` and standard error (and output) into
// `err`, without waiting.
pid_t Start(const ProcessOptions& o, int in, const std::string& err) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e), name = entry.substr(0, entry.find('='));
    bool drop = name == "DISPLAY" || o.set.count(name) != 0;
    for (const std::string& u : o.unset) drop = drop || u == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& kv : o.set) env.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp, argv;
  for (std::string& s : env) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  for (std::string& s : args) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(in, 0) != 0 || chdir(o.cwd.c_str()) != 0) _exit(124);
    dup2(out, 1);
    dup2(out, 2);
    execve(o.path.c_str(), argv.data(), envp.data());
    _exit(125);
  }
  return pid;
}

TEST_F(RunningFileE2E, TheContainerIsReadFromTheFileThatRuns) {
  // Three installer archives: the second holds a file twice, so that the engine asks whether to
  // replace it and staging waits for the answer; the third holds the marker. While it waits, the
  // set's name is given to another container whose marker differs. What is staged after the
  // answer must still come from the file that runs.
  mxtest::ZipArchive again, marker;
  again.Add("twice", "first copy");
  again.Add("twice", "second copy");
  WriteFile(prog_ + "/f0_002", mxtest::BuildZip(again));
  marker.Add("marker", "real!");
  WriteFile(prog_ + "/f0_003", mxtest::BuildZip(marker));
  Build(prog_, box_ + "/setup");
  marker = mxtest::ZipArchive();
  marker.Add("marker", "decoy");
  WriteFile(prog_ + "/f0_003", mxtest::BuildZip(marker));
  Build(prog_, root_ + "/decoy");
  ASSERT_EQ(ReadFile(root_ + "/decoy").size(), ReadFile(box_ + "/setup").size());

  int answer[2];
  ASSERT_EQ(pipe(answer), 0);
  const std::string err = root_ + "/stderr";
  const pid_t pid = Start(Options(box_ + "/setup", {"./setup", "-rsp1"}, box_, "."), answer[0], err);
  close(answer[0]);
  bool asked = false;
  for (int i = 0; i < 3000 && !asked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    asked = Exists(err) && ReadFile(err).find("replace twice? ") != std::string::npos;
  }
  EXPECT_TRUE(asked) << (Exists(err) ? ReadFile(err) : "");
  ASSERT_EQ(rename((root_ + "/decoy").c_str(), (box_ + "/setup").c_str()), 0);
  ASSERT_EQ(write(answer[1], "n\n", 2), 2);
  close(answer[1]);
  int status = 0;
  for (int i = 0; i < 3000 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (kill(pid, 0) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the run did not end";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadFile(err);
  EXPECT_EQ(Log(), "ran\ncwd=" + box_ + "\nstdin=open\nargs=-rsp1\nmarker=real!\n");
}

}  // namespace
