#include "bootstrap/driver.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bootstrap/context.h"
#include "bootstrap/event_queue.h"
#include "bootstrap/program_path.h"
#include "container/marker.h"
#include "progress/progress_window.h"
#include "staging/staging_sequence.h"
#include "staging/temp_dir.h"
#include "syscheck/syscheck.h"

bool bSetupExited = false;
int nSetupExitCode = 1;

namespace {

[[noreturn]] void DriverFatal(int status) {
  std::fflush(nullptr);
  std::exit(status);
}

// Copies an option argument into one of the context's buffers, refusing what does not fit.
bool CopyOption(char* dest, const char* value, const char* what) {
  size_t len = std::strlen(value);
  if (len >= MX_PATH_BUF) {
    std::fprintf(stderr, "%s: %s longer than %d characters.\n", gpProgramName, what, MX_PATH_BUF - 1);
    return false;
  }
  std::memcpy(dest, value, len + 1);
  return true;
}

// The program directory as a directory to change into: the root for a program file in "/".
const char* ProgramDirForChdir() { return gszProgramDir[0] ? gszProgramDir : "/"; }

}  // namespace

bool ScanOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-extract", 8) == 0) {
      bExtractBIG = 1;
      if (i + 1 < argc && argv[i + 1][0] != '-') {
        if (!CopyOption(gszExtractDir, argv[i + 1], "-extract directory")) return false;
        ++i;
      }
    } else if (std::strncmp(argv[i], "-patch:", 7) == 0) {
      if (!CopyOption(gszPatchPath, argv[i] + 7, "-patch: path")) return false;
    }
  }
  return true;
}

bool LibraryPathForRelaunch(const char* current, std::string* value) {
  if (!current) {
    *value = ".";
    return true;
  }
  if (std::strcmp(current, ".") == 0 || std::strncmp(current, ".:", 2) == 0) return false;
  *value = std::string(".:") + current;
  return true;
}

void EnsureLibraryPath(char** argv) {
  std::string value;
  if (!LibraryPathForRelaunch(std::getenv("LD_LIBRARY_PATH"), &value)) return;
  // putenv keeps the string itself: it must stay valid until the image is replaced.
  std::string entry = "LD_LIBRARY_PATH=" + value;
  char* env = strdup(entry.c_str());
  if (!env || putenv(env) != 0) {
    // Relaunching with the old value would only relaunch again, without end.
    std::fprintf(stderr, "%s: cannot set LD_LIBRARY_PATH.\n", gpProgramName);
    DriverFatal(-1);
  }
  // What the checks printed must not be lost with the old image.
  std::fflush(nullptr);
  execv(gszProgramPath, argv);
  std::fprintf(stderr, "execv failed with file:%s with %d.\n", gszProgramPath, errno);
  DriverFatal(-1);
}

void SetProgramDir() {
  const char* slash = std::strrchr(gszProgramPath, '/');
  size_t len = slash ? static_cast<size_t>(slash - gszProgramPath) : 0;
  std::memcpy(gszProgramDir, gszProgramPath, len);
  gszProgramDir[len] = '\0';
}

void RunSetupProgram(char** argv) {
  if (chdir(ProgramDirForChdir()) != 0) {
    // Ignored: the child then starts where we stand.
  }
  // Buffered output would otherwise be written twice, once by each process.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "fork error.\n");
    DriverFatal(-1);
  }
  if (child == 0) {
    execv(gszSetupBinary, argv);
    std::fprintf(stderr, "execv failed with file:%s with %d.\n", gszSetupBinary, errno);
    // _exit: the parent's exit handlers and buffers are not the child's to run.
    _exit(-1);
  }
  int status = 0;
  pid_t got;
  do {
    got = waitpid(child, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    std::fprintf(stderr, "wait failed.\n");
    DriverFatal(-1);
  }
  if (WIFEXITED(status)) {
    bSetupExited = true;
    nSetupExitCode = WEXITSTATUS(status);
  }
  // The staging directory is removed from inside it.
  if (chdir(gszTempDir) != 0) {
    // Ignored: the removal works on gszTempDir's own listing.
  }
  SendEvent(EV_FINISH);
}

void HandleEvent(int code, char** argv) {
  switch (code) {
    case EV_START:
      SendEvent(EV_STAGE);
      break;
    case EV_STAGE:
      nSetupSize = GetSetupSize();
      // Both forms send EV_STAGED themselves, or end the process.
      if (nSetupSize != 0) {
        InstallBigSetupFile();
      } else {
        InstallSetupFile(nullptr);
      }
      break;
    case EV_STAGED:
      if (m_bUseX) HideProgressWindow();
      SendEvent(EV_RUNSETUP);
      break;
    case EV_RUNSETUP:
      RunSetupProgram(argv);
      break;
    case EV_FINISH:
      KillSetupDir();
      if (m_bUseX) CloseProgressWindow();
      DriverFatal(bSetupExited ? nSetupExitCode : 1);
    case EV_REDRAW:
      RedrawProgressWindow();
      break;
    default:
      break;  // EV_NONE and unknown codes
  }
}

void BootstrapMain(int argc, char** argv) {
  bSetupExited = false;
  nSetupExitCode = 1;
  check_system();
  check_glibc();
  if (argc < 1 || !argv[0]) {
    // Without a name there is nothing to resolve.
    std::fprintf(stderr, "%s: absolute programpath cannot be found.\n", "setup");
    DriverFatal(0);
  }
  gpProgramName = argv[0];
  gszPatchPath[0] = '\0';
  if (!ScanOptions(argc, argv)) DriverFatal(-1);
  if (!__getFullPath(gpProgramName, gszProgramPath, MX_PATH_BUF)) {
    std::fprintf(stderr, "%s: absolute programpath cannot be found.\n", gpProgramName);
    DriverFatal(0);
  }
  EnsureLibraryPath(argv);
  m_bUseX = MayUseX(argc, argv) ? 1 : 0;
  SetProgramDir();
  if (m_bUseX) OpenProgressWindow();
  SendEvent(EV_START);
  for (;;) HandleEvent(NextEvent(), argv);
}

void MX_ResetDriver() {
  bSetupExited = false;
  nSetupExitCode = 1;
}
