// The staging sequence: creates the staging directory and makes it current, unpacks the installer
// into it in two passes with the patch handling's counting and copying and the free-space check
// between them, writes setup.ini and nexorc for the setup program, makes the staged programs
// executable and sends EV_STAGED. Every failure ends the process with status -1 (255) after a
// message on standard error; once the staging directory exists, that exit removes it.
#pragma once
#include <cstdint>
#include <sys/vfs.h>

struct ArchDirectory;

extern unsigned char bPatchFound;  // 1 when the set carries a patch list (set by HandlePatch)

// Container form: opens the container in the running file gnProgramFd (by the name
// gszProgramPath without one; the other volumes lie beside that name). With -extract (bExtractBIG) it writes
// every member into gszExtractDir (or the caller's directory), reports each member that could
// not be written on a line of its own, and ends the process with 0, or 1 when any could not be
// written (the running program's own file, which is never replaced, is reported as kept);
// "setup" gets the mode 0775 less the umask. Otherwise it returns what InstallSetupFile returns.
int InstallBigSetupFile();

// Stages the set: `dir` is the open container, or null for the loose-file form (archives in
// gszProgramDir). Returns only after sending EV_STAGED (0); gszTempDir then names the staging
// directory and gszSetupBinary its "setup".
int InstallSetupFile(ArchDirectory* dir);

// Free space in KiB from a block size and a count of available blocks, computed wide enough that
// a large file system does not wrap.
uint64_t StagingFreeKiB(uint64_t block_size, uint64_t blocks_available);

// The file-system query used by the free-space check (statfs by default). Tests replace it to give
// chosen figures or a failure; null restores the default.
using StagingStatfsFn = int (*)(const char* path, struct statfs* out);
void SetStagingStatfsForTest(StagingStatfsFn fn);

// Puts bPatchFound back to 0 and the file-system query to statfs (tests call it between cases).
void MX_ResetStaging();
