/*
 * Runs child programs: RunProcess forks and executes one, then a single poll loop feeds its input
 * and gathers its two output streams until both close or time runs out, after which the child is
 * reaped. HeldProcess calls RunProcess on another thread, with Prepare as the hook that gives the
 * child an input pipe this object keeps open until Finish. DropToNobody and LimitFileSize have the
 * signature of such a hook, which runs in the child just before exec.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace mxtest {

namespace {

// Monotonic, so setting the system clock cannot move a deadline.
double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Removals come before additions, so a name in both unset and set ends up set, and DISPLAY can be
// given through set even when it is not kept. The map leaves one entry per name, in sorted order.
std::vector<std::string> BuildEnv(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  if (o.inherit_env) {
    for (char** e = environ; *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
  }
  if (!o.keep_display) env.erase("DISPLAY");
  for (const auto& u : o.unset) env.erase(u);
  for (const auto& kv : o.set) env[kv.first] = kv.second;
  std::vector<std::string> out;
  for (const auto& kv : env) out.push_back(kv.first + "=" + kv.second);
  return out;
}

}  // namespace

ProcessResult RunProcess(const ProcessOptions& o) {
  ProcessResult r;
  int in[2], out[2], err[2];
  // Close-on-exec drops the child's spare pipe ends at exec. Otherwise the child would hold the
  // writing end of its own input and never see it end; the dup2 copies do not carry the flag.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    std::perror("pipe");
    std::abort();
  }
  std::vector<std::string> envs = BuildEnv(o);
  std::vector<char*> envp, argv;
  for (auto& s : envs) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  for (auto& s : args) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  std::string path = o.path.empty() ? o.argv.at(0) : o.path;

  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::abort();
  }
  if (pid == 0) {
    if (o.stdin_bytes) {
      dup2(in[0], 0);
    } else {
      int nul = open("/dev/null", O_RDONLY);
      dup2(nul, 0);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A process group of its own lets the timeout kill the child's descendants along with it.
    setpgid(0, 0);
    // An ignored signal stays ignored across exec, and the parent ignores SIGPIPE from its first
    // run on.
    signal(SIGPIPE, SIG_DFL);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(127);
    // Runs after the redirections and chdir, so a hook can replace standard input, and one that
    // drops privileges does not affect entering cwd.
    if (o.before_exec) o.before_exec(o.before_exec_arg);
    execve(path.c_str(), argv.data(), envp.data());
    dprintf(2, "test runner: exec %s: %s\n", path.c_str(), std::strerror(errno));
    _exit(127);
  }
  // The parent must let go of the child's ends, or its reads would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A child may exit without reading its input; the write then fails with an error instead of
  // killing the test.
  signal(SIGPIPE, SIG_IGN);

  std::string input = o.stdin_bytes ? *o.stdin_bytes : std::string();
  size_t fed = 0;
  int infd = in[1];
  if (!o.stdin_bytes || input.empty()) {
    close(infd);
    infd = -1;
  } else {
    // A blocking write of large input could deadlock with a child that is itself blocked on a full
    // output pipe.
    fcntl(infd, F_SETFL, O_NONBLOCK);
  }
  double deadline = Now() + o.timeout_seconds;
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&r.out, &r.err};
  bool open_[2] = {true, true};
  // Ends when both streams close, not when the child exits: a descendant holding one open keeps
  // the loop going until the deadline.
  while (open_[0] || open_[1]) {
    pollfd p[3];
    int n = 0, idx[3];
    for (int i = 0; i < 2; ++i)
      if (open_[i]) { p[n] = {fds[i], POLLIN, 0}; idx[n++] = i; }
    if (infd >= 0) { p[n] = {infd, POLLOUT, 0}; idx[n++] = 2; }
    double left = deadline - Now();
    if (left <= 0) {
      r.timed_out = true;
      kill(-pid, SIGKILL);
      // Covers a child that has not yet reached setpgid, for which the group does not exist.
      kill(pid, SIGKILL);
      break;
    }
    // The added millisecond rounds up: with 0.4 ms left, a timeout of 0 would spin.
    int rc = poll(p, n, static_cast<int>(left * 1000) + 1);
    if (rc < 0 && errno == EINTR) continue;
    for (int k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      if (idx[k] == 2) {
        ssize_t w = write(infd, input.data() + fed, input.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        // On a real write error the rest of the input is given up, which closes the pipe below.
        if (w < 0 && errno != EAGAIN) fed = input.size();
        if (fed >= input.size()) { close(infd); infd = -1; }
        continue;
      }
      char buf[65536];
      ssize_t got = read(p[k].fd, buf, sizeof buf);
      if (got > 0) sinks[idx[k]]->append(buf, static_cast<size_t>(got));
      else { open_[idx[k]] = false; }
    }
  }
  if (infd >= 0) close(infd);
  close(out[0]);
  close(err[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  if (WIFEXITED(st)) {
    r.exited = true;
    r.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    r.signal = WTERMSIG(st);
  }
  return r;
}

HeldProcess::HeldProcess(ProcessOptions opts) {
  if (pipe2(input_, O_CLOEXEC) != 0 || pipe2(report_, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::abort();
  }
  // The caller's hook is kept aside because Prepare takes its place and calls it later.
  before_exec_ = opts.before_exec;
  before_exec_arg_ = opts.before_exec_arg;
  opts.stdin_bytes = std::string();
  opts.before_exec = Prepare;
  opts.before_exec_arg = this;
  result_ = std::async(std::launch::async, [opts] { return RunProcess(opts); });
  // The child tells its pid once it holds the input; until then the pipe's reading end must stay.
  pollfd p = {report_[0], POLLIN, 0};
  pid_t child = 0;
  // Waits up to 20 seconds for the pid; without one, pid_ keeps its earlier value.
  if (poll(&p, 1, 20000) == 1 && read(report_[0], &child, sizeof child) == sizeof child) pid_ = child;
  close(report_[0]);
  close(report_[1]);
  close(input_[0]);
}

HeldProcess::~HeldProcess() {
  // The future is no longer valid once Finish has taken the result, so Finish does not run twice.
  if (result_.valid()) Finish();
}

ProcessResult HeldProcess::Finish() {
  // Must come before get(): a child reading to the end of its input exits only once this end is
  // closed.
  if (input_[1] >= 0) close(input_[1]);
  input_[1] = -1;
  return result_.get();
}

// Works on the forked child's copy of the object, so nothing set here reaches the parent. Ignored
// signals and the signal mask would survive exec, hence both are reset. The pid is sent last, so
// the parent learns it only after the caller's hook has returned.
void HeldProcess::Prepare(void* arg) {
  HeldProcess* self = static_cast<HeldProcess*>(arg);
  dup2(self->input_[0], 0);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (self->before_exec_) self->before_exec_(self->before_exec_arg_);
  const pid_t me = getpid();
  if (write(self->report_[1], &me, sizeof me) != sizeof me) _exit(126);
}

ProcessResult Run(const std::vector<std::string>& argv, const std::string& cwd) {
  ProcessOptions o;
  o.argv = argv;
  o.cwd = cwd;
  o.keep_display = true;
  return RunProcess(o);
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

#ifndef MX_BIN_DIR
#define MX_BIN_DIR ""
#endif
#ifndef MX_SOURCE_DIR
#define MX_SOURCE_DIR ""
#endif

std::string BinPath(const std::string& name) { return std::string(MX_BIN_DIR) + "/" + name; }
std::string SourcePath(const std::string& rel) { return std::string(MX_SOURCE_DIR) + "/" + rel; }

std::string FindProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    // Empty PATH entries are skipped; if nothing executable is found, the bare name is returned.
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

uid_t NobodyUid() {
  const passwd* pw = getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

void DropToNobody(void*) {
  if (geteuid() != 0) return;
  const uid_t nobody = NobodyUid();
  // The user id goes last, since after it the process may no longer change its groups.
  if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(97);
}

void LimitFileSize(void* arg) {
  rlim_t limit = *static_cast<rlim_t*>(arg);
  struct rlimit rl = {limit, limit};
  setrlimit(RLIMIT_FSIZE, &rl);
  // With the signal ignored, which exec preserves, a write beyond the limit fails with EFBIG
  // instead of killing the program.
  signal(SIGXFSZ, SIG_IGN);
}

}  // namespace mxtest
