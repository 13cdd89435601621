// Whole-program runs of the container form: `mkset build` makes it from a loose-file set, the
// built start-up program's `-extract` gives the set back, and `mkset` refuses what the format
// cannot hold without leaving anything behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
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

// The marker's 8 characters, joined here at run time like everywhere else.
std::string Marker() { return std::string("BIGF") + "ILE:"; }

const char kExtracting[] = " extracting files please wait...\n";
const char kMissing[] =
    "\n\nerror: One or more files are missing! Please ensure that all necessary files are "
    "present.\n\n";

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

using mxtest::Physical;

std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  ProcessResult r = mxtest::Run({"/bin/ls", "-A", dir});
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    names.push_back(r.out.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string Bytes(size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 16);
  }
  return out;
}

// The decimal number after the first marker of `file`.
long long MarkerNumber(const std::string& file) {
  size_t at = file.find(Marker());
  if (at == std::string::npos) return -1;
  return std::atoll(file.c_str() + at + 8);
}

// mkset as the packager runs it.
ProcessResult MksetAsIs(const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<std::string> argv = {mxtest::BinPath("mkset")};
  argv.insert(argv.end(), args.begin(), args.end());
  return mxtest::Run(argv, cwd);
}

// mkset with the archives' check left out of every build: these sets carry bytes of every kind
// under archive names, since the container form is what they test.
ProcessResult Mkset(std::vector<std::string> args, const std::string& cwd = "") {
  if (!args.empty() && args[0] == "build") args.insert(args.begin() + 1, "--no-check");
  return MksetAsIs(args, cwd);
}

class ContainerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Physical(t_.path());
    loose_ = root_ + "/loose";
    MakeDirs(loose_);
    program_ = ReadFile(mxtest::BinPath("setup"));
    // Members of every kind, one large enough to span volumes, one empty.
    members_ = {{"setup", program_},
                {"patch.inf", "[patch]\n"},
                {"f0_001", Bytes(150000, 1)},
                {"f0_002", Bytes(1000, 2)},
                {"f_0001", Bytes(90000, 3)},
                {"f_0002", ""},
                {"readme.txt", "read me\n"},
                {"setup.ins", "script\n"}};
    for (const auto& m : members_) WriteFile(loose_ + "/" + m.first, m.second, 0644);
  }

  // Runs a container's start-up program with -extract (and `dir` when not empty) from `cwd`,
  // in console mode, without a library path relaunch.
  ProcessResult Extract(const std::string& program, const std::string& dir, const std::string& cwd,
                        const std::string& argv0 = "") {
    ProcessOptions o;
    o.path = program;
    o.argv = {argv0.empty() ? program : argv0, "-rsp1", "-extract"};
    if (!dir.empty()) o.argv.push_back(dir);
    o.cwd = cwd;
    o.set["LD_LIBRARY_PATH"] = ".";
    o.set["TMP"] = root_;
    o.stdin_bytes = std::string();
    return RunProcess(o);
  }

  void ExpectLooseSet(const std::string& dir) {
    EXPECT_EQ(ListNames(dir).size(), members_.size());
    for (const auto& m : members_) {
      ASSERT_TRUE(Exists(dir + "/" + m.first)) << m.first;
      EXPECT_TRUE(ReadFile(dir + "/" + m.first) == m.second) << m.first << " differs";
    }
    struct stat st;
    ASSERT_EQ(stat((dir + "/setup").c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0775u & ~mask);
  }

  TempDir t_;
  std::string root_, loose_, program_;
  std::map<std::string, std::string> members_;
};

TEST_F(ContainerE2E, BuiltProgramCarriesOneUnpatchedMarker) {
  EXPECT_EQ(Count(program_, Marker()), 1u);
  size_t at = program_.find(Marker());
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(program_.substr(at, 24), Marker() + "patchpatchpatch" + std::string(1, '\0'));
}

TEST_F(ContainerE2E, SingleFileRoundTrip) {
  MakeDirs(root_ + "/out");
  ProcessResult b = Mkset({"build", "-o", root_ + "/out/setup", loose_});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.err, "");
  std::string container = ReadFile(root_ + "/out/setup");
  // The program part carries its own size as D; the stored member "setup" stays unpatched.
  EXPECT_EQ(MarkerNumber(container), static_cast<long long>(program_.size()));
  std::string field = container.substr(container.find(Marker()) + 8, 16);
  std::string digits = std::to_string(program_.size());
  EXPECT_EQ(field, digits + std::string(1, '\0') +
                       std::string("patchpatchpatch").substr(digits.size() + 1) +
                       std::string(1, '\0'));
  EXPECT_EQ(Count(container, Marker()), 2u);

  // Into a named directory, from elsewhere.
  MakeDirs(root_ + "/x");
  ProcessResult r = Extract(root_ + "/out/setup", root_ + "/x", root_);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kExtracting);
  ExpectLooseSet(root_ + "/x");
  // The extracted start-up program is the loose-file form's: unpatched.
  EXPECT_EQ(MarkerNumber(ReadFile(root_ + "/x/setup")), 0);

  // Into the current directory when no directory follows.
  MakeDirs(root_ + "/here");
  r = Extract(root_ + "/out/setup", "", root_ + "/here");
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectLooseSet(root_ + "/here");
  EXPECT_EQ(ListNames(root_ + "/out").size(), 1u);  // nothing else written beside the container

  // The same input gives the same bytes.
  ASSERT_EQ(Mkset({"build", "-o", root_ + "/again", loose_}).status, 0);
  EXPECT_TRUE(ReadFile(root_ + "/again") == container);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/again").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

// Without -extract the container is staged from the program file itself, and the setup program
// is told where the container lies.
TEST_F(ContainerE2E, StagesFromTheContainerWithoutExtract) {
  // A plain set (no patch list): the program, one installer archive holding the setup program,
  // the script.
  const std::string set = root_ + "/plain";
  MakeDirs(set);
  WriteFile(set + "/setup", program_);
  mxtest::ZipArchive zip;
  zip.Add("setup", ReadFile(mxtest::BinPath("stand-in-setup"))).UnixMode(0100755);
  WriteFile(set + "/f0_001", mxtest::BuildZip(zip));
  WriteFile(set + "/setup.ins", "script\n");
  MakeDirs(root_ + "/cd");
  MakeDirs(root_ + "/tmp");
  ASSERT_EQ(Mkset({"build", "-o", root_ + "/cd/setup", set}).status, 0);
  ProcessOptions o;
  o.path = root_ + "/cd/setup";
  o.argv = {"./setup", "-rsp1"};
  o.cwd = root_ + "/cd";
  o.set["LD_LIBRARY_PATH"] = ".";
  o.set["TMP"] = root_ + "/tmp";
  o.unset.push_back("TEMP");
  o.set["MXTEST_CONTAINER_REPORT"] = root_ + "/report";
  o.set["MXTEST_CONTAINER_STAGING"] = root_ + "/tmp/mx001.tmp";
  o.stdin_bytes = std::string();
  ProcessResult r = RunProcess(o);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(Exists(root_ + "/report")) << r.err;
  EXPECT_EQ(ReadFile(root_ + "/report"), "[source]\npath=" + root_ + "/cd/setup\nbig=1\noffset=" +
                                             std::to_string(program_.size()) + "\n");
  // Only the container beside it: the run extracted nothing into the program's directory.
  EXPECT_EQ(ListNames(root_ + "/cd"), std::vector<std::string>{"setup"});
}

TEST_F(ContainerE2E, ExtractIntoAMissingDirectoryFails) {
  ASSERT_EQ(Mkset({"build", "-o", root_ + "/setup", loose_}).status, 0);
  ProcessResult r = Extract(root_ + "/setup", "nodir", root_, "./setup");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "./setup: could not change directory (nodir)\n");
  EXPECT_EQ(ListNames(root_).size(), 2u);  // loose and setup
}

TEST_F(ContainerE2E, ThreeVolumeRoundTrip) {
  MakeDirs(root_ + "/cd");
  // A volume holds the program and its directory, so the members must fill two more.
  members_["f_0003"] = Bytes(program_.size() + 200000, 4);
  WriteFile(loose_ + "/f_0003", members_["f_0003"]);
  // The stream is the program, its directory (under 300 bytes) and the members.
  uint64_t total = 0;
  for (const auto& m : members_) total += m.second.size();
  total += program_.size();
  uint64_t volume = program_.size() + 150000;
  ASSERT_GT(3 * volume, total + 300);
  ASSERT_LT(2 * volume, total);
  ProcessResult b = Mkset({"build", "-o", root_ + "/cd/my-setup", "--volume-size",
                           std::to_string(volume), loose_});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(ListNames(root_ + "/cd"),
            (std::vector<std::string>{"my-setup-000.bin", "my-setup-001.bin", "my-setup-002.bin"}));
  EXPECT_EQ(ReadFile(root_ + "/cd/my-setup-000.bin").size(), volume);
  EXPECT_EQ(ReadFile(root_ + "/cd/my-setup-001.bin").size(), volume);

  ProcessResult l = Mkset({"list", root_ + "/cd/my-setup-000.bin"});
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.out.find("volume size:  " + std::to_string(volume) + "\n"), std::string::npos);
  EXPECT_NE(l.out.find("volumes:      3\n"), std::string::npos) << l.out;

  MakeDirs(root_ + "/x");
  ProcessResult r = Extract(root_ + "/cd/my-setup-000.bin", root_ + "/x", root_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kExtracting);
  ExpectLooseSet(root_ + "/x");

  // The last volume missing: one line for it, the summary, and 255.
  ASSERT_EQ(unlink((root_ + "/cd/my-setup-002.bin").c_str()), 0);
  MakeDirs(root_ + "/y");
  r = Extract(root_ + "/cd/my-setup-000.bin", root_ + "/y", root_);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "\nfile not found '" + root_ + "/cd/my-setup-002.bin'" + kMissing);
  EXPECT_EQ(ListNames(root_ + "/y").size(), 0u);
}

TEST_F(ContainerE2E, VolumeOfExactlyTheStreamSizeIsOne) {
  ASSERT_EQ(Mkset({"build", "-o", root_ + "/whole", loose_}).status, 0);
  std::string whole = ReadFile(root_ + "/whole");
  const std::string v = std::to_string(whole.size());
  const std::string v_less = std::to_string(whole.size() - 1);
  MakeDirs(root_ + "/one");
  MakeDirs(root_ + "/two");
  ASSERT_EQ(Mkset({"build", "-o", root_ + "/one/s", "--volume-size", v, loose_}).status, 0);
  ASSERT_EQ(Mkset({"build", "-o", root_ + "/two/s", "--volume-size", v_less, loose_}).status, 0);
  EXPECT_EQ(ListNames(root_ + "/one"), std::vector<std::string>{"s-000.bin"});
  EXPECT_TRUE(ReadFile(root_ + "/one/s-000.bin") == whole);
  EXPECT_EQ(ListNames(root_ + "/two"), (std::vector<std::string>{"s-000.bin", "s-001.bin"}));
  EXPECT_EQ(ReadFile(root_ + "/two/s-001.bin"), whole.substr(whole.size() - 1));
  for (const char* dir : {"one", "two"}) {
    SCOPED_TRACE(dir);
    std::string x = root_ + "/x-" + dir;
    MakeDirs(x);
    ProcessResult r = Extract(root_ + "/" + dir + "/s-000.bin", x, root_);
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectLooseSet(x);
  }
}

TEST_F(ContainerE2E, TruncatedContainerReportsMissingVolumes) {
  ASSERT_EQ(Mkset({"build", "-o", root_ + "/setup", loose_}).status, 0);
  ASSERT_EQ(truncate((root_ + "/setup").c_str(), ReadFile(root_ + "/setup").size() - 10), 0);
  MakeDirs(root_ + "/x");
  ProcessResult r = Extract(root_ + "/setup", root_ + "/x", root_);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "\nfile not found '" + root_ + "/setup-000.bin'" + "\nfile not found '" +
                       root_ + "/setup-001.bin'" + kMissing + "error: " + root_ +
                       "/setup is incomplete: " + std::to_string(ReadFile(root_ + "/setup").size()) +
                       " bytes of the " + std::to_string(ReadFile(root_ + "/setup").size() + 10) +
                       " that its directory needs; it may be an interrupted download.\n");
  EXPECT_EQ(ListNames(root_ + "/x").size(), 0u);
}

// A container is input: a stored name that leaves the target directory ends the run before
// anything is written.
TEST_F(ContainerE2E, UnsafeMemberNamesAreRefused) {
  ASSERT_EQ(Mkset({"build", "-o", root_ + "/good", loose_}).status, 0);
  const std::string good = ReadFile(root_ + "/good");
  const size_t dir_at = program_.size();
  struct Case {
    std::string from, to;  // same length, so the directory keeps its shape
  } cases[] = {{"readme.txt", "../../evil"},
               {"readme.txt", "/tmp/evil1"},
               {"f0_001", "..\\bad"},
               {"f0_002", std::string("..\0\0\0\0", 6)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    std::string bad = good;
    size_t at = bad.find(c.from + std::string(1, '\0'), dir_at);
    ASSERT_NE(at, std::string::npos);
    bad.replace(at, c.to.size(), c.to);
    TempDir t;
    std::string top = Physical(t.path());
    MakeDirs(top + "/a/b/x");
    WriteFile(top + "/a/b/setup", bad, 0755);
    ProcessResult r = Extract(top + "/a/b/setup", "x", top + "/a/b", "./setup");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "./setup: cannot open archivefile " + top + "/a/b/setup\n");
    EXPECT_EQ(ListNames(top + "/a/b/x").size(), 0u);
    EXPECT_EQ(ListNames(top + "/a/b").size(), 2u);
    EXPECT_EQ(ListNames(top).size(), 1u);
    EXPECT_EQ(ListNames(top + "/a").size(), 1u);
  }
}

TEST_F(ContainerE2E, MemberOrder) {
  WriteFile(loose_ + "/aaa", "a");
  WriteFile(loose_ + "/zzz", "z");
  ASSERT_EQ(Mkset({"build", "-o", root_ + "/setup", loose_}).status, 0);
  ProcessResult l = Mkset({"list", root_ + "/setup"});
  ASSERT_EQ(l.status, 0) << l.err;
  std::vector<std::string> order;
  size_t table = l.out.find("\nname ");
  ASSERT_NE(table, std::string::npos) << l.out;
  for (size_t at = l.out.find('\n', table + 1) + 1; at < l.out.size();) {
    size_t end = l.out.find('\n', at);
    order.push_back(l.out.substr(at, l.out.find(' ', at) - at));
    at = end + 1;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "patch.inf", "f0_001", "f0_002", "f_0001",
                                             "f_0002", "aaa", "readme.txt", "zzz", "setup.ins"}));
  EXPECT_NE(l.out.find("lead word:    1\n"), std::string::npos);
  EXPECT_NE(l.out.find("directory:    " + std::to_string(program_.size()) + " (D)\n"),
            std::string::npos);
  EXPECT_NE(l.out.find("volumes:      1\n"), std::string::npos);

  // An explicit order, which may leave files out.
  WriteFile(root_ + "/order", "setup\r\nsetup.ins\n\nf0_001\n");
  ASSERT_EQ(Mkset({"build", "--order", root_ + "/order", "-o", root_ + "/ordered", loose_}).status,
            0);
  l = Mkset({"list", root_ + "/ordered"});
  EXPECT_NE(l.out.find("members:      3\n"), std::string::npos) << l.out;
  EXPECT_LT(l.out.find("\nsetup "), l.out.find("\nsetup.ins "));
  EXPECT_LT(l.out.find("\nsetup.ins "), l.out.find("\nf0_001 "));
}

// Each refusal names the file at fault, exits 1 and leaves no output file.
TEST_F(ContainerE2E, BuildRefusesWhatTheFormatCannotHold) {
  TempDir t;
  const std::string top = Physical(t.path());
  // A small stand-in program with the unpatched marker is all that mkset needs.
  const std::string fake = "prog" + Marker() + "patchpatchpatch" + std::string(1, '\0') + "end";
  auto fresh = [&](const std::string& name) {
    std::string d = top + "/" + name;
    MakeDirs(d);
    WriteFile(d + "/setup", fake);
    return d;
  };
  auto sparse = [](const std::string& path, off_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  };
  struct Case {
    std::string what;
    std::string dir;
    std::vector<std::string> extra;  // options before the directory
    std::string message;             // expected on standard error (a part of it)
  };
  std::vector<Case> cases;
  {
    std::string d = fresh("case");
    WriteFile(d + "/Readme", "1");
    WriteFile(d + "/README", "2");
    cases.push_back({"case", d, {}, d + "/Readme: name equals README when letter case is ignored"});
  }
  {
    std::string d = fresh("long");
    WriteFile(d + "/" + std::string(255, 'n'), "1");
    cases.push_back({"long name", d, {}, ": name of 255 bytes; at most 254 fit"});
  }
  {
    std::string d = fresh("slash");
    MakeDirs(d + "/sub");
    WriteFile(d + "/sub/x", "1");
    WriteFile(top + "/slash.order", "setup\nsub/x\n");
    cases.push_back({"slash", d, {"--order", top + "/slash.order"},
                     d + "/sub/x: member names cannot hold '/' or '\\'"});
    cases.push_back({"subdirectory", d, {}, d + "/sub: not a regular file"});
  }
  {
    std::string d = fresh("dots");
    WriteFile(top + "/dots.order", "setup\n..\n");
    cases.push_back({"dot-dot", d, {"--order", top + "/dots.order"}, d + "/..: not a member name"});
    WriteFile(top + "/noprog.order", "f0_001\nsetup\n");
    cases.push_back({"order without setup first", d, {"--order", top + "/noprog.order"},
                     "/noprog.order: the list must begin with \"setup\""});
  }
  {
    std::string d = fresh("many");
    for (int i = 0; i < 10000; ++i) WriteFile(d + "/m" + std::to_string(i), "");
    cases.push_back({"too many", d, {}, d + ": 10001 members; a set holds at most 10000"});
  }
  {
    std::string d = fresh("big");
    sparse(d + "/f_0001", (off_t{1} << 32));
    cases.push_back({"member beyond 32 bits", d, {}, d + "/f_0001: larger than the 4 GiB"});
  }
  {
    std::string d = fresh("sum");
    sparse(d + "/f_0001", (off_t{1} << 31));
    sparse(d + "/f_0002", (off_t{1} << 31));
    cases.push_back({"offsets beyond 32 bits", d, {}, d + "/f_0002: ends beyond the 4 GiB"});
  }
  {
    std::string d = top + "/hugeprog";
    MakeDirs(d);
    sparse(d + "/setup", (off_t{1} << 31));
    cases.push_back({"program beyond 31 bits", d, {}, d + "/setup: 2147483648 bytes"});
  }
  {
    std::string d = top + "/patched";
    MakeDirs(d);
    WriteFile(d + "/setup", "prog" + Marker() + "123" + std::string(1, '\0') + "hpatchpatch" +
                               std::string(1, '\0') + "end");
    cases.push_back({"patched", d, {}, d + "/setup: marker is already patched"});
    std::string n = top + "/nomarker";
    MakeDirs(n);
    WriteFile(n + "/setup", "just a program");
    cases.push_back({"no marker", n, {}, n + "/setup: no container marker"});
    std::string m = top + "/noprogram";
    MakeDirs(m);
    WriteFile(m + "/f0_001", "x");
    // A set without its own setup takes the installed start-up program; a --stub naming no file
    // is refused.
    cases.push_back({"no stub", m, {"--stub", m + "/setup"}, m + "/setup: No such file or directory"});
  }
  {
    std::string d = fresh("vol");
    WriteFile(d + "/f_0001", "0123456789");
    // The program and the directory: lead word and count, then "setup" and "f_0001".
    const size_t e = fake.size() + 8 + (8 + 6) + (8 + 7);
    const std::string es = std::to_string(e), less = std::to_string(e - 1);
    cases.push_back({"volume too small", d, {"--volume-size", less},
                     "volume size " + less + " is smaller than the program and its directory (" +
                         es + " bytes)"});
    std::string v = fresh("vols");
    sparse(v + "/f_0001", static_cast<off_t>(65536 * e));
    cases.push_back({"too many volumes", v, {"--volume-size", es},
                     "volume size " + es + " gives 65538 volumes; at most 65536"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = top + "/out-" + std::to_string(&c - cases.data());
    MakeDirs(out);
    std::vector<std::string> args = {"build", "-o", out + "/setup"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(c.dir);
    ProcessResult r = Mkset(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("mkset: ", 0), 0u) << r.err;
    EXPECT_EQ(ListNames(out).size(), 0u) << "output left behind";
  }
}

// A failure while the output is being written (here a member whose size changes under the
// packager) leaves no output file, single or volume.
TEST_F(ContainerE2E, FailureWhileWritingLeavesNothing) {
  ASSERT_EQ(symlink("/proc/self/status", (loose_ + "/zz_changing").c_str()), 0);
  MakeDirs(root_ + "/out");
  ProcessResult r = Mkset({"build", "-o", root_ + "/out/setup", loose_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mkset: " + loose_ + "/zz_changing: changed while it was read\n");
  r = Mkset({"build", "-o", root_ + "/out/v", "--volume-size",
             std::to_string(program_.size() + 1000), loose_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ListNames(root_ + "/out").size(), 0u);
}

TEST_F(ContainerE2E, BuildNeverOverwritesItsInput) {
  // Built inside the loose directory under the program's own name.
  ProcessResult r = Mkset({"build", loose_}, loose_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mkset: setup: the output would lie inside the set being built (" + loose_ +
                       "); write it elsewhere with -o FILE\n");
  EXPECT_TRUE(ReadFile(loose_ + "/setup") == program_);
  EXPECT_EQ(ListNames(loose_).size(), members_.size());
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Argument vectors against the status and the first line of each stream: the GNU forms of the
// options, every subcommand's own help, and usage errors that name what is wrong and point to
// the help that tells more.
TEST_F(ContainerE2E, ArgumentTable) {
  const std::string t = root_ + "/t";
  MakeDirs(t);
  // The packager's mkset checks the archives that it packs: here they are sound ones.
  auto zip = [&](const std::string& name, const std::string& member, const std::string& data) {
    mxtest::ZipArchive z;
    z.Add(member, data);
    mxtest::WriteZip(loose_ + "/" + name, z);
  };
  zip("f0_001", "setup", Bytes(150000, 1));
  zip("f0_002", "lib.dat", Bytes(1000, 2));
  zip("f_0001", "product.dat", Bytes(90000, 3));
  zip("f_0002", "empty", "");
  WriteFile(root_ + "/order", "setup\nf0_001\nsetup.ins\n");
  // Sets that a build refuses, whole, before it writes anything.
  MakeDirs(root_ + "/empty");
  MakeDirs(root_ + "/notzip");
  WriteFile(root_ + "/notzip/f0_001", "not an archive");
  MakeDirs(root_ + "/nosetup");
  WriteFile(root_ + "/nosetup/f0_001", ReadFile(loose_ + "/f0_001"));
  const std::string long_name = "f0_" + std::string(237, 'x');
  MakeDirs(root_ + "/longname");
  WriteFile(root_ + "/longname/" + long_name, ReadFile(loose_ + "/f0_001"));
  const std::string build_usage = "Usage: mkset build [OPTION]... LOOSE_DIR";
  // The program and its directory in the first volume, the members spread over more.
  const std::string volume = std::to_string(program_.size() + 100000);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // first line of standard output
    std::string err;  // first line of standard error
    std::string more;  // the help named by a usage error's second line
  } cases[] = {
      {{"--help"}, 0, build_usage, "", ""},
      {{"-h"}, 0, build_usage, "", ""},
      {{"build", "--help"}, 0, build_usage, "", ""},
      {{"build", loose_, "-h"}, 0, build_usage, "", ""},
      {{"list", "--help"}, 0, "Usage: mkset list FILE", "", ""},
      {{"check", "-h"}, 0, "Usage: mkset check FILE|LOOSE_DIR", "", ""},
      {{"help", "check"}, 0, "Usage: mkset check FILE|LOOSE_DIR", "", ""},
      {{}, 2, "", "mkset: no command given", "mkset --help"},
      {{"frobnicate"}, 2, "", "mkset: unknown command 'frobnicate'", "mkset --help"},
      {{"--frob"}, 2, "", "mkset: unknown option '--frob'", "mkset --help"},
      {{"--help", "build"}, 2, "", "mkset: unexpected argument 'build' after --help", "mkset --help"},
      {{"build"}, 2, "", "mkset: build needs LOOSE_DIR", "mkset build --help"},
      {{"build", "-o"}, 2, "", "mkset: option '-o' needs a value", "mkset build --help"},
      {{"build", "d", "--output"}, 2, "", "mkset: option '--output' needs a value",
       "mkset build --help"},
      {{"build", "-o", "", "d"}, 2, "", "mkset: -o needs a file name", "mkset build --help"},
      {{"build", "--stub=", "d"}, 2, "", "mkset: --stub needs a file", "mkset build --help"},
      {{"build", "--volume-size", "12X", "d"}, 2, "", "mkset: bad volume size '12X'",
       "mkset build --help"},
      {{"build", "--volume-size=0", "d"}, 2, "", "mkset: bad volume size '0'", "mkset build --help"},
      {{"build", "--bogus", "d"}, 2, "", "mkset: unknown option '--bogus'", "mkset build --help"},
      {{"build", "-x", "d"}, 2, "", "mkset: unknown option '-x'", "mkset build --help"},
      {{"build", "--help=1"}, 2, "", "mkset: option '--help' takes no value", "mkset build --help"},
      {{"build", "a", "b"}, 2, "", "mkset: more than one LOOSE_DIR", "mkset build --help"},
      {{"list"}, 2, "", "mkset: list takes one file", "mkset list --help"},
      {{"list", "--order=x", "f"}, 2, "", "mkset: unknown option '--order'", "mkset list --help"},
      {{"check", "a", "b"}, 2, "", "mkset: check takes one file or directory", "mkset check --help"},
      {{"list", "/nonexistent/file"}, 1, "",
       "mkset: /nonexistent/file: cannot open: No such file or directory", ""},
      {{"build", "/nonexistent/dir"}, 1, "", "mkset: /nonexistent/dir: No such file or directory", ""},
      // The GNU forms build as the separate ones do.
      {{"build", "-o", t + "/a", loose_}, 0, "", "", ""},
      {{"build", "--output=" + t + "/b", loose_}, 0, "", "", ""},
      {{"build", "-o" + t + "/c", loose_}, 0, "", "", ""},
      {{"build", loose_, "--output", t + "/d"}, 0, "", "", ""},
      {{"build", "--stub=" + loose_ + "/setup", "-o", t + "/e", loose_}, 0, "", "", ""},
      {{"build", "--volume-size=" + volume, "--output=" + t + "/v", loose_}, 0, "", "", ""},
      {{"build", "--order=" + root_ + "/order", "-o", t + "/o", loose_}, 0, "", "", ""},
      // What a run could not use is refused, with what to do about it.
      {{"build", "-o", loose_ + "/out", loose_}, 1, "",
       "mkset: " + loose_ + "/out: the output would lie inside the set being built (" + loose_ +
           "); write it elsewhere with -o FILE", ""},
      {{"build", "--stub=" + t + "/a", "-o", t + "/x", loose_}, 1, "",
       "mkset: " + t + "/a: marker is already patched: a built container, not the start-up "
       "program; remove it, or give the unpatched start-up program with --stub FILE", ""},
      {{"build", "-o", t + "/x", root_ + "/empty"}, 1, "",
       "mkset: " + root_ + "/empty: no installer archive (f0_...): staging would have no setup "
       "program to run", ""},
      {{"build", "-o", t + "/x", root_ + "/notzip"}, 1, "",
       "mkset: " + root_ + "/notzip/f0_001: not a sound ZIP archive: the engine's test gives result 2 "
       "(File: " + root_ + "/notzip/f0_001 End-of-central-directory signature not found. Either this "
       "file is not a zipfile, or it constitutes one disk of a multi-part archive. In the latter case "
       "the central directory and zipfile comment will be found on the last disk(s) of this "
       "archive.)", ""},
      {{"build", "-o", t + "/x", root_ + "/longname"}, 1, "",
       "mkset: " + root_ + "/longname/" + long_name + ": name of 240 bytes; staging copies it to "
       "/tmp/mx001.tmp/NAME, where at most 239 fit", ""},
      {{"check", root_ + "/nosetup"}, 1,
       root_ + "/nosetup/setup: missing: the set has no start-up program (mkset build adds one when "
       "it makes the container form)", "", ""},
  };
  for (const Case& c : cases) {
    std::string why;
    for (const std::string& a : c.args) why += " [" + a + "]";
    ProcessResult r = MksetAsIs(c.args, root_);
    EXPECT_EQ(r.status, c.status) << why << "\n" << r.err;
    EXPECT_EQ(FirstLine(r.out), c.out) << why;
    EXPECT_EQ(FirstLine(r.err), c.err) << why;
    if (c.status == 2) {
      EXPECT_EQ(r.err, c.err + "\nTry '" + c.more + "' for more information.\n") << why;
      EXPECT_EQ(r.out, "") << why;
    }
  }
  const std::string whole = ReadFile(t + "/a");
  for (const char* name : {"b", "c", "d", "e"}) EXPECT_TRUE(ReadFile(t + "/" + name) == whole) << name;
  std::string volumes;
  int count = 0;
  for (char name[32]; snprintf(name, sizeof name, "/v-%03d.bin", count), Exists(t + name); ++count) {
    volumes += ReadFile(t + name);
  }
  EXPECT_GE(count, 2);
  EXPECT_EQ(volumes.size(), whole.size());
  EXPECT_NE(Mkset({"list", t + "/o"}).out.find("members:      3\n"), std::string::npos);
  EXPECT_FALSE(Exists(t + "/x")) << "a refused build wrote its output";
  EXPECT_FALSE(Exists(loose_ + "/out"));
  // Each subcommand's help is its own; the general one holds them all.
  EXPECT_EQ(Mkset({"list", "--help"}).out.find("--volume-size"), std::string::npos);
  ProcessResult h = Mkset({"--help"});
  for (const char* part : {"mkset build [OPTION]... LOOSE_DIR\n", "mkset list FILE\n",
                           "mkset check FILE|LOOSE_DIR\n", "--volume-size=SIZE", "Exit status"}) {
    EXPECT_NE(h.out.find(part), std::string::npos) << part;
  }
  // The unpatched program holds no container.
  ProcessResult l = Mkset({"list", mxtest::BinPath("setup")});
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.err.find(": no container"), std::string::npos) << l.err;
  // K, M and G suffixes.
  MakeDirs(root_ + "/k");
  ProcessResult b = Mkset({"build", "-o", root_ + "/k/s", "--volume-size", "64M", loose_});
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(ListNames(root_ + "/k"), std::vector<std::string>{"s-000.bin"});
}

}  // namespace
