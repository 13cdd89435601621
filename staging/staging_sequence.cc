#include "staging/staging_sequence.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "context/context.h"
#include "progress/event_queue.h"
#include "container/arch_directory.h"
#include "container/regular_file.h"
#include "patch/patch_handling.h"
#include "progress/progress_window.h"
#include "staging/temp_dir.h"
#include "staging/unpack.h"

unsigned char bPatchFound = 0;

namespace {

StagingStatfsFn gpStatfs = nullptr;  // null: the system's statfs

// Headroom beyond the installer's own bytes for what the setup program writes beside them while
// it runs; the container form asks for more.
constexpr uint32_t kReserveContainer = 8192000;
constexpr uint32_t kReserveLoose = 512000;

// The staged programs that must be runnable, in the order their paths are built in
// gszSetupBinary: the last one leaves it naming the program the driver runs.
const char* const kExecutables[] = {"setup.bin", "vtpatchlevel.sh", "vtrev", "setup"};

[[noreturn]] void StagingFatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
void StagingFatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::exit(-1);
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Compares the KiB that staging needs with what the file system of gszTempDir offers to
// unprivileged users; ends the process when it is less.
void CheckFreeSpace() {
  nMinTempSize >>= 10;
  struct statfs fs {};
  const int rc = gpStatfs ? gpStatfs(gszTempDir, &fs) : statfs(gszTempDir, &fs);
  if (rc != 0 || fs.f_bsize <= 0) {
    // Some file systems cannot report their space; the unpacking itself will then show whether
    // it fits, so a warning is enough.
    std::fprintf(stderr, "%s: cannot determine the free space of the temporary directory (%s)\n",
                 gpProgramName, gszTempDir);
    return;
  }
  const uint64_t free_kib =
      StagingFreeKiB(static_cast<uint64_t>(fs.f_bsize), static_cast<uint64_t>(fs.f_bavail));
  if (free_kib < nMinTempSize) {
    StagingFatal("%s: The temporary directory is full. (%s)\n", gpProgramName, gszTempDir);
  }
}

// The container module copies a member into the staging directory under a path of at most
// MX_ARCH_NAME_BUF - 1 characters: the directory, a separator and the member's name. Staging
// copies the installer archives and the patch list; true when the staging directory `stage`
// leaves room for each of them.
bool ContainerCopiesFit(ArchDirectory* dir, const char* stage) {
  size_t length = std::strlen(stage);
  if (stage[0] != '/') {
    // A relative name is made absolute (below the current directory) before anything is copied.
    char cwd[MX_PATH_BUF];
    if (!getcwd(cwd, sizeof cwd)) return false;
    length += std::strlen(cwd) + 1;
  }
  ArchEntry** entries = ArchDirectory_GetRawList(dir);
  for (uint32_t i = 0; i < ArchDirectory_GetCount(dir); ++i) {
    const char* name = entries[i]->pName;
    if (std::strncmp(name, "f0_", 3) != 0 && strcasecmp(name, "patch.inf") != 0) continue;
    if (length + 1 + std::strlen(name) >= MX_ARCH_NAME_BUF) return false;
  }
  return true;
}

// Whether staging can use the staging directory `stage`; arg is the open container record, or
// null in the loose-file form.
bool StagingDirUsable(const char* stage, void* arg) {
  ArchDirectory* dir = static_cast<ArchDirectory*>(arg);
  return dir == nullptr || ContainerCopiesFit(dir, stage);
}

// Opens `name` in the staging directory (current) as a new file of our own for writing: whatever
// an archive left at that name (a file, or a link pointing anywhere) goes first, and the new file
// is never reached through a link. Null when it cannot be made.
FILE* CreateOwnFile(const char* name) {
  unlink(name);
  const int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  // The setup program reads it whatever umask the caller had.
  fchmod(fd, 0644);
  FILE* f = fdopen(fd, "w+");
  if (!f) close(fd);
  return f;
}

// chmod 0700 of a staged program, through the file itself: a link of that name (an archive may
// carry one) or anything but a regular file is left alone.
void MakeOwnerExecutable(const char* name) {
  // A failure is ignored, as a failed chmod always was: the run then fails at the start of the
  // program.
  MxChmodRegularFile(name, 0700);
}

// Ends the run: the file `name` that staging writes could not be written whole into the staging
// directory, for the reason `error` (an errno value; 0 gives a generic one).
[[noreturn]] void WriteFailed(const char* name, int error) {
  std::fflush(stdout);
  StagingFatal("%s: could not write %s into the temporary directory (%s): %s\n", gpProgramName,
               name, gszTempDir, std::strerror(error != 0 ? error : EIO));
}

// Writes `text` as the new file `name` of the staging directory; ends the run when the file
// cannot be created, written whole or closed (a write that stdio holds back fails at the close).
void WriteSettingsFile(const char* name, const std::string& text) {
  FILE* f = CreateOwnFile(name);
  if (!f) WriteFailed(name, errno);
  errno = 0;
  const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size() &&
                     std::fflush(f) == 0;
  const int write_error = errno;
  errno = 0;
  const bool closed = std::fclose(f) == 0;
  if (!wrote) WriteFailed(name, write_error);
  if (!closed) WriteFailed(name, errno);
}

void WriteSetupIni(ArchDirectory* dir) {
  std::string text = "[source]\n";
  if (dir) {
    text += std::string("path=") + gszProgramPath + "\n";
    text += "big=1\n";
    text += "offset=" + std::to_string(nSetupSize) + "\n";
  } else {
    text += std::string("path=") + gszProgramDir + "\n";
  }
  WriteSettingsFile("setup.ini", text);
}

void WriteNexorc() {
  std::string text = "[bootstrap]\n";
  text += "NEXO_TYPES = appbase.rdb\n";
  // The setup program's reader takes the last line without a line end.
  text += bPatchFound ? "NEXO_SERVICES = appbase.rdb" : "NEXO_SERVICES = setup_services.rdb";
  WriteSettingsFile("nexorc", text);
}

// Makes each file count in whole blocks of the staging directory's file system in the
// free-space check: a file of one byte takes a block there.
void CountSpaceInBlocks() {
  struct statfs fs {};
  const int rc = gpStatfs ? gpStatfs(gszTempDir, &fs) : statfs(gszTempDir, &fs);
  if (rc == 0 && fs.f_frsize > 0 && fs.f_frsize <= (1 << 24)) {
    gnSpaceBlockSize = static_cast<uint32_t>(fs.f_frsize);
  }
}

}  // namespace

uint64_t StagingFreeKiB(uint64_t block_size, uint64_t blocks_available) {
  if (block_size == 0) return 0;
  if (block_size < 1024) return blocks_available / (1024 / block_size);
  if (block_size == 1024) return blocks_available;
  return (block_size >> 10) * blocks_available;
}

void SetStagingStatfsForTest(StagingStatfsFn fn) { gpStatfs = fn; }

void MX_ResetStaging() {
  bPatchFound = 0;
  ReleaseStagingDir();
  gpStatfs = nullptr;
}

int InstallSetupFile(ArchDirectory* dir) {
  MakeStagingDir(StagingDirUsable, dir);

  CountSpaceInBlocks();
  if (dir) {
    UnpackBIG2Temp(dir, true);
    nMinTempSize += kReserveContainer;
  } else {
    Unpack2Temp(true);
    nMinTempSize += kReserveLoose;
  }
  MakeAllSymLinks();

  if (!HandlePatch(dir, &bPatchFound, true) && bPatchFound) std::exit(-1);
  CheckFreeSpace();

  if (dir) {
    UnpackBIG2Temp(dir, false);
  } else {
    Unpack2Temp(false);
  }
  if (!HandlePatch(dir, &bPatchFound, false)) std::exit(-1);
  DrawProgress(100);

  WriteSetupIni(dir);
  WriteNexorc();
  for (const char* name : kExecutables) {
    const int n = std::snprintf(gszSetupBinary, sizeof gszSetupBinary, "%s/%s", gszTempDir, name);
    if (n > 0 && static_cast<size_t>(n) < sizeof gszSetupBinary) MakeOwnerExecutable(name);
  }
  MakeAllSymLinks();

  RestoreCallerUmask();
  SendEvent(EV_STAGED);
  return 0;
}
