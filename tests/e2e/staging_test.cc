// Whole installation runs of the sample set: the built start-up program stages the set's
// installer archives and runs the sample setup program, which installs the product. The set is
// packed once by samples/pack-set in its three forms (loose files, one container file, three
// volumes); the setup program's --report shows what it was handed while the staging directory
// still exists.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"

namespace {

using mxtest::Exists;
using mxtest::MakeDirs;
using mxtest::ProcessOptions;
using mxtest::ProcessResult;
using mxtest::ReadFile;
using mxtest::TempDir;
using mxtest::WriteFile;

constexpr int kDataSize = 700000;  // the product's generated data file

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// The value of "key=..." in the report, or "(none)".
std::string Value(const std::vector<std::string>& lines, const std::string& key) {
  for (const std::string& l : lines) {
    if (l.compare(0, key.size() + 1, key + "=") == 0) return l.substr(key.size() + 1);
  }
  return "(none)";
}

// The part of the report between "--- name" and the next "--- " line, as written.
std::string Section(const std::string& report, const std::string& name) {
  const std::string head = "--- " + name + "\n";
  const size_t b = report.find(head);
  if (b == std::string::npos) return "(none)";
  const size_t start = b + head.size();
  const size_t e = report.find("\n--- ", start - 1);
  return report.substr(start, e == std::string::npos ? std::string::npos : e + 1 - start);
}

// The container's directory offset, read from the program's patched marker.
long MarkerNumber(const std::string& file) {
  const std::string bytes = ReadFile(file);
  const std::string marker = std::string("BIGF") + "ILE:";
  const size_t at = bytes.find(marker);
  if (at == std::string::npos) return -1;
  return std::strtol(bytes.c_str() + at + marker.size(), nullptr, 10);
}

// The names in dir, one a line ("" when it is empty).
std::string Entries(const std::string& dir) { return mxtest::Run({"/bin/ls", "-A", dir}).out; }

class StagingE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_ = new TempDir();
    // Three volumes need a data area twice the program's size at least (the first volume holds
    // the program and the directory); the generated resource does not compress.
    struct stat st;
    const long long program = stat(mxtest::BinPath("setup").c_str(), &st) == 0 ? st.st_size : 0;
    const std::string resource = std::to_string(3 * program + (1 << 20));
    ProcessResult r = mxtest::Run({mxtest::SourcePath("samples/pack-set"), "--bin", MX_BIN_DIR,
                                   "--out", set_->path(), "--binary-resource", "--resource-size",
                                   resource, "--data-size", std::to_string(kDataSize),
                                   "--volumes", "3"});
    pack_log_ = r.out + r.err;
    packed_ = r.exited && r.status == 0;
  }
  static void TearDownTestSuite() {
    delete set_;
    set_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(packed_) << pack_log_;
    MakeDirs(tmp_);
    ASSERT_EQ(chmod(scratch_.path().c_str(), 0755), 0);
  }

  static std::string SetPath(const std::string& rel) { return set_->path() + "/" + rel; }

  // Runs a form of the set with the given extra arguments, staging under tmp_ (through TMP, or
  // TEMP when `use_temp`), from the set's parent directory so that argv[0] is a relative name.
  ProcessResult RunSet(const std::string& program, std::vector<std::string> extra,
                       const std::string& display = "", bool use_temp = false) {
    ProcessOptions o;
    o.path = SetPath(program);
    o.argv = {program};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.cwd = set_->path();
    o.set[use_temp ? "TEMP" : "TMP"] = tmp_;
    o.unset = {use_temp ? "TMP" : "TEMP", "LD_LIBRARY_PATH"};
    o.set["HOME"] = scratch_ / "home";
    if (!display.empty()) o.set["DISPLAY"] = display;
    o.timeout_seconds = 120;
    return RunProcess(o);
  }

  std::vector<std::string> Installed(const std::string& prefix) {
    return Lines(mxtest::Run({"/usr/bin/find", prefix, "-type", "f", "-printf", "%P %m %s\n"}).out);
  }

  // The product is complete and unchanged under prefix.
  void ExpectProduct(const std::string& prefix) {
    for (const char* rel : {"README", "bin/mxdemo", "share/mxdemo/words.txt"}) {
      EXPECT_EQ(ReadFile(prefix + "/" + rel), ReadFile(mxtest::SourcePath("samples/product/") +
                                                       rel)) << rel;
    }
    struct stat st;
    ASSERT_EQ(stat((prefix + "/share/mxdemo/atlas.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kDataSize);
    EXPECT_EQ(Installed(prefix).size(), 4u);
  }

  // What every staging directory holds when the setup program runs, whichever the form: the
  // installer's files (the libraries of the first pass among them) with the runtime library's
  // version link, the staged programs for the owner alone, no installer archive, and nexorc.
  void ExpectStaged(const std::string& report) {
    const auto lines = Lines(report);
    const std::string staged = tmp_ + "/mx001.tmp";
    EXPECT_EQ(Value(lines, "staging"), staged);
    EXPECT_EQ(Value(lines, "staging-mode"), "0700");
    EXPECT_TRUE(Has(lines, "link libtosk.so.1 -> " + staged + "/libtosk.so.1.0.0")) << report;
    std::map<std::string, std::string> modes;  // file name -> mode
    for (const std::string& l : lines) {
      std::istringstream fields(l);
      std::string kind, mode, size, name;
      if (fields >> kind >> mode >> size >> name && kind == "file") modes[name] = mode;
      EXPECT_NE(name.rfind("f0_", 0), 0u) << l;
    }
    for (const char* name : {"libtosk.so.1.0.0", "libstlport_gcc.so", "setup_en.res", "setup.dat",
                             "nexorc", "setup.ini"}) {
      EXPECT_EQ(modes.count(name), 1u) << name << "\n" << report;
    }
    EXPECT_EQ(modes["setup"], "0700");
    EXPECT_EQ(modes["vtrev"], "0700");
    const std::string nexorc =
        "[bootstrap]\nNEXO_TYPES = appbase.rdb\nNEXO_SERVICES = setup_services.rdb";
    EXPECT_EQ(Section(report, "nexorc"), nexorc + "\n");
    EXPECT_EQ(Value(lines, "nexorc-size"), std::to_string(nexorc.size()));  // no final line end
    EXPECT_EQ(Value(lines, "setup.ini-size"),
              std::to_string(Section(report, "setup.ini").size()));
  }

  static TempDir* set_;
  static bool packed_;
  static std::string pack_log_;
  TempDir scratch_;
  std::string tmp_ = scratch_ / "tmp";
  std::string report_ = scratch_ / "report";
  std::string prefix_ = scratch_ / "prefix";
};

TempDir* StagingE2E::set_ = nullptr;
bool StagingE2E::packed_ = false;
std::string StagingE2E::pack_log_;

TEST_F(StagingE2E, ContainerFormInstallsWithConsoleProgress) {
  const ProcessResult r =
      RunSet("container/setup", {"-rsp1", "--prefix=" + prefix_, "--report=" + report_});
  ASSERT_TRUE(r.exited && r.status == 0) << r.status << "\n" << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // Dots while unpacking, the line ended at 100 %, then the setup program's own output.
  const size_t opening = r.out.find("\nInitializing installation program.");
  ASSERT_NE(opening, std::string::npos) << r.out;
  const size_t setup_line = r.out.find("setup-program: installing");
  ASSERT_NE(setup_line, std::string::npos);
  EXPECT_EQ(r.out.substr(setup_line - 2, 2), ".\n");

  const std::string report = ReadFile(report_);
  const auto lines = Lines(report);
  // The unchanged command line, the set's directory, the library path beginning with ".".
  EXPECT_EQ(Value(lines, "argv[0]"), "container/setup");
  EXPECT_EQ(Value(lines, "argv[1]"), "-rsp1");
  EXPECT_EQ(Value(lines, "argv[2]"), "--prefix=" + prefix_);
  EXPECT_EQ(Value(lines, "argv[3]"), "--report=" + report_);
  EXPECT_EQ(Value(lines, "argv[4]"), "(none)");
  EXPECT_EQ(Value(lines, "cwd"), SetPath("container"));
  EXPECT_EQ(Value(lines, "LD_LIBRARY_PATH"), ".");
  ExpectStaged(report);
  EXPECT_EQ(Section(report, "setup.ini"),
            "[source]\npath=" + SetPath("container/setup") + "\nbig=1\noffset=" +
                std::to_string(MarkerNumber(SetPath("container/setup"))) + "\n");

  ExpectProduct(prefix_);
  EXPECT_EQ(Entries(tmp_), "");  // the staging directory is gone
}

TEST_F(StagingE2E, LooseFormInstallsAndStagesUnderTemp) {
  const ProcessResult r =
      RunSet("loose/setup", {"--prefix=" + prefix_, "-rsp2", "--report=" + report_}, "", true);
  ASSERT_TRUE(r.exited && r.status == 0) << r.status << "\n" << r.out << r.err;
  const std::string report = ReadFile(report_);
  const auto lines = Lines(report);
  EXPECT_EQ(Value(lines, "argv[1]"), "--prefix=" + prefix_);
  EXPECT_EQ(Value(lines, "argv[2]"), "-rsp2");
  EXPECT_EQ(Value(lines, "cwd"), SetPath("loose"));
  ExpectStaged(report);
  EXPECT_EQ(Section(report, "setup.ini"), "[source]\npath=" + SetPath("loose") + "\n");
  ExpectProduct(prefix_);
  EXPECT_EQ(Entries(tmp_), "");
  // The loose files are read in place and stay.
  EXPECT_TRUE(Exists(SetPath("loose/f0_001")));
}

TEST_F(StagingE2E, ThreeVolumesInstallTheSameAsOneFile) {
  ASSERT_TRUE(Exists(SetPath("volumes/setup-002.bin")));
  ASSERT_FALSE(Exists(SetPath("volumes/setup-003.bin")));
  const ProcessResult one = RunSet("container/setup", {"-rsp1", "--prefix=" + prefix_ + "1"});
  ASSERT_TRUE(one.exited && one.status == 0) << one.out << one.err;
  const ProcessResult three =
      RunSet("volumes/setup-000.bin", {"-rsp1", "--prefix=" + prefix_ + "3",
                                       "--report=" + report_});
  ASSERT_TRUE(three.exited && three.status == 0) << three.out << three.err;
  EXPECT_EQ(Installed(prefix_ + "1"), Installed(prefix_ + "3"));
  ExpectProduct(prefix_ + "3");
  const std::string report = ReadFile(report_);
  ExpectStaged(report);
  EXPECT_EQ(Section(report, "setup.ini"),
            "[source]\npath=" + SetPath("volumes/setup-000.bin") + "\nbig=1\noffset=" +
                std::to_string(MarkerNumber(SetPath("volumes/setup-000.bin"))) + "\n");
}

TEST_F(StagingE2E, BothFormsInstallWithTheWindow) {
  mxtest::XvfbServer x;
  ASSERT_TRUE(x.ok());
  for (const char* form : {"container/setup", "loose/setup"}) {
    SCOPED_TRACE(form);
    const std::string prefix = prefix_ + "/" + form;
    const ProcessResult r = RunSet(form, {"--prefix=" + prefix, "--report=" + report_},
                                   x.display());
    ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Initializing"), std::string::npos);  // the bar, not dots
    EXPECT_EQ(r.err, "");
    ExpectStaged(ReadFile(report_));
    ExpectProduct(prefix);
    EXPECT_EQ(Entries(tmp_), "");
  }
}

TEST_F(StagingE2E, ExitStatusIsTheSetupProgramsAndTheStagingDirectoryGoes) {
  struct Case {
    const char* arg;
    int status;
  };
  for (const Case& c : {Case{"--exit-status=3", 3}, Case{"--raise=9", 1},
                        Case{"--exit-status=0", 0}}) {
    SCOPED_TRACE(c.arg);
    const ProcessResult r = RunSet("container/setup", {"-rsp1", "--prefix=" + prefix_, c.arg});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Entries(tmp_), "");
  }
}

TEST_F(StagingE2E, EmptyTmpStagesInTheStartDirectoryAndLeavesNothing) {
  ProcessOptions o;
  o.path = SetPath("loose/setup");
  o.argv = {o.path, "-rsp1", "--prefix=" + prefix_, "--report=" + report_};
  o.cwd = tmp_;
  o.set["TMP"] = "";
  const ProcessResult r = RunProcess(o);
  ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  ExpectStaged(ReadFile(report_));
  ExpectProduct(prefix_);
  EXPECT_EQ(Entries(tmp_), "");
}

TEST_F(StagingE2E, FatalStagingFailures) {
  // A container whose directory runs past the end of its file.
  const std::string cut = scratch_ / "cut/setup";
  MakeDirs(scratch_ / "cut");
  const std::string whole = ReadFile(SetPath("container/setup"));
  WriteFile(cut, whole.substr(0, MarkerNumber(SetPath("container/setup")) + 20), 0755);

  struct Case {
    std::string name;
    std::string program;  // absolute
    std::vector<std::string> args;
    std::string tmp;
    std::string message;
  };
  const std::string file = scratch_ / "file";
  WriteFile(file, "a file, not a directory");
  const std::string deep = "/" + std::string(1000, 'd');
  const std::vector<Case> cases = {
      {"unreadable container", cut, {"-rsp1"}, tmp_,
       cut + ": cannot open archivefile " + cut + "\n"},
      {"-extract into a missing directory", SetPath("container/setup"),
       {"-extract", scratch_ / "missing", "-rsp1"}, tmp_,
       SetPath("container/setup") + ": could not change directory (" + (scratch_ / "missing") +
           ")\n"},
      {"no usable temporary path", SetPath("loose/setup"), {"-rsp1"}, deep,
       SetPath("loose/setup") + ": cannot find temppath!\n"},
      {"temporary directory not creatable", SetPath("loose/setup"), {"-rsp1"}, file,
       SetPath("loose/setup") + ": could not create temporary directory (" + file +
           "/mx001.tmp)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions o;
    o.path = c.program;
    o.argv = {c.program};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.set["TMP"] = c.tmp;
    const ProcessResult r = RunProcess(o);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.message);
  }
}

// In the child: a private mount namespace with a 1 MiB tmpfs on the scratch's tmp directory.
void MountSmallTmpfs(void* dir) {
  if (unshare(CLONE_NEWNS) != 0) _exit(96);
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(96);
  if (mount("tmpfs", static_cast<const char*>(dir), "tmpfs", 0, "size=1m,mode=1777") != 0) {
    _exit(96);
  }
}

TEST_F(StagingE2E, SmallFileSystemEndsTheRunAtTheFirstCopyThatDoesNotFit) {
  ProcessOptions o;
  o.path = SetPath("container/setup");
  o.argv = {o.path, "-rsp1"};
  o.set["TMP"] = tmp_;
  o.before_exec = MountSmallTmpfs;
  o.before_exec_arg = const_cast<char*>(tmp_.c_str());
  const ProcessResult r = RunProcess(o);
  if (r.exited && r.status == 96) {
    GTEST_SKIP() << "no private tmpfs can be mounted here; the unit tests check the figure";
  }
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  // The first pass copies each archive out of the container to list it; the first copy that
  // does not fit ends the run with one line, before the setup program could start.
  const std::string head = o.path + ": could not copy f0_";
  const std::string tail = " into the temporary directory (" + tmp_ + "/mx001.tmp)\n";
  EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
  ASSERT_GE(r.err.size(), tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
  EXPECT_EQ(mxtest::Count(r.err, "\n"), 1) << r.err;
}

}  // namespace
