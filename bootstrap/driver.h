// The start-up program's driver: system checks, options, its own path, the library path relaunch,
// the window decision, and the install state machine stepped by install events. The driver runs
// the staged setup program as a child with its own unchanged argument vector, removes the staging
// directory and ends with the child's exit status.
#pragma once
#include <string>

extern bool bSetupExited;   // true once the setup child has ended through exit
extern int nSetupExitCode;  // the child's exit code once bSetupExited is set; 1 before

// The whole run: never returns (every path ends in exit or in replacing the process image).
[[noreturn]] void BootstrapMain(int argc, char** argv);

// Reads the options of argv[1..argc-1]: "-extract" (first 8 characters) sets bExtractBIG and takes
// a following argument that does not begin with '-' as gszExtractDir; "-patch:" (first 7
// characters) stores the rest in gszPatchPath. Later occurrences replace earlier ones. Returns
// false, after a message on standard error, when an option argument does not fit its
// 1,024-character buffer (nothing is cut).
bool ScanOptions(int argc, char** argv);

// The library path rule. current is LD_LIBRARY_PATH's value (null when unset). Returns false when
// it already begins with the current directory ("." alone, or ".:" in front); otherwise true with
// the value to relaunch with in *value: "." for unset, else ".:" followed by the old value.
bool LibraryPathForRelaunch(const char* current, std::string* value);

// Applies the rule to the environment: returns when no relaunch is needed, otherwise re-executes
// the running file (gnProgramFd; gszProgramPath without one) with argv unchanged, from the
// program directory, handing the caller's directory over (exits 255 with a message when that
// fails).
void EnsureLibraryPath(char** argv);

// Fills gszProgramPath. The name as invoked is resolved (__getFullPath) and kept when it names the
// running file gnProgramFd by device and inode (a link to it included), so that a set started
// through a link keeps the link's directory. When it names another file or none (a bare name
// found on PATH resolves against the caller's directory), the running file's own path is taken.
// When gnProgramFd is not this program (a loader was asked to run it) it is closed and set to -1;
// without it the resolved name stands as it is. False when no path can be had.
bool ResolveProgramPath();

// Opens the current directory as the caller's directory (close-on-exec), on a descriptor above 2
// even when the caller closed a standard one; -1 on failure.
int OpenCallerDir();

// The value that hands the caller's directory descriptor `fd` to the relaunched process:
// "FD:PID:DEV:INO", the process id (which the exec keeps) and the directory's device and inode.
// Empty when fd is 2 or below or is not a directory.
std::string CallerDirHandOver(int fd);

// The descriptor that `value` hands over, made close-on-exec, when it was made by this process
// (CallerDirHandOver before our own relaunch): its process id is ours, the descriptor is above 2
// and is still that directory. -1 otherwise, and no descriptor's flags are changed.
int AcceptCallerDirHandOver(const char* value);

// gszProgramDir = gszProgramPath up to (not including) its last '/'.
void SetProgramDir();

// Runs gszSetupBinary as a child in gszProgramDir with argv unchanged and waits for it: a normal
// exit sets bSetupExited and nSetupExitCode, a signal leaves both. Then changes into gszTempDir.
// Exits 255 with a message when fork or waitpid fails.
void RunSetupProgram(char** argv);

// Acts on one install event (the loop's table); EV_FINISH ends the process.
void HandleEvent(int code, char** argv);

// Signals that end an interrupted run: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGALRM,
// SIGUSR1, SIGUSR2, SIGVTALRM and SIGPROF (one that the caller ignores stays ignored). While
// staging runs (and again once the setup program has ended) each of them removes the staging
// directory and then ends the process by that same signal, its default action restored, so the
// caller sees the usual status. While the setup program runs, SIGINT is ignored (a terminal
// delivers it to the child as well), SIGTERM and SIGHUP are passed on to the child, and the others
// act on the driver as the caller left them.
void InstallCleanupSignalHandlers();

// True when path names a staging directory: it ends in "mx", one or more digits and ".tmp", at its
// start or after '/', '\\' or ':' (a temporary-files directory ending in either of the last two
// gets no '/' in between). The cleanup on a signal removes nothing else, so a half-written or
// foreign gszTempDir can never send it into another directory.
bool IsStagingDirName(const char* path);

// Removes the staging directory's whole tree and then the directory, using only calls that are
// safe inside a signal handler: through the directory held since its creation (whatever
// stands at its name later is left alone), or, when none is held, a directory of this user (not a
// link) at gszTempDir. Does nothing unless gszTempDir passes IsStagingDirName. Returns true when
// the directory is gone afterwards.
bool RemoveStagingDirNow();

// Puts the driver's own state back to its start values (tests call it between cases).
void MX_ResetDriver();
