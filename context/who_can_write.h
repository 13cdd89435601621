// Who else can write there? The program runs as root in shared directories on files that others
// made: a library, a program or an archive that another user can put in place or change is never
// loaded, run or unpacked, and the staging directory is never made where another user can swap
// it for something of their own. These are the questions the driver and the staging ask before
// they use such a place, answered from the file system's own evidence (owner, modes, ACL, mount).
#pragma once
#include <sys/types.h>

#include <cstddef>

// True when uid is trusted with this run: root, the real and the effective user, the user named by
// SUDO_UID when the real user is root, and the owners of the program directory and of the program
// file (gszProgramDir, gszProgramPath), who could replace the set anyway. The set is taken at the
// first question and kept for the run.
bool IsTrustedUser(uid_t uid);

// Forgets the trusted users, so that the next question takes them afresh (tests).
void ResetTrustedUsers();

// True when a user not trusted with the run can write the file or directory at path (a link is
// followed): its owner is not trusted (an owner may always change the modes), others may write it,
// its group may and that group is not the private group of a trusted user (a group of that user's
// name with no other member), or an ACL grants write to another user or group. Nothing on a file
// system mounted read-only counts as writable. False when path cannot be examined.
bool OthersCanWrite(const char* path);

// The start-up check of the set: the program directory, the program file and the set's own files
// beside it (container form: the volumes "NAME-NNN.bin"; loose-file form: the "f0_" and "f_"
// archives, "patch.inf" and "setup.ins"). When another user can write any of them, writes one line
// naming it and saying to move the set into a directory of one's own, and ends the process with
// status 255; otherwise returns. Must run before anything is loaded from the program directory or
// staged from the set.
void RefuseSetOthersCanWrite(bool container_form);

// The first part of the set that OthersCanWrite, written into out (size bytes): 0 when none, 1 the
// program directory, 2 a file of the set.
int FindSetPartOthersCanWrite(bool container_form, char* out, size_t size);

// What the walk from "/" down to a temporary-files directory found.
enum TempPathVerdict {
  kTempPathSafe,        // no one but trusted users can replace what is made in it
  kTempPathUnsafe,      // another user can rearrange a directory on the way, or the last one
  kTempPathIncomplete,  // a part is missing or not a directory (nothing can be made there yet)
};

// The classic safe-path rule for the absolute path dir: every directory from "/" down to dir is
// writable only by trusted users, or is sticky with the next part of the way owned by a trusted
// user (dir itself may be sticky: what is made in it is this run's own). Links on the way are
// followed, and each is judged as a part of the directory that holds it.
TempPathVerdict CheckTempPath(const char* dir);
