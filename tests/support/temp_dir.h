// A scratch directory that lives as long as the object and is removed with everything in it:
// the one temporary-directory helper of the tests, the fuzz harnesses and the benchmarks.
#pragma once
#include <string>

namespace mxtest {

class TempDir {
 public:
  // Who must be able to reach the directory.
  enum Reach {
    kOwner,     // the user running the tests
    kEveryone,  // any user, such as a child that has dropped to an unprivileged one
  };
  // Creates a fresh directory under $TMPDIR, or the system's temporary directory when TMPDIR
  // is unset or empty; aborts the run if it cannot. For kEveryone, $TMPDIR is used only when
  // every directory on the way to it lets other users search it; the new directory's own mode
  // is the caller's to widen.
  explicit TempDir(Reach reach = kOwner);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes a file or a directory tree; permissions are widened on the way so that nothing stays.
void RemoveTree(const std::string& path);

// Whole-file helpers for tests: abort the test on failure.
void WriteFile(const std::string& path, const std::string& bytes, int mode = 0644);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);  // lstat succeeds
void MakeDirs(const std::string& path);  // mkdir -p

// The physical path of p (no links, no . or ..), or p itself when it cannot be resolved.
std::string Physical(const std::string& p);
// How often needle occurs in text (overlapping occurrences count).
int Count(const std::string& text, const std::string& needle);

}  // namespace mxtest
