// The mxunzip command run as a real process: its argument table, exit statuses and their
// messages, the everyday forms, listing, CRC, progress, agreement with Python's zipfile, memory
// blocks, and write failures under a file-size limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"

// The sanitizers' runtime cannot start under a limit on the address space.
#if defined(__SANITIZE_ADDRESS__)
#define MX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MX_TEST_ASAN 1
#endif
#endif

namespace mxtest {
namespace {

class MxunzipTest : public ::testing::Test {
 protected:
  ProcessResult Mx(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                   void (*before)(void*) = nullptr, void* arg = nullptr) {
    ProcessOptions o;
    o.path = BinPath("mxunzip");
    o.argv = {"mxunzip"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir_.path();
    o.stdin_bytes = input;
    o.before_exec = before;
    o.before_exec_arg = arg;
    return RunProcess(o);
  }
  TempDir dir_;
};

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Argument vectors against the status and the first line of each stream. Usage errors name the
// argument and what is wrong, then point to --help; engine results get their meaning in words.
TEST_F(MxunzipTest, ArgumentTable) {
  ZipArchive zip;
  zip.Add("a.txt", "alpha");
  WriteZip(dir_ / "t.zip", zip);
  WriteZip(dir_ / "-dash.zip", zip);
  MakeDirs(dir_ / "adir");
  char crc[16];
  snprintf(crc, sizeof crc, "%08x", Crc32("alpha"));
  const std::string testing = "  Testing: a.txt                   OK";
  const std::string help = "Try 'mxunzip --help' for more information.";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // first line of standard output
    std::string err;  // first line of standard error
  } cases[] = {
      {{}, 2, "", "mxunzip: no ARCHIVE given"},
      {{"-C"}, 2, "", "mxunzip: no ARCHIVE given"},
      {{"-x", "t.zip"}, 2, "", "mxunzip: unknown option '-x'"},
      {{"-lx", "t.zip"}, 2, "", "mxunzip: unknown option '-x'"},
      {{"--bogus", "t.zip"}, 2, "", "mxunzip: unknown option '--bogus'"},
      {{"--o", "t.zip"}, 2, "", "mxunzip: ambiguous option '--o'"},
      {{"--help=1"}, 2, "", "mxunzip: option '--help' takes no value"},
      {{"t.zip", "-d"}, 2, "", "mxunzip: option '-d' needs a value"},
      {{"t.zip", "--options"}, 2, "", "mxunzip: option '--options' needs a value"},
      {{"-d", "", "t.zip"}, 2, "", "mxunzip: -d needs a directory"},
      {{"-m", "abc", "x", "y"}, 2, "",
       "mxunzip: -m: LENGTH 'abc' is not a number of bytes from 0 to 4294967295"},
      {{"-m", "--", "-1", "x", "y"}, 2, "",
       "mxunzip: -m: LENGTH '-1' is not a number of bytes from 0 to 4294967295"},
      {{"-m", "5", "x"}, 2, "", "mxunzip: -m needs LENGTH, BLOCKFILE and OUTFILE"},
      {{"-m", "5", "x", "y", "z"}, 2, "", "mxunzip: unexpected argument 'z' after OUTFILE"},
      {{"t.zip", "a", "b"}, 2, "", "mxunzip: unexpected argument 'b' after FILESPEC"},
      {{"-C", "t.zip", "a"}, 2, "", "mxunzip: unexpected argument 'a' after ARCHIVE"},
      {{"-lt", "t.zip"}, 2, "", "mxunzip: -l and -t cannot be combined"},
      {{"--list", "-p", "t.zip"}, 2, "", "mxunzip: --list and -p cannot be combined"},
      {{"-l", "-q", "t.zip"}, 2, "",
       "mxunzip: -l takes none of -o, -n, -q, --options, --progress"},
      {{"-m", "--progress", "5", "b", "o"}, 2, "",
       "mxunzip: -m takes none of -o, -n, -q, --options, --progress"},
      {{"-d", "out", "-t", "t.zip"}, 2, "", "mxunzip: -d applies to extraction only, not to -t"},
      {{"-o", "-n", "t.zip"}, 2, "", "mxunzip: -o and -n cannot be combined"},
      {{"-h"}, 0, "Usage: mxunzip [OPTION]... ARCHIVE [FILESPEC]", ""},
      {{"--help"}, 0, "Usage: mxunzip [OPTION]... ARCHIVE [FILESPEC]", ""},
      {{"missing"}, 2, "", "mxunzip: cannot find or open missing (or missing.zip)"},
      {{"-t", "adir"}, 2, "", "mxunzip: adir is a directory, not a ZIP archive (and there is no adir.zip)"},
      {{"-C", "missing"}, 2, "", "mxunzip: cannot find or open missing (or missing.zip)"},
      {{"-l", "--", "foo"}, 2, "", "mxunzip: cannot find or open foo (or foo.zip)"},
      {{"-l", "--", "-dash.zip"}, 0, "5\ta.txt", ""},
      {{"-l", "t.zip"}, 0, "5\ta.txt", ""},
      {{"-l", "t.zip", "a*"}, 0, "5\ta.txt", ""},
      {{"-l", "t.zip", "b*"}, 2, "", "mxunzip: t.zip: result 1111, no member matches the file spec"},
      {{"--options=v", "t.zip"}, 0, "5\ta.txt", ""},
      {{"-t", "t.zip"}, 0, testing, ""},
      {{"--test", "--quiet", "t.zip"}, 0, "No errors detected in t.zip for the 1 file tested.", ""},
      {{"--options=tq", "t.zip"}, 0, "No errors detected in t.zip for the 1 file tested.", ""},
      {{"-t", "t.zip", "b*"}, 2, "", "mxunzip: t.zip: result 1111, no member matches the file spec"},
      {{"-C", "t.zip"}, 0, testing, ""},
      {{"-qqC", "t.zip"}, 0, crc, ""},
      {{"-p", "t.zip"}, 0, "alpha", ""},
      {{"t.zip", "-qq", "-o"}, 0, "", ""},  // options after the operands
  };
  for (const Case& c : cases) {
    std::string why;
    for (const std::string& a : c.args) why += " [" + a + "]";
    ProcessResult r = Mx(c.args);
    EXPECT_EQ(r.status, c.status) << why << "\n" << r.err;
    EXPECT_EQ(FirstLine(r.out), c.out) << why;
    EXPECT_EQ(FirstLine(r.err), c.err) << why;
    // A usage error says what, then where to read more, and nothing else.
    if (c.status == 2 && r.err.find("mxunzip: cannot") == std::string::npos &&
        r.err.find(" is a directory, ") == std::string::npos &&
        r.err.find(": result ") == std::string::npos) {
      EXPECT_EQ(r.err, c.err + "\n" + help + "\n") << why;
      EXPECT_EQ(r.out, "") << why;
    }
  }
  EXPECT_FALSE(Exists(dir_ / "out"));
}

// The engine's messages end without a line end: mxunzip's own line starts a line of its own,
// whether the two streams go apart or into one file.
TEST_F(MxunzipTest, ExitStatusFollowsTheEngineResult) {
  ZipArchive zip;
  zip.Add("a.txt", "alpha");
  WriteZip(dir_ / "ok.zip", zip);
  zip.junk_front = "junk";
  WriteZip(dir_ / "warn.zip", zip);
  ZipArchive bad_crc;
  bad_crc.Add("a.txt", "alpha").crc = 1;
  WriteZip(dir_ / "crc.zip", bad_crc);
  WriteFile(dir_ / "short.zip", "PK\x05\x06");
  ProcessResult r = Mx({"-qq", "ok.zip"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(dir_ / "a.txt"), "alpha");
  r = Mx({"-qq", "-o", "warn.zip"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "warning:  extra 4 bytes at beginning or within zipfile          (attempting to process "
            "anyway)\nmxunzip: warn.zip: result 1, a warning; the members were still handled\n");
  r = Mx({"missing.zip"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "mxunzip: cannot find or open missing.zip (or missing.zip.zip)\n");
  r = Mx({"-qq", "ok.zip", "nothing*"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "mxunzip: ok.zip: result 1111, no member matches the file spec\n");
  const std::string eocd =
      "File:  short.zip     End-of-central-directory signature not found.  Either this file is "
      "not     a zipfile, or it constitutes one disk of a multi-part archive.  In the     latter "
      "case the central directory and zipfile comment will be found on     the last disk(s) of "
      "this archive.";
  for (const char* mode : {"-t", "-C"}) {
    r = Mx({mode, "short.zip"});
    EXPECT_EQ(r.status, 2) << mode;
    EXPECT_EQ(r.err, eocd + "\nmxunzip: short.zip: result 2, not a ZIP archive: no end-of-central-directory record\n") << mode;
    EXPECT_EQ(r.out, "") << mode;  // -C prints no CRC for a failed test: 0 is a CRC too
  }
  char bad_crc_line[80];
  snprintf(bad_crc_line, sizeof bad_crc_line, "  Testing: a.txt                   Bad CRC %08x  (should be 00000001)\n",
           Crc32("alpha"));
  r = Mx({"-C", "crc.zip"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, bad_crc_line);
  EXPECT_EQ(r.err, "mxunzip: crc.zip: result 103, a member's data does not match its CRC-32\n");
  // One file for both streams: the test line on standard output is ended before the result.
  ProcessOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", "exec \"$0\" -t crc.zip 2>&1", BinPath("mxunzip")};
  o.cwd = dir_.path();
  r = RunProcess(o);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, bad_crc_line +
                       std::string("mxunzip: crc.zip: 0 members tested, 1 failed\n"
                                   "mxunzip: crc.zip: result 103, a member's data does not match "
                                   "its CRC-32\n"));
}

// -d, -o, -n and -p do what users of unzip-style tools expect of them.
TEST_F(MxunzipTest, EverydayForms) {
  ZipArchive zip;
  zip.Add("sub/a.txt", "alpha");
  zip.Add("b.txt", "beta");
  WriteZip(dir_ / "t.zip", zip);
  // A relative archive, extracted into directories that are made on the way.
  ProcessResult r = Mx({"-qq", "-d", "x/y", "t.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir_ / "x/y/sub/a.txt"), "alpha");
  EXPECT_EQ(ReadFile(dir_ / "x/y/b.txt"), "beta");
  // Nothing extracted, or no archive at all: no directory is left behind.
  r = Mx({"-qq", "--directory=e/f", "t.zip", "nothing*"});
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(Exists(dir_ / "e"));
  r = Mx({"-qq", "-d", "g", "missing.zip"});
  EXPECT_EQ(r.err, "mxunzip: cannot find or open missing.zip (or missing.zip.zip)\n");
  EXPECT_FALSE(Exists(dir_ / "g"));
  WriteFile(dir_ / "file", "");
  r = Mx({"-qq", "-d", "file/h", "t.zip"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "mxunzip: cannot create file/h: Not a directory\n");

  // -n keeps and -o replaces an existing file, neither asking.
  WriteFile(dir_ / "b.txt", "old");
  r = Mx({"-qq", "-n", "t.zip", "b.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir_ / "b.txt"), "old");
  r = Mx({"-qq", "-o", "t.zip", "b.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir_ / "b.txt"), "beta");

  // -p: the members' bytes and nothing else, not even a line end.
  r = Mx({"-p", "t.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "alphabeta");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(Exists(dir_ / "a.txt"));
  r = Mx({"--to-stdout", "t.zip", "sub/*"});
  EXPECT_EQ(r.out, "alpha");
}

TEST_F(MxunzipTest, ListCrcAndProgress) {
  ZipArchive zip;
  zip.Add("dir/a.txt", "alpha");
  zip.Add("b.bin", std::string(4096, 'b'));
  WriteZip(dir_ / "t.zip", zip);
  ProcessResult r = Mx({"-l", "t.zip"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "5\tdir/a.txt\n4096\tb.bin\n");
  r = Mx({"-l", "t.zip", "dir/*"});
  EXPECT_EQ(r.out, "5\tdir/a.txt\n");
  // The option letter v lists as -l does.
  r = Mx({"--options=v", "t.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "5\tdir/a.txt\n4096\tb.bin\n");
  r = Mx({"--options=qv", "t.zip", "dir/*"});
  EXPECT_EQ(r.out, "5\tdir/a.txt\n");
  r = Mx({"-C", "t.zip"});
  char crc[16];
  snprintf(crc, sizeof crc, "%08x\n", Crc32(std::string(4096, 'b')));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "  Testing: dir/a.txt               OK\n  Testing: b.bin                   OK\n" +
                       std::string(crc));
  r = Mx({"--progress", "-qq", "t.zip"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "5\n2048\n4096\n");
}

// Archives written by Python's zipfile: the names, sizes and bytes must agree.
TEST_F(MxunzipTest, AgreesWithPythonZipfile) {
  const char* script = R"(
import sys, zipfile, os
members = [("plain.txt", b"hello\n" * 1000), ("empty", b""), ("sub/dir/bin.dat",
           bytes(range(256)) * 37), ("sp ace & odd;name.txt", b"x" * 2049)]
with zipfile.ZipFile("py.zip", "w", zipfile.ZIP_STORED) as z:
    for name, data in members:
        z.writestr(name, data)
    z.comment = b"made by python"
with zipfile.ZipFile("py.zip") as z:
    for i in z.infolist():
        print("%d\t%s" % (i.file_size, i.filename))
    for i in z.infolist():
        os.makedirs("expect/" + os.path.dirname(i.filename), exist_ok=True)
        with open("expect/" + i.filename.replace(";", "_"), "wb") as f:
            f.write(z.read(i))
)";
  WriteFile(dir_ / "make.py", script);
  ProcessResult py = RunProcess([&] {
    ProcessOptions o;
    o.path = "/usr/bin/env";
    o.argv = {"env", "python3", "make.py"};
    o.cwd = dir_.path();
    return o;
  }());
  ASSERT_EQ(py.status, 0) << py.err;
  ProcessResult r = Mx({"-l", "py.zip"});
  EXPECT_EQ(r.status, 0);
  // Listing is not quiet: the archive comment comes first, on a line of its own.
  EXPECT_EQ(r.out, "[py.zip] comment:made by python\n" + py.out);
  MakeDirs(dir_ / "got");
  ProcessOptions o;
  o.path = BinPath("mxunzip");
  o.argv = {"mxunzip", "-qq", "../py.zip"};
  o.cwd = dir_ / "got";
  r = RunProcess(o);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* name : {"plain.txt", "empty", "sub/dir/bin.dat"})
    EXPECT_EQ(ReadFile(dir_ / ("got/" + std::string(name))), ReadFile(dir_ / ("expect/" + std::string(name)))) << name;
  // ";" ends a name on output.
  EXPECT_EQ(ReadFile(dir_ / "got/sp ace & odd"), ReadFile(dir_ / "expect/sp ace & odd_name.txt"));
}

#ifndef MX_TEST_ASAN
void LimitAddressSpace(void* arg) {
  rlim_t limit = *static_cast<rlim_t*>(arg);
  struct rlimit rl = {limit, limit};
  setrlimit(RLIMIT_AS, &rl);
}
#endif

TEST_F(MxunzipTest, MemoryBlock) {
  std::string data = "memory block data";
  std::string block("\0\0", 2);
  uint32_t crc = Crc32(data);
  for (int i = 0; i < 4; ++i) block.push_back(static_cast<char>(crc >> (8 * i)));
  WriteFile(dir_ / "stored.blk", block + data);
  ProcessResult r = Mx({"-m", std::to_string(data.size()), "stored.blk", "out.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir_ / "out.bin"), data);
  std::string deflated("\x08\0", 2);
  deflated += block.substr(2) + Deflate(data);
  WriteFile(dir_ / "deflated.blk", deflated);
  r = Mx({"-m", std::to_string(data.size()), "deflated.blk", "out2.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir_ / "out2.bin"), data);
  r = Mx({"-m", "5", "missing.blk", "out3.bin"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "mxunzip: cannot read missing.blk: No such file or directory\n");
  // A block whose data does not match its CRC-32: the decoder's result in words.
  std::string wrong = block + data;
  wrong[2] ^= 1;
  WriteFile(dir_ / "wrong.blk", wrong);
  r = Mx({"-m", std::to_string(data.size()), "wrong.blk", "out5.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mxunzip: wrong.blk: result 1, unknown method, or the data does not match "
                   "its CRC-32\n");
#ifndef MX_TEST_ASAN
  // A destination that cannot be had (here under a limit on the address space) is a clear
  // failure, not an abort.
  rlim_t limit = rlim_t{256} << 20;
  r = Mx({"-m", "4294967295", "stored.blk", "out4.bin"}, std::nullopt, LimitAddressSpace, &limit);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "mxunzip: cannot allocate 4294967295 bytes for the decoded block\n");
  EXPECT_FALSE(Exists(dir_ / "out4.bin"));
#endif
}

// -l with a file spec lists exactly the members that a test of the same pattern selects, under
// their full names, and a pattern that selects nothing is an error as it is for -t.
TEST_F(MxunzipTest, ListSelectsWhatATestSelects) {
  ZipArchive zip;
  zip.Add("a.txt", "alpha");
  zip.Add("ab.bin", "ab");
  zip.Add("sub/numbers.txt", "123");
  zip.Add("sub/deep/x.txt", "x");
  zip.Add("README.TXT", "read").host = kHostMsDos;  // stored folded: readme.txt
  WriteZip(dir_ / "t.zip", zip);
  struct Case {
    std::string pattern;
    std::string listed;  // the names, one per line
  } cases[] = {
      {"*", "a.txt ab.bin sub/numbers.txt sub/deep/x.txt readme.txt"},
      {"a*", "a.txt ab.bin"},
      {"sub/*", "sub/numbers.txt sub/deep/x.txt"},
      {"*.txt", "a.txt sub/numbers.txt sub/deep/x.txt readme.txt"},
      {"[a-b]?.*", "ab.bin"},
      {"a.txt", "a.txt"},
      {"README.TXT", "readme.txt"},  // the folded name matches either case
      {"zz", ""},
      {"sub", ""},
  };
  for (const Case& c : cases) {
    ProcessResult l = Mx({"-l", "t.zip", c.pattern});
    ProcessResult t = Mx({"-t", "t.zip", c.pattern});
    std::string listed, tested;
    std::istringstream ls(l.out), ts(t.out);
    for (std::string line; std::getline(ls, line);) {
      listed += (listed.empty() ? "" : " ") + line.substr(line.find('\t') + 1);
    }
    for (std::string word; ts >> word;) {
      if (word == "Testing:" && ts >> word) tested += (tested.empty() ? "" : " ") + word;
    }
    EXPECT_EQ(listed, c.listed) << c.pattern;
    EXPECT_EQ(listed, tested) << c.pattern;
    EXPECT_EQ(l.status, t.status) << c.pattern;
    EXPECT_EQ(l.status, c.listed.empty() ? 2 : 0) << c.pattern;
    if (c.listed.empty()) {
      EXPECT_EQ(l.err, "mxunzip: t.zip: result 1111, no member matches the file spec\n") << c.pattern;
    }
  }
}

// Without a terminal nobody can answer the replace question: unless -o or -n says what to do,
// nothing is replaced, each file kept is named, and the status says that less was done.
TEST_F(MxunzipTest, ExistingFilesWithoutATerminal) {
  ZipArchive zip;
  zip.Add("a.txt", "alpha");
  zip.Add("sub/b.txt", "beta");
  zip.Add("new.txt", "new");
  zip.Add("dup.txt", "first");
  zip.Add("dup.txt", "second");  // the second copy meets the file the first one wrote
  zip.comment = "hello";
  WriteZip(dir_ / "t.zip", zip);
  const std::string kept =
      "mxunzip: out/a.txt exists; not replaced (use -o to replace it)\n"
      "mxunzip: out/sub/b.txt exists; not replaced (use -o to replace it)\n"
      "mxunzip: out/dup.txt exists; not replaced (use -o to replace it)\n";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    int status;
    std::string err;
    std::string a, dup;  // a.txt and dup.txt afterwards
  } cases[] = {
      {{"-qq"}, std::nullopt, 1, kept, "old", "first"},
      {{"-qq"}, std::string("y\nA\n"), 1, kept, "old", "first"},  // a pipe is no terminal
      {{}, std::nullopt, 1, kept, "old", "first"},
      {{"-qq", "-o"}, std::nullopt, 0, "", "alpha", "second"},
      {{"-qq", "-n"}, std::nullopt, 0, "", "old", "first"},
      {{"--options=qqo"}, std::nullopt, 0, "", "alpha", "second"},
  };
  for (const Case& c : cases) {
    std::string why;
    for (const std::string& a : c.args) why += " [" + a + "]";
    RemoveTree(dir_ / "out");
    MakeDirs(dir_ / "out/sub");
    WriteFile(dir_ / "out/a.txt", "old");
    WriteFile(dir_ / "out/sub/b.txt", "old");
    ProcessOptions o;
    o.path = BinPath("mxunzip");
    o.argv = {"mxunzip"};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.argv.insert(o.argv.end(), {"-d", "out", "t.zip"});
    o.cwd = dir_.path();
    o.stdin_bytes = c.input;
    ProcessResult r = RunProcess(o);
    EXPECT_EQ(r.status, c.status) << why << r.err;
    EXPECT_EQ(r.err, c.err) << why;
    EXPECT_EQ(r.err.find("[y]es"), std::string::npos) << why;  // no question was asked
    EXPECT_EQ(ReadFile(dir_ / "out/a.txt"), c.a) << why;
    EXPECT_EQ(ReadFile(dir_ / "out/dup.txt"), c.dup) << why;
    EXPECT_EQ(ReadFile(dir_ / "out/new.txt"), "new") << why;
    // The walk that names the kept files shows nothing itself: the comment comes once.
    size_t first = r.out.find("comment:");
    if (first != std::string::npos) {
      EXPECT_EQ(r.out.find("comment:", first + 1), std::string::npos) << why;
    }
  }
}

// A test or an extraction shows one member per line and ends with one line that counts what
// was done, what was skipped and what failed; a warning that comes from skipped members says so.
TEST_F(MxunzipTest, SummaryCountsWhatWasDoneSkippedAndFailed) {
  ZipArchive zip;
  zip.Add("a.txt", "alpha");
  zip.Add("secret.txt", "hidden").flags = 1;  // encrypted
  zip.Add("b.bz2", "bzip").method = 12;       // a method the engine has no decoder for
  WriteZip(dir_ / "skips.zip", zip);
  zip.Add("bad.txt", "data").crc = 1;
  WriteZip(dir_ / "fails.zip", zip);
  const std::string skipping =
      " skipping: secret.txt              encrypted (not supported)\n"
      " skipping: b.bz2                   compression method 12\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string last_out;  // the last line of standard output
    std::string last_err;  // the last line of standard error
  } cases[] = {
      {{"-t", "skips.zip"}, 1, "mxunzip: skips.zip: 1 member tested, 2 skipped",
       "mxunzip: skips.zip: result 1, a warning; 2 members skipped"},
      {{"-t", "fails.zip"}, 2, "mxunzip: fails.zip: 1 member tested, 2 skipped, 1 failed",
       "mxunzip: fails.zip: result 103, a member's data does not match its CRC-32"},
      {{"-d", "x", "skips.zip"}, 1, "mxunzip: skips.zip: 1 member written, 2 skipped",
       "mxunzip: skips.zip: result 1, a warning; 2 members skipped"},
      {{"-q", "-d", "y", "fails.zip"}, 2, "mxunzip: fails.zip: 1 member written, 2 skipped, 1 failed",
       "mxunzip: fails.zip: result 103, a member's data does not match its CRC-32"},
      // The engine's own summary ends a quiet test, and -qq keeps every summary back.
      {{"-t", "-q", "skips.zip"}, 1, "2 files skipped because of unsupported compression or encoding.",
       "mxunzip: skips.zip: result 1, a warning; 2 members skipped"},
      {{"-qq", "-d", "z", "skips.zip"}, 1, "", "mxunzip: skips.zip: result 1, a warning; 2 members skipped"},
  };
  auto last_line = [](const std::string& text) {
    std::string t = text.size() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
    return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
  };
  for (const Case& c : cases) {
    std::string why;
    for (const std::string& a : c.args) why += " [" + a + "]";
    ProcessResult r = Mx(c.args);
    EXPECT_EQ(r.status, c.status) << why << r.err;
    EXPECT_EQ(last_line(r.out), c.last_out) << why << "\n" << r.out;
    EXPECT_EQ(last_line(r.err), c.last_err) << why;
  }
  // One member per line, the skipping lines included, whether or not the streams share a file.
  ProcessResult r = Mx({"-t", "skips.zip"});
  EXPECT_EQ(r.out, "  Testing: a.txt                   OK\nmxunzip: skips.zip: 1 member tested, 2 skipped\n");
  EXPECT_EQ(r.err, skipping + "mxunzip: skips.zip: result 1, a warning; 2 members skipped\n");
  ProcessOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", "exec \"$0\" -t skips.zip 2>&1", BinPath("mxunzip")};
  o.cwd = dir_.path();
  r = RunProcess(o);
  // The engine admits a block of members before it tests them: the skipping lines come first.
  EXPECT_EQ(r.out, skipping + "  Testing: a.txt                   OK\n"
                       "mxunzip: skips.zip: 1 member tested, 2 skipped\n"
                       "mxunzip: skips.zip: result 1, a warning; 2 members skipped\n");
  r = Mx({"-t", "-q", "skips.zip"});
  EXPECT_EQ(r.out, "No errors detected in skips.zip for the 1 file tested.\n"
                   "2 files skipped because of unsupported compression or encoding.\n");
}

// Runs mxunzip on a terminal (a pseudo-terminal whose other end this test holds), giving
// `answers` one at a time, each once the transcript shows one more replace question than it
// did. The transcript is what the terminal showed, echoed answers included.
std::string OnATerminal(const std::string& cwd, const std::vector<std::string>& args,
                        const std::vector<std::string>& answers, int* status) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no pty";
  std::string slave = ptsname(master);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int s = open(slave.c_str(), O_RDWR);
    if (s < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    struct termios t;
    tcgetattr(s, &t);
    t.c_oflag &= ~static_cast<tcflag_t>(ONLCR);  // line ends as written
    tcsetattr(s, TCSANOW, &t);
    dup2(s, 0);
    dup2(s, 1);
    dup2(s, 2);
    if (s > 2) close(s);
    std::vector<char*> argv;
    std::string prog = BinPath("mxunzip");
    argv.push_back(const_cast<char*>("mxunzip"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  std::string shown;
  size_t given = 0;
  char buf[4096];
  for (;;) {
    size_t questions = 0;
    for (size_t at = 0; (at = shown.find("replace ", at)) != std::string::npos; ++at) ++questions;
    if (given < answers.size() && questions > given) {
      (void)!write(master, answers[given].data(), answers[given].size());
      ++given;
    }
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // the terminal's other end closed (EIO)
    shown.append(buf, static_cast<size_t>(n));
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  close(master);
  return shown;
}

// On a terminal the question is asked, and every question starts a line of its own: after the
// announcement of the member before it and after the complaint about an invalid answer.
TEST_F(MxunzipTest, QuestionsOnATerminalStartALine) {
  ZipArchive zip;
  zip.Add("a.txt", "alpha");
  zip.Add("b.txt", "beta");
  WriteZip(dir_ / "t.zip", zip);
  WriteFile(dir_ / "b.txt", "old");
  int status = -1;
  std::string shown = OnATerminal(dir_.path(), {"t.zip"}, {"x\n", "y\n"}, &status);
  const std::string q = "replace b.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: ";
  EXPECT_EQ(shown, " Extracting: a.txt                  \n" + q + "x\nerror:  invalid response [x]\n" +
                       q + "y\n Extracting: b.txt                  \nmxunzip: t.zip: 2 members written\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(dir_ / "b.txt"), "beta");
}

TEST_F(MxunzipTest, WriteFailureAnswers) {
  const std::string prompt = "big.bin:  write error (disk full?).  Continue? (y/n/^C) ";
  const std::string kCrc = "mxunzip: w.zip: result 103, a member's data does not match its CRC-32\n";
  const std::string kStopped = "mxunzip: w.zip: result 504, a write failed; extraction stopped\n";
  const std::string kWarning = "mxunzip: w.zip: result 1, a warning; the members were still handled\n";
  struct Case {
    size_t size;
    rlim_t limit;
    std::optional<std::string> input;
    int status;
    std::string result;
    bool next_written;
  } cases[] = {
      // Going on after a failed block leaves the member short: its CRC check then fails.
      {5000, 1000, std::string("y\n"), 2, kCrc, true},
      {5000, 1000, std::string("n\n"), 2, kStopped, false},
      {5000, 1000, std::nullopt, 2, kStopped, false},  // input has ended
      {2100, 2070, std::string("n\n"), 2,
       "mxunzip: w.zip: result 505, the last write of a member failed; extraction stopped\n",
       false},
      // The last block failed: it was counted in the CRC, so only the warning remains.
      {2100, 2070, std::string("y\n"), 1, kWarning, true},
  };
  for (Case& c : cases) {
    RemoveTree(dir_ / "out");
    MakeDirs(dir_ / "out");
    ZipArchive zip;
    zip.Add("big.bin", std::string(c.size, 'B'));
    zip.Add("next.txt", "small");
    WriteZip(dir_ / "out/w.zip", zip);
    ProcessOptions o;
    o.path = BinPath("mxunzip");
    o.argv = {"mxunzip", "-qq", "w.zip"};
    o.cwd = dir_ / "out";
    o.stdin_bytes = c.input;
    o.before_exec = LimitFileSize;
    o.before_exec_arg = &c.limit;
    ProcessResult r = RunProcess(o);
    std::string why = std::to_string(c.size) + " " + (c.input ? *c.input : "<end>");
    EXPECT_EQ(r.status, c.status) << why;
    std::string expect_err =
        prompt + (c.result == kWarning && c.size == 2100 ? "big.bin:  probably corrupt" : "") +
        "\n" + c.result;
    EXPECT_EQ(r.err, expect_err) << why;
    EXPECT_EQ(r.out.find(" Bad CRC ") != std::string::npos, c.result == kCrc)
        << why;
    EXPECT_EQ(Exists(dir_ / "out/next.txt"), c.next_written) << why;
    EXPECT_TRUE(Exists(dir_ / "out/big.bin")) << why;  // what was written stays
  }
}

}  // namespace
}  // namespace mxtest
