// System checks run first thing on every start: is the shared C library known to the dynamic
// loader (or in LD_LIBRARY_PATH), and does the running C library offer gnu_get_libc_version.
// Everything here writes to standard output.
#pragma once

struct LibCheckEntry {
  int bFound;              // 1 once the library has been seen
  const char* pszLibName;  // file name of the library looked for
};

// The libraries looked for, in check order; a found entry stays found for the run.
extern LibCheckEntry staticLibCheckList[1];

// Test seams: the defaults are the real system's; only tests change them.
extern const char* gpszLdconfigCommand;  // shell command whose output lists the loader's libraries
extern const char* gpszLoaderPath;       // the dynamic loader whose absence ends the run
extern const char* gpszSuSEReleasePath;  // the distribution's release file

// Looks for every listed library in the loader's configuration and in LD_LIBRARY_PATH. Returns
// when the run may go on; exits 255 when the dynamic loader is missing and 1 when the user
// answers n or N to the question. Reads at most one byte from standard input.
void check_system();
// Returns when the C library offers gnu_get_libc_version (after printing its version); else
// prints the error and exits 1.
void check_glibc();
// The first line of the release file (newline cut) when it names release 6 or later, else null.
// The text lives in a static buffer that each call overwrites.
char* CheckSuSE();
// Ends text at its first newline, if any.
void ChopNewline(char* text);
// Puts the check list and the seams back to their start values (tests call it between cases).
void MX_ResetSyscheck();
