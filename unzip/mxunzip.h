// The ZIP engine's C interface: extract, test or list the members of an archive file, and
// decode a compressed block held in memory. One thread, not re-entrant; members are written
// relative to the current directory.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Extracts (or, by the options, tests or lists) the members of `zipfile` that match `filespec`
// (a wildcard pattern; "*" selects all). `options` is a string of letters: c d f j n o q t u v y
// (null for none). `callback`, when not null, receives the bytes of the current member written
// so far after each output block. Result: 0 success; 1001 no such archive file (also tried with
// ".zip"); 1002 out of memory; 1003 the path or the file spec does not fit the engine's buffers;
// 1111 no member selected; any other value is the archive's worst problem (1 warning ... 505).
// What the archive claims is checked: output files never get setuid, setgid or sticky bits; a
// member writes at most its declared uncompressed size and data of another length is an error
// (2); a member whose data overlaps another's or the central directory (3), or whose local name
// differs from its central one (2), is not written; an archive that is not a regular file is
// refused without blocking (9). A symbolic link member replaces whatever holds its name whenever
// a file member would have replaced it (the replace question answered yes or All, the option o,
// or only a dangling link there); a link that cannot be made is a warning (1).
int MXUnzip(const char* zipfile, const char* filespec, const char* options, int (*callback)(int));

// Lists the members of `zipfile` through `callback` (name, uncompressed size, `extra`) without
// extracting anything. With a file spec that holds no '*' after its first character every
// member is reported with its full name; otherwise only matching members, with the part of the
// spec before its last '*' cut off. Result as MXUnzip.
int MXUnzipEnumFiles(const char* zipfile, const char* filespec,
                     int (*callback)(const char*, unsigned, int), int extra);

// Tests every member of `zipfile`; the CRC-32 of the last member when the test result is 0,
// else 0.
int getCRC32(const char* zipfile);

// ---- memory extraction (declared by the decoder side) ----
// memextract: decodes a compressed block held in memory into a caller's buffer.
// The block: a 2-byte method (0 stored, 8 deflated) and the 4-byte CRC-32 of the data, both
// little-endian, then the data. `destlen` must be the uncompressed size: the CRC covers the
// whole destination. Result: 0 success; 1 unknown method (nothing written) or CRC mismatch
// (also when the output does not fit); 2 invalid deflated data, or a block shorter than its
// 6-byte header; 5 out of memory. Messages go to standard error, the CRC line to standard
// output. Usable between the members of an engine call: the member CRC is kept.
int memextract(char* dest, unsigned destlen, const unsigned char* src, unsigned srclen);
// ---- end of memory extraction ----

#ifdef __cplusplus
}
#endif
