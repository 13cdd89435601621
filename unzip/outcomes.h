// What became of each member in the engine's last call, as the engine itself knows it: the
// evidence that a caller inside the program (the installer's staging, the packager's check)
// decides from, where the call's result code alone cannot tell a recovered archive from a broken
// one, nor a member written under a mapped name from one that is missing. Not part of the C
// interface; the record is rewritten by every MXUnzip call (MXUnzipEnumFiles and getCRC32
// included), and the texts it hands out stay valid until the next call.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum MemberFate {
  kFateNone = 0,  // no outcome: the engine never got that far with the member
  kFateWritten,   // written whole (or, when testing, decoded whole) and its CRC checked; a
                  // directory entry whose directories stand
  kFateSkipped,   // skipped harmlessly: not selected by the file spec, a symbolic link stored
                  // compressed (decoded and checked, never made), or a second copy of a name
                  // whose other copy this same call wrote and keeps
  kFateFailed,    // anything else: not written, or not whole, or not checked
  kFateListed,    // a listing call (option v) read the member's central header
};

struct MemberOutcome {
  const char* name;   // the name as the central directory gives it (folded as read)
  const char* path;   // the output path the engine wrote or kept; "" when none
  const char* cause;  // why it was skipped or failed; "" when written
  uint32_t size;      // the uncompressed size that the central directory gives
  MemberFate fate;
  int code;           // the member's own result code (0 when written)
};

struct ArchiveOutcome {
  bool walked;       // the central directory was found and its walk began
  uint32_t counted;  // members that the end record counts
  bool past_count;   // another central header follows the counted ones: the count is cut
  bool complete;     // false when memory ran out for the record: it then says too little
  const char* stop;  // why the engine stopped before the walk, or before the walk had read
                     // every counted member; "" when it did not
  size_t members;    // members whose central header was read, in directory order
};

// The record of the last engine call, and its member `i` (below `members`).
ArchiveOutcome MXLastOutcome();
MemberOutcome MXLastOutcomeMember(size_t i);
