/*
 * Holds the process-wide bootstrap state, and puts it back to its start values on request.
 */
#include "context/context.h"

#include <cstring>
#include <initializer_list>

#include "context/who_can_write.h"

const char* gpProgramName = nullptr;
char gszProgramPath[MX_PATH_BUF];
char gszProgramDir[MX_PATH_BUF];
char gszTempDir[MX_PATH_BUF];
char gszSetupBinary[MX_PATH_BUF];
char gszExtractDir[MX_PATH_BUF];
char gszPatchPath[MX_PATH_BUF];
char gszRuntimeLib[MX_PATH_BUF];
unsigned char m_bUseX = 1;
unsigned char bExtractBIG = 0;
long nSetupSize = 0;
int gnCallerDirFd = -1;
int gnProgramFd = -1;

void MX_ResetContext() {
  gpProgramName = nullptr;
  for (char* b : {gszProgramPath, gszProgramDir, gszTempDir, gszSetupBinary, gszExtractDir,
                  gszPatchPath, gszRuntimeLib}) {
    // The whole buffer is cleared; b is a pointer, so sizeof b would not give its length.
    std::memset(b, 0, MX_PATH_BUF);
  }
  m_bUseX = 1;
  bExtractBIG = 0;
  nSetupSize = 0;
  // Descriptors are forgotten here, not closed.
  gnCallerDirFd = -1;
  gnProgramFd = -1;
  // The cached list includes owners found through the paths cleared above.
  ResetTrustedUsers();
}
