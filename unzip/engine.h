// Internal interface of the ZIP engine: options, the archive's records, and the steps that the
// entry points, the structure reader and the extraction passes share.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "unzip/unzip_io.h"

// ---- options (all 0 after the reset of every call) ----
extern int cflag;           // member data to standard output
extern int fflag;           // freshen: only replace existing, older files
extern int jflag;           // junk paths
extern int overwrite_none;  // never replace an existing file
extern int overwrite_all;   // replace without asking
extern int force_flag;      // no VMS question, no replace question
extern int quietflg;        // 0, 1 or 2
extern int uflag;           // update: keep files that are not older
extern int vflag;           // list instead of extracting
extern int yflag;           // append to output files
// tflag (test) is declared in unzip_io.h.

// ---- file spec ----
extern char* fnames[2];  // the pattern in force and a null end mark
extern char** fnv;       // points to fnames
extern int matched;      // a member was selected (or the file spec is empty)

// ---- callbacks of the enumeration ----
extern int (*pEnumFilesCallBack)(const char*, unsigned, int);
extern int pEnumFilesExtraData;

// ---- records ----
struct ecrec_t {
  uint16_t this_disk;
  uint16_t cd_start_disk;
  uint16_t cd_entries_here;
  uint16_t cd_entries_total;
  uint32_t cd_size;
  uint32_t cd_offset;
  uint16_t comment_length;
};

struct crec_t {
  uint8_t made_by_version;
  uint8_t made_by_host;
  uint8_t needed_version;
  uint8_t needed_host;
  uint16_t flags;
  uint16_t method;
  uint16_t mod_time;
  uint16_t mod_date;
  uint32_t crc32;
  uint32_t packed_size;
  uint32_t unpacked_size;
  uint16_t name_length;
  uint16_t extra_length;
  uint16_t comment_length;
  uint16_t disk_start;
  uint16_t internal_attr;
  uint32_t external_attr;
  uint32_t local_offset;
};

struct lrec_t {
  uint8_t needed_version;
  uint8_t needed_host;
  uint16_t flags;
  uint16_t method;
  uint16_t mod_time;
  uint16_t mod_date;
  uint32_t crc32;
  uint32_t packed_size;
  uint32_t unpacked_size;
  uint16_t name_length;
  uint16_t extra_length;
};

struct MemberInfo {
  uint32_t mode;          // permission and type bits of the output file (low 16 bits used)
  int32_t host;           // made_by_host clamped to 0..10
  int32_t local_offset;   // archive offset of the local header
  int32_t packed_size;    // compressed size from the central header
  uint32_t crc32;         // CRC-32 from the central header
  uint32_t unpacked_size;  // uncompressed size from the central header: what the output may be
  unsigned encrypted : 1;
  unsigned fold_case : 1;  // names folded to lower case; spec letters match either case
};

extern ecrec_t ecrec;         // the end-of-central-directory record
extern crec_t crec;           // the central header being read
extern lrec_t lrec;           // the local header being read
extern MemberInfo* pInfo;     // the member being handled
extern unsigned char* extra_field;  // last extra field read (heap), or null
extern char local_hdr_sig[5];
extern char central_hdr_sig[5];
extern char end_central_sig[5];

// "error:  attempt to seek before beginning of zipfile%s" and its companion text.
extern const char SeekMsg[];
extern const char ReportMsg[];

// ---- resets (run by MXUnzip in this order) ----
void MX_Init_extract();
void MX_Init_unzip();
// MX_Init_file_io is declared in unzip_io.h.

// ---- archive structure ----
uint16_t makeword(const unsigned char* b);
uint32_t makelong(const unsigned char* b);
int process_zipfile();              // the archive result
int find_end_central_dir();         // 0 found (input at its signature) or 1
int process_end_central_dir();      // 0, 1 or 51
int process_cdir_file_hdr();        // 0 or 51
int process_local_file_hdr();       // 0 or 51
int do_string(unsigned len, int mode);  // 0 skip, 1 comment, 2 name, 3 extra field
int list_files();                   // the enumeration walk

// ---- extraction ----
int extract_or_test_files();
int admit_member();                 // 0 admitted, 1 skipped
int check_for_newer(const char* path);  // -1 none, 1 not older, 0 older
int extract_member();

// ---- names ----
// 0 filename rewritten, 2 skip silently, 3 error. The directories on the way are made or
// checked from the current directory by descriptor, never through a link, and remembered for
// the next member until mapname_release_dirs.
int mapname(int create_dirs);
// The directory that holds the output path mapname made last, by the descriptor of the chain it
// walked, and in *leaf that path's last component: the output file is then made there, never
// through a link that stands in place of one of its directories by now. AT_FDCWD with *leaf =
// filename when paths are junked; -1 when the directory cannot be had any more (it is gone, or
// something else stands in its place).
int mapname_output_dir(const char** leaf);
// Forgets the directories that mapname remembers, closing their descriptors; MXUnzip calls it at
// the start and end of every call (the current directory may differ at the next one).
void mapname_release_dirs();
// The output path that the member name `name` maps to, worked out as mapname does but without
// looking at or changing the file system: 0 with the path in `path`, 2 for a directory entry
// (`path` then holds its directories, each followed by '/'), 3 when the name is refused (no last
// component, or a ".." component). `junk` drops the directory parts. `path` must have room for
// the name (the path is never longer).
int map_member_path(const char* name, int junk, char* path);
int match(const char* name, const char* pattern);
// `name` for a message: every control byte (below 0x20, and 0x7f) written as \xNN, so that a
// name from an archive cannot act on the terminal. Valid until the next call but one.
const char* shown_name(const char* name);

// ---- the outcome record (unzip/outcomes.h) ----
// Starts the record of a call: nothing walked, no member.
void outcome_begin();
// The reason the call or its walk stopped early; `why` is a lasting text, and the first reason
// given is kept.
void outcome_stop(const char* why);
// The walk begins over `counted` members.
void outcome_walk(uint32_t counted);
// A further central header follows the counted ones.
void outcome_past_count();
// A member whose central header was read: its index in the record.
size_t outcome_member(const char* name, uint32_t size);
// Fates, as in outcomes.h.
enum { kOutcomeWritten = 1, kOutcomeSkipped = 2, kOutcomeFailed = 3, kOutcomeListed = 4 };
// Gives member `index` its fate, with its code, its cause ("" when written) and the output path
// (null: none). A failure is final: a later fate does not replace it.
void outcome_set(size_t index, int fate, int code, const char* cause, const char* path = nullptr);
// True when this call wrote a member to `path` (a second copy of a name finds its first).
bool outcome_path_written(const char* path);
// Causes that the structure reader and the extraction passes share.
extern const char kCentralEndsMsg[];     // the archive ends inside the central directory
extern const char kCentralDamagedMsg[];  // a central header is not where one should be
extern const char kCentralNotFoundMsg[]; // the central directory is not where the end record says
extern const char kNameCutMsg[];         // a name longer than the engine's buffer was cut

// ---- output files ----
int create_output_file();           // 0, 1 or 101
void set_file_time_and_close();
int32_t dos_to_unix_time(uint16_t ddate, uint16_t dtime);
// 1: from now on the umask and the time zone are learnt from the system once and kept; 0: they
// are asked for at every use. MXUnzip opens them for its walk and closes them after it, so a
// change between two calls always takes effect.
void engine_call_caches(int open);
// The process umask (the cached one while the caches are open).
mode_t engine_umask();
