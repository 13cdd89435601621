#include "context/who_can_write.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "context/context.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using mxtest::MakeDirs;
using mxtest::TempDir;
using mxtest::WriteFile;

// The unprivileged neighbour, and groups of this machine that are no one's private group: staff
// has no member of its name, and nogroup is not named after nobody.
constexpr uid_t kNobody = 65534;
constexpr gid_t kStaff = 50;
constexpr gid_t kNogroup = 65534;

// Runs as root (CI does): the files below get their owners and groups for real. The program
// directory is the scratch itself, owned by root, so the trusted users are root and whoever
// SUDO_UID names.
class WhoCanWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "these cases give files to other users";
    MX_ResetContext();
    const char* sudo = std::getenv("SUDO_UID");
    saved_sudo_ = sudo ? std::optional<std::string>(sudo) : std::nullopt;
    unsetenv("SUDO_UID");
    root_ = mxtest::Physical(t_.path());
    std::snprintf(gszProgramDir, sizeof gszProgramDir, "%s", root_.c_str());
    std::snprintf(gszProgramPath, sizeof gszProgramPath, "%s/setup", root_.c_str());
    ResetTrustedUsers();
  }
  void TearDown() override {
    if (saved_sudo_) setenv("SUDO_UID", saved_sudo_->c_str(), 1); else unsetenv("SUDO_UID");
    ResetTrustedUsers();
    MX_ResetContext();
  }
  static void Sudo(const char* uid) {
    if (uid) setenv("SUDO_UID", uid, 1); else unsetenv("SUDO_UID");
    ResetTrustedUsers();
  }
  // A file or directory at root/name with the given owner, group and mode.
  std::string Make(const std::string& name, bool dir, uid_t uid, gid_t gid, mode_t mode) {
    const std::string path = root_ + "/" + name;
    if (dir) MakeDirs(path); else WriteFile(path, "x");
    EXPECT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  static void Acl(const std::string& entry, const std::string& path) {
    const mxtest::ProcessResult r = mxtest::Run({"/usr/bin/setfacl", "-m", entry, path});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  TempDir t_;
  std::string root_;
  std::optional<std::string> saved_sudo_;
};

TEST_F(WhoCanWriteTest, OwnerModesGroupsAndSudo) {
  struct Case {
    const char* what;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    const char* sudo;  // SUDO_UID, or null
    bool others;
  } cases[] = {
      {"root's, read-only for the rest", 0, 0, 0644, nullptr, false},
      {"others may write", 0, 0, 0666, nullptr, true},
      {"root's private group may write", 0, 0, 0664, nullptr, false},
      {"a group with other members in mind", 0, kStaff, 0664, nullptr, true},
      {"a group named after no trusted user", 0, kNogroup, 0664, "65534", true},
      {"a neighbour's, read-only", kNobody, kNobody, 0644, nullptr, true},
      {"the sudo user's own", kNobody, kNobody, 0644, "65534", false},
      {"the sudo user's, but others may write", kNobody, kNobody, 0646, "65534", true},
      {"a SUDO_UID that is no number", kNobody, kNobody, 0644, "65534x", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool dir : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (dir ? " (directory)" : " (file)"));
      const std::string path = Make("p" + std::to_string(++n), dir, c.uid, c.gid, c.mode);
      Sudo(c.sudo);
      EXPECT_EQ(OthersCanWrite(path.c_str()), c.others);
    }
  }
  Sudo(nullptr);
  // A link is judged by what it leads to.
  ASSERT_EQ(symlink((root_ + "/p3").c_str(), (root_ + "/link").c_str()), 0);
  EXPECT_TRUE(OthersCanWrite((root_ + "/link").c_str()));
  EXPECT_FALSE(OthersCanWrite((root_ + "/missing").c_str()));
}

TEST_F(WhoCanWriteTest, AnAclCanGrantWhatTheModesHide) {
  struct Case {
    const char* acl;
    const char* mask;  // a mask entry set afterwards, or null
    bool others;
  } cases[] = {
      {"u:65534:rw", nullptr, true},
      {"u:65534:rw", "m::r", false},  // the mask takes the write right away
      {"u:65534:r", nullptr, false},
      {"u:0:rw", nullptr, false},
      {"g:staff:rw", nullptr, true},
      {"g:root:rw", nullptr, false},
      {"o::rw", nullptr, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool dir : {false, true}) {
      SCOPED_TRACE(std::string(c.acl) + (c.mask ? std::string(" ") + c.mask : "") +
                   (dir ? " (directory)" : " (file)"));
      const std::string path = Make("a" + std::to_string(++n), dir, 0, 0, 0644);
      Acl(c.acl, path);
      if (c.mask) Acl(c.mask, path);
      EXPECT_EQ(OthersCanWrite(path.c_str()), c.others);
    }
  }
}

TEST_F(WhoCanWriteTest, NothingOnAReadOnlyMountCountsAsWritable) {
  // In a child with a mount namespace of its own: a tmpfs that every user may write, then the
  // same file system remounted read-only.
  const std::string mnt = Make("mnt", true, 0, 0, 0755);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k,mode=0777") != 0) {
      _exit(10);
    }
    const std::string file = mnt + "/f";
    FILE* f = std::fopen(file.c_str(), "w");
    if (!f || std::fclose(f) != 0 || chmod(file.c_str(), 0666) != 0) _exit(11);
    if (!OthersCanWrite(mnt.c_str()) || !OthersCanWrite(file.c_str())) _exit(12);
    if (mount("none", mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) _exit(13);
    if (OthersCanWrite(mnt.c_str()) || OthersCanWrite(file.c_str())) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no mount; 12: writable not seen; 14: read-only not seen";
}

TEST_F(WhoCanWriteTest, TheWayDownToATemporaryDirectory) {
  const std::string safe = Make("safe", true, 0, 0, 0755);
  const std::string sticky = Make("sticky", true, 0, 0, 01777);
  const std::string open = Make("open", true, 0, 0, 0777);
  Make("open/sub", true, 0, 0, 0755);
  Make("sticky/mine", true, 0, 0, 0755);
  Make("sticky/theirs", true, kNobody, kNobody, 0755);
  Make("sticky/theirs/deeper", true, 0, 0, 0755);
  Make("safe/file", false, 0, 0, 0644);
  Make("safe/group", true, 0, kStaff, 0775);
  // Links: one of root's and one of the neighbour's in the sticky directory, and one in a safe
  // directory that leads into the open one.
  ASSERT_EQ(symlink(safe.c_str(), (sticky + "/rootlink").c_str()), 0);
  ASSERT_EQ(symlink(safe.c_str(), (sticky + "/theirlink").c_str()), 0);
  ASSERT_EQ(lchown((sticky + "/theirlink").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(symlink("../open", (safe + "/intoopen").c_str()), 0);
  ASSERT_EQ(symlink("../sticky/mine", (safe + "/tomine").c_str()), 0);

  struct Case {
    std::string dir;
    const char* sudo;
    TempPathVerdict verdict;
  } cases[] = {
      {"/", nullptr, kTempPathSafe},
      {safe, nullptr, kTempPathSafe},
      {sticky, nullptr, kTempPathSafe},  // what is made there is the run's own
      {sticky + "/mine", nullptr, kTempPathSafe},
      {open, nullptr, kTempPathUnsafe},
      {open + "/sub", nullptr, kTempPathUnsafe},  // anyone may rename sub away
      {sticky + "/theirs", nullptr, kTempPathUnsafe},
      {sticky + "/theirs/deeper", nullptr, kTempPathUnsafe},
      {sticky + "/theirs/deeper", "65534", kTempPathSafe},
      {safe + "/group", nullptr, kTempPathUnsafe},
      {sticky + "/rootlink", nullptr, kTempPathSafe},
      {sticky + "/theirlink", nullptr, kTempPathUnsafe},  // the neighbour may point it elsewhere
      {safe + "/intoopen", nullptr, kTempPathUnsafe},
      {safe + "/tomine", nullptr, kTempPathSafe},
      {safe + "/../sticky//./mine/", nullptr, kTempPathSafe},
      {safe + "/missing", nullptr, kTempPathIncomplete},
      {safe + "/file", nullptr, kTempPathIncomplete},
      {"relative", nullptr, kTempPathIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + (c.sudo ? " SUDO_UID=" + std::string(c.sudo) : ""));
    Sudo(c.sudo);
    EXPECT_EQ(CheckTempPath(c.dir.c_str()), c.verdict);
  }
}

}  // namespace
