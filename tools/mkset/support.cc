/*
 * Gives the other commands their shared pieces: interrupt flag, path splitting, name checks and
 * capture of an engine call's output. Signals reach the rest of the program only through
 * gInterrupt, which the handler sets and other code must poll. CaughtEngineCall swaps descriptors
 * 1 and 2 for the whole process while it runs, so nothing else should print during the call.
 */
#include "tools/mkset/support.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "container/arch_directory.h"

std::string ErrnoText() { return strerror(errno); }

volatile sig_atomic_t gInterrupt = 0;
const int kInterruptSignals[3] = {SIGINT, SIGTERM, SIGHUP};

namespace {
void NoteInterrupt(int sig) { gInterrupt = sig; }
}  // namespace

void CatchInterrupts(int flags) {
  for (int sig : kInterruptSignals) {
    struct sigaction old;
    // An ignored signal stays ignored, so a command started under nohup still survives SIGHUP.
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa = {};
    sa.sa_handler = NoteInterrupt;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

std::vector<std::string> PathComponents(const std::string& path) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    if (slash > from) out.push_back(path.substr(from, slash - from));
    // Steps past the slash, so "/a//b/" gives "a" and "b"; after the last name this passes the end
    // and stops the loop.
    from = slash + 1;
  }
  return out;
}

std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const char kReferenceStage[] = "/tmp/mx001.tmp";

std::string ContainerNameLimit(const std::string& name) {
  const size_t room = MX_ARCH_NAME_BUF - 1;  // the path, without its NUL
  // The "f0_" prefix must match in small letters, while the patch list matches in any case.
  const bool staged = name.compare(0, 3, "f0_") == 0 || Lower(name) == "patch.inf";
  const std::string where = staged ? std::string(kReferenceStage) + "/" : "./";
  if (where.size() + name.size() <= room) return "";
  return "name of " + std::to_string(name.size()) + " bytes; " +
         (staged ? "staging copies it to " : "-extract writes it as ") + where + "NAME, where at most " +
         std::to_string(room - where.size()) + " fit";
}

int CaughtEngineCall(const std::function<int()>& call, std::string* text, size_t limit) {
  text->clear();
  // An anonymous file: nothing is left behind, whatever ends the process.
  int cap = memfd_create("mkset-engine-messages", MFD_CLOEXEC);
  if (cap < 0) return call();
  // Text already buffered must reach the real outputs before the swap, or it would be caught as
  // the engine's.
  fflush(stdout);
  fflush(stderr);
  int saved_out = dup(1), saved_err = dup(2);
  dup2(cap, 1);
  dup2(cap, 2);
  int result = call();
  // Flushed again while the capture is still in place, or the call's buffered text would escape to
  // the terminal.
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  std::string raw;
  char buf[4096];
  ssize_t got;
  // Reads by explicit offset, because the writes left the file's own position at its end.
  for (off_t at = 0; raw.size() < 65536 && (got = pread(cap, buf, sizeof buf, at)) > 0; at += got) {
    raw.append(buf, static_cast<size_t>(got));
  }
  close(cap);
  for (char c : raw) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!text->empty() && text->back() != ' ') text->push_back(' ');
    } else {
      *text += Escaped(std::string(1, c));
    }
  }
  while (!text->empty() && text->back() == ' ') text->pop_back();
  // The dots count towards the limit: with 10, seven characters and "..." remain. A limit of at
  // least 3 is expected.
  if (text->size() > limit) *text = text->substr(0, limit - 3) + "...";
  return result;
}
