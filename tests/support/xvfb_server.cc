/*
 * Runs an Xvfb child process and learns its display number through a pipe. The constructor blocks
 * until the number has arrived, the pipe ends or a wait runs out; on failure display_ stays empty,
 * which is what ok() tests. Stop, which the destructor also calls, terminates and reaps the child.
 */
#include "tests/support/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "gtest/gtest.h"

namespace mxtest {

XvfbServer::XvfbServer(const std::string& screen, const std::vector<std::string>& extra,
                       bool reset_when_idle) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe for Xvfb failed";
    return;
  }
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                   screen, "-nolisten", "tcp"};
  if (!reset_when_idle) args.push_back("-noreset");
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = fork();
  if (pid_ == 0) {
    // The server must not outlive a test that dies.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  // The parent gives up its write end so that a server which exits early shows as end of file
  // instead of a full wait.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    ADD_FAILURE() << "fork for Xvfb failed";
    return;
  }
  // The server writes its display number and a newline once it accepts connections.
  std::string number;
  for (;;) {
    pollfd p = {fds[0], POLLIN, 0};
    // The 20 seconds apply to each wait for a byte, not to the whole start.
    int ready = poll(&p, 1, 20000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (number.empty()) {
    ADD_FAILURE() << "Xvfb did not start (is it installed?)";
    return;
  }
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() { Stop(); }

void XvfbServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Makes a second Stop do nothing; display_ keeps its old value.
  pid_ = -1;
}

}  // namespace mxtest
