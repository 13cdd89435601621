// Finding the program directory of an installed edition of the product: through the user's
// installed-versions profile ($HOME/.vtversionrc, section Versions), the product's runtime
// library (which turns the file URL found there into a system path) and the installation's own
// instdb.ins, which may point to a shared source installation.
#pragma once

#define MX_LOOKUP_PATH 1024  // size of every path buffer of the lookup, and of the callers' `out`

// Looks productKey up and returns 1 with out = an existing program directory (ending in
// "/program"), or 0 when there is no HOME, profile, key or program directory. Writes no message
// of its own (only the runtime library's load failure, see GetSystemPathFromFileURL); when the
// library cannot convert the URL, unEscapeStr does.
unsigned char FindInstallPath(const char* productKey, char* out);

// Reads installDir/instdb.ins: the first line that begins with "SourcePath", searched up to a
// line that is exactly "End". Returns 1 with out = the text between that line's first and last
// '"'; 0 otherwise, leaving out unchanged.
unsigned char ReadInstDBInf(const char* installDir, char* out);

// Converts the file URL `url` into a system path through the runtime library gszTempDir + "/" +
// gszRuntimeLib, loaded with lazy binding (it stays loaded). Returns 1 with the path in out; 0
// when the library cannot be loaded (after "\ncould not load dll: '%s'" on standard error), lacks
// one of its functions, refuses the URL, or gives a path that does not fit out.
unsigned char GetSystemPathFromFileURL(const char* url, char* out);
