// The byte paths: CRC, buffered reads and repositioning, ReadByte's csize accounting, output
// flushing with progress and write failures, and memory mode.
#include <fcntl.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "unzip/engine_test_fixture.h"

namespace mxtest {
namespace {

class UnzipIoTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(MX_Alloc_buffers(), 0);
    MX_Init_file_io();
  }
  void TearDown() override {
    if (zipfd >= 0) close(zipfd);
    zipfd = -1;
    EngineTest::TearDown();
  }
  // Opens a file of `bytes` as the archive.
  void OpenArchive(const std::string& bytes) {
    WriteFile(dir_ / "in.bin", bytes);
    snprintf(zipfn, sizeof zipfn, "%s", (dir_ / "in.bin").c_str());
    ASSERT_EQ(open_input_file(), 0);
  }
};

TEST_F(UnzipIoTest, CrcTableAndUpdateAgreeWithZlib) {
  EXPECT_EQ(crc_32_tab[0], 0u);
  EXPECT_EQ(crc_32_tab[1], 0x77073096u);
  EXPECT_EQ(crc_32_tab[255], 0x2D02EF8Du);
  std::mt19937 rng(7);
  std::string data(10000, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  for (size_t len : {0u, 1u, 3u, 2048u, 10000u}) {
    crc32val = 0xFFFFFFFFu;
    // Two pieces: the register carries over between calls.
    UpdateCRC(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(len / 2));
    UpdateCRC(reinterpret_cast<const unsigned char*>(data.data()) + len / 2,
              static_cast<int>(len - len / 2));
    EXPECT_EQ(~crc32val, Crc32(data.substr(0, len))) << len;
  }
}

TEST_F(UnzipIoTest, ReadbufReturnsWhatIsLeftAcrossBlocks) {
  std::string bytes(5000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  OpenArchive(bytes);
  ASSERT_EQ(reposition_input(0), 0);
  std::string got(5000, '\0');
  EXPECT_EQ(readbuf(&got[0], 3000), 3000);  // crosses the first block boundary
  EXPECT_EQ(readbuf(&got[3000], 1998), 1998);
  EXPECT_EQ(readbuf(&got[4998], 4), 2);     // 4 asked, 2 left
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(readbuf(&got[0], 4), 0);        // none left
}

TEST_F(UnzipIoTest, RepositionInsideTheBlockMakesNoSystemCall) {
  std::string bytes(3000, 'x');
  bytes[100] = 'A';
  bytes[2500] = 'B';
  OpenArchive(bytes);
  ASSERT_EQ(reposition_input(10), 0);
  int real_fd = zipfd;
  zipfd = -1;  // any read or seek would now fail
  char c = 0;
  ASSERT_EQ(reposition_input(100), 0);
  ASSERT_EQ(readbuf(&c, 1), 1);
  EXPECT_EQ(c, 'A');
  zipfd = real_fd;
  ASSERT_EQ(reposition_input(2500), 0);
  ASSERT_EQ(readbuf(&c, 1), 1);
  EXPECT_EQ(c, 'B');
  EXPECT_EQ(cur_zipfile_bufstart, 2048);
  // A position past the end of a short last block is refused, not read as garbage.
  EXPECT_EQ(reposition_input(2048 + 1000), 51);
}

TEST_F(UnzipIoTest, RepositionBeforeTheFileIsRefused) {
  OpenArchive("abc");
  extra_bytes = -10;
  EngineRun r = Capture([] { return reposition_input(5); });
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err,
            "error:  attempt to seek before beginning of zipfile  (please check that you have "
            "transferred or created the zipfile in the  appropriate BINARY mode and that you "
            "have compiled unzip properly)");
}

TEST_F(UnzipIoTest, ReadByteCountsCsizeDownEvenPastTheEnd) {
  OpenArchive("xyz");
  ASSERT_EQ(reposition_input(0), 0);
  csize = 0;
  uint16_t cell = 77;
  EXPECT_EQ(ReadByte(&cell), 0);
  EXPECT_EQ(csize, -1);
  EXPECT_EQ(cell, 77);
  csize = 2;
  EXPECT_EQ(ReadByte(&cell), 8);
  EXPECT_EQ(cell, 'x');
  EXPECT_EQ(ReadByte(&cell), 8);
  EXPECT_EQ(cell, 'y');
  EXPECT_EQ(ReadByte(&cell), 0);
  EXPECT_EQ(cell, 'y');  // left as it was
  EXPECT_EQ(csize, -1);
  // The archive ending first also gives 0.
  csize = 10;
  EXPECT_EQ(ReadByte(&cell), 8);
  EXPECT_EQ(ReadByte(&cell), 0);
}

TEST_F(UnzipIoTest, MemoryModeReadsTheBlockAndFillsTheDestination) {
  const unsigned char src[] = {1, 2, 3};
  unsigned char dest[4] = {0, 0, 0, 0};
  mem_mode = 1;
  memin_data = src;
  memin_length = 3;
  memout_data = dest;
  memout_capacity = 4;
  csize = 0;
  uint16_t cell = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ReadByte(&cell), 8);
    EXPECT_EQ(cell, src[i]);
  }
  EXPECT_EQ(ReadByte(&cell), 0);
  EXPECT_EQ(csize, 0);  // not used in memory mode
  crc32val = 123;
  memcpy(outbuf, "abc", 3);
  outcnt = 3;
  outptr = outbuf + 3;
  EXPECT_EQ(FlushOutput(), 0);
  EXPECT_EQ(memout_used, 3u);
  EXPECT_EQ(crc32val, 123u);  // nothing added
  memcpy(outbuf, "de", 2);
  outcnt = 2;
  EXPECT_EQ(FlushOutput(), 506);  // does not fit: dropped whole
  EXPECT_EQ(memout_used, 3u);
  EXPECT_EQ(outcnt, 0);
  EXPECT_EQ(outptr, outbuf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dest), 4), std::string("abc\0", 4));
  mem_mode = 0;
}

TEST_F(UnzipIoTest, WriteFailureAskedOnceThenDiscards) {
  struct Case {
    const char* input;
    int disk_full_after;
  } cases[] = {{"y\n", 1}, {"n\n", 2}, {"Y\n", 2}, {"", 2}};
  for (const Case& c : cases) {
    SetInput(c.input);
    outfd = open("/dev/full", O_WRONLY);
    ASSERT_GE(outfd, 0);
    snprintf(filename, sizeof filename, "%s", "big.bin");
    disk_full = 0;
    crc32val = 0xFFFFFFFFu;
    memset(outbuf, 'q', 100);
    outcnt = 100;
    outptr = outbuf + 100;
    EngineRun r = Capture([] { return FlushOutput(); });
    EXPECT_EQ(r.code, 508) << c.input;
    EXPECT_EQ(r.err, "big.bin:  write error (disk full?).  Continue? (y/n/^C) ");
    EXPECT_EQ(disk_full, c.disk_full_after) << c.input;
    EXPECT_EQ(outcnt, 100);  // left as it was
    EXPECT_EQ(~crc32val, Crc32(std::string(100, 'q')));  // the failed block was counted
    EXPECT_EQ(FlushOutput(), 507);
    EXPECT_EQ(outcnt, 0);
    close(outfd);
  }
}

TEST_F(UnzipIoTest, TestModeAndLinkCheckAddToTheCrcButWriteNothing) {
  for (int which = 0; which < 2; ++which) {
    tflag = which == 0;
    symlnk_check = which == 1;
    outfd = -1;  // a write would fail
    crc32val = 0xFFFFFFFFu;
    memcpy(outbuf, "hello", 5);
    outcnt = 5;
    EXPECT_EQ(FlushOutput(), 0);
    EXPECT_EQ(~crc32val, Crc32("hello"));
  }
  tflag = symlnk_check = 0;
}

// The progress callback receives the output's offset after every block, as lseek gives it: for a
// file made empty, for one appended to, and for standard output that the callback itself writes
// to; and it starts again with each member.
std::vector<int> g_progress;
std::vector<int> g_lseek;
int g_echo_fd = -1;  // the callback writes 3 bytes here first, when set
int RecordProgress(int value) {
  g_lseek.push_back(static_cast<int>(lseek(outfd, 0, SEEK_CUR)));
  g_progress.push_back(value);
  if (g_echo_fd >= 0 && write(g_echo_fd, "abc", 3) != 3) return 1;
  return 0;
}

TEST_F(UnzipIoTest, ProgressIsTheOutputOffsetAfterEveryBlock) {
  const std::string path = dir_ / "out.bin";
  pCallBack = RecordProgress;
  tflag = symlnk_check = disk_full = 0;
  auto member = [&](int fd, int blocks, int tail) {
    outfd = fd;
    out_total = 0;  // as the extraction does for every member
    crc32val = 0xFFFFFFFFu;
    for (int i = 0; i <= blocks; i++) {
      outcnt = i < blocks ? OUTBUFSIZ : tail;
      memset(outbuf, 'a' + i % 26, static_cast<size_t>(outcnt));
      outptr = outbuf + outcnt;
      ASSERT_EQ(FlushOutput(), 0);
    }
  };
  struct Case {
    const char* what;
    int flags;
    bool through_stdout;
    bool echo;
  } cases[] = {{"new file", O_WRONLY | O_CREAT | O_TRUNC, false, false},
               {"appended", O_WRONLY | O_CREAT | O_APPEND, false, false},
               {"standard output the callback writes to", O_WRONLY | O_CREAT | O_TRUNC, true,
                true}};
  for (const Case& c : cases) {
    g_progress.clear();
    g_lseek.clear();
    int fd = open(path.c_str(), c.flags, 0600);
    ASSERT_GE(fd, 0);
    int saved_stdout = -1;
    if (c.through_stdout) {
      fflush(stdout);
      saved_stdout = dup(1);
      ASSERT_EQ(dup2(fd, 1), 1);
      close(fd);
      fd = dup(1);
      g_echo_fd = 1;
    }
    member(fd, 5, 100);
    member(fd, 3, 0);  // a second member through the same descriptor goes on from there
    close(fd);
    int fd2 = open(path.c_str(), O_WRONLY | O_TRUNC);
    member(fd2, 2, 7);  // and one of a new file starts again
    close(fd2);
    g_echo_fd = -1;
    if (saved_stdout >= 0) {
      dup2(saved_stdout, 1);
      close(saved_stdout);
    }
    EXPECT_EQ(g_progress.size(), 6u + 3u + 3u) << c.what;
    EXPECT_EQ(g_progress, g_lseek) << c.what;
  }
  pCallBack = nullptr;
  outfd = -1;
}

}  // namespace
}  // namespace mxtest
