// The stand-in setup program of the whole-program tests: staged as "setup" in a test's
// installation set, it does what its environment asks and reports to a file the test reads.
//
//   MXFAULT_SETUP=MODE       a setup program that misbehaves (below), logging to $MXFAULT_LOG
//   MXTEST_SETUP_REPORT=F    writes to F what it received: one "argv=" line per argument, then
//                            "cwd=" and "LD_LIBRARY_PATH="; ends as MXTEST_SETUP_END says:
//                            "exit:N" or "signal:N" (default: exit 0)
//   MXTEST_CONTAINER_REPORT=F with MXTEST_CONTAINER_STAGING=D: copies D/setup.ini to F, exit 0
//   MXTEST_WINDOW_REPORT=F   writes to F "windows=W mapped=M": how many windows of the progress
//                            window's size the display holds and how many are mapped, or
//                            "no display"; exit 0
//
// The first of these that is set decides. Without any, it says so and exits with 125.
#include <X11/Xlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

// ---- MXFAULT_SETUP ----

// Appends one line to the file named by MXFAULT_LOG with plain system calls (safe in a handler).
void FaultLog(const char* line) {
  const char* log = std::getenv("MXFAULT_LOG");
  if (!log) return;
  int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  if (write(fd, line, std::strlen(line)) < 0) {
    // a lost line shows up as a failed expectation
  }
  close(fd);
}

void FaultSetupSignal(int sig) {
  char line[32];
  std::snprintf(line, sizeof line, "sig=%d\n", sig);
  FaultLog(line);
  _exit(40 + sig);
}

// The staging directory: where this program was started from.
std::string OwnDirectory() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) _exit(121);
  std::string self(buf, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/'));
}

// MODE:
//   wait       log "ready", then wait; SIGINT, SIGTERM or SIGHUP log "sig=N" and exit 40 + N
//   list       log the staging directory's entries (sorted) and exit 0
//   rmstage:N  remove the whole staging directory, exit N
//   subdir:N   leave a subdirectory with a file in the staging directory, exit N
//   sigstate:N log which of SIGHUP, SIGINT, SIGUSR1, SIGTERM and SIGCHLD are ignored and which
//              blocked, exit N
//   env:N      log the environment, one entry a line in its order, exit N
//   go:N       log "ready", wait until the file named by MXFAULT_GO exists, exit N
int ActAsFaultSetupProgram(const char* mode) {
  int n = 0;
  if (std::sscanf(mode, "env:%d", &n) == 1) {
    std::string all;
    for (char** e = environ; *e; ++e) all += std::string(*e) + "\n";
    FaultLog(all.c_str());
    return n;
  }
  if (std::sscanf(mode, "go:%d", &n) == 1) {
    const char* go = std::getenv("MXFAULT_GO");
    if (!go) return 124;
    FaultLog("ready\n");
    struct stat st;
    while (stat(go, &st) != 0) usleep(10000);
    return n;
  }
  if (std::strcmp(mode, "wait") == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, FaultSetupSignal);
    FaultLog("ready\n");
    for (;;) pause();
  }
  if (std::strcmp(mode, "list") == 0) {
    std::vector<std::string> names;
    if (DIR* d = opendir(OwnDirectory().c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
          names.push_back(e->d_name);
        }
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) FaultLog((name + "\n").c_str());
    return 0;
  }
  if (std::sscanf(mode, "rmstage:%d", &n) == 1) {
    mxtest::RemoveTree(OwnDirectory());
    return n;
  }
  if (std::sscanf(mode, "sigstate:%d", &n) == 1) {
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    std::string ignored = "ignored:", masked = "blocked:";
    for (int sig : {SIGHUP, SIGINT, SIGUSR1, SIGTERM, SIGCHLD}) {
      struct sigaction sa;
      sigaction(sig, nullptr, &sa);
      if (sa.sa_handler == SIG_IGN) ignored += " " + std::to_string(sig);
      if (sigismember(&blocked, sig)) masked += " " + std::to_string(sig);
    }
    FaultLog((ignored + "\n" + masked + "\n").c_str());
    return n;
  }
  if (std::sscanf(mode, "subdir:%d", &n) == 1) {
    std::string sub = OwnDirectory() + "/left";
    if (mkdir(sub.c_str(), 0700) != 0) return 122;
    mxtest::WriteFile(sub + "/f", "x");
    return n;
  }
  return 123;
}

// ---- MXTEST_SETUP_REPORT ----

int ReportWhatWasReceived(const char* report, int argc, char** argv) {
  FILE* f = std::fopen(report, "w");
  if (!f) return 120;
  for (int i = 0; i < argc; ++i) std::fprintf(f, "argv=%s\n", argv[i]);
  char cwd[PATH_MAX];
  std::fprintf(f, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  const char* lib = std::getenv("LD_LIBRARY_PATH");
  std::fprintf(f, "LD_LIBRARY_PATH=%s\n", lib ? lib : "(unset)");
  std::fclose(f);
  const char* end = std::getenv("MXTEST_SETUP_END");
  int n = 0;
  if (end && std::sscanf(end, "signal:%d", &n) == 1) {
    signal(n, SIG_DFL);
    raise(n);
  }
  if (end && std::sscanf(end, "exit:%d", &n) == 1) return n;
  return 0;
}

// ---- MXTEST_CONTAINER_REPORT ----

int CopySettings(const char* report, const char* staging) {
  FILE* in = std::fopen((std::string(staging) + "/setup.ini").c_str(), "rb");
  FILE* out = std::fopen(report, "wb");
  if (in == nullptr || out == nullptr) return 121;
  int c;
  while ((c = getc(in)) != EOF) putc(c, out);
  std::fclose(in);
  std::fclose(out);
  return 0;
}

// ---- MXTEST_WINDOW_REPORT ----

int ReportWindows(const char* report) {
  FILE* f = std::fopen(report, "w");
  if (!f) return 120;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(f, "no display\n");
    std::fclose(f);
    return 0;
  }
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  int windows = 0, mapped = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(display, children[i], &a) && a.width == 264 && a.height == 54) {
        ++windows;
        if (a.map_state != IsUnmapped) ++mapped;
      }
    }
  }
  if (children) XFree(children);
  XCloseDisplay(display);
  std::fprintf(f, "windows=%d mapped=%d\n", windows, mapped);
  std::fclose(f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* mode = std::getenv("MXFAULT_SETUP")) return ActAsFaultSetupProgram(mode);
  if (const char* report = std::getenv("MXTEST_SETUP_REPORT")) {
    return ReportWhatWasReceived(report, argc, argv);
  }
  const char* report = std::getenv("MXTEST_CONTAINER_REPORT");
  const char* staging = std::getenv("MXTEST_CONTAINER_STAGING");
  if (report != nullptr && staging != nullptr) return CopySettings(report, staging);
  if (const char* windows = std::getenv("MXTEST_WINDOW_REPORT")) return ReportWindows(windows);
  std::fprintf(stderr, "stand-in setup program: no MXFAULT_SETUP, MXTEST_SETUP_REPORT, "
                       "MXTEST_CONTAINER_REPORT or MXTEST_WINDOW_REPORT given\n");
  return 125;
}
