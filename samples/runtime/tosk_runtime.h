// Stand-in for the product's runtime library: reference-counted string objects and the
// conversion of a file URL into a system path in the thread's text encoding. The start-up
// program loads it at run time and calls these six functions by name.
#pragma once
#include <stdint.h>

extern "C" {

// A Unicode string object: reference count, length in UTF-16 units, the units and a 0 unit.
struct tkr_UString {
  int32_t refCount;
  int32_t length;
  uint16_t buffer[1];
};

// A byte string object: reference count, length in bytes, the bytes and a NUL.
struct tkr_String {
  int32_t refCount;
  int32_t length;
  char buffer[1];
};

// Text encodings that tko_getThreadTextEncoding reports and tkr_uString2String understands.
#define TK_ENCODING_ISO_8859_1 12
#define TK_ENCODING_UTF8 76

// Conversion flag: a character the target encoding cannot hold becomes '?' (without it the
// conversion gives an empty string).
#define TK_CVTFLAG_UNDEFINED_QUESTIONMARK 0x0004

// *ppThis (released first when not null) = a new object holding the NUL-terminated text `value`,
// one unit per byte.
void tkr_uString_newFromAscii(tkr_UString** ppThis, const char* value);

// Converts the file URL `url` ("file://" or "file://localhost", then an absolute path with
// percent escapes of UTF-8 bytes; the scheme and host in either case) into a new object
// *ppPath holding the system path. Returns 0 on success; 1 for a URL that is not a file URL
// (another scheme, a remote host, a relative path); 2 for a malformed escape, an escaped NUL or
// bytes that are not UTF-8. *ppPath is released first when it is not null.
int32_t tko_getSystemPathFromFileURL(tkr_UString* url, tkr_UString** ppPath);

// The text encoding of the calling thread, taken from the locale variables LC_ALL, LC_CTYPE and
// LANG (the first that is set): ISO-8859-1 for a Latin-1 locale, UTF-8 otherwise.
uint16_t tko_getThreadTextEncoding(void);

// *ppThis (released first when not null) = a new byte string with the `length` units of `str`
// in `encoding` (an unknown encoding is treated as UTF-8).
void tkr_uString2String(tkr_String** ppThis, const uint16_t* str, int32_t length,
                        uint16_t encoding, uint32_t flags);

// Drop one reference; the object is freed with the last one. A null object is ignored.
void tkr_string_release(tkr_String* str);
void tkr_uString_release(tkr_UString* str);

}  // extern "C"
