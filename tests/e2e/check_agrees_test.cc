// `mkset check` and a run agree: one table of hostile and legitimate sets, each run through the
// check and through a real run of the built start-up program, in the loose-file form and in the
// container form that `mkset build` makes of it. A set that the check passes stages and runs its
// setup program; a set that the check refuses ends the run with 255 and a line that says why.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"

namespace {

using mxtest::ProcessOptions;
using mxtest::ProcessResult;
using mxtest::ReadFile;
using mxtest::WriteFile;
using mxtest::ZipArchive;
using mxtest::ZipMember;

// What the staged setup program ends with: the run's status when the set staged.
constexpr int kSetupStatus = 7;
const char kSetupScript[] = "#!/bin/sh\nexit 7\n";

enum Outcome { kStages, kRefused };

struct Form {
  const char* name;
  bool container;
};

class CheckAgrees : public ::testing::Test {
 protected:
  void SetUp() override { root_ = mxtest::Physical(t_.path()); }

  // A loose-file set: the start-up program, and the installer archives that `make` writes into
  // the directory it is given (f0_001 holds the setup program unless `make` replaces it).
  std::string MakeSet(const std::string& name, const std::function<void(const std::string&)>& make) {
    const std::string dir = root_ + "/" + name;
    mxtest::MakeDirs(dir);
    WriteFile(dir + "/setup", ReadFile(mxtest::BinPath("setup")), 0755);
    ZipArchive setup;
    setup.Add("setup", kSetupScript).UnixMode(0100755);
    mxtest::WriteZip(dir + "/f0_001", setup);
    make(dir);
    return dir;
  }

  // The container form of the loose set, built whatever its archives hold.
  std::string Build(const std::string& loose) {
    const std::string out = loose + ".box";
    mxtest::MakeDirs(out);
    ProcessResult b = mxtest::Run({mxtest::BinPath("mkset"), "build", "--no-check", "-o",
                                   out + "/setup", loose});
    EXPECT_EQ(b.status, 0) << b.err;
    return out + "/setup";
  }

  // A run as a user starts it without a terminal or a display, staging under its own TMP.
  ProcessResult RunSet(const std::string& program) {
    const std::string tmp = root_ + "/tmp" + std::to_string(++runs_);
    mxtest::MakeDirs(tmp);
    ProcessOptions o;
    o.path = program;
    o.argv = {program, "-rsp1"};
    o.cwd = root_;
    o.set["TMP"] = tmp;
    o.unset = {"TEMP", "LD_LIBRARY_PATH"};
    o.stdin_bytes = std::string();
    return mxtest::RunProcess(o);
  }

  mxtest::TempDir t_;
  std::string root_;
  int runs_ = 0;
};

// A member whose data no longer matches its CRC: one byte flipped in the stored data.
void FlippedMember(const std::string& dir) {
  ZipArchive z;
  z.Add("lib.dat", std::string(4000, 'a'));
  std::string bytes = mxtest::BuildZip(z);
  bytes[30 + 7 + 100] ^= 0x20;  // inside the data, past the local header and the name
  WriteFile(dir + "/f0_002", bytes);
}

void Archive(const std::string& dir, const std::string& name,
             const std::function<void(ZipArchive*)>& fill) {
  ZipArchive z;
  fill(&z);
  mxtest::WriteZip(dir + "/" + name, z);
}

// The setup program under another name that extraction maps to "setup".
std::function<void(const std::string&)> SetupAs(const std::string& stored) {
  return [stored](const std::string& dir) {
    Archive(dir, "f0_001", [&](ZipArchive* z) { z->Add(stored, kSetupScript).UnixMode(0100755); });
  };
}

const char kLibrary[] = "the runtime library\n";

// The runtime library in an archive of the first pass, and in a later archive (of the second
// pass, as its last member is no library) a member libtosk.so.3: `data`, or a link to `data`.
std::function<void(const std::string&)> RuntimeLibraryAndLater(const std::string& data, bool link) {
  return [data, link](const std::string& dir) {
    Archive(dir, "f0_002", [](ZipArchive* z) { z->Add("libtosk.so.3.0.1", kLibrary); });
    Archive(dir, "f0_003", [&](ZipArchive* z) {
      ZipMember& m = z->Add("libtosk.so.3", data);
      if (link) m.UnixMode(0120777);
      z->Add("readme", "x");
    });
  };
}

TEST_F(CheckAgrees, TheCheckPassesExactlyTheSetsThatARunStages) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    Outcome loose, container;
    // A problem line of the check (set path shown as S) where refused; a part of its summary
    // line when both forms stage.
    std::string line;
  };
  const std::string comp256(256, 'n');
  const std::vector<Case> cases = {
      {"sound", [](const std::string&) {}, kStages, kStages, ""},
      {"stub in front of an archive",
       [](const std::string& dir) {
         ZipArchive z;
         z.junk_front = std::string(300, 'J');
         z.Add("lib.dat", "data");
         mxtest::WriteZip(dir + "/f0_002", z);
       },
       // The summary counts its member too: the setup program's 17 bytes and these 4.
       kStages, kStages, "the installer archives unpack to 21 bytes"},
      {"dot-slash setup", SetupAs("./setup"), kStages, kStages, ""},
      {"setup with a version", SetupAs("setup;1"), kStages, kStages, ""},
      {"setup with a control byte", SetupAs("set\x01up"), kStages, kStages, ""},
      {"setup with a bracket", SetupAs("[x]setup"), kStages, kStages, ""},
      {"deflated members in a tree",
       [](const std::string& dir) {
         Archive(dir, "f0_002", [](ZipArchive* z) {
           z->Add("share/", "").UnixMode(040755);
           z->Add("share/words.txt", std::string(5000, 'w')).method = 8;
           z->Add("share/more/", "").UnixMode(040755);
         });
       },
       kStages, kStages, ""},
      {"a flipped byte", FlippedMember, kRefused, kRefused,
       "S/f0_002: not a sound ZIP archive: the engine's test gives result 103"},
      {"a member too long for a file system",
       [&](const std::string& dir) { Archive(dir, "f0_002", [&](ZipArchive* z) { z->Add(comp256, "x"); }); },
       kRefused, kRefused, "S/f0_002: member \"" + comp256 + "\" would not be written: a name in its "
       "path has 256 bytes; a file system takes 255"},
      {"a path of 1,014 bytes, which the staging directory's path in front would take past 1,023",
       [](const std::string& dir) {
         std::string deep;
         for (int i = 0; i < 4; ++i) deep += std::string(250, 'd') + "/";
         deep += std::string(10, 'f');
         Archive(dir, "f0_002", [&](ZipArchive* z) { z->Add(deep, "x"); });
       },
       kStages, kStages, ""},
      {"a version the engine cannot extract",
       [](const std::string& dir) {
         Archive(dir, "f0_002", [](ZipArchive* z) { z->Add("v", "x").needed_version = 45; });
       },
       kRefused, kRefused, "S/f0_002: not a sound ZIP archive: the engine's test gives result 1"},
      // Judged by each member's outcome: what the engine recovers from or skips by design stages.
      {"a null central directory offset",
       [](const std::string& dir) {
         ZipArchive z;
         z.Add("lib.dat", "data");
         z.cd_offset = 0;
         mxtest::WriteZip(dir + "/f0_002", z);
       },
       kStages, kStages, ""},
      {"a link stored compressed",
       [](const std::string& dir) {
         Archive(dir, "f0_002", [](ZipArchive* z) {
           ZipMember& m = z->Add("libfoo.so", "libfoo.so.1");
           m.UnixMode(0120777);
           m.method = 8;
           z->Add("libfoo.so.1", "x");
         });
       },
       kStages, kStages, ""},
      {"a name mapped onto an earlier member's",
       [](const std::string& dir) {
         Archive(dir, "f0_002", [](ZipArchive* z) {
           z->Add("a.txt", "first");
           z->Add("a[1].txt", "second");
         });
       },
       kStages, kStages, ""},
      {"a member of another archive's name, other bytes",
       [](const std::string& dir) {
         Archive(dir, "f0_002", [](ZipArchive* z) { z->Add("./setup", "other"); });
       },
       kRefused, kRefused, "S/f0_002: member \"./setup\" would be written over member \"setup\" of"},
      // What staging writes itself: the settings files, and the copies of the installer archives
      // in the container form.
      {"a settings file made a directory",
       [](const std::string& dir) { Archive(dir, "f0_002", [](ZipArchive* z) { z->Add("setup.ini/x", "x"); }); },
       kRefused, kRefused, "S/f0_002: member \"setup.ini/x\" makes setup.ini a directory"},
      {"the other settings file made a directory",
       [](const std::string& dir) { Archive(dir, "f0_002", [](ZipArchive* z) { z->Add("nexorc/y", "y"); }); },
       kRefused, kRefused, "S/f0_002: member \"nexorc/y\" makes nexorc a directory"},
      {"a directory named like an installer archive",
       [](const std::string& dir) {
         Archive(dir, "f0_002", [](ZipArchive* z) { z->Add("f0_003/x", "x"); });
         Archive(dir, "f0_003", [](ZipArchive* z) { z->Add("lib.dat", "x"); });
       },
       kStages, kRefused, "S/f0_002: member \"f0_003/x\" unpacks to \"f0_003\", where staging copies "
       "the installer archive f0_003 of the set: the run would end with status 255"},
      {"a link named like an installer archive",
       [](const std::string& dir) {
         Archive(dir, "f0_002", [](ZipArchive* z) { z->Add("f0_003", "lib.dat").UnixMode(0120777); });
         Archive(dir, "f0_003", [](ZipArchive* z) { z->Add("lib.dat", "x"); });
       },
       kStages, kRefused, "S/f0_002: member \"f0_003\" unpacks to \"f0_003\""},
      {"a member named like its own archive",
       [](const std::string& dir) {
         Archive(dir, "f0_002", [](ZipArchive* z) { z->Add("f0_002", "x"); });
       },
       kStages, kRefused, "S/f0_002: member \"f0_002\" unpacks to \"f0_002\""},
      {"a member named like a later archive",
       [](const std::string& dir) {
         Archive(dir, "f0_002", [](ZipArchive* z) { z->Add("f0_003", "x"); });
         Archive(dir, "f0_003", [](ZipArchive* z) { z->Add("lib.dat", "x"); });
       },
       kStages, kRefused, "S/f0_002: member \"f0_003\" unpacks to \"f0_003\""},
      // The link pass makes libtosk.so.3 after the first pass; a later member of that name.
      {"a later member in place of a link, other bytes", RuntimeLibraryAndLater("other bytes", false),
       kRefused, kRefused, "is not the same file as"},
      {"a later member in place of a link, the same bytes", RuntimeLibraryAndLater(kLibrary, false),
       kStages, kStages, ""},
      {"a later member in place of a link, a link to the library",
       RuntimeLibraryAndLater("libtosk.so.3.0.1", true), kStages, kStages, ""},
      {"no setup program",
       [](const std::string& dir) { Archive(dir, "f0_001", [](ZipArchive* z) { z->Add("other", "x"); }); },
       kRefused, kRefused, "S: no installer archive holds a member \"setup\""},
  };
  const Form forms[] = {{"loose", false}, {"container", true}};
  for (const Case& c : cases) {
    const std::string loose = MakeSet(c.name, c.make);
    for (const Form& f : forms) {
      SCOPED_TRACE(std::string(c.name) + ", " + f.name);
      const std::string set = f.container ? Build(loose) : loose;
      const std::string program = f.container ? set : loose + "/setup";
      // The container is named as a user names it, relative to where the check runs.
      const std::string named = f.container ? set.substr(root_.size() + 1) : loose;
      ProcessResult check = mxtest::Run({mxtest::BinPath("mkset"), "check", named}, root_);
      ProcessResult run = RunSet(program);
      const bool passes = check.status == 0;
      const bool stages = run.exited && run.status == kSetupStatus;
      EXPECT_EQ(passes, stages) << "check:\n" << check.out << "run (" << run.status << "):\n" << run.err;
      const Outcome want = f.container ? c.container : c.loose;
      EXPECT_EQ(stages, want == kStages) << run.err;
      if (!stages) {
        EXPECT_EQ(run.status, 255) << run.err;
      }
      if (c.loose == kStages && c.container == kStages && !c.line.empty()) {
        EXPECT_NE(check.out.find(c.line), std::string::npos) << check.out;
      }
      if (want == kRefused && !c.line.empty()) {
        std::string out = check.out;
        std::string shown = f.container ? named + "[" : loose + "/";
        for (size_t at; (at = out.find(shown)) != std::string::npos;) {
          out.replace(at, shown.size(), "S/");
          // The container's lines name a member as SET[NAME].
          if (f.container && (at = out.find("]: ", at)) != std::string::npos) out.erase(at, 1);
        }
        for (size_t at; (at = out.find(loose + ":")) != std::string::npos;) out.replace(at, loose.size(), "S");
        for (size_t at; (at = out.find(named + ":")) != std::string::npos;) out.replace(at, named.size(), "S");
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
      }
    }
  }
}

}  // namespace

namespace {

// Runs a tool and expects it to succeed.
void Tool(const std::vector<std::string>& argv, const std::string& cwd) {
  ProcessResult r = mxtest::Run(argv, cwd);
  ASSERT_TRUE(r.exited && r.status == 0) << argv[0] << ": " << r.err;
}

// Archives made by other writers (Python's zipfile, bsdtar, 7-Zip): stored and deflated members,
// directories, a link, data descriptors, comments and a stub in front all stage and pass.
TEST_F(CheckAgrees, SetsMadeByOtherToolsStageAndPass) {
  const std::string tree = root_ + "/tree";
  mxtest::MakeDirs(tree + "/share/empty");
  WriteFile(tree + "/setup", kSetupScript, 0755);
  WriteFile(tree + "/share/words.txt", std::string(20000, 'w') + "end\n");
  WriteFile(tree + "/libfoo.so.1.2.3", std::string(3000, '\x7f'));
  ASSERT_EQ(symlink("libfoo.so.1.2.3", (tree + "/libfoo.so.1").c_str()), 0);
  const std::string loose = root_ + "/tools";
  mxtest::MakeDirs(loose);
  WriteFile(loose + "/setup", ReadFile(mxtest::BinPath("setup")), 0755);
  const std::string py =
      "import sys, zipfile\n"
      "out, method, stub = sys.argv[1], int(sys.argv[2]), sys.argv[3] == 'stub'\n"
      "with open(out, 'wb') as f:\n"
      "    if stub: f.write(b'#!/bin/sh\\necho stub\\n' + b'#' * 280)\n"
      "    with zipfile.ZipFile(f, 'w', method) as z:\n"
      "        z.comment = b'made by zipfile'\n"
      "        z.write('setup')\n"
      "        z.write('share')\n"
      "        z.write('share/empty')\n"
      "        z.write('share/words.txt')\n"
      "        z.getinfo('share/words.txt').comment = b'words'\n";
  WriteFile(root_ + "/make.py", py);
  Tool({"/usr/bin/env", "python3", root_ + "/make.py", loose + "/f0_001", "8", "plain"}, tree);
  Tool({"/usr/bin/env", "python3", root_ + "/make.py", loose + "/f0_002", "0", "stub"}, tree);
  Tool({"/usr/bin/bsdtar", "--format", "zip", "-cf", loose + "/f0_003", "libfoo.so.1.2.3", "libfoo.so.1",
        "share"}, tree);
  Tool({"/usr/bin/7z", "a", "-tzip", "-bd", "-mx=5", loose + "/f0_004", "share", "libfoo.so.1.2.3"}, tree);
  const std::string box = root_ + "/tools.box";
  mxtest::MakeDirs(box);
  ProcessResult b = mxtest::Run({mxtest::BinPath("mkset"), "build", "-o", box + "/setup", loose});
  ASSERT_EQ(b.status, 0) << b.err;  // the packager's build checks the archives too
  for (const std::string& set : {loose, box + "/setup"}) {
    SCOPED_TRACE(set);
    ProcessResult check = mxtest::Run({mxtest::BinPath("mkset"), "check", set});
    EXPECT_EQ(check.status, 0) << check.out;
    ProcessResult run = RunSet(set == loose ? loose + "/setup" : set);
    EXPECT_TRUE(run.exited && run.status == kSetupStatus) << run.status << "\n" << run.err;
  }
}

}  // namespace

namespace {

// The staging model is a child process with a tree of its own: an interrupted check ends it and
// removes the whole scratch directory, and ends by the signal.
TEST_F(CheckAgrees, AnInterruptedCheckLeavesNothing) {
  const std::string loose = MakeSet("slow", [](const std::string& dir) {
    ZipArchive z;
    for (int i = 0; i < 20000; ++i) z.Add("d" + std::to_string(i % 50) + "/m" + std::to_string(i), "x");
    mxtest::WriteZip(dir + "/f0_002", z);
  });
  const std::string scratch = root_ + "/scratch";
  mxtest::MakeDirs(scratch);
  const std::string mkset = mxtest::BinPath("mkset");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("TMPDIR", scratch.c_str(), 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(mkset.c_str(), "mkset", "check", loose.c_str(), (char*)nullptr);
    _exit(127);
  }
  // Waits until the model has begun to stage.
  auto staging = [&] {
    bool found = false;
    if (DIR* d = opendir(scratch.c_str())) {
      while (dirent* e = readdir(d)) {
        struct stat st;
        const std::string stage = scratch + "/" + e->d_name + "/.stage/d0";
        found |= e->d_name[0] != '.' && stat(stage.c_str(), &st) == 0;
      }
      closedir(d);
    }
    return found;
  };
  bool seen = false;
  for (int i = 0; i < 2000000 && !seen; ++i) seen = staging();
  ASSERT_TRUE(seen);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(mxtest::Run({"/bin/ls", "-A", scratch}).out, "");
}

}  // namespace
