// mxunzip: the ZIP engine on the command line.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "unzip/mxunzip.h"

namespace {

const char kUsage[] =
    "usage: mxunzip [-p] [-o OPTIONS] ARCHIVE [FILESPEC]   extract (OPTIONS: letters cdfjnoqtuvy)\n"
    "       mxunzip -l ARCHIVE [FILESPEC]                  list: size, a tab, the name\n"
    "       mxunzip -C ARCHIVE                             CRC-32 of the last member\n"
    "       mxunzip -m LENGTH BLOCKFILE OUTFILE            decode a memory block\n";

const char kHelpMore[] =
    "\n"
    "Extracts, tests or lists the members of a ZIP archive (stored, deflated or imploded) with\n"
    "the engine of the installation sets. Members are written relative to the current\n"
    "directory. FILESPEC is a wildcard pattern (* and ?); the default * selects every member.\n"
    "\n"
    "OPTIONS letters: c  member data to standard output     d, j  drop directory parts\n"
    "                 f  freshen existing files only         n     never replace a file\n"
    "                 o  replace files without asking        q     quiet (qq: quieter)\n"
    "                 t  test: decode and check CRCs only    u     update older files\n"
    "                 v  list as -l does                     y     append to output files\n"
    "  -p             print the bytes of the current member written so far, on standard error\n"
    "  -l             one line per member: its size, a tab, its name\n"
    "  -C             test every member and print the CRC-32 of the last one (0 on failure)\n"
    "  -m             decode a memory block (method, CRC-32, data) of LENGTH bytes of output\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 success; 1 a warning; 2 an error, bad usage, or no member selected. The\n"
    "engine's result, when not 0, is printed on standard error as \"mxunzip: result N\".\n";

int Usage() {
  fputs(kUsage, stderr);
  return 2;
}

// Exit status for an engine result: 0, 1 for a warning, 2 for anything worse.
int Finish(int result) {
  fflush(stdout);
  if (result == 0) return 0;
  fprintf(stderr, "mxunzip: result %d\n", result);
  return result == 1 ? 1 : 2;
}

int Progress(int bytes) {
  fprintf(stderr, "%d\n", bytes);
  return 0;
}

int ListOne(const char* name, unsigned size, int) {
  printf("%u\t%s\n", size, name);
  return 0;
}

#ifdef MX_HAVE_MEMEXTRACT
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

int MemExtract(const char* length_text, const char* block_path, const char* out_path) {
  char* end = nullptr;
  errno = 0;
  unsigned long length = strtoul(length_text, &end, 10);
  if (errno || !end || *end || !*length_text || length_text[0] == '-' || length > 0xFFFFFFFFul)
    return Usage();
  std::vector<unsigned char> block;
  if (!ReadAll(block_path, &block)) {
    fprintf(stderr, "mxunzip: cannot read %s: %s\n", block_path, strerror(errno));
    return 2;
  }
  if (block.size() > 0xFFFFFFFFul) {
    fprintf(stderr, "mxunzip: %s: a block holds at most 4294967295 bytes\n", block_path);
    return 2;
  }
  // LENGTH is the caller's to choose, so a destination that cannot be had is a message, not an
  // abort.
  std::unique_ptr<char, decltype(&free)> dest(static_cast<char*>(calloc(length ? length : 1, 1)),
                                              &free);
  if (!dest) {
    fprintf(stderr, "mxunzip: cannot allocate %lu bytes for the decoded block\n", length);
    return 2;
  }
  int r = memextract(dest.get(), static_cast<unsigned>(length), block.data(),
                     static_cast<unsigned>(block.size()));
  FILE* f = fopen(out_path, "wb");
  if (!f || fwrite(dest.get(), 1, length, f) != length || fclose(f) != 0) {
    fprintf(stderr, "mxunzip: cannot write %s\n", out_path);
    return 2;
  }
  return Finish(r);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> args(argv + 1, argv + argc);
  if (args.size() == 1 && strcmp(args[0], "--help") == 0) {
    fputs(kUsage, stdout);
    fputs(kHelpMore, stdout);
    return 0;
  }
  if (args.size() == 1 && strcmp(args[0], "--version") == 0) {
    fputs("mxunzip (mxsetup) " MX_VERSION "\n", stdout);
    return 0;
  }
  if (args.empty()) return Usage();

  if (strcmp(args[0], "-l") == 0) {
    if (args.size() < 2 || args.size() > 3) return Usage();
    return Finish(MXUnzipEnumFiles(args[1], args.size() == 3 ? args[2] : "*", ListOne, 0));
  }
  if (strcmp(args[0], "-C") == 0) {
    if (args.size() != 2) return Usage();
    unsigned crc = static_cast<unsigned>(getCRC32(args[1]));
    fflush(stdout);
    printf("\n%08x\n", crc);  // on a line of its own, after the test lines
    return 0;
  }
  if (strcmp(args[0], "-m") == 0) {
#ifdef MX_HAVE_MEMEXTRACT
    if (args.size() != 4) return Usage();
    return MemExtract(args[1], args[2], args[3]);
#else
    fprintf(stderr, "mxunzip: -m is not available in this build\n");
    return 2;
#endif
  }

  const char* options = nullptr;
  bool progress = false;
  size_t i = 0;
  for (; i < args.size() && args[i][0] == '-' && args[i][1] != '\0'; ++i) {
    if (strcmp(args[i], "-p") == 0) {
      progress = true;
    } else if (strcmp(args[i], "-o") == 0 && i + 1 < args.size()) {
      options = args[++i];
    } else if (strcmp(args[i], "--") == 0) {
      ++i;
      break;
    } else {
      return Usage();
    }
  }
  size_t rest = args.size() - i;
  if (rest < 1 || rest > 2) return Usage();
  const char* spec = rest == 2 ? args[i + 1] : "*";
  // The engine's list mode reports members only to an enumeration callback, which only the
  // enumeration entry point installs: "v" lists as -l does.
  if (options != nullptr && strchr(options, 'v') != nullptr) {
    return Finish(MXUnzipEnumFiles(args[i], spec, ListOne, 0));
  }
  return Finish(MXUnzip(args[i], spec, options, progress ? Progress : nullptr));
}
