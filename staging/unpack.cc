#include "staging/unpack.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "context/context.h"
#include "container/arch_directory.h"
#include "patch/wildcard.h"
#include "unzip/engine.h"
#include "unzip/mxunzip.h"

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool IsInstallerArchive(const char* name) { return std::strncmp(name, "f0_", 3) == 0; }

[[noreturn]] void UnpackFatal(const char* archive, const UnpackVerdict& verdict, bool after_engine) {
  std::fflush(stdout);
  // The engine's own messages end without a line end: this line starts on a line of its own.
  std::string line = after_engine ? "\n" : "";
  line += gpProgramName;
  line += ": could not unpack " + EscapeControlBytes(archive) + ": " +
          EscapeControlBytes(verdict.what);
  if (verdict.code != 0) line += " (error " + std::to_string(verdict.code) + ")";
  std::fprintf(stderr, "%s\n", line.c_str());
  // Leaving through exit takes the staging directory with it.
  std::exit(-1);
}

// Whether the engine's last call may have printed something (its messages, a question, a CRC
// line): it is silent only when every member came out whole, and when it never read the archive.
bool EngineSpoke(int result) {
  if (result == 1001 || result == 1002 || result == 1003) return false;
  if (result != 0 && result != 1111) return true;
  const ArchiveOutcome outcome = MXLastOutcome();
  for (size_t i = 0; i < outcome.members; ++i) {
    const MemberFate fate = MXLastOutcomeMember(i).fate;
    if (fate != kFateWritten && fate != kFateListed) return true;
  }
  return false;
}

// Ends the process unless the engine call over `archive` that returned `result` stands.
void Judge(const char* archive, int result) {
  const UnpackVerdict verdict = JudgeUnpack(result);
  if (!verdict.ok) UnpackFatal(archive, verdict, EngineSpoke(result));
}

// The member names that the engine's last call (staging's listing of the archive) read.
std::vector<std::string> ListedNames() {
  std::vector<std::string> names;
  const ArchiveOutcome outcome = MXLastOutcome();
  for (size_t i = 0; i < outcome.members; ++i) names.push_back(MXLastOutcomeMember(i).name);
  return names;
}

// Where extraction writes the member `name` in the staging directory: its mapped path without
// empty or "." components and without a directory's trailing "/"; "" when it is never written.
std::string StagedPath(const std::string& name) {
  std::vector<char> mapped(name.size() + 1);
  if (map_member_path(name.c_str(), 0, mapped.data()) == 3 || mapped[0] == '/') return "";
  std::string out;
  for (const char* p = mapped.data(); *p != '\0';) {
    const char* slash = std::strchr(p, '/');
    const size_t len = slash ? static_cast<size_t>(slash - p) : std::strlen(p);
    const std::string part(p, len);
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    p += slash ? len + 1 : len;
  }
  return out;
}

// The links that the link pass made in the staging directory: each name and its target.
struct MadeLink {
  std::string name;
  std::string target;
};
std::vector<MadeLink> gMadeLinks;

// Makes the link `link_path` (gszTempDir, "/", name) to `target` and remembers it.
bool MakeLink(const char* target, const char* link_path) {
  if (symlink(target, link_path) != 0) return false;  // an existing link stays as it is
  gMadeLinks.push_back({link_path + std::strlen(gszTempDir) + 1, target});
  return true;
}

// A member may take the name of a link that the link pass made (libfoo.so.3 for libfoo.so.3.0.1,
// made after the first pass): the member is the set's own and takes the link's place without a
// question. Removes each such link that still stands and returns them.
std::vector<MadeLink> TakeMadeLinks(const std::vector<std::string>& names) {
  std::vector<MadeLink> taken;
  for (const std::string& member : names) {
    const std::string path = StagedPath(member);
    for (const MadeLink& l : gMadeLinks) {
      if (l.name != path) continue;
      char text[2 * MX_PATH_BUF + 32];
      const ssize_t n = readlink(path.c_str(), text, sizeof text - 1);
      if (n < 0 || l.target.compare(0, std::string::npos, text, static_cast<size_t>(n)) != 0) break;
      if (unlink(path.c_str()) == 0) taken.push_back(l);
      break;
    }
  }
  return taken;
}

// True when the files at `a` and `b` (links followed) are one file or hold the same bytes.
bool SameFile(const char* a, const char* b) {
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  FilePtr fa(std::fopen(a, "rb")), fb(std::fopen(b, "rb"));
  if (!fa || !fb) return false;
  char ba[32768], bb[32768];
  for (;;) {
    const size_t na = std::fread(ba, 1, sizeof ba, fa.get());
    const size_t nb = std::fread(bb, 1, sizeof bb, fb.get());
    if (na != nb || std::memcmp(ba, bb, na) != 0) return false;
    if (na == 0) return !std::ferror(fa.get()) && !std::ferror(fb.get());
  }
}

// After the extraction: a member that took a link's place must be the file the link named (the
// same bytes, or a link to it); otherwise the libraries that ask for the short name would get
// something else than the set's library of the long name. A member that was not written leaves
// the link as it was. `result` is what the extraction returned.
void CheckTakenLinks(const char* archive, const std::vector<MadeLink>& taken, int result) {
  for (const MadeLink& l : taken) {
    struct stat st;
    if (lstat(l.name.c_str(), &st) != 0) {
      if (symlink(l.target.c_str(), l.name.c_str()) != 0) {
        // as when the link pass cannot make it
      }
      continue;
    }
    if (SameFile(l.name.c_str(), l.target.c_str())) continue;
    UnpackVerdict refused;
    refused.ok = false;
    refused.what = "member " + l.name + " is not the same file as " + l.target +
                   ", which staging links under that name";
    UnpackFatal(archive, refused, EngineSpoke(result));
  }
}

// The container whose installer archives are being copied into the staging directory, or null.
ArchDirectory* gpCopiedFrom = nullptr;

// In the container form every installer archive is copied into the staging directory under its
// own name: a member that unpacks onto one of those names would be written over by that copy,
// deleted with it, or stop the copy. Ends the process when a member of `archive` does.
void RefuseArchiveNames(const char* archive, const std::vector<std::string>& names,
                        bool after_engine) {
  ArchEntry** entries = ArchDirectory_GetRawList(gpCopiedFrom);
  for (const std::string& member : names) {
    const std::string path = StagedPath(member);
    const std::string first = path.substr(0, path.find('/'));
    for (uint32_t i = 0; i < ArchDirectory_GetCount(gpCopiedFrom); ++i) {
      const char* name = entries[i]->pName;
      if (!IsInstallerArchive(name) || first != name) continue;
      UnpackVerdict refused;
      refused.ok = false;
      refused.what = "member " + member +
                     " would be written where staging copies the installer archive " + name;
      UnpackFatal(archive, refused, after_engine);
    }
  }
}

// MXUnzip(archive, "*", "qq", callback), with staging's own names kept: the copies of the
// installer archives in the container form, and the links of the link pass. Called right after
// staging's listing of the archive, which returned `listed`. Ends the process when a member
// would take one of those names in a way that loses a file.
int ExtractKeepingStagingNames(const char* archive, int (*callback)(int), int listed) {
  const std::vector<std::string> names = ListedNames();
  if (gpCopiedFrom) RefuseArchiveNames(archive, names, EngineSpoke(listed));
  const std::vector<MadeLink> taken = TakeMadeLinks(names);
  const int result = MXUnzip(archive, "*", "qq", callback);
  CheckTakenLinks(archive, taken, result);
  return result;
}

// Extracts `archive` when it belongs to this pass. The flags describe the archive's last member
// only, as the enumeration just left them. Ends the process when the archive fails.
void UnpackOne(const char* archive, bool bFirstPass) {
  const int listed = MXUnzipEnumFiles(archive, "*", __EnumFilesCallBack, 0);
  Judge(archive, listed);
  const bool lib = bIsToskLib || bUnpackLib;
  if (bFirstPass) {
    if (!lib) return;
    Judge(archive, ExtractKeepingStagingNames(archive, nullptr, listed));
  } else {
    if (lib) return;
    Judge(archive, ExtractKeepingStagingNames(archive, __UnzipCallback, listed));
  }
}

}  // namespace

std::string EscapeControlBytes(const std::string& s) {
  std::string out;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

UnpackVerdict JudgeUnpack(int result) {
  UnpackVerdict v;
  auto refuse = [&](int code, const std::string& what) {
    v.ok = false;
    v.code = code;
    v.what = what;
    return v;
  };
  const ArchiveOutcome outcome = MXLastOutcome();
  const std::string stop = outcome.stop;
  if (!outcome.walked) {
    // The engine never reached the members: the call's own result tells why.
    if (result == 0 || result == 1111) return v;  // not an archive call that read anything
    return refuse(result, stop.empty() ? UnpackFailureText(result) : stop);
  }
  if (!outcome.complete) return refuse(result != 0 ? result : 1002, UnpackFailureText(1002));
  for (size_t i = 0; i < outcome.members; ++i) {
    const MemberOutcome m = MXLastOutcomeMember(i);
    if (m.fate == kFateWritten || m.fate == kFateSkipped || m.fate == kFateListed) continue;
    const std::string member = std::string("member ") + m.name + " ";
    if (m.fate == kFateFailed) return refuse(m.code != 0 ? m.code : result, member + m.cause);
    return refuse(result, member + "was not reached" + (stop.empty() ? "" : ": " + stop));
  }
  if (outcome.members < outcome.counted) {
    const std::string counts = "its central directory counts " + std::to_string(outcome.counted) +
                               " members, of which " + std::to_string(outcome.members) +
                               " were read";
    return refuse(result, stop.empty() ? counts : stop + ": " + counts);
  }
  if (outcome.past_count) {
    return refuse(result != 0 ? result : 1,
                  "its central directory holds more members than the " +
                      std::to_string(outcome.counted) +
                      " it counts (65,536 members or more need ZIP64, which is not supported)");
  }
  return v;
}

const char* UnpackFailureText(int code) {
  switch (code) {
    case 1: return "a member was skipped";
    case 2: return "invalid compressed data";
    case 3: return "the archive is damaged";
    case 5: return "out of memory while decoding";
    case 9: return "the archive cannot be opened";
    case 11: return "the archive is part of a multi-disk archive";
    case 51: return "the archive is truncated";
    case 103: return "a member failed its CRC check";
    case 502: return "an output file cannot be created";
    case 504:
    case 505: return "a write failed (disk full?)";
    case 1001: return "the archive is missing";
    case 1002: return "out of memory";
    default: return "the archive cannot be read";
  }
}

void UnpackBIG2Temp(ArchDirectory* dir, bool bFirstPass) {
  const uint32_t count = ArchDirectory_GetCount(dir);
  ArchEntry** entries = ArchDirectory_GetRawList(dir);
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = entries[i]->pName;
    if (!IsInstallerArchive(name)) continue;
    if (!ArchDirectory_GetFile(dir, name, gszTempDir)) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s: could not copy %s into the temporary directory (%s)\n",
                   gpProgramName, name, gszTempDir);
      std::exit(-1);
    }
    // The copy lies in the staging directory, which is current, so the bare name finds it.
    gpCopiedFrom = dir;
    UnpackOne(name, bFirstPass);
    gpCopiedFrom = nullptr;
    unlink(name);
  }
}

int Unpack2Temp(bool bFirstPass) {
  DirPtr listing(opendir(gszProgramDir));
  if (!listing) return 0;
  char path[16384];
  while (const dirent* entry = readdir(listing.get())) {
    if (!IsInstallerArchive(entry->d_name)) continue;
    const int n = std::snprintf(path, sizeof path, "%s/%s", gszProgramDir, entry->d_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;  // cannot be named: skipped
    // A named pipe, a device or a socket is no archive, and opening one could wait for ever: it
    // is missing, as far as staging goes. (A directory is left to the engine, which then looks
    // for the name with ".zip".)
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      UnpackVerdict missing;
      missing.ok = false;
      missing.code = 1001;
      missing.what = UnpackFailureText(1001);
      UnpackFatal(path, missing, false);
    }
    UnpackOne(path, bFirstPass);
  }
  return 1;
}

int makeSymLink(const char* name) {
  char work[MX_PATH_BUF];
  std::snprintf(work, sizeof work, "%s", name);  // cut to the buffer
  int count = 0;
  bool version = false;
  // Walk the suffixes from the end; stop with the third digit-led one still in place.
  while (char* dot = std::strrchr(work, '.')) {
    const char next = dot[1];
    if (next >= '0' && next <= '9' && ++count == 3) {
      version = true;
      break;
    }
    *dot = '\0';
  }

  // gszTempDir is under 1,024 characters and a directory entry under 256, so these fit.
  char link_path[2 * MX_PATH_BUF + 32];
  char target[2 * MX_PATH_BUF + 32];
  int made = 0;
  if (version) {
    std::snprintf(link_path, sizeof link_path, "%s/%s", gszTempDir, work);
    std::snprintf(target, sizeof target, "%s/%s", gszTempDir, name);
    made = MakeLink(target, link_path);
  }
  if (std::strstr(work, "cpnxhelper")) {
    std::snprintf(link_path, sizeof link_path, "%s/libcpnxhelper3gcc3.so", gszTempDir);
    std::snprintf(target, sizeof target, "%s/libcpnxhelpergcc3.so.3", gszTempDir);
    if (!MakeLink(target, link_path)) {
      // already there, or not possible: the link pass reports nothing
    }
  }
  if (std::strstr(work, "toskhelper")) {
    std::snprintf(link_path, sizeof link_path, "%s/libtoskhelper3gcc3.so", gszTempDir);
    std::snprintf(target, sizeof target, "%s/libtoskhelpergcc3.so.3", gszTempDir);
    if (!MakeLink(target, link_path)) {
      // as above
    }
  }
  return made;
}

void MakeAllSymLinks() {
  DirPtr listing(opendir(gszTempDir));
  if (!listing) return;
  while (const dirent* entry = readdir(listing.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    makeSymLink(entry->d_name);
  }
}

void MX_ResetUnpack() {
  MX_ResetAccounting();
  gMadeLinks.clear();
}
