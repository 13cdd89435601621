/*
 * Runs the mkset commands: MksetMain picks one, passes check and zip on to MksetCheck and
 * MksetZip, and has build and list done here. A build fills one BuildPlan in stages whose order
 * matters, since later stages read what earlier ones stored, and it creates no output before
 * WriteSet. There the bytes pass through StreamWriter, which cuts them into volumes, to OutputSet,
 * which keeps them in temporary files until Commit. List goes the other way and reads a finished
 * container's directory. Failures are reported through Fail and end as status 1, usage errors as
 * 2.
 */
#include "tools/mkset/mkset.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "container/arch_directory.h"
#include "container/marker.h"
#include "tools/common/option_errors.h"
#include "tools/mkset/check.h"
#include "tools/mkset/support.h"
#include "tools/mkset/zip_command.h"

namespace {

const char kUsage[] =
    "Usage: mkset build [OPTION]... LOOSE_DIR\n"
    "       mkset list FILE\n"
    "       mkset check FILE|LOOSE_DIR\n"
    "       mkset zip [OPTION]... -o ARCHIVE PATH...\n"
    "       mkset COMMAND --help\n"
    "       mkset --help | --version\n";

const char kBuildText[] =
    "  Makes the container form from the loose-file set in LOOSE_DIR. The output is the\n"
    "  start-up program with its marker pointing at the directory, then the directory, then\n"
    "  every member. Members are \"setup\", \"patch.inf\" when present, the archives (f0_NNN,\n"
    "  f_NNNN) in name order, every other file in name order, and \"setup.ins\" last.\n"
    "  The start-up program (the member \"setup\", unpatched) is FILE of --stub, else\n"
    "  LOOSE_DIR/setup, else the one installed with mkset (" MX_STUB_FROM_BINDIR "\n"
    "  from mkset's own directory). The archives are checked first, as mkset check does:\n"
    "  a set with problems is refused with one line each, and nothing is written. The\n"
    "  output must lie outside LOOSE_DIR.\n"
    "\n"
    "  -o, --output=FILE      the output file (default: setup in the current directory)\n"
    "      --volume-size=SIZE cut the output into FILE-000.bin, FILE-001.bin, ... of SIZE\n"
    "                         bytes each (suffix K, M or G: units of 1024, 1024^2, 1024^3);\n"
    "                         the user runs FILE-000.bin\n"
    "      --order=LIST       take the member names, one per line, from the file LIST\n"
    "                         (\"setup\" first)\n"
    "      --stub=PROGRAM     the start-up program to use as the member \"setup\"\n"
    "      --no-check         build even when the archives have problems that\n"
    "                         mkset check reports (to test how a run refuses them)\n"
    "  -h, --help             print this help\n";

const char kListText[] =
    "  Prints the container's lead word, directory offset D, data offset E, volume size and\n"
    "  count, and a table of its members: name, size, offset and volume. A single file that\n"
    "  is shorter than its directory says, with no volume file beside it, is reported as\n"
    "  incomplete (an interrupted download) after the listing, and the status is 1.\n";

const char kCheckText[] =
    "  Checks a set before it ships: the container form (FILE is the program a user runs, with\n"
    "  every volume beside it) or the loose-file form (a directory). Prints one line per\n"
    "  problem and a summary line.\n";

const char kExitStatus[] = "Exit status: 0 on success, 1 on failure, 2 on bad usage.\n";
const char kCheckExitStatus[] =
    "Exit status: 0 when no problem is found, 1 when there are problems, 2 on bad usage.\n";

void PrintHelp() {
  printf("%s\nBuilds, lists and checks installation sets.\n\n", kUsage);
  printf("mkset build [OPTION]... LOOSE_DIR\n%s\n", kBuildText);
  printf("mkset list FILE\n%s\n", kListText);
  printf("mkset check FILE|LOOSE_DIR\n%s\n", kCheckText);
  printf("mkset %s\n%s\n", kZipSynopsis, kZipText);
  printf("Exit status: 0 on success (check: no problem), 1 on failure (check: problems found),\n"
         "2 on bad usage.\n");
}

const uint64_t kMaxMembers = MX_ARCH_MAX_ENTRIES;
const uint64_t kMaxVolumes = 65536;
// One byte of the name buffer is kept for the terminating NUL, which MakeDirectory also writes
// after each name.
const size_t kMaxNameLen = MX_ARCH_NAME_BUF - 1;

// Reports a failure; returns false so that callers can `return Fail(...)`.
bool Fail(const std::string& message) {
  fprintf(stderr, "mkset: %s\n", message.c_str());
  return false;
}

// Reads in binary and appends by length, so NUL bytes in a program survive. fread returns 0 both
// at the end and on an error, and only ferror tells them apart; on false, `out` may hold part of
// the file.
bool ReadWholeFile(const std::string& path, std::string* out) {
  FilePtr f(fopen(path.c_str(), "rb"));
  if (!f) return false;
  out->clear();
  char buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f.get())) > 0) out->append(buf, got);
  return !ferror(f.get());
}

// One file to pack. `size` first comes from stat; ReadProgram replaces it for "setup" with the
// number of bytes it really read, and CopyMember insists on it for the others. `dev` and `ino`
// identify the file itself, so PlanOutputs can recognise an input under another path.
struct Member {
  std::string name;
  std::string path;
  uint64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

// True when `s` consists of `from` leading characters, which are not looked at, and then exactly
// `count` ASCII digits. The length test comes first, so a short name ends here before any
// character is indexed.
bool IsDigits(const std::string& s, size_t from, size_t count) {
  if (s.size() != from + count) return false;
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// The digit count is exact: "f0_012" and "f_0001" are archive names, while "f_001" and "f_00012"
// are not and sort among the other files. compare() clamps its length, so names shorter than the
// prefix, even empty ones, just fail to match.
bool IsArchiveName(const std::string& name) {
  return (name.compare(0, 3, "f0_") == 0 && IsDigits(name, 3, 3)) ||
         (name.compare(0, 2, "f_") == 0 && IsDigits(name, 2, 4));
}

// The default member order: "setup", "patch.inf", the archives, the rest, "setup.ins".
std::vector<std::string> DefaultOrder(std::vector<std::string> names) {
  // Lower ranks come first and names of equal rank fall back to byte order. For example f_0002,
  // setup.ins, readme, f0_001 and setup become setup, f0_001, f_0002, readme, setup.ins, because
  // '0' sorts before '_' in the archive names.
  auto rank = [](const std::string& n) {
    if (n == "setup") return 0;
    if (n == "patch.inf") return 1;
    if (IsArchiveName(n)) return 2;
    if (n == "setup.ins") return 4;
    return 3;
  };
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    int ra = rank(a), rb = rank(b);
    return ra != rb ? ra < rb : a < b;  // byte order, whatever the locale
  });
  return names;
}

bool ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Fail(dir + ": cannot read directory: " + ErrnoText());
  while (dirent* e = readdir(d)) {
    // These two entries are in every directory and would otherwise reach CheckNames, which refuses
    // them.
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names->push_back(e->d_name);
  }
  closedir(d);
  *names = DefaultOrder(*names);
  return true;
}

// Takes one member name per line and keeps the file's order, without DefaultOrder. Blank lines are
// skipped and a trailing carriage return is dropped, so lists with CRLF line ends work. Names are
// not compared with the directory here: FindMembers fails on a listed file that it cannot stat,
// and CheckNames refuses repeats.
bool ReadOrderFile(const std::string& path, std::vector<std::string>* out) {
  std::string text;
  if (!ReadWholeFile(path, &text)) return Fail(path + ": cannot read: " + ErrnoText());
  std::vector<std::string>& names = *out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts; `start` then moves past the end of the text and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) names.push_back(line);
    start = end + 1;
  }
  if (names.empty() || names[0] != "setup") {
    return Fail(path + ": the list must begin with \"setup\", the start-up program");
  }
  return true;
}

// Checks every name against what the container's directory can hold and readers accept.
bool CheckNames(const std::string& loose_dir, const std::vector<std::string>& names) {
  if (names.size() > kMaxMembers) {
    return Fail(loose_dir + ": " + std::to_string(names.size()) + " members; a set holds at most " +
         std::to_string(kMaxMembers));
  }
  // Pairs of folded name and real name. Sorting brings equal folded names next to each other, so
  // comparing neighbours finds every clash: "README" and "readme" meet this way, and so does a
  // name that an order file lists twice.
  std::vector<std::pair<std::string, std::string>> folded;
  for (const std::string& n : names) {
    std::string shown = loose_dir + "/" + n;
    if (n.empty()) return Fail(loose_dir + ": empty member name");
    if (n.find('/') != std::string::npos || n.find('\\') != std::string::npos) {
      return Fail(shown + ": member names cannot hold '/' or '\\'");
    }
    // ListDirectory drops these itself, but an order file can still contain them.
    if (n == "." || n == "..") return Fail(shown + ": not a member name");
    if (n.size() > kMaxNameLen) {
      return Fail(shown + ": name of " + std::to_string(n.size()) + " bytes; at most " +
           std::to_string(kMaxNameLen) + " fit");
    }
    // ContainerNameLimit gives an empty string when it has no objection, otherwise the reason that
    // is shown to the user.
    const std::string limit = ContainerNameLimit(n);
    if (!limit.empty()) return Fail(shown + ": " + limit);
    folded.emplace_back(Lower(n), n);
  }
  std::sort(folded.begin(), folded.end());
  for (size_t i = 1; i < folded.size(); ++i) {
    if (folded[i].first == folded[i - 1].first) {
      return Fail(loose_dir + "/" + folded[i].second + ": name equals " +
                  folded[i - 1].second + " when letter case is ignored");
    }
  }
  return true;
}

// Parses decimal digits with at most one unit letter, up to 2^40 bytes. "2K" gives 2 * 1024 =
// 2048; "1024G" is exactly the limit and "1025G" is refused, as are "", "-1" and "1KB". A result
// of 0 is ambiguous, so callers must look at `*ok`.
uint64_t ParseSize(const std::string& text, bool* ok) {
  *ok = false;
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Tested after every digit: `value` is at most 2^40 when the next step multiplies it by ten,
    // so a long run of digits cannot wrap 64 bits.
    if (value > (uint64_t{1} << 40)) return 0;
  }
  uint64_t unit = 1;
  if (i < text.size()) {
    switch (text[i]) {
      case 'K': case 'k': unit = uint64_t{1} << 10; break;
      case 'M': case 'm': unit = uint64_t{1} << 20; break;
      case 'G': case 'g': unit = uint64_t{1} << 30; break;
      default: return 0;
    }
    // The unit must be the last character, which is why "1KB" fails here.
    if (++i != text.size()) return 0;
  }
  // The same bound with a unit as without one, so that the product cannot wrap around.
  if (value > (uint64_t{1} << 40) / unit) return 0;
  *ok = true;
  return value * unit;
}

// Writes the low byte first whatever the host's byte order: 258 (0x102) becomes the bytes 02 01 00
// 00.
void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}


// Output files written under temporary names beside their final ones and renamed into place
// only when all of them are complete; any failure removes every one of them.
class OutputSet {
 public:
  // Cleans up after every early return of WriteSet. After a successful Commit both lists are empty
  // and nothing is removed; otherwise the temporary files go, and so do the outputs that already
  // got their final names, so no partial volume set stays behind.
  ~OutputSet() {
    if (current_ != nullptr) fclose(current_);
    for (const Pending& p : pending_) unlink(p.temp.c_str());
    for (const std::string& p : renamed_) unlink(p.c_str());
  }

  bool Open(const std::string& final_path, mode_t mode) {
    // The previous volume has to be finished first: Write and Close name the failing file through
    // pending_.back(), which must still be the open one when they report.
    if (!Close()) return false;
    std::string temp = final_path + ".mkset-XXXXXX";
    // mkstemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer.
    // The name extends the final path to stay in the same directory, because rename cannot move a
    // file between filesystems.
    std::vector<char> buf(temp.begin(), temp.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) return Fail(final_path + ": cannot create: " + ErrnoText());
    // Recorded as soon as the file exists, so that the destructor also removes it when one of the
    // next steps fails.
    pending_.push_back({buf.data(), final_path});
    // The umask can only be read by setting it, hence the second call that puts it back. mkstemp
    // creates files with mode 0600, so the usual permissions are worked out by hand: 0777 under
    // umask 022 gives 0755.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, mode & ~mask) != 0) {
      close(fd);
      return Fail(final_path + ": cannot set permissions: " + ErrnoText());
    }
    current_ = fdopen(fd, "wb");
    if (current_ == nullptr) {
      close(fd);
      return Fail(final_path + ": cannot create: " + ErrnoText());
    }
    return true;
  }

  bool Write(const char* data, size_t len) {
    // Every output byte passes through here, so a long copy notices an interrupt at its next
    // block, at most 64 KiB later for a member that CopyMember reads.
    if (gInterrupt != 0) return Fail("interrupted; no output written");
    if (len > 0 && fwrite(data, 1, len, current_) != len) {
      return Fail(pending_.back().final + ": cannot write: " + ErrnoText());
    }
    return true;
  }

  // Finishes the open file, if there is one. current_ is cleared before anything can fail, since
  // fclose must not be called twice on a stream and the destructor closes whatever is still set.
  bool Close() {
    if (current_ == nullptr) return true;
    FILE* f = current_;
    current_ = nullptr;
    // fsync asks for the data to be on disk before Commit gives the file its final name; without
    // it a crash could leave a complete name on incomplete contents.
    if (fflush(f) != 0 || fsync(fileno(f)) != 0) {
      // fclose may change errno, and the message should give the error of the flush or the sync.
      int saved = errno;
      fclose(f);
      errno = saved;
      return Fail(pending_.back().final + ": cannot write: " + ErrnoText());
    }
    if (fclose(f) != 0) return Fail(pending_.back().final + ": cannot write: " + ErrnoText());
    return true;
  }

  // Renames the files in the order they were opened. If the second of three renames fails, the
  // first is already in renamed_ and the other two are still in pending_, so the destructor
  // removes all three.
  bool Commit() {
    if (!Close()) return false;
    // This is the last test for an interrupt. Once the renaming starts, the loop no longer looks
    // at gInterrupt and runs on until it is done or a rename fails.
    if (gInterrupt != 0) return Fail("interrupted; no output written");
    while (!pending_.empty()) {
      const Pending& p = pending_.front();
      if (rename(p.temp.c_str(), p.final.c_str()) != 0) {
        return Fail(p.final + ": cannot create: " + ErrnoText());
      }
      // Must come before the erase, because `p` refers to the element that the erase destroys.
      renamed_.push_back(p.final);
      pending_.erase(pending_.begin());
    }
    // From here on the outputs are meant to stay; entries left in this list would be deleted by
    // the destructor.
    renamed_.clear();
    return true;
  }

 private:
  struct Pending {
    std::string temp;
    std::string final;
  };
  FILE* current_ = nullptr;
  std::vector<Pending> pending_;
  std::vector<std::string> renamed_;
};

// Cuts the byte stream into volume files of `volume_size` bytes (0: one output file).
class StreamWriter {
 public:
  StreamWriter(OutputSet* out, std::string base, uint64_t volume_size)
      : out_(out), base_(std::move(base)), volume_size_(volume_size) {}

  // Spreads a block over as many volumes as it needs. With volumes of 1100 bytes, 1000 of them
  // filled, a block of 300 is split into 100 for this volume and 200 for the next.
  bool Write(const char* data, size_t len) {
    while (len > 0) {
      // A new file is opened only when there are bytes to put in it. A stream that ends exactly at
      // a volume boundary thus leaves no empty last file, and the number of files agrees with the
      // rounded-up count in PlanOutputs.
      if (!open_ || (volume_size_ != 0 && in_volume_ == volume_size_)) {
        if (!OpenNext()) return false;
      }
      size_t n = len;
      if (volume_size_ != 0 && n > volume_size_ - in_volume_) {
        n = static_cast<size_t>(volume_size_ - in_volume_);
      }
      if (!out_->Write(data, n)) return false;
      in_volume_ += n;
      data += n;
      len -= n;
    }
    return true;
  }

  // PlanOutputs uses the same function, so the names it tests are the ones written later. The
  // number has at least three digits: base "setup" gives setup-000.bin for volume 0 and
  // setup-1000.bin for volume 1000.
  static std::string VolumeName(const std::string& base, uint64_t volume) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, "-%03lu.bin", static_cast<unsigned long>(volume));
    return base + suffix;
  }

 private:
  bool OpenNext() {
    std::string path = volume_size_ == 0 ? base_ : VolumeName(base_, volume_);
    // Volume 0 (or the single file) is the program that is run.
    if (!out_->Open(path, volume_ == 0 ? 0777 : 0666)) return false;
    ++volume_;
    in_volume_ = 0;
    open_ = true;
    return true;
  }

  OutputSet* out_;
  std::string base_;
  uint64_t volume_size_;
  // Number of the next file to open, since OpenNext raises it after each successful open.
  uint64_t volume_ = 0;
  uint64_t in_volume_ = 0;
  bool open_ = false;
};

// What the command line of build asks for. A `volume_size` of 0 stands for one uncut file, so
// ParseSubcommand refuses an explicit 0 instead of letting it turn volumes off.
struct BuildOptions {
  std::string out = "setup";
  uint64_t volume_size = 0;
  std::string order_file;
  std::string stub;  // --stub: the start-up program; empty: the default lookup
  bool no_check = false;  // --no-check: pack archives that the check refuses
  std::string loose_dir;
};

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The start-up program that becomes the member "setup": --stub, else LOOSE_DIR/setup, else the
// one installed beside this program (the build tree mirrors that layout). Empty when none is
// there, with *tried naming where it was looked for.
std::string FindStub(const BuildOptions& opt, const std::string& loose, std::string* tried) {
  if (!opt.stub.empty()) return opt.stub;
  std::string in_set = loose + "/setup";
  *tried = in_set;
  struct stat st;
  // lstat does not follow links, so even a dangling link named "setup" is chosen here. FindMembers
  // then reports it, and the installed program does not silently take its place.
  if (lstat(in_set.c_str(), &st) == 0) return in_set;  // whatever it is, it is the set's own
  char self[4096];
  // readlink adds no NUL; one byte of the buffer is held back for the terminator set below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  std::string dir(self);
  // Cuts the program's own file name but keeps the slash, so the relative MX_STUB_FROM_BINDIR can
  // be appended directly.
  dir.erase(dir.rfind('/') + 1);
  std::string installed = dir + MX_STUB_FROM_BINDIR;
  *tried += " or " + installed;
  return IsFile(installed) ? installed : "";
}

// What a build learns stage by stage: the set's members, the start-up program and its marker, the
// directory, and the files it will write.
struct BuildPlan {
  std::string loose;                // LOOSE_DIR without trailing slashes
  std::string program_path;         // where the member "setup" comes from
  std::vector<Member> members;      // in container order
  std::string program;              // the start-up program as read, marker unpatched
  size_t marker = 0;                // where its marker starts
  std::string digits;               // D, as the marker field will hold it
  std::string directory;            // the container's directory, as written
  uint64_t total = 0;               // bytes of the whole stream
  std::vector<std::string> outputs; // the file or volume files to write
};

// The loose directory, the start-up program's path and every member, each a regular file.
bool FindMembers(const BuildOptions& opt, BuildPlan* plan) {
  plan->loose = opt.loose_dir;
  std::string& loose = plan->loose;
  while (loose.size() > 1 && loose.back() == '/') loose.pop_back();
  struct stat st;
  if (stat(loose.c_str(), &st) != 0) return Fail(loose + ": " + ErrnoText());
  if (!S_ISDIR(st.st_mode)) return Fail(loose + ": not a directory");
  // An output written into the set would be packed as a member by the next build of it (and a
  // container named "setup" there would be taken for the start-up program).
  const std::string out_dir = opt.out.find('/') == std::string::npos
                                  ? std::string(".")
                                  : opt.out.substr(0, opt.out.rfind('/') + 1);
  struct stat od;
  if (stat(out_dir.c_str(), &od) == 0 && od.st_dev == st.st_dev && od.st_ino == st.st_ino) {
    return Fail(opt.out + ": the output would lie inside the set being built (" + loose +
                "); write it elsewhere with -o FILE");
  }

  std::string tried;
  plan->program_path = FindStub(opt, loose, &tried);
  if (plan->program_path.empty()) {
    return Fail("no start-up program: none at " + tried + "; give one with --stub FILE");
  }

  std::vector<std::string> names;
  if (!(opt.order_file.empty() ? ListDirectory(loose, &names)
                               : ReadOrderFile(opt.order_file, &names))) {
    return false;
  }
  // Happens only with a directory listing, as ReadOrderFile insists on "setup" itself. The front
  // is also where DefaultOrder would have ranked it.
  if (std::find(names.begin(), names.end(), "setup") == names.end()) {
    names.insert(names.begin(), "setup");  // the stub comes from outside the set
  }
  if (!CheckNames(loose, names)) return false;

  for (const std::string& n : names) {
    Member m;
    m.name = n;
    // Only "setup" may come from outside the loose directory; the path FindStub chose is used for
    // it even when an order file is given.
    m.path = n == "setup" ? plan->program_path : loose + "/" + n;
    if (stat(m.path.c_str(), &st) != 0) return Fail(m.path + ": " + ErrnoText());
    if (!S_ISREG(st.st_mode)) return Fail(m.path + ": not a regular file");
    m.size = static_cast<uint64_t>(st.st_size);
    m.dev = st.st_dev;
    m.ino = st.st_ino;
    plan->members.push_back(m);
  }
  return true;
}

// The start-up program, with its marker still unpatched. Its size is checked before it is read.
bool ReadProgram(BuildPlan* plan) {
  const std::string& program_path = plan->program_path;
  std::string& program = plan->program;
  for (const Member& m : plan->members) {
    // Refuses an oversized program from its stat size, before ReadWholeFile would load it all into
    // memory.
    if (m.name == "setup" && m.size > INT32_MAX) {
      return Fail(program_path + ": " + std::to_string(m.size) +
                  " bytes; the marker holds offsets up to 2147483647");
    }
  }
  if (!ReadWholeFile(program_path, &program)) return Fail(program_path + ": cannot read: " + ErrnoText());
  char prefix[MX_MARKER_PREFIX_LEN];
  MX_MarkerPrefix(prefix);
  size_t marker = program.find(std::string(prefix, MX_MARKER_PREFIX_LEN));
  // The prefix alone is not enough: the whole marker must lie within the file, since the
  // comparison below and the patching in WriteSet touch the bytes after the prefix.
  if (marker == std::string::npos || program.size() - marker < MX_MARKER_SIZE) {
    return Fail(program_path + ": no container marker; not a start-up program");
  }
  if (program.compare(marker + MX_MARKER_PREFIX_LEN, MX_MARKER_FIELD_LEN + 1, gszMarkerUnpatched,
                      MX_MARKER_FIELD_LEN + 1) != 0) {
    // Most often an earlier build's output that was written into the set.
    return Fail(program_path + ": marker is already patched: a built container, not the start-up "
                "program; remove it, or give the unpatched start-up program with --stub FILE");
  }
  // D is simply the program's length, because the directory follows it directly in the stream. It
  // is tested again below since the file may have grown after FindMembers looked at it.
  const uint64_t d = program.size();
  plan->marker = marker;
  plan->digits = std::to_string(d);
  if (d > INT32_MAX || plan->digits.size() > MX_MARKER_FIELD_LEN) {
    return Fail(program_path + ": " + plan->digits + " bytes; the marker holds offsets up to 2147483647");
  }
  for (Member& m : plan->members) {
    if (m.name == "setup") m.size = program.size();  // as read, not as first seen
  }
  return true;
}

// The directory, and the 32-bit limits of its fields and of the volume count.
bool MakeDirectory(const BuildOptions& opt, BuildPlan* plan) {
  std::string& directory = plan->directory;
  PutU32(&directory, 1);
  PutU32(&directory, static_cast<uint32_t>(plan->members.size()));
  uint64_t offset = 0;
  for (const Member& m : plan->members) {
    if (m.size > UINT32_MAX) return Fail(m.path + ": larger than the 4 GiB a member can hold");
    // Offsets count from E, not from the start of the file. The cast may cut off high bits in a
    // huge set, but the loop over `end` below then refuses that set before anything is written.
    PutU32(&directory, static_cast<uint32_t>(offset));
    PutU32(&directory, static_cast<uint32_t>(m.size));
    directory += m.name;
    directory.push_back('\0');
    offset += m.size;
  }
  const uint64_t e = plan->program.size() + directory.size();
  plan->total = e + offset;
  uint64_t end = e;
  for (const Member& m : plan->members) {
    end += m.size;
    if (end > UINT32_MAX) {
      return Fail(m.path + ": ends beyond the 4 GiB that the container's 32-bit offsets reach");
    }
  }
  if (opt.volume_size != 0) {
    // The program and the whole directory must fit in volume 0, the file that is run.
    if (opt.volume_size < e) {
      return Fail("volume size " + std::to_string(opt.volume_size) + " is smaller than the program " +
           "and its directory (" + std::to_string(e) + " bytes)");
    }
    // Division rounded up: 2537 bytes in volumes of 1100 give (2537 + 1099) / 1100 = 3.
    uint64_t volumes = (plan->total + opt.volume_size - 1) / opt.volume_size;
    if (volumes > kMaxVolumes) {
      return Fail("volume size " + std::to_string(opt.volume_size) + " gives " +
           std::to_string(volumes) + " volumes; at most " + std::to_string(kMaxVolumes));
    }
  }
  return true;
}

// The files to write. Never write over an input: the output is renamed into place over whatever
// has its name.
bool PlanOutputs(const BuildOptions& opt, BuildPlan* plan) {
  if (opt.volume_size == 0) {
    plan->outputs.push_back(opt.out);
  } else {
    uint64_t volumes = (plan->total + opt.volume_size - 1) / opt.volume_size;
    for (uint64_t v = 0; v < volumes; ++v) plan->outputs.push_back(StreamWriter::VolumeName(opt.out, v));
  }
  // An output that does not exist yet cannot hit an input, so a failed stat is passed over. Device
  // and inode are compared instead of paths, so links and other spellings of an input are caught
  // too.
  for (const std::string& o : plan->outputs) {
    struct stat st;
    if (stat(o.c_str(), &st) != 0) continue;
    for (const Member& m : plan->members) {
      if (st.st_dev == m.dev && st.st_ino == m.ino) return Fail(o + ": would overwrite the input " + m.path);
    }
  }
  return true;
}

// Copies one member's `m.size` bytes into the stream; it must not change while it is read.
bool CopyMember(const Member& m, StreamWriter* writer, std::vector<char>* buf) {
  FilePtr in(fopen(m.path.c_str(), "rb"));
  if (!in) return Fail(m.path + ": cannot read: " + ErrnoText());
  uint64_t left = m.size;
  while (left > 0) {
    size_t want = left < buf->size() ? static_cast<size_t>(left) : buf->size();
    size_t got = fread(buf->data(), 1, want, in.get());
    // fread may return less than asked without being at the end, so only 0 stops the copy. Without
    // an error it means the file became shorter than `m.size`.
    if (got == 0) {
      if (ferror(in.get())) return Fail(m.path + ": cannot read: " + ErrnoText());
      return Fail(m.path + ": changed while it was read");
    }
    if (!writer->Write(buf->data(), got)) return false;
    left -= got;
  }
  // One more read finds a file that has grown. The directory, with sizes and offsets fixed from
  // `m.size`, is already in the stream by now, so a different length could not be corrected.
  if (fgetc(in.get()) != EOF) return Fail(m.path + ": changed while it was read");
  return true;
}

// Writes the patched program, the directory and every member, then renames all into place.
bool WriteSet(const BuildOptions& opt, const BuildPlan& plan) {
  CatchInterrupts(0);
  OutputSet out;
  StreamWriter writer(&out, opt.out, opt.volume_size);
  std::string head = plan.program;
  // Overwrites as many bytes as it inserts, so the program keeps its length and D stays true. With
  // D = 1000 the five bytes "1000" and NUL replace the start of the field; the rest of the field
  // is left as it was.
  head.replace(plan.marker + MX_MARKER_PREFIX_LEN, plan.digits.size() + 1,
               plan.digits + std::string(1, '\0'));
  if (!writer.Write(head.data(), head.size()) ||
      !writer.Write(plan.directory.data(), plan.directory.size())) {
    return false;
  }
  std::vector<char> buf(1 << 16);
  for (const Member& m : plan.members) {
    // The member "setup" is the unpatched program, written from the same memory as the head. The
    // two copies therefore differ only in the marker, even if the file on disk has changed since.
    if (m.name == "setup") {
      if (!writer.Write(plan.program.data(), plan.program.size())) return false;
    } else if (!CopyMember(m, &writer, &buf)) {
      return false;
    }
  }
  return out.Commit();
}

// The archives that the set packs, checked as `mkset check` checks them: one line for each
// problem, and nothing is built when there is one.
bool CheckArchives(const BuildOptions& opt, const BuildPlan& plan) {
  if (opt.no_check) return true;
  std::vector<std::string> names;
  for (const Member& m : plan.members) {
    // "setup" is left out because it may come from outside the loose directory, where
    // MksetCheckArchives looks up the names it is given.
    if (m.name != "setup") names.push_back(m.name);
  }
  std::vector<std::string> problems = MksetCheckArchives(plan.loose, names);
  for (const std::string& p : problems) fprintf(stderr, "mkset: %s\n", p.c_str());
  if (problems.empty()) return true;
  return Fail(plan.loose + ": not built: " + std::to_string(problems.size()) +
              (problems.size() == 1 ? " problem" : " problems") +
              " that a run would meet (mkset check shows the same; --no-check builds anyway)");
}

// The chain stops at the first stage that fails, and that stage has already printed the reason.
// CheckArchives stands before WriteSet so that a refused set leaves not even a temporary file.
bool Build(const BuildOptions& opt) {
  BuildPlan plan;
  return FindMembers(opt, &plan) && ReadProgram(&plan) && MakeDirectory(opt, &plan) &&
         PlanOutputs(opt, &plan) && CheckArchives(opt, plan) && WriteSet(opt, plan);
}

bool List(const std::string& path) {
  // Only a regular file is a container: a pipe would block the open, a device never end.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Fail(path + ": cannot open: " + ErrnoText());
  if (!S_ISREG(st.st_mode)) return Fail(path + ": not a regular file");
  FilePtr f(fopen(path.c_str(), "rb"));
  if (!f) return Fail(path + ": cannot open: " + ErrnoText());
  // The path may name something else since the stat above, so type and size are taken again from
  // the file that was actually opened.
  if (fstat(fileno(f.get()), &st) != 0) return Fail(path + ": " + ErrnoText());
  if (!S_ISREG(st.st_mode)) return Fail(path + ": not a regular file");
  // The size of the given file serves as the volume size: volume 0 of a cut set is a full volume,
  // and a complete single file counts as a set of one.
  uint64_t volume_size = static_cast<uint64_t>(st.st_size);
  uint32_t d = 0;
  if (!ArchDirectory_FindDirOffset(f.get(), &d)) {
    return Fail(path + ": no container (no patched marker)");
  }
  std::unique_ptr<ArchDirectory> dir(new ArchDirectory);
  ArchDirectory_Init(dir.get());
  dir->pFile = f.get();
  dir->nDirOffset = d;
  unsigned char ok = ArchDirectory_ReadDirectory(dir.get());
  dir->pFile = nullptr;  // still owned by f
  if (!ok) {
    ArchDirectory_Deinit(dir.get());
    return Fail(path + ": the container's directory is damaged or unsafe");
  }
  uint32_t count = ArchDirectory_GetCount(dir.get());
  ArchEntry** entries = ArchDirectory_GetRawList(dir.get());
  const ArchEntry* last = entries[count - 1];
  // The end of the last member is the length of the whole stream, for example 1037 + 1000 + 500 =
  // 2537. Widening the first term makes the sum 64-bit, so it cannot wrap at 4 GiB.
  uint64_t end = uint64_t{dir->nDataOffset} + last->nOffset + last->nSize;
  uint64_t volumes = volume_size == 0 ? 0 : (end + volume_size - 1) / volume_size;

  printf("lead word:    %u\n", static_cast<unsigned>(dir->nLeadWord));
  printf("directory:    %u (D)\n", static_cast<unsigned>(dir->nDirOffset));
  printf("data:         %u (E)\n", static_cast<unsigned>(dir->nDataOffset));
  printf("volume size:  %llu\n", static_cast<unsigned long long>(volume_size));
  printf("volumes:      %llu\n", static_cast<unsigned long long>(volumes));
  printf("members:      %u\n", static_cast<unsigned>(count));
  // Names are shown with their control bytes escaped, never raw.
  std::vector<std::string> shown;
  int width = 4;
  for (uint32_t i = 0; i < count; ++i) {
    shown.push_back(Escaped(entries[i]->pName));
    width = std::max(width, static_cast<int>(shown.back().size()));
  }
  printf("\n%-*s %10s %10s %6s\n", width, "name", "size", "offset", "volume");
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t position = uint64_t{dir->nDataOffset} + entries[i]->nOffset;
    // The volume shown is the one where the member begins. With E = 1037 and volumes of 1100
    // bytes, a member at offset 1000 starts at byte 2037, which is in volume 1.
    printf("%-*s %10u %10u %6llu\n", width, shown[i].c_str(),
           static_cast<unsigned>(entries[i]->nSize), static_cast<unsigned>(entries[i]->nOffset),
           static_cast<unsigned long long>(volume_size == 0 ? 0 : position / volume_size));
  }
  ArchDirectory_Deinit(dir.get());
  // Buffered output may fail only when it is flushed, for instance on a full disk; without this
  // test the command could report success for a lost listing.
  if (fflush(stdout) != 0) return Fail("cannot write the listing: " + ErrnoText());
  // The listing shows what the directory says; a file alone that is shorter than that is no set
  // that can run.
  if (ArchDirectory_IsCutShort(path.c_str(), volume_size, end)) {
    return Fail(path + ": incomplete: " + std::to_string(volume_size) + " bytes of the " +
                std::to_string(end) + " that its directory needs; it may be an interrupted download");
  }
  return true;
}

// A usage error: what is wrong, then where to read more. `command` is the subcommand whose
// help tells more, or empty.
int Usage(const std::string& message, const std::string& command = "") {
  fprintf(stderr, "mkset: %s\nTry 'mkset %s%s--help' for more information.\n", message.c_str(),
          command.c_str(), command.empty() ? "" : " ");
  return 2;
}

struct Subcommand {
  const char* name;
  const char* synopsis;
  const char* text;
  const char* exit_status;
};

const Subcommand kSubcommands[] = {
    {"build", "build [OPTION]... LOOSE_DIR", kBuildText, kExitStatus},
    {"list", "list FILE", kListText, kExitStatus},
    {"check", "check FILE|LOOSE_DIR", kCheckText, kCheckExitStatus},
};

// Returns null for an unknown name. "zip" is not in the table either, as MksetMain handles it
// separately.
const Subcommand* FindSubcommand(const std::string& name) {
  for (const Subcommand& c : kSubcommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

int SubcommandHelp(const Subcommand& c) {
  printf("Usage: mkset %s\n%s\n%s", c.synopsis, c.text, c.exit_status);
  return 0;
}

// Starts above every character value, so the long-only options cannot collide with 'h' or 'o' in
// the switch.
enum BuildOption { kOptVolumeSize = 256, kOptOrder, kOptStub, kOptNoCheck };

// The leading colon makes getopt_long return ':' for a missing argument and '?' for an unknown
// option, so the two can be told apart.
const char kShortOptions[] = ":ho:";
const option kBuildOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"volume-size", required_argument, nullptr, kOptVolumeSize},
    {"order", required_argument, nullptr, kOptOrder},
    {"stub", required_argument, nullptr, kOptStub},
    {"no-check", no_argument, nullptr, kOptNoCheck},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
// list and check take only --help.
const option kHelpOnly[] = {
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Reads the options of subcommand `c` from argv[1..argc) (argv[0] is the subcommand's name) into
// `opt` and its operands into `operands`. Returns -1 to go on, else the exit status.
int ParseSubcommand(const Subcommand& c, int argc, char** argv, BuildOptions* opt,
                    std::vector<std::string>* operands) {
  // Compares pointers, not text: the table entry for build holds kBuildText itself.
  const bool build = c.text == kBuildText;
  const char* shortopts = build ? kShortOptions : ":h";
  const option* longopts = build ? kBuildOptions : kHelpOnly;
  // Scanning starts after the subcommand's name. opterr is turned off because OptionError words
  // the messages, which Usage then prints.
  optind = 1;
  opterr = 0;
  for (;;) {
    // getopt_long sets this only for a long option; while it is -1 the message uses the short
    // spelling, so users see the option as they typed it.
    int long_index = -1;
    int k = getopt_long(argc, argv, shortopts, longopts, &long_index);
    if (k == -1) break;
    std::string spelled = long_index >= 0 ? std::string("--") + longopts[long_index].name
                                          : std::string("-") + static_cast<char>(k);
    switch (k) {
      case 'h':
        return SubcommandHelp(c);
      case 'o':
        if (optarg[0] == '\0') return Usage(spelled + " needs a file name", c.name);
        opt->out = optarg;
        break;
      case kOptVolumeSize: {
        bool ok = false;
        opt->volume_size = ParseSize(optarg, &ok);
        if (!ok || opt->volume_size == 0) {
          return Usage(std::string("bad volume size '") + optarg + "'", c.name);
        }
        break;
      }
      case kOptOrder:
        if (optarg[0] == '\0') return Usage(spelled + " needs a file", c.name);
        opt->order_file = optarg;
        break;
      case kOptStub:
        if (optarg[0] == '\0') return Usage(spelled + " needs a file", c.name);
        opt->stub = optarg;
        break;
      case kOptNoCheck:
        opt->no_check = true;
        break;
      default:  // '?' or ':'
        return Usage(OptionError(k, argv, shortopts, longopts), c.name);
    }
  }
  operands->assign(argv + optind, argv + argc);
  return -1;
}

}  // namespace

int MksetMain(int argc, char** argv) {
  if (argc < 2) return Usage("no command given");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    if (command == "help" && argc == 3 && strcmp(argv[2], "zip") == 0) return MksetZipHelp();
    if (command == "help" && argc == 3 && FindSubcommand(argv[2]) != nullptr) {
      return SubcommandHelp(*FindSubcommand(argv[2]));
    }
    if (argc > 2) return Usage("unexpected argument '" + std::string(argv[2]) + "' after " + command);
    PrintHelp();
    return 0;
  }
  if (command == "--version") {
    if (argc > 2) return Usage("unexpected argument '" + std::string(argv[2]) + "' after --version");
    fputs("mkset (mxsetup) " MX_VERSION "\n" MX_LICENSE_LINE "\n", stdout);
    return 0;
  }
  // Shifting by one makes the subcommand's name argv[0], as ParseSubcommand also expects below.
  // zip gets its arguments unparsed.
  if (command == "zip") return MksetZip(argc - 1, argv + 1);
  const Subcommand* sub = FindSubcommand(command);
  if (sub == nullptr) {
    // A lone "-" is reported as an unknown command, not as an option.
    if (command.size() > 1 && command[0] == '-') return Usage("unknown option '" + command + "'");
    return Usage("unknown command '" + command + "'");
  }

  BuildOptions opt;
  std::vector<std::string> operands;
  int status = ParseSubcommand(*sub, argc - 1, argv + 1, &opt, &operands);
  // Help gives 0 and a usage error 2, and both end here; only -1 means that there is work to do.
  if (status >= 0) return status;
  if (command == "check") {
    if (operands.size() != 1) return Usage("check takes one file or directory", "check");
    return MksetCheck(operands[0]);
  }
  if (command == "list") {
    if (operands.size() != 1) return Usage("list takes one file", "list");
    return List(operands[0]) ? 0 : 1;
  }
  if (operands.empty()) return Usage("build needs LOOSE_DIR", "build");
  if (operands.size() > 1) return Usage("more than one LOOSE_DIR", "build");
  opt.loose_dir = operands[0];
  if (Build(opt)) return 0;
  if (gInterrupt != 0) {
    // The outputs are gone; end the way the signal would have ended the process.
    signal(gInterrupt, SIG_DFL);
    raise(gInterrupt);
  }
  return 1;
}
