// Hostile input through the built programs: archives that try to write outside the extraction
// directory, decompression bombs and endless streams, cut and damaged archives, and containers
// with broken directories or volumes. What must hold in every case: the program ends (bounded in
// time and memory), nothing appears outside the target directory, and a member whose bytes
// differ from the original is never reported as a success.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bit_writer.h"
#include "tests/support/implode_encoder.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"

// Under AddressSanitizer the programs keep freed blocks in quarantine and carry shadow memory,
// so peak memory says nothing about the engine there.
#if defined(__SANITIZE_ADDRESS__)
#define MX_HOSTILE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MX_HOSTILE_ASAN 1
#endif
#endif
#ifdef MX_HOSTILE_ASAN
const long kMaxRssKib = 1024 * 1024;
#else
const long kMaxRssKib = 32 * 1024;
#endif

namespace {

using mxtest::Exists;
using mxtest::MakeDirs;
using mxtest::ProcessOptions;
using mxtest::ProcessResult;
using mxtest::ReadFile;
using mxtest::RemoveTree;
using mxtest::TempDir;
using mxtest::WriteFile;
using mxtest::ZipArchive;

using mxtest::Physical;

// Every entry below dir, as "name" or "dir/name", with "@" after a link and "/" after a
// directory; sorted.
void Walk(const std::string& dir, const std::string& prefix, std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      out->push_back(prefix + name + "@");
    } else if (S_ISDIR(st.st_mode)) {
      out->push_back(prefix + name + "/");
      Walk(path, prefix + name + "/", out);
    } else {
      out->push_back(prefix + name);
    }
  }
  closedir(d);
  std::sort(out->begin(), out->end());
}
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  Walk(dir, "", &out);
  return out;
}

// A run with its time and peak memory, measured on the child alone.
struct Measured {
  ProcessResult r;
  double seconds = 0;
  long max_rss_kib = 0;
};

// Runs argv in cwd with standard input from /dev/null; killed after `limit` seconds.
Measured RunMeasured(const std::vector<std::string>& argv, const std::string& cwd, int limit = 60) {
  Measured m;
  std::string out_path = cwd + "/.stdout", err_path = cwd + "/.stderr";
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  std::memset(&ru, 0, sizeof ru);
  for (;;) {
    pid_t got = wait4(pid, &status, WNOHANG, &ru);
    if (got == pid) break;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(limit)) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &ru);
      m.r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.max_rss_kib = ru.ru_maxrss;
  m.r.exited = WIFEXITED(status);
  m.r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  m.r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  m.r.out = ReadFile(out_path);
  m.r.err = ReadFile(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return m;
}

// The engine's result as mxunzip names it last ("mxunzip: ARCHIVE: result N, meaning"), or -1.
int EngineResult(const ProcessResult& r) {
  size_t at = r.err.rfind(": result ");
  if (at == std::string::npos || r.err.rfind("mxunzip: ", at) == std::string::npos) {
    return r.status == 0 ? 0 : -1;
  }
  return std::atoi(r.err.c_str() + at + 9);
}

// A scratch area: root/out is the extraction directory, root/outside a directory that must stay
// empty, root/a.zip the archive.
class HostileE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Physical(t_.path());
    out_ = root_ + "/out";
    outside_ = root_ + "/outside";
    MakeDirs(out_);
    MakeDirs(outside_);
  }
  // Extracts `zip` into a fresh out/ with the given option letters.
  ProcessResult Unzip(const std::string& zip_bytes, const std::string& options = "o") {
    RemoveTree(out_);
    MakeDirs(out_);
    WriteFile(root_ + "/a.zip", zip_bytes);
    ProcessOptions o;
    o.path = mxtest::BinPath("mxunzip");
    o.argv = {"mxunzip", "--options=" + options, root_ + "/a.zip"};
    o.cwd = out_;
    o.stdin_bytes = std::string();
    o.timeout_seconds = 30;
    return RunProcess(o);
  }
  // Nothing in outside/, and at the top only what the test put there.
  void ExpectNothingOutside(const std::string& what,
                            const std::vector<std::string>& top_expected = {"a.zip", "out/", "outside/"}) {
    EXPECT_EQ(Tree(outside_), std::vector<std::string>()) << what;
    std::vector<std::string> top;
    for (const std::string& p : Tree(root_)) {
      const size_t slash = p.find('/');
      if (slash == std::string::npos || slash == p.size() - 1) top.push_back(p);
    }
    EXPECT_EQ(top, top_expected) << what;
  }

  TempDir t_;
  std::string root_, out_, outside_;
};

// ---- zip slip ----

TEST_F(HostileE2E, MembersThatReachOutsideTheExtractionDirectory) {
  struct Member {
    std::string name;
    std::string data;
    uint32_t mode;
  };
  const std::string abs = root_ + "/outside";
  struct Case {
    const char* what;
    std::vector<Member> members;
    int result;                       // the engine's result for the archive
    std::vector<std::string> tree;    // what out/ holds afterwards
  } cases[] = {
      {"parent", {{"../x", "1", 0100644}}, 2, {}},
      {"parent inside", {{"a/../../x", "1", 0100644}}, 2, {}},  // refused whole: not even "a" is made
      {"absolute", {{abs + "/x", "1", 0100644}}, 2, {}},
      {"backslashes", {{"..\\x", "1", 0100644}, {"a\\..\\..\\x", "1", 0100644}}, 2, {}},
      {"through an absolute link",
       {{"lnk", abs, 0120777}, {"lnk/x", "through", 0100644}}, 2, {"lnk@"}},
      {"through a relative link",
       {{"up", "../outside", 0120777}, {"up/x", "through", 0100644}}, 2, {"up@"}},
      {"link then directory through it",
       {{"lnk", abs, 0120777}, {"lnk/", "", 040755}, {"lnk/sub/x", "x", 0100644}}, 2, {"lnk@"}},
      {"dangling link, then a file of its name",
       {{"d", abs + "/new", 0120777}, {"d", "file", 0100644}}, 0, {"d"}},
      {"control bytes are dropped", {{"a\x01\x1f" "b\x7f", "c", 0100644}}, 0, {"ab"}},
      {"a name of 0xFF only", {{"\xff", "f", 0100644}}, 2, {}},
      {"0xFF dropped from a name", {{"z\xff" "z", "f", 0100644}}, 0, {"zz"}},
  };
  for (const Case& c : cases) {
    ZipArchive zip;
    for (const Member& m : c.members) zip.Add(m.name, m.data).UnixMode(m.mode);
    ProcessResult r = Unzip(mxtest::BuildZip(zip));
    ASSERT_TRUE(r.exited) << c.what;
    EXPECT_EQ(EngineResult(r), c.result) << c.what << "\n" << r.err;
    EXPECT_EQ(Tree(out_), c.tree) << c.what;
    ExpectNothingOutside(c.what);
  }
  // The file through the dangling link went to out/, not to its target.
  EXPECT_FALSE(Exists(outside_ + "/new"));
}

// ---- bombs and endless streams ----

// A fixed-Huffman deflate block (final when `last`) of one literal 0 followed by `matches`
// copies of 258 bytes at distance 1: 13 bits of input for every 258 bytes of output.
std::string DistanceOneBomb(size_t matches) {
  mxtest::BitWriter w;
  w.put_bits(1, 1);  // BFINAL
  w.put_bits(1, 2);  // BTYPE 01: fixed codes
  w.put_code(0x30, 8);  // literal 0 (codes 0x30.. for literals 0..143, 8 bits)
  for (size_t i = 0; i < matches; ++i) {
    w.put_code(0xc5, 8);  // symbol 285: length 258 (codes 0xc0.. for 280..287, 8 bits)
    w.put_code(0, 5);     // distance code 0: distance 1
  }
  w.put_code(0, 7);  // end of block (symbol 256: seven zero bits)
  return w.bytes();
}

// Non-final fixed blocks that hold only their end code, back to back, without a last block.
std::string NeverEndingBlocks(size_t blocks) {
  mxtest::BitWriter w;
  for (size_t i = 0; i < blocks; ++i) {
    w.put_bits(0, 1);
    w.put_bits(1, 2);
    w.put_code(0, 7);
  }
  return w.bytes();
}

uint32_t ZerosCrc(uint64_t n) {
  std::vector<unsigned char> zeros(1 << 20, 0);
  uLong crc = crc32(0L, Z_NULL, 0);
  while (n > 0) {
    uInt step = static_cast<uInt>(std::min<uint64_t>(n, zeros.size()));
    crc = crc32(crc, zeros.data(), step);
    n -= step;
  }
  return static_cast<uint32_t>(crc);
}

TEST_F(HostileE2E, BombsAndEndlessStreamsEndInBoundedTimeAndMemory) {
  // A stated size is only a claim: the data decides what is written, and its CRC whether that
  // is a success.
  const int kFailure = -1, kAny = -2;
  const size_t matches = 1300000;  // about 335 MB of output from 2 MB
  const uint64_t bomb_size = 1 + uint64_t{258} * matches;
  struct Case {
    const char* what;
    std::function<void(ZipArchive*)> make;
    std::string options;
    int result;  // kFailure: any failure; kAny: whatever the data says
  } cases[] = {
      {"a stored member claiming 4 GiB",
       [](ZipArchive* z) {
         z->Add("big", std::string(100, 'x')).unpacked_size = 0xFFFFFFFFu;
       },
       "o", kAny},
      {"a deflated member claiming 4 GiB",
       [](ZipArchive* z) {
         auto& m = z->Add("big", std::string(5000, 'y'));
         m.method = 8;
         m.unpacked_size = 0xFFFFFFFFu;
       },
       "o", kAny},
      {"a deflate stream without a last block",
       [](ZipArchive* z) {
         auto& m = z->Add("loop", "");
         m.method = 8;
         m.packed = NeverEndingBlocks(400000);
       },
       "o", kFailure},
      {"distance-1 matches, tested",
       [&](ZipArchive* z) {
         auto& m = z->Add("zeros", "");
         m.method = 8;
         m.packed = DistanceOneBomb(matches);
         m.unpacked_size = static_cast<uint32_t>(bomb_size);
         m.crc = ZerosCrc(bomb_size);
       },
       "t", 0},
      {"an imploded member claiming 2^32-1 bytes",
       [](ZipArchive* z) {
         mxtest::ImplodeOptions io;
         auto& m = z->Add("imp", "");
         m.method = 6;
         m.flags = mxtest::ImplodeFlags(io);
         m.packed = mxtest::Implode("a little data, a little data", io);
         m.unpacked_size = 0xFFFFFFFFu;
       },
       // Past its data the stream repeats its last byte; decoding gives up once far beyond the
       // data, so no 4 GiB file is written, and the CRC reports the member.
       "o", kFailure},
      {"an imploded member claiming 2^32-1 bytes from 2 GiB of data the archive does not hold",
       [](ZipArchive* z) {
         mxtest::ImplodeOptions io;
         auto& m = z->Add("imp", "");
         m.method = 6;
         m.flags = mxtest::ImplodeFlags(io);
         m.packed = mxtest::Implode("a little data, a little data", io);
         m.packed_size = 0x7FFFFFFFu;  // the archive ends long before
         m.unpacked_size = 0xFFFFFFFFu;
       },
       "o", kFailure},
  };
  for (const Case& c : cases) {
    RemoveTree(out_);
    MakeDirs(out_);
    ZipArchive zip;
    c.make(&zip);
    WriteFile(root_ + "/a.zip", mxtest::BuildZip(zip));
    Measured m = RunMeasured({mxtest::BinPath("mxunzip"), "--options=" + c.options, root_ + "/a.zip"},
                             out_);
    ASSERT_FALSE(m.r.timed_out) << c.what;
    ASSERT_TRUE(m.r.exited) << c.what << " signal " << m.r.signal;
    if (c.result == kFailure) {
      EXPECT_NE(EngineResult(m.r), 0) << c.what << "\n" << m.r.err;
    } else if (c.result != kAny) {
      EXPECT_EQ(EngineResult(m.r), c.result) << c.what << "\n" << m.r.err;
    }
    // The engine's buffers are a few KiB; nothing may grow with the member.
    EXPECT_LT(m.max_rss_kib, kMaxRssKib) << c.what;
    // What was written stays within what the archive could honestly give.
    for (const std::string& f : Tree(out_)) {
      struct stat st;
      ASSERT_EQ(lstat((out_ + "/" + f).c_str(), &st), 0);
      EXPECT_LE(static_cast<uint64_t>(st.st_size), uint64_t{32} << 20) << c.what << " " << f;
    }
    ExpectNothingOutside(c.what);
  }
}

// ---- truncation and bit flips ----

struct SampleMember {
  std::string name, data;
};

std::vector<SampleMember> SampleMembers() {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
  return {{"stored.txt", "stored member\n"}, {"dir/deflated.txt", text}, {"imploded.bin", text.substr(0, 900)}};
}

std::string SampleArchive() {
  ZipArchive zip;
  std::vector<SampleMember> ms = SampleMembers();
  zip.Add(ms[0].name, ms[0].data);
  zip.Add(ms[1].name, ms[1].data).method = 8;
  mxtest::ImplodeOptions io;
  auto& m = zip.Add(ms[2].name, ms[2].data);
  m.method = 6;
  m.flags = mxtest::ImplodeFlags(io);
  m.packed = mxtest::Implode(ms[2].data, io);
  return mxtest::BuildZip(zip);
}

// After a run on a damaged archive: a success (result 0) must have written every member that it
// wrote under an original name with the original bytes.
void ExpectNoFalseSuccess(const ProcessResult& r, const std::string& out, const std::string& what) {
  ASSERT_TRUE(r.exited) << what << " signal " << r.signal;
  ASSERT_FALSE(r.timed_out) << what;
  if (EngineResult(r) != 0) return;
  for (const SampleMember& m : SampleMembers()) {
    std::string path = out + "/" + m.name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    EXPECT_TRUE(ReadFile(path) == m.data) << what << ": " << m.name << " differs yet the result is 0";
  }
}

TEST_F(HostileE2E, EveryPrefixOfAnArchive) {
  const std::string zip = SampleArchive();
  {
    ProcessResult r = Unzip(zip);
    ASSERT_EQ(EngineResult(r), 0) << r.err;
  }
  for (size_t n = 0; n < zip.size(); ++n) {
    ProcessResult r = Unzip(zip.substr(0, n));
    const std::string what = "prefix " + std::to_string(n);
    // Without the end record nothing is an archive; a cut anywhere else loses members or data.
    EXPECT_NE(EngineResult(r), 0) << what;
    ExpectNoFalseSuccess(r, out_, what);
    ExpectNothingOutside(what);
    if (HasFailure()) break;
  }
}

TEST_F(HostileE2E, SingleByteFlipsInAnArchive) {
  const std::string zip = SampleArchive();
  uint32_t x = 12345;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
  int successes = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string bad = zip;
    size_t at = next() % bad.size();
    bad[at] = static_cast<char>(bad[at] ^ (1 + next() % 255));
    ProcessResult r = Unzip(bad);
    const std::string what = "flip at " + std::to_string(at);
    ExpectNoFalseSuccess(r, out_, what);
    if (EngineResult(r) == 0) ++successes;
    if (HasFailure()) break;
  }
  // Flips in times, attributes or padding do not matter: some runs still succeed.
  EXPECT_GT(successes, 0);
}

// ---- containers ----

std::string Marker() { return std::string("BIGF") + "ILE:"; }

void PutU32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

struct Entry {
  uint32_t offset, size;
  std::string name;  // written with a NUL unless `no_nul`
  bool no_nul = false;
};

class HostileContainerE2E : public HostileE2E {
 protected:
  void SetUp() override {
    HostileE2E::SetUp();
    program_ = ReadFile(mxtest::BinPath("setup"));
  }
  // The start-up program with its marker patched to D = its size, then the directory and data.
  std::string Container(uint32_t lead, uint32_t count, const std::vector<Entry>& entries,
                        const std::string& data) const {
    std::string out = program_;
    size_t at = out.find(Marker() + "patchpatchpatch");
    EXPECT_NE(at, std::string::npos);
    std::string digits = std::to_string(out.size());
    out.replace(at + 8, digits.size() + 1, digits + std::string(1, '\0'));
    PutU32(&out, lead);
    PutU32(&out, count);
    for (const Entry& e : entries) {
      PutU32(&out, e.offset);
      PutU32(&out, e.size);
      out += e.name;
      if (!e.no_nul) out.push_back('\0');
    }
    return out + data;
  }
  // Runs `file` (written as root/prog/name) with -extract into out/.
  Measured Extract(const std::string& name = "setup") {
    RemoveTree(out_);
    MakeDirs(out_);
    return RunMeasured({root_ + "/prog/" + name, "-rsp1", "-extract", out_}, root_ + "/prog");
  }
  void WriteProgram(const std::string& bytes, const std::string& name = "setup") {
    MakeDirs(root_ + "/prog");
    WriteFile(root_ + "/prog/" + name, bytes, 0755);
  }
  void ExpectNothingOutsideContainer(const std::string& what) {
    ExpectNothingOutside(what, {"out/", "outside/", "prog/"});
  }
  std::string program_;
};

TEST_F(HostileContainerE2E, BrokenDirectories) {
  const std::string data = "setup-bytesAAAABBBB";
  struct Case {
    const char* what;
    uint32_t lead, count;
    std::vector<Entry> entries;
    int status;
    std::vector<std::string> tree;
  } cases[] = {
      {"sound", 1, 2, {{0, 11, "setup"}, {11, 8, "ab"}}, 0, {"ab", "setup"}},
      {"a lead word other than 1 is not looked at", 7, 2, {{0, 11, "setup"}, {11, 8, "ab"}}, 0,
       {"ab", "setup"}},
      {"no entries", 1, 0, {}, 255, {}},
      {"more entries than the record holds", 1, 10001, {{0, 11, "setup"}}, 255, {}},
      {"a count past the entries there are", 1, 40, {{0, 11, "setup"}, {11, 8, "ab"}}, 255, {}},
      {"a name without its NUL", 1, 1, {{0, 11, "setup", true}}, 255, {}},
      {"a name that climbs", 1, 2, {{0, 11, "setup"}, {11, 8, "../outside/x"}}, 255, {}},
      {"a name that is a path", 1, 2, {{0, 11, "setup"}, {11, 8, "a/b"}}, 255, {}},
      {"an empty name", 1, 2, {{0, 11, "setup"}, {11, 8, ""}}, 255, {}},
      {"a name of 255 bytes", 1, 1, {{0, 11, std::string(255, 'n')}}, 255, {}},
      // The last entry sets the volume count; an earlier one said to lie far beyond the only
      // volume must not be read from some other place of the same file.
      // It is reported and the run ends with 1.
      {"an offset past the end", 1, 2, {{0x7FFFFFF0u, 11, "far"}, {11, 8, "ab"}}, 1, {"ab"}},
      // An earlier entry running past the end of the only volume must not wrap around to its
      // start again (that would copy the program over and over, up to 4 GiB).
      {"a size past the end", 1, 2, {{0, 0xFFFFFF00u, "huge"}, {11, 8, "ab"}}, 1, {"ab", "huge"}},
  };
  for (const Case& c : cases) {
    WriteProgram(Container(c.lead, c.count, c.entries, data));
    Measured m = Extract();
    ASSERT_FALSE(m.r.timed_out) << c.what;
    ASSERT_TRUE(m.r.exited) << c.what << " signal " << m.r.signal;
    EXPECT_EQ(m.r.status, c.status) << c.what << "\n" << m.r.err;
    if (c.status == 255) {
      EXPECT_NE(m.r.err.find("cannot open archivefile"), std::string::npos) << c.what << m.r.err;
    }
    std::vector<std::string> tree = Tree(out_);
    EXPECT_EQ(tree, c.tree) << c.what;
    if (Exists(out_ + "/ab")) {
      EXPECT_EQ(ReadFile(out_ + "/ab"), "AAAABBBB") << c.what;
    }
    if (Exists(out_ + "/huge")) {
      // Only what the file holds after the member's start: the copy stops at the end.
      EXPECT_LE(ReadFile(out_ + "/huge").size(), data.size()) << c.what;
    }
    ExpectNothingOutsideContainer(c.what);
  }
}

TEST_F(HostileContainerE2E, BrokenVolumes) {
  // Three volumes of V bytes each: the program with its directory fills volume 0 up to V, and the
  // member "big" runs from volume 0 through volume 1 into volume 2.
  const std::string head = Container(1, 2, {{0, 5, "setup"}, {5, 0, "big"}}, "");
  const uint32_t v = static_cast<uint32_t>(head.size() + 1000);
  std::string big;
  for (uint32_t i = 0; big.size() < 2 * v; ++i) big += std::to_string(i) + ",";
  std::string stream = Container(1, 2, {{0, 5, "setup"}, {5, static_cast<uint32_t>(big.size()), "big"}},
                                 "SETUP" + big);
  ASSERT_EQ(stream.size() > 2 * v, true);
  auto volumes = [&] {
    RemoveTree(root_ + "/prog");
    for (uint32_t k = 0; k * v < stream.size(); ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "setup-%03u.bin", k);
      WriteProgram(stream.substr(k * v, v), name);
    }
  };
  struct Case {
    const char* what;
    std::function<void()> damage;
    int status;
    const char* message;
    bool big_whole;
  } cases[] = {
      {"sound", [] {}, 0, "", true},
      {"the last volume missing", [&] { unlink((root_ + "/prog/setup-002.bin").c_str()); }, 255,
       "file not found '", false},
      // Something that is no file at a volume's name is no volume: a directory would fail only
      // in the middle of the copy, a named pipe would block the run.
      {"a directory for a volume",
       [&] {
         unlink((root_ + "/prog/setup-001.bin").c_str());
         MakeDirs(root_ + "/prog/setup-001.bin");
       },
       255, "file not found '", false},
      {"a named pipe for a volume",
       [&] {
         unlink((root_ + "/prog/setup-001.bin").c_str());
         mkfifo((root_ + "/prog/setup-001.bin").c_str(), 0644);
       },
       255, "file not found '", false},
      // Volume 1 cut short: the copy must not splice volume 2's bytes in at the wrong place.
      {"a volume shorter than the first",
       [&] { WriteProgram(stream.substr(v, v / 2), "setup-001.bin"); }, 1, "could not write big\n",
       false},
  };
  for (const Case& c : cases) {
    volumes();
    c.damage();
    Measured m = Extract("setup-000.bin");
    ASSERT_FALSE(m.r.timed_out) << c.what;
    ASSERT_TRUE(m.r.exited) << c.what;
    EXPECT_EQ(m.r.status, c.status) << c.what << "\n" << m.r.err;
    EXPECT_NE(m.r.err.find(c.message), std::string::npos) << c.what << "\n" << m.r.err;
    if (c.big_whole) {
      EXPECT_TRUE(ReadFile(out_ + "/big") == big) << c.what;
    } else if (Exists(out_ + "/big")) {
      // A partial copy may stay, but only as a true prefix of the member, never spliced.
      std::string got = ReadFile(out_ + "/big");
      EXPECT_LT(got.size(), big.size()) << c.what;
      EXPECT_TRUE(big.compare(0, got.size(), got) == 0) << c.what;
    }
    ExpectNothingOutsideContainer(c.what);
  }
}

TEST_F(HostileContainerE2E, EveryPrefixAndFlipsOfTheContainerPart) {
  const std::string data = "setup-bytesAAAABBBB";
  const std::string sound = Container(1, 2, {{0, 11, "setup"}, {11, 8, "ab"}}, data);
  const size_t d = program_.size();
  uint32_t x = 777;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
  std::vector<std::pair<std::string, std::string>> runs;
  for (size_t n = d; n < sound.size(); ++n) runs.push_back({"prefix " + std::to_string(n), sound.substr(0, n)});
  for (int i = 0; i < 200; ++i) {
    std::string bad = sound;
    size_t at = d + next() % (sound.size() - d);
    bad[at] = static_cast<char>(bad[at] ^ (1 + next() % 255));
    runs.push_back({"flip at " + std::to_string(at), bad});
  }
  for (const auto& run : runs) {
    WriteProgram(run.second);
    Measured m = Extract();
    ASSERT_FALSE(m.r.timed_out) << run.first;
    ASSERT_TRUE(m.r.exited) << run.first << " signal " << m.r.signal;
    // A short file counts as the first of several volumes, the others missing: a clear failure.
    if (run.first.rfind("prefix", 0) == 0) {
      EXPECT_EQ(m.r.status, 255) << run.first;
    }
    EXPECT_TRUE(m.r.status == 0 || m.r.status == 1 || m.r.status == 255) << run.first;
    ExpectNothingOutsideContainer(run.first);
    if (HasFailure()) break;
  }
}

}  // namespace
