// `mkset zip`: the archive writer's command line.
#pragma once

// The command's synopsis and description, as `mkset --help` shows them.
extern const char kZipSynopsis[];
extern const char kZipText[];

// Prints the command's own help (`mkset zip --help`); returns 0.
int MksetZipHelp();

// Runs `mkset zip` with argv[0] the word "zip". Returns the exit status: 0 when the archive was
// written (and tested), 1 on failure (after one line per problem, with nothing written), 2 on
// bad usage.
int MksetZip(int argc, char** argv);
