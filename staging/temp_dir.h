// The staging directory's name and its removal. The directory is a fresh "mx<n>.tmp" under the
// temporary-files directory (TMP, else TEMP, else /tmp); the staging sequence creates it and
// makes it current, and the driver removes it when the setup program has ended.
#pragma once
#include <cstddef>

#include "bootstrap/context.h"

// Copies the temporary-files directory into out (size bytes): the value of TMP if set (even if
// empty), else of TEMP if set, else "/tmp". Returns out, or null when the value does not fit, in
// which case out holds the empty string.
char* GetTempPath(char* out, size_t size = MX_PATH_BUF);

// Writes into out (size bytes) the first of mx001.tmp ... mx17575.tmp under the temporary-files
// directory that does not exist yet. Leaves out as it was when every name is taken or the name
// would not fit.
void GetTempFile(char* out, size_t size = MX_PATH_BUF);

// Removes the files in gszTempDir, then the directory itself. Returns 0 when the directory cannot
// be listed (nothing is removed), else the result of removing the directory: 0, or -1 when
// something (a subdirectory) is left in it. Afterwards the current directory is gszProgramDir.
int KillSetupDir();

// The highest number a staging directory name may carry.
#define MX_TEMP_MAX_NUMBER 17575u
