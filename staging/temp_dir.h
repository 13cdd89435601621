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
