// Unpacking the installer's own archives (members named "f0_...") into the staging directory, in
// two passes, with the size and progress accounting that the free-space check and the progress
// bar use, and the short library names that other libraries ask for.
//
// Every function here expects the staging directory to be the current directory.
#pragma once
#include <cstdint>

struct ArchDirectory;

extern uint64_t nMinTempSize;        // bytes of free space staging needs (summed by enumeration)
extern int32_t gnTotalSize;          // bytes the progress bar expects in all (summed by enumeration)
extern int32_t gnTotalBytesWritten;  // bytes of the units of work already finished
extern int32_t gnLastBytesWritten;   // last count reported for the unit of work in progress
extern unsigned char bIsToskLib;     // the member last enumerated is the runtime library
extern unsigned char bUnpackLib;     // the member last enumerated is one of its support libraries

// Enumeration callback of the engine; also counts a file's size when `name` is null. Adds `size`
// to nMinTempSize and gnTotalSize (never reset: a second enumeration counts again) and sets the
// two flags for this member only; the runtime library's name is copied into gszRuntimeLib.
// `extra` is not used. Returns 0.
int __EnumFilesCallBack(const char* name, unsigned int size, int extra);

// Progress callback of the engine; `bytes` is the count written so far for the current unit of
// work (a member, or a copied chunk). A count not above the previous one starts a new unit, and
// the previous unit's last count joins the finished total. Draws the bar through DrawProgress;
// draws nothing while gnTotalSize is 0. Returns 0.
int __UnzipCallback(int bytes);

// The percentage that the progress callback draws for `done` of `total` bytes: done / (total / 100)
// in truncating 32-bit division. A total of 1 to 99 bytes (divisor 0) gives the exact share
// done * 100 / total instead; a wrapped, negative total with divisor 0 gives 0. The result
// saturates at the limits of int32_t.
int32_t StagingProgressPercent(int32_t done, int32_t total);

// One pass over the installer archives of the open container `dir`: each is copied into
// gszTempDir, enumerated, extracted when it belongs to this pass, and its copy deleted. The first
// pass extracts the archives whose last member is the runtime library or a support library, without
// progress; the second pass extracts all the others with progress.
//
// A staging that is not whole is never handed on: when an archive cannot be copied out of the
// container, or the engine reports anything but success for it (a warning passes only when every
// member it enumerated stands in the staging directory at its full size), the process ends with
// status -1 after one line naming the archive (and the member where known) and what failed.
void UnpackBIG2Temp(ArchDirectory* dir, bool bFirstPass);

// The same pass over installer archives lying as files in gszProgramDir (read in place), with
// the same rule for failures. Returns 0 when that directory cannot be listed, else 1.
int Unpack2Temp(bool bFirstPass);

// The text that the failure line gives for an engine result.
const char* UnpackFailureText(int code);

// Makes the links for the file `name` of the staging directory: the name cut after its third
// digit-led suffix from the end (libfoo.so.3.0.1 gives libfoo.so.3), and the two fixed helper
// library aliases. Every link points to an absolute path inside gszTempDir; an existing link is
// left alone. Returns 1 when the version link was made, else 0.
int makeSymLink(const char* name);

// Calls makeSymLink for every entry of gszTempDir but "." and ".."; nothing when it cannot be
// listed.
void MakeAllSymLinks();

// Puts the counters and flags back to 0 (tests call it between cases).
void MX_ResetUnpack();
