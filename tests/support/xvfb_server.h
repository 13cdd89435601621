// A private X server (Xvfb) for one test: started on a display number it picks itself, so that
// tests running side by side never draw into each other's windows, and stopped with the object.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace mxtest {

class XvfbServer {
 public:
  // Starts Xvfb with one screen of `screen` (WIDTHxHEIGHTxDEPTH) and the extra arguments (for
  // example {"-fp", "built-ins"}); fails the current test when it does not come up. With
  // `reset_when_idle` the server resets whenever its last client leaves, as a server started
  // without -noreset does; otherwise it never resets.
  explicit XvfbServer(const std::string& screen = "1024x768x24",
                      const std::vector<std::string>& extra = {}, bool reset_when_idle = false);
  ~XvfbServer();
  // Stops the server now and waits for its end (its clients lose their connections).
  void Stop();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return !display_.empty(); }
  // The display name, ":N" ("" when the server did not start).
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace mxtest
