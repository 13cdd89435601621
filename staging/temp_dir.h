// The staging directory's name, its identity and its removal. The directory is a fresh
// "mx<n>.tmp" under the temporary-files directory (TMP, else TEMP, else /tmp); the staging
// sequence creates it, takes hold of it and makes it current, and the driver removes it when the
// setup program has ended. Once held, the directory is known by its descriptor and its device and
// inode, never again by its name alone: whatever stands at the name later is not touched.
#pragma once
#include <cstddef>

#include "context/context.h"

// Copies the temporary-files directory into out (size bytes): the value of TMP if set (even if
// empty), else of TEMP if set, else "/tmp". Returns out, or null when the value does not fit, in
// which case out holds the empty string.
char* GetTempPath(char* out, size_t size = MX_PATH_BUF);

// Writes into out (size bytes) the first of mx<first>.tmp ... mx17575.tmp under the
// temporary-files directory at which nothing stands (lstat fails: a dangling link takes its name
// too). Returns the number chosen; 0, leaving out as it was, when every name is taken or the name
// would not fit.
unsigned GetTempFileFrom(char* out, size_t size, unsigned first);

// GetTempFileFrom from the first number.
void GetTempFile(char* out, size_t size = MX_PATH_BUF);

// GetTempFileFrom under the directory base instead of GetTempPath's.
unsigned GetTempFileIn(const char* base, char* out, size_t size, unsigned first);

// Writes into out (size bytes) a staging directory name of the same form under base whose number
// cannot be guessed in advance: "mx", MX_TEMP_RANDOM_DIGITS random decimal digits (from the
// kernel's random source) and ".tmp", for when every numbered name is taken (another user may
// have taken them all on purpose). True on success; false, leaving out as it was, when no random
// number can be had or the name would not fit.
bool GetRandomTempFileIn(const char* base, char* out, size_t size);

// The number of digits of a random staging directory name.
#define MX_TEMP_RANDOM_DIGITS 16

// Picks, creates and holds the staging directory, and makes it current: gszTempDir becomes an
// absolute name (a relative TMP is taken from the caller's directory) of the first free numbered
// name, or of a name of chance when every numbered one is taken; usable(name, arg), when given,
// may refuse a name that the caller could not stage under. The directory is made with mode 0700
// whatever the umask; while staging runs the umask keeps no right from the owner (see
// RestoreCallerUmask). Nothing is made in a temporary-files directory whose way from "/" another
// user can rearrange (CheckTempPath). Every failure writes one line and ends the process with
// status 255; a directory made before the failure is removed: "cannot find temppath!", "could
// not create temporary directory", "the temporary directory ... is not safe", "the file system of
// the temporary directory ... does not keep the owner", "could not change to temporary
// directory".
void MakeStagingDir(bool (*usable)(const char* stage, void* arg), void* arg);

// Gives the process back the umask it had before MakeStagingDir, for the setup program.
void RestoreCallerUmask();

// Takes hold of the directory gszTempDir that this run has just created: opens it without
// following a link, checks that it is a directory of this user, remembers its descriptor, device
// and inode, and makes it the current directory. From then on every exit of the process removes
// it (see RemoveHeldStagingDir). 1 on success; 0 with errno set, holding nothing.
int HoldStagingDir();

// Forgets the held directory without removing it (tests; and after the final removal).
void ReleaseStagingDir();

// Removes the whole tree of the held staging directory through its descriptor (see
// RemoveTreeBelow), then the directory by its name only while that name still denotes the held
// directory. Without a held
// directory it works on the directory standing at gszTempDir, and only on a directory of this
// user, never through a link. Uses only calls that are safe inside a signal handler. True when
// the directory is gone afterwards.
bool RemoveStagingDirSafely();

// Removes everything in gszTempDir, subdirectories included, then the directory itself: through
// the held directory when there is one, else through the directory standing at gszTempDir (never
// through a link). Returns 0 when there is no such directory (nothing is removed) or it no longer
// stands at its name, else the result of removing the directory: 0, or -1 when something in it
// could not be removed.
// Afterwards the current directory is gszProgramDir and nothing is held.
int KillSetupDir();

// The highest number a staging directory name may carry.
#define MX_TEMP_MAX_NUMBER 17575u
