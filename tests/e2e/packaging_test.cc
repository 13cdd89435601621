// The packager's side: `mkset check` on a sound set in each form and on sets broken in each way
// it looks for, `mkset build`'s choice of start-up program, --help and --version, and the
// installation tree that `cmake --install` makes (the installed tools run from there, and a C
// program links the installed engine through pkg-config).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"

namespace {

using mxtest::MakeDirs;
using mxtest::ProcessResult;
using mxtest::ReadFile;
using mxtest::TempDir;
using mxtest::WriteFile;
using mxtest::ZipArchive;

std::string Marker() { return std::string("BIGF") + "ILE:"; }
const char kUnpatched[] = "patchpatchpatch";

using mxtest::Physical;

ProcessResult Tool(const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd = "") {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return mxtest::Run(argv, cwd);
}

ProcessResult Mkset(const std::vector<std::string>& args, const std::string& cwd = "") {
  return Tool(mxtest::BinPath("mkset"), args, cwd);
}

ProcessResult Sh(const std::string& script) { return mxtest::Run({"/bin/sh", "-c", script}); }

uint32_t U32At(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

void PutU32At(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A container's directory as the test reads it from the bytes.
struct Layout {
  size_t marker = 0;  // position of the first marker
  uint32_t d = 0, e = 0;
  struct Entry {
    size_t at;  // position of the entry's offset field
    uint32_t offset, size;
    std::string name;
  };
  std::vector<Entry> entries;
  const Entry& Get(const std::string& name) const {
    for (const Entry& en : entries) {
      if (en.name == name) return en;
    }
    ADD_FAILURE() << "no entry " << name;
    return entries.front();
  }
};

Layout ReadLayout(const std::string& file) {
  Layout l;
  l.marker = file.find(Marker());
  l.d = static_cast<uint32_t>(std::atol(file.c_str() + l.marker + 8));
  size_t at = l.d + 8;
  uint32_t n = U32At(file, l.d + 4);
  for (uint32_t i = 0; i < n; ++i) {
    Layout::Entry en{at, U32At(file, at), U32At(file, at + 4), file.c_str() + at + 8};
    at += 8 + en.name.size() + 1;
    l.entries.push_back(en);
  }
  l.e = static_cast<uint32_t>(at);
  return l;
}

std::string Zip(const std::string& name, const std::string& data, uint32_t mode = 0100644) {
  ZipArchive zip;
  zip.Add(name, data).UnixMode(mode).method = 8;
  return mxtest::BuildZip(zip);
}

std::string Noise(size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 16);
  }
  return out;
}

// The installer archives of the set below, unpacked: 25 bytes of "setup" and 8,000 of library.
const std::string kUnpacked = "; the installer archives unpack to 8025 bytes";

// A small sound installation set, laid out by hand from the built start-up program.
class PackagingCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Physical(t_.path());
    loose_ = root_ + "/loose";
    MakeLoose(loose_);
  }

  void MakeLoose(const std::string& dir, size_t big = 0) {
    MakeDirs(dir);
    WriteFile(dir + "/setup", ReadFile(mxtest::BinPath("setup")), 0755);
    WriteFile(dir + "/f0_001", Zip("setup", "#!/bin/sh\necho installed\n", 0100755));
    WriteFile(dir + "/f0_002", Zip("libtosk.so.1.0.0", Noise(5000, 1) + std::string(3000, 'a')));
    WriteFile(dir + "/f_0001", Zip("README", "Read me first.\n"));
    ZipArchive data;
    data.Add("data.bin", Noise(big > 0 ? big : 2000, 2));  // stored: it keeps its size
    mxtest::WriteZip(dir + "/f_0002", data);
    WriteFile(dir + "/setup.ins", "[Files]\nf_0001=README\nf_0002=share/data.bin\n");
  }

  std::string Build(const std::string& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"build", "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(loose_);
    ProcessResult r = Mkset(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  TempDir t_;
  std::string root_, loose_;
};

void ExpectClean(const ProcessResult& r, const std::string& set, const std::string& form) {
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, set + ": no problems found: " + form + "\n");
}

// The lines of a check's output that report problems: all but the summary.
std::vector<std::string> ProblemLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  if (!lines.empty()) lines.pop_back();
  return lines;
}

TEST_F(PackagingCheck, SoundSetsInEveryFormPass) {
  WriteFile(loose_ + "/patch.inf", "Product 1.0;Product 2.0\r\nsetup\r\n");
  ExpectClean(Mkset({"check", loose_}), loose_,
              "loose-file form, 7 members (2 installer archives, 2 product archives" + kUnpacked + ")");
  std::string single = Build(root_ + "/setup");
  ExpectClean(Mkset({"check", single}), single,
              "container form, 1 volume, 7 members (2 installer archives, 2 product archives" + kUnpacked + ")");

  // Volumes: the program part must fit into volume 0; a product archive larger than the
  // program spreads the rest over further volumes.
  TempDir big_dir;
  loose_ = Physical(big_dir.path()) + "/loose";
  size_t program = ReadFile(mxtest::BinPath("setup")).size();
  MakeLoose(loose_, program * 3 / 2);
  std::string whole = Build(root_ + "/whole");
  Layout l = ReadLayout(ReadFile(whole));
  MakeDirs(root_ + "/vol");
  const uint64_t v = l.e + 1000, total = ReadFile(whole).size();
  const uint64_t count = (total + v - 1) / v;
  ASSERT_GE(count, 3u);
  Build(root_ + "/vol/setup", {"--volume-size", std::to_string(v)});
  const std::string n = std::to_string(count);
  ProcessResult r = Mkset({"check", root_ + "/vol/setup-000.bin"});
  ExpectClean(r, root_ + "/vol/setup-000.bin",
              "container form, " + n + " volumes, 6 members (2 installer archives, 2 product archives" + kUnpacked + ")");

  // The volume files must all be there, each of the size the directory implies.
  char name[32];
  snprintf(name, sizeof name, "/vol/setup-%03u.bin", static_cast<unsigned>(count - 1));
  const std::string last = root_ + name;
  const std::string middle = root_ + "/vol/setup-001.bin";
  const std::string middle_bytes = ReadFile(middle);
  WriteFile(middle, middle_bytes.substr(1));
  ASSERT_EQ(unlink(last.c_str()), 0);
  r = Mkset({"check", root_ + "/vol/setup-000.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ProblemLines(r.out),
            (std::vector<std::string>{
                middle + ": " + std::to_string(middle_bytes.size() - 1) + " bytes; volume 1 of " + n +
                    " holds " + std::to_string(middle_bytes.size()),
                last + ": missing: volume " + std::to_string(count - 1) + " of the " + n +
                    " that the directory implies"}));
  EXPECT_NE(r.out.find(": 2 problems found: container form, " + n + " volumes, 6 members; the members "
                       "were not checked"),
            std::string::npos) << r.out;

  // A single file cut short counts as the first of several volumes, as the reader sees it.
  std::string cut = ReadFile(single);
  WriteFile(root_ + "/cut", cut.substr(0, cut.size() - 10), 0755);
  r = Mkset({"check", root_ + "/cut"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(root_ + "/cut-001.bin: missing: volume 1 of the 2"), std::string::npos) << r.out;
}

// Each case breaks one thing in the loose-file set and names the problem line it expects.
TEST_F(PackagingCheck, BrokenLooseSetsAreReportedOneLineEach) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> breakit;
    std::string line;
  };
  const std::string program = ReadFile(mxtest::BinPath("setup"));
  std::string patched = program;
  patched.replace(patched.find(Marker()) + 8, 4, std::string("123") + '\0');
  const std::vector<Case> cases = {
      {"no setup", [](const std::string& d) { unlink((d + "/setup").c_str()); },
       "L/setup: missing: the set has no start-up program"},
      {"setup not executable", [](const std::string& d) { chmod((d + "/setup").c_str(), 0644); },
       "L/setup: not executable: a user cannot run it"},
      {"patched setup", [&](const std::string& d) { WriteFile(d + "/setup", patched, 0755); },
       "L/setup: its marker is patched: this is a container's program; the loose-file form needs "
       "the unpatched start-up program"},
      {"not a start-up program", [](const std::string& d) { WriteFile(d + "/setup", "#!/bin/sh\n", 0755); },
       "L/setup: no container marker: not the start-up program"},
      {"bad CRC",
       [](const std::string& d) {
         ZipArchive z;
         z.Add("README", "Read me first.\n").crc = 0x12345678;
         mxtest::WriteZip(d + "/f_0001", z);
       },
       "L/f_0001: not a sound ZIP archive: the engine's test gives result "},
      {"not a ZIP file", [](const std::string& d) { WriteFile(d + "/f0_002", "just text\n"); },
       "L/f0_002: not a sound ZIP archive: the engine's test gives result "},
      {"no setup to stage",
       [](const std::string& d) { WriteFile(d + "/f0_001", Zip("bin/setup", "#!/bin/sh\n", 0100755)); },
       "L: no installer archive holds a member \"setup\": staging would have no setup program to run"},
      {"no installer archives",
       [](const std::string& d) {
         unlink((d + "/f0_001").c_str());
         unlink((d + "/f0_002").c_str());
       },
       "L: no installer archive (f0_...): staging would have no setup program to run"},
      {"empty product keys", [](const std::string& d) { WriteFile(d + "/patch.inf", "\r\nsetup\r\n"); },
       "L/patch.inf: its first line is empty; it must name the product keys"},
      {"empty patch list", [](const std::string& d) { WriteFile(d + "/patch.inf", ""); },
       "L/patch.inf: its first line is empty; it must name the product keys"},
      {"a patch list in other letter case",
       [](const std::string& d) { WriteFile(d + "/PATCH.INF", "Product 1.0\nsetup\n"); },
       "L/PATCH.INF: not taken as the patch list: staging looks only for \"patch.inf\""},
      {"a subdirectory", [](const std::string& d) { MakeDirs(d + "/docs"); },
       "L/docs: not a regular file; the members of a set are plain files"},
      {"names differing in case", [](const std::string& d) { WriteFile(d + "/SETUP.INS", "x"); },
       "L/setup.ins: name equals \"SETUP.INS\" when letter case is ignored; members are looked up "
       "without regard to case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    std::string dir = Physical(t.path()) + "/set";
    MakeLoose(dir);
    c.breakit(dir);
    ProcessResult r = Mkset({"check", dir});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = ProblemLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    std::string want = std::regex_replace(c.line, std::regex("^L"), dir);
    EXPECT_EQ(lines[0].substr(0, want.size()), want);
    EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1).find(dir + ": 1 problem found: "
                                                                         "loose-file form, "),
              0u) << r.out;
  }
}

// Each case edits the bytes of a sound container and names the problem lines it expects.
TEST_F(PackagingCheck, BrokenContainersAreReported) {
  WriteFile(loose_ + "/patch.inf", "Product 1.0\nsetup\n");
  const std::string sound = ReadFile(Build(root_ + "/sound"));
  const Layout l = ReadLayout(sound);
  const std::string c = root_ + "/c";
  struct Case {
    const char* what;
    std::function<void(std::string*)> edit;
    std::vector<std::string> lines;  // C stands for the container's path
  };
  auto field = [&](std::string* s, const std::string& text) { s->replace(l.marker + 8, text.size(), text); };
  auto member = [&](const std::string& name) { return l.e + l.Get(name).offset; };
  const std::vector<Case> cases = {
      {"member setup differs",
       [&](std::string* s) { (*s)[member("setup") + 100] ^= 1; },
       {"C[setup]: differs from the program part at byte 100: not the same start-up program"}},
      {"member setup patched",
       [&](std::string* s) { s->replace(member("setup") + l.marker + 8, 2, std::string("7") + '\0'); },
       {"C[setup]: its marker is not the unpatched text; the member carries the unpatched start-up "
        "program"}},
      {"lead word", [&](std::string* s) { PutU32At(s, l.d, 2); },
       {"C: the directory's lead word is 2; it is written as 1"}},
      {"names differing in case",
       [&](std::string* s) { s->replace(l.Get("f_0002").at + 8, 6, "F_0001"); },
       {"C[F_0001]: name equals \"f_0001\" when letter case is ignored; members are looked up without "
        "regard to case"}},
      {"first member renamed",
       [&](std::string* s) { s->replace(l.Get("setup").at + 8, 5, "setuq"); },
       {"C: the first member is \"setuq\"; the start-up program \"setup\" comes first",
        "C: no member \"setup\": -extract would give no start-up program"}},
      {"a gap between members",
       [&](std::string* s) {
         // The script moves one byte on: the file grows by that byte, so only the gap is wrong.
         const Layout::Entry& last = l.entries.back();
         PutU32At(s, last.at, last.offset + 1);
         s->insert(l.e + last.offset, 1, '\0');
       },
       {"C[setup.ins]: at offset " + std::to_string(l.entries.back().offset + 1) +
        "; members lie back to back from 0, so it belongs at " + std::to_string(l.entries.back().offset)}},
      {"a member beyond the data",
       [&](std::string* s) { PutU32At(s, l.Get("f_0001").at + 4, l.Get("f_0001").size + 100000); },
       {"C[f_0002]: at offset " + std::to_string(l.Get("f_0002").offset) +
            "; members lie back to back from 0, so it belongs at " +
            std::to_string(l.Get("f_0002").offset + 100000),
        "C[setup.ins]: the last entry does not end last; the volume count comes from it",
        "C[f_0001]: ends at byte " + std::to_string(l.e + l.Get("f_0002").offset + 100000) +
            ", beyond the end of the set's data (" + std::to_string(sound.size()) + " bytes)"}},
      {"bytes after the data", [&](std::string* s) { s->append("x"); },
       {"C: " + std::to_string(sound.size() + 1) + " bytes; its directory ends the data at " +
        std::to_string(sound.size()) + " (the file ends with the data area)"}},
      {"a patch list in other letter case",
       [&](std::string* s) { s->replace(l.Get("patch.inf").at + 8, 9, "PATCH.INF"); },
       {"C[PATCH.INF]: staging copies the patch list out under this name but opens \"patch.inf\": "
        "the run would end with status 255"}},
      {"a damaged archive", [&](std::string* s) { (*s)[member("f_0001") + 40] ^= 0x55; },
       {"C[f_0001]: not a sound ZIP archive: the engine's test gives result "}},
      {"empty product keys",
       [&](std::string* s) { s->replace(member("patch.inf"), 11, std::string(11, '\n')); },
       {"C[patch.inf]: its first line is empty; it must name the product keys"}},
      {"leading zero in the marker",
       [&](std::string* s) { field(s, "0" + std::to_string(l.d) + '\0'); },
       {"C: the number in its marker field has leading zeros"}},
      {"marker field damaged after the number",
       [&](std::string* s) { (*s)[l.marker + 8 + 14] = 'X'; },
       {"C: its marker field is damaged after the number"}},
      {"marker number too large",
       [&](std::string* s) { field(s, std::string("3000000000") + '\0'); },
       {"C: the number in its marker field is above 2147483647"}},
      {"marker offset 0",
       [&](std::string* s) { field(s, std::string("0") + '\0' + std::string(kUnpatched + 2)); },
       {"C: its marker holds the offset 0, which means no container"}},
      {"no marker at all", [&](std::string* s) { s->assign("#!/bin/sh\n"); },
       {"C: no container marker: not a start-up program"}},
      {"program marker gone", [&](std::string* s) { (*s)[l.marker] = 'b'; },
       {"C: its marker is unpatched: a start-up program without a container"}},
      {"directory beyond the end", [&](std::string* s) { s->resize(l.d + 4); },
       {"C: its marker puts the directory at byte " + std::to_string(l.d) +
        ", beyond the end of the file (" + std::to_string(l.d + 4) + " bytes)"}},
      {"a name too long",
       [&](std::string* s) {
         // The script's name grows to 255 bytes: it eats the start of the data area.
         const Layout::Entry& last = l.entries.back();
         s->replace(last.at + 8, last.name.size() + 1, std::string(255, 'n') + '\0');
       },
       {"C: entry " + std::to_string(l.entries.size()) + " of the directory has a name longer than 254 bytes"}},
      {"directory without members", [&](std::string* s) { PutU32At(s, l.d + 4, 0); },
       {"C: the directory holds no members"}},
      {"directory too long", [&](std::string* s) { PutU32At(s, l.d + 4, 10001); },
       {"C: the directory holds 10001 entries; at most 10000"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string bytes = sound;
    k.edit(&bytes);
    WriteFile(c, bytes, 0755);
    ProcessResult r = Mkset({"check", c});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = ProblemLines(r.out);
    ASSERT_EQ(lines.size(), k.lines.size()) << r.out;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string want = std::regex_replace(k.lines[i], std::regex("^C"), c);
      EXPECT_EQ(lines[i].substr(0, want.size()), want);
    }
    std::string n = std::to_string(k.lines.size());
    EXPECT_NE(r.out.find(c + ": " + n + (k.lines.size() == 1 ? " problem found" : " problems found")),
              std::string::npos) << r.out;
  }

  // The loose start-up program is no container, and a name that is not there is reported.
  ProcessResult r = Mkset({"check", loose_ + "/setup"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ProblemLines(r.out)[0],
            loose_ + "/setup: its marker is unpatched: a start-up program without a container (a "
                     "loose-file set's \"setup\"? check the set's directory instead)");
  r = Mkset({"check", root_ + "/nothing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, root_ + "/nothing: No such file or directory\n" + root_ + "/nothing: 1 problem found\n");
  r = Mkset({"check"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "mkset: check takes one file or directory\nTry 'mkset check --help' for more "
                   "information.\n");
}

TEST_F(PackagingCheck, TheCheckLeavesNothingBehind) {
  std::string single = Build(root_ + "/setup");
  TempDir scratch;
  mxtest::ProcessOptions o;
  o.argv = {mxtest::BinPath("mkset"), "check", single};
  o.set["TMPDIR"] = scratch.path();
  ProcessResult r = mxtest::RunProcess(o);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(mxtest::Run({"/bin/ls", "-A", scratch.path()}).out, "");
}

// What is not a regular file gets a clear refusal at once: a pipe would block the open and a
// device never end.
TEST_F(PackagingCheck, ListAndCheckRefuseWhatIsNotAFile) {
  const std::string fifo = root_ + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), root_}) {
    SCOPED_TRACE(path);
    mxtest::ProcessOptions o;
    o.argv = {mxtest::BinPath("mkset"), "list", path};
    o.timeout_seconds = 10;
    ProcessResult r = mxtest::RunProcess(o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mkset: " + path + ": not a regular file\n");
    if (path == root_) continue;  // a directory is a loose-file set to check
    o.argv = {mxtest::BinPath("mkset"), "check", path};
    r = mxtest::RunProcess(o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, path + ": not a regular file\n" + path + ": 1 problem found\n");
  }
}

// A volume size whose unit would carry it beyond 64 bits is refused, not wrapped around to a
// small size.
TEST_F(PackagingCheck, VolumeSizesBeyondTheirBoundAreRefused) {
  struct Case {
    const char* size;
    int status;
  } cases[] = {{"1024G", 0}, {"1025G", 2}, {"17179869185G", 2}, {"1099511627776", 0},
               {"1099511627777", 2}, {"1048577M", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    MakeDirs(root_ + "/v");
    ProcessResult r = Mkset({"build", "--volume-size", c.size, "-o", root_ + "/v/s", loose_});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      // Larger than the whole stream: a single volume.
      EXPECT_TRUE(mxtest::Exists(root_ + "/v/s-000.bin"));
      EXPECT_FALSE(mxtest::Exists(root_ + "/v/s-001.bin"));
    } else {
      EXPECT_EQ(r.err.find("mkset: bad volume size '" + std::string(c.size) + "'\n"), 0u) << r.err;
    }
    mxtest::RemoveTree(root_ + "/v");
  }
}

// A build interrupted while it writes leaves none of its temporary files and ends by the signal.
TEST_F(PackagingCheck, AnInterruptedBuildLeavesNothing) {
  // A large member, so that the build is still writing when the signal comes.
  const int fd = open((loose_ + "/f_0003").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t{64} << 20), 0);
  close(fd);
  const std::string out = root_ + "/out", mkset = mxtest::BinPath("mkset");
  MakeDirs(out);
  const std::string target = out + "/setup", errors = root_ + "/err";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    execl(mkset.c_str(), "mkset", "build", "--no-check", "-o", target.c_str(), loose_.c_str(), (char*)nullptr);
    _exit(127);
  }
  // The build writes under a temporary name beside the output until it is complete.
  auto temporary_there = [&] {
    bool found = false;
    if (DIR* d = opendir(out.c_str())) {
      while (dirent* e = readdir(d)) found |= strncmp(e->d_name, "setup.mkset-", 12) == 0;
      closedir(d);
    }
    return found;
  };
  bool seen = false;
  for (int i = 0; i < 1000000 && !seen; ++i) seen = temporary_there();
  ASSERT_TRUE(seen);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(ReadFile(errors), "mkset: interrupted; no output written\n");
  EXPECT_EQ(mxtest::Run({"/bin/ls", "-A", out}).out, "");
}

// --help and --version on both tools; `mkset build` takes its start-up program from --stub, the
// set, or where it is installed beside mkset, and refuses to guess beyond that.
TEST_F(PackagingCheck, HelpVersionAndTheStartUpProgramOfABuild) {
  for (const char* tool : {"mkset", "mxunzip"}) {
    ProcessResult r = Tool(mxtest::BinPath(tool), {"--version"});
    EXPECT_EQ(r.status, 0);
    // The version, then the licence.
    EXPECT_TRUE(std::regex_match(
        r.out,
        std::regex(std::string(tool) + " \\(mxsetup\\) [0-9]+\\.[0-9]+\\.[0-9]+\nLicense: [^\n]+\n")))
        << r.out;
    r = Tool(mxtest::BinPath(tool), {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: " + std::string(tool) + " ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Exit status"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_NE(Mkset({"--help"}).out.find("mkset check FILE|LOOSE_DIR"), std::string::npos);

  const std::string program = ReadFile(mxtest::BinPath("setup"));
  auto member_setup = [](const std::string& container) {
    std::string bytes = ReadFile(container);
    Layout l = ReadLayout(bytes);
    const Layout::Entry& s = l.Get("setup");
    return bytes.substr(l.e + s.offset, s.size);
  };
  // Without a setup in the set: the one placed beside the build's mkset, as an installation has.
  unlink((loose_ + "/setup").c_str());
  EXPECT_EQ(member_setup(Build(root_ + "/a")), program);
  ExpectClean(Mkset({"check", root_ + "/a"}), root_ + "/a",
              "container form, 1 volume, 6 members (2 installer archives, 2 product archives" + kUnpacked + ")");
  // --stub wins over the set's own setup; a stub that is no start-up program is refused.
  std::string other = program;
  other.append("-- a different build --");
  WriteFile(root_ + "/stub", other, 0755);
  WriteFile(loose_ + "/setup", "not the program", 0755);
  EXPECT_EQ(member_setup(Build(root_ + "/b", {"--stub", root_ + "/stub"})), other);
  ProcessResult r = Mkset({"build", "-o", root_ + "/c", loose_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mkset: " + loose_ + "/setup: no container marker; not a start-up program\n");
  EXPECT_FALSE(mxtest::Exists(root_ + "/c"));
  // A mkset with no start-up program beside it names where it looked.
  unlink((loose_ + "/setup").c_str());
  MakeDirs(root_ + "/alone/bin");
  WriteFile(root_ + "/alone/bin/mkset", ReadFile(mxtest::BinPath("mkset")), 0755);
  r = Tool(root_ + "/alone/bin/mkset", {"build", "-o", root_ + "/d", loose_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mkset: no start-up program: none at " + loose_ + "/setup or " + root_ +
                       "/alone/bin/../lib/mxsetup/setup; give one with --stub FILE\n");
  r = Mkset({"build", "--stub"});
  EXPECT_EQ(r.status, 2);
}

// A sanitizer build installs a library that only links with the sanitizers' runtime.
#if defined(__SANITIZE_ADDRESS__)
const std::string kSanitizerFlags = "-fsanitize=address,undefined ";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const std::string kSanitizerFlags = "-fsanitize=address,undefined ";
#else
const std::string kSanitizerFlags;
#endif
#else
const std::string kSanitizerFlags;
#endif

// `cmake --install` of this build into a scratch prefix: the tools run from there, mkset finds
// the installed start-up program, the manual pages render, and a C program links the engine
// through its pkg-config file.
TEST(PackagingInstall, TheInstalledTreeWorks) {
  TempDir t;
  const std::string root = Physical(t.path());
  const std::string prefix = root + "/prefix";
  const std::string build = std::string(MX_BIN_DIR) + "/..";
  ProcessResult r = Sh("cmake --install '" + build + "' --prefix '" + prefix + "' 2>&1");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* f : {"bin/mkset", "bin/mxunzip", "lib/mxsetup/setup", "include/mxunzip.h",
                        "share/man/man1/mkset.1", "share/man/man1/mxunzip.1", "share/man/man1/setup.1"}) {
    EXPECT_TRUE(mxtest::Exists(prefix + "/" + f)) << f;
  }
  EXPECT_EQ(ReadFile(prefix + "/lib/mxsetup/setup"), ReadFile(mxtest::BinPath("setup")));
  EXPECT_FALSE(mxtest::Exists(prefix + "/bin/setup"));  // not a command of its own
  for (const char* page : {"mkset.1", "mxunzip.1", "setup.1"}) {
    r = Sh("groff -man -Tutf8 -ww -z " + prefix + "/share/man/man1/" + page + " 2>&1");
    EXPECT_EQ(r.status, 0) << page;
    EXPECT_EQ(r.out, "") << page;
  }

  // A set of one's own files, with no start-up program in it: the installed one is taken.
  const std::string loose = root + "/loose";
  MakeDirs(loose);
  WriteFile(loose + "/f0_001", Zip("setup", "#!/bin/sh\nexit 0\n", 0100755));
  WriteFile(loose + "/f_0001", Zip("hello.txt", "hello, world\n"));
  WriteFile(loose + "/setup.ins", "[Files]\nf_0001=hello.txt\n");
  r = Tool(prefix + "/bin/mkset", {"build", "-o", root + "/setup", loose});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Tool(prefix + "/bin/mkset", {"check", root + "/setup"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, root + "/setup: no problems found: container form, 1 volume, 4 members (1 installer "
                          "archive, 1 product archive; the installer archives unpack to 17 bytes)\n");
  r = Tool(prefix + "/bin/mxunzip", {"-l", loose + "/f_0001"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "13\thello.txt\n");

  // The engine through pkg-config, from C.
  r = Sh("find " + prefix + " -name mxunzip.pc");
  ASSERT_NE(r.out, "");
  std::string pcdir = r.out.substr(0, r.out.rfind('/'));
  WriteFile(root + "/list.c",
            "#include <stdio.h>\n#include <mxunzip.h>\n"
            "static int one(const char* n, unsigned s, int x) { printf(\"%s %u %d\\n\", n, s, x); return 0; }\n"
            "int main(int argc, char** argv) {\n"
            "  (void)argc;\n"
            "  int r = MXUnzipEnumFiles(argv[1], \"*\", one, 7);\n"
            "  printf(\"%d %08x\\n\", r, (unsigned)getCRC32(argv[1]));\n"
            "  return 0;\n}\n");
  r = Sh("cd " + root + " && PKG_CONFIG_PATH=" + pcdir + " && export PKG_CONFIG_PATH && " +
         "cc -Wall -Werror " + kSanitizerFlags + "-o list list.c $(pkg-config --cflags --libs mxunzip) 2>&1 && ./list " +
         loose + "/f_0001");
  ASSERT_EQ(r.status, 0) << r.out;
  char crc[16];
  snprintf(crc, sizeof crc, "%08x", mxtest::Crc32("hello, world\n"));
  // getCRC32 prints its test lines before the result line.
  EXPECT_EQ(r.out.find("hello.txt 13 7\n"), 0u) << r.out;
  const std::string tail = "0 " + std::string(crc) + "\n";
  EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail) << r.out;
}

}  // namespace
