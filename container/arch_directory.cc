#include "container/arch_directory.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "container/regular_file.h"

#include "container/marker.h"

unsigned char m_bNoJunk = 0;

namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

[[noreturn]] void ArchFatal(const char* message) {
  fputs(message, stderr);
  fflush(stderr);
  exit(-1);
}

// Little-endian 32-bit field; false at the end of the file.
bool ReadU32(FILE* f, uint32_t* value) {
  unsigned char b[4];
  if (fread(b, 1, 4, f) != 4) return false;
  *value = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
  return true;
}

// A member name is written as a file in the target directory: it must name a file there and
// nothing else.
bool IsPlainName(const char* name) {
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strchr(name, '/') == nullptr && strchr(name, '\\') == nullptr;
}

unsigned char AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

bool EqualIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (AsciiLower((unsigned char)*a) != AsciiLower((unsigned char)*b)) return false;
    if (*a == '\0') return true;
  }
}

// Appends `text` to the NUL-terminated `buf` of MX_ARCH_NAME_BUF bytes; false when it does not fit.
bool Append(char* buf, const char* text) {
  size_t used = strlen(buf);
  size_t len = strlen(text);
  if (used + len >= MX_ARCH_NAME_BUF) return false;
  memcpy(buf + used, text, len + 1);
  return true;
}

// Names lower-cased in ASCII hash alike, so that one probe sequence finds a name whatever the
// letter case of the query (FNV-1a over the lowered bytes).
uint32_t NameHash(const char* name) {
  uint32_t h = 2166136261u;
  for (const unsigned char* p = (const unsigned char*)name; *p; ++p) {
    h ^= AsciiLower(*p);
    h *= 16777619u;
  }
  return h;
}

}  // namespace

// Open-addressing hash table of entry numbers, at least twice as many slots as entries, so that
// a lookup costs a few probes however many members the container has.
struct ArchNameIndex {
  uint32_t nMask;    // slots - 1; the slot count is a power of two
  uint32_t* aSlots;  // entry number + 1, or 0 for an empty slot
};

namespace {

void ReleaseIndex(ArchDirectory* dir) {
  if (dir->pIndex == nullptr) return;
  free(dir->pIndex->aSlots);
  free(dir->pIndex);
  dir->pIndex = nullptr;
}

// Indexes the entries in directory order. A name that equals an earlier one (letter case
// ignored) is not indexed, so a lookup finds the first of them, as a scan in order would. When
// memory is short there is no index and lookups scan.
void BuildIndex(ArchDirectory* dir) {
  ReleaseIndex(dir);
  uint32_t slots = 16;
  while (slots < 2 * dir->nCount) slots *= 2;
  ArchNameIndex* index = (ArchNameIndex*)malloc(sizeof(ArchNameIndex));
  uint32_t* table = (uint32_t*)calloc(slots, sizeof(uint32_t));
  if (index == nullptr || table == nullptr) {
    free(index);
    free(table);
    return;
  }
  index->nMask = slots - 1;
  index->aSlots = table;
  for (uint32_t i = 0; i < dir->nCount; ++i) {
    const char* name = dir->aEntries[i]->pName;
    uint32_t slot = NameHash(name) & index->nMask;
    for (;;) {
      if (table[slot] == 0) {
        table[slot] = i + 1;
        break;
      }
      if (EqualIgnoringCase(dir->aEntries[table[slot] - 1]->pName, name)) break;  // earlier wins
      slot = (slot + 1) & index->nMask;
    }
  }
  dir->pIndex = index;
}

// The record's own duplicates are never a standard descriptor: a record that was not emptied by
// ArchDirectory_Init (all zero) holds none.
bool HoldsVolume0(const ArchDirectory* dir) { return dir->nVolume0Fd > 2; }

void ReleaseVolume0(ArchDirectory* dir) {
  if (HoldsVolume0(dir)) close(dir->nVolume0Fd);
  dir->nVolume0Fd = -1;
}

// True when `st` is the file that volume 0 is read from: the program file, which is kept (it
// may be the running program, and the container would be lost with it).
bool IsVolumeZero(ArchDirectory* dir, const struct stat& st) {
  struct stat volume;
  if (HoldsVolume0(dir)) {
    if (fstat(dir->nVolume0Fd, &volume) != 0) return false;
  } else {
    char path[MX_ARCH_NAME_BUF];
    ArchDirectory_GetArchFileName(dir, 0, path);
    if (path[0] == '\0' || stat(path, &volume) != 0) return false;
  }
  return st.st_dev == volume.st_dev && st.st_ino == volume.st_ino;
}

// Makes a member's output file new for writing. The target directory may be shared: what another
// user left at the name (a named pipe that would block the open, a file of theirs that would keep
// their ownership and rights, a link pointing out of the directory) is removed first, and the file
// is made exclusively, so that it is this run's own file and nothing else.
FILE* CreateOutput(ArchDirectory* dir, const char* path) {
  struct stat here;
  if (lstat(path, &here) == 0) {
    if (S_ISDIR(here.st_mode) || IsVolumeZero(dir, here)) return nullptr;
    // A failure shows in the exclusive open below.
    unlink(path);
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat made;
  if (fstat(fd, &made) != 0 || !S_ISREG(made.st_mode) || made.st_uid != geteuid()) {
    // Not a file that this user can keep others out of: what was made goes again.
    struct stat now;
    if (lstat(path, &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino) {
      unlink(path);
    }
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, "wb");
  if (f == nullptr) close(fd);
  return f;
}

void ReleaseEntries(ArchDirectory* dir) {
  ReleaseIndex(dir);
  for (uint32_t i = 0; i < dir->nCount && i < MX_ARCH_MAX_ENTRIES; ++i) {
    if (dir->aEntries[i] == nullptr) continue;
    free(dir->aEntries[i]->pName);
    free(dir->aEntries[i]);
    dir->aEntries[i] = nullptr;
  }
  dir->nCount = 0;
}

// Opens a volume for reading, asking the handler for another directory while it does not open.
FILE* OpenVolume(ArchDirectory* dir, uint16_t volume) {
  if (volume == 0 && HoldsVolume0(dir)) {
    // A stream of its own on the held file; it is positioned before every read.
    const int fd = fcntl(dir->nVolume0Fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "rb");
    if (f == nullptr) close(fd);
    return f;
  }
  char path[MX_ARCH_NAME_BUF];
  ArchDirectory_GetArchFileName(dir, volume, path);
  for (;;) {
    FILE* f = path[0] != '\0' ? MxOpenRegularFile(path) : nullptr;
    if (f != nullptr) return f;
    if (dir->pFindArchHdl == nullptr) return nullptr;
    const char* other = dir->pFindArchHdl(dir->szPath, path);
    if (other == nullptr) return nullptr;
    if (strlen(other) >= MX_ARCH_NAME_BUF) return nullptr;  // has no room in szPath
    memmove(dir->szPath, other, strlen(other) + 1);
    ArchDirectory_GetArchFileName(dir, volume, path);
  }
}

}  // namespace

void ArchDirectory_ResetModule() { m_bNoJunk = 0; }

void ArchDirectory_Init(ArchDirectory* dir) {
  dir->pFile = nullptr;
  dir->nFileSize = 0;
  dir->pFindArchHdl = nullptr;
  dir->cSeparator = '/';
  memset(dir->szPath, 0, sizeof dir->szPath);
  memset(dir->szName, 0, sizeof dir->szName);
  dir->nLeadWord = 0;
  dir->nDirOffset = 0;
  dir->nDataOffset = 0;
  dir->nCount = 0;
  memset(dir->aEntries, 0, sizeof dir->aEntries);
  dir->pIndex = nullptr;
  dir->nVolume0Fd = -1;
}

unsigned char ArchDirectory_FindDirOffset(FILE* file, uint32_t* offset) {
  char marker[MX_MARKER_PREFIX_LEN];
  MX_MarkerPrefix(marker);
  if (fseeko(file, 0, SEEK_SET) != 0) return 0;
  std::vector<unsigned char> block(MX_ARCH_COPY_BUF);
  // The match runs over the byte stream, so a marker or its digits may straddle two blocks.
  // "BIGFILE:" has no proper prefix that is also its suffix: on a mismatch only a fresh 'B' can
  // start the next candidate.
  size_t matched = 0;
  bool in_digits = false;
  uint64_t number = 0;
  for (;;) {
    size_t got = fread(block.data(), 1, block.size(), file);
    for (size_t i = 0; i < got; ++i) {
      unsigned char c = block[i];
      if (in_digits) {
        if (c >= '0' && c <= '9') {
          number = number * 10 + (c - '0');
          if (number > UINT32_MAX) return 0;  // no offset of a 32-bit file
          continue;
        }
        if (number == 0) return 0;
        *offset = (uint32_t)number;
        return 1;
      }
      if (c == (unsigned char)marker[matched]) {
        if (++matched == MX_MARKER_PREFIX_LEN) in_digits = true;
      } else {
        matched = (c == (unsigned char)marker[0]) ? 1 : 0;
      }
    }
    if (got < block.size()) break;
  }
  // The file ended inside the digits (or before any marker).
  if (in_digits && number != 0) {
    *offset = (uint32_t)number;
    return 1;
  }
  return 0;
}

unsigned char ArchDirectory_ReadDirectory(ArchDirectory* dir) {
  ReleaseEntries(dir);
  if (fseeko(dir->pFile, (off_t)dir->nDirOffset, SEEK_SET) != 0) return 0;
  uint32_t count = 0;
  if (!ReadU32(dir->pFile, &dir->nLeadWord) || !ReadU32(dir->pFile, &count)) return 0;
  // The record holds at most MX_ARCH_MAX_ENTRIES, and a set always has its start-up program.
  if (count == 0 || count > MX_ARCH_MAX_ENTRIES) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    ArchEntry* entry = (ArchEntry*)calloc(1, sizeof(ArchEntry));
    char* name = (char*)calloc(1, MX_ARCH_NAME_BUF);
    if (entry == nullptr || name == nullptr) {
      free(entry);
      free(name);
      ReleaseEntries(dir);
      return 0;
    }
    entry->pName = name;
    dir->aEntries[i] = entry;
    dir->nCount = i + 1;  // so that a failure below releases this entry too
    if (!ReadU32(dir->pFile, &entry->nOffset) || !ReadU32(dir->pFile, &entry->nSize)) {
      ReleaseEntries(dir);
      return 0;
    }
    size_t len = 0;
    for (;;) {
      int c = getc(dir->pFile);
      if (c == EOF) {  // the directory runs past the end of the file
        ReleaseEntries(dir);
        return 0;
      }
      if (c == 0) break;
      if (len == MX_ARCH_NAME_BUF - 1) {  // 255 bytes or more: no room for it and its NUL
        ReleaseEntries(dir);
        return 0;
      }
      name[len++] = (char)c;
    }
    name[len] = '\0';
    if (!IsPlainName(name)) {
      ReleaseEntries(dir);
      return 0;
    }
  }
  off_t end = ftello(dir->pFile);
  if (end < 0 || (uint64_t)end > UINT32_MAX) {
    ReleaseEntries(dir);
    return 0;
  }
  dir->nDataOffset = (uint32_t)end;
  BuildIndex(dir);
  return 1;
}

unsigned char ArchDirectory_SetArchFile(ArchDirectory* dir, const char* path) {
  return ArchDirectory_SetArchFileFd(dir, path, -1);
}

unsigned char ArchDirectory_SetArchFileFd(ArchDirectory* dir, const char* path, int fd) {
  dir->nFileSize = 0;
  dir->nDataOffset = 0;
  ReleaseVolume0(dir);
  // szPath and szName (and every volume path) must hold their parts of the path.
  if (strlen(path) >= MX_ARCH_NAME_BUF) return 0;
  if (fd >= 0) {
    struct stat st;
    const int held = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (held < 0) return 0;
    if (fstat(held, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(held);
      return 0;
    }
    dir->nVolume0Fd = held;
    dir->pFile = OpenVolume(dir, 0);
  } else {
    dir->pFile = MxOpenRegularFile(path);
  }
  if (dir->pFile == nullptr) {
    ReleaseVolume0(dir);
    return 0;
  }

  off_t size = -1;
  if (fseeko(dir->pFile, 0, SEEK_END) == 0) size = ftello(dir->pFile);
  uint32_t dir_offset = 0;
  unsigned char ok = 0;
  // A file beyond 32 bits has no size the record can hold.
  if (size > 0 && (uint64_t)size <= UINT32_MAX && fseeko(dir->pFile, 0, SEEK_SET) == 0 &&
      ArchDirectory_FindDirOffset(dir->pFile, &dir_offset)) {
    dir->nFileSize = (uint32_t)size;
    dir->nDirOffset = dir_offset;
    ok = ArchDirectory_ReadDirectory(dir);
  }
  // Volume count from the member that ends last; 64 bits, since the sum may pass 32.
  uint64_t volumes = 1;
  uint64_t end = 0;
  if (ok) {
    const ArchEntry* last = dir->aEntries[dir->nCount - 1];
    end = (uint64_t)last->nOffset + last->nSize + dir->nDataOffset;
    volumes = (end + dir->nFileSize - 1) / dir->nFileSize;
    if (volumes == 0) volumes = 1;
    // Volume numbers are 16 bits: a directory asking for more volumes is not a valid set.
    if (volumes > 65536) {
      ReleaseEntries(dir);
      ok = 0;
    }
  }
  fclose(dir->pFile);
  dir->pFile = nullptr;
  if (!ok) {
    ReleaseVolume0(dir);
    return 0;
  }

  memset(dir->szPath, 0, sizeof dir->szPath);
  memset(dir->szName, 0, sizeof dir->szName);
  const char* slash = strrchr(path, dir->cSeparator);
  if (slash != nullptr) {
    memcpy(dir->szPath, path, (size_t)(slash - path) + 1);
    strcpy(dir->szName, slash + 1);
  }

  uint16_t last_volume = (uint16_t)(volumes - 1);
  if (last_volume == 0) {
    m_bNoJunk = 1;
    return ok;
  }
  m_bNoJunk = 0;
  char* dash = strrchr(dir->szName, '-');
  if (dash != nullptr) memset(dash, 0, strlen(dash));
  bool missing = false;
  char volume_path[MX_ARCH_NAME_BUF];
  for (uint32_t v = 0; v <= last_volume; ++v) {
    ArchDirectory_GetArchFileName(dir, (uint16_t)v, volume_path);
    FILE* f = volume_path[0] != '\0' ? MxOpenRegularFile(volume_path) : nullptr;
    if (f == nullptr) {
      fprintf(stderr, "\nfile not found '%s'", volume_path);
      missing = true;
    } else {
      fclose(f);
    }
  }
  if (missing) {
    // On the stack: the process ends in ArchFatal, where nothing on the heap would be released.
    char message[MX_ARCH_NAME_BUF + 320];
    int n = snprintf(message, sizeof message, "%s",
                     "\n\nerror: One or more files are missing! Please ensure that all necessary "
                     "files are present.\n\n");
    // The container does not say whether it was built as one file: a file alone, shorter than
    // its members need, is most likely one that was cut short.
    if (n > 0 && (size_t)n < sizeof message &&
        ArchDirectory_IsCutShort(path, dir->nFileSize, end)) {
      snprintf(message + n, sizeof message - (size_t)n,
               "error: %s is incomplete: %llu bytes of the %llu that its directory needs; it may "
               "be an interrupted download.\n",
               path, (unsigned long long)dir->nFileSize, (unsigned long long)end);
    }
    ArchFatal(message);
  }
  return ok;
}

unsigned char ArchDirectory_IsCutShort(const char* path, uint64_t size, uint64_t need) {
  if (size == 0 || size >= need) return 0;
  uint64_t volumes = (need + size - 1) / size;
  if (volumes > 65536) volumes = 65536;  // volume numbers are 16 bits
  const char* slash = strrchr(path, '/');
  const int dir_len = slash != nullptr ? (int)(slash - path) + 1 : 0;
  const char* base = path + dir_len;
  const char* dash = strrchr(base, '-');
  const int base_len = dash != nullptr ? (int)(dash - base) : (int)strlen(base);
  for (uint64_t v = 0; v < volumes; ++v) {
    char volume[4096 + 32];
    const int n = snprintf(volume, sizeof volume, "%.*s%.*s-%03llu.bin", dir_len, path, base_len,
                           base, (unsigned long long)v);
    struct stat st;
    if (n > 0 && (size_t)n < sizeof volume && stat(volume, &st) == 0 && S_ISREG(st.st_mode)) {
      return 0;
    }
  }
  return 1;
}

void ArchDirectory_SetFindArchHdl(ArchDirectory* dir, FindArchHdl handler) {
  dir->pFindArchHdl = handler;
}

char* ArchDirectory_GetArchFileName(ArchDirectory* dir, uint16_t volume, char* out) {
  out[0] = '\0';
  bool fits = Append(out, dir->szPath);
  // An empty directory part means the current directory: a separator alone would name the root.
  size_t len = strlen(out);
  if (fits && len > 0 && out[len - 1] != dir->cSeparator) {
    char sep[2] = {dir->cSeparator, '\0'};
    fits = Append(out, sep);
  }
  fits = fits && Append(out, dir->szName);
  if (fits && !m_bNoJunk) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, "-%03ld.%s", (long)volume, "bin");
    fits = Append(out, suffix);
  }
  if (!fits) out[0] = '\0';
  return out;
}

ArchEntry* ArchDirectory_ExistsFile(ArchDirectory* dir, const char* name) {
  if (const ArchNameIndex* index = dir->pIndex) {
    for (uint32_t slot = NameHash(name) & index->nMask; index->aSlots[slot] != 0;
         slot = (slot + 1) & index->nMask) {
      const uint32_t i = index->aSlots[slot] - 1;
      if (i < dir->nCount && EqualIgnoringCase(dir->aEntries[i]->pName, name)) {
        return dir->aEntries[i];
      }
    }
    return nullptr;
  }
  for (uint32_t i = 0; i < dir->nCount; ++i) {
    if (EqualIgnoringCase(dir->aEntries[i]->pName, name)) return dir->aEntries[i];
  }
  return nullptr;
}

unsigned char ArchDirectory_GetFile(ArchDirectory* dir, const char* name, const char* targetDir) {
  ArchEntry* entry = ArchDirectory_ExistsFile(dir, name);
  if (entry == nullptr) return 0;
  char out_path[MX_ARCH_NAME_BUF] = "";
  char sep[2] = {dir->cSeparator, '\0'};
  if (!Append(out_path, targetDir) || !Append(out_path, sep) || !Append(out_path, entry->pName)) {
    return 0;
  }
  if (dir->nFileSize == 0) return 0;  // no container open
  if (entry->nSize == 0) {
    // An empty member has no byte in any volume. Last in the stream, its position is the end of
    // the last volume, which names a volume that does not exist: its copy is the empty file.
    FILE* empty = CreateOutput(dir, out_path);
    return empty != nullptr && fclose(empty) == 0;
  }
  uint64_t position = (uint64_t)entry->nOffset + dir->nDataOffset;
  uint64_t volume64 = position / dir->nFileSize;
  if (volume64 > UINT16_MAX) return 0;
  uint16_t volume = (uint16_t)volume64;
  // A single volume is the program file itself: a member said to lie beyond it would be read
  // from the wrong place of that same file.
  if (m_bNoJunk && volume != 0) return 0;

  FilePtr out(CreateOutput(dir, out_path));
  if (!out) return 0;
  dir->pFile = OpenVolume(dir, volume);
  if (dir->pFile == nullptr) return 0;
  // Closes the volume on every return below and leaves pFile null.
  struct VolumeGuard {
    ArchDirectory* dir;
    ~VolumeGuard() {
      if (dir->pFile != nullptr) fclose(dir->pFile);
      dir->pFile = nullptr;
    }
  } guard{dir};

  if (fseeko(dir->pFile, (off_t)(position - (uint64_t)volume * dir->nFileSize), SEEK_SET) != 0) {
    return 0;
  }
  std::vector<unsigned char> buffer(MX_ARCH_COPY_BUF);
  uint32_t copied = 0;
  while (copied < entry->nSize) {
    if (feof(dir->pFile)) {
      // The member continues at the start of the next volume, but only after a volume of full
      // size: a single volume has no next one (reading on would copy the file again from its
      // start), and a volume cut short would splice the next one's bytes in at the wrong place.
      const off_t end = ftello(dir->pFile);
      if (m_bNoJunk || end < 0 || (uint64_t)end != dir->nFileSize) return 0;
      fclose(dir->pFile);
      dir->pFile = nullptr;
      if (volume == UINT16_MAX) return 0;
      ++volume;
      dir->pFile = OpenVolume(dir, volume);
      if (dir->pFile == nullptr) return 0;
    }
    size_t want = entry->nSize - copied;
    if (want > buffer.size()) want = buffer.size();
    size_t got = fread(buffer.data(), 1, want, dir->pFile);
    // A read error is not the end of a volume: going on would splice the next volume in.
    if (ferror(dir->pFile)) return 0;
    if (got > 0 && fwrite(buffer.data(), 1, got, out.get()) != got) return 0;
    copied += (uint32_t)got;
  }
  // A full disk may show only when the last buffer is written out.
  FILE* raw = out.release();
  if (fclose(raw) != 0) return 0;
  return 1;
}

uint32_t ArchDirectory_GetCount(ArchDirectory* dir) { return dir->nCount; }

ArchEntry** ArchDirectory_GetRawList(ArchDirectory* dir) { return dir->aEntries; }

int ArchDirectory_ExtractAll(ArchDirectory* dir, const char* path) {
  (void)path;
  for (uint32_t i = 0; i < dir->nCount; ++i) {
    ArchDirectory_GetFile(dir, dir->aEntries[i]->pName, ".");
  }
  // Through the file itself, so that a link named "setup" does not lend its target the mode.
  int fd = open("setup", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = fchmod(fd, 0775);
  close(fd);
  return result;
}

void ArchDirectory_Deinit(ArchDirectory* dir) {
  if (dir->pFile != nullptr) fclose(dir->pFile);
  dir->pFile = nullptr;
  ReleaseVolume0(dir);
  ReleaseEntries(dir);
}
