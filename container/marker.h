// The container marker: a fixed text in the start-up program's read-only data whose digit field
// the packager overwrites with the offset of the container directory.
#pragma once

// The marker's total size: 8 marker characters, a 15-character field and the closing NUL.
#define MX_MARKER_SIZE 24
// Length of the marker characters before the field.
#define MX_MARKER_PREFIX_LEN 8
// Length of the field that the packager patches.
#define MX_MARKER_FIELD_LEN 15

// The number written into this program's own marker field, read like strtol in base 10: the
// offset of the container directory in this program file, or 0 for the unpatched program (the
// loose-file form).
long GetSetupSize();

// Writes the 8 marker characters into out (not NUL-terminated). The text is joined here at run
// time from two halves, so that no other joined copy of it stands in a program's data; every
// searcher takes the marker from here rather than from a literal.
void MX_MarkerPrefix(char out[MX_MARKER_PREFIX_LEN]);

// The field's unpatched text (MX_MARKER_FIELD_LEN characters).
extern const char gszMarkerUnpatched[MX_MARKER_FIELD_LEN + 1];

// True when the first marker in the file open at `fd` carries this program's own field, byte for
// byte (the digits or the unpatched text, and the bytes after them up to the closing NUL): the
// file is this program, or a copy of it made with the same container offset. False when the file
// holds no marker (a loader that was asked to run the program, say), another field, or cannot be
// read. Reads with pread from the start of the file; the descriptor's offset is not moved.
bool MX_FileCarriesOwnMarker(int fd);
