// The container form of staging: opens the container in the running program file; with -extract
// writes its members out as a loose-file set instead of staging.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "context/context.h"
#include "container/arch_directory.h"
#include "container/regular_file.h"
#include "staging/staging_sequence.h"

namespace {

// The running program's container; it stays in use until the process ends.
ArchDirectory gBigSetupDir;

[[noreturn]] void BigSetupExit(int status) {
  fflush(nullptr);
  exit(status);
}

// True when `name` in the current directory is the running program's own file.
bool IsRunningProgram(const char* name) {
  struct stat here, self;
  const int got = gnProgramFd >= 0 ? fstat(gnProgramFd, &self) : stat(gszProgramPath, &self);
  return lstat(name, &here) == 0 && got == 0 && here.st_dev == self.st_dev &&
         here.st_ino == self.st_ino;
}

// Writes every member into the current directory, with one line for each that could not be
// written, and gives "setup" the mode 0775 as the umask allows. The running program's own file
// cannot be replaced while it runs: it is kept, and said so. 0 when every member was written (or
// kept), else 1.
int ExtractEveryMember(ArchDirectory* dir) {
  int status = 0;
  bool setup_kept = false;
  ArchEntry** entries = ArchDirectory_GetRawList(dir);
  for (uint32_t i = 0; i < ArchDirectory_GetCount(dir); ++i) {
    const char* name = entries[i]->pName;
    if (ArchDirectory_GetFile(dir, name, ".")) continue;
    if (IsRunningProgram(name)) {
      fprintf(stderr, "%s: %s kept: it is the running program\n", gpProgramName, name);
      if (strcmp(name, "setup") == 0) setup_kept = true;
      continue;
    }
    fprintf(stderr, "%s: could not write %s\n", gpProgramName, name);
    status = 1;
  }
  if (setup_kept) return status;
  const mode_t mask = umask(0);
  umask(mask);
  if (MxChmodRegularFile("setup", 0775 & ~mask) < 0) status = 1;
  return status;
}

}  // namespace

int InstallBigSetupFile() {
  ArchDirectory* dir = &gBigSetupDir;
  ArchDirectory_Init(dir);
  // The container is read from the file that runs, not from whatever stands at its name.
  if (!ArchDirectory_SetArchFileFd(dir, gszProgramPath, gnProgramFd)) {
    fprintf(stderr, "%s: cannot open archivefile %s\n", gpProgramName, gszProgramPath);
    BigSetupExit(-1);
  }
  if (!bExtractBIG) return InstallSetupFile(dir);

  // The directory is the caller's, or named relative to it; this process stands elsewhere.
  if (gszExtractDir[0] != '/' && gnCallerDirFd >= 0 && fchdir(gnCallerDirFd) != 0) {
    fprintf(stderr, "%s: could not change directory (%s)\n", gpProgramName,
            gszExtractDir[0] ? gszExtractDir : ".");
    BigSetupExit(-1);
  }
  if (gszExtractDir[0] == '\0') {
    strcpy(gszExtractDir, ".");
  } else if (chdir(gszExtractDir) != 0) {
    fprintf(stderr, "%s: could not change directory (%s)\n", gpProgramName, gszExtractDir);
    BigSetupExit(-1);
  }
  fputs(" extracting files please wait...\n", stderr);
  BigSetupExit(ExtractEveryMember(dir));
}
