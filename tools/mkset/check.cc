#include "tools/mkset/check.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "container/arch_directory.h"
#include "container/marker.h"
#include "unzip/mxunzip.h"

namespace {

const uint64_t kMaxVolumes = 65536;
const size_t kMaxNameLen = MX_ARCH_NAME_BUF - 1;
const size_t kBlock = MX_ARCH_COPY_BUF;
const uint64_t kNotFound = UINT64_MAX;

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

std::string ErrnoText() { return strerror(errno); }
std::string Num(uint64_t v) { return std::to_string(v); }

// ---- problems ----

int gProblems = 0;

void Problem(const std::string& where, const std::string& what) {
  printf("%s: %s\n", where.c_str(), what.c_str());
  ++gProblems;
}

// ---- the scratch directory, removed also when the check is interrupted ----

// Fixed buffers, so that the signal handler reads them without allocating.
char gScratchDir[4096];
char gScratchFile[4096];

void RemoveScratch() {
  if (gScratchFile[0] != '\0') unlink(gScratchFile);
  if (gScratchDir[0] != '\0') rmdir(gScratchDir);
}

void OnSignal(int sig) {
  RemoveScratch();
  signal(sig, SIG_DFL);
  raise(sig);
}

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

bool MakeScratch() {
  const char* tmp = getenv("TMPDIR");
  std::string base = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
  std::string templ = base + "/mkset-check-XXXXXX";
  if (templ.size() + MX_ARCH_NAME_BUF + 2 >= sizeof gScratchDir) {
    Problem(base, "temporary directory path too long");
    return false;
  }
  snprintf(gScratchDir, sizeof gScratchDir, "%s", templ.c_str());
  if (mkdtemp(gScratchDir) == nullptr) {
    Problem(base, "cannot create a scratch directory: " + ErrnoText());
    gScratchDir[0] = '\0';
    return false;
  }
  for (int sig : kSignals) signal(sig, OnSignal);
  return true;
}

void DropScratch() {
  RemoveScratch();
  gScratchFile[0] = '\0';
  gScratchDir[0] = '\0';
  for (int sig : kSignals) signal(sig, SIG_DFL);
}

// A scratch file of the given name; its path stays registered for the handler until Forget.
std::string ScratchFile(const std::string& name) {
  // Member names are at most 254 bytes and the directory leaves room for them (MakeScratch).
  int n = snprintf(gScratchFile, sizeof gScratchFile, "%s/%s", gScratchDir, name.c_str());
  if (n < 0 || static_cast<size_t>(n) >= sizeof gScratchFile) gScratchFile[0] = '\0';
  return gScratchFile;
}

void ForgetScratchFile() {
  if (gScratchFile[0] != '\0') unlink(gScratchFile);
  gScratchFile[0] = '\0';
}

// ---- byte sources ----

// Random access to a byte range: one file, or the stream that the volumes of a set make up.
class Source {
 public:
  virtual ~Source() = default;
  // Reads exactly n bytes at pos; false when they are not all there.
  virtual bool ReadAt(uint64_t pos, char* buf, size_t n) = 0;
};

class FileSource : public Source {
 public:
  explicit FileSource(FILE* f) : f_(f) {}
  bool ReadAt(uint64_t pos, char* buf, size_t n) override {
    if (fseeko(f_, static_cast<off_t>(pos), SEEK_SET) != 0) return false;
    return fread(buf, 1, n, f_) == n;
  }

 private:
  FILE* f_;
};

// The container's byte stream over volume files of `volume_size` bytes each.
class VolumeSource : public Source {
 public:
  VolumeSource(std::vector<std::string> paths, uint64_t volume_size)
      : paths_(std::move(paths)), volume_size_(volume_size) {}

  bool ReadAt(uint64_t pos, char* buf, size_t n) override {
    while (n > 0) {
      uint64_t volume = pos / volume_size_;
      uint64_t within = pos - volume * volume_size_;
      if (volume >= paths_.size()) return false;
      if (!Open(static_cast<size_t>(volume))) return false;
      size_t take = n;
      if (take > volume_size_ - within) take = static_cast<size_t>(volume_size_ - within);
      if (fseeko(open_.get(), static_cast<off_t>(within), SEEK_SET) != 0) return false;
      if (fread(buf, 1, take, open_.get()) != take) return false;
      pos += take;
      buf += take;
      n -= take;
    }
    return true;
  }

 private:
  bool Open(size_t volume) {
    if (open_ && open_index_ == volume) return true;
    open_.reset(fopen(paths_[volume].c_str(), "rb"));
    open_index_ = volume;
    return open_ != nullptr;
  }

  std::vector<std::string> paths_;
  uint64_t volume_size_;
  FilePtr open_;
  size_t open_index_ = 0;
};

// Position, relative to `begin`, of the first marker in the `len` bytes from `begin`; kNotFound
// when there is none. A marker across two blocks counts, as it does for the reader.
uint64_t FindMarker(Source* src, uint64_t begin, uint64_t len) {
  char marker[MX_MARKER_PREFIX_LEN];
  MX_MarkerPrefix(marker);
  std::vector<char> block(kBlock);
  size_t matched = 0;
  for (uint64_t done = 0; done < len;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, len - done));
    if (!src->ReadAt(begin + done, block.data(), n)) return kNotFound;
    for (size_t i = 0; i < n; ++i) {
      if (block[i] == marker[matched]) {
        if (++matched == MX_MARKER_PREFIX_LEN) return done + i + 1 - MX_MARKER_PREFIX_LEN;
      } else {
        // The marker text has no proper prefix that is also its suffix.
        matched = block[i] == marker[0] ? 1 : 0;
      }
    }
    done += n;
  }
  return kNotFound;
}

// What the 15-byte field after a marker (and its closing NUL) holds.
struct Field {
  bool unpatched = false;    // "patchpatchpatch" as built
  size_t digits = 0;         // leading decimal digits
  uint64_t number = 0;       // their value (meaningful when digits > 0)
  std::vector<std::string> faults;  // how the patched form departs from digits, NUL, leftovers
};

Field ReadField(const char* f, size_t avail) {
  Field out;
  const size_t kLen = MX_MARKER_FIELD_LEN + 1;  // the field and the closing NUL
  if (avail >= kLen && memcmp(f, gszMarkerUnpatched, kLen) == 0) {
    out.unpatched = true;
    return out;
  }
  while (out.digits < avail && f[out.digits] >= '0' && f[out.digits] <= '9') {
    if (out.number <= UINT32_MAX) out.number = out.number * 10 + static_cast<uint64_t>(f[out.digits] - '0');
    ++out.digits;
  }
  if (out.digits == 0) {
    out.faults.push_back("its marker field holds neither a number nor the unpatched text");
    return out;
  }
  if (out.digits > MX_MARKER_FIELD_LEN) {
    out.faults.push_back("the number in its marker field runs past the field");
    return out;
  }
  if (out.number > INT32_MAX) {
    out.faults.push_back("the number in its marker field is above 2147483647");
  }
  if (f[0] == '0' && out.digits > 1) out.faults.push_back("the number in its marker field has leading zeros");
  if (out.digits < avail && f[out.digits] != '\0') {
    out.faults.push_back("the number in its marker field is not ended by a NUL byte");
  } else if (avail < kLen || f[MX_MARKER_FIELD_LEN] != '\0' ||
             memcmp(f + out.digits + 1, gszMarkerUnpatched + out.digits + 1,
                    out.digits + 1 < MX_MARKER_FIELD_LEN ? MX_MARKER_FIELD_LEN - out.digits - 1 : 0) != 0) {
    out.faults.push_back("its marker field is damaged after the number");
  }
  return out;
}

// Reads the field after a marker found at `pos` within [begin, begin + len).
Field FieldAt(Source* src, uint64_t begin, uint64_t len, uint64_t pos) {
  char f[MX_MARKER_FIELD_LEN + 1] = {};
  uint64_t from = pos + MX_MARKER_PREFIX_LEN;
  size_t avail = static_cast<size_t>(std::min<uint64_t>(sizeof f, len > from ? len - from : 0));
  if (avail > 0 && !src->ReadAt(begin + from, f, avail)) avail = 0;
  return ReadField(f, avail);
}

// ---- the engine ----

// Runs one engine call with its messages (standard output and error) caught; they are returned
// on one line in *text, so that a problem reads as a single line.
template <typename Call>
int CaughtEngineCall(Call call, std::string* text) {
  std::string path = std::string(gScratchDir) + "/engine-messages";
  int cap = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (cap < 0) {
    text->clear();
    return call();
  }
  unlink(path.c_str());  // the open descriptor keeps it readable
  fflush(stdout);
  fflush(stderr);
  int saved_out = dup(1), saved_err = dup(2);
  dup2(cap, 1);
  dup2(cap, 2);
  int result = call();
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  std::string raw;
  char buf[4096];
  ssize_t got;
  lseek(cap, 0, SEEK_SET);
  while ((got = read(cap, buf, sizeof buf)) > 0 && raw.size() < 65536) raw.append(buf, static_cast<size_t>(got));
  close(cap);
  text->clear();
  for (char c : raw) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (space) {
      if (!text->empty() && text->back() != ' ') text->push_back(' ');
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      text->push_back(c);
    }
  }
  while (!text->empty() && text->back() == ' ') text->pop_back();
  if (text->size() > 300) *text = text->substr(0, 297) + "...";
  return result;
}

std::vector<std::string>* gEnumNames = nullptr;

int CollectName(const char* name, unsigned, int) {
  if (gEnumNames != nullptr) gEnumNames->push_back(name);
  return 0;
}

bool IsInstallerArchive(const std::string& name) { return name.compare(0, 3, "f0_") == 0; }
bool IsProductArchive(const std::string& name) { return name.compare(0, 2, "f_") == 0; }

struct Tally {
  uint64_t installer = 0;
  uint64_t product = 0;
  bool setup_found = false;
};

// Tests the archive at `file` (shown as `where`) through the engine and, for an installer
// archive, looks for its "setup".
void CheckArchive(const std::string& where, const std::string& name, const std::string& file,
                  Tally* tally) {
  bool installer = IsInstallerArchive(name);
  ++(installer ? tally->installer : tally->product);
  std::string text;
  int r = CaughtEngineCall([&] { return MXUnzip(file.c_str(), "*", "tqq", nullptr); }, &text);
  if (r != 0) {
    std::string what = "not a sound ZIP archive: the engine's test gives result " + Num(static_cast<uint64_t>(r));
    if (r == 1111) what = "a ZIP archive without members";
    Problem(where, text.empty() ? what : what + " (" + text + ")");
    return;
  }
  if (!installer) return;
  std::vector<std::string> names;
  gEnumNames = &names;
  CaughtEngineCall([&] { return MXUnzipEnumFiles(file.c_str(), "*", CollectName, 0); }, &text);
  gEnumNames = nullptr;
  if (std::find(names.begin(), names.end(), "setup") != names.end()) tally->setup_found = true;
}

// The patch list's first line names the product keys; staging refuses the set when it is empty.
void CheckPatchList(const std::string& where, const std::string& head) {
  size_t end = head.find('\n');
  std::string first = head.substr(0, end);
  if (!first.empty() && first.back() == '\r') first.pop_back();
  if (first.empty()) Problem(where, "its first line is empty; it must name the product keys");
}

void CheckTally(const std::string& where, const Tally& t) {
  if (t.installer == 0) {
    Problem(where, "no installer archive (f0_...): staging would have no setup program to run");
  } else if (!t.setup_found) {
    Problem(where, "no installer archive holds a member \"setup\": staging would have no setup "
                   "program to run");
  }
}

std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Names that differ only in letter case: the reader finds only the first of them.
void CheckCaseClashes(const std::vector<std::string>& names,
                      const std::function<std::string(const std::string&)>& where) {
  std::vector<std::pair<std::string, size_t>> folded;
  for (size_t i = 0; i < names.size(); ++i) folded.emplace_back(Lower(names[i]), i);
  std::stable_sort(folded.begin(), folded.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 1; i < folded.size(); ++i) {
    if (folded[i].first == folded[i - 1].first) {
      Problem(where(names[folded[i].second]),
              "name equals \"" + names[folded[i - 1].second] +
                  "\" when letter case is ignored; members are looked up without regard to case");
    }
  }
}

std::string Plural(uint64_t n, const char* one, const char* many) {
  return Num(n) + " " + (n == 1 ? one : many);
}

std::string Summary(const Tally& t) {
  return Plural(t.installer, "installer archive", "installer archives") + ", " +
         Plural(t.product, "product archive", "product archives");
}

// ---- the loose-file form ----

void CheckLoose(const std::string& dir, std::string* summary) {
  std::vector<std::string> names;
  {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
      Problem(dir, "cannot read the directory: " + ErrnoText());
      return;
    }
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  auto where = [&](const std::string& n) { return dir + "/" + n; };

  if (names.size() > MX_ARCH_MAX_ENTRIES) {
    Problem(dir, Num(names.size()) + " members; a set holds at most " + Num(MX_ARCH_MAX_ENTRIES));
  }
  std::vector<std::string> regular;
  for (const std::string& n : names) {
    struct stat st;
    if (stat(where(n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      Problem(where(n), "not a regular file; the members of a set are plain files");
      continue;
    }
    if (n.size() > kMaxNameLen) {
      Problem(where(n), "name of " + Num(n.size()) + " bytes; at most " + Num(kMaxNameLen) + " fit");
    }
    if (n.find('\\') != std::string::npos) Problem(where(n), "member names cannot hold '\\'");
    if (n != "patch.inf" && Lower(n) == "patch.inf") {
      Problem(where(n), "not taken as the patch list: staging looks only for \"patch.inf\"");
    }
    regular.push_back(n);
  }
  CheckCaseClashes(names, where);

  // The start-up program, unpatched.
  const std::string setup = where("setup");
  struct stat st;
  if (std::find(regular.begin(), regular.end(), "setup") == regular.end()) {
    if (std::find(names.begin(), names.end(), "setup") == names.end()) {
      Problem(setup, "missing: the set has no start-up program");
    }
  } else if (stat(setup.c_str(), &st) == 0) {
    if ((st.st_mode & 0111) == 0) Problem(setup, "not executable: a user cannot run it");
    FilePtr f(fopen(setup.c_str(), "rb"));
    if (!f) {
      Problem(setup, "cannot read: " + ErrnoText());
    } else {
      FileSource src(f.get());
      uint64_t size = static_cast<uint64_t>(st.st_size);
      uint64_t pos = FindMarker(&src, 0, size);
      if (pos == kNotFound) {
        Problem(setup, "no container marker: not the start-up program");
      } else {
        Field field = FieldAt(&src, 0, size, pos);
        if (!field.unpatched) {
          Problem(setup, field.digits > 0
                             ? "its marker is patched: this is a container's program; the "
                               "loose-file form needs the unpatched start-up program"
                             : field.faults.front());
        }
      }
    }
  }

  Tally tally;
  for (const std::string& n : regular) {
    if (IsInstallerArchive(n) || IsProductArchive(n)) CheckArchive(where(n), n, where(n), &tally);
  }
  CheckTally(dir, tally);

  if (std::find(regular.begin(), regular.end(), "patch.inf") != regular.end()) {
    FilePtr f(fopen(where("patch.inf").c_str(), "rb"));
    std::string head;
    if (f) {
      char buf[1100];
      size_t got = fread(buf, 1, sizeof buf, f.get());
      head.assign(buf, got);
      CheckPatchList(where("patch.inf"), head);
    } else {
      Problem(where("patch.inf"), "cannot read: " + ErrnoText());
    }
  }
  *summary = "loose-file form, " + Plural(names.size(), "member", "members") + " (" + Summary(tally) + ")";
}

// ---- the container form ----

struct Entry {
  uint32_t offset;
  uint32_t size;
  std::string name;
};

uint32_t U32(const unsigned char* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Compares the member "setup" with the program part: the same bytes, except that the member's
// marker field is unpatched. Reports the first difference.
void CompareProgram(Source* program, Source* stream, uint64_t member_pos, uint64_t d,
                    uint64_t marker_pos, const std::string& where) {
  std::vector<char> a(kBlock), b(kBlock);
  const uint64_t field_from = marker_pos + MX_MARKER_PREFIX_LEN;
  const uint64_t field_to = field_from + MX_MARKER_FIELD_LEN;
  for (uint64_t done = 0; done < d;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, d - done));
    if (!program->ReadAt(done, a.data(), n) || !stream->ReadAt(member_pos + done, b.data(), n)) {
      Problem(where, "cannot be read back: " + ErrnoText());
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      uint64_t at = done + i;
      char want = a[i];
      if (at >= field_from && at < field_to) want = gszMarkerUnpatched[at - field_from];
      if (b[i] != want) {
        Problem(where, "differs from the program part at byte " + Num(at) +
                           ": not the same start-up program");
        return;
      }
    }
    done += n;
  }
}

// Copies `size` bytes at `pos` of the stream into the scratch file `name`; false on failure.
bool CopyOut(Source* stream, uint64_t pos, uint64_t size, const std::string& file) {
  FilePtr out(fopen(file.c_str(), "wb"));
  if (!out) return false;
  std::vector<char> buf(kBlock);
  for (uint64_t done = 0; done < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, size - done));
    if (!stream->ReadAt(pos + done, buf.data(), n)) return false;
    if (fwrite(buf.data(), 1, n, out.get()) != n) return false;
    done += n;
  }
  return fclose(out.release()) == 0;
}

void CheckContainer(const std::string& path, std::string* summary) {
  FilePtr f(fopen(path.c_str(), "rb"));
  if (!f) {
    Problem(path, "cannot open: " + ErrnoText());
    return;
  }
  struct stat st;
  if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
    Problem(path, "not a regular file");
    return;
  }
  const uint64_t v = static_cast<uint64_t>(st.st_size);
  if ((st.st_mode & 0111) == 0) Problem(path, "not executable: a user cannot run it");
  if (v > UINT32_MAX) {
    Problem(path, Num(v) + " bytes; the file that is run holds at most 4294967295");
    return;
  }
  FileSource program(f.get());

  // The marker: the first one in the file, patched with the directory offset D.
  const uint64_t marker = FindMarker(&program, 0, v);
  if (marker == kNotFound) {
    Problem(path, "no container marker: not a start-up program");
    return;
  }
  Field field = FieldAt(&program, 0, v, marker);
  if (field.unpatched) {
    Problem(path, "its marker is unpatched: a start-up program without a container (a loose-file "
                  "set's \"setup\"? check the set's directory instead)");
    return;
  }
  for (const std::string& fault : field.faults) Problem(path, fault);
  if (field.digits == 0 || field.digits > MX_MARKER_FIELD_LEN || field.number > INT32_MAX) return;
  if (field.number == 0) {
    Problem(path, "its marker holds the offset 0, which means no container");
    return;
  }
  const uint64_t d = field.number;
  if (marker + MX_MARKER_SIZE > d) {
    Problem(path, "its marker at byte " + Num(marker) + " does not lie within the program part of " +
                      Num(d) + " bytes that it announces");
    return;
  }

  // The directory, whole within the file that is run.
  unsigned char head[8];
  if (!program.ReadAt(d, reinterpret_cast<char*>(head), sizeof head)) {
    Problem(path, "its marker puts the directory at byte " + Num(d) + ", beyond the end of the file (" +
                      Num(v) + " bytes)");
    return;
  }
  const uint32_t lead = U32(head), count = U32(head + 4);
  if (lead != 1) Problem(path, "the directory's lead word is " + Num(lead) + "; it is written as 1");
  if (count == 0) {
    Problem(path, "the directory holds no members");
    return;
  }
  if (count > MX_ARCH_MAX_ENTRIES) {
    Problem(path, "the directory holds " + Num(count) + " entries; at most " + Num(MX_ARCH_MAX_ENTRIES));
    return;
  }
  std::vector<Entry> entries;
  if (fseeko(f.get(), static_cast<off_t>(d + 8), SEEK_SET) != 0) {
    Problem(path, "cannot read the directory: " + ErrnoText());
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char fixed[8];
    if (fread(fixed, 1, sizeof fixed, f.get()) != sizeof fixed) {
      Problem(path, "the directory runs past the end of the file (entry " + Num(i + 1) + " of " +
                        Num(count) + ")");
      return;
    }
    Entry e{U32(fixed), U32(fixed + 4), {}};
    int c;
    while ((c = getc(f.get())) > 0) {
      if (e.name.size() == kMaxNameLen) break;
      e.name.push_back(static_cast<char>(c));
    }
    if (c > 0) {
      // Nothing after an overlong name can be trusted to start where an entry starts.
      Problem(path, "entry " + Num(i + 1) + " of the directory has a name longer than " +
                        Num(kMaxNameLen) + " bytes");
      return;
    }
    if (c != 0) {
      Problem(path, "the directory runs past the end of the file (entry " + Num(i + 1) + " of " +
                        Num(count) + ")");
      return;
    }
    entries.push_back(e);
  }
  const uint64_t e = static_cast<uint64_t>(ftello(f.get()));
  auto where = [&](const std::string& n) { return path + "[" + n + "]"; };

  std::vector<std::string> names;
  for (const Entry& en : entries) {
    names.push_back(en.name);
    if (en.name.empty() || en.name == "." || en.name == ".." ||
        en.name.find('/') != std::string::npos || en.name.find('\\') != std::string::npos) {
      Problem(where(en.name), "not a plain file name; the reader refuses the container");
    }
  }
  CheckCaseClashes(names, where);
  if (entries[0].name != "setup") {
    Problem(path, "the first member is \"" + entries[0].name + "\"; the start-up program \"setup\" "
                  "comes first");
  }
  uint64_t expected = 0, max_end = 0;
  for (const Entry& en : entries) {
    if (en.offset != expected) {
      Problem(where(en.name), "at offset " + Num(en.offset) + "; members lie back to back from 0, so "
                              "it belongs at " + Num(expected));
    }
    expected = uint64_t{en.offset} + en.size;
    max_end = std::max(max_end, expected);
    if (e + expected > UINT32_MAX) {
      Problem(where(en.name), "ends beyond the 4 GiB that the container's 32-bit offsets reach");
    }
  }
  const Entry& last = entries.back();
  const uint64_t last_end = uint64_t{last.offset} + last.size;
  if (last_end < max_end) {
    Problem(where(last.name), "the last entry does not end last; the volume count comes from it");
  }

  // The volumes that the directory implies.
  const uint64_t total = e + last_end;
  const uint64_t volumes = (total + v - 1) / v;
  if (volumes > kMaxVolumes) {
    Problem(path, "the directory implies " + Num(volumes) + " volumes; at most " + Num(kMaxVolumes));
    return;
  }
  std::vector<std::string> paths;
  bool volumes_ok = true;
  if (volumes <= 1) {
    paths.push_back(path);
    // Bytes after the data area break no member, so the members are still checked.
    if (v != total) {
      Problem(path, Num(v) + " bytes; its directory ends the data at " + Num(total) +
                        " (the file ends with the data area)");
    }
  } else {
    size_t slash = path.rfind('/');
    std::string dirpart = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dash = base.rfind('-');
    if (dash != std::string::npos) base.erase(dash);
    for (uint64_t k = 0; k < volumes; ++k) {
      char suffix[32];
      snprintf(suffix, sizeof suffix, "-%03llu.bin", static_cast<unsigned long long>(k));
      std::string p = dirpart + base + suffix;
      paths.push_back(p);
      uint64_t want = k + 1 < volumes ? v : total - k * v;
      struct stat vs;
      if (stat(p.c_str(), &vs) != 0) {
        Problem(p, "missing: volume " + Num(k) + " of the " + Num(volumes) + " that the directory implies");
        volumes_ok = false;
      } else if (static_cast<uint64_t>(vs.st_size) != want) {
        Problem(p, Num(static_cast<uint64_t>(vs.st_size)) + " bytes; volume " + Num(k) + " of " +
                       Num(volumes) + " holds " + Num(want));
        volumes_ok = false;
      }
    }
  }
  *summary = "container form, " + Plural(volumes, "volume", "volumes") + ", " +
             Plural(entries.size(), "member", "members");
  if (!volumes_ok) {
    *summary += "; the members were not checked, since volumes are missing or of the wrong size";
    return;
  }
  VolumeSource stream(paths, v);

  // A member that does not end last can still lie past the data that the volumes hold; it is
  // reported here rather than as a failed read of each of its checks.
  const uint64_t stream_end = volumes <= 1 ? v : total;
  auto beyond = [&](const Entry& en) { return e + en.offset + en.size > stream_end; };
  for (const Entry& en : entries) {
    if (beyond(en)) {
      Problem(where(en.name), "ends at byte " + Num(e + en.offset + en.size) +
                                  ", beyond the end of the set's data (" + Num(stream_end) +
                                  " bytes)");
    }
  }

  // The member "setup": the start-up program, byte for byte, with its marker unpatched.
  for (const Entry& en : entries) {
    if (en.name != "setup") continue;
    if (beyond(en)) break;
    uint64_t pos = e + en.offset;
    uint64_t m = FindMarker(&stream, pos, en.size);
    if (m == kNotFound) {
      Problem(where("setup"), "no container marker: not the start-up program");
    } else if (!FieldAt(&stream, pos, en.size, m).unpatched) {
      Problem(where("setup"), "its marker is not the unpatched text; the member carries the "
                              "unpatched start-up program");
    } else if (en.size != d) {
      Problem(where("setup"), Num(en.size) + " bytes; the program part before the directory is " +
                                  Num(d) + ": not the same start-up program");
    } else {
      CompareProgram(&program, &stream, pos, d, marker, where("setup"));
    }
    break;
  }
  if (std::find(names.begin(), names.end(), "setup") == names.end()) {
    Problem(path, "no member \"setup\": -extract would give no start-up program");
  }

  Tally tally;
  bool patch_seen = false;
  for (const Entry& en : entries) {
    uint64_t pos = e + en.offset;
    if (beyond(en)) {
      if (Lower(en.name) == "patch.inf") patch_seen = true;
      continue;
    }
    if (!patch_seen && Lower(en.name) == "patch.inf") {
      patch_seen = true;  // the first in directory order is the one staging takes
      if (en.name != "patch.inf") {
        Problem(where(en.name), "staging copies the patch list out under this name but opens "
                                "\"patch.inf\": the run would end with status 255");
      }
      std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(en.size, 1100)));
      if (!buf.empty() && !stream.ReadAt(pos, buf.data(), buf.size())) {
        Problem(where(en.name), "cannot be read: " + ErrnoText());
      } else {
        CheckPatchList(where(en.name), std::string(buf.begin(), buf.end()));
      }
    }
    if (!IsInstallerArchive(en.name) && !IsProductArchive(en.name)) continue;
    if (en.name.find('/') != std::string::npos) continue;
    std::string file = ScratchFile(en.name);
    if (!CopyOut(&stream, pos, en.size, file)) {
      Problem(where(en.name), "cannot be copied out for testing: " + ErrnoText());
    } else {
      CheckArchive(where(en.name), en.name, file, &tally);
    }
    ForgetScratchFile();
  }
  CheckTally(path, tally);
  *summary += " (" + Summary(tally) + ")";
}

}  // namespace

int MksetCheck(const std::string& path) {
  gProblems = 0;
  std::string summary;
  std::string shown = path;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    Problem(path, ErrnoText());
  } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    // Opening a pipe would wait for a writer, and a device may never end.
    Problem(path, "not a regular file");
  } else if (MakeScratch()) {
    if (S_ISDIR(st.st_mode)) {
      while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
      CheckLoose(shown, &summary);
    } else {
      CheckContainer(path, &summary);
    }
    DropScratch();
  }
  if (gProblems == 0) {
    printf("%s: no problems found: %s\n", shown.c_str(), summary.c_str());
  } else {
    printf("%s: %s found%s%s\n", shown.c_str(), Plural(static_cast<uint64_t>(gProblems), "problem", "problems").c_str(),
           summary.empty() ? "" : ": ", summary.c_str());
  }
  fflush(stdout);
  return gProblems == 0 ? 0 : 1;
}
