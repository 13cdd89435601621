// Patch mode: takes the files that a set's patch list (patch.inf) names from an installation
// that is already on the machine into the staging directory, and points the setup program at
// that installation's fonts.
#pragma once

struct ArchDirectory;

// One pass of the patch handling; the staging directory must be the current directory and
// gszTempDir must name it. `dir` is the open container record, or null in the loose-file form.
// Sets *bPatchFound to 1 when the set carries a patch list, 0 when it has none. With
// bCountOnly the sizes of the listed files are only added to the space and progress totals;
// without it the files are copied and TOSK_FONTPATH_PRIVATE is put into the environment.
// Returns 1 on success or when there is no patch list; 0 on failure, as a rule after writing
// its message to standard error.
unsigned char HandlePatch(ArchDirectory* dir, unsigned char* bPatchFound, bool bCountOnly);

// Takes srcDir/name into dstDir under the part of `name` after its first '/' or '\' (the whole
// name when it has none). A target that exists (also through a link) is left unchanged and
// counts as success. A link at the name that leads nowhere is followed to make the copy where it
// points, but only while its text (and that of any link after it), resolved against dstDir's
// path, stays inside dstDir; nothing is ever written outside it. The copy keeps the source's
// access and modification times and gets permissions 0700; every chunk is reported to the
// progress callback. With bCountOnly only the size is counted. Returns 1 on success, 0 when the
// source cannot be read, the target cannot be made (a link leading out of dstDir, a missing
// subdirectory) or `name` would leave the source or target directory (an absolute name or a
// ".." component).
unsigned char CopyFile(const char* srcDir, const char* dstDir, const char* name, bool bCountOnly);

// Takes every file of srcDir (or of srcDir/<subdir> for a pattern "subdir/name-pattern") whose
// name matches the pattern, through CopyFile. Returns 1 when at least one file matched and every
// match was taken; 0 otherwise, also when nothing matched or the directory cannot be listed.
unsigned char CopyFilesWithWildcard(const char* srcDir, const char* dstDir, const char* pattern,
                                    bool bCountOnly);

// The 1-based position of the first '/' or '\' in `text`, or 0 when it has none.
int CheckForSlash(const char* text);
