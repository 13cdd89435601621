// mx_bench: the engine's decode and CRC throughput beside zlib's and libdeflate's on the same
// buffers, in one process, as medians of repeated runs and as ratios (absolute figures drift
// between runs on shared machines; the ratios of peers measured side by side do not).
//
//   mx_bench [--mib N] [--reps N] [--members N] [--work DIR [--keep]]
//
// The corpus (text, the machine's binaries, random bytes; N MiB of each of the first two) is
// compressed with zlib at levels 1, 6 and 9. Each stream is decoded by zlib (inflate, then
// crc32 over the output), by libdeflate (decompress, then its crc32) and by the engine (a one-
// member archive tested with MXUnzip's "t": decode and CRC check, nothing written). A stored
// member and imploded members of a few MiB (made by the test encoder) are tested the same way. Every result is
// checked before it is timed. An archive of --members small text files (0: none) is
// tested beside the peers decoding each member's buffer. --keep leaves the archives in the work
// directory, for a profiler run of `mxunzip -t` on one of them.
#include <libdeflate.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "bench/timing.h"
#include "tests/support/implode_encoder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"
#include "unzip/mxunzip.h"
#include "unzip/unzip_io.h"

namespace {

int g_reps = 7;
std::string g_work;
bool g_keep = false;  // --keep: the archives stay in g_work
std::string g_machine;  // the line under each table's heading: the CPU and the build

void PrintMachine() { printf("%s\n\n", g_machine.c_str()); }

// Median times of g_reps runs of each function, taking turns (see mxbench::Medians).
std::vector<double> Medians(const std::vector<std::function<void()>>& fs) {
  return mxbench::Medians(fs, g_reps);
}

double Median(const std::function<void()>& f) { return Medians({f})[0]; }

double MBps(size_t bytes, double seconds) { return bytes / 1e6 / seconds; }

[[noreturn]] void Fail(const std::string& what) {
  fprintf(stderr, "mx_bench: %s\n", what.c_str());
  exit(1);
}

std::string ZlibDeflate(const std::string& data, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) Fail("deflateInit2");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) Fail("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// zlib: inflate into `out` (its size is the expected size) and the CRC of the result.
uint32_t ZlibInflateCrc(const std::string& packed, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) Fail("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  int r = inflate(&z, Z_FINISH);
  size_t got = z.total_out;
  inflateEnd(&z);
  if (r != Z_STREAM_END || got != out.size()) Fail("zlib inflate");
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())));
}

uint32_t LibdeflateCrc(libdeflate_decompressor* d, const std::string& packed, std::string& out) {
  size_t got = 0;
  if (libdeflate_deflate_decompress(d, packed.data(), packed.size(), &out[0], out.size(), &got) !=
          LIBDEFLATE_SUCCESS ||
      got != out.size())
    Fail("libdeflate decompress");
  return libdeflate_crc32(0, out.data(), out.size());
}

// Writes a one-member archive holding `data` packed as `packed` with `method` and `flags`.
std::string WriteMember(const std::string& name, const std::string& data, const std::string& packed,
                        uint16_t method, uint16_t flags) {
  mxtest::ZipArchive zip;
  mxtest::ZipMember& m = zip.members.emplace_back();
  m.name = "member.bin";
  m.data = data;
  m.method = method;
  m.flags = flags;
  m.packed = packed;
  std::string path = g_work + "/" + name + ".zip";
  mxtest::WriteZip(path, zip);
  return path;
}

// Removes an archive once timed, unless --keep asks for the archives to stay.
void Discard(const std::string& zip) {
  if (!g_keep) unlink(zip.c_str());
}

void EngineTest(const std::string& zip) {
  int r = MXUnzip(zip.c_str(), "*", "tqq", nullptr);
  if (r != 0) Fail("engine test of " + zip + " gave " + std::to_string(r));
}

struct Corpus {
  const char* name;
  std::string data;
  std::vector<int> levels;
};

void InflateTable(const std::vector<Corpus>& corpora) {
  printf("## Inflate: MB/s of output (decode + CRC-32), median of %d\n\n", g_reps);
  PrintMachine();
  printf("| corpus | level | MB | ratio | zlib | libdeflate | engine | engine/zlib | "
         "engine/libdeflate |\n");
  printf("|---|---|---|---|---|---|---|---|---|\n");
  libdeflate_decompressor* dec = libdeflate_alloc_decompressor();
  size_t all_bytes = 0;
  double all_z = 0, all_l = 0, all_e = 0;
  for (const Corpus& c : corpora) {
    const uint32_t want = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(c.data.data()), static_cast<uInt>(c.data.size())));
    std::string out(c.data.size(), '\0');
    for (int level : c.levels) {
      std::string packed = ZlibDeflate(c.data, level);
      std::string zip = WriteMember(std::string(c.name) + "-" + std::to_string(level), c.data,
                                    packed, 8, 0);
      if (ZlibInflateCrc(packed, out) != want || out != c.data) Fail("zlib result");
      if (LibdeflateCrc(dec, packed, out) != want || out != c.data) Fail("libdeflate result");
      EngineTest(zip);
      std::vector<double> m = Medians({[&] { ZlibInflateCrc(packed, out); },
                                       [&] { LibdeflateCrc(dec, packed, out); },
                                       [&] { EngineTest(zip); }});
      const double tz = m[0], tl = m[1], te = m[2];
      Discard(zip);
      all_bytes += c.data.size();
      all_z += tz;
      all_l += tl;
      all_e += te;
      printf("| %s | %d | %.1f | %.2f | %.0f | %.0f | %.0f | %.2f | %.2f |\n", c.name, level,
             c.data.size() / 1e6, static_cast<double>(packed.size()) / c.data.size(),
             MBps(c.data.size(), tz), MBps(c.data.size(), tl), MBps(c.data.size(), te), tz / te,
             tl / te);
      fflush(stdout);
    }
  }
  printf("| all | | %.1f | | %.0f | %.0f | %.0f | %.2f | %.2f |\n\n", all_bytes / 1e6,
         MBps(all_bytes, all_z), MBps(all_bytes, all_l), MBps(all_bytes, all_e), all_z / all_e,
         all_l / all_e);
  libdeflate_free_decompressor(dec);
}

// Many small members: one archive of text files of this machine, each deflated at level 6,
// tested by the engine, beside libdeflate and zlib decoding each member's buffer into one
// buffer (pre-faulted, as large as the largest member) and checking its CRC.
void ManyMembersTable(size_t count) {
  const std::vector<std::pair<std::string, std::string>> files = mxbench::MachineSmallFiles(count);
  if (files.size() < count) Fail("found too few small files on this machine");
  mxtest::ZipArchive zip;
  std::vector<std::string> packed;
  std::vector<uint32_t> crcs;
  size_t bytes = 0, packed_bytes = 0, largest = 0;
  for (size_t i = 0; i < files.size(); i++) {
    const std::string& data = files[i].second;
    mxtest::ZipMember& m = zip.members.emplace_back();
    char name[32];
    snprintf(name, sizeof name, "m%06zu.txt", i);
    m.name = name;
    m.data = data;
    m.method = 8;
    m.packed = ZlibDeflate(data, 6);
    packed.push_back(*m.packed);
    crcs.push_back(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
    bytes += data.size();
    packed_bytes += m.packed->size();
    largest = std::max(largest, data.size());
  }
  const std::string path = g_work + "/many.zip";
  mxtest::WriteZip(path, zip);
  std::string out(largest, '\1');
  libdeflate_decompressor* dec = libdeflate_alloc_decompressor();
  auto ldf = [&] {
    for (size_t i = 0; i < packed.size(); i++) {
      size_t got = 0;
      if (libdeflate_deflate_decompress(dec, packed[i].data(), packed[i].size(), &out[0],
                                        out.size(), &got) != LIBDEFLATE_SUCCESS ||
          libdeflate_crc32(0, out.data(), got) != crcs[i])
        Fail("libdeflate result");
    }
  };
  auto zl = [&] {
    for (size_t i = 0; i < packed.size(); i++) {
      z_stream z{};
      if (inflateInit2(&z, -15) != Z_OK) Fail("inflateInit2");
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed[i].data()));
      z.avail_in = static_cast<uInt>(packed[i].size());
      z.next_out = reinterpret_cast<Bytef*>(&out[0]);
      z.avail_out = static_cast<uInt>(out.size());
      const int r = inflate(&z, Z_FINISH);
      const uLong got = z.total_out;
      inflateEnd(&z);
      if (r != Z_STREAM_END ||
          crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(got)) != crcs[i])
        Fail("zlib result");
    }
  };
  ldf();
  zl();
  EngineTest(path);
  std::vector<double> m = Medians({[&] { zl(); }, [&] { ldf(); }, [&] { EngineTest(path); }});
  const double tz = m[0], tl = m[1], te = m[2];
  libdeflate_free_decompressor(dec);
  Discard(path);
  printf("## Many small members: MB/s of output (decode + CRC-32), median of %d\n\n", g_reps);
  PrintMachine();
  printf("| members | MB | ratio | zlib | libdeflate | engine | engine/zlib | engine/libdeflate |\n");
  printf("|---|---|---|---|---|---|---|---|\n");
  printf("| %zu | %.1f | %.2f | %.0f | %.0f | %.0f | %.2f | %.2f |\n\n", files.size(), bytes / 1e6,
         static_cast<double>(packed_bytes) / bytes, MBps(bytes, tz), MBps(bytes, tl),
         MBps(bytes, te), tz / te, tl / te);
  fflush(stdout);
}

// The textbook loop: one dependent table step per byte.
uint32_t ByteTableCrc(const unsigned char* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  while (n--) c = crc_32_tab[(c ^ *p++) & 0xff] ^ (c >> 8);
  return ~c;
}

void CrcTable(const std::string& data) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  // The engine sees its output in 2,048-byte blocks; the peers get the same blocks.
  const size_t kBlock = OUTBUFSIZ;
  auto engine = [&] {
    crc32val = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i += kBlock)
      UpdateCRC(p + i, static_cast<int>(std::min(kBlock, n - i)));
    return ~crc32val;
  };
  auto zlib = [&] {
    uLong c = crc32(0, nullptr, 0);
    for (size_t i = 0; i < n; i += kBlock)
      c = crc32(c, p + i, static_cast<uInt>(std::min(kBlock, n - i)));
    return static_cast<uint32_t>(c);
  };
  auto ldf = [&] {
    uint32_t c = 0;
    for (size_t i = 0; i < n; i += kBlock) c = libdeflate_crc32(c, p + i, std::min(kBlock, n - i));
    return c;
  };
  const uint32_t want = zlib();
  if (engine() != want || ldf() != want || ByteTableCrc(p, n) != want) Fail("CRC results differ");
  volatile uint32_t sink = 0;
  std::vector<double> m = Medians({[&] { sink = engine(); }, [&] { sink = zlib(); },
                                   [&] { sink = ldf(); }, [&] { sink = ByteTableCrc(p, n); }});
  const double te = m[0], tz = m[1], tl = m[2], tb = m[3];
  (void)sink;
  printf("## CRC-32: MB/s over %.1f MB in 2,048-byte blocks, median of %d\n\n", n / 1e6, g_reps);
  PrintMachine();
  printf("| byte table | zlib | libdeflate | engine | engine/zlib | engine/libdeflate |\n");
  printf("|---|---|---|---|---|---|\n");
  printf("| %.0f | %.0f | %.0f | %.0f | %.2f | %.2f |\n\n", MBps(n, tb), MBps(n, tz), MBps(n, tl),
         MBps(n, te), tz / te, tl / te);
}

// Stored members: the engine's copy and CRC beside copying the bytes and zlib's crc32 over them.
void StoredTable(const std::string& data) {
  std::string zip = WriteMember("stored", data, data, 0, 0);
  std::string out(data.size(), '\0');
  EngineTest(zip);
  volatile uint32_t sink = 0;
  std::vector<double> m = Medians({[&] { EngineTest(zip); },
                                   [&] {
                                     memcpy(&out[0], data.data(), data.size());
                                     sink = static_cast<uint32_t>(crc32(
                                         0, reinterpret_cast<const Bytef*>(out.data()),
                                         static_cast<uInt>(out.size())));
                                   }});
  (void)sink;
  Discard(zip);
  printf("## Stored: MB/s of a stored member tested (copy + CRC-32), median of %d\n\n", g_reps);
  PrintMachine();
  printf("| MB | memcpy + zlib crc32 | engine | engine/(memcpy + zlib) |\n");
  printf("|---|---|---|---|\n");
  printf("| %.1f | %.0f | %.0f | %.2f |\n\n", data.size() / 1e6, MBps(data.size(), m[1]),
         MBps(data.size(), m[0]), m[1] / m[0]);
}

void ExplodeTable(const std::string& text, const std::string& bin) {
  printf("## Explode: MB/s of output (decode + CRC-32), median of %d\n\n", g_reps);
  PrintMachine();
  printf("| input | variant | MB | ratio | engine | engine, s per MB |\n");
  printf("|---|---|---|---|---|---|\n");
  struct Variant {
    const char* name;
    bool lit;
    bool big;
  };
  const Variant variants[] = {{"literal tree, 8 KiB", true, true},
                              {"no literal tree, 4 KiB", false, false}};
  // Two sizes of the same input: equal MB/s shows the cost is linear in the member's size.
  const size_t sizes[] = {1u << 20, 4u << 20};
  for (const auto& input : {std::make_pair("text", &text), std::make_pair("binaries", &bin)}) {
    for (const Variant& v : variants) {
      for (size_t size : sizes) {
        std::string data = input.second->substr(0, size);
        mxtest::ImplodeOptions o;
        o.literal_tree = v.lit;
        o.big_dictionary = v.big;
        std::string packed = mxtest::Implode(data, o);
        std::string zip = WriteMember(std::string("implode-") + input.first, data, packed, 6,
                                      mxtest::ImplodeFlags(o));
        EngineTest(zip);
        double te = Median([&] { EngineTest(zip); });
        Discard(zip);
        printf("| %s | %s | %.1f | %.2f | %.0f | %.4f |\n", input.first, v.name, data.size() / 1e6,
               static_cast<double>(packed.size()) / data.size(), MBps(data.size(), te),
               te / (data.size() / 1e6));
        fflush(stdout);
      }
    }
  }
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 32;
  size_t members = 12000;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) {
      mib = strtoul(argv[++i], nullptr, 10);
    } else if (a == "--reps" && i + 1 < argc) {
      g_reps = atoi(argv[++i]);
    } else if (a == "--members" && i + 1 < argc) {
      members = strtoul(argv[++i], nullptr, 10);
    } else if (a == "--work" && i + 1 < argc) {
      g_work = argv[++i];
    } else if (a == "--keep") {
      g_keep = true;
    } else {
      fprintf(stderr, "usage: mx_bench [--mib N] [--reps N] [--members N] [--work DIR [--keep]]\n");
      return 2;
    }
  }
  if (mib == 0 || g_reps < 1) Fail("--mib and --reps must be at least 1");
  if (g_keep && g_work.empty()) Fail("--keep needs --work");
  std::unique_ptr<mxtest::TempDir> own_work;
  if (g_work.empty()) {
    own_work.reset(new mxtest::TempDir);
    g_work = own_work->path();
  }

  g_machine = "CPU: " + mxbench::CpuModel() + "; " + std::to_string(8 * sizeof(void*)) +
              "-bit build, libdeflate " LIBDEFLATE_VERSION_STRING ", zlib " ZLIB_VERSION;

  std::vector<Corpus> corpora;
  corpora.push_back({"text", mxbench::GeneratedText(mib << 20, 1), {1, 6, 9}});
  corpora.push_back({"binaries", mxbench::MachineBinaries(mib << 20), {1, 6, 9}});
  corpora.push_back({"random", mxbench::RandomBytes(mib << 18, 2), {6}});
  if (corpora[1].data.size() < (1u << 20)) Fail("found too few binaries on this machine");

  std::string all;
  for (const Corpus& c : corpora) all += c.data;
  CrcTable(all);
  InflateTable(corpora);
  if (members != 0) ManyMembersTable(members);
  StoredTable(corpora[1].data);
  ExplodeTable(corpora[0].data, corpora[1].data);

  return 0;
}
