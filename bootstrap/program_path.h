// Finds the absolute path of a program file from the name it was invoked by, without searching
// PATH and without asking the system for the current directory: the walk climbs from the named
// directory to the root through ".." and finds each directory's name in its parent by its device
// and inode numbers.
#pragma once

// Writes into out (size bytes) the absolute, physical path of name: its directory part with no
// ".", ".." or link components, followed by the last component unchanged (which need not exist
// and is not resolved). A name that is an existing directory is resolved as a whole; a name ending
// in "/" keeps one trailing "/". Returns true on success; on failure out is untouched. Fails when
// the directory part is not an existing directory, a directory on the way up cannot be read, no
// entry of a parent matches, the walk outgrows its 4,096-byte work areas, or the result does not
// fit out. The current directory is not changed.
bool __getFullPath(const char* name, char* out, unsigned size);
