// Whole-program runs of a patch set: a set carrying patch.inf, started in a scratch HOME that
// holds an installation of the product, takes the listed files of that installation into the
// staging directory and points the setup program at the installation's fonts. The set's setup
// program is a small shell script that keeps a copy of the staging directory (times and modes
// included) and of the font path it was given, so that the test can look at what staging did.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <cstdlib>
#include <string>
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
using mxtest::TempDir;
using mxtest::WriteFile;

const time_t kOldTime = 1000000000;  // the installation's files are this old

const char kSetupScript[] =
    "#!/bin/sh\n"
    "# Stand-in setup program: keeps what staging prepared for it.\n"
    "mkdir -p \"$MXPATCH_SNAPSHOT\" || exit 90\n"
    "cp -a \"${0%/*}/.\" \"$MXPATCH_SNAPSHOT/\" || exit 91\n"
    "printf '%s' \"${TOSK_FONTPATH_PRIVATE-(unset)}\" > \"$MXPATCH_SNAPSHOT.fontpath\"\n"
    "exit 0\n";

const char kPatchList[] =
    "Veltrane 6.0;Orvatia 6.0\r\n"
    "setup\r\n"
    "vtrev\r\n"
    "\r\n"
    "libinst.so\r\n"
    "appbase.rdb\r\n"
    "resource/x??.res\r\n";

using mxtest::Physical;

using mxtest::Count;

std::string LibPath(const std::string& name) { return std::string(MX_BIN_DIR) + "/../lib/" + name; }

enum class Form { kLoose, kContainer };
const char* FormName(Form f) { return f == Form::kLoose ? "loose-file form" : "container form"; }

class PatchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Physical(t_.path());
    set_ = root_ + "/set";
    big_ = root_ + "/big";
    tmp_ = root_ + "/tmp";
    home_ = root_ + "/home";
    snap_ = root_ + "/snap";
    for (const std::string& d : {set_, big_, tmp_, home_}) MakeDirs(d);
    suite_ = MakeInstallation("My Suite");
  }

  // An installation tree root/<name> with program/ (files, resource/) as an earlier install
  // left it; returns its directory.
  std::string MakeInstallation(const std::string& name) {
    const std::string dir = root_ + "/" + name;
    const std::string prog = dir + "/program";
    MakeDirs(prog + "/resource");
    WriteFile(prog + "/setup", "setup of " + name, 0755);
    WriteFile(prog + "/vtrev", "vtrev of " + name, 0755);
    WriteFile(prog + "/libinst.so", "library of " + name + std::string(5000, 'L'), 0644);
    WriteFile(prog + "/appbase.rdb", "registry of " + name, 0644);
    WriteFile(prog + "/unlisted.so", "not in the patch list", 0644);
    for (const char* r : {"x01.res", "x49.res", "x1.res"})
      WriteFile(prog + "/resource/" + r, name + " " + r, 0644);
    const struct timespec ts[2] = {{kOldTime, 0}, {kOldTime, 0}};
    for (const char* f : {"libinst.so", "appbase.rdb", "resource/x49.res"})
      utimensat(AT_FDCWD, (prog + "/" + f).c_str(), ts, 0);
    return dir;
  }

  void WriteProfile(const std::string& entries) {
    WriteFile(home_ + "/.vtversionrc", "[Versions]\r\n" + entries);
  }
  // "file://" URL of a directory, its blanks escaped.
  static std::string Url(const std::string& dir) {
    std::string url = "file://";
    for (char c : dir) url += c == ' ' ? std::string("%20") : std::string(1, c);
    return url;
  }

  // The loose-file set: the start-up program, installer archives (the runtime library and its
  // support library unless withRuntime is false; the setup script and a vtrev of the set's own)
  // and the patch list; then the container form made from it by mkset.
  void BuildSet(const std::string& patchList, bool withRuntime = true) {
    WriteFile(set_ + "/setup", ReadFile(mxtest::BinPath("setup")), 0755);
    int n = 0;
    auto archive = [&](const std::vector<std::pair<std::string, std::string>>& members) {
      mxtest::ZipArchive zip;
      for (const auto& m : members) {
        zip.Add(m.first, m.second).UnixMode(0100755).method = 8;
      }
      char name[16];
      snprintf(name, sizeof name, "f0_%03d", ++n);
      mxtest::WriteZip(set_ + "/" + name, zip);
    };
    if (withRuntime) archive({{"libtosk.so.1.0.0", ReadFile(LibPath("libtosk.so.1.0.0"))}});
    archive({{"libstlport_gcc.so", ReadFile(LibPath("libstlport_gcc.so"))}});
    archive({{"setup", kSetupScript}, {"vtrev", "vtrev of the set"}});
    WriteFile(set_ + "/patch.inf", patchList);
    ProcessResult r = mxtest::Run({mxtest::BinPath("mkset"), "build", "--no-check", "-o", big_ + "/setup", set_});
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  }

  ProcessResult Run(Form form, std::vector<std::string> extraArgs = {},
                    const std::map<std::string, std::string>& env = {},
                    void (*before_exec)(void*) = nullptr) {
    ProcessOptions o;
    for (const auto& kv : env) o.set[kv.first] = kv.second;
    o.before_exec = before_exec;
    o.cwd = form == Form::kLoose ? set_ : big_;
    o.path = o.cwd + "/setup";
    o.argv = {"./setup", "-rsp1"};
    for (auto& a : extraArgs) o.argv.push_back(a);
    o.set["HOME"] = home_;
    o.set["TMP"] = tmp_;
    o.set["MXPATCH_SNAPSHOT"] = snap_;
    o.unset = {"TEMP", "LD_LIBRARY_PATH", "LC_ALL", "LC_CTYPE", "LANG"};
    for (const auto& kv : env) o.unset.erase(std::remove(o.unset.begin(), o.unset.end(), kv.first), o.unset.end());
    o.stdin_bytes = std::string();
    return RunProcess(o);
  }

  std::string Staging() const { return tmp_ + "/mx001.tmp"; }

  // What the setup program found: the listed files of `installDir` beside the set's own, the
  // patch-mode nexorc, and the font path into `fontRoot`.
  void ExpectPatchedFrom(const std::string& installDir, const std::string& fontRoot,
                         const char* what) {
    SCOPED_TRACE(what);
    const std::string prog = installDir + "/program";
    ASSERT_TRUE(Exists(snap_)) << "the setup program did not run";
    for (const char* f : {"libinst.so", "appbase.rdb", "x01.res", "x49.res"}) {
      const std::string src = std::string(f)[0] == 'x' ? prog + "/resource/" + f : prog + "/" + f;
      ASSERT_TRUE(Exists(snap_ + "/" + f)) << f;
      EXPECT_EQ(ReadFile(src), ReadFile(snap_ + "/" + f)) << f;
      struct stat st{}, sst{};
      ASSERT_EQ(0, stat((snap_ + "/" + f).c_str(), &st));
      ASSERT_EQ(0, stat(src.c_str(), &sst));
      EXPECT_EQ(0700u, st.st_mode & 07777) << f;
      EXPECT_EQ(sst.st_mtime, st.st_mtime) << f;
    }
    struct stat st{};
    ASSERT_EQ(0, stat((snap_ + "/libinst.so").c_str(), &st));
    EXPECT_EQ(kOldTime, st.st_mtime);
    EXPECT_FALSE(Exists(snap_ + "/x1.res"));
    EXPECT_FALSE(Exists(snap_ + "/unlisted.so"));
    // The set's own files win over the installation's.
    EXPECT_EQ("vtrev of the set", ReadFile(snap_ + "/vtrev"));
    EXPECT_EQ(kSetupScript, ReadFile(snap_ + "/setup"));
    EXPECT_EQ(kPatchList, ReadFile(snap_ + "/patch.inf"));
    EXPECT_EQ("[bootstrap]\nNEXO_TYPES = appbase.rdb\nNEXO_SERVICES = appbase.rdb",
              ReadFile(snap_ + "/nexorc"));
    EXPECT_EQ(fontRoot + "/share/fonts/truetype", ReadFile(snap_ + ".fontpath"));
    EXPECT_FALSE(Exists(Staging())) << "staging directory left behind";
  }

  void ForgetRun() {
    mxtest::RemoveTree(snap_);
    mxtest::RemoveTree(snap_ + ".fontpath");
    mxtest::RemoveTree(tmp_);
    MakeDirs(tmp_);
  }

  TempDir t_;
  std::string root_, set_, big_, tmp_, home_, snap_, suite_;
};

TEST_F(PatchRun, FoundThroughProfileRuntimeLibraryAndInstDb) {
  // The second product key is the one installed; the profile's URL has an escaped blank and
  // names the local host, which only the runtime library understands (the fallback conversion
  // would make "localhost/..." of it): a found installation proves the library did the work.
  const std::string url = "file://localhost" + Url(suite_).substr(7);
  WriteProfile("Other 1.0=file:///nowhere\r\nOrvatia 6.0=" + url + "\r\n");
  BuildSet(kPatchList);
  const std::string shared = MakeInstallation("Shared Suite");
  struct Case {
    const char* what;
    std::string instdb;  // "" for none
    std::string from;
  } cases[] = {
      {"no instdb.ins", "", suite_},
      {"instdb.ins without SourcePath", "[Setup]\r\nName=x\r\nEnd\r\n", suite_},
      {"instdb.ins with SourcePath", "[Setup]\r\nSourcePath=\"" + shared + "\"\r\nEnd\r\n", shared},
  };
  for (const Case& c : cases) {
    for (Form form : {Form::kLoose, Form::kContainer}) {
      const std::string what = std::string(c.what) + ", " + FormName(form);
      ForgetRun();
      mxtest::RemoveTree(suite_ + "/instdb.ins");
      if (!c.instdb.empty()) WriteFile(suite_ + "/instdb.ins", c.instdb);
      ProcessResult r = Run(form);
      ASSERT_TRUE(r.exited) << what;
      EXPECT_EQ(0, r.status) << what << "\n" << r.err;
      // Loading the runtime library proves that the first pass staged it with its support
      // library and that the loader found that one through ".".
      EXPECT_EQ(std::string::npos, r.err.find("could not load dll")) << what << "\n" << r.err;
      ExpectPatchedFrom(c.from, c.from, what.c_str());
    }
  }
}

TEST_F(PatchRun, PatchOptionNamesTheInstallation) {
  // No profile at all: the option alone must lead to the installation.
  BuildSet(kPatchList);
  const std::string other = MakeInstallation("Other");
  for (Form form : {Form::kLoose, Form::kContainer}) {
    for (const std::string& arg : {other, other + "/"}) {
      const std::string what = arg + ", " + FormName(form);
      ForgetRun();
      ProcessResult r = Run(form, {"-patch:" + arg});
      ASSERT_TRUE(r.exited) << what;
      EXPECT_EQ(0, r.status) << what << "\n" << r.err;
      // A trailing slash stays: the font path then holds "//".
      ExpectPatchedFrom(other, arg == other ? other : other + "/", what.c_str());
    }
    // A relative path names the installation from the caller's directory (the set's here), not
    // from wherever the start-up program stands while it stages.
    const std::string what = std::string("../Other, ") + FormName(form);
    const std::string caller = form == Form::kLoose ? set_ : big_;
    ForgetRun();
    ProcessResult r = Run(form, {"-patch:../Other"});
    ASSERT_TRUE(r.exited) << what;
    EXPECT_EQ(0, r.status) << what << "\n" << r.err;
    ExpectPatchedFrom(other, caller + "/../Other", what.c_str());
  }
}

TEST_F(PatchRun, FailuresEndWith255AndTheirMessages) {
  const std::string notFound =
      "\nVeltrane 6.0 / Orvatia 6.0 was not found on your system."
      "\nTo specify the folder manually use:\n"
      "\n./setup -patch:[path to installation]\n";
  struct Case {
    const char* what;
    std::string profile;  // "" for none
    std::string list;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"not found", "", kPatchList, {}, notFound},
      {"key not in the profile", "Other 1.0=" + Url(suite_) + "\r\n", kPatchList, {}, notFound},
      {"-patch: without program directory", "", kPatchList, {"-patch:" + set_},
       "\nPath to office installation is invalid '" + set_ + "'!\n"},
      {"missing entry", "Veltrane 6.0=" + Url(suite_) + "\r\n",
       "Veltrane 6.0\r\nlibinst.so\r\nmissing.so\r\nappbase.rdb\r\n", {},
       "\nerror copying file 'missing.so'\nfrom: " + suite_ + "/program\nto: " + Staging() + "\n"},
      {"entry leaving the installation", "Veltrane 6.0=" + Url(suite_) + "\r\n",
       "Veltrane 6.0\r\n../../set/patch.inf\r\n", {},
       "\nerror copying file '../../set/patch.inf'\nfrom: " + suite_ + "/program\nto: " +
           Staging() + "\n"},
      {"empty first line", "", "\r\nlibinst.so\r\n", {},
       "\nerror in patch file '" + Staging() + "/patch.inf'"},
  };
  for (const Case& c : cases) {
    mxtest::RemoveTree(home_ + "/.vtversionrc");
    if (!c.profile.empty()) WriteProfile(c.profile);
    BuildSet(c.list);
    for (Form form : {Form::kLoose, Form::kContainer}) {
      const std::string what = std::string(c.what) + ", " + FormName(form);
      ForgetRun();
      ProcessResult r = Run(form, c.args);
      ASSERT_TRUE(r.exited) << what;
      EXPECT_EQ(255, r.status) << what;
      EXPECT_NE(std::string::npos, r.err.find(c.err)) << what << "\n" << r.err;
      EXPECT_FALSE(Exists(snap_)) << what << ": the setup program must not run";
      EXPECT_EQ(std::string::npos, r.err.find("could not load dll")) << what << "\n" << r.err;
    }
  }
}

TEST_F(PatchRun, WithoutRuntimeLibraryEachLookupReportsAndFallsBack) {
  WriteProfile("Orvatia 6.0=" + Url(suite_) + "\r\n");
  BuildSet(kPatchList, /*withRuntime=*/false);
  for (Form form : {Form::kLoose, Form::kContainer}) {
    ForgetRun();
    ProcessResult r = Run(form);
    ASSERT_TRUE(r.exited) << FormName(form);
    EXPECT_EQ(0, r.status) << FormName(form) << "\n" << r.err;
    // One lookup that reaches the library in the counting pass and one in the copy pass.
    EXPECT_EQ(2, Count(r.err, "\ncould not load dll: '")) << r.err;
    ExpectPatchedFrom(suite_, suite_, FormName(form));
  }
}

TEST_F(PatchRun, EveryProductKeyIsTriedWhateverTheRuntimeLibraryDoes) {
  // The first key's installation is looked at through the runtime library, which splits the
  // locale name with strtok; the second key must still be tried.
  WriteProfile("Other 1.0=file:///nowhere\r\nOrvatia 6.0=" + Url(suite_) + "\r\n");
  std::string list = kPatchList;
  list.replace(0, list.find('\r'), "Other 1.0;Orvatia 6.0");
  BuildSet(list);
  for (Form form : {Form::kLoose, Form::kContainer}) {
    ForgetRun();
    ProcessResult r = Run(form, {}, {{"LANG", "de_DE.UTF-8"}});
    ASSERT_TRUE(r.exited) << FormName(form);
    EXPECT_EQ(0, r.status) << FormName(form) << "\n" << r.err;
    if (!Exists(snap_)) continue;
    EXPECT_EQ(list, ReadFile(snap_ + "/patch.inf"));
    EXPECT_EQ(ReadFile(suite_ + "/program/libinst.so"), ReadFile(snap_ + "/libinst.so"));
  }
}

// Files limited to 1 MiB (SIGXFSZ at its default), for every user.
void LimitFilesToOneMiB(void*) {
  struct rlimit rl = {1 << 20, 1 << 20};
  setrlimit(RLIMIT_FSIZE, &rl);
  signal(SIGXFSZ, SIG_DFL);
}

TEST_F(PatchRun, AListThatIsThereButCannotBeFetchedFailsTheRun) {
  // The list is larger than the files may be (as on a full disk): the set is a patch set all
  // the same, and must not run as a full one.
  WriteProfile("Orvatia 6.0=" + Url(suite_) + "\r\n");
  BuildSet(kPatchList + std::string(3 << 20, '\n'));
  for (Form form : {Form::kLoose, Form::kContainer}) {
    ForgetRun();
    ProcessResult r = Run(form, {}, {}, LimitFilesToOneMiB);
    ASSERT_TRUE(r.exited) << FormName(form) << " signal " << r.signal;
    EXPECT_EQ(255, r.status) << FormName(form) << "\n" << r.err;
    EXPECT_NE(std::string::npos, r.err.find("\nerror copying file 'patch.inf'\nfrom: ")) << r.err;
    EXPECT_FALSE(Exists(snap_)) << FormName(form) << ": the setup program must not run";
    EXPECT_FALSE(Exists(Staging())) << FormName(form);
  }
}

TEST_F(PatchRun, WhatIsNoFileIsSkippedByAPatternAndNeverWaitedFor) {
  // A subdirectory and a named pipe that the pattern resource/x??.res matches as well.
  MakeDirs(suite_ + "/program/resource/x77.res");
  ASSERT_EQ(0, mkfifo((suite_ + "/program/resource/x88.res").c_str(), 0644));
  WriteProfile("Orvatia 6.0=" + Url(suite_) + "\r\n");
  BuildSet(kPatchList);
  for (Form form : {Form::kLoose, Form::kContainer}) {
    ForgetRun();
    ProcessResult r = Run(form);
    ASSERT_TRUE(r.exited && !r.timed_out) << FormName(form);
    EXPECT_EQ(0, r.status) << FormName(form) << "\n" << r.err;
    ExpectPatchedFrom(suite_, suite_, FormName(form));
    EXPECT_FALSE(Exists(snap_ + "/x77.res"));
    EXPECT_FALSE(Exists(snap_ + "/x88.res"));
  }
  // Named by a plain entry, the pipe is a failed entry; as the installed-versions profile, a pipe
  // is a profile that is not there.
  ASSERT_EQ(0, mkfifo((suite_ + "/program/pipe.so").c_str(), 0644));
  BuildSet(std::string(kPatchList) + "pipe.so\r\n");
  ForgetRun();
  ProcessResult r = Run(Form::kLoose);
  ASSERT_TRUE(r.exited && !r.timed_out);
  EXPECT_EQ(255, r.status);
  EXPECT_NE(std::string::npos, r.err.find("\nerror copying file 'pipe.so'\n")) << r.err;
  ASSERT_EQ(0, unlink((home_ + "/.vtversionrc").c_str()));
  ASSERT_EQ(0, mkfifo((home_ + "/.vtversionrc").c_str(), 0644));
  ForgetRun();
  r = Run(Form::kLoose);
  ASSERT_TRUE(r.exited && !r.timed_out);
  EXPECT_EQ(255, r.status);
  EXPECT_NE(std::string::npos, r.err.find("was not found on your system")) << r.err;
}

}  // namespace
