// Output files: creation with the member's mode, closing with its time, and DOS time.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include "unzip/engine.h"

namespace {
// What the process umask and time zone are, learnt once per engine call rather than once per
// member: 0 outside a call (every use asks the system), 1 in a call before the first use, 2 once
// learnt. Between calls a caller may change either, and the next call sees the change.
int umask_state;
mode_t call_umask;
int tz_state;
}  // namespace

void engine_call_caches(int open) {
  umask_state = open ? 1 : 0;
  tz_state = open ? 1 : 0;
}

mode_t engine_umask() {
  if (umask_state == 2) return call_umask;
  call_umask = umask(0);
  umask(call_umask);
  if (umask_state == 1) umask_state = 2;
  return call_umask;
}

int create_output_file() {
  // With "y" the member is appended to the file that is there (made when missing); otherwise an
  // old file, or a link in its place, is removed first so that the open cannot follow a link.
  // In the directory that mapname walked to, by its descriptor: a link put in place of one of
  // the path's directories since then is never followed.
  const char* leaf;
  const int dir = mapname_output_dir(&leaf);
  if (dir == -1) {
    fprintf(stderr, "%s:  cannot create", filename);
    return 101;
  }
  if (!yflag && fstatat(dir, leaf, &statbuf, AT_SYMLINK_NOFOLLOW) == 0 &&
      unlinkat(dir, leaf, 0) != 0) {
    fprintf(stderr, "%s:  cannot delete old copy", filename);
    return 1;
  }
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (yflag ? O_APPEND : O_TRUNC);
  // The member's permission bits as it records them, but never setuid, setgid or sticky: an
  // archive gives no one more rights than the user extracting it already has.
  mode_t mode = static_cast<mode_t>(pInfo->mode & 0xFFFF & ~static_cast<uint32_t>(07000));
  int fd;
  if ((mode & engine_umask()) == 0) {
    // The umask takes nothing from these bits (and a default ACL of the directory overrules
    // it either way): the file gets the same mode as with the umask cleared.
    fd = openat(dir, leaf, flags, mode);
  } else {
    mode_t old = umask(0);
    fd = openat(dir, leaf, flags, mode);
    umask(old);
  }
  if (fd <= 0) {
    if (fd == 0) close(fd);  // not taken for output: it would be standard input
    fprintf(stderr, "%s:  cannot create", filename);
    return 101;
  }
  outfd = fd;
  // Opened at offset 0 and written by no one else; appending moves to the end of the file first.
  out_offset_known = !yflag;
  return 0;
}

void set_file_time_and_close() {
  if (cflag) {
    close(outfd);
    outfd = -1;
    return;
  }
  // Through the file itself, which nothing written later can change: the same times as setting
  // them by name after the close, without looking the name up again.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = dos_to_unix_time(lrec.mod_date, lrec.mod_time);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  const bool timed = futimens(outfd, times) == 0;
  close(outfd);
  outfd = -1;
  if (!timed) fprintf(stderr, "error:  can't set the time for %s", filename);
}

int32_t dos_to_unix_time(uint16_t ddate, uint16_t dtime) {
  static const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int day = ddate & 0x1f;
  int month = (ddate >> 5) & 0x0f;
  int year = ((ddate >> 9) & 0x7f) + 1980;
  int seconds = 2 * (dtime & 0x1f);
  int minutes = (dtime >> 5) & 0x3f;
  int hours = (dtime >> 11) & 0x1f;
  // A month field outside 1..12 has no place in the table: it is taken as the nearest month.
  if (month < 1) month = 1;
  if (month > 12) month = 12;

  int64_t days = 0;
  for (int y = 1970; y < year; ++y) days += (y % 4 == 0) ? 366 : 365;
  days += kDaysBefore[month - 1];
  if (year % 4 == 0 && month > 2) ++days;
  days += day - 1;
  int64_t t = days * 86400 + hours * 3600 + minutes * 60 + seconds;

  if (tz_state != 2) {
    tzset();
    if (tz_state == 1) tz_state = 2;
  }
  t += timezone;
  time_t probe = static_cast<time_t>(t > INT32_MAX ? INT32_MAX : t);
  struct tm tmv;
  if (localtime_r(&probe, &tmv) && tmv.tm_isdst > 0) t -= 3600;
  // The result is 32 bits: dates from 2038 on stay at its largest value rather than wrapping
  // round to 1901.
  if (t > INT32_MAX) t = INT32_MAX;
  if (t < INT32_MIN) t = INT32_MIN;
  return static_cast<int32_t>(t);
}
