// Runs of a set by root beside a hostile neighbour (the unprivileged user nobody) who can write
// where the set lies or where its staging directory is made: a library or an archive added beside
// the set, a TMP whose entries anyone may rename, every staging name taken; and the umask and a
// relative TMP that must not make the staging directory unusable or relative. Each is a real run
// of the built start-up program, in the loose and the container form where both apply.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"

extern char** environ;

namespace {

using mxtest::Exists;
using mxtest::MakeDirs;
using mxtest::ProcessOptions;
using mxtest::ProcessResult;
using mxtest::ReadFile;
using mxtest::TempDir;
using mxtest::WriteFile;

constexpr uid_t kNobody = 65534;
constexpr gid_t kStaff = 50;  // a group of this machine that is no one's private group

// The staged setup program: logs that it ran, the staging directory it was started from, and
// the modes of that directory and of the two settings files.
const char kSetupScript[] =
    "#!/bin/sh\n"
    "here=$(cd \"$(dirname \"$0\")\" && pwd -P)\n"
    "{ echo ran; echo \"stage=$here\";\n"
    "  echo \"modes=$(stat -c %a \"$here\" \"$here/setup.ini\" \"$here/nexorc\" | tr '\\n' ' ')\"; }"
    " >> \"$MXN_LOG\"\n"
    "exit 0\n";

// A shared library whose constructor appends a line to the file named by MXN_MARKER.
const char kPlantedSource[] =
    "#include <fcntl.h>\n"
    "#include <stdlib.h>\n"
    "#include <unistd.h>\n"
    "__attribute__((constructor)) static void planted(void) {\n"
    "  const char* m = getenv(\"MXN_MARKER\");\n"
    "  if (!m) return;\n"
    "  int fd = open(m, O_WRONLY | O_CREAT | O_APPEND, 0666);\n"
    "  if (fd >= 0) { if (write(fd, \"loaded\\n\", 7) < 0) {} close(fd); }\n"
    "}\n";

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  const ProcessResult r = mxtest::Run({"/bin/ls", "-A", dir});
  for (size_t at = 0; at < r.out.size();) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    names.push_back(r.out.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// In the child: becomes the neighbour.
void DropToNobody(void*) {
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(97);
}

// In the child: the neighbour, with the umask that arg points to.
void DropToNobodyWithUmask(void* arg) {
  umask(*static_cast<mode_t*>(arg));
  DropToNobody(nullptr);
}

// In the child: a mount namespace of its own, where the directory arg is mounted again over
// itself, read-only, as a CD-ROM or a locked stick would be.
void ReadOnlyMountOf(void* arg) {
  const char* dir = static_cast<const char*>(arg);
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(dir, dir, nullptr, MS_BIND, nullptr) != 0 ||
      mount("none", dir, nullptr, MS_REMOUNT | MS_RDONLY | MS_BIND, nullptr) != 0) {
    _exit(96);
  }
}

// A file system that invents ownership, as root-squashed NFS or vfat mounted with uid= do: every
// file and directory shows the owner nobody, whoever made it. It is served in-process through the
// kernel's FUSE device, by the few requests that making and removing a directory need; it holds
// directories only.
namespace owner_inventing_fs {

struct InHeader {
  uint32_t len, opcode;
  uint64_t unique, nodeid;
  uint32_t uid, gid, pid;
  uint16_t total_extlen, padding;
};
struct OutHeader {
  uint32_t len;
  int32_t error;
  uint64_t unique;
};
struct Attr {
  uint64_t ino, size, blocks, atime, mtime, ctime;
  uint32_t atimensec, mtimensec, ctimensec, mode, nlink, uid, gid, rdev, blksize, flags;
};
struct EntryOut {
  uint64_t nodeid, generation, entry_valid, attr_valid;
  uint32_t entry_valid_nsec, attr_valid_nsec;
  Attr attr;
};
struct AttrOut {
  uint64_t attr_valid;
  uint32_t attr_valid_nsec, dummy;
  Attr attr;
};
struct InitIn {
  uint32_t major, minor, max_readahead, flags;
};
struct InitOut {
  uint32_t major, minor, max_readahead, flags;
  uint16_t max_background, congestion_threshold;
  uint32_t max_write, time_gran;
  uint16_t max_pages, map_alignment;
  uint32_t flags2, max_stack_depth, unused[6];
};
struct OpenOut {
  uint64_t fh;
  uint32_t open_flags, padding;
};
struct StatfsOut {
  uint64_t blocks, bfree, bavail, files, ffree;
  uint32_t bsize, namelen, frsize, padding, spare[6];
};
static_assert(sizeof(InHeader) == 40 && sizeof(OutHeader) == 16 && sizeof(Attr) == 88 &&
                  sizeof(EntryOut) == 128 && sizeof(AttrOut) == 104 && sizeof(InitOut) == 64 &&
                  sizeof(OpenOut) == 16 && sizeof(StatfsOut) == 80,
              "the kernel's FUSE record layouts");

enum : uint32_t {
  kLookup = 1, kForget = 2, kGetattr = 3, kMkdir = 9, kRmdir = 11, kStatfs = 17, kInit = 26,
  kOpendir = 27, kReaddir = 28, kReleasedir = 29, kAccess = 34, kInterrupt = 36,
  kBatchForget = 42,
};

constexpr uint32_t kOwner = 65534;

Attr AttrOf(uint64_t node, uint32_t mode) {
  Attr a{};
  a.ino = node;
  a.mode = S_IFDIR | (mode & 07777);
  a.nlink = 2;
  a.uid = kOwner;
  a.gid = kOwner;
  a.blksize = 4096;
  return a;
}

void Reply(int fd, uint64_t unique, int error, const void* body = nullptr, size_t size = 0) {
  std::vector<char> out(sizeof(OutHeader) + size);
  OutHeader h{static_cast<uint32_t>(out.size()), -error, unique};
  std::memcpy(out.data(), &h, sizeof h);
  if (size) std::memcpy(out.data() + sizeof h, body, size);
  if (write(fd, out.data(), out.size()) < 0) {
    // The request was interrupted, or the file system is going away.
  }
}

// Serves the mounted device fd until the file system is unmounted.
[[noreturn]] void Serve(int fd) {
  std::map<std::pair<uint64_t, std::string>, uint64_t> names;  // (parent, name) -> node
  std::map<uint64_t, uint32_t> modes = {{1, 0755}};            // node -> mode; 1 is the root
  uint64_t next = 2;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < static_cast<ssize_t>(sizeof(InHeader))) _exit(0);
    InHeader in;
    std::memcpy(&in, buf.data(), sizeof in);
    const char* arg = buf.data() + sizeof in;
    switch (in.opcode) {
      case kInit: {
        InitIn init;
        std::memcpy(&init, arg, sizeof init);
        InitOut out{};
        out.major = 7;
        out.minor = 31;
        out.max_readahead = init.max_readahead;
        out.max_write = 4096;
        Reply(fd, in.unique, 0, &out, sizeof out);
        break;
      }
      case kLookup: {
        const auto it = names.find({in.nodeid, arg});
        if (it == names.end()) {
          Reply(fd, in.unique, ENOENT);
          break;
        }
        EntryOut out{};
        out.nodeid = it->second;
        out.attr = AttrOf(it->second, modes[it->second]);
        Reply(fd, in.unique, 0, &out, sizeof out);
        break;
      }
      case kGetattr: {
        if (!modes.count(in.nodeid)) {
          Reply(fd, in.unique, ENOENT);
          break;
        }
        AttrOut out{};
        out.attr = AttrOf(in.nodeid, modes[in.nodeid]);
        Reply(fd, in.unique, 0, &out, sizeof out);
        break;
      }
      case kMkdir: {
        uint32_t mode;
        std::memcpy(&mode, arg, sizeof mode);
        const std::string name = arg + 8;  // after the mode and the umask
        if (names.count({in.nodeid, name})) {
          Reply(fd, in.unique, EEXIST);
          break;
        }
        const uint64_t node = next++;
        names[{in.nodeid, name}] = node;
        modes[node] = mode;
        EntryOut out{};
        out.nodeid = node;
        out.attr = AttrOf(node, mode);
        Reply(fd, in.unique, 0, &out, sizeof out);
        break;
      }
      case kRmdir: {
        const auto it = names.find({in.nodeid, arg});
        if (it == names.end()) {
          Reply(fd, in.unique, ENOENT);
          break;
        }
        modes.erase(it->second);
        names.erase(it);
        Reply(fd, in.unique, 0);
        break;
      }
      case kOpendir: {
        OpenOut out{};
        Reply(fd, in.unique, 0, &out, sizeof out);
        break;
      }
      case kReaddir:  // an empty listing: the program never lists what it could not keep
        Reply(fd, in.unique, 0);
        break;
      case kReleasedir:
      case kAccess:
        Reply(fd, in.unique, 0);
        break;
      case kStatfs: {
        StatfsOut out{};
        out.blocks = out.bfree = out.bavail = 1 << 16;
        out.files = out.ffree = 1 << 16;
        out.bsize = out.frsize = 4096;
        out.namelen = 255;
        Reply(fd, in.unique, 0, &out, sizeof out);
        break;
      }
      case kForget:
      case kBatchForget:
      case kInterrupt:
        break;  // no answer is expected
      default:
        Reply(fd, in.unique, ENOSYS);
        break;
    }
  }
}

}  // namespace owner_inventing_fs

class NeighbourE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "the neighbour is another user: these runs need root";
    root_ = mxtest::Physical(t_.path());
    prog_ = root_ + "/prog";
    box_ = root_ + "/box";
    tmp_ = root_ + "/tmp";
    logs_ = root_ + "/logs";
    log_ = logs_ + "/log";
    for (const std::string& d : {prog_, box_, tmp_, logs_}) MakeDirs(d);
    // Every user may reach the scratch; TMP is shared and sticky like /tmp.
    for (const std::string& d : {root_, prog_, box_}) ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    ASSERT_EQ(chmod(tmp_.c_str(), 01777), 0);
    ASSERT_EQ(chmod(logs_.c_str(), 0777), 0);
    WriteLooseSet(prog_);
    WriteContainer(box_ + "/setup", prog_);
  }

  // A loose set in dir: the start-up program and one installer archive with the setup script.
  static void WriteLooseSet(const std::string& dir) {
    MakeDirs(dir);
    WriteFile(dir + "/setup", ReadFile(mxtest::BinPath("setup")), 0755);
    mxtest::ZipArchive zip;
    zip.Add("setup", kSetupScript).UnixMode(0100755);
    WriteFile(dir + "/f0_setup.zip", mxtest::BuildZip(zip));
  }

  // The container form of the loose set in `from`, built with the packager's command at `out`;
  // volumes of `volume_size` bytes when it is not 0.
  void WriteContainer(const std::string& out, const std::string& from,
                      uint64_t volume_size = 0) const {
    // Built aside, so that the output never becomes a member of the set it is built from.
    const std::string aside = root_ + "/aside";
    MakeDirs(aside);
    const std::string built = aside + "/" + out.substr(out.rfind('/') + 1);
    std::vector<std::string> argv = {mxtest::BinPath("mkset"), "build", "-o", built};
    if (volume_size) {
      argv.push_back("--volume-size");
      argv.push_back(std::to_string(volume_size));
    }
    argv.push_back(from);
    const ProcessResult b = mxtest::Run(argv);
    ASSERT_EQ(b.status, 0) << b.err;
    MakeDirs(out.substr(0, out.rfind('/')));
    for (const std::string& name : Entries(aside)) {
      const std::string to = out.substr(0, out.rfind('/')) + "/" + name;
      ASSERT_EQ(std::rename((aside + "/" + name).c_str(), to.c_str()), 0) << to;
    }
  }

  // A console run of `program` with the library path unset (so that it relaunches itself).
  ProcessOptions Options(const std::string& program, std::vector<std::string> args = {}) const {
    ProcessOptions o;
    o.path = program;
    o.argv = {program, "-rsp1"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = root_;
    o.set["TMP"] = tmp_;
    o.set["MXN_LOG"] = log_;
    o.unset = {"TEMP", "LD_LIBRARY_PATH", "MXSETUP_CALLER_DIR_FD", "SUDO_UID"};
    o.stdin_bytes = std::string();
    return o;
  }

  std::string Log() const { return Exists(log_) ? ReadFile(log_) : ""; }
  void ClearLog() const { std::remove(log_.c_str()); }

  // The planted library, built with the system's compiler ("" on failure, the test failed).
  std::string PlantedLibrary() const {
    const std::string dir = root_ + "/planted";
    MakeDirs(dir);
    WriteFile(dir + "/planted.c", kPlantedSource);
    const ProcessResult cc = mxtest::Run(
        {"/bin/sh", "-c", "cc -shared -fPIC -o " + dir + "/lib.so " + dir + "/planted.c"});
    EXPECT_EQ(cc.status, 0) << cc.err;
    return cc.status == 0 ? ReadFile(dir + "/lib.so") : "";
  }

  // A run that must have been refused with exactly `message`, before anything was loaded from
  // the set's directory, staged or run.
  void ExpectRefused(const ProcessOptions& o, const std::string& message, const std::string& what) {
    ClearLog();
    const std::string marker = logs_ + "/marker";
    std::remove(marker.c_str());
    ProcessOptions run = o;
    run.set["MXN_MARKER"] = marker;
    const ProcessResult r = RunProcess(run);
    EXPECT_TRUE(r.exited) << what;
    EXPECT_EQ(r.status, 255) << what;
    EXPECT_EQ(r.err, message) << what;
    EXPECT_FALSE(Exists(marker)) << what << ": a library of the set's directory was loaded";
    EXPECT_EQ(Log(), "") << what << ": the setup program ran";
    EXPECT_EQ(Entries(tmp_), std::vector<std::string>()) << what;
  }

  // A run that must have staged and run the setup program, leaving nothing behind.
  void ExpectRun(const ProcessOptions& o, const std::string& what) {
    ClearLog();
    const ProcessResult r = RunProcess(o);
    EXPECT_TRUE(r.exited) << what;
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(Log().compare(0, 4, "ran\n"), 0) << what << ": " << Log();
    EXPECT_EQ(Entries(tmp_), std::vector<std::string>()) << what;
  }

  static std::string DirMessage(const std::string& program, const std::string& dir) {
    return program + ": the directory " + dir +
           " can be written by other users; move the set into a directory of your own\n";
  }
  static std::string FileMessage(const std::string& program, const std::string& file) {
    return program + ": the file " + file +
           " can be written by other users; move the set into a directory of your own\n";
  }
  static std::string UnsafeTmpMessage(const std::string& program, const std::string& dir) {
    return program + ": the temporary directory " + dir +
           " is not safe: other users can replace what is made there; set TMP to a directory of "
           "your own\n";
  }

  TempDir t_{TempDir::kEveryone};
  std::string root_, prog_, box_, tmp_, logs_, log_;
};

TEST_F(NeighbourE2E, ASetInADirectoryOthersCanWriteIsNotRun) {
  // The neighbour's library beside the set, under a name that libX11's own dependencies ask for:
  // the relaunch, standing in the program directory with "." first on the library path, would
  // load it as root.
  const std::string library = PlantedLibrary();
  ASSERT_FALSE(library.empty());
  struct Shared {
    const char* how;
    void (*make)(const std::string& dir);
  } ways[] = {
      {"sticky and open to all, like /tmp",
       [](const std::string& d) { ASSERT_EQ(chmod(d.c_str(), 01777), 0); }},
      {"group-writable for a group of many",
       [](const std::string& d) {
         ASSERT_EQ(chown(d.c_str(), 0, kStaff), 0);
         ASSERT_EQ(chmod(d.c_str(), 0775), 0);
       }},
      {"an ACL granting the neighbour write",
       [](const std::string& d) {
         ASSERT_EQ(mxtest::Run({"/usr/bin/setfacl", "-m", "u:65534:rwx", d}).status, 0);
       }},
  };
  for (const Shared& way : ways) {
    for (const std::string& dir : {prog_, box_}) {
      way.make(dir);
      WriteFile(dir + "/libXau.so.6", library, 0755);
      const std::string program = dir + "/setup";
      const std::string what = std::string(way.how) + ": " + program;
      ExpectRefused(Options(program), DirMessage(program, dir), what);
      if (dir == box_) {
        const std::string out = root_ + "/out";
        MakeDirs(out);
        ExpectRefused(Options(program, {"-extract", out}), DirMessage(program, dir),
                      what + " -extract");
        EXPECT_EQ(Entries(out), std::vector<std::string>()) << what;
      }
      // Back to a directory of root's own.
      ASSERT_EQ(mxtest::Run({"/usr/bin/setfacl", "-b", dir}).status, 0);
      ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
      ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
      std::remove((dir + "/libXau.so.6").c_str());
    }
  }
}

TEST_F(NeighbourE2E, ASetFileOthersCanWriteIsNotRun) {
  // The directory is root's own, but one of the set's files can be changed by the neighbour, or is
  // the neighbour's: an installer archive added beside the loose set (staging unpacks every f0_),
  // a patch list, an installation script, the program itself, a volume of the container.
  // Volumes a little larger than the program: its copy inside the container needs a second.
  struct stat program {};
  ASSERT_EQ(stat(mxtest::BinPath("setup").c_str(), &program), 0);
  WriteContainer(root_ + "/vol/setup", prog_, static_cast<uint64_t>(program.st_size) + 8192);
  ASSERT_TRUE(Exists(root_ + "/vol/setup-001.bin"));
  ASSERT_EQ(chmod((root_ + "/vol").c_str(), 0755), 0);
  struct Case {
    std::string program;
    std::string file;
    uid_t owner;
    mode_t mode;
  } cases[] = {
      {prog_ + "/setup", prog_ + "/f0_999", kNobody, 0644},
      {prog_ + "/setup", prog_ + "/f0_setup.zip", 0, 0666},
      {prog_ + "/setup", prog_ + "/patch.inf", 0, 0646},
      {prog_ + "/setup", prog_ + "/setup.ins", kNobody, 0600},
      {prog_ + "/setup", prog_ + "/f_0001", 0, 0666},
      {prog_ + "/setup", prog_ + "/setup", 0, 0777},
      {box_ + "/setup", box_ + "/setup", 0, 0757},
      {root_ + "/vol/setup-000.bin", root_ + "/vol/setup-001.bin", kNobody, 0644},
  };
  for (const Case& c : cases) {
    const bool existed = Exists(c.file);
    struct stat before {};
    if (existed) {
      ASSERT_EQ(stat(c.file.c_str(), &before), 0);
    }
    if (!existed) WriteFile(c.file, "planted");
    ASSERT_EQ(chown(c.file.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(c.file.c_str(), c.mode), 0);
    ExpectRefused(Options(c.program), FileMessage(c.program, c.file), c.file);
    if (existed) {
      ASSERT_EQ(chown(c.file.c_str(), before.st_uid, before.st_gid), 0);
      ASSERT_EQ(chmod(c.file.c_str(), before.st_mode & 07777), 0);
    } else {
      std::remove(c.file.c_str());
    }
  }
  // Put back as they were, the sets run.
  for (const std::string& program : {prog_ + "/setup", box_ + "/setup", root_ + "/vol/setup-000.bin"}) {
    ExpectRun(Options(program), program);
  }
}

TEST_F(NeighbourE2E, SetsOfOnesOwnKeepWorking) {
  // sudo from the user's own download directory: the directory and the set are the user's.
  const std::string home = root_ + "/home";
  const std::string downloads = home + "/Downloads";
  MakeDirs(downloads);
  WriteLooseSet(downloads);
  WriteContainer(downloads + "/big", downloads);
  ASSERT_EQ(mxtest::Run({"/bin/chown", "-R", "65534:65534", home}).status, 0);
  for (const std::string& program : {downloads + "/setup", downloads + "/big"}) {
    ProcessOptions o = Options(program);
    o.set["SUDO_UID"] = "65534";
    ExpectRun(o, "sudo " + program);
    // The user alone, and root without sudo: the directory's owner could replace the set anyway.
    o.before_exec = DropToNobody;
    ExpectRun(o, "as its owner " + program);
    o.before_exec = nullptr;
    o.set.erase("SUDO_UID");
    ExpectRun(o, "root " + program);
  }

  // Root running a root-owned copy in another user's home directory.
  const std::string copy = home + "/rootcopy";
  MakeDirs(copy);
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  WriteLooseSet(copy);
  ExpectRun(Options(copy + "/setup"), "root's copy in a home directory");

  // A directory its group may write, where the group is root's own private group.
  ASSERT_EQ(chmod(prog_.c_str(), 0775), 0);
  ExpectRun(Options(prog_ + "/setup"), "group-writable by root's private group");
  ASSERT_EQ(chmod(prog_.c_str(), 0755), 0);

  // A set started through a symlink in a directory of root's.
  const std::string links = root_ + "/links";
  MakeDirs(links);
  ASSERT_EQ(chmod(links.c_str(), 0755), 0);
  ASSERT_EQ(symlink((box_ + "/setup").c_str(), (links + "/setup").c_str()), 0);
  ExpectRun(Options(links + "/setup"), "through a symlink");

  // A set on a read-only mount whose modes say that everyone may write: nobody can.
  const std::string cd = root_ + "/cdrom";
  MakeDirs(cd);
  WriteLooseSet(cd);
  WriteContainer(cd + "/big", cd);
  ASSERT_EQ(mxtest::Run({"/bin/chmod", "-R", "a+w", cd}).status, 0);
  for (const std::string& program : {cd + "/setup", cd + "/big"}) {
    ProcessOptions o = Options(program);
    o.before_exec = ReadOnlyMountOf;
    o.before_exec_arg = const_cast<char*>(cd.c_str());
    ExpectRun(o, "read-only " + program);
    // The same set, written to by all, when the mount is not read-only.
    ExpectRefused(Options(program), DirMessage(program, cd), "writable " + program);
  }
}

TEST_F(NeighbourE2E, ATemporaryDirectoryOthersCanRearrangeIsRefused) {
  // TMP kept through sudo -E or su: writable by all without the sticky bit, or the neighbour's
  // own directory in the sticky /tmp. The neighbour could rename the staging directory away as it
  // appears and put its own there, with a setup program of its choice.
  const std::string open = root_ + "/open";
  const std::string theirs = root_ + "/sticky/theirs";
  MakeDirs(open + "/below");
  MakeDirs(theirs);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod((root_ + "/sticky").c_str(), 01777), 0);
  ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);
  for (const std::string& program : {prog_ + "/setup", box_ + "/setup"}) {
    for (const std::string& dir : {open, open + "/below", theirs}) {
      ProcessOptions o = Options(program);
      o.set["TMP"] = dir;
      ExpectRefused(o, UnsafeTmpMessage(program, dir), program + " in " + dir);
      EXPECT_EQ(Entries(open), std::vector<std::string>{"below"});
      EXPECT_EQ(Entries(open + "/below"), std::vector<std::string>());
      EXPECT_EQ(Entries(theirs), std::vector<std::string>());
    }
    // The neighbour's directory is theirs to use through sudo.
    ProcessOptions o = Options(program);
    o.set["TMP"] = theirs;
    o.set["SUDO_UID"] = "65534";
    ClearLog();
    const ProcessResult r = RunProcess(o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Entries(theirs), std::vector<std::string>());
  }
}

// In the child: the neighbour takes every numbered staging name in the directory arg.
void TakeEveryName(void* arg) {
  DropToNobody(nullptr);
  const std::string dir = static_cast<const char*>(arg);
  for (unsigned n = 1; n <= 17575; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/mx%03u.tmp", n);
    const int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) _exit(1);
    close(fd);
  }
}

// True when text is "mx", at least twelve digits and ".tmp".
bool IsNameOfChance(const std::string& name) {
  if (name.size() < 2 + 12 + 4 || name.compare(0, 2, "mx") != 0 ||
      name.compare(name.size() - 4, 4, ".tmp") != 0) {
    return false;
  }
  return name.find_first_not_of("0123456789", 2) == name.size() - 4;
}

TEST_F(NeighbourE2E, EveryStagingNameTakenByTheNeighbourBlocksNoInstall) {
  ProcessOptions take;
  take.path = "/bin/true";
  take.argv = {"/bin/true"};
  take.before_exec = TakeEveryName;
  take.before_exec_arg = const_cast<char*>(tmp_.c_str());
  ASSERT_EQ(RunProcess(take).status, 0);
  const size_t taken = Entries(tmp_).size();
  ASSERT_EQ(taken, 17575u);
  std::vector<std::string> names;
  for (const std::string& program : {prog_ + "/setup", box_ + "/setup"}) {
    for (int round = 0; round < 2; ++round) {
      ClearLog();
      const ProcessResult r = RunProcess(Options(program));
      EXPECT_EQ(r.status, 0) << program << ": " << r.err;
      const std::string log = Log();
      const size_t at = log.find("stage=" + tmp_ + "/");
      ASSERT_NE(at, std::string::npos) << log;
      const size_t from = at + 6 + tmp_.size() + 1;
      const std::string name = log.substr(from, log.find('\n', from) - from);
      EXPECT_TRUE(IsNameOfChance(name)) << name;
      for (const std::string& earlier : names) EXPECT_NE(name, earlier);
      names.push_back(name);
      EXPECT_EQ(Entries(tmp_).size(), taken) << program << ": the staging directory stayed";
    }
  }

  // An interrupted run removes a staging directory of such a name too. A second installer
  // archive repeats a member of the first, so the engine asks whether to replace it and staging
  // waits for the answer with the directory made.
  mxtest::ZipArchive again;
  again.Add("setup", "another setup");
  WriteFile(prog_ + "/f0_wait.zip", mxtest::BuildZip(again));
  int answer[2];
  ASSERT_EQ(pipe(answer), 0);
  const std::string err = root_ + "/stderr";
  const std::string program = prog_ + "/setup";
  const std::string tmp_entry = "TMP=" + tmp_;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(answer[0], 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(124);
    close(answer[1]);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    unsetenv("LD_LIBRARY_PATH");
    unsetenv("SUDO_UID");
    setenv("TMP", tmp_.c_str(), 1);
    setenv("MXN_LOG", log_.c_str(), 1);
    execl(program.c_str(), program.c_str(), "-rsp1", static_cast<char*>(nullptr));
    _exit(125);
  }
  close(answer[0]);
  bool asked = false;
  for (int i = 0; i < 1000 && !asked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    asked = Exists(err) && ReadFile(err).find("replace setup? ") != std::string::npos;
  }
  EXPECT_TRUE(asked) << (Exists(err) ? ReadFile(err) : "");
  EXPECT_EQ(Entries(tmp_).size(), taken + 1);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(answer[1]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(Entries(tmp_).size(), taken) << "the interrupted run's directory stayed";
}

TEST_F(NeighbourE2E, TheUmaskNeverMakesTheStagingDirectoryUnusable) {
  // The neighbour's own run (so that the umask is not overruled by root's rights), with a umask
  // that takes every right, or the owner's read and search rights.
  for (mode_t mask : {mode_t{0777}, mode_t{0500}, mode_t{0077}}) {
    for (const std::string& program : {prog_ + "/setup", box_ + "/setup"}) {
      const std::string what = program + " umask " + std::to_string(mask);
      ProcessOptions o = Options(program);
      o.before_exec = DropToNobodyWithUmask;
      o.before_exec_arg = &mask;
      WriteFile(log_, "", 0666);
      const ProcessResult r = RunProcess(o);
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
      EXPECT_NE(Log().find("\nmodes=700 644 644 \n"), std::string::npos) << what << ": " << Log();
      EXPECT_EQ(Entries(tmp_), std::vector<std::string>()) << what;
    }
  }
}

TEST_F(NeighbourE2E, ARelativeTmpThatCannotBeMadeAbsoluteIsRefused) {
  // The caller stands in a directory whose name is longer than a path buffer, with TMP relative:
  // the staging directory could not be named absolutely, and the setup program would be looked
  // for relative to the program directory, where the neighbour has put one.
  std::string caller = root_;
  while (caller.size() <= 1100) {
    caller += "/" + std::string(200, 'c');
    MakeDirs(caller);
  }
  MakeDirs(prog_ + "/mx001.tmp");
  const std::string marker = logs_ + "/planted-setup-ran";
  WriteFile(prog_ + "/mx001.tmp/setup", "#!/bin/sh\necho ran > " + marker + "\n", 0755);
  for (const std::string& program : {prog_ + "/setup", box_ + "/setup"}) {
    for (const std::string& tmp : {std::string(), std::string("sub")}) {
      if (!tmp.empty()) MakeDirs(caller + "/" + tmp);
      ProcessOptions o = Options(program);
      o.cwd = caller;
      o.set["TMP"] = tmp;
      const ProcessResult r = RunProcess(o);
      const std::string what = program + " TMP=" + tmp;
      EXPECT_EQ(r.status, 255) << what;
      EXPECT_EQ(r.err, program + ": could not create temporary directory (" +
                           (tmp.empty() ? "" : tmp + "/") + "mx001.tmp)\n")
          << what;
      EXPECT_FALSE(Exists(marker)) << what << ": a relative setup program ran";
      EXPECT_EQ(Entries(caller + "/" + tmp), std::vector<std::string>()) << what;
    }
    mxtest::RemoveTree(caller + "/sub");
  }
}

TEST_F(NeighbourE2E, AFileSystemThatInventsOwnershipIsRefusedCleanly) {
  // The neighbour's TMP on such a file system, used through sudo: the directory root makes there
  // shows the neighbour as its owner, so no one can keep the neighbour out of it. In a child with
  // a mount namespace of its own, which serves the file system from a second child and runs the
  // set; what the run wrote comes back through a file.
  const std::string tmp = root_ + "/stick";
  const std::string report = root_ + "/report";
  MakeDirs(tmp);
  for (const std::string& program : {prog_ + "/setup", box_ + "/setup"}) {
    std::remove(report.c_str());
    ClearLog();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        _exit(10);
      }
      const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
      if (fd < 0) _exit(11);
      const std::string options = "fd=" + std::to_string(fd) +
                                  ",rootmode=40755,user_id=0,group_id=0,allow_other";
      if (mount("mxowner", tmp.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        _exit(12);
      }
      const pid_t server = fork();
      if (server < 0) _exit(13);
      if (server == 0) owner_inventing_fs::Serve(fd);
      close(fd);
      struct stat st;
      if (stat(tmp.c_str(), &st) != 0 || st.st_uid != 65534) _exit(14);
      ProcessOptions o = Options(program);
      o.set["TMP"] = tmp;
      o.set["SUDO_UID"] = "65534";
      const ProcessResult r = RunProcess(o);
      // Whatever the run made must be gone from the file system.
      const bool left = lstat((tmp + "/mx001.tmp").c_str(), &st) == 0;
      umount2(tmp.c_str(), MNT_DETACH);
      int ignored;
      waitpid(server, &ignored, 0);
      WriteFile(report, std::to_string(r.exited ? r.status : -1) + "\n" + (left ? "left" : "gone") +
                            "\n" + r.err);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "10-14: the file system could not be set up";
    EXPECT_EQ(ReadFile(report),
              "255\ngone\n" + program + ": the file system of the temporary directory " + tmp +
                  " does not keep the owner of what this program makes; set TMP to a directory "
                  "on a local file system\n")
        << program;
    EXPECT_EQ(Log(), "") << program << ": the setup program ran";
  }
}

}  // namespace
