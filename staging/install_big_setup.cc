// The container form of staging: opens the container in the running program file; with -extract
// writes its members out as a loose-file set instead of staging.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bootstrap/context.h"
#include "container/arch_directory.h"
#include "staging/staging_sequence.h"

namespace {

// The running program's container; it stays in use until the process ends.
ArchDirectory gBigSetupDir;

[[noreturn]] void BigSetupExit(int status) {
  fflush(nullptr);
  exit(status);
}

}  // namespace

int InstallBigSetupFile() {
  ArchDirectory* dir = &gBigSetupDir;
  ArchDirectory_Init(dir);
  if (!ArchDirectory_SetArchFile(dir, gszProgramPath)) {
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
  ArchDirectory_ExtractAll(dir, gszExtractDir);
  BigSetupExit(0);
}
