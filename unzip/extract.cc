// The extraction passes: select and admit members block by block, then decide about, decode
// and check each one.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <string>

#include "decompress/explode.h"
#include "decompress/inflate.h"
#include "unzip/engine.h"

#define DIR_BLKSIZ 64  // members collected per block

namespace {

int members_handled;  // members handed to the second pass, over all blocks
int members_skipped;  // selected members refused by the admission test

// Why the member in hand was refused or went wrong, for the outcome record ("" while nothing
// did). The first cause found is the one kept: a write failure stays the cause when the CRC
// check then fails too.
char member_cause[128];
bool link_ignored;  // the member is a symbolic link stored compressed: decoded, never made

void note_cause(const char* why) {
  if (member_cause[0] == '\0') snprintf(member_cause, sizeof member_cause, "%s", why);
}

// Reads one answer line (at most 8 characters, newline included) into answerbuf. False when
// standard input has ended: no answer can come, and every question then takes "no".
bool read_answer() {
  if (fgets(answerbuf, 9, stdin) == nullptr) {
    answerbuf[0] = '\0';
    return false;
  }
  return true;
}

bool read_sig() {
  memset(sig, 0, sizeof sig);
  return readbuf(sig, 4) == 4;
}

// True when the regular file at `path` holds the current member's data already: its size and
// CRC-32 are the member's. A second copy of a file kept from an earlier call (another archive
// unpacked into the same directory) is then no loss.
bool same_as_member(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != pInfo->unpacked_size)
    return false;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const uint32_t saved = crc32val;
  crc32val = 0xFFFFFFFFu;
  unsigned char buf[4096];
  ssize_t n;
  uint64_t total = 0;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    UpdateCRC(buf, static_cast<int>(n));
    total += static_cast<uint64_t>(n);
  }
  close(fd);
  const bool same = n == 0 && total == pInfo->unpacked_size && ~crc32val == pInfo->crc32;
  crc32val = saved;
  return same;
}

enum Decision { kExtract, kSkip, kSkipError };

// Why decide_output skipped a member.
enum SkipReason { kSkipDirectory, kSkipNoDirectory, kSkipNoFile, kSkipKeep };

// Decides whether the current member is written; may ask on standard error. A skip says why in
// *why.
Decision decide_output(int* result, SkipReason* why) {
  bool renamed = false;
  for (;;) {
    int create_dirs = (!fflag || renamed) ? 1 : 0;
    size_t len = strlen(filename);
    bool directory = len > 0 && filename[len - 1] == '/';
    int r = mapname(create_dirs);
    if (r == 2) {
      *why = (directory && create_dirs) ? kSkipDirectory : kSkipNoDirectory;
      return kSkip;
    }
    if (r == 3) {
      if (*result < 2) *result = 2;
      return kSkipError;
    }
    bool ask;
    *why = kSkipKeep;
    switch (check_for_newer(filename)) {
      case -1:
        if (fflag && !renamed) {
          *why = kSkipNoFile;
          return kSkip;
        }
        ask = false;
        break;
      case 0:
        if (overwrite_none) return kSkip;
        ask = !(overwrite_all || force_flag);
        break;
      default:
        if (overwrite_none) return kSkip;
        if (uflag && !renamed) return kSkip;
        ask = !(overwrite_all || force_flag);
        break;
    }
    if (!ask) return kExtract;
    for (;;) {
      fprintf(stderr, "replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", filename);
      fflush(stderr);
      // An ended standard input answers "N": no later question could be answered either.
      if (!read_answer()) answerbuf[0] = 'N';
      char c = answerbuf[0];
      if (c == 'y' || c == 'Y') return kExtract;
      if (c == 'n') return kSkip;
      if (c == 'A') {
        overwrite_all = 1;
        overwrite_none = 0;
        return kExtract;
      }
      if (c == 'N') {
        overwrite_none = 1;
        overwrite_all = force_flag = 0;
        return kSkip;
      }
      if (c == 'r' || c == 'R') {
        do {
          fprintf(stderr, "new name: ");
          fflush(stderr);
          if (fgets(filename, sizeof filename, stdin) == nullptr) {
            // No name can come: as with "N", nothing is replaced from here on.
            filename[0] = '\0';
            overwrite_none = 1;
            overwrite_all = force_flag = 0;
            return kSkip;
          }
          size_t n = strlen(filename);
          if (n > 0 && filename[n - 1] == '\n') filename[n - 1] = '\0';
        } while (filename[0] == '\0');
        renamed = true;
        break;  // back to the top with the new name
      }
      fprintf(stderr, "error:  invalid response [%c]", c);
    }
  }
}

// Prints a decoder failure in the form that fits what has been shown already.
void decoder_error(bool name_shown, int r, bool is_inflate) {
  if (name_shown) {
    const char* text = is_inflate
                           ? (r == 3 ? "not enough memory for inflate operation"
                                     : "invalid compressed data for inflate format")
                           : (r == 3 ? "not enough memory for explode operation"
                                     : "invalid compressed data for explode format");
    fprintf(stderr, "  error:  %s", text);
  } else {
    const char* text = is_inflate ? (r == 3 ? "not enough memory to inflate "
                                            : "invalid compressed (deflated) data for ")
                                  : (r == 3 ? "not enough memory to explode "
                                            : "invalid compressed (imploded) data for ");
    fprintf(stderr, "  error:  %s%s", text, shown_name(filename));
  }
}

// The file position that reposition_input(a) reads.
int64_t real_offset(int32_t a) { return static_cast<int64_t>(a) + extra_bytes; }

}  // namespace

void MX_Init_extract() {
  members_handled = 0;
  members_skipped = 0;
  pInfo = nullptr;
  memset(&crec, 0, sizeof crec);
  memset(&lrec, 0, sizeof lrec);
  memset(&ecrec, 0, sizeof ecrec);
  filename[0] = '\0';
  answerbuf[0] = '\0';
  crc32val = 0;
}

int admit_member() {
  pInfo->encrypted = crec.flags & 1;
  pInfo->crc32 = crec.crc32;
  pInfo->packed_size = static_cast<int32_t>(crec.packed_size);
  pInfo->unpacked_size = crec.unpacked_size;

  char why[96];
  if (crec.needed_host == 2) {
    if (crec.needed_version > 42) {
      fprintf(stderr, " skipping: %-22s  need %s compat. v%u.%u (can do v%u.%u)", shown_name(filename), "VMS",
              crec.needed_version / 10u, crec.needed_version % 10u, 4u, 2u);
      snprintf(why, sizeof why, "needs version %u.%u of the VMS format to extract",
               crec.needed_version / 10u, crec.needed_version % 10u);
      note_cause(why);
      return 1;
    }
    if (!tflag && !force_flag) {
      fprintf(stderr, "%s:  stored in VMS format.  Extract anyway? (y/n) ", shown_name(filename));
      fflush(stderr);
      bool yes = read_answer() && (answerbuf[0] == 'y' || answerbuf[0] == 'Y');  // none: no
      if (!yes) {
        note_cause("is stored in VMS format and was not extracted");
        return 1;
      }
    }
  } else if (crec.needed_version > 20) {
    fprintf(stderr, " skipping: %-22s  need %s compat. v%u.%u (can do v%u.%u)", shown_name(filename), "PK",
            crec.needed_version / 10u, crec.needed_version % 10u, 2u, 0u);
    snprintf(why, sizeof why, "needs version %u.%u to extract", crec.needed_version / 10u,
             crec.needed_version % 10u);
    note_cause(why);
    return 1;
  }

  // Only methods with a decoder are admitted: shrunk and reduced data (1 to 5) would come out as
  // empty files with a bad CRC.
  if (crec.method != 0 && crec.method != 6 && crec.method != 8) {
    fprintf(stderr, " skipping: %-22s  compression method %d", shown_name(filename), crec.method);
    snprintf(why, sizeof why, "uses compression method %d, which is not supported", crec.method);
    note_cause(why);
    return 1;
  }
  if (pInfo->encrypted) {
    fprintf(stderr, " skipping: %-22s  encrypted (not supported)", shown_name(filename));
    note_cause("is encrypted, which is not supported");
    return 1;
  }

  switch (pInfo->host) {
    case 0:
    case 6:
    case 7: {
      // Macintosh members carry only the read-only bit as well: they get the same usable
      // permissions as MS-DOS ones rather than the bare bit as a mode.
      mode_t mask = engine_umask();
      pInfo->mode = ((crec.external_attr & 1) ? 0444u : 0666u) & ~static_cast<uint32_t>(mask);
      break;
    }
    case 2:
    case 3:
      pInfo->mode = crec.external_attr >> 16;
      break;
    default:
      pInfo->mode = 0666;
      break;
  }
  pInfo->local_offset = static_cast<int32_t>(crec.local_offset);
  return 0;
}

int check_for_newer(const char* path) {
  if (stat(path, &statbuf) != 0) return -1;
  int64_t mtime = static_cast<int64_t>(statbuf.st_mtime);
  if (mtime & 1) ++mtime;  // DOS times come in two-second steps
  return mtime >= dos_to_unix_time(lrec.mod_date, lrec.mod_time) ? 1 : 0;
}

int extract_member() {
  outcnt = 0;
  outptr = outbuf;
  crc32val = 0xFFFFFFFFu;
  symlnk_check = 0;
  link_ignored = false;
  out_limit = pInfo->unpacked_size;
  out_total = 0;
  out_offset_known = 0;
  out_overrun = 0;
  int r = 0;
  bool link = (pInfo->mode & 0xF000) == 0xA000 && pInfo->host == 3 && !tflag && !cflag;
  bool have_output = false;

  if (tflag) {
    if (quietflg == 0) {
      printf("  Testing: %-22s ", shown_name(filename));
      fflush(stdout);
    }
  } else if (cflag) {
    fflush(stdout);
    outfd = dup(1);
    have_output = outfd >= 0;
  } else if (!link) {
    int c = create_output_file();
    if (c == 101) {
      note_cause("could not be created");
      return 502;
    }
    if (c == 1) {
      note_cause("was not written: the old file of its name cannot be removed");
      return 1;
    }
    have_output = true;
  }

  bool announce = !tflag && quietflg <= 1;
  // Whether the member's name is on the screen already (decides the form of decoder errors).
  bool name_shown = (tflag && quietflg == 0) || (!tflag && quietflg <= 1);
  auto close_output = [&] {
    if (have_output) close(outfd);
    have_output = false;
    outfd = -1;
  };

  switch (lrec.method) {
    case 0: {
      if (announce) {
        printf(" Extracting: %-22s ", shown_name(filename));
        fflush(stdout);
      }
      if (link) {
        // A stored link's data is the link's target. More than the stored bytes can never come.
        uint32_t avail = csize > 0 ? static_cast<uint32_t>(csize) : 0;
        uint32_t room = ucsize < avail ? ucsize : avail;
        char* target = static_cast<char*>(malloc(static_cast<size_t>(room) + 1));
        if (!target) {
          errno = ENOMEM;
          perror("symlink error");
          note_cause("could not be made: out of memory");
          break;
        }
        uint32_t kept = 0;
        uint16_t b;
        while (ReadByte(&b) == 8) {
          if (kept < room) target[kept++] = static_cast<char>(b);
          if (++out_total > out_limit) out_overrun = 1;
        }
        target[kept] = '\0';
        UpdateCRC(reinterpret_cast<unsigned char*>(target), static_cast<int>(kept));
        // Made in the directory that mapname walked to, by its descriptor, as files are.
        const char* leaf = filename;
        const int link_dir = mapname_output_dir(&leaf);
        if (out_overrun || out_total != out_limit) {
          // A target of another length than declared is not made into a link; the size check
          // below reports it.
        } else if (link_dir == -1 || symlinkat(target, link_dir, leaf) != 0) {
          // Whatever holds the name may go: the output decision has already allowed replacing
          // it (asked, or with o), or found nothing there but a dangling link.
          bool done = false;
          if (link_dir != -1 && errno == EEXIST) {
            unlinkat(link_dir, leaf, 0);
            done = symlinkat(target, link_dir, leaf) == 0;
          }
          if (!done) {
            perror("symlink error");
            note_cause("is a symbolic link that could not be made");
            r = 1;  // the link is not there: not a success
          }
        }
        free(target);
      } else {
        copy_stored_data();
      }
      break;
    }
    case 6:
    case 8: {
      bool is_inflate = lrec.method == 8;
      if (announce) {
        printf(is_inflate ? "  Inflating: %-22s " : "  Exploding: %-22s ", shown_name(filename));
        fflush(stdout);
      }
      if (link) {
        printf("  warning:  symbolic link ignored");
        fflush(stdout);
        r = 1;
        symlnk_check = 1;
        link_ignored = true;
      }
      int d;
      if (is_inflate) {
        d = inflate();
      } else {
        explode_flags = lrec.flags;
        d = explode();
        if (d == 5) d = 0;
      }
      // A decoder that stopped because its output passed the declared size: the size check
      // below reports the member, once.
      if (out_overrun) d = 0;
      if (d != 0) {
        decoder_error(name_shown, d, is_inflate);
        note_cause(d == 3 ? "could not be decoded: out of memory" : "has invalid compressed data");
        r = (d == 3) ? 5 : 2;
      }
      break;
    }
    default:
      fprintf(stderr, "%s:  unknown compression method", shown_name(filename));
      note_cause("has an unknown compression method in its local header");
      close_output();
      return 1;
  }

  if (disk_full) {
    note_cause("could not be written (disk full?)");
    if (r < 1) r = 1;
    if (disk_full == 2) {
      close_output();
      symlnk_check = 0;
      return 504;
    }
  }
  if (!link) {
    if (disk_full == 0 && FlushOutput() != 0) {
      if (disk_full == 2) {
        note_cause("could not be written (disk full?)");
        close_output();
        return 505;
      }
      fprintf(stderr, "%s:  probably corrupt", shown_name(filename));
      note_cause("could not be written (disk full?)");
      if (r < 1) r = 1;
    }
    if (!tflag && have_output) {
      set_file_time_and_close();
      have_output = false;
    }
  } else if (symlnk_check) {
    // A decoded link: its data went only into the CRC; flush the last part into it too.
    FlushOutput();
  }
  symlnk_check = 0;
  out_limit = UINT64_MAX;
  if (r > 1) return r;

  // The member's declared size bounds its data both ways: what went past it was never passed
  // on, and data that ends short of it is as wrong.
  if (!disk_full && (out_overrun || out_total != pInfo->unpacked_size)) {
    if (out_overrun)
      fprintf(stderr, "%s:  data runs past the declared size of %lu bytes", shown_name(filename),
              static_cast<unsigned long>(pInfo->unpacked_size));
    else
      fprintf(stderr, "%s:  data ends after %lu of the declared %lu bytes", shown_name(filename),
              static_cast<unsigned long>(out_total),
              static_cast<unsigned long>(pInfo->unpacked_size));
    note_cause(out_overrun ? "has data that runs past its declared size"
                           : "has data that ends short of its declared size");
    return 2;
  }

  crc32val = ~crc32val;
  if (crc32val != lrec.crc32) {
    if (quietflg != 0) printf("%-22s: ", shown_name(filename));
    printf(" Bad CRC %08lx  (should be %08lx)", static_cast<unsigned long>(crc32val),
           static_cast<unsigned long>(lrec.crc32));
    fflush(stdout);
    note_cause("failed its CRC check");
    return 103;
  }
  if (tflag && quietflg == 0) printf(" OK");
  return r;
}

int extract_or_test_files() {
  MemberInfo info[DIR_BLKSIZ];
  std::string central_name[DIR_BLKSIZ];  // each collected member's name in the central header
  size_t outcome_at[DIR_BLKSIZ];         // each collected member's place in the outcome record
  // The archive bytes that handled members occupy (start to end, local header to the end of the
  // data), and the central directory: a member may claim none of them a second time. They are
  // filed at the file positions that reposition_input reads, which take a recorded offset as a
  // signed 32-bit value before adding extra_bytes: filed at the recorded value, a member read at
  // byte 100 behind a stub could pass as lying near 4 GiB.
  std::map<int64_t, int64_t> taken;
  if (ecrec.cd_size != 0) {
    const int64_t cd_start = real_offset(static_cast<int32_t>(ecrec.cd_offset));
    taken[cd_start] = cd_start + ecrec.cd_size;
  }
  unsigned members_left = ecrec.cd_entries_total;
  int result = 0;
  int block = 0;
  members_handled = 0;
  members_skipped = 0;

  while (members_left != 0) {
    int collected = 0;
    bool stop = false;
    while (members_left != 0 && collected < DIR_BLKSIZ) {
      --members_left;
      if (!read_sig()) {
        outcome_stop(kCentralEndsMsg);
        result = 51;
        stop = true;
        break;
      }
      if (memcmp(sig, central_hdr_sig, 4) != 0) {
        fprintf(stderr, "error:  expected central file header signature not found (file #%u).",
                static_cast<unsigned>(collected));
        fprintf(stderr, "%s", ReportMsg);
        outcome_stop(kCentralDamagedMsg);
        result = 3;
        stop = true;
        break;
      }
      pInfo = &info[collected];
      memset(pInfo, 0, sizeof *pInfo);
      int e = process_cdir_file_hdr();
      if (e != 0) {
        outcome_stop(kCentralEndsMsg);
        result = e;
        stop = true;
        break;
      }
      e = do_string(crec.name_length, 2);
      if (e > result) result = e;
      const bool name_cut = e == 1;
      if (e > 1) {
        fprintf(stderr, "%s:  bad filename length (%s)", shown_name(filename), "central");
        outcome_stop(kCentralDamagedMsg);
        stop = true;
        break;
      }
      e = do_string(crec.extra_length, 3);
      if (e > result) result = e;
      if (e > 1) {
        fprintf(stderr, "%s:  bad extra field length (%s)", shown_name(filename), "central");
        outcome_stop(kCentralDamagedMsg);
        stop = true;
        break;
      }
      e = do_string(crec.comment_length, 0);
      if (e > result) result = e;
      if (e > 1) {
        fprintf(stderr, "%s:  bad file comment length", shown_name(filename));
        outcome_stop(kCentralDamagedMsg);
        stop = true;
        break;
      }
      const size_t at = outcome_member(filename, crec.unpacked_size);
      // Written under a cut name is not written as the archive names it.
      if (name_cut) outcome_set(at, kOutcomeFailed, 1, kNameCutMsg);
      bool selected = false;
      for (char** p = fnv; *p; ++p)
        if (match(filename, *p)) {
          selected = true;
          break;
        }
      if (!selected) {
        outcome_set(at, kOutcomeSkipped, 0, "is not selected by the file spec");
        continue;
      }
      matched = 1;
      member_cause[0] = '\0';
      if (admit_member() != 0) {
        ++members_skipped;
        outcome_set(at, kOutcomeFailed, 1, member_cause);
      } else {
        central_name[collected] = filename;
        outcome_at[collected] = at;
        ++collected;
      }
    }
    if (stop) members_left = 0;
    members_handled += collected;

    int32_t saved_start = cur_zipfile_bufstart;
    int32_t saved_off = static_cast<int32_t>(inptr - inbuf);
    int32_t saved_cnt = incnt;

    for (int i = 0; i < collected; ++i) {
      int number = block * DIR_BLKSIZ + i;
      pInfo = &info[i];
      const size_t at = outcome_at[i];
      auto fail = [&](int code, const char* why) { outcome_set(at, kOutcomeFailed, code, why); };
      member_cause[0] = '\0';
      int e = reposition_input(pInfo->local_offset);
      if (e != 0) {
        // A position before the file has been reported by reposition_input itself.
        if (e != 3) fprintf(stderr, "file #%d:  bad zipfile offset (%s)", number, "lseek");
        if (result < 3) result = 3;
        fail(3, "has its local header outside the archive");
        continue;
      }
      if (!read_sig()) {
        fprintf(stderr, "file #%d:  bad zipfile offset (%s)", number, "EOF");
        if (result < 3) result = 3;
        fail(3, "has its local header outside the archive");
        continue;
      }
      if (memcmp(sig, local_hdr_sig, 4) != 0) {
        fprintf(stderr, "file #%d:  bad zipfile offset (%s)", number,
                "can't find local header sig");
        if (result < 3) result = 3;
        fail(3, "has no local header where the central directory says");
        continue;
      }
      e = process_local_file_hdr();
      if (e != 0) {
        fprintf(stderr, "file #%d:  bad local header", number);
        if (e > result) result = e;
        fail(e, "has a damaged local header");
        continue;
      }
      e = do_string(lrec.name_length, 2);
      if (e > result) result = e;
      if (e > 1) {
        fprintf(stderr, "%s:  bad filename length (%s)", shown_name(filename), "local");
        fail(e, "has a damaged local header");
        continue;
      }
      free(extra_field);
      extra_field = nullptr;
      e = do_string(lrec.extra_length, 3);
      if (e > result) result = e;
      if (e > 1) {
        fprintf(stderr, "%s:  bad extra field length (%s)", shown_name(filename), "local");
        fail(e, "has a damaged local header");
        continue;
      }
      // The bytes from the local header to the end of the data must be this member's alone, or
      // one stretch of data could be unpacked (and written) any number of times.
      int64_t start = real_offset(pInfo->local_offset);
      int64_t end = start + 30 + lrec.name_length + lrec.extra_length + lrec.packed_size;
      auto next = taken.lower_bound(end);
      if (next != taken.begin() && std::prev(next)->second > start) {
        // Named by the central directory: the local header at that place may be another's.
        fprintf(stderr, "%s:  data overlaps another member or the central directory",
                shown_name(central_name[i].c_str()));
        if (result < 3) result = 3;
        fail(3, "has data that overlaps another member or the central directory");
        continue;
      }
      taken[start] = end;
      // The name that the central directory lists is the one that gets written.
      if (central_name[i] != filename) {
        fprintf(stderr, "%s:  the local header names it [%s]", shown_name(central_name[i].c_str()),
                shown_name(filename));
        if (result < 2) result = 2;
        char why[sizeof filename + 32];
        snprintf(why, sizeof why, "is named [%s] by its local header", filename);
        fail(2, why);
        continue;
      }
      if (!tflag && !cflag) {
        SkipReason why = kSkipKeep;
        Decision d = decide_output(&result, &why);
        if (d == kSkipError) {
          char mapped[sizeof filename];  // the central name is no longer than filename
          fail(2, map_member_path(central_name[i].c_str(), jflag, mapped) == 3
                      ? "has a name that extraction refuses"
                      : "could not be written: its directory cannot be made");
          continue;
        }
        if (d == kSkip) {
          switch (why) {
            case kSkipDirectory:
              outcome_set(at, kOutcomeWritten, 0, "", filename);
              break;
            case kSkipNoDirectory:
              fail(0, "was not written: its directory is not there");
              break;
            case kSkipNoFile:
              fail(0, "was not written: no file of its name to freshen");
              break;
            case kSkipKeep:
              // A second copy of a name whose first copy this call wrote: the options (or the
              // answer) keep that copy, and the archive's file is there whole.
              if (outcome_path_written(filename)) {
                outcome_set(at, kOutcomeSkipped, 0, "is a second copy of a name whose other copy is kept",
                            filename);
              } else if (same_as_member(filename)) {
                outcome_set(at, kOutcomeSkipped, 0, "is the same as the file of its name kept there",
                            filename);
              } else {
                fail(0, "was not written: a file of its name is there already and is kept");
              }
              break;
          }
          continue;
        }
      }
      disk_full = 0;
      e = extract_member();
      if (e > result) result = e;
      const char* path = (tflag || cflag) ? nullptr : filename;
      if (e == 0) {
        outcome_set(at, kOutcomeWritten, 0, "", path);
      } else if (e == 1 && link_ignored && member_cause[0] == '\0') {
        outcome_set(at, kOutcomeSkipped, 1, "is a symbolic link stored compressed, which is not made");
      } else {
        fail(e, member_cause[0] == '\0' ? "could not be extracted" : member_cause);
      }
      if (disk_full == 2) {
        outcome_stop("the extraction stopped after a write failed");
        return result;
      }
    }

    // Back to where the central directory walk stopped.
    if (lseek(zipfd, saved_start, SEEK_SET) < 0 ||
        read(zipfd, inbuf, INBUFSIZ) < static_cast<ssize_t>(saved_off) + saved_cnt) {
      outcome_stop("the archive could not be read again");
      if (result < 51) result = 51;
      break;
    }
    cur_zipfile_bufstart = saved_start;
    inptr = inbuf + saved_off;
    incnt = saved_cnt;
    ++block;
  }

  if (!read_sig() || memcmp(sig, end_central_sig, 4) != 0) {
    // Another central header where the end should be: the count was cut (a writer without
    // ZIP64 stores 70,001 members as 4,465), and the members past it have no outcome.
    if (memcmp(sig, central_hdr_sig, 4) == 0) outcome_past_count();
    fprintf(stderr, "warning:  didn't find end-of-central-dir signature at end of central dir.");
    fprintf(stderr, "%s", ReportMsg);
    if (result == 0) result = 1;
  }

  if (tflag && quietflg == 1) {
    if (result != 0)
      printf("At least one error was detected in %s.", zipfn);
    else if (members_handled == 0)
      printf("Caution:  zero files tested in %s.", zipfn);
    else
      printf("No errors detected in %s for the %d file%s tested.", zipfn, members_handled,
             members_handled == 1 ? "" : "s");
    if (members_skipped)
      printf("%d file%s skipped because of unsupported compression or encoding.", members_skipped,
             members_skipped == 1 ? "" : "s");
  }
  if (members_skipped && result == 0) result = 1;
  return result;
}

