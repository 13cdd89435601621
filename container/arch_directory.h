// The archive directory: opens the container appended to a program file, holds its directory in
// memory, checks that every volume file is present, and copies members out into ordinary files.
#pragma once
#include <stdint.h>
#include <stdio.h>

#define MX_ARCH_NAME_BUF 255      // every name and path buffer of this module
#define MX_ARCH_MAX_ENTRIES 10000 // room in the directory record
#define MX_ARCH_COPY_BUF 32000    // copy buffer and marker search block

// One directory entry.
struct ArchEntry {
  uint32_t nOffset;  // first byte of the member, relative to nDataOffset
  uint32_t nSize;    // length of the member in bytes
  char* pName;       // MX_ARCH_NAME_BUF-byte buffer holding the NUL-terminated name
};

// Asked for another directory when a volume file cannot be opened: receives the record's szPath
// and the path of the volume that failed; returns a directory to look in instead (at most 254
// characters; the record copies it and does not own it), or null to give up.
typedef const char* (*FindArchHdl)(const char* szPath, const char* szVolumePath);

// The container's directory in memory.
struct ArchDirectory {
  FILE* pFile;                // the container or volume file open at the moment, or null
  uint32_t nFileSize;         // size of the file given to SetArchFile: the volume size
  FindArchHdl pFindArchHdl;   // handler for volumes that do not open, or null
  char cSeparator;            // path separator, always '/'
  char szPath[MX_ARCH_NAME_BUF];  // directory part of the container's path, with its separator
  char szName[MX_ARCH_NAME_BUF];  // file name part; in a multi-volume set cut at its last '-'
  uint32_t nLeadWord;         // the directory's lead word as read; not interpreted
  uint32_t nDirOffset;        // offset of the directory, from the marker
  uint32_t nDataOffset;       // position just after the directory; base of the member offsets
  uint32_t nCount;            // number of entries
  ArchEntry* aEntries[MX_ARCH_MAX_ENTRIES];  // entries in directory order, 0 .. nCount-1 in use
  // Name index of the entries, built when the directory is read and released with the entries
  // (null when there is none: ExistsFile then scans the entries in order). Owned by the module.
  struct ArchNameIndex* pIndex;
  // Descriptor of volume 0 (the program file) held since ArchDirectory_SetArchFileFd, through
  // which that volume is read; -1 when it is opened by its name. Owned by the record.
  int nVolume0Fd;
};

// 1 while the open container has a single volume: volume file names then carry no suffix.
extern unsigned char m_bNoJunk;

// Empties the record: no file, no handler, sizes and offsets 0, separator '/'.
void ArchDirectory_Init(ArchDirectory* dir);

// Opens the container in the program file at `path`, reads its directory and checks that every
// volume file is present. 1 when the directory has been read; 0 when the file does not open,
// carries no patched marker, or its directory is unusable (no entries or more than the record
// holds, a name that is too long, empty, ".", "..", or holds '/' or '\\', a directory running
// past the end of the file). When volume files are missing it reports each on standard error and
// ends the process with status -1. No file is open afterwards.
unsigned char ArchDirectory_SetArchFile(ArchDirectory* dir, const char* path);

// The same, with volume 0 read through `fd` (the file that was opened as the program, whatever
// stands at `path` now: the record keeps a duplicate of it, and `path` names the other volumes
// and the directory they lie in). With fd -1 it is ArchDirectory_SetArchFile.
unsigned char ArchDirectory_SetArchFileFd(ArchDirectory* dir, const char* path, int fd);

// Reads the directory from pFile (open) at nDirOffset into the record and sets nDataOffset. 1 on
// success; 0 when the seek fails or the directory is unusable (see SetArchFile), in which case
// no entry is kept and nCount is 0.
unsigned char ArchDirectory_ReadDirectory(ArchDirectory* dir);

// Stores the handler (null removes it).
void ArchDirectory_SetFindArchHdl(ArchDirectory* dir, FindArchHdl handler);

// Writes the path of volume `volume` into out (MX_ARCH_NAME_BUF bytes): szPath, a separator
// when szPath does not end in one, szName, and "-NNN.bin" unless m_bNoJunk. A path that does not
// fit is given as the empty string, which names no file. Returns out.
char* ArchDirectory_GetArchFileName(ArchDirectory* dir, uint16_t volume, char* out);

// The first entry in directory order whose name equals `name` when ASCII letter case is
// ignored; null when none does.
ArchEntry* ArchDirectory_ExistsFile(ArchDirectory* dir, const char* name);

// Copies the member found by ExistsFile to targetDir + '/' + its stored name, into a file made
// new: whatever stands at that name (a file, a link, a named pipe; never a directory, and never
// the file that volume 0 is read from) is removed first, and the copy fails unless the file then
// made exclusively, without following a link and without blocking, is a regular file of this
// user. 1 when the whole member has been written (an empty member needs no volume); 0 when the
// name is not found or the output path does not fit (nothing is created then), when volume 0
// itself or a directory stands at the name (left as it is), or when the output cannot be created
// or written, a
// volume cannot be opened or read, or the member is said to lie beyond a single volume or runs
// past the end of a volume shorter than the first (an output file already created stays behind,
// empty or partial).
unsigned char ArchDirectory_GetFile(ArchDirectory* dir, const char* name, const char* targetDir);

// nCount.
uint32_t ArchDirectory_GetCount(ArchDirectory* dir);

// aEntries: the array of entry pointers, nCount of them in use.
ArchEntry** ArchDirectory_GetRawList(ArchDirectory* dir);

// Writes every member into the current directory (the caller has made the target current;
// `path` is not used) and gives "setup" there the permissions 0775 (not through a link). Returns
// that change's result (0 on success, -1 on failure); the copies' own results are not examined.
int ArchDirectory_ExtractAll(ArchDirectory* dir, const char* path);

// Closes pFile if one is open and nVolume0Fd if one is held, and releases every entry with its
// name buffer.
void ArchDirectory_Deinit(ArchDirectory* dir);

// Looks for the marker in `file` from its start and reads the number after it. 1 with *offset
// set when a number other than 0 that fits in 32 bits is found; 0 otherwise. Used by
// SetArchFile and by the packager's listing.
unsigned char ArchDirectory_FindDirOffset(FILE* file, uint32_t* offset);

// 1 when the file at `path`, of `size` bytes, is shorter than the `need` bytes that its
// directory's members need (the directory's end of data, E plus the end of the last member) and
// no volume file of the set it would begin (its directory, its name without the part from its
// last '-', "-000.bin", "-001.bin", ... up to the volume count) stands beside it as a regular
// file: a single-file container cut short rather than the first of several volumes. 0 otherwise.
unsigned char ArchDirectory_IsCutShort(const char* path, uint64_t size, uint64_t need);

// Puts the module-wide state back to its start (m_bNoJunk 0); tests call it between cases.
void ArchDirectory_ResetModule();
