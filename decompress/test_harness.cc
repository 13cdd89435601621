/*
 * Runs inflate or explode once through the engine's global state and gathers the outcome in a
 * DecodeRun. RunOnFile writes a temporary file, opens it as the archive and sends the output to a
 * second file, while RunInflateMemory points inflate at buffers in memory. Either way the globals
 * must be set before the decoder starts, and FlushOutput must run before the output is collected.
 * That state is shared, so two runs must not overlap. The zlib helpers supply compressed input and
 * reference checksums.
 */
#include "decompress/test_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include "decompress/explode.h"
#include "decompress/inflate.h"
#include "tests/support/temp_dir.h"
#include "unzip/unzip_io.h"

namespace mxtest {
namespace {

// RecordProgress gets no context argument, so it reaches the current run's list through this
// pointer.
std::vector<int>* g_progress;
int RecordProgress(int bytes) {
  g_progress->push_back(bytes);
  return 0;
}

DecodeRun RunOnFile(const DecodeInput& in, int (*decoder)()) {
  DecodeRun run;
  TempDir dir;
  std::string file(in.prefix, 'J');
  file += in.data;
  file += in.suffix;
  WriteFile(dir / "member", file);
  if (inbuf == nullptr && MX_Alloc_buffers() != 0) abort();
  MX_Init_file_io();
  zipfd = open((dir / "member").c_str(), O_RDONLY);
  EXPECT_GE(zipfd, 0);
  EXPECT_EQ(reposition_input(static_cast<int32_t>(in.prefix)), 0);
  csize = static_cast<int32_t>(in.csize < 0 ? static_cast<int64_t>(in.data.size()) : in.csize);
  ucsize = in.ucsize;
  explode_flags = in.flags;
  outfd = open((dir / "out").c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  EXPECT_GE(outfd, 0);
  tflag = 0;
  crc32val = 0xffffffffu;
  outptr = outbuf;
  outcnt = 0;
  g_progress = &run.progress;
  pCallBack = RecordProgress;
  testing::internal::CaptureStderr();
  run.result = decoder();
  // Taken before FlushOutput, so it shows what the decoder itself left.
  run.csize_after = csize;
  FlushOutput();
  run.err = testing::internal::GetCapturedStderr();
  pCallBack = nullptr;
  close(outfd);
  close(zipfd);
  outfd = zipfd = -1;
  run.out = ReadFile(dir / "out");
  // The running CRC starts at all ones; its complement is the finished checksum.
  run.crc = ~crc32val;
  return run;
}

}  // namespace

DecodeRun RunInflate(const DecodeInput& in) { return RunOnFile(in, inflate); }
DecodeRun RunExplode(const DecodeInput& in) { return RunOnFile(in, explode); }

DecodeRun RunInflateMemory(const std::string& data, uint32_t capacity) {
  DecodeRun run;
  if (inbuf == nullptr && MX_Alloc_buffers() != 0) abort();
  MX_Init_file_io();
  // The extra byte gives the decoder a real address even when capacity is 0.
  std::vector<unsigned char> dest(capacity + 1u);
  mem_mode = 1;
  memin_data = reinterpret_cast<const unsigned char*>(data.data());
  memin_length = static_cast<uint32_t>(data.size());
  memin_next = 0;
  memout_data = dest.data();
  memout_capacity = capacity;
  memout_used = 0;
  outptr = outbuf;
  outcnt = 0;
  testing::internal::CaptureStderr();
  run.result = inflate();
  FlushOutput();
  run.err = testing::internal::GetCapturedStderr();
  mem_mode = 0;
  run.out.assign(reinterpret_cast<char*>(dest.data()), memout_used);
  return run;
}

std::string ZlibDeflate(const std::string& data, int level, int strategy, int mem_level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, mem_level, strategy) != Z_OK) abort();
  // deflateBound leaves room for a single Z_FINISH call to end the stream; anything else aborts.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

uint32_t ZlibCrc(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace mxtest
