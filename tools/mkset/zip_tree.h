// What `mkset zip` puts into an archive: the members found below a directory, with the names,
// modes and times they are stored under, and every refusal decided before anything is written.
#pragma once
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace mxzip {

enum class Kind { kFile, kDirectory, kLink };

// One member as it will be stored.
struct Entry {
  std::string name;    // archive name: '/' between components, a directory's ending in '/'
  std::string path;    // where it is read from (the name as the user sees it in messages)
  Kind kind = Kind::kFile;
  uint64_t size = 0;   // bytes of data: the file's size, the link target's length, 0 for a directory
  std::string target;  // a link's target, stored as its data
  uint32_t mode = 0;   // type and permission bits: 0100644 or 0100755, 040755, 0120777
  uint16_t dos_date = 0;
  uint16_t dos_time = 0;
  dev_t dev = 0;       // the file as it was walked, checked again when it is read
  ino_t ino = 0;
};

struct TreeOptions {
  std::string directory;           // -C DIR; empty: the current directory
  std::vector<std::string> paths;  // the operands, relative to `directory`
  bool have_epoch = false;         // SOURCE_DATE_EPOCH given: `epoch` replaces every time
  int64_t epoch = 0;
  bool skip_output = false;        // an existing output file, never taken into itself
  dev_t output_dev = 0;
  ino_t output_ino = 0;
};

// The longest name the engine extracts: a component and the whole name, in bytes.
constexpr size_t kMaxComponent = 255;
constexpr size_t kMaxName = 1023;

// Walks every path of `options` (a directory with everything below it) into `entries`, sorted
// by name in byte order, each name once. Prints one line on standard error for every problem
// ("mkset: WHERE: what is wrong") and returns false when there was any; then `entries` is
// incomplete and nothing may be written.
bool CollectTree(const TreeOptions& options, std::vector<Entry>* entries);

// The ZIP format's limits without its 64-bit extension: fewer than 65,535 members, and every
// member, offset and the archive itself below 4 GiB - 1 bytes. Checked on the largest size the
// archive can reach (every member stored), so that a write never runs into them midway. Prints
// one line and returns false when `entries` do not fit.
bool CheckLimits(const std::vector<Entry>& entries);

// What a name as stored would cost the engine: empty when it extracts under the same name, else
// the reason it does not.
std::string NameProblem(const std::string& name);

// MS-DOS date and time of the Unix time `t` in UTC, in two-second steps (odd seconds round
// down); times before 1980 give 1980-01-01 00:00:00, times after 2107 the last one there is.
void DosDateTime(int64_t t, uint16_t* date, uint16_t* time);

// Whether the link at archive name `link_name` (no trailing '/') with the relative `target`
// stays within the tree at `root` at every step, also through the other links it meets there.
// Sets *loop when the links go round more often than the system would follow them.
bool LinkStaysInTree(const std::string& root, const std::string& link_name,
                     const std::string& target, bool* loop);

}  // namespace mxzip
