#include "bootstrap/driver.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context/context.h"
#include "context/who_can_write.h"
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

// Takes the caller's directory: handed over by our own relaunch, else the current one. The
// variable is dropped, so that the setup program sees the caller's environment. Ends in the
// caller's directory, where relative names on the command line begin. True when the hand-over
// came from our own relaunch.
bool TakeCallerDir() {
  int fd = -1;
  if (const char* passed = std::getenv(kCallerDirVariable)) {
    fd = AcceptCallerDirHandOver(passed);
    unsetenv(kCallerDirVariable);
  }
  const bool handed_over = fd >= 0;
  if (fd < 0) fd = OpenCallerDir();
  gnCallerDirFd = fd;
  if (fd >= 0 && fchdir(fd) != 0) {
    // Relative names are then taken from wherever we stand.
  }
  return handed_over;
}

// True when `path` names the file `self` (device and inode), following links.
bool NamesFile(const char* path, const struct stat& self) {
  struct stat st;
  return stat(path, &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino;
}

// Opens the file that the kernel runs as this process, for reading: -1 without /proc, or when it
// cannot be read.
int OpenRunningFile() {
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Names the process (as ps shows it) after the last component of gszProgramPath.
void NameAfterProgramFile() {
  const char* slash = std::strrchr(gszProgramPath, '/');
  prctl(PR_SET_NAME, slash ? slash + 1 : gszProgramPath, 0, 0, 0);
}

// The X authority file that XAUTHORITY names relative to the caller's directory, made absolute;
// empty when XAUTHORITY is unset, empty or absolute.
char gszCallerXAuthority[MX_PATH_BUF];

// The X library reads the authority file named by XAUTHORITY when it connects, from wherever the
// process stands then: the program's directory. A relative name is meant from the caller's
// directory, which is current here, so its absolute form is kept for that one use.
void RememberCallerXAuthority() {
  gszCallerXAuthority[0] = '\0';
  const char* name = std::getenv("XAUTHORITY");
  if (!name || name[0] == '\0' || name[0] == '/') return;
  char cwd[MX_PATH_BUF];
  char joined[2 * MX_PATH_BUF];
  int n = -1;
  if (getcwd(cwd, sizeof cwd)) {
    n = std::snprintf(joined, sizeof joined, "%s/%s", cwd, name);
  } else if (gnCallerDirFd >= 0) {
    // A directory too deep for the buffer is still reached through its descriptor.
    n = std::snprintf(joined, sizeof joined, "/proc/self/fd/%d/%s", gnCallerDirFd, name);
  }
  if (n > 0 && static_cast<size_t>(n) < sizeof gszCallerXAuthority) {
    std::memcpy(gszCallerXAuthority, joined, static_cast<size_t>(n) + 1);
  }
}

// Connects to the display, once for the whole run, with the caller's authority file. XAUTHORITY
// is the absolute name only for the connection: the setup program gets the caller's value.
bool OpenDisplayOnce() {
  const char* name = std::getenv("XAUTHORITY");
  if (gszCallerXAuthority[0] == '\0' || !name) return OpenProgressDisplay();
  const std::string callers = name;
  setenv("XAUTHORITY", gszCallerXAuthority, 1);
  const bool open = OpenProgressDisplay();
  setenv("XAUTHORITY", callers.c_str(), 1);
  return open;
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

// Once the setup program has ended, the run's status is its status: a connection to the X server
// that fails from then on (the server gone, an error about a window that no longer exists) ends
// the run with that status, the staging directory removed, and not with the X library's 1. The
// window needs no closing on a server that is gone.
[[noreturn]] void FinishWithoutDisplay() {
  KillSetupDir();
  DriverFatal(bSetupExited ? nSetupExitCode : 1);
}
int DisplayLostAfterSetup(Display*) { FinishWithoutDisplay(); }
int DisplayErrorAfterSetup(Display*, XErrorEvent*) { FinishWithoutDisplay(); }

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

int OpenCallerDir() {
  const int fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fd > 2) return fd;
  // A caller closed a standard descriptor: the hand-over must never name one of those.
  const int above = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return above;
}

std::string CallerDirHandOver(int fd) {
  struct stat st;
  if (fd <= 2 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
  char value[96];
  std::snprintf(value, sizeof value, "%d:%ld:%llu:%llu", fd, static_cast<long>(getpid()),
                static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return value;
}

int AcceptCallerDirHandOver(const char* value) {
  // Four decimal fields: descriptor, process id, device, inode; nothing else.
  unsigned long long field[4];
  const char* at = value;
  for (int i = 0; i < 4; ++i) {
    if (*at < '0' || *at > '9') return -1;
    char* end = nullptr;
    errno = 0;
    field[i] = std::strtoull(at, &end, 10);
    if (errno != 0 || *end != (i < 3 ? ':' : '\0')) return -1;
    at = end + (i < 3 ? 1 : 0);
  }
  // The exec keeps the process id: a value made by any other process, or left in an environment
  // from an earlier run, names another process's descriptor.
  if (field[0] <= 2 || field[0] > 1 << 20 || field[1] != static_cast<unsigned long long>(getpid())) {
    return -1;
  }
  const int fd = static_cast<int>(field[0]);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) ||
      static_cast<unsigned long long>(st.st_dev) != field[2] ||
      static_cast<unsigned long long>(st.st_ino) != field[3]) {
    return -1;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

bool ResolveProgramPath() {
  const bool resolved = __getFullPath(gpProgramName, gszProgramPath, MX_PATH_BUF);
  struct stat self;
  if (gnProgramFd < 0 || fstat(gnProgramFd, &self) != 0) return resolved;
  // The usual case, a set started through a link included: the name leads to the running file.
  if (resolved && NamesFile(gszProgramPath, self)) return true;
  // A loader asked to run the program is what the kernel runs: that file is not this program,
  // and only the name can be used, as without /proc.
  if (!MX_FileCarriesOwnMarker(gnProgramFd)) {
    close(gnProgramFd);
    gnProgramFd = -1;
    return resolved;
  }
  // The name leads to another file or to none (a bare name found on PATH resolves against the
  // caller's directory): the running file's own path, when it still names that file.
  char own[MX_PATH_BUF];
  const ssize_t n = readlink("/proc/self/exe", own, sizeof own - 1);
  if (n <= 0 || own[0] != '/') return false;
  own[n] = '\0';
  if (!NamesFile(own, self)) return false;
  std::memcpy(gszProgramPath, own, static_cast<size_t>(n) + 1);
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
  const std::string hand_over = CallerDirHandOver(gnCallerDirFd);
  if (!hand_over.empty()) {
    fcntl(gnCallerDirFd, F_SETFD, 0);
    setenv(kCallerDirVariable, hand_over.c_str(), 1);
  }
  StandInProgramDir();
  // What the checks printed must not be lost with the old image.
  std::fflush(nullptr);
  // Through the file that is running, so that nothing put at its name since is run instead.
  if (gnProgramFd >= 0) {
    fexecve(gnProgramFd, argv, environ);
  } else {
    execv(gszProgramPath, argv);
  }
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
  if (m_bUseX) {
    XSetIOErrorHandler(DisplayLostAfterSetup);
    XSetErrorHandler(DisplayErrorAfterSetup);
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
  // Whatever may later stand at the program's name, this is the file that runs.
  gnProgramFd = OpenRunningFile();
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
  const bool relaunched = TakeCallerDir();
  if (!ResolveProgramPath()) {
    std::fprintf(stderr, "%s: absolute programpath cannot be found.\n", gpProgramName);
    DriverFatal(0);
  }
  // Run through a descriptor, a process may be named after the descriptor's number: it keeps
  // the name that a run of the program's path gives.
  if (relaunched && gnProgramFd >= 0) NameAfterProgramFile();
  MakePatchPathAbsolute();
  RememberCallerXAuthority();
  SetProgramDir();
  // Before anything is loaded from the program directory (the relaunch puts it first on the
  // library path) or staged from the set's files.
  RefuseSetOthersCanWrite(GetSetupSize() != 0);
  EnsureLibraryPath(argv);
  StandInProgramDir();
  m_bUseX = MayUseX(argc, argv) ? 1 : 0;
  InstallCleanupSignalHandlers();
  IgnoreWriteSignals();
  // -extract needs no window: when the display does not open, it works on the console. Any other
  // run reports the failure when it opens the window.
  if (m_bUseX && !OpenDisplayOnce() && bExtractBIG && GetSetupSize() != 0) m_bUseX = 0;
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
