// `mkset zip` run as a real process: archives that Python's zipfile, bsdtar, 7-Zip and the
// engine all read back as the tree was (bytes, modes, links, directories, times), the same bytes
// for the same tree wherever and however it was made, the refusals, the limits said before
// anything is written, failed writes that leave nothing, and the argument table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"

namespace mxtest {
namespace {

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  ProcessResult r = mxtest::Run({"/bin/ls", "-A", dir});
  for (size_t start = 0; start < r.out.size();) {
    size_t end = r.out.find('\n', start);
    names.push_back(r.out.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string Noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

std::string Text(size_t size) {
  std::string out;
  for (int i = 0; out.size() < size; ++i) out += "line " + std::to_string(i * 7 % 1000) + " of some text\n";
  out.resize(size);
  return out;
}

void SetUmask(void* arg) { umask(static_cast<mode_t>(reinterpret_cast<uintptr_t>(arg))); }

// One thing in a tree: a file (with its mode), a directory, or a link (data is the target).
struct Node {
  enum Kind { kFile, kDir, kLink } kind;
  std::string name;
  std::string data;
  int mode;
};

// Every node gets a time of its own, two seconds apart (the ZIP time's step), from `base`.
constexpr int64_t kBase = 1000000000;  // 2001-09-09 01:46:40 UTC

void MakeTree(const std::string& root, const std::vector<Node>& nodes) {
  MakeDirs(root);
  for (const Node& n : nodes) {
    const std::string p = root + "/" + n.name;
    if (n.kind == Node::kDir) MakeDirs(p);
    if (n.kind == Node::kFile) {
      MakeDirs(p.substr(0, p.rfind('/')));
      WriteFile(p, n.data, 0644);
      ASSERT_EQ(chmod(p.c_str(), static_cast<mode_t>(n.mode)), 0);
    }
    if (n.kind == Node::kLink) {
      MakeDirs(p.substr(0, p.rfind('/')));
      ASSERT_EQ(symlink(n.data.c_str(), p.c_str()), 0) << p;
    }
  }
  // Times last, deepest first, so that making a child does not move its directory's time.
  std::vector<size_t> order(nodes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return nodes[a].name > nodes[b].name; });
  for (size_t i : order) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(kBase + 2 * static_cast<int64_t>(i));
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, (root + "/" + nodes[i].name).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
}

// The tree of the round trips: every kind of member, modes to normalise, a file that deflate
// cannot shrink, empty ones, names in two letter cases and in UTF-8, links within the tree.
std::vector<Node> SampleNodes() {
  return {
      {Node::kFile, "bin/run", "#!/bin/sh\necho run\n" + Text(30000), 0700},
      {Node::kFile, "bin/owner-only-x", "x", 0744},
      {Node::kFile, "data/noise.bin", Noise(200000, 1), 0644},
      {Node::kFile, "data/private", Text(5000), 0600},
      {Node::kDir, "data/sub", "", 0755},
      {Node::kFile, "data/sub/deep.txt", "deep", 0664},
      {Node::kFile, "docs/README", Text(70000), 0644},
      {Node::kFile, "docs/empty", "", 0644},
      {Node::kDir, "empty-dir", "", 0700},
      {Node::kFile, "Case", "upper", 0644},
      {Node::kFile, "case", "lower", 0644},
      {Node::kFile, "caf\xc3\xa9.txt", "utf-8", 0644},
      {Node::kLink, "links/up", "../docs/README", 0},
      {Node::kLink, "links/here", "sibling", 0},
      {Node::kFile, "links/sibling", "s", 0644},
  };
}

// What each node becomes in the archive: its name there, mode and time.
struct Expected {
  std::string name;
  Node::Kind kind;
  std::string data;
  int mode;
  int64_t time;
};

std::vector<Expected> ExpectedMembers(const std::vector<Node>& nodes) {
  std::map<std::string, Expected> out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Node& n = nodes[i];
    int mode = n.kind == Node::kDir ? 040755 : n.kind == Node::kLink ? 0120777
                                                                     : (n.mode & 0111) ? 0100755 : 0100644;
    out[n.name + (n.kind == Node::kDir ? "/" : "")] =
        {n.name, n.kind, n.data, mode, kBase + 2 * static_cast<int64_t>(i)};
    // Directories made on the way to a node are members too, with the time MakeTree gave them
    // (none: the test below gives every such directory a node of its own).
  }
  std::vector<Expected> v;
  for (auto& kv : out) v.push_back(kv.second);
  return v;
}

ProcessResult Mkset(const std::vector<std::string>& args, const std::string& cwd = "",
                    const std::map<std::string, std::string>& env = {}, mode_t mask = 022,
                    void (*before)(void*) = nullptr) {
  ProcessOptions o;
  o.path = BinPath("mkset");
  o.argv = {"mkset"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd;
  o.set = env;
  o.unset = {"SOURCE_DATE_EPOCH"};
  for (const auto& kv : env) {
    if (kv.first == "SOURCE_DATE_EPOCH") o.unset.clear();
  }
  o.before_exec = before != nullptr ? before : SetUmask;
  o.before_exec_arg = reinterpret_cast<void*>(static_cast<uintptr_t>(mask));
  o.timeout_seconds = 300;
  return RunProcess(o);
}

class MksetZip : public ::testing::Test {
 protected:
  void SetUp() override { root_ = Physical(t_.path()); }

  // The sample tree at `tree`, with every directory a node of its own so that each has a
  // known time.
  std::vector<Node> Sample(const std::string& tree) {
    std::vector<Node> nodes = {{Node::kDir, "bin", "", 0755},   {Node::kDir, "data", "", 0755},
                               {Node::kDir, "docs", "", 0755},  {Node::kDir, "links", "", 0755}};
    for (const Node& n : SampleNodes()) nodes.push_back(n);
    MakeTree(tree, nodes);
    return nodes;
  }

  // Compares an extracted tree with what the archive holds: every member there with its bytes,
  // mode, link target and (for files, and directories when `dir_times`) time, nothing else.
  void ExpectExtracted(const std::string& dir, const std::vector<Expected>& members,
                       bool dir_times, const std::string& tool) {
    size_t count = 0;
    ProcessResult all = mxtest::Run({"/usr/bin/find", dir, "-mindepth", "1"});
    for (char c : all.out) count += c == '\n';
    EXPECT_EQ(count, members.size()) << tool << ":\n" << all.out;
    for (const Expected& m : members) {
      const std::string p = dir + "/" + m.name;
      struct stat st;
      ASSERT_EQ(lstat(p.c_str(), &st), 0) << tool << ": " << m.name;
      EXPECT_EQ(st.st_mode & 0177777, static_cast<mode_t>(m.mode)) << tool << ": " << m.name;
      if (m.kind == Node::kFile) {
        EXPECT_TRUE(ReadFile(p) == m.data) << tool << ": " << m.name << " differs";
        EXPECT_EQ(st.st_mtime, m.time) << tool << ": " << m.name;
      }
      if (m.kind == Node::kDir && dir_times) {
        EXPECT_EQ(st.st_mtime, m.time) << tool << ": " << m.name;
      }
      if (m.kind == Node::kLink) {
        char buf[256];
        ssize_t n = readlink(p.c_str(), buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), m.data) << tool << ": " << m.name;
      }
    }
  }

  TempDir t_;
  std::string root_;
};

// The three independent readers and the engine each give the tree back as it was.
TEST_F(MksetZip, RoundTripsWithIndependentTools) {
  const std::string tree = root_ + "/tree";
  const std::vector<Node> nodes = Sample(tree);
  const std::vector<Expected> members = ExpectedMembers(nodes);
  const std::string zip = root_ + "/out.zip";
  ProcessResult r = Mkset({"zip", "-o", zip, "-C", tree, "."});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // Python's zipfile: names in byte order, modes, times, methods (the noise stored, the text
  // deflated, links and empty files stored), and each member's data by its CRC.
  WriteFile(root_ + "/show.py",
            "import sys, zipfile, zlib\n"
            "z = zipfile.ZipFile(sys.argv[1])\n"
            "assert z.testzip() is None\n"
            "for i in z.infolist():\n"
            "    d = z.read(i)\n"
            "    print('%s %o %04d-%02d-%02d %02d:%02d:%02d %d %d %08x %d' % ((i.filename,"
            " i.external_attr >> 16) + i.date_time + (i.compress_type, len(d), zlib.crc32(d),"
            " i.create_system)))\n");
  ProcessResult py = mxtest::Run({FindProgram("python3"), root_ + "/show.py", zip});
  ASSERT_EQ(py.status, 0) << py.err;
  std::string want;
  for (const Expected& m : members) {
    time_t t = static_cast<time_t>(m.time);
    struct tm tm;
    gmtime_r(&t, &tm);
    const bool deflated = m.kind == Node::kFile && m.data.size() > 1000 && m.name != "data/noise.bin";
    char line[1200];
    snprintf(line, sizeof line, "%s %o %04d-%02d-%02d %02d:%02d:%02d %d %zu %08x 3\n",
             (m.name + (m.kind == Node::kDir ? "/" : "")).c_str(), m.mode, tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, deflated ? 8 : 0,
             m.data.size(), Crc32(m.kind == Node::kDir ? "" : m.data));
    want += line;
  }
  EXPECT_EQ(py.out, want);

  // bsdtar and 7-Zip extract it (in UTC, where ZIP's local times are UTC), and so does the
  // engine; links with '..' need each tool's permission.
  struct Tool {
    std::string name;
    std::vector<std::string> argv;
    bool dir_times;
  } tools[] = {
      {"bsdtar", {FindProgram("bsdtar"), "-xpPf", zip}, true},
      {"7z", {FindProgram("7z"), "x", "-snld", "-y", zip}, true},
      {"mxunzip", {BinPath("mxunzip"), "-qq", zip}, false},
  };
  for (const Tool& tool : tools) {
    const std::string out = root_ + "/x-" + tool.name;
    MakeDirs(out);
    ProcessOptions o;
    o.argv = tool.argv;
    o.path = tool.argv[0];
    o.cwd = out;
    o.set["TZ"] = "UTC";
    o.before_exec = SetUmask;
    o.before_exec_arg = reinterpret_cast<void*>(static_cast<uintptr_t>(022));
    ProcessResult x = RunProcess(o);
    ASSERT_EQ(x.status, 0) << tool.name << ": " << x.out << x.err;
    ExpectExtracted(out, members, tool.dir_times, tool.name);
  }
  // 7-Zip's own test of every member, and its view of the method.
  ProcessResult t7 = mxtest::Run({FindProgram("7z"), "t", zip});
  EXPECT_EQ(t7.status, 0) << t7.out;
  EXPECT_NE(t7.out.find("Everything is Ok"), std::string::npos) << t7.out;
}

// The same tree gives the same bytes: under another path, made in another order under another
// umask, touched afterwards, archived from another directory under another umask, with one job
// or many; SOURCE_DATE_EPOCH stands for every time.
TEST_F(MksetZip, SameTreeSameBytes) {
  const std::string a = root_ + "/a/tree";
  const std::string b = root_ + "/somewhere/else/tree";
  std::vector<Node> nodes = SampleNodes();
  MakeTree(a, nodes);
  std::reverse(nodes.begin(), nodes.end());
  for (Node& n : nodes) {
    if (n.kind == Node::kFile) n.mode &= 0700;  // what a umask of 077 leaves
  }
  mode_t old = umask(077);
  MakeTree(b, nodes);
  umask(old);
  ASSERT_EQ(mxtest::Run({"/usr/bin/find", b, "-exec", "touch", "-h", "{}", "+"}).status, 0);

  const std::map<std::string, std::string> epoch = {{"SOURCE_DATE_EPOCH", "1700000000"}};
  ASSERT_EQ(Mkset({"zip", "-o", root_ + "/a.zip", "-C", a, "."}, "", epoch).status, 0);
  ASSERT_EQ(Mkset({"zip", "-o", root_ + "/b1.zip", "--jobs=1", "."}, b, epoch, 077).status, 0);
  ASSERT_EQ(Mkset({"zip", "-o", root_ + "/b16.zip", "--jobs=16", "-C", "else/tree", "."},
                  root_ + "/somewhere", epoch).status, 0);
  // Naming the top-level entries one by one is the same as naming the top.
  ASSERT_EQ(Mkset({"zip", "-o", root_ + "/b-named.zip", "links", "docs", "data", "bin", "case",
                   "Case", "caf\xc3\xa9.txt", "empty-dir", "docs/README"}, b, epoch).status, 0);
  const std::string bytes = ReadFile(root_ + "/a.zip");
  for (const char* other : {"b1.zip", "b16.zip", "b-named.zip"}) {
    EXPECT_TRUE(ReadFile(root_ + "/" + other) == bytes) << other << " differs from a.zip";
  }
  // The epoch's time in every header: 2023-11-14 22:13:20 UTC.
  const uint16_t date = (43 << 9) | (11 << 5) | 14, time = (22 << 11) | (13 << 5) | 10;
  ASSERT_GT(bytes.size(), 14u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[10]) | static_cast<uint8_t>(bytes[11]) << 8, time);
  EXPECT_EQ(static_cast<uint8_t>(bytes[12]) | static_cast<uint8_t>(bytes[13]) << 8, date);
  // Before 1980, the first day of 1980.
  ASSERT_EQ(Mkset({"zip", "-o", root_ + "/old.zip", "-C", a, "."}, "", {{"SOURCE_DATE_EPOCH", "0"}}).status, 0);
  const std::string old_bytes = ReadFile(root_ + "/old.zip");
  EXPECT_EQ(old_bytes.substr(10, 4), std::string("\0\0\x21\0", 4));
  // Without the epoch the files' own times count: the touched tree differs.
  ASSERT_EQ(Mkset({"zip", "-o", root_ + "/a-own.zip", "-C", a, "."}).status, 0);
  ASSERT_EQ(Mkset({"zip", "-o", root_ + "/b-own.zip", "-C", b, "."}).status, 0);
  EXPECT_FALSE(ReadFile(root_ + "/a-own.zip") == ReadFile(root_ + "/b-own.zip"));
}

// Each level writes an archive the engine tests clean (mkset tests it itself); level 0 stores
// every member, and a higher level never loses to zlib's best on text.
TEST_F(MksetZip, EveryLevel) {
  const std::string tree = root_ + "/tree";
  Sample(tree);
  std::map<int, size_t> sizes;
  for (int level = 0; level <= 12; ++level) {
    const std::string zip = root_ + "/l" + std::to_string(level) + ".zip";
    ProcessResult r = Mkset({"zip", "--level=" + std::to_string(level), "-o", zip, "-C", tree, "."});
    ASSERT_EQ(r.status, 0) << level << ": " << r.err;
    sizes[level] = ReadFile(zip).size();
  }
  const std::string stored = ReadFile(root_ + "/l0.zip");
  for (const Node& n : SampleNodes()) {
    if (n.kind == Node::kFile && !n.data.empty()) {
      EXPECT_NE(stored.find(n.data), std::string::npos) << n.name << " is not stored at level 0";
    }
  }
  EXPECT_LT(sizes[1], sizes[0]);
  EXPECT_LE(sizes[12], sizes[6]);
  // The default is level 10.
  ASSERT_EQ(Mkset({"zip", "-o", root_ + "/default.zip", "-C", tree, "."}).status, 0);
  EXPECT_TRUE(ReadFile(root_ + "/default.zip") == ReadFile(root_ + "/l10.zip"));
}

// What cannot go into an archive is refused by name, one line for each, before anything is
// written: the output's directory stays empty.
TEST_F(MksetZip, Refusals) {
  struct Case {
    std::string what;
    std::function<void(const std::string& tree)> make;
    std::vector<std::string> paths;  // relative to the tree (-C)
    std::string err;                 // the whole of standard error; TREE stands for the tree
    std::map<std::string, std::string> env = {};
  } cases[] = {
      {"fifo", [](const std::string& t) { ASSERT_EQ(mkfifo((t + "/fifo").c_str(), 0644), 0); }, {"."},
       "mkset: TREE/fifo: is a FIFO; an archive holds only files, directories and symbolic links\n"},
      {"socket",
       [](const std::string& t) {
         int s = socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un a = {};
         a.sun_family = AF_UNIX;
         std::string p = t + "/sock";
         ASSERT_LT(p.size(), sizeof a.sun_path);
         memcpy(a.sun_path, p.c_str(), p.size() + 1);
         ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
         close(s);
       },
       {"sock"},
       "mkset: TREE/sock: is a socket; an archive holds only files, directories and symbolic links\n"},
      {"device",
       [](const std::string& t) {
         // Root makes a device; anyone else gets the same refusal from the system's null device.
         if (mknod((t + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
           ASSERT_EQ(symlink("/dev/null", (t + "/null").c_str()), 0);
         }
       },
       {"null"},
       "mkset: TREE/null: is a character device; an archive holds only files, directories and "
       "symbolic links\n"},
      {"setuid",
       [](const std::string& t) {
         WriteFile(t + "/suid", "x", 0755);
         ASSERT_EQ(chmod((t + "/suid").c_str(), 04755), 0);
         WriteFile(t + "/sgid", "x", 0755);
         ASSERT_EQ(chmod((t + "/sgid").c_str(), 02755), 0);
       },
       {"."},
       "mkset: TREE/sgid: setuid or setgid file; an archive cannot carry these bits and extraction "
       "drops them (clear them first: chmod u-s,g-s)\n"
       "mkset: TREE/suid: setuid or setgid file; an archive cannot carry these bits and extraction "
       "drops them (clear them first: chmod u-s,g-s)\n"},
      {"absolute link", [](const std::string& t) { ASSERT_EQ(symlink("/etc/passwd", (t + "/abs").c_str()), 0); },
       {"abs"},
       "mkset: TREE/abs: symbolic link to the absolute path /etc/passwd; only links that stay "
       "within the tree can be stored\n"},
      {"link out of the tree",
       [](const std::string& t) {
         MakeDirs(t + "/sub");
         ASSERT_EQ(symlink("../../outside", (t + "/sub/out").c_str()), 0);
       },
       {"."},
       "mkset: TREE/sub/out: symbolic link ../../outside leads out of the tree; only links that "
       "stay within it can be stored\n"},
      {"link out through another link",
       [](const std::string& t) {
         MakeDirs(t + "/sub");
         ASSERT_EQ(symlink("..", (t + "/sub/top").c_str()), 0);
         ASSERT_EQ(symlink("sub/top/..", (t + "/escape").c_str()), 0);
       },
       {"escape"},
       "mkset: TREE/escape: symbolic link sub/top/.. leads out of the tree; only links that stay "
       "within it can be stored\n"},
      {"absolute path", [](const std::string&) {}, {"/etc"},
       "mkset: /etc: absolute path; paths are taken relative to TREE (-C DIR chooses the top)\n"},
      {"dot-dot", [](const std::string& t) { MakeDirs(t + "/sub"); }, {"sub/../.."},
       "mkset: sub/../..: the path holds '..'; name what lies below TREE (-C DIR chooses the top)\n"},
      {"control byte", [](const std::string& t) { WriteFile(t + "/bad\tname", "x"); }, {"."},
       "mkset: TREE/bad\\x09name: the name holds a control byte\n"},
      {"renamed by extraction", [](const std::string& t) { WriteFile(t + "/a[1].txt", "x"); }, {"."},
       "mkset: TREE/a[1].txt: extraction would write this name as 'a.txt' (it drops what stands "
       "in [] or <>, from ';' on, and takes '\\' for '/')\n"},
      {"name too long",
       [](const std::string& t) {
         std::string p = t;
         for (int i = 0; i < 5; ++i) p += "/" + std::string(200, 'd');
         MakeDirs(p);
         WriteFile(p + "/file", "x");  // 5 * 201 + 4 = 1009 bytes: fits
         WriteFile(p + "/" + std::string(15, 'f'), "x");  // 1020: fits
         WriteFile(p + "/" + std::string(19, 'f'), "x");  // 1024: too long
       },
       {"."},
       "mkset: TREE/" + [] {
         std::string p;
         for (int i = 0; i < 5; ++i) p += std::string(200, 'd') + "/";
         return p;
       }() + std::string(19, 'f') + ": a name of 1024 bytes as stored; extraction takes at most 1023\n"},
      {"missing", [](const std::string&) {}, {"nope"}, "mkset: TREE/nope: No such file or directory\n"},
      {"through a link",
       [](const std::string& t) {
         MakeDirs(t + "/real");
         WriteFile(t + "/real/f", "x");
         ASSERT_EQ(symlink("real", (t + "/alias").c_str()), 0);
       },
       {"alias/f"},
       "mkset: TREE/alias/f: the path leads through the symbolic link TREE/alias; name the link "
       "itself or the directory it points to\n"},
      {"nothing", [](const std::string&) {}, {"."}, "mkset: the paths hold nothing to archive\n"},
      {"bad epoch", [](const std::string& t) { WriteFile(t + "/f", "x"); }, {"."},
       "mkset: SOURCE_DATE_EPOCH '12x' is not a count of seconds since 1970\n",
       {{"SOURCE_DATE_EPOCH", "12x"}}},
  };
  int round = 0;
  for (const Case& c : cases) {
    const std::string tree = root_ + "/tree" + std::to_string(++round);
    const std::string out = root_ + "/out" + std::to_string(round);
    MakeDirs(tree);
    MakeDirs(out);
    c.make(tree);
    std::vector<std::string> args = {"zip", "-o", out + "/a.zip", "-C", tree};
    args.insert(args.end(), c.paths.begin(), c.paths.end());
    ProcessResult r = Mkset(args, "", c.env);
    std::string err = c.err;
    for (size_t at; (at = err.find("TREE")) != std::string::npos;) err.replace(at, 4, tree);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, err) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(Entries(out), std::vector<std::string>()) << c.what;
  }
}

// The values that would need the 64-bit extension are refused in one line before anything is
// written: a member of 4 GiB - 1 bytes, an archive that could reach that size, 65,535 members.
TEST_F(MksetZip, LimitsSaidUpFront) {
  const std::string out = root_ + "/out";
  MakeDirs(out);
  auto sparse = [](const std::string& path, uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
  };
  MakeDirs(root_ + "/big");
  sparse(root_ + "/big/huge", 0xFFFFFFFFull);
  MakeDirs(root_ + "/two");
  sparse(root_ + "/two/a", 0x80000000ull);
  sparse(root_ + "/two/b", 0x80000000ull);
  MakeDirs(root_ + "/many");
  for (int i = 0; i < 65535; ++i) {
    int fd = open((root_ + "/many/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  struct Case {
    std::string dir;
    std::string err;
  } cases[] = {
      {"big", "mkset: " + root_ + "/big/huge: 4294967295 bytes; a member of an archive without the "
              "64-bit extension holds at most 4294967294\n"},
      {"two", "mkset: the archive may reach 4294967474 bytes (its members stored); an archive "
              "without the 64-bit extension holds at most 4294967294: split the paths over several "
              "archives\n"},
      {"many", "mkset: 65535 members; an archive without the 64-bit extension holds at most 65534\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Mkset({"zip", "-o", out + "/a.zip", "-C", root_ + "/" + c.dir, "."});
    EXPECT_EQ(r.status, 1) << c.dir;
    EXPECT_EQ(r.err, c.err) << c.dir;
    EXPECT_EQ(Entries(out), std::vector<std::string>()) << c.dir;
  }
  // One member fewer fits.
  ASSERT_EQ(unlink((root_ + "/many/0").c_str()), 0);
  ProcessResult r = Mkset({"zip", "-o", out + "/a.zip", "-C", root_ + "/many", "."});
  EXPECT_EQ(r.status, 0) << r.err;
}

void LimitFileSize(void* arg) {
  umask(022);
  struct rlimit rl = {64 << 10, 64 << 10};
  setrlimit(RLIMIT_FSIZE, &rl);
  // The default action of SIGXFSZ would end mkset at once; it must fail the write instead.
  (void)arg;
}

// A write that fails, a member that changes while it is read, an output where none can be
// made: one line, status 1, the old archive untouched and no temporary file left.
TEST_F(MksetZip, FailedWriteLeavesNothing) {
  const std::string tree = root_ + "/tree";
  MakeDirs(tree);
  for (int i = 0; i < 4; ++i) WriteFile(tree + "/noise" + std::to_string(i), Noise(100000, i));
  const std::string out = root_ + "/out";
  MakeDirs(out);
  WriteFile(out + "/a.zip", "the old archive");
  ProcessResult r = Mkset({"zip", "-o", out + "/a.zip", "-C", tree, "."}, "", {}, 022, LimitFileSize);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mkset: " + out + "/a.zip: cannot write: File too large\n");
  EXPECT_EQ(Entries(out), std::vector<std::string>{"a.zip"});
  EXPECT_EQ(ReadFile(out + "/a.zip"), "the old archive");

  // A file of /proc says it is empty and then has content.
  r = Mkset({"zip", "-o", out + "/a.zip", "-C", "/proc/self", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mkset: /proc/self/status: changed while it was read\n");
  EXPECT_EQ(Entries(out), std::vector<std::string>{"a.zip"});

  r = Mkset({"zip", "-o", root_ + "/missing/a.zip", "-C", tree, "."});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mkset: " + root_ + "/missing/a.zip: cannot create: No such file or directory\n");
  r = Mkset({"zip", "-o", out, "-C", tree, "."});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mkset: " + out + ": is a directory\n");
  EXPECT_EQ(Entries(out), std::vector<std::string>{"a.zip"});

  // An interrupted run leaves nothing either: the signal arrives while members are in flight.
  const std::string big = root_ + "/big";
  MakeDirs(big);
  const std::string text = Text(4 << 20);
  for (int i = 0; i < 16; ++i) WriteFile(big + "/t" + std::to_string(i), text);
  ProcessOptions o;
  o.path = BinPath("mkset");
  o.argv = {"mkset", "zip", "--level=12", "--jobs=2", "-o", out + "/big.zip", "-C", big, "."};
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<char*> argv;
    for (std::string& a : o.argv) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(o.path.c_str(), argv.data());
    _exit(127);
  }
  // Until its temporary file exists, then a little longer.
  for (int i = 0; i < 500 && Entries(out).size() < 2; ++i) usleep(10000);
  usleep(100000);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(Entries(out), std::vector<std::string>{"a.zip"});
}

// Argument vectors against the status and the first line of each stream, as for the other
// commands: the GNU forms, the help, usage errors that name what is wrong and point to the help.
TEST_F(MksetZip, ArgumentTable) {
  const std::string tree = root_ + "/tree";
  MakeDirs(tree + "/d");
  WriteFile(tree + "/d/f.txt", Text(10000));
  WriteFile(tree + "/-dash", "dash");
  const std::string t = root_ + "/t";
  MakeDirs(t);
  const std::string usage = "Usage: mkset zip [OPTION]... -o ARCHIVE PATH...";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"zip", "--help"}, 0, usage, ""},
      {{"zip", "-h"}, 0, usage, ""},
      {{"help", "zip"}, 0, usage, ""},
      {{"zip", "-o", t + "/x.zip", "d", "--help"}, 0, usage, ""},
      {{"zip"}, 2, "", "mkset: zip needs -o ARCHIVE"},
      {{"zip", "d"}, 2, "", "mkset: zip needs -o ARCHIVE"},
      {{"zip", "-o", t + "/x.zip"}, 2, "", "mkset: zip needs at least one PATH"},
      {{"zip", "-o"}, 2, "", "mkset: option '-o' needs a value"},
      {{"zip", "d", "--output"}, 2, "", "mkset: option '--output' needs a value"},
      {{"zip", "-o", "", "d"}, 2, "", "mkset: -o needs a file name"},
      {{"zip", "--output=", "d"}, 2, "", "mkset: --output needs a file name"},
      {{"zip", "-C", "", "-o", "x", "d"}, 2, "", "mkset: -C needs a directory"},
      {{"zip", "--directory=", "-o", "x", "d"}, 2, "", "mkset: --directory needs a directory"},
      {{"zip", "--level=13", "-o", "x", "d"}, 2, "", "mkset: bad level '13'; levels are 0 to 12"},
      {{"zip", "--level=-1", "-o", "x", "d"}, 2, "", "mkset: bad level '-1'; levels are 0 to 12"},
      {{"zip", "--level=", "-o", "x", "d"}, 2, "", "mkset: bad level ''; levels are 0 to 12"},
      {{"zip", "--level", "9x", "-o", "x", "d"}, 2, "", "mkset: bad level '9x'; levels are 0 to 12"},
      {{"zip", "--jobs=0", "-o", "x", "d"}, 2, "", "mkset: bad job count '0'; give 1 to 1024"},
      {{"zip", "--jobs=1025", "-o", "x", "d"}, 2, "", "mkset: bad job count '1025'; give 1 to 1024"},
      {{"zip", "--no-verify=1", "-o", "x", "d"}, 2, "", "mkset: option '--no-verify' takes no value"},
      {{"zip", "--bogus", "-o", "x", "d"}, 2, "", "mkset: unknown option '--bogus'"},
      {{"zip", "-x", "-o", "x", "d"}, 2, "", "mkset: unknown option '-x'"},
      {{"zip", "-o", t + "/x.zip", "-C", root_ + "/nope", "."}, 1, "",
       "mkset: " + root_ + "/nope: No such file or directory"},
      {{"zip", "-o", t + "/x.zip", "-C", tree + "/d/f.txt", "."}, 1, "",
       "mkset: " + tree + "/d/f.txt: not a directory"},
      // The forms that write, all giving the same archive.
      {{"zip", "-o", t + "/a.zip", "-C", tree, "."}, 0, "", ""},
      {{"zip", "--output=" + t + "/b.zip", "--directory=" + tree, "."}, 0, "", ""},
      {{"zip", "-o" + t + "/c.zip", "-C" + tree, "d", "./-dash"}, 0, "", ""},
      {{"zip", "-C", tree, ".", "-o", t + "/d.zip"}, 0, "", ""},
      {{"zip", "--jobs=1", "--no-verify", "--level=10", "-C", tree, "-o", t + "/e.zip", "--", "-dash", "d"},
       0, "", ""},
      {{"zip", "--level=0", "-o", t + "/stored.zip", "-C", tree, "."}, 0, "", ""},
  };
  for (const Case& c : cases) {
    std::string why;
    for (const std::string& a : c.args) why += " [" + a + "]";
    ProcessResult r = Mkset(c.args, root_);
    EXPECT_EQ(r.status, c.status) << why << "\n" << r.err;
    EXPECT_EQ(FirstLine(r.out), c.out) << why;
    EXPECT_EQ(FirstLine(r.err), c.err) << why;
    if (c.status == 2) {
      EXPECT_EQ(r.err, c.err + "\nTry 'mkset zip --help' for more information.\n") << why;
      EXPECT_EQ(r.out, "") << why;
    }
  }
  EXPECT_EQ(Entries(t), (std::vector<std::string>{"a.zip", "b.zip", "c.zip", "d.zip", "e.zip", "stored.zip"}));
  const std::string whole = ReadFile(t + "/a.zip");
  for (const char* name : {"b.zip", "c.zip", "d.zip", "e.zip"}) {
    EXPECT_TRUE(ReadFile(t + "/" + name) == whole) << name;
  }
  EXPECT_FALSE(ReadFile(t + "/stored.zip") == whole);
  // The archive replaces what had its name, as a new file of the user's.
  struct stat st;
  ASSERT_EQ(stat((t + "/a.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // An archive written into the tree it takes never takes itself, old or new.
  ASSERT_EQ(Mkset({"zip", "-o", tree + "/self.zip", "-C", tree, "."}).status, 0);
  const std::string self = ReadFile(tree + "/self.zip");
  EXPECT_TRUE(self == whole);
  ASSERT_EQ(Mkset({"zip", "-o", tree + "/self.zip", "-C", tree, "."}).status, 0);
  EXPECT_TRUE(ReadFile(tree + "/self.zip") == self);
  // The general help holds the command too.
  ProcessResult h = Mkset({"--help"});
  EXPECT_NE(h.out.find("       mkset zip [OPTION]... -o ARCHIVE PATH...\n"), std::string::npos);
  EXPECT_NE(h.out.find("--no-verify"), std::string::npos);
}

// The archive writer's library lives in mkset alone: the start-up program still needs nothing
// beyond libX11 and the C and C++ runtime.
TEST(MksetZipLinking, LibdeflateInMksetOnly) {
  auto needed = [](const std::string& program) {
    ProcessResult r = mxtest::Run({FindProgram("readelf"), "-d", program});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> libs;
    for (size_t at = 0; (at = r.out.find("Shared library: [", at)) != std::string::npos;) {
      at += 17;
      libs.push_back(r.out.substr(at, r.out.find(']', at) - at));
    }
    return libs;
  };
  for (const std::string& lib : needed(BinPath("setup"))) {
    EXPECT_TRUE(lib.rfind("libX11.", 0) == 0 || lib.rfind("libc.", 0) == 0 ||
                lib.rfind("libstdc++.", 0) == 0 || lib.rfind("libgcc_s.", 0) == 0 ||
                lib.rfind("libm.", 0) == 0)
        << "setup needs " << lib;
  }
  std::vector<std::string> mkset = needed(BinPath("mkset"));
  EXPECT_TRUE(std::any_of(mkset.begin(), mkset.end(),
                          [](const std::string& l) { return l.rfind("libdeflate.", 0) == 0; }));
}

}  // namespace
}  // namespace mxtest
