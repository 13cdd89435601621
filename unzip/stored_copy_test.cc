// Stored members move from the input buffer to the output buffer in runs: the result must be
// what a loop of ReadByte calls appending one byte at a time gives, in the bytes written, the
// progress calls, csize and the input position, wherever the member lies relative to the
// 2,048-byte input blocks, when the archive ends inside it, and when a write fails.
#include <fcntl.h>

#include <string>
#include <vector>

#include "unzip/engine_test_fixture.h"
#include "unzip/unzip_io.h"

namespace mxtest {
namespace {

std::vector<int>* g_calls;
int Record(int bytes) {
  g_calls->push_back(bytes);
  return 0;
}

struct Outcome {
  std::string out;
  std::vector<int> calls;
  int32_t csize_after;
  int32_t incnt_after;
  long consumed;  // input position: bytes before inptr plus the blocks read
  int disk_full_after;
  std::string err;
};

// The loop the runs replace.
void ByteLoop() {
  uint16_t b;
  while (ReadByte(&b) == 8) {
    *outptr++ = static_cast<unsigned char>(b);
    if (++outcnt >= OUTBUFSIZ) FlushOutput();
    if (disk_full) break;
  }
}

class StoredCopyTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(MX_Alloc_buffers(), 0);
  }

  // Runs `copy` over an archive file of `prefix` filler bytes, `data` and `suffix`, with
  // csize set to `claimed`; the output goes to a file, or to a descriptor that refuses writes.
  Outcome Run(void (*copy)(), size_t prefix, const std::string& data, const std::string& suffix,
              int32_t claimed, bool failing_output, const std::string& answer) {
    MX_Init_file_io();
    WriteFile(dir_ / "in.zip", std::string(prefix, 'J') + data + suffix);
    snprintf(zipfn, sizeof zipfn, "%s", (dir_ / "in.zip").c_str());
    EXPECT_EQ(open_input_file(), 0);
    EXPECT_EQ(reposition_input(static_cast<int32_t>(prefix)), 0);
    csize = claimed;
    snprintf(filename, sizeof filename, "%s", "member.bin");
    WriteFile(dir_ / "out", "");
    outfd = open((dir_ / "out").c_str(), failing_output ? O_RDONLY : O_WRONLY | O_TRUNC);
    EXPECT_GE(outfd, 0);
    SetInput(answer);
    Outcome o;
    g_calls = &o.calls;
    pCallBack = Record;
    crc32val = 0xFFFFFFFFu;
    EngineRun r = Capture([&] {
      copy();
      return FlushOutput();
    });
    o.err = r.err;
    o.csize_after = csize;
    o.incnt_after = incnt;
    o.consumed = static_cast<long>(cur_zipfile_bufstart) + (inptr - inbuf);
    o.disk_full_after = disk_full;
    pCallBack = nullptr;
    close(outfd);
    close(zipfd);
    outfd = zipfd = -1;
    o.out = ReadFile(dir_ / "out");
    return o;
  }

  void ExpectSame(size_t prefix, const std::string& data, const std::string& suffix,
                  int32_t claimed, bool failing_output = false, const std::string& answer = "") {
    Outcome want = Run(ByteLoop, prefix, data, suffix, claimed, failing_output, answer);
    Outcome got = Run(copy_stored_data, prefix, data, suffix, claimed, failing_output, answer);
    const std::string what = "prefix " + std::to_string(prefix) + " size " +
                             std::to_string(data.size()) + " csize " + std::to_string(claimed);
    EXPECT_TRUE(got.out == want.out) << what;
    EXPECT_EQ(got.calls, want.calls) << what;
    EXPECT_EQ(got.csize_after, want.csize_after) << what;
    EXPECT_EQ(got.incnt_after, want.incnt_after) << what;
    EXPECT_EQ(got.consumed, want.consumed) << what;
    EXPECT_EQ(got.disk_full_after, want.disk_full_after) << what;
    EXPECT_EQ(got.err, want.err) << what;
  }
};

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

TEST_F(StoredCopyTest, RunsGiveWhatTheByteLoopGives) {
  const std::string after = "PK\x01\x02 the central directory follows";
  for (size_t size : {0u, 1u, 2047u, 2048u, 2049u, 4096u, 10001u}) {
    for (size_t prefix : {0u, 1u, 2043u, 2048u, 4095u}) {
      const std::string data = Bytes(size);
      const int32_t n = static_cast<int32_t>(size);
      ExpectSame(prefix, data, after, n);  // the member's data, then more of the archive
      if (size > 0) ExpectSame(prefix, data, "", n + 100);  // the archive ends inside it
    }
  }
}

TEST_F(StoredCopyTest, ASizeFieldOf2GiBOrMoreEndsAtOnceWithoutWrapping) {
  // A packed size of 0x80000000 or more starts csize at or below zero: nothing is copied, and
  // the count stays at its lowest value instead of wrapping round to a huge positive one.
  ExpectSame(0, Bytes(100), "tail", INT32_MIN);
  ExpectSame(0, Bytes(100), "tail", INT32_MIN + 1);
  EXPECT_EQ(csize, INT32_MIN);
}

TEST_F(StoredCopyTest, AFailedWriteStopsAsTheByteLoopStops) {
  // "y": go on with the next member; anything else: stop. Either way this member's copy ends
  // at the failed block.
  for (const char* answer : {"y\n", "n\n"}) {
    for (size_t size : {100u, 2048u, 5000u}) {
      ExpectSame(3, Bytes(size), "tail", static_cast<int32_t>(size), true, answer);
    }
  }
}

}  // namespace
}  // namespace mxtest
