/*
 * Builds the benchmark's inputs, either from a seeded generator or from files found on the
 * machine, and reads the processor's name for the report. The generated text and the random bytes
 * each run their own generator from the given seed, so equal arguments give equal bytes. The two
 * file collectors sort each directory listing before reading, because readdir promises no order.
 * They skip what they cannot open and may return less than asked, so callers check the amount.
 */
#include "bench/corpus.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mxbench {

namespace {

// splitmix64: small, fast and the same everywhere.
struct Rng {
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The result lies in 0 to n - 1, so n must not be 0.
  unsigned Below(unsigned n) { return static_cast<unsigned>(Next() % n); }
};

}  // namespace

bool ReadWhole(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  fclose(f);
  return true;
}

std::string GeneratedText(size_t size, uint64_t seed) {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vo", "zi",
                                           "ba", "do", "fu", "ge", "hi", "ju", "x",  "q",  "7",
                                           "3",  "the", "and", "int", "for", "(", ")", ";"};
  const unsigned nsyl = sizeof kSyllables / sizeof kSyllables[0];
  Rng rng{seed};
  // The table size is tied to the draw below: Below(8192) and the shift by 13 (2^13 = 8192) keep
  // every rank inside it.
  std::vector<std::string> words(8192);
  for (std::string& w : words) {
    unsigned parts = 1 + rng.Below(5);
    for (unsigned i = 0; i < parts; i++) w += kSyllables[rng.Below(nsyl)];
  }
  std::string out;
  // The slack covers the last line's overshoot: at most 9 characters of number and 15 words of 15
  // letters plus a separator, 9 + 15 * 16 = 249.
  out.reserve(size + 256);
  char number[32];
  for (unsigned long line = 1; out.size() < size; line++) {
    snprintf(number, sizeof number, "%08lu ", line);
    out += number;
    unsigned n = 4 + rng.Below(12);
    for (unsigned i = 0; i < n; i++) {
      // Zipf-like: short ranks far more often than long ones.
      unsigned r = rng.Below(8192);
      // Squaring pulls ranks toward 0: a draw of 4096 becomes 2048, so half the draws land in the
      // first quarter of the table, and the largest, 8191, becomes 8190.
      r = static_cast<unsigned>((static_cast<uint64_t>(r) * r) >> 13);
      out += words[r];
      out += i + 1 < n ? ' ' : '\n';
    }
  }
  // The last line is usually cut short here to give the exact size.
  out.resize(size);
  return out;
}

std::string MachineBinaries(size_t size) {
  static const char* const kDirs[] = {"/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/lib",
                                      "/usr/sbin", "/bin", "/lib"};
  std::string out;
  out.reserve(size);
  std::vector<std::string> seen;  // real paths already taken (the directories overlap)
  for (const char* dir : kDirs) {
    DIR* d = opendir(dir);
    if (!d) continue;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      // Tested before each file, so the last one taken may overshoot; the resize at the end trims
      // it.
      if (out.size() >= size) break;
      std::string path = std::string(dir) + "/" + n;
      struct stat st;
      // Regular files of a useful size only; links would repeat a file already taken.
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (st.st_size < 4096 || st.st_size > (64 << 20)) continue;
      // Device and inode identify a file whatever path led to it: where /bin is a link to
      // /usr/bin, lstat still sees regular files there, and only this key exposes the repeat.
      std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      std::string data;
      // Scripts and data files are dropped by the ELF magic. The literal is split because \x7fE
      // would be read as one longer hex escape.
      if (!ReadWhole(path, &data) || data.compare(0, 4, "\x7f" "ELF") != 0) continue;
      out += data;
    }
  }
  if (out.size() > size) out.resize(size);
  return out;
}

namespace {

// Regular files of 64 KiB or less under dir, depth first in name order, into out until it holds
// count; the name is the path below the top directory.
void CollectSmall(const std::string& dir, const std::string& rel, size_t count,
                  std::vector<std::pair<std::string, std::string>>* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  // Closed before the recursion below, so that depth does not add open descriptors.
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (out->size() >= count) return;
    const std::string path = dir + "/" + n;
    const std::string name = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    // lstat does not follow links, so a link to a parent directory cannot make the recursion
    // endless.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      CollectSmall(path, name, count, out);
    } else if (S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= (64 << 10)) {
      std::string data;
      if (ReadWhole(path, &data)) out->emplace_back(name, std::move(data));
    }
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> MachineSmallFiles(size_t count) {
  std::vector<std::pair<std::string, std::string>> out;
  // dir + 1 drops the leading slash, giving names such as usr/include/stdio.h. The second
  // directory adds files only if the first left the count unmet.
  for (const char* dir : {"/usr/include", "/usr/share"}) CollectSmall(dir, dir + 1, count, &out);
  return out;
}

std::string CpuModel() {
  FILE* f = fopen("/proc/cpuinfo", "r");
  if (!f) return "unknown processor";
  // The first processor's fields: its name, and its family and model, which tell the kind of
  // core where the name is a generic one (as virtual machines often report).
  std::string name, family, model;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    // A blank line ends the first processor's block.
    if (line[0] == '\n') break;
    const char* colon = strchr(line, ':');
    if (!colon) continue;
    std::string value = colon + 1;
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    // The tab in the last test keeps "model" apart from "model name".
    if (strncmp(line, "model name", 10) == 0) name = value;
    else if (strncmp(line, "cpu family", 10) == 0) family = value;
    else if (strncmp(line, "model\t", 6) == 0) model = value;
  }
  fclose(f);
  if (name.empty()) name = "unknown processor";
  if (!family.empty() && !model.empty()) name += " (family " + family + ", model " + model + ")";
  return name;
}

std::string RandomBytes(size_t size, uint64_t seed) {
  Rng rng{seed};
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = rng.Next();
    // Bytes are taken low end first by shifting, so the result does not depend on the machine's
    // byte order. A size of 10 uses 8 bytes of the first value and 2 of the second.
    for (size_t k = 0; k < 8 && i + k < size; k++) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

}  // namespace mxbench
