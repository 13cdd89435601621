// The engine's entry points and its per-call resets.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "unzip/engine.h"
#include "unzip/mxunzip.h"

int cflag, fflag, jflag, overwrite_none, overwrite_all, force_flag, quietflg, uflag, vflag, yflag;

namespace {
char default_pattern[] = "*";
// The caller's file spec, copied for the call.
char spec_buffer[268];
}  // namespace

char* fnames[2] = {default_pattern, nullptr};
char** fnv = fnames;
int matched;

int (*pEnumFilesCallBack)(const char*, unsigned, int);
int pEnumFilesExtraData;

void MX_Init_unzip() {
  cflag = fflag = jflag = overwrite_none = overwrite_all = force_flag = quietflg = 0;
  uflag = vflag = yflag = tflag = 0;
  matched = 0;
  mapname_release_dirs();
  cur_zipfile_bufstart = 0;
  extra_bytes = 0;
  free(extra_field);
  extra_field = nullptr;
  mem_mode = 0;
  fnames[0] = default_pattern;
  fnames[1] = nullptr;
  fnv = fnames;
  strcpy(local_hdr_sig, "P");
  strcpy(central_hdr_sig, "P");
  strcpy(end_central_sig, "P");
}

// Sets the option flags from the letters of `options`, each looked for on its own.
static void set_options(const char* options) {
  if (strchr(options, 'c')) cflag = 1;
  if (strchr(options, 'd')) jflag = 1;
  if (strchr(options, 'f')) fflag = uflag = 1;
  if (strchr(options, 'j')) jflag = 1;
  if (strchr(options, 'n')) overwrite_none = 1;
  if (strchr(options, 'o')) overwrite_all = force_flag = 1;
  if (const char* q = strchr(options, 'q')) quietflg = (q == strrchr(options, 'q')) ? 1 : 2;
  if (strchr(options, 't')) tflag = 1;
  if (strchr(options, 'u')) uflag = 1;
  if (strchr(options, 'v')) vflag = 1;
  if (strchr(options, 'y')) yflag = 1;
}

extern "C" int MXUnzip(const char* zipfile, const char* filespec, const char* options,
                       int (*callback)(int)) {
  outcome_begin();
  // Arguments that do not fit the fixed buffers are refused before any state changes, rather
  // than cut short into another name or pattern.
  if (!zipfile || !filespec || strlen(filespec) >= sizeof spec_buffer ||
      strlen(zipfile) >= sizeof zipfn)
    return 1003;
  strcpy(spec_buffer, filespec);

  MX_Init_extract();
  MX_Init_file_io();
  MX_Init_unzip();
  pCallBack = callback;

  strcpy(zipfn, zipfile);
  if (stat(zipfn, &statbuf) != 0 || S_ISDIR(statbuf.st_mode)) {
    if (strlen(zipfn) + 4 >= sizeof zipfn) return 1003;
    strcat(zipfn, ".zip");
    if (stat(zipfn, &statbuf) != 0) return 1001;
  }
  // Offsets are 32-bit: a file of 2 GiB or more cannot be addressed and is not read.
  if (statbuf.st_size > INT32_MAX) {
    fprintf(stderr, "error:  can't open zipfile [ %s ]", zipfn);
    return 9;
  }
  ziplen = static_cast<int32_t>(statbuf.st_size);

  fnames[0] = spec_buffer;
  if (options) set_options(options);
  matched = (spec_buffer[0] == '\0') ? 1 : 0;

  if (MX_Alloc_buffers() != 0) return 1002;

  engine_call_caches(1);
  int r = process_zipfile();
  engine_call_caches(0);
  mapname_release_dirs();
  if (r != 0) return r;
  return matched ? 0 : 1111;
}

extern "C" int MXUnzipEnumFiles(const char* zipfile, const char* filespec,
                                int (*callback)(const char*, unsigned, int), int extra) {
  pEnumFilesCallBack = callback;
  pEnumFilesExtraData = extra;
  return MXUnzip(zipfile, filespec, "v", nullptr);
}

extern "C" int getCRC32(const char* zipfile) {
  if (MXUnzip(zipfile, "*", "t", nullptr) != 0) return 0;
  return static_cast<int>(crc32val);
}
