// `mkset check`: the packager's pre-flight check of an installation set before it ships.
#pragma once
#include <string>
#include <vector>

// Checks the set at `path`: a directory is a loose-file set, a file is the container form (the
// program a user runs: the single file, or volume 0 of a multi-volume set). Verifies the
// start-up program's marker, that the container's program part and its member "setup" are one
// program, the directory rules of the container, every volume's presence and size, that every
// installer archive (f0_...) and product archive (f_...) is a ZIP file whose members all test
// clean through the engine, that the installer archives hold a "setup", and that patch.inf, when
// present, names product keys on its first line. Prints one line per problem on standard output
// ("WHERE: what is wrong"), then one summary line. Returns 0 when there is no problem, 1 when
// there is one or more. Uses a scratch directory under $TMPDIR (or /tmp) and removes it.
//
// Installer archives are judged by what staging does with them: a model of the run (staging's
// own unpacking, in a child process, into a private directory, without a terminal) decides, and
// the engine's findings and the name-level lines give the reasons. No code of the set is run.
int MksetCheck(const std::string& path);

// For `mkset build`: checks the archives among `names` (member names in the loose directory
// `dir`) and the patch list as `mkset check` would check the container that the build makes.
// Returns one line for each problem ("WHERE: what is wrong"), none when the set may be built.
std::vector<std::string> MksetCheckArchives(const std::string& dir,
                                            const std::vector<std::string>& names);
