// Matching of file names against patterns with the wildcards '*' and '?'.
#pragma once

// Compares `name` with `pattern` byte by byte, case-sensitively, in a single pass: '*' stands
// for any run of bytes, '?' for exactly one, and a backslash before '*' or '?' makes that
// character literal. After a partial match behind a star fails, the retry starts at the name
// byte that failed rather than one past the previous start, so a few names that a full glob
// accepts are refused ("*aab" does not match "aaab"). Returns 1 on a match, else 0; callers
// test the low 16 bits. Both arguments are NUL-terminated and left unchanged.
int WildcardMatch(const char* pattern, const char* name);
