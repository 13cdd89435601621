// The size and progress accounting of staging: the free space the staging directory needs and
// the bytes the progress bar expects, summed by the engine's enumeration callback, and the
// progress callback that turns the bytes written so far into the bar's percentage. Both the
// unpacking of the installer's archives and the patch handling (which copies files of its own)
// report through these callbacks, so the accounting stands below both.
#pragma once
#include <cstdint>

extern uint64_t nMinTempSize;        // bytes of free space staging needs (summed by enumeration)
extern int32_t gnTotalSize;          // bytes the progress bar expects in all (summed by enumeration)
extern int32_t gnTotalBytesWritten;  // bytes of the units of work already finished
extern int32_t gnLastBytesWritten;   // last count reported for the unit of work in progress
extern unsigned char bIsToskLib;     // the member last enumerated is the runtime library
extern unsigned char bUnpackLib;     // the member last enumerated is one of its support libraries
extern uint32_t gnSpaceBlockSize;    // block size that nMinTempSize counts each file in (0: bytes)

// Enumeration callback of the engine; also counts a file's size when `name` is null. Adds `size`
// to nMinTempSize (rounded up to whole blocks of gnSpaceBlockSize when it is set) and gnTotalSize (never reset: a second enumeration counts again) and sets the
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

// Puts the counters and flags back to 0 (tests call it between cases).
void MX_ResetAccounting();
