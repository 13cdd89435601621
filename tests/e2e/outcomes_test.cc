// Staging decides from what became of each member: real runs of sets, loose and container form,
// whose installer archive the engine recovers (a null central directory offset, a ZIP64 end
// record, junk in front), whose members it writes under mapped names or skips by design, whose
// central directory it cannot read whole, and sets made by other archivers. The staged setup
// program is a shell script that logs what the staging directory holds.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

// Logs "ran", then every entry of the staging directory: "path size" for a file, "path/" for a
// directory, "path -> target" for a link.
const char kSetupScript[] =
    "#!/bin/sh\n"
    "here=$(cd \"$(dirname \"$0\")\" && pwd -P)\n"
    "{ echo ran; cd \"$here\" && find . -mindepth 1 \\( -type l -printf '%P -> %l\\n' \\) -o "
    "\\( -type f -printf '%P %s\\n' \\) -o \\( -type d -printf '%P/\\n' \\); } >> \"$MXOUT_LOG\"\n"
    "exit 0\n";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The log's line for the staged setup script.
std::string SetupLine() { return "setup " + std::to_string(sizeof kSetupScript - 1); }

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// `zip` with a ZIP64 end record and its locator between the central directory and the end
// record, as writers put them; the 32-bit fields stay valid, so the engine steps over them.
std::string WithZip64EndRecord(const std::string& zip) {
  const size_t end = zip.size() - 22;  // no archive comment
  auto u16 = [&](size_t at) {
    return static_cast<uint64_t>(static_cast<unsigned char>(zip[at])) |
           static_cast<uint64_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  auto le = [](uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
  };
  const uint64_t count = u16(end + 10), cd_size = u32(end + 12), cd_offset = u32(end + 16);
  std::string record = std::string("PK\x06\x06", 4) + le(44, 8);  // size of what follows
  record += le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4);         // versions, disk numbers
  record += le(count, 8) + le(count, 8) + le(cd_size, 8) + le(cd_offset, 8);
  std::string locator = std::string("PK\x06\x07", 4) + le(0, 4) + le(end, 8) + le(1, 4);
  return zip.substr(0, end) + record + locator + zip.substr(end);
}

class OutcomesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = mxtest::Physical(t_.path());
    prog_ = root_ + "/prog";
    tmp_ = root_ + "/tmp";
    log_ = root_ + "/log";
    box_ = root_ + "/box";
    for (const std::string& d : {prog_, tmp_}) MakeDirs(d);
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(prog_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(tmp_.c_str(), 01777), 0);
    WriteFile(prog_ + "/setup", ReadFile(mxtest::BinPath("setup")), 0755);
  }

  // A sound installer archive holding the setup script and `more`.
  static mxtest::ZipArchive Installer() {
    mxtest::ZipArchive zip;
    zip.Add("setup", kSetupScript).UnixMode(0100755);
    return zip;
  }

  // The programs of both forms of the set in prog_: the loose one, and a container built from it
  // with the packager's command, which checks the set first unless `checked` is false (a set
  // made to be refused).
  std::vector<std::string> Forms(bool checked = true) {
    const std::string box = box_;
    mxtest::RemoveTree(box);
    MakeDirs(box);
    chmod(box.c_str(), 0755);
    std::vector<std::string> argv = {mxtest::BinPath("mkset"), "build", "-o", box + "/setup"};
    if (!checked) argv.push_back("--no-check");
    argv.push_back(prog_);
    ProcessResult b = mxtest::Run(argv);
    EXPECT_EQ(b.status, 0) << b.err;
    return {prog_ + "/setup", box + "/setup"};
  }

  ProcessResult Run(const std::string& program) {
    std::remove(log_.c_str());
    ProcessOptions o;
    o.path = program;
    o.argv = {program, "-rsp1"};
    o.cwd = root_;
    o.set["TMP"] = tmp_;
    o.set["MXOUT_LOG"] = log_;
    o.unset = {"TEMP", "LD_LIBRARY_PATH", "MXSETUP_CALLER_DIR_FD"};
    o.stdin_bytes = std::string();
    o.timeout_seconds = 120;
    return RunProcess(o);
  }

  std::vector<std::string> Log() const { return Lines(ReadLog()); }

  // Runs both forms: each stages, the setup program runs and sees `present`, never `absent`,
  // and nothing stays in TMP.
  void ExpectStaged(const std::string& what, const std::vector<std::string>& present,
                    const std::vector<std::string>& absent = {}) {
    for (const std::string& program : Forms()) {
      SCOPED_TRACE(what + " / " + program);
      ProcessResult r = Run(program);
      EXPECT_TRUE(r.exited && r.status == 0) << r.status << r.err;
      const std::vector<std::string> log = Log();
      EXPECT_TRUE(Has(log, "ran")) << r.err;
      for (const std::string& p : present) EXPECT_TRUE(Has(log, p)) << p << "\n" << ReadLog();
      for (const std::string& a : absent) {
        for (const std::string& l : log) EXPECT_NE(l.compare(0, a.size(), a), 0) << l;
      }
      EXPECT_EQ(LeftInTmp(), "");
    }
  }

  // Runs both forms: each fails with status 255 and the line "PROGRAM: could not unpack
  // ARCHIVE: WHAT" (ARCHIVE the loose path, or the bare name in the container form) at the end
  // of standard error, on a line of its own; the setup program never runs; TMP is left empty.
  void ExpectRefused(const std::string& archive, const std::string& what) {
    for (const std::string& program : Forms(false)) {
      SCOPED_TRACE(program);
      ProcessResult r = Run(program);
      EXPECT_TRUE(r.exited && r.status == 255) << r.status << r.err;
      const std::string shown = program == prog_ + "/setup" ? prog_ + "/" + archive : archive;
      const std::string line = program + ": could not unpack " + shown + ": " + what + "\n";
      last_err_ = r.err;
      const size_t at = r.err.size() >= line.size() ? r.err.size() - line.size() : 0;
      EXPECT_EQ(r.err.substr(at), line);
      EXPECT_TRUE(at == 0 || r.err[at - 1] == '\n') << r.err;
      EXPECT_FALSE(Has(Log(), "ran"));
      EXPECT_EQ(LeftInTmp(), "");
    }
  }

  // Everything that a run left in TMP; then TMP is emptied for the next run.
  std::string LeftInTmp() {
    const std::string left = mxtest::Run({"/usr/bin/find", tmp_, "-mindepth", "1"}).out;
    mxtest::RemoveTree(tmp_);
    MakeDirs(tmp_);
    chmod(tmp_.c_str(), 01777);
    return left;
  }

  std::string ReadLog() const { return Exists(log_) ? ReadFile(log_) : ""; }

  TempDir t_;
  std::string root_, prog_, tmp_, log_;
  std::string box_;       // where the container form is built
  std::string last_err_;  // standard error of the last refused run
};

TEST_F(OutcomesE2E, ArchivesTheEngineRecoversStage) {
  // A null central directory offset, read from where the directory really lies (result 2).
  mxtest::ZipArchive zip = Installer();
  zip.Add("data.txt", "null offset").method = 8;
  zip.cd_offset = 0;
  WriteFile(prog_ + "/f0_setup.zip", mxtest::BuildZip(zip));
  ExpectStaged("null offset", {SetupLine(), "data.txt 11"});

  // A ZIP64 end record between the central directory and the end record (result 2).
  zip = Installer();
  zip.Add("data.txt", "zip64 end").method = 8;
  WriteFile(prog_ + "/f0_setup.zip", WithZip64EndRecord(mxtest::BuildZip(zip)));
  ExpectStaged("zip64 end record", {SetupLine(), "data.txt 9"});
}

TEST_F(OutcomesE2E, MembersWrittenUnderMappedNamesCount) {
  // Junk in front (result 1); each name is written as the engine maps it, and of a name given
  // twice the first copy stays (no one answers the replace question).
  mxtest::ZipArchive zip = Installer();
  zip.junk_front = std::string(300, 'J');
  zip.Add("a[1].txt", "brackets");
  zip.Add("file;1", "version").method = 8;
  zip.Add("dir\\file", "backslash");
  zip.Add("c\x01" "d", "control");
  zip.Add("dup", "the longer first copy");
  zip.Add("dup", "short").method = 8;
  WriteFile(prog_ + "/f0_setup.zip", mxtest::BuildZip(zip));
  ExpectStaged("mapped names",
               {SetupLine(), "a.txt 8", "file 7", "dir/", "dir/file 9", "cd 7", "dup 21"});
}

TEST_F(OutcomesE2E, ALinkStoredCompressedIsSkippedByDesign) {
  // Decoded and checked, never made ("symbolic link ignored"): the run goes on.
  mxtest::ZipArchive zip = Installer();
  zip.Add("lnk", "setup").UnixMode(0120777).method = 8;
  zip.Add("after.txt", "after");
  WriteFile(prog_ + "/f0_setup.zip", mxtest::BuildZip(zip));
  ExpectStaged("deflated link", {SetupLine(), "after.txt 5"}, {"lnk"});
}

TEST_F(OutcomesE2E, ACentralDirectoryPastItsCountFailsTheRun) {
  // 70,001 members written without ZIP64: the 16-bit count wraps to 4,465. Before, the setup
  // program ran with 65,536 files missing and the run ended with status 0.
  mxtest::ZipArchive zip = Installer();
  for (int i = 1; i <= 70000; ++i) zip.Add("m" + std::to_string(i), "x");
  zip.entries_here = zip.entries_total = static_cast<uint16_t>(70001 & 0xFFFF);
  WriteFile(prog_ + "/f0_big.zip", mxtest::BuildZip(zip));
  ExpectRefused("f0_big.zip",
                "its central directory holds more members than the 4465 it counts (65,536 "
                "members or more need ZIP64, which is not supported) (error 1)");
}

TEST_F(OutcomesE2E, SetsMadeByOtherArchiversStillStage) {
  // The same tree packed by Python's zipfile, bsdtar and 7-Zip: stored and deflated members,
  // directories, a link, data descriptors (bsdtar), an archive comment (Python), and a stub in
  // front of the archive (offsets that count it, and offsets that do not).
  const std::string tree = root_ + "/tree";
  MakeDirs(tree + "/sub/dir");
  WriteFile(tree + "/setup", kSetupScript, 0755);
  WriteFile(tree + "/sub/dir/file.txt", "hello\n");
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "line " + std::to_string(i % 17) + "\n";
  WriteFile(tree + "/big.txt", big);
  ASSERT_EQ(symlink("setup", (tree + "/link").c_str()), 0);
  const char kPython[] =
      "import sys, zipfile\n"
      "out, stub = sys.argv[1], sys.argv[2] == 'stub'\n"
      "if stub:\n"
      "    open(out, 'wb').write(b'#!/bin/sh\\nexit 1\\n' + b'S' * 4000)\n"
      "with zipfile.ZipFile(out, 'a' if stub else 'w') as z:\n"
      "    z.comment = b'made by zipfile'\n"
      "    z.write('setup', compress_type=zipfile.ZIP_DEFLATED)\n"
      "    z.write('sub')\n"
      "    z.write('sub/dir')\n"
      "    z.write('sub/dir/file.txt')\n"
      "    z.write('big.txt', compress_type=zipfile.ZIP_DEFLATED)\n"
      "    link = zipfile.ZipInfo('link')\n"
      "    link.external_attr = 0o120777 << 16\n"
      "    link.create_system = 3\n"
      "    z.writestr(link, 'setup')\n";
  WriteFile(root_ + "/make.py", kPython);
  const std::string out = root_ + "/made.zip";
  const std::string stubbed = "{ printf '#!/bin/sh\\nexit 1\\n'; head -c 3000 /dev/zero; cat " +
                              out + "; } > " + out + ".s && mv " + out + ".s " + out;
  const std::string members = " setup sub link big.txt";
  struct Maker {
    std::string what, command;
  } makers[] = {
      {"python zipfile", "python3 ../make.py " + out + " plain"},
      {"python zipfile, stub counted", "python3 ../make.py " + out + " stub"},
      {"bsdtar", "bsdtar -a -cf " + out + members},
      {"bsdtar, stub in front", "bsdtar -a -cf " + out + members + " && " + stubbed},
      {"7-Zip deflated", "7z a -tzip -snl " + out + members},
      {"7-Zip stored", "7z a -tzip -snl -mx0 " + out + members},
  };
  for (const Maker& m : makers) {
    std::remove(out.c_str());
    ProcessResult made = mxtest::Run({"/bin/sh", "-c", m.command}, tree);
    ASSERT_EQ(made.status, 0) << m.what << made.out << made.err;
    WriteFile(prog_ + "/f0_setup.zip", ReadFile(out));
    ExpectStaged(m.what,
                 {SetupLine(), "sub/", "sub/dir/", "sub/dir/file.txt 6",
                  "big.txt " + std::to_string(big.size()), "link -> setup"});
  }
}

TEST_F(OutcomesE2E, WhatFailedIsSaidOnALineOfItsOwn) {
  // The cause the engine reported, not always "invalid compressed data"; control bytes escaped,
  // never raw; the refused member named.
  mxtest::ZipArchive good = Installer();
  WriteFile(prog_ + "/f0_setup.zip", mxtest::BuildZip(good));
  WriteFile(prog_ + "/f0_009", std::string(3000, 'z'));
  ExpectRefused("f0_009", "it is not a ZIP archive: no end-of-central-directory record (error 2)");
  std::remove((prog_ + "/f0_009").c_str());

  mxtest::ZipArchive evil = Installer();
  evil.Add("../evil", "x");
  WriteFile(prog_ + "/f0_setup.zip", mxtest::BuildZip(evil));
  ExpectRefused("f0_setup.zip", "member ../evil has a name that extraction refuses (error 2)");

  evil = Installer();
  evil.Add("\x1b[31mred/../x", "x");
  WriteFile(prog_ + "/f0_setup.zip", mxtest::BuildZip(evil));
  ExpectRefused("f0_setup.zip",
                "member \\x1b[31mred/../x has a name that extraction refuses (error 2)");
  EXPECT_EQ(last_err_.find('\x1b'), std::string::npos) << last_err_;

  // A member whose central header points at the setup program's local header.
  mxtest::ZipArchive shared = Installer();
  shared.Add("again", kSetupScript).local_offset = 0;
  WriteFile(prog_ + "/f0_setup.zip", mxtest::BuildZip(shared));
  ExpectRefused("f0_setup.zip",
                "member again has data that overlaps another member or the central directory "
                "(error 3)");
  EXPECT_NE(last_err_.find("again:  data overlaps"), std::string::npos) << last_err_;
}

// In the child: a private mount namespace with a tmpfs on TMP, mounted with the options given.
void MountTmpfs(void* arg) {
  const auto* a = static_cast<const std::pair<std::string, std::string>*>(arg);
  if (unshare(CLONE_NEWNS) != 0) _exit(96);
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(96);
  if (mount("tmpfs", a->first.c_str(), "tmpfs", 0, a->second.c_str()) != 0) _exit(96);
}

// In the child: files limited to 200 bytes, SIGXFSZ ignored (as the run ignores it).
void TinyFileLimit(void*) {
  struct rlimit rl = {200, 200};
  setrlimit(RLIMIT_FSIZE, &rl);
  signal(SIGXFSZ, SIG_IGN);
}

TEST_F(OutcomesE2E, TheSettingsFilesAreWrittenOrTheRunFails) {
  // On a tmpfs of its own (a private mount namespace): the run, then a look at what it left,
  // inside the namespace. Status 96: this machine mounts nothing.
  auto run_on_tmpfs = [&](const std::string& program, const std::string& options) {
    std::remove(log_.c_str());
    const std::string left = root_ + "/left";
    std::remove(left.c_str());
    ProcessOptions o;
    o.path = "/bin/sh";
    o.argv = {"sh", "-c", "\"$0\" -rsp1; rc=$?; ls -A \"$TMP\" > \"$MXOUT_LEFT\"; exit $rc",
              program};
    o.cwd = root_;
    o.set["TMP"] = tmp_;
    o.set["MXOUT_LOG"] = log_;
    o.set["MXOUT_LEFT"] = left;
    o.unset = {"TEMP", "LD_LIBRARY_PATH", "MXSETUP_CALLER_DIR_FD"};
    o.stdin_bytes = std::string();
    std::pair<std::string, std::string> mount_args(tmp_, options);
    o.before_exec = MountTmpfs;
    o.before_exec_arg = &mount_args;
    ProcessResult r = RunProcess(o);
    r.out = Exists(left) ? ReadFile(left) : "(nothing listed)";
    return r;
  };
  auto expect_line = [&](const ProcessResult& r, const std::string& line) {
    EXPECT_TRUE(r.exited && r.status == 255) << r.status << r.err;
    ASSERT_GE(r.err.size(), line.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line);
    EXPECT_EQ(r.out, "") << "left in TMP";
    EXPECT_FALSE(Has(Log(), "ran"));
  };

  // A 1 MiB TMP and 255 one-byte members: each takes a 4 KiB block, so they and the reserve do
  // not fit. Counted in bytes they did, and the settings files were left empty (status 0).
  mxtest::ZipArchive zip = Installer();
  for (int i = 0; i < 255; ++i) zip.Add("b" + std::to_string(i), "x");
  WriteFile(prog_ + "/f0_setup.zip", mxtest::BuildZip(zip));
  ProcessResult r = run_on_tmpfs(prog_ + "/setup", "size=1m,mode=1777");
  if (r.exited && r.status == 96) GTEST_SKIP() << "no tmpfs can be mounted here";
  expect_line(r, prog_ + "/setup: The temporary directory is full. (" + tmp_ + "/mx001.tmp)\n");

  // No inode left for a settings file: the loose form runs out at setup.ini, the container form
  // (whose archive copy is gone by then) at nexorc.
  WriteFile(prog_ + "/f0_setup.zip", mxtest::BuildZip(Installer()));
  const std::vector<std::string> forms = Forms();
  expect_line(run_on_tmpfs(forms[0], "size=64m,mode=1777,nr_inodes=3"),
              forms[0] + ": could not write setup.ini into the temporary directory (" + tmp_ +
                  "/mx001.tmp): No space left on device\n");
  expect_line(run_on_tmpfs(forms[1], "size=64m,mode=1777,nr_inodes=4"),
              forms[1] + ": could not write nexorc into the temporary directory (" + tmp_ +
                  "/mx001.tmp): No space left on device\n");
}

TEST_F(OutcomesE2E, ASettingsFileThatCannotBeWrittenWholeEndsTheRun) {
  // setup.ini names the set's long path and passes a 200-byte file size limit that the staged
  // files stay under: the write fails when stdio hands it on, at the latest at the close.
  const std::string deep = root_ + "/" + std::string(240, 'd');
  MakeDirs(deep);
  ASSERT_EQ(chmod(deep.c_str(), 0755), 0);
  prog_ = deep;
  // The container's own path stays within what the container module can hold (255 bytes).
  box_ = root_ + "/" + std::string(200, 'b');
  WriteFile(prog_ + "/setup", ReadFile(mxtest::BinPath("setup")), 0755);
  mxtest::ZipArchive zip;
  zip.Add("setup", "#!/bin/sh\nexit 0\n").UnixMode(0100755);
  WriteFile(prog_ + "/f0_setup.zip", mxtest::BuildZip(zip));
  for (const std::string& program : Forms()) {
    SCOPED_TRACE(program);
    ProcessOptions o;
    o.path = program;
    o.argv = {program, "-rsp1"};
    o.cwd = root_;
    o.set["TMP"] = tmp_;
    o.unset = {"TEMP", "LD_LIBRARY_PATH", "MXSETUP_CALLER_DIR_FD"};
    o.stdin_bytes = std::string();
    o.before_exec = TinyFileLimit;
    ProcessResult r = RunProcess(o);
    EXPECT_TRUE(r.exited && r.status == 255) << r.status << r.err;
    const std::string line = program + ": could not write setup.ini into the temporary directory (" +
                             tmp_ + "/mx001.tmp): File too large\n";
    ASSERT_GE(r.err.size(), line.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line);
    EXPECT_EQ(LeftInTmp(), "");
  }
}

}  // namespace
