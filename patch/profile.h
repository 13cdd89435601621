// Small readers of the text files that patch mode reads: lines, one key of a settings file,
// file URLs without the runtime library, and the user's home directory.
#pragma once
#include <stdio.h>

#define MX_PROFILE_LINE 1024    // a settings line is read into this many characters
#define MX_PROFILE_HEADER 256   // room for "[" + section + "]" and the NUL
#define MX_PROFILE_VALUE 1024   // size of every caller's value buffer

// Reads the next line of `file` into buf, storing at most n - 1 characters and a NUL, and
// returns the number stored. Leading spaces and tabs are dropped, 0xFF bytes are skipped, and
// one line end is a single CR or LF or any pair of them; a longer line is split and its rest
// comes with the next call. A null file, or a file whose end has been seen or that has failed
// to read, gives "" and 0 (callers loop while neither feof nor ferror is set).
int ReadLine(FILE* file, char* buf, int n);

// Looks `key` up in `section` of the settings file `path`: the first line of that section that
// starts with the key, optional white space and '='. Copies the rest of the line after the '='
// (untrimmed) into out, which must hold MX_PROFILE_VALUE characters. Returns 1 when found, 0 when
// the file cannot be opened, the key is not in the section, or the section name does not fit
// the header buffer.
unsigned char ReadStringFromProfile(const char* path, const char* section, const char* key,
                                    char* out);

// Turns the file URL `in` into a path in out without the runtime library: leading spaces and
// "file://" are skipped, %XX (either case) becomes its byte, CR and LF are dropped. A '%' that is
// not followed by two hexadecimal digits is copied as it stands. out needs room for strlen(in)+1
// characters. Returns the number of characters written.
int unEscapeStr(const char* in, char* out);

// Copies $HOME into out (room for MX_PROFILE_VALUE characters). Returns 1, or 0 when HOME is
// not set or does not fit.
unsigned char GetHomeDir(char* out);
