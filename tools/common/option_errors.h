// The words for what getopt_long refused, shared by the packager's commands.
#pragma once
#include <getopt.h>

#include <string>

// Call right after getopt_long returned '?' or ':' (with opterr 0 and `shortopts` beginning
// with ':'), with the argv it was given. Names the option as the user wrote it:
// "unknown option '-x'", "unknown option '--bogus'", "ambiguous option '--o'",
// "option '--help' takes no value", "option '-d' needs a value".
std::string OptionError(int c, char* const* argv, const char* shortopts, const option* longopts);
