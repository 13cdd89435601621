// A scratch directory that lives as long as the object and is removed with everything in it.
#pragma once
#include <string>

namespace mxtest {

class TempDir {
 public:
  // Creates a fresh directory under $TMPDIR (or /tmp); aborts the test run if it cannot.
  TempDir();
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
// The path of the running test binary.
std::string SelfPath();
// How often needle occurs in text (overlapping occurrences count).
int Count(const std::string& text, const std::string& needle);

}  // namespace mxtest
