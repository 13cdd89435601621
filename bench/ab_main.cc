// mx_ab: one archive's member decoded in turns by the engine and by libdeflate, in one process,
// for comparing two builds of the engine on the same CPU (bench/ab_compare.py runs it).
//
//   mx_ab ARCHIVE [REPS]
//
// ARCHIVE holds one deflated member whose local header gives its sizes (the archives that
// `mx_bench --work DIR --keep` leaves are such). The engine tests it as mx_bench does (MXUnzip
// with "tqq": decode and CRC check, reading its own 2,048-byte blocks); libdeflate decodes the
// member's bytes from memory into a pre-faulted buffer and takes their CRC. After one run of
// each that is not counted, REPS runs (default 7) of each take turns; the medians are printed,
// after a line naming the CPU.
//
// Built with MX_AB_PAD=N, the program carries N bytes of padding in front of the code that
// follows it, so that the engine's loops land elsewhere in memory: on some CPUs their speed
// depends on where they land, and a comparison of two builds at one placement can mislead.
#include <libdeflate.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench/corpus.h"
#include "bench/timing.h"
#include "unzip/mxunzip.h"

#if defined(MX_AB_PAD) && MX_AB_PAD > 0
#define MX_AB_STR2(x) #x
#define MX_AB_STR(x) MX_AB_STR2(x)
__asm__(".text\n.balign 64\n.skip " MX_AB_STR(MX_AB_PAD) ", 0x90\n");
#endif

namespace {

[[noreturn]] void Fail(const std::string& what) {
  fprintf(stderr, "mx_ab: %s\n", what.c_str());
  exit(1);
}

uint32_t Le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) Fail("usage: mx_ab ARCHIVE [REPS]");
  const int reps = argc == 3 ? atoi(argv[2]) : 7;
  if (reps < 1) Fail("REPS must be at least 1");
  std::string zip;
  if (!mxbench::ReadWhole(argv[1], &zip)) Fail(std::string("cannot open ") + argv[1]);
  // The first local header: signature, flags (no data descriptor), method 8, sizes, name and
  // extra field lengths.
  if (zip.size() < 30 || Le(zip, 0, 4) != 0x04034b50u) Fail("no local header at the start");
  if ((Le(zip, 6, 2) & 8) != 0 || Le(zip, 8, 2) != 8)
    Fail("the member must be deflated, with its sizes in its header");
  const uint32_t packed_size = Le(zip, 18, 4);
  const uint32_t size = Le(zip, 22, 4);
  const size_t data = 30 + Le(zip, 26, 2) + Le(zip, 28, 2);
  if (data + packed_size + 4 > zip.size()) Fail("the member runs past the end of the archive");
  if (Le(zip, data + packed_size, 4) != 0x02014b50u) Fail("the archive must hold one member");
  const uint32_t crc = Le(zip, 14, 4);
  std::string out(size + 1, '\1');  // pre-faulted
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (!d) Fail("libdeflate_alloc_decompressor");

  const std::vector<double> m = mxbench::Medians(
      {[&] {
         if (MXUnzip(argv[1], "*", "tqq", nullptr) != 0) Fail("the engine's test failed");
       },
       [&] {
         size_t got = 0;
         if (libdeflate_deflate_decompress(d, zip.data() + data, packed_size, &out[0], size,
                                           &got) != LIBDEFLATE_SUCCESS ||
             got != size || libdeflate_crc32(0, out.data(), got) != crc)
           Fail("libdeflate's decode failed");
       }},
      reps);
  libdeflate_free_decompressor(d);
  printf("CPU: %s\n", mxbench::CpuModel().c_str());
  const double e = m[0], p = m[1];
  printf("engine %.3f ms, libdeflate %.3f ms, libdeflate/engine %.3f\n", e * 1e3, p * 1e3, p / e);
  return 0;
}
