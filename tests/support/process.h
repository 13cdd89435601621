// Runs a real child process with a chosen argv, environment, working directory and standard input,
// and captures what it writes and how it ends.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mxtest {

struct ProcessResult {
  std::string out;       // everything written to standard output
  std::string err;       // everything written to standard error
  int status = -1;       // exit status (0..255) when exited is true
  bool exited = false;   // ended through exit()
  int signal = 0;        // terminating signal when it did not exit
  bool timed_out = false;  // killed by the runner after the time limit
};

struct ProcessOptions {
  std::string path;                  // program to execute (argv[0] is used when empty)
  std::vector<std::string> argv;     // argv[0] included
  // Environment: when `inherit_env` is true, the runner's environment with `set` applied and
  // `unset` removed; otherwise only `set`.
  bool inherit_env = true;
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
  std::string cwd;                   // working directory; empty keeps the runner's
  std::optional<std::string> stdin_bytes;  // fed to standard input; nullopt gives /dev/null
  int timeout_seconds = 60;
  bool keep_display = false;         // when false, DISPLAY is removed unless `set` names it
  // Runs in the child just before exec (after fork): drop privileges, set limits, and so on.
  void (*before_exec)(void*) = nullptr;
  void* before_exec_arg = nullptr;
};

ProcessResult RunProcess(const ProcessOptions& opts);

// A run of RunProcess's kind in a thread of its own, whose standard input is a pipe held open
// until Finish: a program that reads it waits there, and the test acts meanwhile (sends it a
// signal, stops its X server).
class HeldProcess {
 public:
  // Starts opts. Its stdin_bytes give way to the held pipe; its before_exec still runs, after the
  // child has that input, every signal at its default and none blocked.
  explicit HeldProcess(ProcessOptions opts);
  ~HeldProcess();  // Finish, unless that was done
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

  int pid() const { return pid_; }  // 0 when the child did not start
  // Ends the program's standard input and waits for the program's end.
  ProcessResult Finish();

 private:
  static void Prepare(void* self);
  int input_[2] = {-1, -1};
  int report_[2] = {-1, -1};
  int pid_ = 0;
  void (*before_exec_)(void*) = nullptr;
  void* before_exec_arg_ = nullptr;
  std::future<ProcessResult> result_;
};

// Convenience: runs argv with the inherited environment (DISPLAY kept) and no input.
ProcessResult Run(const std::vector<std::string>& argv, const std::string& cwd = "");

// Everything readable from fd until its end (or a read error), for a pipe from a forked child.
std::string ReadToEnd(int fd);

// The build's executables and sources (set by the build for test binaries).
std::string BinPath(const std::string& name);  // <build>/bin/<name>
std::string SourcePath(const std::string& rel);  // <source>/<rel>
// The program `name` as found through PATH, or `name` itself when it is not there (the run
// then fails and says so).
std::string FindProgram(const std::string& name);

// The unprivileged neighbour of the trust tests: the user nobody (65534 when the system names
// no such user).
uid_t NobodyUid();
// For before_exec: the child becomes nobody, its groups dropped (the tests run as root in CI);
// nothing changes when it is not root.
void DropToNobody(void*);
// For before_exec: files limited to *static_cast<rlim_t*>(arg) bytes with SIGXFSZ ignored, so
// that a write past the limit fails as on a full disk.
void LimitFileSize(void* arg);

// Polls until pred() holds or about twenty seconds have passed.
template <typename Pred>
bool WaitUntil(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace mxtest
