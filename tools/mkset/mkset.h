// The packager's command: `mkset build` makes the container form of an installation set from a
// directory of loose files; `mkset list` shows a container's directory.
#pragma once

// Runs the command line. Returns the exit status: 0 on success, 1 on any failure (after a message
// naming the file at fault, with no partial output left behind), 2 on bad usage.
int MksetMain(int argc, char** argv);
