/*
 * Gathers the files, directories and links that go into an archive, and refuses what the format or
 * later extraction could not carry. CollectTree runs a Walker, which normalises the operands, then
 * goes down through Visit and Children, each calling the other, and leaves the entries sorted by
 * name. A problem is printed and remembered rather than ending the walk, so one run reports many;
 * the entries are fit for use only when the result is true. CheckLimits is a separate step on the
 * finished list.
 */
#include "tools/mkset/zip_tree.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include "tools/mkset/support.h"
#include "unzip/engine.h"

namespace mxzip {
namespace {

// The ZIP fields' largest values; these values themselves mean "see the 64-bit extension".
constexpr uint64_t kSizeLimit = 0xFFFFFFFFu;
constexpr uint64_t kCountLimit = 0xFFFFu;
// Fixed sizes of the three records, without the names that follow the two headers; CheckLimits
// adds them up.
constexpr uint64_t kLocalHeader = 30;
constexpr uint64_t kCentralHeader = 46;
constexpr uint64_t kEndRecord = 22;
// As many links on the way as the system follows before it gives up (ELOOP).
constexpr int kMaxLinks = 40;

void Problem(const std::string& where, const std::string& what) {
  fprintf(stderr, "mkset: %s: %s\n", Escaped(where).c_str(), what.c_str());
}

// Joins only the first `count` parts, so Operand can build each leading directory: "a", "b", "c"
// with count 2 give "a/b", and count 0 gives an empty string.
std::string Join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before.
  y -= m <= 2;
  // The 399 makes the division round down for negative years: -1 gives era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The inner term numbers the months from March as 0, so January is 10. (153 * 10 + 2) / 5 = 306
  // days then lie before 1 January.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and the last term makes 1970-01-01 day 0. For 1980-01-01,
  // 4 * 146097 + 138732 - 719468 gives 3652.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// One walk over the operands. It keeps a reference to the options and a pointer to the caller's
// list, so both must outlive it.
class Walker {
 public:
  Walker(const TreeOptions& options, std::vector<Entry>* entries)
      : options_(options), entries_(entries) {
    root_ = options.directory.empty() ? "." : options.directory;
  }

  bool Run() {
    struct stat st;
    if (!options_.directory.empty()) {
      if (stat(root_.c_str(), &st) != 0) return Fail(root_, ErrnoText());
      if (!S_ISDIR(st.st_mode)) return Fail(root_, "not a directory");
    }
    // Each path once, and none that a directory given before it already holds.
    std::vector<std::string> walks;
    // A bad operand is reported and left out, and the others are still walked so that their
    // problems show too.
    for (const std::string& p : options_.paths) {
      std::string normal;
      if (Normalise(p, &normal)) walks.push_back(normal);
    }
    std::sort(walks.begin(), walks.end());  // a directory before what lies below it
    std::vector<std::string> walked;
    for (const std::string& w : walks) {
      auto holds = [&](const std::string& d) {
        // The slash in the comparison keeps "a" from claiming "ab" while it still claims "a/b". An
        // empty name is the top and holds everything.
        return d.empty() || w == d || w.compare(0, d.size() + 1, d + "/") == 0;
      };
      // All earlier walks are searched, not just the last: "a", "a-b", "a/b" sort in this order,
      // so the holder of "a/b" is not its neighbour.
      if (std::any_of(walked.begin(), walked.end(), holds)) continue;
      walked.push_back(w);
      Operand(w);
    }
    // The walk's order is not byte order: it gives "a/", "a/x", "a-b", but '-' sorts before '/',
    // so "a-b" must come first. A directory still precedes its contents, because its name is their
    // prefix.
    std::sort(entries_->begin(), entries_->end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    // std::unique drops only neighbours, so this must follow the sort.
    entries_->erase(std::unique(entries_->begin(), entries_->end(),
                                [](const Entry& a, const Entry& b) { return a.name == b.name; }),
                    entries_->end());
    return ok_;
  }

 private:
  // Always returns false, so that a bool method can report and give up in one statement. ok_ is
  // never set back to true, and Run returns it at the end.
  bool Fail(const std::string& where, const std::string& what) {
    Problem(where, what);
    ok_ = false;
    return false;
  }

  // The file-system path of the archive name `rel`, as messages show it.
  std::string Where(const std::string& rel) const {
    // The result also goes to lstat, opendir and Entry::path. Without a directory option it stays
    // relative to the current directory, with no "./" in front.
    if (options_.directory.empty()) return rel;
    return root_ + (root_.back() == '/' ? "" : "/") + rel;
  }

  // The operand as an archive name: '.' and empty components dropped. False (after a message)
  // when it is absolute or climbs with '..'.
  bool Normalise(const std::string& operand, std::string* normal) {
    if (operand.empty()) return Fail("''", "empty path");
    const std::string top = options_.directory.empty() ? std::string("the current directory")
                                                       : options_.directory;
    if (operand[0] == '/') {
      return Fail(operand, "absolute path; paths are taken relative to " + top +
                               " (-C DIR chooses the top)");
    }
    // "./a//b/" becomes "a/b", and "." becomes the empty name that stands for the top. Equal
    // spellings thus compare equal in Run.
    std::vector<std::string> parts;
    for (const std::string& c : PathComponents(operand)) {
      if (c == "..") {
        return Fail(operand, "the path holds '..'; name what lies below " + top +
                                 " (-C DIR chooses the top)");
      }
      if (c != ".") parts.push_back(c);
    }
    *normal = Join(parts, parts.size());
    return true;
  }

  // Walks one normalised operand; empty is the top itself.
  void Operand(const std::string& operand) {
    const std::vector<std::string> parts = PathComponents(operand);
    // Every directory on the way must be one: a link there would take files from elsewhere
    // under names that say they are here.
    for (size_t i = 1; i < parts.size(); ++i) {
      // For "a/b/c" this checks "a" and "a/b"; the last component is left to Visit, where a link
      // is allowed. These parents get no entries of their own.
      const std::string on_way = Join(parts, i);
      struct stat st;
      if (lstat(Where(on_way).c_str(), &st) != 0) {
        Fail(Where(Join(parts, parts.size())), ErrnoText());
        return;
      }
      if (S_ISLNK(st.st_mode)) {
        Fail(Where(Join(parts, parts.size())),
             "the path leads through the symbolic link " + Where(on_way) +
                 "; name the link itself or the directory it points to");
        return;
      }
      if (!S_ISDIR(st.st_mode)) {
        Fail(Where(Join(parts, parts.size())), Where(on_way) + " is not a directory");
        return;
      }
    }
    if (parts.empty()) {
      Children("");  // the top itself has no entry of its own
    } else {
      Visit(Join(parts, parts.size()));
    }
  }

  void Children(const std::string& rel) {
    const std::string dir = rel.empty() ? root_ : Where(rel);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
      Fail(dir, "cannot read directory: " + ErrnoText());
      return;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    if (errno != 0) Fail(dir, "cannot read directory: " + ErrnoText());
    // The names are read in full and the directory closed before going down, so a deep tree does
    // not hold one open descriptor per level.
    closedir(d);
    std::sort(names.begin(), names.end());  // problems reported in name order, whatever the disk's
    for (const std::string& n : names) Visit(rel.empty() ? n : rel + "/" + n);
  }

  void SetTime(const struct stat& st, Entry* e) const {
    // The epoch, when given, replaces the time of every entry, links and directories included.
    DosDateTime(options_.have_epoch ? options_.epoch : static_cast<int64_t>(st.st_mtime),
                &e->dos_date, &e->dos_time);
  }

  void Visit(const std::string& rel) {
    const std::string where = Where(rel);
    struct stat st;
    // lstat describes a link itself, so the walk never goes down through one and cannot be led
    // round in circles.
    if (lstat(where.c_str(), &st) != 0) {
      Fail(where, ErrnoText());
      return;
    }
    Entry e;
    e.name = rel;
    e.path = where;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    SetTime(st, &e);
    if (S_ISREG(st.st_mode)) {
      // Compares device and inode rather than the path, so the old archive is recognised under
      // another hard-linked name too. Leaving it out is not a problem and keeps ok_ as it is.
      if (options_.skip_output && st.st_dev == options_.output_dev && st.st_ino == options_.output_ino) {
        return;  // the archive being replaced is not taken into the new one
      }
      if (st.st_mode & (S_ISUID | S_ISGID)) {
        Fail(where, "setuid or setgid file; an archive cannot carry these bits and extraction "
                    "drops them (clear them first: chmod u-s,g-s)");
        return;
      }
      e.kind = Kind::kFile;
      e.size = static_cast<uint64_t>(st.st_size);
      // The upper bits give the file type and the lower ones the permissions. Any execute bit is
      // enough: 0710 becomes 0755, while 0640 becomes 0644.
      e.mode = (st.st_mode & 0111) ? 0100755 : 0100644;
    } else if (S_ISDIR(st.st_mode)) {
      e.kind = Kind::kDirectory;
      // The slash marks a directory in the stored name only; e.path and rel stay without it.
      e.name += "/";
      e.mode = 040755;
    } else if (S_ISLNK(st.st_mode)) {
      if (!ReadLink(where, st, &e.target)) return;
      e.kind = Kind::kLink;
      e.size = e.target.size();
      e.mode = 0120777;
      if (e.target[0] == '/') {
        Fail(where, "symbolic link to the absolute path " + Escaped(e.target) +
                        "; only links that stay within the tree can be stored");
        return;
      }
      bool loop = false;
      // Takes rel, the name below the top, because the target is resolved from the link's own
      // directory.
      if (!LinkStaysInTree(root_, rel, e.target, &loop)) {
        Fail(where, loop ? "symbolic link " + Escaped(e.target) + " goes round in a loop of links"
                         : "symbolic link " + Escaped(e.target) +
                               " leads out of the tree; only links that stay within it can be stored");
        return;
      }
    } else {
      const char* what = S_ISFIFO(st.st_mode)  ? "a FIFO"
                         : S_ISCHR(st.st_mode) ? "a character device"
                         : S_ISBLK(st.st_mode) ? "a block device"
                         : S_ISSOCK(st.st_mode) ? "a socket"
                                                : "of an unknown type";
      Fail(where, std::string("is ") + what +
                      "; an archive holds only files, directories and symbolic links");
      return;
    }
    // Checked on the stored form, so a directory's slash counts towards the length. A refused
    // directory is not entered, and problems below it stay unreported.
    std::string problem = NameProblem(e.name);
    if (!problem.empty()) {
      Fail(where, problem);
      return;
    }
    // Read before the entry is moved into the list, since e must not be relied on afterwards.
    const bool directory = e.kind == Kind::kDirectory;
    entries_->push_back(std::move(e));
    if (directory) Children(rel);
  }

  bool ReadLink(const std::string& where, const struct stat& st, std::string* target) {
    // One byte more than the reported length, so that a full buffer reveals a cut target: length 5
    // gives 6 bytes, and a result of 6 means read again. Some file systems report 0, hence the
    // 255.
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    for (;;) {
      ssize_t n = readlink(where.c_str(), buf.data(), buf.size());
      if (n < 0) return Fail(where, "cannot read the link: " + ErrnoText());
      if (static_cast<size_t>(n) < buf.size()) {
        target->assign(buf.data(), static_cast<size_t>(n));
        if (target->empty()) return Fail(where, "symbolic link without a target");
        return true;
      }
      buf.resize(buf.size() * 2);  // it grew since lstat
    }
  }

  const TreeOptions& options_;
  std::vector<Entry>* entries_;
  std::string root_;
  bool ok_ = true;
};

}  // namespace

bool CollectTree(const TreeOptions& options, std::vector<Entry>* entries) {
  // Earlier contents are dropped. After a false result the list may hold part of the tree.
  entries->clear();
  return Walker(options, entries).Run();
}

bool CheckLimits(const std::vector<Entry>& entries) {
  // 65535 itself is the marker for the extension, so 65534 members is the most that passes.
  if (entries.size() >= kCountLimit) {
    fprintf(stderr, "mkset: %zu members; an archive without the 64-bit extension holds at most %llu\n",
            entries.size(), static_cast<unsigned long long>(kCountLimit - 1));
    return false;
  }
  // Adds up the size with every member stored, the largest case, as a member that deflate does not
  // shrink is stored.
  uint64_t total = kEndRecord;
  for (const Entry& e : entries) {
    if (e.size >= kSizeLimit) {
      fprintf(stderr, "mkset: %s: %llu bytes; a member of an archive without the 64-bit extension "
              "holds at most %llu\n", Escaped(e.path).c_str(),
              static_cast<unsigned long long>(e.size), static_cast<unsigned long long>(kSizeLimit - 1));
      return false;
    }
    // The name counts twice, once in each header. A single file "a" of 10 bytes gives 22 + 30 + 46
    // + 2 + 10 = 110. Sizes below 4 GiB and fewer than 65535 members keep the sum far from
    // overflowing 64 bits.
    total += kLocalHeader + kCentralHeader + 2 * e.name.size() + e.size;
  }
  if (total >= kSizeLimit) {
    fprintf(stderr, "mkset: the archive may reach %llu bytes (its members stored); an archive "
            "without the 64-bit extension holds at most %llu: split the paths over several archives\n",
            static_cast<unsigned long long>(total), static_cast<unsigned long long>(kSizeLimit - 1));
    return false;
  }
  return true;
}

// Returns the first reason found, or "" for a name that can be used. Directories are passed with
// their closing slash.
std::string NameProblem(const std::string& name) {
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "the name holds a control byte";
  }
  const bool directory = !name.empty() && name.back() == '/';
  const std::string bare = directory ? name.substr(0, name.size() - 1) : name;
  for (const std::string& c : PathComponents(bare)) {
    if (c.size() > kMaxComponent) {
      return "a name component of " + std::to_string(c.size()) + " bytes; extraction takes at most " +
             std::to_string(kMaxComponent);
    }
  }
  if (name.size() > kMaxName) {
    return "a name of " + std::to_string(name.size()) + " bytes as stored; extraction takes at most " +
           std::to_string(kMaxName);
  }
  std::vector<char> mapped(name.size() + 1);
  // Asks the engine's own mapping instead of copying its rules here, so the check follows the
  // engine if those change.
  int r = map_member_path(name.c_str(), 0, mapped.data());
  if (r == 3) return "extraction refuses this name";
  // A name passes only when it comes back byte for byte; otherwise the extracted file would have
  // another name than the one archived.
  if (name != mapped.data()) {
    return "extraction would write this name as '" + Escaped(mapped.data()) +
           "' (it drops what stands in [] or <>, from ';' on, and takes '\\' for '/')";
  }
  return "";
}

// Packs a UTC time into the two 16-bit DOS fields. The year takes seven bits from 1980, hence the
// range up to 2107, and seconds are kept in twos: 12:34:57 is stored as 12, 34 and 28, which reads
// back as 12:34:56.
void DosDateTime(int64_t t, uint16_t* date, uint16_t* time) {
  const int64_t first = DaysFromCivil(1980, 1, 1) * 86400;
  const int64_t last = DaysFromCivil(2107, 12, 31) * 86400 + 86399;
  // Times out of range move to the nearest end, so 0 becomes 1980-01-01 00:00:00. After this t is
  // positive, and plain division rounds down.
  if (t < first) t = first;
  if (t > last) t = last;
  int64_t days = t / 86400;
  int64_t secs = t % 86400;
  // The civil date of `days` (inverse of DaysFromCivil).
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era. Day
  // 3652 has doe 138732, and (138732 - 95 + 3 - 0) / 365 gives 379.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the next calendar year: 379 + 4 * 400 + 1 = 1980.
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  *date = static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d);
  *time = static_cast<uint16_t>(((secs / 3600) << 11) | ((secs / 60 % 60) << 5) | (secs % 60 / 2));
}

bool LinkStaysInTree(const std::string& root, const std::string& link_name,
                     const std::string& target, bool* loop) {
  *loop = false;
  // Holds the directory reached so far as names below root; being empty means standing at the top.
  std::vector<std::string> at = PathComponents(link_name);
  if (!at.empty()) at.pop_back();  // the link's own directory
  std::deque<std::string> todo;
  for (const std::string& c : PathComponents(target)) todo.push_back(c);
  int links = 0;
  while (!todo.empty()) {
    const std::string c = todo.front();
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      // Climbing above the top is refused at once, even if later names would lead back in. From
      // "a/b/l", "../../x" ends at "x", but a third ".." fails here.
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(c);
    const std::string path = root + "/" + Join(at, at.size());
    struct stat st;
    // A name that cannot be looked up is taken as a plain one, so a dangling link passes as long
    // as its path stays below root.
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    // Another link on the way: the walk goes on from where it points.
    if (++links > kMaxLinks) {
      *loop = true;
      return false;
    }
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) return false;  // cannot tell: refuse
    std::string next(buf.data(), static_cast<size_t>(n));
    if (next.empty() || next[0] == '/') return false;
    // A link's target starts from the directory that holds the link, so the link's own name goes.
    at.pop_back();
    std::vector<std::string> parts = PathComponents(next);
    // The target's parts go before what is still to do: with "a" pointing to "b/c", the path "a/d"
    // goes on as "b", "c", "d".
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return true;
}

}  // namespace mxzip
