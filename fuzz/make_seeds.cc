// Writes the seed corpus of every fuzz harness: one directory per harness under the directory
// given on the command line, a few small sound and hostile inputs in each. The archives come
// from the test ZIP writer and implode encoder, the deflate streams from zlib.
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "progress/icon.h"
#include "tests/support/implode_encoder.h"
#include "tests/support/zip_writer.h"

namespace {

// Set once in main before the seed functions run; Seed builds each path from it.
std::string gRoot;

// Writes bytes to gRoot/harness/name, replacing an older file. The result of mkdir is ignored
// because the directory exists from the second seed of a harness on; a directory that really could
// not be made shows up when fopen fails. fclose is checked too, since buffered bytes may reach the
// disk only there. The first failure ends the program with status 1.
void Seed(const std::string& harness, const std::string& name, const std::string& bytes) {
  std::string dir = gRoot + "/" + harness;
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// Builds n bytes of repeatable text: the same seed gives the same bytes, and with only 50
// different words the compressors find plenty of matches. Seed 1 gives x = 0x41C67EA6, whose upper
// half 16838 % 50 is 38 and whose bit 3 is clear, so the text starts with "word38\n".
std::string Text(size_t n, unsigned seed) {
  std::string out;
  uint32_t x = seed;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    out += "word" + std::to_string((x >> 16) % 50) + ((x & 8) ? " " : "\n");
  }
  // The loop stops at or past n, so the last word may be cut here.
  out.resize(n);
  return out;
}

std::string RawDeflate(const std::string& data, int level, int strategy) {
  z_stream z{};
  // Negative window bits give a bare deflate stream without zlib header or checksum, the form that
  // ZIP method 8 stores.
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
  // deflateBound covers the worst case, so a single deflate call with Z_FINISH completes the
  // stream; total_out then trims the spare bytes.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Appends the low `bytes` bytes of v, lowest first, and drops the rest: 4000 in 3 bytes becomes A0
// 0F 00.
void Le(std::string* s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

// The four combinations of the first two options. The index names the seeds in both ArchiveSeeds
// and BlockSeeds, so reordering the table changes what implode0 to implode3 and variant0 to
// variant3 hold.
const mxtest::ImplodeOptions kImplode[] = {
    {true, true, {}, {}, {}}, {true, false, {}, {}, {}}, {false, true, {}, {}, {}}, {false, false, {}, {}, {}}};

void ArchiveSeeds() {
  std::vector<std::pair<std::string, mxtest::ZipArchive>> zips;
  {
    mxtest::ZipArchive z;
    z.Add("a.txt", "hello\n");
    z.Add("dir/", "").UnixMode(040755);
    z.Add("dir/b.txt", Text(3000, 1)).method = 8;
    zips.push_back({"sound", z});
  }
  for (int v = 0; v < 4; ++v) {
    mxtest::ZipArchive z;
    std::string data = Text(2000, 10 + v);
    auto& m = z.Add("imploded" + std::to_string(v), data);
    m.method = 6;
    // Flags and packed data must come from the same options, because a reader learns the implode
    // variant from the member's flags.
    m.flags = mxtest::ImplodeFlags(kImplode[v]);
    m.packed = mxtest::Implode(data, kImplode[v]);
    zips.push_back({"implode" + std::to_string(v), z});
  }
  {
    mxtest::ZipArchive z;
    z.Add("described.txt", Text(500, 3)).data_descriptor = true;
    z.Add("README.TXT", "dos name").host = mxtest::kHostMsDos;
    z.comment = "archive comment";
    z.junk_front = "junk in front of the archive";
    zips.push_back({"descriptor-dos-junk", z});
  }
  {
    mxtest::ZipArchive z;
    // Mode 0120777 marks a symbolic link, and the member's data is the link's target.
    z.Add("link", "a.txt").UnixMode(0120777);
    z.Add("a.txt", "target");
    z.Add("exec", "#!/bin/sh\n").UnixMode(0100755);
    zips.push_back({"link", z});
  }
  {
    mxtest::ZipArchive z;
    z.Add("../outside/x", "1");
    z.Add("a/../../outside/y", "2");
    z.Add("/tmp/absolute", "3");
    z.Add("..\\outside\\z", "4");
    z.Add("a[1].txt;2", "5");
    z.Add(std::string("ctl\x01\xff") + "name", "6");
    zips.push_back({"climbing-names", z});
  }
  {
    mxtest::ZipArchive z;
    // The link comes before the member whose path runs through it, so extracting in order meets
    // the link first. The two members named "d" do the same with a link and then a file of one
    // name.
    z.Add("up", "../outside").UnixMode(0120777);
    z.Add("up/through", "7");
    z.Add("d", "../outside/new").UnixMode(0120777);
    z.Add("d", "file");
    zips.push_back({"links-outward", z});
  }
  {
    mxtest::ZipArchive z;
    z.Add("big", std::string(100, 'x')).unpacked_size = 0xFFFFFFFFu;
    auto& m = z.Add("stored-bad-crc", "data");
    m.crc = 1;
    zips.push_back({"size-and-crc-lies", z});
  }
  {
    // Regression: a compressed size of 2 GiB or more once made the input count wrap.
    mxtest::ZipArchive z;
    auto& m = z.Add("huge-csize", Text(3000, 4));
    m.method = 8;
    // 0x80000000 is the first size that turns negative in a signed 32-bit integer; 0xFFFFFFFF
    // below becomes -1.
    m.packed_size = 0x80000000u;
    auto& n = z.Add("huge-csize-stored", "stored");
    n.packed_size = 0xFFFFFFFFu;
    zips.push_back({"csize-2gib", z});
  }
  for (const auto& z : zips) {
    // The three archive harnesses get identical bytes, so each archive is built once.
    std::string bytes = mxtest::BuildZip(z.second);
    for (const char* h : {"unzip_test", "unzip_extract", "enum"}) Seed(h, z.first, bytes);
  }
}

void BlockSeeds() {
  std::string data = Text(4000, 5);
  // The checksum covers the unpacked text and therefore serves both the stored and the deflated
  // block.
  uint32_t crc = mxtest::Crc32(data);
  for (int method : {0, 8}) {
    std::string b;
    Le(&b, static_cast<uint32_t>(data.size()), 3);
    Le(&b, static_cast<uint32_t>(method), 2);
    Le(&b, crc, 4);
    b += method == 0 ? data : RawDeflate(data, 6, Z_DEFAULT_STRATEGY);
    Seed("memextract", "method" + std::to_string(method), b);
  }
  // The length is given because the literal holds zero bytes and would otherwise end after the
  // first byte. The seed declares size 16 and method 8 and stops where the checksum would begin.
  Seed("memextract", "short", std::string("\x10\0\0\x08\0", 5));

  int n = 0;
  // Sixteen pairs of level and strategy, with texts growing from 2200 to 12700 bytes. Level 0
  // yields stored blocks and Z_FIXED the fixed codes, so different block types occur.
  for (int level : {0, 1, 6, 9}) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE}) {
      ++n;
      Seed("inflate", "zlib" + std::to_string(n), RawDeflate(Text(1500 + 700 * n, n), level, strategy));
    }
  }
  Seed("inflate", "empty", RawDeflate("", 6, Z_DEFAULT_STRATEGY));
  Seed("inflate", "zeros", RawDeflate(std::string(100000, '\0'), 9, Z_DEFAULT_STRATEGY));

  for (int v = 0; v < 4; ++v) {
    std::string text = Text(3000, 20 + v);
    std::string s;
    // An imploded stream does not describe its own variant, so the flags byte goes in front,
    // followed by the unpacked size in 3 bytes.
    s.push_back(static_cast<char>(mxtest::ImplodeFlags(kImplode[v])));
    Le(&s, static_cast<uint32_t>(text.size()), 3);
    s += mxtest::Implode(text, kImplode[v]);
    Seed("explode", "variant" + std::to_string(v), s);
  }
}

// A program part carrying a patched marker, then the container.
std::string Container(const std::vector<std::pair<std::string, std::string>>& members, uint32_t lead) {
  // The literal is split after \x7f because a hex escape would swallow the E as another digit.
  std::string program = "\x7f" "ELF stand-in program part ";
  program += std::string("BIGF") + "ILE:";
  const size_t field = program.size();
  program += std::string("patchpatchpatch") + '\0' + "more program bytes";
  // The number is the length of the program part, which is where the directory begins. The
  // replacement has the same length as what it overwrites, so the number stays true: the part is
  // 69 bytes long, and "69" with its zero byte replaces 3 bytes at offset 35.
  std::string digits = std::to_string(program.size());
  program.replace(field, digits.size() + 1, digits + '\0');
  std::string dir, data;
  Le(&dir, lead, 4);
  Le(&dir, static_cast<uint32_t>(members.size()), 4);
  for (const auto& m : members) {
    // Offsets count from the start of the data area, not of the file. In the "three" seed they are
    // 0, 7 and 307.
    Le(&dir, static_cast<uint32_t>(data.size()), 4);
    Le(&dir, static_cast<uint32_t>(m.second.size()), 4);
    dir += m.first + '\0';
    data += m.second;
  }
  return program + dir + data;
}

void ContainerSeeds() {
  Seed("container", "one", Container({{"setup", "program"}}, 1));
  Seed("container", "three", Container({{"setup", "program"}, {"f0_001", Text(300, 7)}, {"setup.ins", "script\n"}}, 1));
  Seed("container", "lead7", Container({{"setup", "p"}, {"patch.inf", "[Files]\n"}}, 7));
  // The empty member takes no room, so both members have offset 0.
  Seed("container", "empty-member", Container({{"setup", ""}, {"b", "x"}}, 1));
}

void TextSeeds() {
  std::string icon;
  // No newline follows the last line: the xpm harness splits at each newline and would see an
  // extra empty line.
  for (size_t i = 0; i < icon_xpm_lines; ++i) icon += std::string(icon_xpm[i]) + (i + 1 < icon_xpm_lines ? "\n" : "");
  Seed("xpm", "icon", icon);
  Seed("xpm", "tiny", "2 2 2 1\n. c None\n# c #FF0000\n.#\n#.");
  // The header means 3 wide, 1 high, 2 colours, 2 characters per pixel, so the six characters of
  // the row are three pixels.
  Seed("xpm", "two-chars", "3 1 2 2\n.. c black\n## c white\n..##..");

  const std::pair<const char*, const char*> pairs[] = {
      {"x??.res", "x01.res"}, {"a\\*b", "a*b"},   {"*?", ""},       {"*b", "abab"},
      {"*aab", "aaab"},       {"libtosk.so*", "libtosk.so.3.0.1"}, {"[a-c]*", "bcd"},
      {"[!a-c]*", "xyz"},     {"[c-a]?", "b1"},  {"a*c", "a/b/c"}, {"RE*.TXT", "readme.txt"},
      {"[a-", "a"},           {"*[\\]]*", "x]y"}, {"*README.TXT", "readme.txt"}};
  int n = 0;
  for (const auto& p : pairs) {
    // Pattern and name are separated by a zero byte; a second one precedes a final byte that
    // alternates between 0 and 1 from pair to pair.
    std::string s = std::string(p.first) + '\0' + p.second;
    Seed("wildcard", "pair" + std::to_string(n), s + '\0' + static_cast<char>(n & 1));
    ++n;
  }

  const std::string ini =
      "[Versions]\r\npath = file:///opt/app%20one/\r\n  other=1\n\n[Product]\nInstallPath=/opt/x\n";
  // One byte precedes the text of each profile seed. This seed and the next share their text and
  // differ only in that byte, 64 against 3.
  Seed("profile", "ini", std::string(1, '\x40') + ini);
  Seed("profile", "short-buffer", std::string(1, '\x03') + ini);
  Seed("profile", "long-line", std::string(1, '\xff') + "[Versions]\npath=" + std::string(2000, 'p') + "\n");
  // A 0xFF byte held in a signed char equals EOF, so this text tells a reader that confuses the
  // two from one that does not. It also ends in a carriage return without a newline.
  Seed("profile", "ff-and-cr", std::string(1, '\x10') + "\xff[Versions]\r\r\n\xffpath=\xff" "x\r");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  gRoot = argv[1];
  // Seed creates only one directory level, so the root has to exist before the first seed.
  mkdir(gRoot.c_str(), 0755);
  ArchiveSeeds();
  BlockSeeds();
  ContainerSeeds();
  TextSeeds();
  return 0;
}
