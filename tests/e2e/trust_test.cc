// Runs that a hostile neighbour or a broken download could turn against the user: a library
// planted in the caller's directory, a staging directory swapped for a link while the setup
// program runs, names taken in a shared TMP, simultaneous starts, damaged installer archives, a
// file system too small, writes that raise signals. Each is a real run of a set, in the loose
// and the container form where both apply; the staged setup program is a small shell script
// that logs what it was given.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"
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

// The staged setup program. It logs its directory, library path and arguments, and then, as
// MXTRUST_SETUP asks: "swap:DIR" replaces the staging directory with a link to DIR, "redo"
// replaces it with a new directory holding a file, "show" logs the staged setup.ini, anything
// else does nothing more.
const char kSetupScript[] =
    "#!/bin/sh\n"
    "here=$(cd \"$(dirname \"$0\")\" && pwd -P)\n"
    "{ echo ran; echo \"cwd=$(pwd -P)\"; echo \"ld=$LD_LIBRARY_PATH\";\n"
    "  echo \"fdvar=${MXSETUP_CALLER_DIR_FD-unset}\"; echo \"args=$*\"; } >> \"$MXTRUST_LOG\"\n"
    "case \"$MXTRUST_SETUP\" in\n"
    "  swap:*) rm -rf \"$here\" && ln -s \"${MXTRUST_SETUP#swap:}\" \"$here\" ;;\n"
    "  redo) rm -rf \"$here\" && mkdir \"$here\" && echo kept > \"$here/keep\" ;;\n"
    "  show) cat \"$here/setup.ini\" >> \"$MXTRUST_LOG\" ;;\n"
    "esac\n"
    "exit 0\n";

// A shared library whose constructor appends a line to the file named by MXTRUST_MARKER.
const char kPlantedSource[] =
    "#include <fcntl.h>\n"
    "#include <stdlib.h>\n"
    "#include <unistd.h>\n"
    "__attribute__((constructor)) static void planted(void) {\n"
    "  const char* m = getenv(\"MXTRUST_MARKER\");\n"
    "  if (!m) return;\n"
    "  int fd = open(m, O_WRONLY | O_CREAT | O_APPEND, 0666);\n"
    "  if (fd >= 0) { if (write(fd, \"loaded\\n\", 7) < 0) {} close(fd); }\n"
    "}\n";

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  ProcessResult r = mxtest::Run({"/bin/ls", "-A", dir});
  for (size_t at = 0; at < r.out.size();) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    names.push_back(r.out.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// In the child: files limited to a few KiB with SIGXFSZ at its default, as a shell's ulimit -f
// leaves it; the limit holds for every user, root included.
void SmallFileLimit(void*) {
  struct rlimit rl = {64 * 1024, 64 * 1024};
  setrlimit(RLIMIT_FSIZE, &rl);
  signal(SIGXFSZ, SIG_DFL);
}

// In the child: a umask that keeps the group from writing and others from everything.
void StrictUmask(void*) { umask(027); }

// In the child: standard input closed, as some callers (daemons, `<&-`) leave it.
void CloseStdin(void*) { close(0); }

class TrustE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = mxtest::Physical(t_.path());
    prog_ = root_ + "/prog";
    tmp_ = root_ + "/tmp";
    logs_ = root_ + "/logs";
    log_ = logs_ + "/log";
    for (const std::string& d : {prog_, tmp_, logs_}) MakeDirs(d);
    // Readable for nobody; TMP shared and sticky like /tmp.
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(prog_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(tmp_.c_str(), 01777), 0);
    ASSERT_EQ(chmod(logs_.c_str(), 0777), 0);
    WriteFile(prog_ + "/setup", ReadFile(mxtest::BinPath("setup")), 0755);
    WriteInstaller({});
  }

  // The installer archive: the setup script followed by `more` members (deflated).
  void WriteInstaller(const std::vector<std::pair<std::string, std::string>>& more) {
    mxtest::ZipArchive zip;
    zip.Add("setup", kSetupScript).UnixMode(0100755);
    for (const auto& m : more) zip.Add(m.first, m.second).method = 8;
    WriteFile(prog_ + "/f0_setup.zip", mxtest::BuildZip(zip));
  }

  // The container form of the loose set, built with the packager's command; volumes of
  // `volume_size` bytes when it is not 0. Returns the program to run.
  std::string BuildContainer(uint64_t volume_size = 0) {
    const std::string dir = root_ + "/box";
    MakeDirs(dir);
    chmod(dir.c_str(), 0755);
    std::vector<std::string> argv = {mxtest::BinPath("mkset"), "build", "-o", dir + "/setup"};
    if (volume_size) {
      argv.push_back("--volume-size");
      argv.push_back(std::to_string(volume_size));
    }
    argv.push_back(prog_);
    ProcessResult b = mxtest::Run(argv);
    EXPECT_EQ(b.status, 0) << b.err;
    return dir + (volume_size ? "/setup-000.bin" : "/setup");
  }

  // A run of `program` from `cwd` with the library path unset, so that it relaunches itself.
  ProcessOptions Options(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, const std::string& mode = "") const {
    ProcessOptions o;
    o.path = program;
    o.argv = {program};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd;
    o.set["TMP"] = tmp_;
    o.set["MXTRUST_LOG"] = log_;
    o.set["MXTRUST_SETUP"] = mode;
    o.unset = {"TEMP", "LD_LIBRARY_PATH", "MXSETUP_CALLER_DIR_FD"};
    o.stdin_bytes = std::string();
    return o;
  }

  std::string Log() const { return Exists(log_) ? ReadFile(log_) : ""; }

  // Builds the planted library with the system's compiler; returns its bytes ("" on failure,
  // with the test failed).
  std::string PlantedLibrary() {
    const std::string dir = root_ + "/planted";
    MakeDirs(dir);
    WriteFile(dir + "/planted.c", kPlantedSource);
    ProcessResult cc = mxtest::Run({"/bin/sh", "-c",
                                    "cc -shared -fPIC -o " + dir + "/lib.so " + dir + "/planted.c"});
    EXPECT_EQ(cc.status, 0) << cc.err;
    return cc.status == 0 ? ReadFile(dir + "/lib.so") : "";
  }

  TempDir t_;
  std::string root_, prog_, tmp_, logs_, log_;
};

TEST_F(TrustE2E, ALibraryPlantedInTheCallersDirectoryIsNeverLoaded) {
  // The library, built here with the system's compiler, under the names of the start-up
  // program's dependencies: libX11 itself, and one that only libX11's own dependencies ask for.
  const std::string library = PlantedLibrary();
  ASSERT_FALSE(library.empty());
  const std::string marker = logs_ + "/marker";
  const std::string container = BuildContainer();
  mxtest::XvfbServer x;
  ASSERT_TRUE(x.ok());
  int round = 0;
  for (const char* name : {"libX11.so.6", "libXau.so.6"}) {
    for (const std::string& program : {prog_ + "/setup", container}) {
      for (bool console : {true, false}) {
        const std::string what = std::string(name) + " " + program + (console ? " -rsp1" : " X");
        const std::string caller = root_ + "/caller" + std::to_string(++round);
        MakeDirs(caller);
        WriteFile(caller + "/" + name, library, 0755);
        std::remove(log_.c_str());
        std::vector<std::string> args = {"--relative=" + std::string("x")};
        if (console) args.insert(args.begin(), "-rsp1");
        ProcessOptions o = Options(program, args, caller);
        o.set["MXTRUST_MARKER"] = marker;
        if (!console) o.set["DISPLAY"] = x.display();
        ProcessResult r = RunProcess(o);
        EXPECT_TRUE(r.exited) << what;
        EXPECT_EQ(r.status, 0) << what << r.err;
        EXPECT_FALSE(Exists(marker)) << what << ": the planted library was loaded";
        std::remove(marker.c_str());
        // The setup program ran in the program's directory with "." first in its library path,
        // the command line unchanged and no trace of how the caller's directory was carried.
        const std::string dir = program.substr(0, program.rfind('/'));
        const std::string expected_args = console ? "-rsp1 --relative=x" : "--relative=x";
        EXPECT_EQ(Log(), "ran\ncwd=" + dir + "\nld=.\nfdvar=unset\nargs=" + expected_args + "\n")
            << what;
        EXPECT_EQ(Entries(tmp_), std::vector<std::string>()) << what;
      }
    }
  }
}

TEST_F(TrustE2E, ExtractTakesItsDirectoryFromTheCallerAndLoadsNothingFromIt) {
  const std::string container = BuildContainer();
  const std::string marker = logs_ + "/marker";
  const std::string library = PlantedLibrary();
  ASSERT_FALSE(library.empty());
  // "-extract out" writes into out below the caller's directory; "-extract" alone into the
  // caller's directory itself.
  struct Case {
    std::vector<std::string> args;
    std::string target;  // below the caller's directory
  } cases[] = {{{"-rsp1", "-extract", "out"}, "out"}, {{"-rsp1", "-extract"}, ""}};
  int round = 0;
  for (const Case& c : cases) {
    const std::string caller = root_ + "/caller" + std::to_string(++round);
    MakeDirs(caller + "/out");
    WriteFile(caller + "/libX11.so.6", library, 0755);
    ProcessOptions o = Options(container, c.args, caller);
    o.set["MXTRUST_MARKER"] = marker;
    ProcessResult r = RunProcess(o);
    const std::string target = c.target.empty() ? caller : caller + "/" + c.target;
    EXPECT_EQ(r.status, 0) << c.target << r.err;
    EXPECT_FALSE(Exists(marker)) << c.target << ": the planted library was loaded";
    EXPECT_TRUE(Exists(target + "/f0_setup.zip")) << c.target;
    EXPECT_TRUE(Exists(target + "/setup")) << c.target;
    EXPECT_FALSE(Exists(root_ + "/box/f0_setup.zip")) << c.target;
  }
}

TEST_F(TrustE2E, TheFinalRemovalNeverFollowsASubstitute) {
  // While the setup program runs, its staging directory is replaced: by a link to a directory
  // of the user's holding a precious file, or by a new directory of the same name. Neither is
  // touched, by root nor by an unprivileged user.
  const std::string victim = root_ + "/victim";
  MakeDirs(victim);
  WriteFile(victim + "/precious", "keep me");
  for (bool as_nobody : {false, true}) {
    if (as_nobody) {
      ASSERT_EQ(chown(victim.c_str(), NobodyUid(), NobodyUid()), 0);
      ASSERT_EQ(chown((victim + "/precious").c_str(), NobodyUid(), NobodyUid()), 0);
    }
    for (const std::string& mode : {"swap:" + victim, std::string("redo")}) {
      const std::string what = mode + (as_nobody ? " as nobody" : " as root");
      ProcessOptions o = Options(prog_ + "/setup", {"-rsp1"}, prog_, mode);
      if (as_nobody) o.before_exec = DropToNobody;
      ProcessResult r = RunProcess(o);
      EXPECT_EQ(r.status, 0) << what << r.err;
      ASSERT_TRUE(Exists(victim + "/precious")) << what << ": the removal went through the link";
      EXPECT_EQ(ReadFile(victim + "/precious"), "keep me") << what;
      const std::string stage = tmp_ + "/mx001.tmp";
      if (mode == "redo") {
        ASSERT_TRUE(Exists(stage + "/keep")) << what << ": the new directory was emptied";
        EXPECT_EQ(ReadFile(stage + "/keep"), "kept\n");
      } else {
        struct stat st;
        ASSERT_EQ(lstat(stage.c_str(), &st), 0) << what;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << what;
      }
      mxtest::RemoveTree(stage);
    }
  }
}

TEST_F(TrustE2E, ADanglingLinkOfAnotherUserTakesOnlyItsName) {
  // In the sticky shared TMP, another user's link that points nowhere stands at the first name.
  const std::string link = tmp_ + "/mx001.tmp";
  ASSERT_EQ(symlink("/nonexistent/mx", link.c_str()), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(lchown(link.c_str(), NobodyUid(), NobodyUid()), 0);
  }
  // As root, and as an unprivileged user (nobody, whose own link it then is).
  for (bool as_nobody : {false, true}) {
    std::remove(log_.c_str());
    ProcessOptions o = Options(prog_ + "/setup", {"-rsp1"}, prog_);
    if (as_nobody) o.before_exec = DropToNobody;
    ProcessResult r = RunProcess(o);
    EXPECT_EQ(r.status, 0) << as_nobody << r.err;
    EXPECT_EQ(Log().compare(0, 4, "ran\n"), 0) << as_nobody << Log();
    EXPECT_EQ(Entries(tmp_), std::vector<std::string>{"mx001.tmp"}) << as_nobody;
  }
}

// Holds a started child until the test opens the gate, so that two runs start at one moment.
struct Gate {
  int read_end = -1, write_end = -1;
};
void WaitAtGate(void* arg) {
  const Gate* g = static_cast<const Gate*>(arg);
  close(g->write_end);
  char c;
  if (read(g->read_end, &c, 1) != 1) _exit(99);
  close(g->read_end);
}

TEST_F(TrustE2E, SimultaneousStartsAllSucceed) {
  for (int pair = 0; pair < 30; ++pair) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Gate gate{fds[0], fds[1]};
    auto start = [this, &gate] {
      ProcessOptions o = Options(prog_ + "/setup", {"-rsp1"}, prog_);
      o.before_exec = WaitAtGate;
      o.before_exec_arg = &gate;
      return RunProcess(o);
    };
    std::future<ProcessResult> a = std::async(std::launch::async, start);
    std::future<ProcessResult> b = std::async(std::launch::async, start);
    // Both children are made and wait; one write lets both go.
    usleep(50000);
    ASSERT_EQ(write(fds[1], "go", 2), 2);
    const ProcessResult ra = a.get(), rb = b.get();
    close(fds[0]);
    close(fds[1]);
    ASSERT_EQ(ra.status, 0) << "pair " << pair << ": " << ra.err;
    ASSERT_EQ(rb.status, 0) << "pair " << pair << ": " << rb.err;
  }
  EXPECT_EQ(mxtest::Count(Log(), "ran\n"), 60);
  EXPECT_EQ(Entries(tmp_), std::vector<std::string>());
}

// Bytes that deflate cannot shrink, so that archives keep their size in a container.
std::string Noise(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return out;
}

TEST_F(TrustE2E, ABrokenStagingIsNeverHandedToTheSetupProgram) {
  // Each case: a set, how it is run, and the one line that ends the run (after the program's
  // name). The setup program never starts, the status is 255, TMP is left empty.
  struct Case {
    std::string name;
    std::string program;
    std::string line;
    void (*before_exec)(void*) = nullptr;
  };
  const std::string data = Noise(400000);
  const std::string archive = prog_ + "/f0_setup.zip";
  auto sound = [&] {
    mxtest::ZipArchive zip;
    zip.Add("setup", kSetupScript).UnixMode(0100755);
    zip.Add("data.bin", data);
    return mxtest::BuildZip(zip);
  };
  // Each case as root and as an unprivileged user, the case's limit set first.
  struct Runner {
    void (*limit)(void*);
    bool as_nobody;
  };
  auto run = [&](const Case& base) {
    for (bool as_nobody : {false, true}) {
      Case c = base;
      c.name += as_nobody ? " as nobody" : " as root";
      std::remove(log_.c_str());
      ProcessOptions o = Options(c.program, {"-rsp1"}, prog_);
      Runner runner{base.before_exec, as_nobody};
      o.before_exec = [](void* arg) {
        const Runner* rn = static_cast<const Runner*>(arg);
        if (rn->limit) rn->limit(nullptr);
        if (rn->as_nobody) DropToNobody(nullptr);
      };
      o.before_exec_arg = &runner;
      ProcessResult r = RunProcess(o);
      EXPECT_TRUE(r.exited) << c.name << " signal " << r.signal;
      EXPECT_EQ(r.status, 255) << c.name << r.err;
      const std::string line = c.program + c.line;
      EXPECT_GE(r.err.size(), line.size()) << c.name << r.err;
      if (r.err.size() >= line.size()) {
        EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << c.name << r.err;
      }
      EXPECT_EQ(Log(), "") << c.name << ": the setup program ran";
      EXPECT_EQ(Entries(tmp_), std::vector<std::string>()) << c.name;
    }
  };

  // Loose form. A stored member whose bytes changed after the archive was made.
  std::string bytes = sound();
  bytes[bytes.find(data.substr(0, 64)) + 1000] ^= 0x55;
  WriteFile(archive, bytes);
  run({"crc", prog_ + "/setup",
       ": could not unpack " + archive + ": member data.bin failed its CRC check (error 103)\n"});
  // An archive cut short: its central directory is gone, and the line says so.
  bytes = sound();
  WriteFile(archive, bytes.substr(0, bytes.size() / 2));
  run({"truncated", prog_ + "/setup",
       ": could not unpack " + archive +
           ": it is not a ZIP archive: no end-of-central-directory record (error 2)\n"});
  // A file size limit below the member's size (as a full TMP would refuse it), SIGXFSZ at its
  // default: the write fails, the engine asks, no answer comes.
  WriteFile(archive, sound());
  run({"file limit", prog_ + "/setup",
       ": could not unpack " + archive + ": member data.bin could not be written (disk full?) (error 504)\n",
       SmallFileLimit});

  // Container form: the archive cannot even be copied out under the limit.
  const std::string container = BuildContainer();
  run({"container file limit", container,
       ": could not copy f0_setup.zip into the temporary directory (" + tmp_ + "/mx001.tmp)\n",
       SmallFileLimit});
  // Volumes, the last one cut short: the copy runs out of bytes.
  mxtest::RemoveTree(root_ + "/box");
  const uint64_t program = ReadFile(prog_ + "/setup").size();
  const std::string first = BuildContainer(program + 150000);
  std::vector<std::string> volumes = Entries(root_ + "/box");
  ASSERT_GE(volumes.size(), 3u);
  const std::string last = root_ + "/box/" + volumes.back();
  const std::string tail = ReadFile(last);
  WriteFile(last, tail.substr(0, tail.size() / 2));
  run({"truncated volume", first,
       ": could not copy f0_setup.zip into the temporary directory (" + tmp_ + "/mx001.tmp)\n"});
}

TEST_F(TrustE2E, OutputIntoAPipeThatClosesEndsNothing) {
  // Standard output goes into `head -c 20`, which goes away after the first line of the system
  // checks: the later writes fail, staging goes on, the setup program runs and its status is
  // the run's (a death by SIGPIPE would show as 141).
  WriteInstaller({{"data.bin", Noise(300000)}});
  ProcessOptions o = Options("/bin/bash", {}, prog_);
  o.argv = {"/bin/bash", "-c", "\"$0\" -rsp1 | head -c 20 >/dev/null; exit ${PIPESTATUS[0]}",
            prog_ + "/setup"};
  ProcessResult r = RunProcess(o);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Log().compare(0, 4, "ran\n"), 0) << Log();
  EXPECT_EQ(Entries(tmp_), std::vector<std::string>());
}

TEST_F(TrustE2E, AClosedStandardInputHarmsNoArchive) {
  // Whatever is opened first would become descriptor 0, which the engine does not take for an
  // archive. The start-up program and both packager's commands see /dev/null there instead.
  ProcessOptions o = Options(prog_ + "/setup", {"-rsp1"}, prog_);
  o.before_exec = CloseStdin;
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Log().compare(0, 4, "ran\n"), 0) << Log();

  ProcessOptions t;
  t.argv = {mxtest::BinPath("mxunzip"), "-t", "-qq", prog_ + "/f0_setup.zip"};
  t.before_exec = CloseStdin;
  r = RunProcess(t);
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  ProcessOptions c;
  c.argv = {mxtest::BinPath("mkset"), "check", prog_};
  c.before_exec = CloseStdin;
  r = RunProcess(c);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(TrustE2E, ExtractTellsTheTruthAndNeedsNoWindow) {
  const std::string container = BuildContainer();
  const std::string box = root_ + "/box";
  int round = 0;
  auto caller = [&] {
    const std::string dir = root_ + "/caller" + std::to_string(++round);
    MakeDirs(dir);
    return dir;
  };
  auto mode = [](const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };

  // A member that cannot be written (a directory stands at its name): one line, status 1, the
  // others written.
  std::string dir = caller();
  MakeDirs(dir + "/f0_setup.zip");
  ProcessResult r = RunProcess(Options(container, {"-rsp1", "-extract"}, dir));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, " extracting files please wait...\n" + container + ": could not write f0_setup.zip\n");
  EXPECT_TRUE(ReadFile(dir + "/setup") == ReadFile(prog_ + "/setup")) << "setup differs";

  // "setup" gets 0775 as the umask allows.
  dir = caller();
  ProcessOptions o = Options(container, {"-rsp1", "-extract"}, dir);
  o.before_exec = StrictUmask;
  r = RunProcess(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode(dir + "/setup"), 0750);

  // Into the program's own directory: the running program's file cannot be replaced; it is kept
  // as it is, and said so.
  const int box_mode = mode(container);
  r = RunProcess(Options(container, {"-rsp1", "-extract"}, box));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, " extracting files please wait...\n" + container +
                       ": setup kept: it is the running program\n");
  EXPECT_TRUE(Exists(box + "/f0_setup.zip"));
  EXPECT_EQ(mode(container), box_mode);

  // No display at all, or one that cannot be reached: the console form, not a refusal.
  for (const char* display : {"", ":97"}) {
    dir = caller();
    o = Options(container, {"-extract"}, dir);
    if (*display) o.set["DISPLAY"] = display;
    r = RunProcess(o);
    EXPECT_EQ(r.status, 0) << display << r.err;
    EXPECT_EQ(r.err, " extracting files please wait...\n") << display;
    EXPECT_TRUE(Exists(dir + "/f0_setup.zip")) << display;
  }
}

TEST_F(TrustE2E, StagingWritesOnlyItsOwnFiles) {
  // The installer archive carries links, under the names of the files staging writes and of a
  // program it makes executable, to files outside. They are not written, nor their modes changed.
  const std::string outside = root_ + "/outside";
  MakeDirs(outside);
  for (const char* f : {"ini", "rc", "prog"}) WriteFile(outside + "/" + f, "outside\n", 0644);
  mxtest::ZipArchive zip;
  zip.Add("setup", kSetupScript).UnixMode(0100755);
  zip.Add("setup.ini", outside + "/ini").UnixMode(0120777);
  zip.Add("nexorc", outside + "/rc").UnixMode(0120777);
  zip.Add("vtrev", outside + "/prog").UnixMode(0120777);
  WriteFile(prog_ + "/f0_setup.zip", mxtest::BuildZip(zip));
  ProcessResult r = RunProcess(Options(prog_ + "/setup", {"-rsp1"}, prog_, "show"));
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* f : {"ini", "rc", "prog"}) {
    EXPECT_EQ(ReadFile(outside + "/" + f), "outside\n") << f;
    struct stat st;
    ASSERT_EQ(stat((outside + "/" + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
  }
  // The setup program read the staging's own setup.ini.
  EXPECT_NE(Log().find("[source]\npath=" + prog_ + "\n"), std::string::npos) << Log();
  EXPECT_EQ(Entries(tmp_), std::vector<std::string>());
}

}  // namespace
