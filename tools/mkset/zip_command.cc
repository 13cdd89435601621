/*
 * Turns the words after `mkset zip` into a written archive. MksetZip sorts the options into two
 * groups of settings, one for gathering the tree and one for writing, then collects the entries,
 * checks them against the format's limits and hands them to the writer. Each stage runs only when
 * the one before it succeeded, so bad usage ends with status 2 before the tree is walked, and
 * later failures end with 1.
 */
#include "tools/mkset/zip_command.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tools/common/option_errors.h"
#include "tools/mkset/support.h"
#include "tools/mkset/zip_tree.h"
#include "tools/mkset/zip_writer.h"

const char kZipSynopsis[] = "zip [OPTION]... -o ARCHIVE PATH...";

const char kZipText[] =
    "  Writes a ZIP archive of the PATHs (a directory with everything below it) in the form the\n"
    "  start-up program's engine reads: each member deflated, or stored when that is no\n"
    "  smaller; names in byte order, relative to DIR; modes normalised (files 0644, or 0755\n"
    "  with any execute bit; directories 0755; symbolic links 0777); times in UTC, from\n"
    "  SOURCE_DATE_EPOCH when it is set, else the files' own. The same tree gives the same\n"
    "  bytes. Symbolic links are stored as links and must stay within the tree; FIFOs,\n"
    "  devices, sockets and setuid or setgid files are refused. The archive is tested with\n"
    "  the engine before it replaces ARCHIVE; nothing is left behind on failure.\n"
    "\n"
    "  -o, --output=ARCHIVE   the archive to write\n"
    "  -C, --directory=DIR    take the PATHs relative to DIR (default: the current directory)\n"
    "      --level=N          compression level, 0 (store only) to 12 (default 10)\n"
    "      --jobs=N           members compressed at the same time (default: the CPUs this\n"
    "                         process may use)\n"
    "      --no-verify        do not test the written archive with the engine\n"
    "  -h, --help             print this help\n";

namespace {

const char kZipExitStatus[] = "Exit status: 0 on success, 1 on failure, 2 on bad usage.\n";

// Returns the bad-usage status itself, so that a caller can report and leave in one statement.
int ZipUsage(const std::string& message) {
  fprintf(stderr, "mkset: %s\nTry 'mkset zip --help' for more information.\n", message.c_str());
  return 2;
}

// A decimal number from `low` to `high`, the whole text; false otherwise.
bool ParseNumber(const char* text, long long low, long long high, long long* value) {
  // Refuses an empty text as well as a sign or leading space, which strtoll would have let
  // through.
  if (text[0] < '0' || text[0] > '9') return false;
  long long v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const int digit = *p - '0';
    // With high 12, "12" passes because 1 is not above (12 - 2) / 10 = 1, while "13" fails because
    // 1 is above (12 - 3) / 10 = 0.
    if (v > (high - digit) / 10) return false;  // checked before it could overflow
    v = v * 10 + digit;
  }
  // Only the lower bound is left to check here, and *value stays untouched on every failure.
  if (v < low) return false;
  *value = v;
  return true;
}

// SOURCE_DATE_EPOCH, when set and not empty: whole seconds since 1970 in UTC. False after a
// message when it is not such a number.
bool ReadEpoch(mxzip::TreeOptions* tree) {
  const char* text = getenv("SOURCE_DATE_EPOCH");
  // An empty variable counts as unset, so the files' own times are used.
  if (text == nullptr || text[0] == '\0') return true;
  long long v = 0;
  if (!ParseNumber(text, 0, INT64_MAX, &v)) {
    fprintf(stderr, "mkset: SOURCE_DATE_EPOCH '%s' is not a count of seconds since 1970\n",
            Escaped(text).c_str());
    return false;
  }
  tree->have_epoch = true;
  tree->epoch = v;
  return true;
}

// Options without a short form start at 256, above any character code, so they cannot be mistaken
// for a letter in the switch.
enum ZipOption { kOptLevel = 256, kOptJobs, kOptNoVerify };

// The leading colon makes getopt_long return ':' for a missing argument and '?' for an unknown
// option, so the two can be told apart.
const char kShort[] = ":ho:C:";
const option kLong[] = {
    {"output", required_argument, nullptr, 'o'},
    {"directory", required_argument, nullptr, 'C'},
    {"level", required_argument, nullptr, kOptLevel},
    {"jobs", required_argument, nullptr, kOptJobs},
    {"no-verify", no_argument, nullptr, kOptNoVerify},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int MksetZipHelp() {
  printf("Usage: mkset %s\n%s\n%s", kZipSynopsis, kZipText, kZipExitStatus);
  return 0;
}

int MksetZip(int argc, char** argv) {
  mxzip::TreeOptions tree;
  mxzip::WriteOptions write;
  write.jobs = mxzip::AvailableCpus();
  bool have_output = false;
  // getopt keeps its position in globals; scanning starts after argv[0], the command word. With
  // opterr 0 it prints nothing itself, and ZipUsage gives the message.
  optind = 1;
  opterr = 0;
  for (;;) {
    int long_index = -1;
    int k = getopt_long(argc, argv, kShort, kLong, &long_index);
    if (k == -1) break;
    // long_index stays -1 for a short option, so messages name the option in the form the user
    // typed: "-o" or "--output".
    const std::string spelled = long_index >= 0 ? std::string("--") + kLong[long_index].name
                                                : std::string("-") + static_cast<char>(k);
    long long v = 0;
    switch (k) {
      case 'h':
        return MksetZipHelp();
      case 'o':
        if (optarg[0] == '\0') return ZipUsage(spelled + " needs a file name");
        write.output = optarg;
        have_output = true;
        break;
      case 'C':
        if (optarg[0] == '\0') return ZipUsage(spelled + " needs a directory");
        tree.directory = optarg;
        break;
      case kOptLevel:
        if (!ParseNumber(optarg, 0, mxzip::kMaxLevel, &v)) {
          return ZipUsage(std::string("bad level '") + optarg + "'; levels are 0 to " +
                          std::to_string(mxzip::kMaxLevel));
        }
        write.level = static_cast<int>(v);
        break;
      case kOptJobs:
        if (!ParseNumber(optarg, 1, 1024, &v)) {
          return ZipUsage(std::string("bad job count '") + optarg + "'; give 1 to 1024");
        }
        write.jobs = static_cast<unsigned>(v);
        break;
      case kOptNoVerify:
        write.verify = false;
        break;
      default:  // '?' or ':'
        return ZipUsage(OptionError(k, argv, kShort, kLong));
    }
  }
  // getopt_long has moved the operands behind the options by now, so everything from optind on is
  // a PATH, even one typed before an option.
  tree.paths.assign(argv + optind, argv + argc);
  if (!have_output) return ZipUsage("zip needs -o ARCHIVE");
  if (tree.paths.empty()) return ZipUsage("zip needs at least one PATH");
  if (!ReadEpoch(&tree)) return 1;

  struct stat st;
  // stat follows links, so an output that is a symbolic link is identified by the file it points
  // to. A failed stat is not an error here, since the archive usually does not exist yet.
  if (stat(write.output.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      fprintf(stderr, "mkset: %s: is a directory\n", Escaped(write.output).c_str());
      return 1;
    }
    // Only a regular file can be left out of the walk as the old archive.
    tree.skip_output = S_ISREG(st.st_mode);
    tree.output_dev = st.st_dev;
    tree.output_ino = st.st_ino;
  }
  std::vector<mxzip::Entry> entries;
  if (!mxzip::CollectTree(tree, &entries)) return 1;
  if (entries.empty()) {
    fprintf(stderr, "mkset: the paths hold nothing to archive\n");
    return 1;
  }
  // Checked before writing, so that a set too large for the format costs no compression work.
  if (!mxzip::CheckLimits(entries)) return 1;
  return mxzip::WriteArchive(entries, write) ? 0 : 1;
}
