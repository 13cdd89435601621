// Small helpers that the mkset commands share.
#pragma once
#include <signal.h>
#include <stdio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "staging/unpack.h"

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
// A FILE* closed when it goes out of scope.
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The text of the current errno.
std::string ErrnoText();

// `s` with ASCII capitals made small, as the set's readers fold names.
std::string Lower(const std::string& s);

// The interrupting signal (SIGINT, SIGTERM or SIGHUP) that arrived since CatchInterrupts, or 0.
// Output is written under temporary names that the signal's default action would leave behind,
// so the handler only notes it: the writer stops at its next block, removes what it made and
// raises the signal again.
extern volatile sig_atomic_t gInterrupt;
// The signals gInterrupt notes.
extern const int kInterruptSignals[3];
// Notes the interrupting signals in gInterrupt, with these sigaction flags, where the caller has
// not chosen to ignore them.
void CatchInterrupts(int flags);

// The names between the slashes of `path`, in order, without the empty ones that leading,
// doubled or trailing slashes make ("." and ".." are kept as they stand).
std::vector<std::string> PathComponents(const std::string& path);

// `s` with every control byte written as \xNN, as staging shows names: a name printed to a
// terminal shows what it holds rather than acting on it.
inline std::string Escaped(const std::string& s) { return EscapeControlBytes(s); }

// Runs `call`, one engine call, with its messages (standard output and error) caught, and gives
// its result. The messages come back on one line in *text, so that a problem reads as a single
// line: runs of white space become one space, control bytes are escaped, and text longer than
// `limit` characters is cut to end in "...". When nothing can catch them, the messages go where
// they would and *text is empty.
int CaughtEngineCall(const std::function<int()>& call, std::string* text, size_t limit);

// The staging directory that every judgement of what a run can hold assumes: the first name in
// the default temporary-files directory.
extern const char kReferenceStage[];  // "/tmp/mx001.tmp"

// Why no run can use a container member of this name, or "" when one can. Staging copies the
// installer archives (f0_...) and the patch list to the staging directory followed by the name,
// and -extract writes every member as "./" followed by the name, both into the container
// reader's 255-byte path buffer.
std::string ContainerNameLimit(const std::string& name);
