#include "bootstrap/driver.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context/context.h"
#include "progress/event_queue.h"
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

// Carries the caller's directory, as an inherited descriptor, across the relaunch: the relaunched
// process starts in the program directory and takes relative names from the caller's.
const char kCallerDirVariable[] = "MXSETUP_CALLER_DIR_FD";

// Stands in the program directory (the root when that fails): with "." at the front of the
// library path, this is the only directory from which a library of the run may come.
void StandInProgramDir() {
  if (chdir(ProgramDirForChdir()) != 0 && chdir("/") != 0) {
    // The root is always there; nothing else is left to try.
  }
}

// Takes the caller's directory: passed on by the process that relaunched us, else the current
// one. The variable is dropped, so that the setup program sees the caller's environment. Ends in
// the caller's directory, where relative names on the command line begin.
void TakeCallerDir() {
  int fd = -1;
  if (const char* passed = std::getenv(kCallerDirVariable)) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(passed, &end, 10);
    struct stat st;
    if (errno == 0 && end != passed && *end == '\0' && n >= 0 && n <= 1 << 20 &&
        fstat(static_cast<int>(n), &st) == 0 && S_ISDIR(st.st_mode)) {
      fd = static_cast<int>(n);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    unsetenv(kCallerDirVariable);
  }
  if (fd < 0) fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  gnCallerDirFd = fd;
  if (fd >= 0 && fchdir(fd) != 0) {
    // Relative names are then taken from wherever we stand.
  }
}

// True when the X display of the environment can be reached.
bool DisplayOpens() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

// A relative -patch: path is meant from the caller's directory, which is current here; later it
// is used from the staging directory, so it is made absolute now (the command line itself, which
// the setup program receives, is not changed).
void MakePatchPathAbsolute() {
  if (gszPatchPath[0] == '\0' || gszPatchPath[0] == '/') return;
  char cwd[MX_PATH_BUF];
  if (!getcwd(cwd, sizeof cwd)) return;
  char joined[2 * MX_PATH_BUF];
  const int n = std::snprintf(joined, sizeof joined, "%s/%s", cwd, gszPatchPath);
  if (n > 0 && static_cast<size_t>(n) < MX_PATH_BUF) std::memcpy(gszPatchPath, joined, n + 1);
}

// The signals that end an interrupted run: each one whose default ends the process and that a
// user, a terminal, a resource limit or a timer sends. The signals of a program fault (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT) and the real-time signals keep their default; SIGPIPE and
// SIGXFSZ are ignored (below). The first three keep a handling of their own while the setup
// program runs (see RunSetupProgram).
const int kCleanupSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGXCPU,
                               SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF};
constexpr int kCleanupSignalCount = sizeof kCleanupSignals / sizeof kCleanupSignals[0];

// What each of them did when the process started: a signal that the caller ignores (nohup, a
// background job) stays ignored, here and in the setup program.
struct sigaction gInherited[kCleanupSignalCount];
bool gInheritedSaved = false;

// Signals that a failed write raises: a closed pipe (progress dots into `head`), a file size
// limit. The run ignores them, so that the write fails and takes the failure's normal path, which
// removes the staging directory; the setup program gets them as the caller left them.
const int kWriteSignals[] = {SIGPIPE, SIGXFSZ};
struct sigaction gInheritedWrite[2];
bool gWriteSignalsIgnored = false;

void IgnoreWriteSignals() {
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int i = 0; i < 2; ++i) sigaction(kWriteSignals[i], &ignore, &gInheritedWrite[i]);
  gWriteSignalsIgnored = true;
}

void RestoreWriteSignals() {
  if (!gWriteSignalsIgnored) return;
  for (int i = 0; i < 2; ++i) sigaction(kWriteSignals[i], &gInheritedWrite[i], nullptr);
}

// The running setup child, for passing SIGTERM and SIGHUP on; 0 when none runs.
volatile sig_atomic_t gSetupChild = 0;

void SaveInheritedDispositions() {
  if (gInheritedSaved) return;
  for (int i = 0; i < kCleanupSignalCount; ++i) sigaction(kCleanupSignals[i], nullptr, &gInherited[i]);
  gInheritedSaved = true;
}

bool InheritedIgnored(int i) { return gInheritedSaved && gInherited[i].sa_handler == SIG_IGN; }

void SetDisposition(int sig, void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  // One cleanup at a time: the others wait while a handler runs.
  sigemptyset(&sa.sa_mask);
  for (int s : kCleanupSignals) sigaddset(&sa.sa_mask, s);
  sigaction(sig, &sa, nullptr);
}

// Cleans up and ends the process by the signal itself. Runs inside a signal handler: only calls
// that are safe there.
void CleanupAndDie(int sig) {
  RemoveStagingDirNow();
  SetDisposition(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  raise(sig);
  // The raised signal is blocked while this handler runs; unblocking delivers it.
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  _exit(128 + sig);
}

void ForwardToSetup(int sig) {
  const int saved = errno;
  if (gSetupChild > 0) kill(static_cast<pid_t>(gSetupChild), sig);
  errno = saved;
}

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
  // The loader of the new image resolves "." against the directory it starts in: that must be
  // the program's own directory, never the caller's (anyone may have put a library there). The
  // caller's directory goes along as a descriptor.
  if (gnCallerDirFd >= 0) {
    fcntl(gnCallerDirFd, F_SETFD, 0);
    const std::string fd = std::to_string(gnCallerDirFd);
    setenv(kCallerDirVariable, fd.c_str(), 1);
  }
  StandInProgramDir();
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
  // What the caller gave us, before this run changes anything (it is kept from the first call).
  SaveInheritedDispositions();
  // No signal may slip in between fork and the switch of handlers below: the child must not run
  // the driver's cleanup, and the parent must know the child before it forwards anything.
  sigset_t blocked, unblocked;
  sigemptyset(&blocked);
  for (int s : kCleanupSignals) sigaddset(&blocked, s);
  sigprocmask(SIG_BLOCK, &blocked, &unblocked);
  pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "fork error.\n");
    DriverFatal(-1);
  }
  if (child == 0) {
    // The setup program starts with the signal dispositions and mask that the caller gave us.
    for (int i = 0; i < kCleanupSignalCount; ++i) {
      SetDisposition(kCleanupSignals[i], InheritedIgnored(i) ? SIG_IGN : SIG_DFL);
    }
    RestoreWriteSignals();
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    execv(gszSetupBinary, argv);
    const int error = errno;
    std::fprintf(stderr, "execv failed with file:%s with %d.\n", gszSetupBinary, error);
    if (error == EACCES) {
      // The usual cause is a temporary directory on a file system mounted noexec.
      std::fprintf(stderr, "Set TMP to a directory that allows programs to run, then start again.\n");
    }
    // _exit: the parent's exit handlers and buffers are not the child's to run.
    _exit(-1);
  }
  gSetupChild = child;
  // A SIGINT that came while the child was being made waits here, blocked, and ignoring SIGINT
  // below would drop it: the install would go on as if no one had asked to stop. It goes to the
  // setup program instead, as the terminal's does, and we clean up after it.
  sigset_t pending;
  if (!InheritedIgnored(0) && sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1) {
    kill(child, SIGINT);
  }
  for (int i = 0; i < kCleanupSignalCount; ++i) {
    const int sig = kCleanupSignals[i];
    if (sig != SIGINT && sig != SIGTERM && sig != SIGHUP) {
      // The others do to the driver what the caller asked for, as if no handler had been set:
      // the staging directory is the running setup program's, not ours to take away.
      sigaction(sig, &gInherited[i], nullptr);
      continue;
    }
    if (InheritedIgnored(i)) continue;
    // The terminal sends SIGINT to the whole foreground group, the setup program included: it
    // decides, and we clean up after it.
    SetDisposition(sig, sig == SIGINT ? SIG_IGN : ForwardToSetup);
  }
  sigprocmask(SIG_SETMASK, &unblocked, nullptr);
  // Wait for the end without reaping: while the child is a zombie its pid cannot be reused, so a
  // SIGTERM forwarded in the meantime can reach no other process.
  siginfo_t ended;
  int waited;
  do {
    std::memset(&ended, 0, sizeof ended);
    waited = waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT);
  } while (waited < 0 && errno == EINTR);
  // From here on an interruption again removes the staging directory; only then is the pid let go.
  InstallCleanupSignalHandlers();
  gSetupChild = 0;
  int status = 0;
  pid_t got = -1;
  if (waited == 0) {
    do {
      got = waitpid(child, &status, 0);
    } while (got < 0 && errno == EINTR);
  }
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
  // A caller that ignores SIGCHLD has the system reap our children unseen: the wait for the setup
  // program would fail after it ended. The setup program starts with the default too.
  SetDisposition(SIGCHLD, SIG_DFL);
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
  // Names given relative to the caller's directory are resolved there, and nothing else is done
  // there: no library may be looked for in it.
  TakeCallerDir();
  if (!__getFullPath(gpProgramName, gszProgramPath, MX_PATH_BUF)) {
    std::fprintf(stderr, "%s: absolute programpath cannot be found.\n", gpProgramName);
    DriverFatal(0);
  }
  MakePatchPathAbsolute();
  SetProgramDir();
  EnsureLibraryPath(argv);
  StandInProgramDir();
  m_bUseX = MayUseX(argc, argv) ? 1 : 0;
  // -extract needs no window: without a display that opens, it works on the console.
  if (m_bUseX && bExtractBIG && GetSetupSize() != 0 && !DisplayOpens()) m_bUseX = 0;
  InstallCleanupSignalHandlers();
  IgnoreWriteSignals();
  if (m_bUseX) OpenProgressWindow();
  SendEvent(EV_START);
  for (;;) HandleEvent(NextEvent(), argv);
}

void InstallCleanupSignalHandlers() {
  SaveInheritedDispositions();
  for (int i = 0; i < kCleanupSignalCount; ++i) {
    if (!InheritedIgnored(i)) SetDisposition(kCleanupSignals[i], CleanupAndDie);
  }
}

bool IsStagingDirName(const char* path) {
  // Read from the end: ".tmp", digits, "mx", then the start or a separator. A temporary-files
  // directory ending in '\\' or ':' gets no '/' added, so those separate the name as well.
  const size_t len = std::strlen(path);
  if (len < 7 || std::strcmp(path + len - 4, ".tmp") != 0) return false;
  size_t at = len - 4;
  const size_t digits_end = at;
  while (at > 0 && path[at - 1] >= '0' && path[at - 1] <= '9') --at;
  if (at == digits_end || at < 2 || path[at - 2] != 'm' || path[at - 1] != 'x') return false;
  at -= 2;
  return at == 0 || path[at - 1] == '/' || path[at - 1] == '\\' || path[at - 1] == ':';
}

bool RemoveStagingDirNow() {
  // A half-written or foreign gszTempDir never sends the cleanup into another directory.
  if (!IsStagingDirName(gszTempDir)) return false;
  return RemoveStagingDirSafely();
}

void MX_ResetDriver() {
  bSetupExited = false;
  nSetupExitCode = 1;
}
