// The sample set's setup program: a small real installer that the start-up program stages and
// runs. It reads setup.ini and nexorc from the staging directory (the directory it was started
// from), reads the set's installation script setup.ins and its product archives from the
// container or from the loose files that setup.ini names, and installs the product's files into a
// prefix.
//
// Options (the start-up program passes its whole command line through; others are ignored):
//   --prefix=DIR      install into DIR (default: $HOME/mxdemo); a relative DIR is taken from $PWD
//   --report=FILE     first write what the program received (argv, directory, environment, the
//                     staged files and the two settings files) into FILE
//   --exit-status=N   after installing, end with status N (for trying the start-up program)
//   --raise=SIG       after installing, end through signal number SIG
//   --help            print this and end
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "container/arch_directory.h"
#include "unzip/mxunzip.h"

namespace {

const char kName[] = "setup-program";

struct Options {
  std::string prefix;
  std::string report;
  int exit_status = 0;
  int raise_signal = 0;
  bool help = false;
};

struct Source {
  std::string path;   // the container file (big) or the set's directory (loose)
  bool big = false;
  long offset = 0;
};

struct InstallItem {
  std::string archive;  // f_NNNN
  std::string target;   // relative path below the prefix
};

struct Script {
  std::string product;
  std::string version;
  std::vector<InstallItem> items;
};

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kName, message.c_str());
  std::exit(1);
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Sections of an ini-style text: "[name]" lines, then "key=value" or "key = value" lines.
// Returns the value of key in section, or `fallback`.
std::string IniValue(const std::string& text, const std::string& section, const std::string& key,
                     const std::string& fallback = "") {
  std::istringstream in(text);
  std::string line;
  std::string current;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || current != section) continue;
    if (Trim(line.substr(0, eq)) == key) return Trim(line.substr(eq + 1));
  }
  return fallback;
}

int ParseInt(const std::string& text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < 0 || v > 255) {
    Fail(std::string("bad number for ") + what + ": " + text);
  }
  return static_cast<int>(v);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (StartsWith(a, "--prefix=")) {
      o.prefix = a.substr(9);
    } else if (StartsWith(a, "--report=")) {
      o.report = a.substr(9);
    } else if (StartsWith(a, "--exit-status=")) {
      o.exit_status = ParseInt(a.substr(14), "--exit-status");
    } else if (StartsWith(a, "--raise=")) {
      o.raise_signal = ParseInt(a.substr(8), "--raise");
    } else if (a == "--help") {
      o.help = true;
    }
  }
  return o;
}

std::string StagingDirectory() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) Fail("cannot find the directory it was started from");
  buf[n] = '\0';
  std::string self(buf);
  const size_t slash = self.rfind('/');
  return slash == 0 ? "/" : self.substr(0, slash);
}

std::string CurrentDirectory() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string("?");
}

// A target path from setup.ins must stay below the prefix.
bool SafeRelativePath(const std::string& p) {
  if (p.empty() || p[0] == '/') return false;
  std::istringstream parts(p);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return p.back() != '/';
}

bool SafeArchiveName(const std::string& n) {
  if (n.size() < 3 || n.compare(0, 2, "f_") != 0) return false;
  return n.find('/') == std::string::npos && n.find('\\') == std::string::npos;
}

Script ParseScript(const std::string& text) {
  Script s;
  s.product = IniValue(text, "Product", "Name", "the product");
  s.version = IniValue(text, "Product", "Version", "");
  std::istringstream in(text);
  std::string line;
  std::string section;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    if (section != "Files") continue;
    const size_t eq = line.find('=');
    InstallItem item;
    if (eq != std::string::npos) {
      item.archive = Trim(line.substr(0, eq));
      item.target = Trim(line.substr(eq + 1));
    }
    if (!SafeArchiveName(item.archive) || !SafeRelativePath(item.target)) {
      Fail("setup.ins line " + std::to_string(number) + " is not \"f_NNNN=relative/path\": " +
           line);
    }
    s.items.push_back(item);
  }
  if (s.items.empty()) Fail("setup.ins lists no files");
  return s;
}

bool MakeDirs(const std::string& path) {
  std::string sofar;
  std::istringstream parts(path);
  std::string part;
  if (!path.empty() && path[0] == '/') sofar = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    sofar += part;
    if (mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (stat(sofar.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    sofar += "/";
  }
  return true;
}

// Makes the directories that lead to `target` (a relative path from setup.ins) below `prefix`,
// which exists. One that is there already must be a directory of its own: a symbolic link, such
// as one that an archive of the set installed earlier, would take the files written through it
// outside the prefix, so the installation stops there.
void MakeDirsBelow(const std::string& prefix, const std::string& target) {
  std::string sofar = prefix;
  size_t from = 0;
  for (size_t slash; (slash = target.find('/', from)) != std::string::npos; from = slash + 1) {
    sofar += "/" + target.substr(from, slash - from);
    struct stat st;
    if (lstat(sofar.c_str(), &st) != 0) {
      if (mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) {
        Fail("cannot create the directory " + sofar + ": " + std::strerror(errno));
      }
      if (lstat(sofar.c_str(), &st) != 0) Fail("cannot create the directory " + sofar);
    }
    if (S_ISLNK(st.st_mode)) {
      Fail("will not install " + target + " through the symbolic link " + sofar);
    }
    if (!S_ISDIR(st.st_mode)) Fail("cannot create the directory " + sofar + ": not a directory");
  }
}

// What the program received, for whoever wants to check the start-up program's hand-over.
void WriteReport(const std::string& file, int argc, char** argv, const std::string& staging,
                 const std::string& ini, const std::string& nexorc) {
  std::ofstream out(file, std::ios::binary);
  if (!out) Fail("cannot write the report " + file);
  for (int i = 0; i < argc; ++i) out << "argv[" << i << "]=" << argv[i] << "\n";
  out << "cwd=" << CurrentDirectory() << "\n";
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  out << "LD_LIBRARY_PATH=" << (ld ? ld : "(unset)") << "\n";
  const char* fonts = std::getenv("TOSK_FONTPATH_PRIVATE");
  out << "TOSK_FONTPATH_PRIVATE=" << (fonts ? fonts : "(unset)") << "\n";
  out << "staging=" << staging << "\n";
  struct stat st;
  if (stat(staging.c_str(), &st) == 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    out << "staging-mode=" << mode << "\n";
  }
  if (DIR* d = opendir(staging.c_str())) {
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.push_back(e->d_name);
      }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      const std::string p = staging + "/" + n;
      if (lstat(p.c_str(), &st) != 0) continue;
      char line[64];
      if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t len = readlink(p.c_str(), target, sizeof target - 1);
        target[len > 0 ? len : 0] = '\0';
        out << "link " << n << " -> " << target << "\n";
      } else {
        std::snprintf(line, sizeof line, "%04o %lld ", static_cast<unsigned>(st.st_mode & 07777),
                      static_cast<long long>(st.st_size));
        out << "file " << line << n << "\n";
      }
    }
  }
  // Sizes first: the sections below end with a line end that the files need not have.
  out << "setup.ini-size=" << ini.size() << "\nnexorc-size=" << nexorc.size() << "\n";
  out << "--- setup.ini\n" << ini << "--- nexorc\n" << nexorc << "\n--- end\n";
}

// Gives the path of a product archive to read, copying it out of the container into the staging
// directory when the set is a container. *copied is set when the caller must delete it.
std::string FetchArchive(const Source& src, ArchDirectory* dir, const std::string& staging,
                         const std::string& name, bool* copied) {
  *copied = false;
  if (!src.big) return src.path + "/" + name;
  // Members are found without regard to letter case and copied under the name they are stored
  // with, which is the file to read.
  const ArchEntry* entry = ArchDirectory_ExistsFile(dir, name.c_str());
  if (entry == nullptr) Fail("the container " + src.path + " has no member " + name);
  const std::string copy = staging + "/" + entry->pName;
  if (!ArchDirectory_GetFile(dir, name.c_str(), staging.c_str())) {
    unlink(copy.c_str());
    Fail("cannot copy the member " + name + " out of the container " + src.path);
  }
  *copied = true;
  return copy;
}

struct Members {
  std::vector<std::pair<std::string, unsigned>> list;
};
Members* gpMembers = nullptr;
int CollectMember(const char* name, unsigned size, int) {
  if (gpMembers) gpMembers->list.emplace_back(name ? name : "", size);
  return 0;
}

// Installs one archive's single member as prefix/target; returns the member's size.
unsigned InstallOne(const std::string& archive, const std::string& prefix,
                    const InstallItem& item) {
  Members members;
  gpMembers = &members;
  MXUnzipEnumFiles(archive.c_str(), "*", CollectMember, 0);
  gpMembers = nullptr;
  const size_t slash = item.target.rfind('/');
  const std::string base = slash == std::string::npos ? item.target : item.target.substr(slash + 1);
  if (members.list.size() != 1 || members.list[0].first != base) {
    Fail(item.archive + " does not hold exactly the one file " + base);
  }
  const std::string dest = prefix + "/" + item.target;
  const std::string dest_dir = dest.substr(0, dest.rfind('/'));
  MakeDirsBelow(prefix, item.target);
  const std::string here = CurrentDirectory();
  if (chdir(dest_dir.c_str()) != 0) Fail("cannot change into " + dest_dir);
  // Replace an earlier installation's file without asking.
  const int rc = MXUnzip(archive.c_str(), "*", "qqo", nullptr);
  if (chdir(here.c_str()) != 0) Fail("cannot change back into " + here);
  struct stat st;  // a link is installed as a link, whether its target is there yet or not
  if (rc != 0 || lstat(dest.c_str(), &st) != 0) {
    Fail("could not install " + item.target + " from " + item.archive + " (engine result " +
         std::to_string(rc) + ")");
  }
  return members.list[0].second;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseOptions(argc, argv);
  if (opt.help) {
    std::printf(
        "usage: setup [--prefix=DIR] [--report=FILE]\n"
        "Installs the sample product; run through the installation set's start-up program.\n");
    return 0;
  }
  const std::string staging = StagingDirectory();
  std::string ini;
  std::string nexorc;
  if (!ReadWhole(staging + "/setup.ini", &ini)) Fail("cannot read " + staging + "/setup.ini");
  if (!ReadWhole(staging + "/nexorc", &nexorc)) Fail("cannot read " + staging + "/nexorc");
  if (!opt.report.empty()) WriteReport(opt.report, argc, argv, staging, ini, nexorc);

  Source src;
  src.path = IniValue(ini, "source", "path");
  src.big = IniValue(ini, "source", "big") == "1";
  src.offset = std::strtol(IniValue(ini, "source", "offset", "0").c_str(), nullptr, 10);
  if (src.path.empty()) Fail("setup.ini names no source path");
  const std::string services = IniValue(nexorc, "bootstrap", "NEXO_SERVICES");
  if (services.empty()) Fail("nexorc names no NEXO_SERVICES");

  static ArchDirectory dir;
  ArchDirectory_Init(&dir);
  std::string script_text;
  if (src.big) {
    if (!ArchDirectory_SetArchFile(&dir, src.path.c_str())) {
      Fail("cannot open the container " + src.path);
    }
    if (static_cast<long>(dir.nDirOffset) != src.offset) {
      Fail("setup.ini gives the offset " + std::to_string(src.offset) + " but the container's "
           "directory lies at " + std::to_string(dir.nDirOffset));
    }
    bool copied = false;
    const std::string p = FetchArchive(src, &dir, staging, "setup.ins", &copied);
    const bool ok = ReadWhole(p, &script_text);
    unlink(p.c_str());
    if (!ok) Fail("cannot read setup.ins from " + src.path);
  } else if (!ReadWhole(src.path + "/setup.ins", &script_text)) {
    Fail("cannot read " + src.path + "/setup.ins");
  }
  const Script script = ParseScript(script_text);

  std::string prefix = opt.prefix;
  if (prefix.empty()) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) Fail("no --prefix given and HOME is not set");
    prefix = std::string(home) + "/mxdemo";
  } else if (prefix[0] != '/') {
    // The start-up program runs this from the set's directory; the user meant their own.
    const char* pwd = std::getenv("PWD");
    prefix = std::string(pwd && pwd[0] == '/' ? pwd : CurrentDirectory().c_str()) + "/" + prefix;
  }
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (!MakeDirs(prefix)) Fail("cannot create the directory " + prefix);

  std::printf("%s: installing %s%s%s from the %s %s into %s\n", kName, script.product.c_str(),
              script.version.empty() ? "" : " ", script.version.c_str(),
              src.big ? "container" : "set in", src.path.c_str(), prefix.c_str());
  unsigned long long total = 0;
  for (const InstallItem& item : script.items) {
    bool copied = false;
    const std::string archive = FetchArchive(src, &dir, staging, item.archive, &copied);
    const unsigned size = InstallOne(archive, prefix, item);
    if (copied) unlink(archive.c_str());
    total += size;
    std::printf("  %-32s %10u bytes\n", item.target.c_str(), size);
  }
  std::printf("%s: installed %zu files (%llu bytes) into %s\n", kName, script.items.size(), total,
              prefix.c_str());
  std::fflush(stdout);
  ArchDirectory_Deinit(&dir);

  if (opt.raise_signal) raise(opt.raise_signal);
  return opt.exit_status;
}
