// Unpacking the installer's own archives (members named "f0_...") into the staging directory, in
// two passes, with the size and progress accounting that the free-space check and the progress
// bar use, and the short library names that other libraries ask for.
//
// Every function here expects the staging directory to be the current directory.
#pragma once
#include <cstdint>
#include <string>

#include "unzip/outcomes.h"

// The size and progress accounting that both the unpacking and the patch handling feed.
#include "patch/accounting.h"

struct ArchDirectory;

// One pass over the installer archives of the open container `dir`: each is copied into
// gszTempDir, enumerated, extracted when it belongs to this pass, and its copy deleted. The first
// pass extracts the archives whose last member is the runtime library or a support library, without
// progress; the second pass extracts all the others with progress.
//
// A staging that is not whole is never handed on: when an archive cannot be copied out of the
// container, or JudgeUnpack does not let the engine's listing or extraction of it stand, the
// process ends with status -1 after one line naming the archive (and the member where known) and
// what failed.
// Staging's own names are kept: in the container form a member that unpacks onto the name of an
// installer archive (which staging copies there) ends the run before the archive is unpacked; a
// member that takes the name of a link the link pass made takes the link's place without a
// question, and ends the run unless it is the same file as the one the link named.
void UnpackBIG2Temp(ArchDirectory* dir, bool bFirstPass);

// The same pass over installer archives lying as files in gszProgramDir (read in place), with
// the same rule for failures. Returns 0 when that directory cannot be listed, else 1.
int Unpack2Temp(bool bFirstPass);

// The text that the failure line gives for an engine result, where no member's outcome says more.
const char* UnpackFailureText(int code);

// The verdict on one engine call over an installer archive.
struct UnpackVerdict {
  bool ok = true;
  int code = 0;      // the code to show: the failing member's own, else the call's result
  std::string what;  // what failed: "member NAME CAUSE", or what is wrong with the archive
};

// Judges the engine's last call, which returned `result`, from what the engine recorded of each
// member (MXLastOutcome), not from the result code: the call stands when the central directory
// was walked whole (every member it counts read, and no further header past the count) and every
// member was written whole and checked or skipped harmlessly (for a listing call: every member's
// header read). Archive-level results that the engine recovered from (junk in front, a null or
// shifted central directory offset, a ZIP64 end record it stepped over) do not count against
// it. Otherwise `what` names the first member in central directory order that failed or has no
// outcome, or else what stopped the walk. Shared by staging and the packager's pre-flight check,
// so that the two decide alike.
UnpackVerdict JudgeUnpack(int result);

// `s` with every control byte (below 0x20, and 0x7f) written as \xNN, so that a name printed to a
// terminal shows what it holds rather than acting on it.
std::string EscapeControlBytes(const std::string& s);

// Makes the links for the file `name` of the staging directory: the name cut after its third
// digit-led suffix from the end (libfoo.so.3.0.1 gives libfoo.so.3), and the two fixed helper
// library aliases. Every link points to an absolute path inside gszTempDir; an existing link is
// left alone. Returns 1 when the version link was made, else 0.
int makeSymLink(const char* name);

// Calls makeSymLink for every entry of gszTempDir but "." and ".."; nothing when it cannot be
// listed.
void MakeAllSymLinks();

// Puts the accounting's counters and flags back to 0 (tests call it between cases).
void MX_ResetUnpack();
