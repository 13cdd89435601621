// Removal of everything below a directory, for the staging directory's cleanup. It works through
// descriptors with plain system calls only, so that a signal handler may run it: the listing is
// read with getdents64 into a static buffer, entries go with unlinkat, subdirectories are entered
// with openat without following a link and never onto another file system, and the way back up
// is taken through ".." only when it leads to the very directory that was left (device and
// inode). At most three descriptors are open at any time, whatever the depth.
#pragma once

// How many levels below the directory the removal goes down; deeper entries stay. Extraction
// makes paths of at most 1,023 bytes, so at most 512 levels.
constexpr int kRemoveTreeMaxDepth = 4096;

// Removes every entry below the directory open at fd: files, links (never what they point to),
// and subdirectories with all they hold. The directory itself stays, fd stays open and its offset
// moves. True when the directory is empty afterwards. Not reentrant (its state is static): a
// signal handler that runs it must not return into an interrupted call.
bool RemoveTreeBelow(int fd);
