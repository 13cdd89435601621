// Reading an archive's structure: the end record in its tail, the offset correction, the
// central and local headers and the strings behind them, and the enumeration walk.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "unzip/engine.h"

ecrec_t ecrec;
crec_t crec;
lrec_t lrec;
MemberInfo* pInfo;
unsigned char* extra_field;
char local_hdr_sig[5];
char central_hdr_sig[5];
char end_central_sig[5];

const char SeekMsg[] = "error:  attempt to seek before beginning of zipfile%s";
const char ReportMsg[] =
    "  (please check that you have transferred or created the zipfile in the  appropriate "
    "BINARY mode and that you have compiled unzip properly)";

#define ECREC_SIZE 22
#define CREC_SIZE 42  // after the signature
#define LREC_SIZE 26  // after the signature
#define MAX_ECREC_REACH 65557  // an end record with the longest comment

uint16_t makeword(const unsigned char* b) {
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t makelong(const unsigned char* b) {
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

namespace {

void close_zipfile() {
  if (zipfd >= 0) close(zipfd);
  zipfd = -1;
}

// Reads exactly n bytes at the current position; false when the archive ends first.
bool read_exact(void* buf, unsigned n) {
  return readbuf(static_cast<char*>(buf), n) == static_cast<int>(n);
}

// Reads `len` bytes at `offset` from the file straight into inbuf: true when all came.
bool read_block(int32_t offset, int32_t len) {
  if (lseek(zipfd, offset, SEEK_SET) < 0) return false;
  int32_t got = 0;
  while (got < len) {
    ssize_t n = read(zipfd, inbuf + got, static_cast<size_t>(len - got));
    if (n <= 0) return false;
    got += static_cast<int32_t>(n);
  }
  return true;
}

// Scans buffer positions from `from` down to 0 for the end signature; bytes past `valid` come
// from the hold area. The position found, or -1.
int scan_for_end_sig(int from, int valid) {
  for (int i = from; i >= 0; --i) {
    if (inbuf[i] != 'P') continue;
    unsigned char b[4];
    for (int k = 0; k < 4; ++k) {
      int at = i + k;
      b[k] = at < valid ? inbuf[at] : hold[at - valid];
    }
    if (memcmp(b, end_central_sig, 4) == 0) return i;
  }
  return -1;
}

}  // namespace

int find_end_central_dir() {
  int found = -1;
  int32_t valid = 0;
  memset(hold, 0, 3);
  if (ziplen <= INBUFSIZ) {
    cur_zipfile_bufstart = 0;
    if (read_block(0, ziplen)) {
      valid = ziplen;
      if (ziplen >= ECREC_SIZE) found = scan_for_end_sig(ziplen - ECREC_SIZE, valid);
    }
  } else {
    int32_t tail = ziplen % INBUFSIZ;
    cur_zipfile_bufstart = ziplen - tail;
    bool ok = true;
    if (tail >= 19) {
      ok = read_block(cur_zipfile_bufstart, tail);
      if (ok) {
        valid = tail;
        if (tail >= ECREC_SIZE) found = scan_for_end_sig(tail - ECREC_SIZE, valid);
        memcpy(hold, inbuf, 3);
      }
    }
    int32_t reach = ziplen < MAX_ECREC_REACH ? ziplen : MAX_ECREC_REACH;
    int32_t blocks = (reach - tail + INBUFSIZ - 1) / INBUFSIZ;
    for (int32_t i = 1; ok && found < 0 && i <= blocks; ++i) {
      cur_zipfile_bufstart -= INBUFSIZ;
      if (!read_block(cur_zipfile_bufstart, INBUFSIZ)) break;
      valid = INBUFSIZ;
      found = scan_for_end_sig(INBUFSIZ - 1, valid);
      if (found < 0) memcpy(hold, inbuf, 3);
    }
  }
  if (found < 0) {
    fprintf(stderr,
            "File:  %s     End-of-central-directory signature not found.  Either this file is "
            "not     a zipfile, or it constitutes one disk of a multi-part archive.  In the     "
            "latter case the central directory and zipfile comment will be found on     the "
            "last disk(s) of this archive.",
            zipfn);
    // Leave the buffer empty so that no later read trusts it.
    inptr = inbuf;
    incnt = 0;
    return 1;
  }
  inptr = inbuf + found;
  incnt = valid - found;
  return 0;
}

int process_end_central_dir() {
  unsigned char b[ECREC_SIZE];
  if (!read_exact(b, ECREC_SIZE)) return 51;
  ecrec.this_disk = makeword(b + 4);
  ecrec.cd_start_disk = makeword(b + 6);
  ecrec.cd_entries_here = makeword(b + 8);
  ecrec.cd_entries_total = makeword(b + 10);
  ecrec.cd_size = makelong(b + 12);
  ecrec.cd_offset = makelong(b + 16);
  ecrec.comment_length = makeword(b + 20);
  int r = 0;
  if (ecrec.comment_length != 0 && quietflg == 0) {
    printf("[%s] comment:", zipfn);
    if (do_string(ecrec.comment_length, 1) != 0) {
      fprintf(stderr, "caution:  zipfile comment truncated");
      r = 1;
    }
  }
  return r;
}

int process_cdir_file_hdr() {
  unsigned char b[CREC_SIZE];
  if (!read_exact(b, CREC_SIZE)) return 51;
  crec.made_by_version = b[0];
  crec.made_by_host = b[1];
  crec.needed_version = b[2];
  crec.needed_host = b[3];
  crec.flags = makeword(b + 4);
  crec.method = makeword(b + 6);
  crec.mod_time = makeword(b + 8);
  crec.mod_date = makeword(b + 10);
  crec.crc32 = makelong(b + 12);
  crec.packed_size = makelong(b + 16);
  crec.unpacked_size = makelong(b + 20);
  crec.name_length = makeword(b + 24);
  crec.extra_length = makeword(b + 26);
  crec.comment_length = makeword(b + 28);
  crec.disk_start = makeword(b + 30);
  crec.internal_attr = makeword(b + 32);
  crec.external_attr = makelong(b + 34);
  crec.local_offset = makelong(b + 38);
  pInfo->host = crec.made_by_host > 9 ? 10 : crec.made_by_host;
  pInfo->fold_case = (pInfo->host == 0 || pInfo->host == 4 || pInfo->host == 9) ? 1 : 0;
  return 0;
}

int process_local_file_hdr() {
  unsigned char b[LREC_SIZE];
  if (!read_exact(b, LREC_SIZE)) return 51;
  lrec.needed_version = b[0];
  lrec.needed_host = b[1];
  lrec.flags = makeword(b + 2);
  lrec.method = makeword(b + 4);
  lrec.mod_time = makeword(b + 6);
  lrec.mod_date = makeword(b + 8);
  lrec.crc32 = makelong(b + 10);
  lrec.packed_size = makelong(b + 14);
  lrec.unpacked_size = makelong(b + 18);
  lrec.name_length = makeword(b + 22);
  lrec.extra_length = makeword(b + 24);
  csize = static_cast<int32_t>(lrec.packed_size);
  ucsize = lrec.unpacked_size;
  if (lrec.flags & 8) {
    // The local sizes are zero or stale: the data descriptor's values are in the central header.
    lrec.crc32 = pInfo->crc32;
    lrec.packed_size = static_cast<uint32_t>(pInfo->packed_size);
    lrec.unpacked_size = pInfo->unpacked_size;
    csize = pInfo->packed_size;
    ucsize = pInfo->unpacked_size;
  }
  return 0;
}

// The archive offset of the next byte to be read. 64 bits: a damaged end record can make
// extra_bytes large enough to take it, or a skip from it, past the 32-bit range.
static int64_t current_offset() {
  return static_cast<int64_t>(cur_zipfile_bufstart) + (inptr - inbuf) - extra_bytes;
}

int do_string(unsigned len, int mode) {
  if (len == 0) {
    // An empty name is a name of its own: it must not leave the previous member's in place.
    if (mode == 2) filename[0] = '\0';
    return 0;
  }
  switch (mode) {
    case 0: {
      int64_t target = current_offset() + len;
      // Beyond 32 bits lies past the end of any archive the engine reads.
      if (target > INT32_MAX) return 51;
      return reposition_input(static_cast<int32_t>(target));
    }
    case 1: {
      unsigned left = len;
      while (left > 0) {
        unsigned chunk = left < OUTBUFSIZ ? left : OUTBUFSIZ;
        int got = readbuf(reinterpret_cast<char*>(outbuf), chunk);
        if (got <= 0) return 51;
        left -= static_cast<unsigned>(got);
        // Drop each carriage return; the byte after one is kept whatever it is.
        int kept = 0;
        for (int i = 0; i < got; ++i) {
          if (outbuf[i] == '\r') {
            if (++i >= got) break;
          }
          outbuf[kept++] = outbuf[i];
        }
        outbuf[kept] = '\0';
        printf("%s", reinterpret_cast<char*>(outbuf));
        if (kept == 0) break;
      }
      return 0;
    }
    case 2: {
      int r = 0;
      unsigned take = len;
      if (take > 1024) {
        fprintf(stderr, "warning:  filename too long--truncating.");
        r = 1;
        take = 1024;
      }
      if (!read_exact(filename, take)) return 51;
      filename[take] = '\0';
      if (pInfo->fold_case)
        for (char* p = filename; *p; ++p)
          if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
      if (r) {
        fprintf(stderr, "[ %s ]", shown_name(filename));
        int s = do_string(len - take, 0);
        if (s != 0) return s;
      }
      return r;
    }
    case 3: {
      free(extra_field);
      extra_field = static_cast<unsigned char*>(malloc(len));
      if (!extra_field) {
        fprintf(stderr, "warning:  extra field too long (%d).  Ignoring...", static_cast<int>(len));
        return do_string(len, 0);
      }
      if (!read_exact(extra_field, len)) return 51;
      return 0;
    }
  }
  return 0;
}

// Reads the 4 bytes of a signature into sig: false when the archive ends first.
static bool read_sig() {
  memset(sig, 0, sizeof sig);
  return read_exact(sig, 4);
}

int list_files() {
  const char* spec = fnv[0];
  const char* star = strrchr(spec, '*');
  size_t prefix = star ? static_cast<size_t>(star - spec) : 0;
  MemberInfo info{};
  pInfo = &info;
  int r = 0;
  for (unsigned n = 0; n < ecrec.cd_entries_total; ++n) {
    if (!read_sig()) {
      outcome_stop(kCentralEndsMsg);
      return 51;
    }
    if (memcmp(sig, central_hdr_sig, 4) != 0) {
      outcome_stop(kCentralDamagedMsg);
      return 3;
    }
    int e = process_cdir_file_hdr();
    if (e != 0) {
      outcome_stop(kCentralEndsMsg);
      return e;
    }
    e = do_string(crec.name_length, 2);
    if (e > r) r = e;
    if (e > 1) {
      outcome_stop(kCentralDamagedMsg);
      return r;
    }
    const size_t index = outcome_member(filename, crec.unpacked_size);
    if (e == 1) {
      outcome_set(index, kOutcomeFailed, 1, kNameCutMsg);
    } else {
      outcome_set(index, kOutcomeListed, 0, "");
    }
    free(extra_field);
    extra_field = nullptr;
    e = do_string(crec.extra_length, 3);
    if (e > r) r = e;
    if (e > 1) {
      outcome_stop(kCentralDamagedMsg);
      return r;
    }
    e = do_string(crec.comment_length, 0);
    if (e > r) r = e;
    if (e > 1) {
      outcome_stop(kCentralDamagedMsg);
      return r;
    }
    if (pEnumFilesCallBack) {
      if (prefix == 0) {
        pEnumFilesCallBack(filename, crec.unpacked_size, pEnumFilesExtraData);
        // Every member is reported, so every member counts as selected: a sound archive lists
        // with result 0 rather than "nothing selected".
        matched = 1;
      } else if (match(filename, spec) && strlen(filename) > prefix) {
        pEnumFilesCallBack(filename + prefix, crec.unpacked_size, pEnumFilesExtraData);
        matched = 1;
      }
    }
  }
  if (!read_sig() || memcmp(sig, end_central_sig, 4) != 0) {
    if (memcmp(sig, central_hdr_sig, 4) == 0) outcome_past_count();
    if (r == 0) r = 1;
  }
  return r;
}

int process_zipfile() {
  if (open_input_file() != 0) {
    outcome_stop("the archive cannot be opened");
    return 9;
  }
  strcpy(local_hdr_sig + 1, "K\003\004");
  strcpy(central_hdr_sig + 1, "K\001\002");
  strcpy(end_central_sig + 1, "K\005\006");

  if (find_end_central_dir() != 0) {
    outcome_stop("it is not a ZIP archive: no end-of-central-directory record");
    close_zipfile();
    return 2;
  }
  int64_t real_ecrec_offset = static_cast<int64_t>(cur_zipfile_bufstart) + (inptr - inbuf);
  int r = process_end_central_dir();
  if (r > 1) {
    outcome_stop("the archive ends inside its end-of-central-directory record");
    close_zipfile();
    return r;
  }

  if (ecrec.this_disk != 0) {
    if (ecrec.this_disk == 1 && ecrec.cd_start_disk == 1) {
      fprintf(stderr,
              "     Warning:  zipfile claims to be disk 2 of a two-part archive;     attempting "
              "to process anyway.  If no further errors occur, this     archive was probably "
              "created by PAK v2.51 or earlier.  This bug     was reported to NoGate in March "
              "1991 and was supposed to have been     fixed by mid-1991; as of mid-1992 it still "
              "hadn't been.");
      if (r < 1) r = 1;
    } else {
      fprintf(stderr, "error:  zipfile is part of multi-disk archive (sorry, not supported).");
      outcome_stop("it is part of a multi-disk archive");
      close_zipfile();
      return 11;
    }
  }

  uint32_t cd_offset_read = ecrec.cd_offset;
  int64_t diff = real_ecrec_offset -
                 (static_cast<int64_t>(ecrec.cd_offset) + static_cast<int64_t>(ecrec.cd_size));
  // Offsets are 32-bit; a difference beyond that range cannot be a shift of this file.
  int64_t shift = diff;
  if (shift < INT32_MIN) shift = INT32_MIN;
  if (shift > INT32_MAX) shift = INT32_MAX;
  extra_bytes = static_cast<int32_t>(shift);
  if (extra_bytes < 0) {
    // The count as it is, unless it does not fit a long (32-bit hosts).
    long missing = -diff > LONG_MAX ? LONG_MAX : static_cast<long>(-diff);
    fprintf(stderr, "error:  missing %ld bytes in zipfile (attempting to process anyway)",
            missing);
    if (r < 2) r = 2;
  } else if (extra_bytes > 0) {
    if (ecrec.cd_offset == 0 && ecrec.cd_size != 0) {
      fprintf(stderr, "error:  NULL central directory offset (attempting to process anyway)");
      ecrec.cd_offset = static_cast<uint32_t>(extra_bytes);
      extra_bytes = 0;
      if (r < 2) r = 2;
    } else {
      fprintf(stderr,
              "warning:  extra %ld bytes at beginning or within zipfile          (attempting "
              "to process anyway)",
              static_cast<long>(extra_bytes));
      if (r < 1) r = 1;
    }
  }

  if (ecrec.cd_size == 0 && cd_offset_read == 0) {
    fprintf(stderr, "warning:  zipfile is empty");
    // An empty central directory holds no member; a count above 0 is then unmet.
    outcome_walk(ecrec.cd_entries_total);
    if (ecrec.cd_entries_total != 0) outcome_stop("its central directory is empty");
    close_zipfile();
    return r < 1 ? 1 : r;
  }

  int32_t cd_offset = static_cast<int32_t>(ecrec.cd_offset);
  int e = reposition_input(cd_offset);
  if (e == 3 || e == 51) {
    outcome_stop(kCentralNotFoundMsg);
    close_zipfile();
    return e;
  }
  if (e != 0 || !read_sig() || memcmp(sig, central_hdr_sig, 4) != 0) {
    int32_t remembered = extra_bytes;
    extra_bytes = 0;
    e = reposition_input(cd_offset);
    if (e == 3 || e == 51) {
      outcome_stop(kCentralNotFoundMsg);
      close_zipfile();
      return e;
    }
    if (!read_sig() || memcmp(sig, central_hdr_sig, 4) != 0) {
      outcome_stop(kCentralNotFoundMsg);
      fprintf(stderr, "error:  start of central directory not found; zipfile corrupt.");
      fprintf(stderr, "%s", ReportMsg);
      close_zipfile();
      return 3;
    }
    fprintf(stderr,
            "error:  reported length of central directory is %d bytes too        long (Atari "
            "STZIP zipfile?  Vasker ZIPSPLIT zipfile?).        Compensating...",
            -static_cast<int>(remembered));
    if (r < 2) r = 2;
  }
  e = reposition_input(cd_offset);
  if (e == 3 || e == 51) {
    outcome_stop(kCentralNotFoundMsg);
    close_zipfile();
    return e;
  }

  outcome_walk(ecrec.cd_entries_total);
  int w = vflag ? list_files() : extract_or_test_files();
  if (w > r) r = w;
  close_zipfile();
  return r;
}
