// mxunzip: the ZIP engine on the command line, spoken with the options of everyday unzip-style
// tools; the engine's own option letters stay reachable in full through --options.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tools/std_descriptors.h"
#include "tools/common/option_errors.h"
#include "unzip/mxunzip.h"
#include "unzip/engine.h"    // match: -l selects members as extraction does
#include "unzip/outcomes.h"  // what became of each member: the summary
#include "unzip/unzip_io.h"  // crc32val: the CRC that -C prints, read as getCRC32 reads it

namespace {

const char kHelp[] =
    "Usage: mxunzip [OPTION]... ARCHIVE [FILESPEC]\n"
    "       mxunzip -m LENGTH BLOCKFILE OUTFILE\n"
    "Extracts, tests or lists the members of a ZIP archive (stored, deflated or imploded) with\n"
    "the engine of the installation sets. Members are extracted into the current directory.\n"
    "When ARCHIVE does not exist or is a directory, ARCHIVE.zip is tried. FILESPEC is a\n"
    "wildcard pattern (* and ?); the default * selects every member.\n"
    "\n"
    "  -l, --list             list the selected members: the size, a tab, the full name\n"
    "  -t, --test             decode every selected member and check its CRC-32\n"
    "  -p, --to-stdout        write the members' data to standard output; nothing announced\n"
    "  -C, --crc              test every member, then print the CRC-32 of the last one\n"
    "  -m, --memory           decode a memory block (method, CRC-32, data) of LENGTH bytes\n"
    "  -d, --directory=DIR    extract into DIR (made when missing), not the current directory\n"
    "  -o, --overwrite        replace existing files without asking\n"
    "  -n, --never-overwrite  never replace existing files\n"
    "  -q, --quiet            no archive comment or test lines; -qq: no announcements either\n"
    "      --options=LETTERS  the engine's option letters, in full (below)\n"
    "      --progress         after each output block, print the bytes of the current member\n"
    "                         written so far on standard error\n"
    "  -h, --help             print this help\n"
    "      --version          print the version\n"
    "  --                     end of the options: the next argument is ARCHIVE\n"
    "\n"
    "Engine letters: c  data to standard output (-p)    d, j  drop directory parts\n"
    "                f  freshen existing files only      n     never replace a file (-n)\n"
    "                o  replace without asking (-o)      q     quiet, qq quieter (-q, -qq)\n"
    "                t  test (-t)                        u     update older files\n"
    "                v  list (-l)                        y     append to output files\n"
    "\n"
    "Without a terminal on standard input and without -o or -n, existing files are kept and\n"
    "named (status 1): nobody could answer the replace question.\n"
    "Exit status: 0 success; 1 a warning; 2 an error, bad usage, or no member selected.\n"
    "An engine result other than 0 is named on a line of its own on standard error.\n";

// ---- lines ----
//
// The engine's messages end without a line end, so whatever mxunzip prints after them must
// first end the line they left open. Standard output and standard error pass through streams
// that remember the last byte written; when both lead to the same file (a terminal, or
// 2>&1), they share one memory, because then they share one line.

struct LineState {
  bool open = false;  // bytes were written since the last line end
};

struct Channel {
  int fd;
  LineState* line;
};

// How the engine begins a member's line (its announcements, test lines and skipping lines) and
// its replace question. It prints each straight after whatever it printed last; mxunzip starts
// each on a line of its own, so that a test or an extraction shows one member per line and a
// question never runs on from an announcement or from the complaint about the last answer.
const char* const kLineStarts[] = {"  Testing: ",  " Extracting: ", "  Inflating: ", "  Exploding: ",
                                   "UnShrinking: ", "  Expanding: ", " skipping: ",   "replace "};

// The second line of the engine's test summary, after the count of files tested.
const char kSkippedSummary[] = " skipped because of unsupported compression or encoding.";

bool StartsALine(const char* buf, size_t size) {
  for (const char* start : kLineStarts) {
    size_t n = strlen(start);
    if (size >= n && memcmp(buf, start, n) == 0) return true;
  }
  return size > 0 && buf[0] >= '1' && buf[0] <= '9' &&
         memmem(buf, size, kSkippedSummary, sizeof kSkippedSummary - 1) != nullptr;
}

ssize_t ChannelWrite(void* cookie, const char* buf, size_t size) {
  Channel* c = static_cast<Channel*>(cookie);
  if (c->line->open && StartsALine(buf, size)) {
    while (write(c->fd, "\n", 1) < 0 && errno == EINTR) {
    }
    c->line->open = false;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(c->fd, buf + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done > 0) c->line->open = buf[done - 1] != '\n';
  return done > 0 ? static_cast<ssize_t>(done) : -1;
}

LineState gOutLine, gErrLine;
Channel gOut = {1, &gOutLine}, gErr = {2, &gErrLine};
bool gDataOnStdout = false;  // -p: standard output carries member data, not lines
bool gInputIsTerminal = false;  // answers come from a terminal, which echoes their line ends

// Reads the answers to the engine's questions. A terminal echoes the line end that ends an
// answer, so after one the terminal's line is no longer open.
ssize_t InputRead(void*, char* buf, size_t size) {
  ssize_t n;
  do n = read(0, buf, size);
  while (n < 0 && errno == EINTR);
  if (n > 0 && gInputIsTerminal && memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) {
    if (isatty(2)) gErr.line->open = false;
    if (isatty(1)) gOut.line->open = false;
  }
  return n;
}

bool SameFile(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Puts standard output and standard error on the remembering streams.
void TrackLines() {
  if (SameFile(1, 2)) gErr.line = &gOutLine;
  cookie_io_functions_t io = {nullptr, ChannelWrite, nullptr, nullptr};
  FILE* o = fopencookie(&gOut, "w", io);
  FILE* e = fopencookie(&gErr, "w", io);
  if (o == nullptr || e == nullptr) return;  // then lines stay as the engine leaves them
  setvbuf(o, nullptr, isatty(1) ? _IOLBF : _IOFBF, BUFSIZ);
  setvbuf(e, nullptr, _IONBF, 0);
  stdout = o;
  stderr = e;
  gInputIsTerminal = isatty(0) == 1;
  if (gInputIsTerminal) {
    cookie_io_functions_t in = {InputRead, nullptr, nullptr, nullptr};
    if (FILE* i = fopencookie(nullptr, "r", in)) stdin = i;
  }
}

// Ends the line that `f` (stdout or stderr) would continue, if one is open.
void StartLine(FILE* f) {
  fflush(stdout);
  if ((f == stdout ? gOut : gErr).line->open) fputc('\n', f);
  fflush(f);
}

// A message of mxunzip's own, on a line of its own on standard error.
__attribute__((format(printf, 1, 2))) void Say(const char* format, ...) {
  StartLine(stderr);
  fputs("mxunzip: ", stderr);
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
}

// ---- usage ----

int UsageError(const std::string& what) {
  Say("%s", what.c_str());
  fputs("Try 'mxunzip --help' for more information.\n", stderr);
  return 2;
}

// ---- results ----

const char* EngineMeaning(int result) {
  switch (result) {
    case 1: return "a warning; the members were still handled";
    case 2: return "the archive is damaged";
    case 3: return "the archive is badly damaged";
    case 5: return "out of memory while decoding a member";
    case 9: return "the archive cannot be opened";
    case 11: return "the archive is one part of a multi-disk archive";
    case 51: return "the archive ends too early";
    case 103: return "a member's data does not match its CRC-32";
    case 502: return "an output file cannot be created";
    case 504: return "a write failed; extraction stopped";
    case 505: return "the last write of a member failed; extraction stopped";
    case 1002: return "out of memory";
    case 1003: return "the archive's path or the file spec is too long";
    case 1111: return "no member matches the file spec";
    default: return "an unknown result";
  }
}

// ---- what became of the members ----

// How the members of the last engine call ended, as the user counts them: done (tested, or
// written), skipped (the engine passed over them: an unsupported method or version, encryption,
// a link it does not make, a file kept), failed (damaged data, a bad CRC, a refused name, a
// write that failed).
struct Tally {
  unsigned done = 0, skipped = 0, failed = 0;
};

Tally CountOutcomes() {
  Tally t;
  size_t members = MXLastOutcome().members;
  for (size_t i = 0; i < members; ++i) {
    MemberOutcome m = MXLastOutcomeMember(i);
    switch (m.fate) {
      case kFateWritten: ++t.done; break;
      case kFateSkipped:
        // Not selected is not skipped; a second copy of a name kept whole counts as done.
        if (m.code != 0) ++t.skipped;
        break;
      case kFateFailed:
        // Passed over by a warning (not something that was tried and went wrong: a write, a
        // link, a name the engine had to cut).
        if (m.code <= 1 && strstr(m.cause, "could not") == nullptr &&
            strcmp(m.cause, kNameCutMsg) != 0) {
          ++t.skipped;
        } else {
          ++t.failed;
        }
        break;
      case kFateNone:  // the engine stopped before it
        ++t.failed;
        break;
      default:
        break;
    }
  }
  return t;
}

std::string Members(unsigned n) { return std::to_string(n) + (n == 1 ? " member" : " members"); }

// The line that ends a test or an extraction: what was done, what skipped, what failed.
void Summary(const char* archive, bool testing) {
  Tally t = CountOutcomes();
  std::string line = std::string(archive) + ": " + Members(t.done) + (testing ? " tested" : " written");
  if (t.skipped != 0) line += ", " + std::to_string(t.skipped) + " skipped";
  if (t.failed != 0) line += ", " + std::to_string(t.failed) + " failed";
  StartLine(stdout);
  printf("mxunzip: %s\n", line.c_str());
}

// How the engine's record says that a file is no ZIP archive at all.
const char kNotZip[] = "it is not a ZIP archive";

// Exit status for a result: 0, 1 for a warning, 2 for anything worse.
int ExitStatus(int result) { return result == 0 ? 0 : result == 1 ? 1 : 2; }

// Reports an engine result other than 0 for `archive` (as the user named it) and gives the
// exit status.
int Finish(const char* archive, int result) {
  struct stat st;
  if (result == 1001 && stat(archive, &st) == 0 && S_ISDIR(st.st_mode)) {
    Say("%s is a directory, not a ZIP archive (and there is no %s.zip)", archive, archive);
  } else if (result == 1001) {
    Say("cannot find or open %s (or %s.zip)", archive, archive);
  } else if (result == 2 && strncmp(MXLastOutcome().stop, kNotZip, sizeof kNotZip - 1) == 0) {
    Say("%s: result 2, %s", archive, MXLastOutcome().stop + 6);  // without "it is "
  } else if (result == 1 && CountOutcomes().skipped != 0) {
    unsigned n = CountOutcomes().skipped;
    Say("%s: result 1, a warning; %s skipped", archive, Members(n).c_str());
  } else if (result != 0) {
    Say("%s: result %d, %s", archive, result, EngineMeaning(result));
  }
  return ExitStatus(result);
}

// ---- existing files without a terminal ----
//
// Without a terminal nobody can answer the engine's replace question, so unless -o or -n says
// what to do, nothing is replaced and each file kept is named. The engine is told never to
// replace; which of the selected members will meet an existing file is worked out beforehand
// from the names the engine will write (its own mapping, with no change to the file system),
// counting a name that an earlier member of the same archive writes.

struct KeptFiles {
  const char* pattern = "*";
  int junk = 0;
  std::vector<std::string> seen;  // output paths of the selected members, in archive order
  std::vector<std::string> kept;  // those that will meet a file already there
};
KeptFiles gKept;

int NoteOutput(const char* name, unsigned, int) {
  if (!match(name, gKept.pattern)) return 0;
  std::string path(strlen(name) + 1, '\0');
  if (map_member_path(name, gKept.junk, &path[0]) != 0) return 0;  // a directory, or refused
  path.resize(strlen(path.c_str()));
  struct stat st;
  bool exists = lstat(path.c_str(), &st) == 0;
  for (const std::string& s : gKept.seen) exists = exists || s == path;
  if (exists) gKept.kept.push_back(path);
  gKept.seen.push_back(path);
  return 0;
}

// Whether the engine may meet a replace question that nobody can answer: extracting to files
// (not testing, listing or writing to standard output), no answer given beforehand by o or n,
// and standard input not a terminal.
bool NobodyToAsk(const std::string& letters) {
  for (char l : {'o', 'n', 't', 'c', 'v'}) {
    if (letters.find(l) != std::string::npos) return false;
  }
  return isatty(0) != 1;
}

int Progress(int bytes) {
  StartLine(stderr);
  fprintf(stderr, "%d\n", bytes);
  return 0;
}

// The file spec of -l, or null for every member, and how many members it selected.
const char* gListPattern = nullptr;
unsigned gListed = 0;

// Lists one member under its full name when the file spec selects it. The enumeration reports
// every member (its own filtering cuts the front off the names it reports), so the pattern is
// applied here with the engine's own matcher, which sees the member's case folding through the
// walk's current member: -l then lists exactly what -t or an extraction would select.
int ListOne(const char* name, unsigned size, int) {
  if (gListPattern != nullptr && !match(name, gListPattern)) return 0;
  ++gListed;
  StartLine(stdout);  // the archive comment ends without a line end
  printf("%u\t%s\n", size, name);
  return 0;
}

// ---- memory blocks ----

bool ReadAll(const char* path, std::vector<unsigned char>* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  unsigned char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

const char* MemoryMeaning(int result) {
  switch (result) {
    case 1: return "unknown method, or the data does not match its CRC-32";
    case 2: return "the block is damaged";
    case 5: return "out of memory";
    default: return "an unknown result";
  }
}

int MemExtract(const char* length_text, const char* block_path, const char* out_path) {
  char* end = nullptr;
  errno = 0;
  unsigned long length = strtoul(length_text, &end, 10);
  if (errno || !end || *end || !*length_text || length_text[0] < '0' || length_text[0] > '9' ||
      length > 0xFFFFFFFFul) {
    return UsageError(std::string("-m: LENGTH '") + length_text +
                      "' is not a number of bytes from 0 to 4294967295");
  }
  std::vector<unsigned char> block;
  if (!ReadAll(block_path, &block)) {
    Say("cannot read %s: %s", block_path, strerror(errno));
    return 2;
  }
  if (block.size() > 0xFFFFFFFFul) {
    Say("%s: a block holds at most 4294967295 bytes", block_path);
    return 2;
  }
  // LENGTH is the caller's to choose, so a destination that cannot be had is a message, not an
  // abort.
  std::unique_ptr<char, decltype(&free)> dest(static_cast<char*>(calloc(length ? length : 1, 1)),
                                              &free);
  if (!dest) {
    Say("cannot allocate %lu bytes for the decoded block", length);
    return 2;
  }
  int r = memextract(dest.get(), static_cast<unsigned>(length), block.data(),
                     static_cast<unsigned>(block.size()));
  FILE* f = fopen(out_path, "wb");
  if (!f || fwrite(dest.get(), 1, length, f) != length || fclose(f) != 0) {
    Say("cannot write %s", out_path);
    return 2;
  }
  if (r != 0) Say("%s: result %d, %s", block_path, r, MemoryMeaning(r));
  return ExitStatus(r);
}

// ---- the extraction directory ----

// Whether the engine will find the archive: the path as given when it is not a directory, else
// the path with ".zip".
bool ArchiveExists(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  return stat((path + ".zip").c_str(), &st) == 0;
}

// The directories that -d made, deepest last, so that an extraction that wrote nothing leaves
// none of them behind.
struct MadeDir {
  std::string path;
  dev_t dev;
  ino_t ino;
};

bool MakeDirectory(const std::string& dir, std::vector<MadeDir>* made) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (mkdir(part.c_str(), 0777) == 0) {
      struct stat st;
      if (lstat(part.c_str(), &st) == 0) made->push_back({part, st.st_dev, st.st_ino});
    } else if (errno != EEXIST) {
      Say("cannot create %s: %s", part.c_str(), strerror(errno));
      return false;
    }
  }
  return true;
}

// Removes what MakeDirectory made, if it is still empty and still the directory it made.
void RemoveIfEmpty(const std::vector<MadeDir>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    struct stat st;
    if (lstat(it->path.c_str(), &st) != 0 || st.st_dev != it->dev || st.st_ino != it->ino) break;
    if (rmdir(it->path.c_str()) != 0) break;  // not empty: the extraction wrote into it
  }
}

// ---- the command line ----

enum Mode { kExtract, kList, kTest, kStdout, kCrc, kMemory };

enum LongOnly { kOptOptions = 256, kOptProgress, kOptVersion };

// The leading ':' makes a missing value its own case.
const char kShortOptions[] = ":ltpCmd:onqh";

const option kLongOptions[] = {
    {"list", no_argument, nullptr, 'l'},
    {"test", no_argument, nullptr, 't'},
    {"to-stdout", no_argument, nullptr, 'p'},
    {"crc", no_argument, nullptr, 'C'},
    {"memory", no_argument, nullptr, 'm'},
    {"directory", required_argument, nullptr, 'd'},
    {"overwrite", no_argument, nullptr, 'o'},
    {"never-overwrite", no_argument, nullptr, 'n'},
    {"quiet", no_argument, nullptr, 'q'},
    {"options", required_argument, nullptr, kOptOptions},
    {"progress", no_argument, nullptr, kOptProgress},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

// The option just read as the user wrote it: "-x" or "--name".
std::string Spelled(int c, int long_index) {
  if (long_index >= 0) return std::string("--") + kLongOptions[long_index].name;
  return std::string("-") + static_cast<char>(c);
}

struct Command {
  Mode mode = kExtract;
  std::string mode_option;  // how the mode was asked for
  std::string letters;      // engine letters from --options, then from -o, -n and -q
  bool engine_options = false;  // any of -o, -n, -q, --options
  std::string directory;
  bool progress = false;
  std::vector<const char*> operands;
};

int Run(const Command& cmd) {
  if (cmd.mode == kMemory) {
    return MemExtract(cmd.operands[0], cmd.operands[1], cmd.operands[2]);
  }
  const char* archive = cmd.operands[0];
  const char* spec = cmd.operands.size() > 1 ? cmd.operands[1] : "*";
  std::string letters = cmd.letters;
  if (cmd.mode == kTest || cmd.mode == kCrc) letters = "t" + letters;
  // Only member data goes to standard output, so nothing may be announced there.
  if (cmd.mode == kStdout) {
    letters = "cqq" + letters;
    gDataOnStdout = true;
  }
  int (*progress)(int) = cmd.progress ? Progress : nullptr;
  // Each of the engine's messages then reaches the stream's writer whole, where the start of a
  // member's line is recognised. Only -l prints many lines of mxunzip's own.
  if (cmd.mode != kList) setvbuf(stdout, nullptr, _IONBF, 0);

  // The engine's list mode reports members only to an enumeration callback, which only the
  // enumeration entry point installs: the letter v lists as -l does.
  if (cmd.mode == kList || letters.find('v') != std::string::npos) {
    gListPattern = cmd.operands.size() > 1 ? spec : nullptr;
    int r = MXUnzipEnumFiles(archive, "*", ListOne, 0);
    // As in a test, a pattern that selects nothing is an error; an empty pattern selects no
    // member but asks for none either.
    if (r == 0 && gListPattern != nullptr && gListPattern[0] != '\0' && gListed == 0) r = 1111;
    return Finish(archive, r);
  }

  std::string path = archive;
  std::vector<MadeDir> made;
  int start_dir = -1;
  if (!cmd.directory.empty()) {
    if (!ArchiveExists(path)) return Finish(archive, 1001);
    if (path[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd) == nullptr) {
        Say("cannot tell the current directory: %s", strerror(errno));
        return 2;
      }
      path = std::string(cwd) + "/" + path;
    }
    // The names of the directories made are relative to where mxunzip started.
    start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (start_dir < 0) {
      Say("cannot open the current directory: %s", strerror(errno));
      return 2;
    }
    if (!MakeDirectory(cmd.directory, &made)) {
      RemoveIfEmpty(made);
      close(start_dir);
      return 2;
    }
    if (chdir(cmd.directory.c_str()) != 0) {
      Say("cannot change to %s: %s", cmd.directory.c_str(), strerror(errno));
      RemoveIfEmpty(made);
      close(start_dir);
      return 2;
    }
  }
  bool keep = NobodyToAsk(letters);
  if (keep) {
    gKept.pattern = spec;
    gKept.junk = letters.find_first_of("jd") != std::string::npos ? 1 : 0;
    // The walk that names the members is silent: the extraction itself reports the comment,
    // warnings and errors, once.
    FILE* err = stderr;
    FILE* null = fopen("/dev/null", "w");
    if (null != nullptr) stderr = null;
    pEnumFilesCallBack = NoteOutput;
    pEnumFilesExtraData = 0;
    if (MXUnzip(path.c_str(), "*", "vqq", nullptr) > 1) gKept.kept.clear();
    stderr = err;
    if (null != nullptr) fclose(null);
    letters += "n";
  }
  int r = MXUnzip(path.c_str(), spec, letters.c_str(), progress);
  if (keep) {
    // Named from where mxunzip was started, so that the user finds what was kept.
    std::string in = cmd.directory;
    if (!in.empty() && in.back() != '/') in += '/';
    for (const std::string& name : gKept.kept) {
      Say("%s%s exists; not replaced (use -o to replace it)", in.c_str(), name.c_str());
    }
  }
  if (start_dir >= 0) {
    if (fchdir(start_dir) == 0) RemoveIfEmpty(made);
    close(start_dir);
  }
  if (cmd.mode == kCrc && r == 0) {
    StartLine(stdout);
    printf("%08x\n", static_cast<unsigned>(crc32val));
  }
  // One line of mxunzip's own ends a test or an extraction that reached the members, unless the
  // engine's own summary (a test with -q) or quiet (-qq) says otherwise.
  bool testing = cmd.mode == kTest || cmd.mode == kCrc || letters.find('t') != std::string::npos;
  int quiet = static_cast<int>(std::count(letters.begin(), letters.end(), 'q'));
  quiet = quiet > 1 ? 2 : quiet;
  if (cmd.mode != kCrc && cmd.mode != kStdout && letters.find('c') == std::string::npos &&
      quiet < (testing ? 1 : 2) && MXLastOutcome().walked && r != 1111) {
    Summary(archive, testing);
  }
  int status = Finish(archive, r);
  // A file kept is less than was asked for.
  if (keep && !gKept.kept.empty() && status == 0) status = 1;
  return status;
}

int Main(int argc, char** argv) {
  Command cmd;
  int quiet = 0;
  bool overwrite = false, never = false;
  opterr = 0;
  for (;;) {
    int long_index = -1;
    int c = getopt_long(argc, argv, kShortOptions, kLongOptions, &long_index);
    if (c == -1) break;
    Mode mode = kExtract;
    switch (c) {
      case 'l': mode = kList; break;
      case 't': mode = kTest; break;
      case 'p': mode = kStdout; break;
      case 'C': mode = kCrc; break;
      case 'm': mode = kMemory; break;
      case 'd':
        if (optarg[0] == '\0') return UsageError(Spelled(c, long_index) + " needs a directory");
        cmd.directory = optarg;
        break;
      case 'o': overwrite = true; break;
      case 'n': never = true; break;
      case 'q': ++quiet; break;
      case kOptOptions: cmd.letters = optarg; cmd.engine_options = true; break;
      case kOptProgress: cmd.progress = true; break;
      case 'h': fputs(kHelp, stdout); return 0;
      case kOptVersion:
        fputs("mxunzip (mxsetup) " MX_VERSION "\n" MX_LICENSE_LINE "\n", stdout);
        return 0;
      default:  // '?' or ':'
        return UsageError(OptionError(c, argv, kShortOptions, kLongOptions));
    }
    if (mode != kExtract) {
      std::string spelled = Spelled(c, long_index);
      if (cmd.mode != kExtract && cmd.mode != mode) {
        return UsageError(cmd.mode_option + " and " + spelled + " cannot be combined");
      }
      cmd.mode = mode;
      cmd.mode_option = spelled;
    }
  }
  if (overwrite && never) return UsageError("-o and -n cannot be combined");
  if (overwrite) cmd.letters += "o";
  if (never) cmd.letters += "n";
  cmd.letters.append(static_cast<size_t>(quiet), 'q');
  cmd.engine_options = cmd.engine_options || overwrite || never || quiet > 0;
  cmd.operands.assign(argv + optind, argv + argc);

  if ((cmd.mode == kList || cmd.mode == kMemory) && (cmd.engine_options || cmd.progress)) {
    return UsageError(cmd.mode_option + " takes none of -o, -n, -q, --options, --progress");
  }
  if (!cmd.directory.empty() && cmd.mode != kExtract) {
    return UsageError("-d applies to extraction only, not to " + cmd.mode_option);
  }
  size_t most = cmd.mode == kMemory ? 3 : cmd.mode == kCrc ? 1 : 2;
  if (cmd.mode == kMemory && cmd.operands.size() < 3) {
    return UsageError("-m needs LENGTH, BLOCKFILE and OUTFILE");
  }
  if (cmd.operands.empty()) return UsageError("no ARCHIVE given");
  if (cmd.operands.size() > most) {
    return UsageError(std::string("unexpected argument '") + cmd.operands[most] + "' after " +
                      (cmd.mode == kMemory ? "OUTFILE" : most == 1 ? "ARCHIVE" : "FILESPEC"));
  }
  return Run(cmd);
}

}  // namespace

int main(int argc, char** argv) {
  MxOpenStdDescriptors();
  TrackLines();
  int status = Main(argc, argv);
  // No text ends inside a line; member data on standard output is left exactly as it is.
  if (!gDataOnStdout) StartLine(stdout);
  fflush(stdout);
  return status;
}
