// The mxunzip command run as a real process: usage, exit statuses, listing, CRC, progress,
// agreement with Python's zipfile, memory blocks, and write failures under a file-size limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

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

TEST_F(MxunzipTest, UsageAndHelp) {
  ProcessResult r = Mx({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.find("usage: mxunzip"), 0u);
  for (std::vector<std::string> bad : {std::vector<std::string>{"-x", "a.zip"},
                                       {"-o"}, {"a.zip", "b", "c"}, {"-C"}, {"-l"},
                                       {"-m", "x", "b", "o"}}) {
    r = Mx(bad);
    EXPECT_EQ(r.status, 2) << bad[0];
    EXPECT_EQ(r.err.find("usage: mxunzip"), 0u) << bad[0];
  }
  r = Mx({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("usage: mxunzip"), 0u);
}

TEST_F(MxunzipTest, ExitStatusFollowsTheEngineResult) {
  ZipArchive zip;
  zip.Add("a.txt", "alpha");
  WriteZip(dir_ / "ok.zip", zip);
  zip.junk_front = "junk";
  WriteZip(dir_ / "warn.zip", zip);
  ProcessResult r = Mx({"-o", "qq", "ok.zip"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir_ / "a.txt"), "alpha");
  r = Mx({"-o", "qqo", "warn.zip"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("mxunzip: result 1\n"), std::string::npos);
  r = Mx({"missing.zip"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "mxunzip: result 1001\n");
  r = Mx({"-o", "qq", "ok.zip", "nothing*"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "mxunzip: result 1111\n");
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
  EXPECT_EQ(r.out, "5\ta.txt\n");
  // The option letter v lists as -l does.
  r = Mx({"-o", "v", "t.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "5\tdir/a.txt\n4096\tb.bin\n");
  r = Mx({"-o", "qv", "t.zip", "dir/*"});
  EXPECT_EQ(r.out, "5\ta.txt\n");
  r = Mx({"-C", "t.zip"});
  char crc[16];
  snprintf(crc, sizeof crc, "%08x\n", Crc32(std::string(4096, 'b')));
  EXPECT_EQ(r.status, 0);
  ASSERT_GE(r.out.size(), 9u);
  EXPECT_EQ(r.out.substr(r.out.size() - 9), crc);
  r = Mx({"-p", "-o", "qq", "t.zip"});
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
  // Listing is not quiet: the archive comment comes first.
  EXPECT_EQ(r.out, "[py.zip] comment:made by python" + py.out);
  MakeDirs(dir_ / "got");
  ProcessOptions o;
  o.path = BinPath("mxunzip");
  o.argv = {"mxunzip", "-o", "qq", "../py.zip"};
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

// Output files limited to `limit` bytes; the signal is ignored so that write() fails instead.
void LimitFileSize(void* arg) {
  rlim_t limit = *static_cast<rlim_t*>(arg);
  struct rlimit rl = {limit, limit};
  setrlimit(RLIMIT_FSIZE, &rl);
  signal(SIGXFSZ, SIG_IGN);
}

TEST_F(MxunzipTest, WriteFailureAnswers) {
  const std::string prompt = "big.bin:  write error (disk full?).  Continue? (y/n/^C) ";
  struct Case {
    size_t size;
    rlim_t limit;
    std::optional<std::string> input;
    int status;
    std::string result;
    bool next_written;
  } cases[] = {
      // Going on after a failed block leaves the member short: its CRC check then fails.
      {5000, 1000, std::string("y\n"), 2, "mxunzip: result 103\n", true},
      {5000, 1000, std::string("n\n"), 2, "mxunzip: result 504\n", false},
      {5000, 1000, std::nullopt, 2, "mxunzip: result 504\n", false},  // input has ended
      {2100, 2070, std::string("n\n"), 2, "mxunzip: result 505\n", false},
      // The last block failed: it was counted in the CRC, so only the warning remains.
      {2100, 2070, std::string("y\n"), 1, "mxunzip: result 1\n", true},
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
    o.argv = {"mxunzip", "-o", "qq", "w.zip"};
    o.cwd = dir_ / "out";
    o.stdin_bytes = c.input;
    o.before_exec = LimitFileSize;
    o.before_exec_arg = &c.limit;
    ProcessResult r = RunProcess(o);
    std::string why = std::to_string(c.size) + " " + (c.input ? *c.input : "<end>");
    EXPECT_EQ(r.status, c.status) << why;
    std::string expect_err = prompt + (c.result == "mxunzip: result 1\n" && c.size == 2100
                                           ? "big.bin:  probably corrupt"
                                           : "") +
                             c.result;
    EXPECT_EQ(r.err, expect_err) << why;
    EXPECT_EQ(r.out.find(" Bad CRC ") != std::string::npos,
              c.result == "mxunzip: result 103\n")
        << why;
    EXPECT_EQ(Exists(dir_ / "out/next.txt"), c.next_written) << why;
    EXPECT_TRUE(Exists(dir_ / "out/big.bin")) << why;  // what was written stays
  }
}

}  // namespace
}  // namespace mxtest
