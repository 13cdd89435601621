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
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "container/arch_directory.h"
#include "container/marker.h"
#include "context/context.h"
#include "staging/unpack.h"
#include "tools/mkset/support.h"
#include "unzip/engine.h"
#include "unzip/mxunzip.h"

namespace {

const uint64_t kMaxVolumes = 65536;
const size_t kMaxNameLen = MX_ARCH_NAME_BUF - 1;
const size_t kBlock = MX_ARCH_COPY_BUF;
const uint64_t kNotFound = UINT64_MAX;

std::string Num(uint64_t v) { return std::to_string(v); }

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

// How much of the engine's messages a problem line shows.
const size_t kShownMessages = 300;

bool IsInstallerArchive(const std::string& name) { return name.compare(0, 3, "f0_") == 0; }

const size_t kMaxComponent = 255;  // the longest name in a path that a file system takes

// Where extraction writes the member `name`, relative to the directory it unpacks into, without
// empty or "." components and without the trailing "/" of a directory; "" when it refuses the
// name.
std::string StagedPath(const std::string& name) {
  std::vector<char> buf(name.size() + 1);
  if (map_member_path(name.c_str(), 0, buf.data()) == 3) return "";
  const std::string mapped = buf.data();
  if (!mapped.empty() && mapped[0] == '/') return "";
  std::string out;
  for (const std::string& part : PathComponents(mapped)) {
    if (part != ".") out += (out.empty() ? "" : "/") + part;
  }
  return out;
}
bool IsProductArchive(const std::string& name) { return name.compare(0, 2, "f_") == 0; }

std::string Plural(uint64_t n, const char* one, const char* many) {
  return Num(n) + " " + (n == 1 ? one : many);
}

// ---- the container's directory ----

struct Entry {
  uint32_t offset;
  uint32_t size;
  std::string name;
};

uint32_t U32(const unsigned char* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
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

// ---- the check ----

// One run of the check: the problems found so far, the scratch directory, and what each stage
// learns for the next. The container form goes through its stages in order (the program and its
// marker, the directory, the volumes, the member "setup", the archives); the loose-file form has
// its own (the directory listing, the program "setup", the archives).
class SetCheck {
 public:
  // Checks the set at `path`; returns the exit status.
  int Run(const std::string& path);

  // For `mkset build`: checks the archives among `names` in the loose directory `dir` as the
  // container that the build makes would stage them; returns the problem lines.
  std::vector<std::string> RunArchives(const std::string& dir, const std::vector<std::string>& names);

  // Called on an interrupting signal: removes the scratch files. Reads only fixed buffers.
  void RemoveScratch();

  // A member as the engine's enumeration reports it.
  struct Listed {
    std::string name;
    uint64_t size;
  };
  // The members that an engine enumeration collects into, or null.
  std::vector<Listed>* enum_names_ = nullptr;

 private:
  struct Tally {
    uint64_t installer = 0;
    uint64_t product = 0;
    bool setup_found = false;
    uint64_t installer_bytes = 0;  // the installer archives' members, unpacked
  };
  // The paths that an archive's members unpack to, with the member (and its archive) that takes
  // each: the files, and the directories that they need.
  struct Owner {
    std::string member;
    std::string archive;
  };
  struct Tree {
    std::map<std::string, Owner> files;
    std::map<std::string, Owner> dirs;
  };
  using WhereFn = std::function<std::string(const std::string&)>;

  void Problem(const std::string& where, const std::string& what);
  // A problem that the staging model confirms or refutes: held back until the model has run.
  void Reason(const std::string& where, const std::string& what);
  // Runs the staging model and settles the reasons held back.
  void SettleWithStaging(const std::string& where, bool container);
  // The installer archives' tally, held back too, then the staging model.
  void SettleTally(const std::string& where, bool container);
  bool StageInChild(bool container, std::string* text);
  void CheckReservedNames(const std::string& where, const std::vector<Listed>& members);
  void CheckLimits(const std::string& where, const std::vector<Listed>& members);

  bool MakeScratch();
  void DropScratch();
  std::string ScratchFile(const std::string& name);
  void ForgetScratchFile();

  void CheckArchive(const std::string& where, const std::string& name, const std::string& file);
  void CheckArchiveLines(const std::string& where, const std::string& file, bool installer);
  void CheckMemberPaths(const std::string& where, const std::vector<Listed>& members, Tree* tree);
  void CheckPatchList(const std::string& where, const std::string& head);
  void CheckTally(const std::string& where);
  void CheckCaseClashes(const std::vector<std::string>& names, const WhereFn& where);
  std::string Summary() const;

  // The loose-file form.
  void CheckLoose(const std::string& dir);
  bool LooseDirectory();
  void LooseSetup();
  void LooseArchives();

  // The container form.
  void CheckContainer(const std::string& path);
  bool ContainerProgram();
  bool ContainerDirectory();
  bool ContainerVolumes();
  void ContainerSetupMember();
  void ContainerArchives();
  void CompareProgram(uint64_t member_pos, const std::string& where);
  bool Beyond(const Entry& en) const { return e_ + en.offset + en.size > stream_end_; }
  std::string Where(const std::string& name) const { return path_ + "[" + name + "]"; }

  int problems_ = 0;
  std::vector<std::string>* sink_ = nullptr;  // problem lines go here instead of standard output
  bool holding_ = false;                      // Reason() holds its line back
  bool model_ = false;                        // the staging model runs after the archives
  size_t installer_lines_ = 0;                // lines (and reasons) about the installer archives
  std::vector<std::pair<std::string, std::string>> reasons_;
  // The installer archives that the container form copies into the staging directory; a member
  // that unpacks to one of these names collides with staging's own copy.
  std::vector<std::string> reserved_;
  // The loose directory (absolute) whose installer archives the staging model reads; for
  // `mkset build`, a scratch directory of links to the archives it packs.
  std::string stage_source_;
  Tally tally_;
  Tree installer_tree_;  // the installer archives all unpack into one staging directory
  std::string summary_;

  // Fixed buffers, so that the signal handler reads them without allocating.
  char scratch_dir_[4096] = {};
  char scratch_file_[4096] = {};

  // The loose-file form: its directory, every name in it and the regular files among them.
  std::string dir_;
  std::vector<std::string> names_;
  std::vector<std::string> regular_;

  // The container form: the program that is run (v_ bytes), its marker, the directory offset D
  // (d_) and data offset E (e_), the entries, and the volume files that hold the byte stream.
  std::string path_;
  FilePtr file_;
  std::unique_ptr<FileSource> program_;
  uint64_t v_ = 0;
  uint64_t marker_ = 0;
  uint64_t d_ = 0;
  uint64_t e_ = 0;
  std::vector<Entry> entries_;
  std::vector<std::string> paths_;
  uint64_t volumes_ = 0;
  uint64_t stream_end_ = 0;
  std::unique_ptr<VolumeSource> stream_;
};

// The staging model's child process while it runs, for the signal handler.
volatile pid_t gStagingChild = 0;

// Removes `path` and everything below it, never following a link; directories that the model
// staged without write or search permission are opened up first.
void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      }
      closedir(d);
      for (const std::string& n : names) RemoveTree(path + "/" + n);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// The check that is running, for the signal handler and the engine's enumeration callback, which
// take no context of their own.
SetCheck* gRunning = nullptr;

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnSignal(int sig) {
  if (gRunning != nullptr) gRunning->RemoveScratch();
  signal(sig, SIG_DFL);
  raise(sig);
}

int CollectName(const char* name, unsigned size, int) {
  if (gRunning != nullptr && gRunning->enum_names_ != nullptr) {
    gRunning->enum_names_->push_back({name, size});
  }
  return 0;
}

void SetCheck::Problem(const std::string& where, const std::string& what) {
  if (sink_ != nullptr) {
    sink_->push_back(Escaped(where) + ": " + Escaped(what));
  } else {
    printf("%s: %s\n", Escaped(where).c_str(), Escaped(what).c_str());
  }
  ++problems_;
}

void SetCheck::Reason(const std::string& where, const std::string& what) {
  if (holding_) {
    reasons_.emplace_back(where, what);
  } else {
    Problem(where, what);
  }
}

// ---- the scratch directory, removed also when the check is interrupted ----

void SetCheck::RemoveScratch() {
  if (gStagingChild > 0) {
    kill(gStagingChild, SIGKILL);
    waitpid(gStagingChild, nullptr, 0);
  }
  if (scratch_file_[0] != '\0') unlink(scratch_file_);
  if (scratch_dir_[0] == '\0') return;
  if (rmdir(scratch_dir_) == 0 || errno == ENOENT) return;
  // The staging model leaves a tree: only fork and execve are safe here to take it away.
  pid_t pid = fork();
  if (pid == 0) {
    char rm[] = "/bin/rm", rf[] = "-rf", dashes[] = "--";
    char* argv[] = {rm, rf, dashes, scratch_dir_, nullptr};
    char* envp[] = {nullptr};
    execve(rm, argv, envp);
    _exit(127);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
}

bool SetCheck::MakeScratch() {
  const char* tmp = getenv("TMPDIR");
  std::string base = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
  std::string templ = base + "/mkset-check-XXXXXX";
  if (templ.size() + MX_ARCH_NAME_BUF + 2 >= sizeof scratch_dir_) {
    Problem(base, "temporary directory path too long");
    return false;
  }
  snprintf(scratch_dir_, sizeof scratch_dir_, "%s", templ.c_str());
  if (mkdtemp(scratch_dir_) == nullptr) {
    Problem(base, "cannot create a scratch directory: " + ErrnoText());
    scratch_dir_[0] = '\0';
    return false;
  }
  gRunning = this;
  for (int sig : kSignals) signal(sig, OnSignal);
  return true;
}

void SetCheck::DropScratch() {
  if (scratch_dir_[0] != '\0') RemoveTree(scratch_dir_);
  RemoveScratch();
  scratch_file_[0] = '\0';
  scratch_dir_[0] = '\0';
  for (int sig : kSignals) signal(sig, SIG_DFL);
  gRunning = nullptr;
}

// A scratch file of the given name; its path stays registered for the handler until Forget.
std::string SetCheck::ScratchFile(const std::string& name) {
  // Member names are at most 254 bytes and the directory leaves room for them (MakeScratch).
  int n = snprintf(scratch_file_, sizeof scratch_file_, "%s/%s", scratch_dir_, name.c_str());
  if (n < 0 || static_cast<size_t>(n) >= sizeof scratch_file_) scratch_file_[0] = '\0';
  return scratch_file_;
}

void SetCheck::ForgetScratchFile() {
  if (scratch_file_[0] != '\0') unlink(scratch_file_);
  scratch_file_[0] = '\0';
}

// ---- what both forms share ----

// Tests the archive at `file` (shown as `where`) through the engine, maps its members' names as
// extraction would and, for an installer archive, looks for its "setup" and adds up its size.
void SetCheck::CheckArchive(const std::string& where, const std::string& name,
                            const std::string& file) {
  bool installer = IsInstallerArchive(name);
  ++(installer ? tally_.installer : tally_.product);
  const size_t before = static_cast<size_t>(problems_) + reasons_.size();
  // What the engine says of an installer archive explains why staging fails; whether it does is
  // the staging model's to say (staging takes recovered archives and harmless skips).
  holding_ = installer && model_;
  CheckArchiveLines(where, file, installer);
  holding_ = false;
  if (installer) installer_lines_ += static_cast<size_t>(problems_) + reasons_.size() - before;
}

void SetCheck::CheckArchiveLines(const std::string& where, const std::string& file, bool installer) {
  std::string text;
  int r = CaughtEngineCall([&] { return MXUnzip(file.c_str(), "*", "tqq", nullptr); }, &text,
                           kShownMessages);
  if (r != 0) {
    std::string what = "not a sound ZIP archive: the engine's test gives result " + Num(static_cast<uint64_t>(r));
    if (r == 1111) what = "a ZIP archive without members";
    Reason(where, text.empty() ? what : what + " (" + text + ")");
  }
  std::vector<Listed> members;
  enum_names_ = &members;
  int e = CaughtEngineCall([&] { return MXUnzipEnumFiles(file.c_str(), "*", CollectName, 0); },
                           &text, kShownMessages);
  enum_names_ = nullptr;
  // A listing with a warning or a recovered directory (junk in front, a corrected offset) still
  // names the members; nothing listed means the directory does not read, as the test has said.
  if (e != 0 && members.empty()) return;
  Tree own;
  CheckMemberPaths(where, members, installer ? &installer_tree_ : &own);
  if (!installer) return;
  CheckLimits(where, members);
  if (!reserved_.empty()) CheckReservedNames(where, members);
  for (const Listed& m : members) {
    const std::string path = StagedPath(m.name);
    const std::string first = path.substr(0, path.find('/'));
    const bool directory = path.find('/') != std::string::npos || (!m.name.empty() && m.name.back() == '/');
    if ((first == "setup.ini" || first == "nexorc") && directory) {
      Reason(where, "member \"" + m.name + "\" makes " + first + " a directory, where staging writes its "
                    "settings file " + first);
    }
  }
  for (const Listed& m : members) {
    tally_.installer_bytes += m.size;
    // Judged by where extraction writes it: "./setup" and "setup;1" are the setup program too.
    if (StagedPath(m.name) == "setup") tally_.setup_found = true;
  }
}

// The limit that a run meets when it writes a member: 255 bytes for each name in its path.
// Extraction works relative to the staging directory, so the staging directory's own path adds
// nothing to a member's path; names too long for the engine's own buffer fail in the staging
// model itself.
void SetCheck::CheckLimits(const std::string& where, const std::vector<Listed>& members) {
  for (const Listed& m : members) {
    const std::string path = StagedPath(m.name);
    size_t longest = 0;
    for (const std::string& part : PathComponents(path)) longest = std::max(longest, part.size());
    const std::string member = "member \"" + m.name + "\" would not be written: ";
    if (longest > kMaxComponent) {
      Problem(where, member + "a name in its path has " + Num(longest) + " bytes; a file system takes " +
                         Num(kMaxComponent));
    }
  }
}

// In the container form each installer archive is copied into the staging directory under its
// own name before it is unpacked there: a member that unpacks onto one of those names collides
// with staging's own copy.
void SetCheck::CheckReservedNames(const std::string& where, const std::vector<Listed>& members) {
  for (const Listed& m : members) {
    const std::string path = StagedPath(m.name);
    const std::string first = path.substr(0, path.find('/'));
    if (std::find(reserved_.begin(), reserved_.end(), first) == reserved_.end()) continue;
    Problem(where, "member \"" + m.name + "\" unpacks to \"" + first + "\", where staging copies the "
                   "installer archive " + first + " of the set: the run would end with status 255");
  }
}

// Runs every member name through the engine's name mapping, as extraction into an empty
// directory would, and reports the members that would not be written, would be written over
// another member, or would need a directory where another member is a file (or the reverse).
void SetCheck::CheckMemberPaths(const std::string& where, const std::vector<Listed>& members,
                                Tree* tree) {
  auto who = [&](const Owner& o) {
    return "member \"" + o.member + "\"" + (o.archive == where ? "" : " of " + o.archive);
  };
  for (const Listed& m : members) {
    const std::string member = "member \"" + m.name + "\"";
    std::vector<char> buf(m.name.size() + 1);
    int r = map_member_path(m.name.c_str(), 0, buf.data());
    std::string mapped = buf.data();
    // A path from the root has an empty first directory, which extraction can never make.
    if (r == 3 || (!mapped.empty() && mapped[0] == '/')) {
      Reason(where, member + " would not be written: extraction refuses its name");
      continue;
    }
    // The path as the file system sees it: no empty or "." components.
    std::vector<std::string> parts;
    for (const std::string& part : PathComponents(mapped)) {
      if (part != ".") parts.push_back(part);
    }
    if (parts.empty()) continue;
    const Owner self{m.name, where};
    bool reported = false;
    std::string path;
    size_t dir_parts = r == 2 ? parts.size() : parts.size() - 1;
    for (size_t i = 0; i < dir_parts; ++i) {
      path += (i == 0 ? "" : "/") + parts[i];
      auto file = tree->files.find(path);
      if (!reported && file != tree->files.end()) {
        Reason(where, member + " needs the directory \"" + path + "\" where " + who(file->second) +
                           " is a file");
        reported = true;
      }
      tree->dirs.emplace(path, self);
    }
    if (r == 2) continue;
    path += (parts.size() == 1 ? "" : "/") + parts.back();
    auto file = tree->files.find(path);
    auto dir = tree->dirs.find(path);
    if (reported) {
      // One line for each member is enough.
    } else if (file != tree->files.end()) {
      Reason(where, member + " would be written over " + who(file->second) + ": both unpack to \"" +
                         path + "\"");
    } else if (dir != tree->dirs.end()) {
      Reason(where, member + " unpacks to \"" + path + "\", where " + who(dir->second) +
                         " needs a directory");
    }
    tree->files.emplace(path, self);
  }
}

// The patch list's first line names the product keys; staging refuses the set when it is empty.
void SetCheck::CheckPatchList(const std::string& where, const std::string& head) {
  size_t end = head.find('\n');
  std::string first = head.substr(0, end);
  if (!first.empty() && first.back() == '\r') first.pop_back();
  if (first.empty()) Problem(where, "its first line is empty; it must name the product keys");
}

// ---- the staging model ----

// The child's side of the model: stages the set into `stage` with staging's own passes, as a run
// without a terminal does, then writes the settings files where staging writes them and looks
// for the setup program. Staging ends the process on a failure, after its message; so does this.
int StagingChild(bool container, const std::string& stage, const std::string& source,
                 const std::string& program) {
  MX_ResetContext();
  MX_ResetUnpack();
  gpProgramName = "staging";
  if (mkdir(stage.c_str(), 0700) != 0 || chdir(stage.c_str()) != 0 ||
      getcwd(gszTempDir, sizeof gszTempDir) == nullptr) {
    fprintf(stderr, "staging: cannot make the model's staging directory: %s\n", strerror(errno));
    return 2;
  }
  if (container) {
    std::unique_ptr<ArchDirectory> dir(new ArchDirectory);
    ArchDirectory_Init(dir.get());
    if (!ArchDirectory_SetArchFile(dir.get(), program.c_str())) {
      fprintf(stderr, "staging: cannot open archivefile %s\n", program.c_str());
      return 2;
    }
    UnpackBIG2Temp(dir.get(), true);
    MakeAllSymLinks();
    UnpackBIG2Temp(dir.get(), false);
  } else {
    snprintf(gszProgramDir, sizeof gszProgramDir, "%s", source.c_str());
    Unpack2Temp(true);
    MakeAllSymLinks();
    Unpack2Temp(false);
  }
  // Staging replaces whatever an archive left under the settings files' names with files of its
  // own; what it cannot replace (a directory) fails the run.
  for (const char* name : {"setup.ini", "nexorc"}) {
    unlink(name);
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
      fprintf(stderr, "staging: could not write %s into the temporary directory: %s\n", name,
              strerror(errno));
      return 1;
    }
    close(fd);
  }
  MakeAllSymLinks();
  struct stat st;
  if (stat("setup", &st) != 0 || !S_ISREG(st.st_mode)) {
    fprintf(stderr, "staging: no setup program was staged (\"setup\" is %s)\n",
            lstat("setup", &st) != 0 ? "missing" : "not a file");
    return 1;
  }
  return 0;
}

// Runs the staging model in a child process over a private staging directory; true when the set
// stages, else false with the child's messages in *text.
bool SetCheck::StageInChild(bool container, std::string* text) {
  const std::string stage = std::string(scratch_dir_) + "/.stage";
  const std::string messages = std::string(scratch_dir_) + "/.staging-messages";
  int cap = open(messages.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (cap < 0) {
    *text = "cannot run the staging model: " + ErrnoText();
    return false;
  }
  unlink(messages.c_str());
  // The child works in its own staging directory: the program's path must not depend on where
  // the check stands.
  char program[PATH_MAX];
  if (container && realpath(path_.c_str(), program) == nullptr) {
    *text = "cannot run the staging model: " + path_ + ": " + ErrnoText();
    close(cap);
    return false;
  }
  if (!container) program[0] = '\0';
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    for (int sig : kSignals) signal(sig, SIG_DFL);
    // No terminal: any question that staging asks is answered by the end of its input.
    int in = open("/dev/null", O_RDWR);
    if (in < 0) _exit(2);
    dup2(in, 0);
    dup2(in, 1);  // the console progress
    dup2(cap, 2);
    exit(StagingChild(container, stage, stage_source_, program));
  }
  int status = 0;
  if (pid > 0) {
    gStagingChild = pid;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    gStagingChild = 0;
  }
  RemoveTree(stage);
  std::string raw;
  char buf[4096];
  ssize_t got;
  lseek(cap, 0, SEEK_SET);
  while ((got = read(cap, buf, sizeof buf)) > 0 && raw.size() < 65536) raw.append(buf, static_cast<size_t>(got));
  close(cap);
  if (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  // Staging's own line says what failed; the engine's messages before it are the reasons, which
  // the lines held back tell better.
  size_t at = raw.rfind("staging: ");
  std::string line = at == std::string::npos ? raw : raw.substr(at + strlen("staging: "));
  if (!stage_source_.empty() && stage_source_ != dir_) {
    for (size_t p; (p = line.find(stage_source_)) != std::string::npos;) {
      line.replace(p, stage_source_.size(), dir_);
    }
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  if (line.empty()) line = pid > 0 ? "staging ended abnormally" : "cannot run the staging model: " + ErrnoText();
  *text = line;
  return false;
}

void SetCheck::SettleTally(const std::string& where, bool container) {
  const size_t before = static_cast<size_t>(problems_) + reasons_.size();
  holding_ = true;
  CheckTally(where);
  holding_ = false;
  installer_lines_ += static_cast<size_t>(problems_) + reasons_.size() - before;
  SettleWithStaging(where, container);
}

void SetCheck::SettleWithStaging(const std::string& where, bool container) {
  std::string text;
  const bool staged = StageInChild(container, &text);
  std::vector<std::pair<std::string, std::string>> reasons;
  reasons.swap(reasons_);
  if (staged) return;  // what the lines held back describe, staging takes in its stride
  for (const auto& r : reasons) Problem(r.first, r.second);
  if (installer_lines_ == 0) Problem(where, "a run would fail: " + text);
}

void SetCheck::CheckTally(const std::string& where) {
  if (tally_.installer == 0) {
    Reason(where, "no installer archive (f0_...): staging would have no setup program to run");
  } else if (!tally_.setup_found) {
    Reason(where, "no installer archive holds a member \"setup\": staging would have no setup "
                   "program to run");
  }
}

// Names that differ only in letter case: the reader finds only the first of them.
void SetCheck::CheckCaseClashes(const std::vector<std::string>& names, const WhereFn& where) {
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

std::string SetCheck::Summary() const {
  std::string s = Plural(tally_.installer, "installer archive", "installer archives") + ", " +
                  Plural(tally_.product, "product archive", "product archives");
  if (tally_.installer > 0) {
    s += "; the installer archives unpack to " + Plural(tally_.installer_bytes, "byte", "bytes");
  }
  return s;
}

// ---- the loose-file form ----

void SetCheck::CheckLoose(const std::string& dir) {
  dir_ = dir;
  char real[PATH_MAX];
  stage_source_ = realpath(dir.c_str(), real) != nullptr ? real : dir;
  if (!LooseDirectory()) return;
  LooseSetup();
  LooseArchives();
  summary_ = "loose-file form, " + Plural(names_.size(), "member", "members") + " (" + Summary() + ")";
}

// The directory's names, their limits, and which of them are regular files.
bool SetCheck::LooseDirectory() {
  {
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) {
      Problem(dir_, "cannot read the directory: " + ErrnoText());
      return false;
    }
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names_.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names_.begin(), names_.end());
  auto where = [&](const std::string& n) { return dir_ + "/" + n; };

  if (names_.size() > MX_ARCH_MAX_ENTRIES) {
    Problem(dir_, Num(names_.size()) + " members; a set holds at most " + Num(MX_ARCH_MAX_ENTRIES));
  }
  for (const std::string& n : names_) {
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
    regular_.push_back(n);
  }
  CheckCaseClashes(names_, where);
  return true;
}

// The start-up program, unpatched.
void SetCheck::LooseSetup() {
  const std::string setup = dir_ + "/setup";
  struct stat st;
  if (std::find(regular_.begin(), regular_.end(), "setup") == regular_.end()) {
    if (std::find(names_.begin(), names_.end(), "setup") == names_.end()) {
      Problem(setup, "missing: the set has no start-up program (mkset build adds one when it makes "
                     "the container form)");
    }
    return;
  }
  if (stat(setup.c_str(), &st) != 0) return;
  if ((st.st_mode & 0111) == 0) Problem(setup, "not executable: a user cannot run it");
  FilePtr f(fopen(setup.c_str(), "rb"));
  if (!f) {
    Problem(setup, "cannot read: " + ErrnoText());
    return;
  }
  FileSource src(f.get());
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t pos = FindMarker(&src, 0, size);
  if (pos == kNotFound) {
    Problem(setup, "no container marker: not the start-up program");
    return;
  }
  Field field = FieldAt(&src, 0, size, pos);
  if (!field.unpatched) {
    Problem(setup, field.digits > 0
                       ? "its marker is patched: this is a container's program; the "
                         "loose-file form needs the unpatched start-up program"
                       : field.faults.front());
  }
}

// The archives and the patch list.
void SetCheck::LooseArchives() {
  auto where = [&](const std::string& n) { return dir_ + "/" + n; };
  model_ = true;
  for (const std::string& n : regular_) {
    if (IsInstallerArchive(n) || IsProductArchive(n)) CheckArchive(where(n), n, where(n));
  }
  SettleTally(dir_, false);

  if (std::find(regular_.begin(), regular_.end(), "patch.inf") != regular_.end()) {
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
}

// ---- the container form ----

void SetCheck::CheckContainer(const std::string& path) {
  path_ = path;
  if (!ContainerProgram() || !ContainerDirectory() || !ContainerVolumes()) return;
  ContainerSetupMember();
  ContainerArchives();
}

// The file that is run, and its marker: the first one in the file, patched with the directory
// offset D.
bool SetCheck::ContainerProgram() {
  file_.reset(fopen(path_.c_str(), "rb"));
  if (!file_) {
    Problem(path_, "cannot open: " + ErrnoText());
    return false;
  }
  struct stat st;
  if (fstat(fileno(file_.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
    Problem(path_, "not a regular file");
    return false;
  }
  v_ = static_cast<uint64_t>(st.st_size);
  if ((st.st_mode & 0111) == 0) Problem(path_, "not executable: a user cannot run it");
  if (v_ > UINT32_MAX) {
    Problem(path_, Num(v_) + " bytes; the file that is run holds at most 4294967295");
    return false;
  }
  program_.reset(new FileSource(file_.get()));

  marker_ = FindMarker(program_.get(), 0, v_);
  if (marker_ == kNotFound) {
    Problem(path_, "no container marker: not a start-up program");
    return false;
  }
  Field field = FieldAt(program_.get(), 0, v_, marker_);
  if (field.unpatched) {
    Problem(path_, "its marker is unpatched: a start-up program without a container (a loose-file "
                   "set's \"setup\"? check the set's directory instead)");
    return false;
  }
  for (const std::string& fault : field.faults) Problem(path_, fault);
  if (field.digits == 0 || field.digits > MX_MARKER_FIELD_LEN || field.number > INT32_MAX) return false;
  if (field.number == 0) {
    Problem(path_, "its marker holds the offset 0, which means no container");
    return false;
  }
  d_ = field.number;
  if (marker_ + MX_MARKER_SIZE > d_) {
    Problem(path_, "its marker at byte " + Num(marker_) + " does not lie within the program part of " +
                       Num(d_) + " bytes that it announces");
    return false;
  }
  return true;
}

// The directory, whole within the file that is run, and the rules of its entries.
bool SetCheck::ContainerDirectory() {
  unsigned char head[8];
  if (!program_->ReadAt(d_, reinterpret_cast<char*>(head), sizeof head)) {
    Problem(path_, "its marker puts the directory at byte " + Num(d_) + ", beyond the end of the file (" +
                       Num(v_) + " bytes)");
    return false;
  }
  const uint32_t lead = U32(head), count = U32(head + 4);
  if (lead != 1) Problem(path_, "the directory's lead word is " + Num(lead) + "; it is written as 1");
  if (count == 0) {
    Problem(path_, "the directory holds no members");
    return false;
  }
  if (count > MX_ARCH_MAX_ENTRIES) {
    Problem(path_, "the directory holds " + Num(count) + " entries; at most " + Num(MX_ARCH_MAX_ENTRIES));
    return false;
  }
  FILE* f = file_.get();
  if (fseeko(f, static_cast<off_t>(d_ + 8), SEEK_SET) != 0) {
    Problem(path_, "cannot read the directory: " + ErrnoText());
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char fixed[8];
    if (fread(fixed, 1, sizeof fixed, f) != sizeof fixed) {
      Problem(path_, "the directory runs past the end of the file (entry " + Num(i + 1) + " of " +
                         Num(count) + ")");
      return false;
    }
    Entry e{U32(fixed), U32(fixed + 4), {}};
    int c;
    while ((c = getc(f)) > 0) {
      if (e.name.size() == kMaxNameLen) break;
      e.name.push_back(static_cast<char>(c));
    }
    if (c > 0) {
      // Nothing after an overlong name can be trusted to start where an entry starts.
      Problem(path_, "entry " + Num(i + 1) + " of the directory has a name longer than " +
                         Num(kMaxNameLen) + " bytes");
      return false;
    }
    if (c != 0) {
      Problem(path_, "the directory runs past the end of the file (entry " + Num(i + 1) + " of " +
                         Num(count) + ")");
      return false;
    }
    entries_.push_back(e);
  }
  e_ = static_cast<uint64_t>(ftello(f));
  auto where = [&](const std::string& n) { return Where(n); };

  for (const Entry& en : entries_) {
    names_.push_back(en.name);
    if (en.name.empty() || en.name == "." || en.name == ".." ||
        en.name.find('/') != std::string::npos || en.name.find('\\') != std::string::npos) {
      Problem(Where(en.name), "not a plain file name; the reader refuses the container");
    } else if (!ContainerNameLimit(en.name).empty()) {
      Problem(Where(en.name), ContainerNameLimit(en.name));
    }
  }
  CheckCaseClashes(names_, where);
  if (entries_[0].name != "setup") {
    Problem(path_, "the first member is \"" + entries_[0].name + "\"; the start-up program \"setup\" "
                   "comes first");
  }
  uint64_t expected = 0, max_end = 0;
  for (const Entry& en : entries_) {
    if (en.offset != expected) {
      Problem(Where(en.name), "at offset " + Num(en.offset) + "; members lie back to back from 0, so "
                              "it belongs at " + Num(expected));
    }
    expected = uint64_t{en.offset} + en.size;
    max_end = std::max(max_end, expected);
    if (e_ + expected > UINT32_MAX) {
      Problem(Where(en.name), "ends beyond the 4 GiB that the container's 32-bit offsets reach");
    }
  }
  const Entry& last = entries_.back();
  if (uint64_t{last.offset} + last.size < max_end) {
    Problem(Where(last.name), "the last entry does not end last; the volume count comes from it");
  }
  return true;
}

// The volumes that the directory implies: each present and of its size.
bool SetCheck::ContainerVolumes() {
  const Entry& last = entries_.back();
  const uint64_t total = e_ + uint64_t{last.offset} + last.size;
  volumes_ = (total + v_ - 1) / v_;
  if (volumes_ > kMaxVolumes) {
    Problem(path_, "the directory implies " + Num(volumes_) + " volumes; at most " + Num(kMaxVolumes));
    return false;
  }
  bool volumes_ok = true;
  if (volumes_ <= 1) {
    paths_.push_back(path_);
    // Bytes after the data area break no member, so the members are still checked.
    if (v_ != total) {
      Problem(path_, Num(v_) + " bytes; its directory ends the data at " + Num(total) +
                         " (the file ends with the data area)");
    }
  } else {
    size_t slash = path_.rfind('/');
    std::string dirpart = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    size_t dash = base.rfind('-');
    if (dash != std::string::npos) base.erase(dash);
    for (uint64_t k = 0; k < volumes_; ++k) {
      char suffix[32];
      snprintf(suffix, sizeof suffix, "-%03llu.bin", static_cast<unsigned long long>(k));
      std::string p = dirpart + base + suffix;
      paths_.push_back(p);
      uint64_t want = k + 1 < volumes_ ? v_ : total - k * v_;
      struct stat vs;
      if (stat(p.c_str(), &vs) != 0) {
        Problem(p, "missing: volume " + Num(k) + " of the " + Num(volumes_) + " that the directory implies");
        volumes_ok = false;
      } else if (static_cast<uint64_t>(vs.st_size) != want) {
        Problem(p, Num(static_cast<uint64_t>(vs.st_size)) + " bytes; volume " + Num(k) + " of " +
                       Num(volumes_) + " holds " + Num(want));
        volumes_ok = false;
      }
    }
    // A file alone that its directory says is larger: most likely a download cut short.
    if (!volumes_ok && ArchDirectory_IsCutShort(path_.c_str(), v_, total)) {
      Problem(path_, "incomplete: " + Num(v_) + " bytes of the " + Num(total) +
                         " that its directory needs; it may be an interrupted download");
    }
  }
  summary_ = "container form, " + Plural(volumes_, "volume", "volumes") + ", " +
             Plural(entries_.size(), "member", "members");
  if (!volumes_ok) {
    summary_ += "; the members were not checked, since volumes are missing or of the wrong size";
    return false;
  }
  stream_.reset(new VolumeSource(paths_, v_));

  // A member that does not end last can still lie past the data that the volumes hold; it is
  // reported here rather than as a failed read of each of its checks.
  stream_end_ = volumes_ <= 1 ? v_ : total;
  for (const Entry& en : entries_) {
    if (Beyond(en)) {
      Problem(Where(en.name), "ends at byte " + Num(e_ + en.offset + en.size) +
                                  ", beyond the end of the set's data (" + Num(stream_end_) +
                                  " bytes)");
    }
  }
  return true;
}

// Compares the member "setup" with the program part: the same bytes, except that the member's
// marker field is unpatched. Reports the first difference.
void SetCheck::CompareProgram(uint64_t member_pos, const std::string& where) {
  std::vector<char> a(kBlock), b(kBlock);
  const uint64_t field_from = marker_ + MX_MARKER_PREFIX_LEN;
  const uint64_t field_to = field_from + MX_MARKER_FIELD_LEN;
  for (uint64_t done = 0; done < d_;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, d_ - done));
    if (!program_->ReadAt(done, a.data(), n) || !stream_->ReadAt(member_pos + done, b.data(), n)) {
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

// The member "setup": the start-up program, byte for byte, with its marker unpatched.
void SetCheck::ContainerSetupMember() {
  for (const Entry& en : entries_) {
    if (en.name != "setup") continue;
    if (Beyond(en)) break;
    uint64_t pos = e_ + en.offset;
    uint64_t m = FindMarker(stream_.get(), pos, en.size);
    if (m == kNotFound) {
      Problem(Where("setup"), "no container marker: not the start-up program");
    } else if (!FieldAt(stream_.get(), pos, en.size, m).unpatched) {
      Problem(Where("setup"), "its marker is not the unpatched text; the member carries the "
                              "unpatched start-up program");
    } else if (en.size != d_) {
      Problem(Where("setup"), Num(en.size) + " bytes; the program part before the directory is " +
                                  Num(d_) + ": not the same start-up program");
    } else {
      CompareProgram(pos, Where("setup"));
    }
    break;
  }
  if (std::find(names_.begin(), names_.end(), "setup") == names_.end()) {
    Problem(path_, "no member \"setup\": -extract would give no start-up program");
  }
}

// The patch list and the archives, each copied out to the scratch directory for the engine.
void SetCheck::ContainerArchives() {
  bool patch_seen = false;
  model_ = true;
  for (const Entry& en : entries_) {
    if (IsInstallerArchive(en.name)) reserved_.push_back(en.name);
  }
  for (const Entry& en : entries_) {
    uint64_t pos = e_ + en.offset;
    if (Beyond(en)) {
      if (Lower(en.name) == "patch.inf") patch_seen = true;
      continue;
    }
    if (!patch_seen && Lower(en.name) == "patch.inf") {
      patch_seen = true;  // the first in directory order is the one staging takes
      if (en.name != "patch.inf") {
        Problem(Where(en.name), "staging copies the patch list out under this name but opens "
                                "\"patch.inf\": the run would end with status 255");
      }
      std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(en.size, 1100)));
      if (!buf.empty() && !stream_->ReadAt(pos, buf.data(), buf.size())) {
        Problem(Where(en.name), "cannot be read: " + ErrnoText());
      } else {
        CheckPatchList(Where(en.name), std::string(buf.begin(), buf.end()));
      }
    }
    if (!IsInstallerArchive(en.name) && !IsProductArchive(en.name)) continue;
    if (en.name.find('/') != std::string::npos) continue;
    std::string file = ScratchFile(en.name);
    if (!CopyOut(stream_.get(), pos, en.size, file)) {
      Problem(Where(en.name), "cannot be copied out for testing: " + ErrnoText());
    } else {
      CheckArchive(Where(en.name), en.name, file);
    }
    ForgetScratchFile();
  }
  SettleTally(path_, true);
  summary_ += " (" + Summary() + ")";
}

int SetCheck::Run(const std::string& path) {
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
      CheckLoose(shown);
    } else {
      CheckContainer(path);
    }
    DropScratch();
  }
  if (problems_ == 0) {
    printf("%s: no problems found: %s\n", Escaped(shown).c_str(), summary_.c_str());
  } else {
    printf("%s: %s found%s%s\n", Escaped(shown).c_str(), Plural(static_cast<uint64_t>(problems_), "problem", "problems").c_str(),
           summary_.empty() ? "" : ": ", summary_.c_str());
  }
  fflush(stdout);
  return problems_ == 0 ? 0 : 1;
}

std::vector<std::string> SetCheck::RunArchives(const std::string& dir,
                                               const std::vector<std::string>& names) {
  std::vector<std::string> lines;
  sink_ = &lines;
  dir_ = dir;
  char real[PATH_MAX];
  if (realpath(dir.c_str(), real) == nullptr) {
    Problem(dir, ErrnoText());
  } else if (MakeScratch()) {
    // The staging model reads the archives that the build packs, and only those, through links
    // in a directory of their own.
    const std::string packed = std::string(scratch_dir_) + "/.packed";
    bool ok = mkdir(packed.c_str(), 0700) == 0;
    for (const std::string& n : names) {
      names_.push_back(n);
      struct stat st;
      if (stat((dir + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) regular_.push_back(n);
      if (!IsInstallerArchive(n)) continue;
      reserved_.push_back(n);  // the container that the build makes copies them into staging
      if (ok) ok = symlink((std::string(real) + "/" + n).c_str(), (packed + "/" + n).c_str()) == 0;
    }
    if (!ok) {
      Problem(dir, "cannot prepare the staging model: " + ErrnoText());
    } else {
      stage_source_ = packed;
      LooseArchives();
    }
    DropScratch();
  }
  sink_ = nullptr;
  return lines;
}

}  // namespace

std::vector<std::string> MksetCheckArchives(const std::string& dir,
                                            const std::vector<std::string>& names) {
  SetCheck check;
  return check.RunArchives(dir, names);
}

int MksetCheck(const std::string& path) {
  SetCheck check;
  return check.Run(path);
}
