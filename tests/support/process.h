// Runs a real child process with a chosen argv, environment, working directory and standard input,
// and captures what it writes and how it ends.
#pragma once
#include <map>
#include <optional>
#include <string>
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

// Convenience: runs argv with the inherited environment (DISPLAY kept) and no input.
ProcessResult Run(const std::vector<std::string>& argv, const std::string& cwd = "");

// Everything readable from fd until its end (or a read error), for a pipe from a forked child.
std::string ReadToEnd(int fd);

// The build's executables and sources (set by the build for test binaries).
std::string BinPath(const std::string& name);  // <build>/bin/<name>
std::string SourcePath(const std::string& rel);  // <source>/<rel>

}  // namespace mxtest
