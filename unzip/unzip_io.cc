// Buffered archive input, member output with CRC and progress, and the memory mode behind them.
#include "unzip/unzip_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// ---- input state ----
char zipfn[1025];
int zipfd = -1;
int32_t ziplen;
unsigned char* inbuf;
unsigned char* hold;
int32_t cur_zipfile_bufstart;
unsigned char* inptr;
int32_t incnt;
int32_t extra_bytes;
int32_t csize;
uint32_t ucsize;
uint16_t bytebuf;
char sig[5];
struct stat statbuf;

// ---- output state ----
unsigned char* outbuf;
unsigned char* outout;
unsigned char* outptr;
int32_t outcnt;
int outfd = -1;
uint32_t crc32val;
int disk_full;
char answerbuf[10];
int (*pCallBack)(int);
char filename[1025];
uint64_t out_limit = UINT64_MAX;
uint64_t out_total;
int out_overrun;
int out_offset_known;

// ---- memory mode ----
int mem_mode;
const unsigned char* memin_data;
uint32_t memin_length;
uint32_t memin_next;
unsigned char* memout_data;
uint32_t memout_capacity;
uint32_t memout_used;

int tflag;
int symlnk_check;

void MX_Init_file_io() {
  zipfd = -1;
  ziplen = 0;
  cur_zipfile_bufstart = 0;
  inptr = inbuf;
  incnt = 0;
  extra_bytes = 0;
  csize = 0;
  ucsize = 0;
  bytebuf = 0;
  memset(sig, 0, sizeof sig);
  outptr = outbuf;
  outcnt = 0;
  outfd = -1;
  disk_full = 0;
  out_limit = UINT64_MAX;
  out_total = 0;
  out_overrun = 0;
  out_offset_known = 0;
  pCallBack = nullptr;
  mem_mode = 0;
  memin_data = nullptr;
  memin_length = memin_next = 0;
  memout_data = nullptr;
  memout_capacity = memout_used = 0;
  symlnk_check = 0;
}

int open_input_file() {
  // Without blocking: a pipe would wait for a writer. Only a regular file is an archive; a
  // device or pipe is refused like a file that cannot be opened.
  zipfd = open(zipfn, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat st;
  if (zipfd <= 0 || fstat(zipfd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Descriptor 0 is refused too: it would be standard input; close it rather than leak it.
    if (zipfd >= 0) close(zipfd);
    zipfd = -1;
    fprintf(stderr, "error:  can't open zipfile [ %s ]", zipfn);
    return 1;
  }
  return 0;
}

int32_t fill_inbuf() {
  ssize_t n = read(zipfd, inbuf, INBUFSIZ);
  if (n <= 0) {
    incnt = 0;
    return 0;
  }
  incnt = static_cast<int32_t>(n);
  cur_zipfile_bufstart += INBUFSIZ;
  inptr = inbuf;
  return incnt;
}

int readbuf(char* buf, unsigned n) {
  unsigned done = 0;
  while (done < n) {
    if (incnt <= 0 && fill_inbuf() == 0) return static_cast<int>(done);
    unsigned take = n - done;
    if (take > static_cast<unsigned>(incnt)) take = static_cast<unsigned>(incnt);
    memcpy(buf + done, inptr, take);
    inptr += take;
    incnt -= static_cast<int32_t>(take);
    done += take;
  }
  return static_cast<int>(done);
}

int reposition_input(int32_t a) {
  int64_t request = static_cast<int64_t>(a) + extra_bytes;
  if (request < 0) {
    fprintf(stderr, "error:  attempt to seek before beginning of zipfile%s",
            "  (please check that you have transferred or created the zipfile in the  "
            "appropriate BINARY mode and that you have compiled unzip properly)");
    return 3;
  }
  if (request > INT32_MAX) return 51;
  int32_t block = static_cast<int32_t>(request & ~static_cast<int64_t>(INBUFSIZ - 1));
  int32_t offset = static_cast<int32_t>(request - block);
  // Bytes valid in the buffer: those consumed so far plus those still unread.
  int32_t valid = (inptr && inbuf) ? static_cast<int32_t>(inptr - inbuf) + incnt : 0;
  if (block == cur_zipfile_bufstart && valid > 0) {
    // A target past the end of a short last block would leave a negative count: treat it as
    // an unreadable position.
    if (offset > valid) return 51;
    inptr = inbuf + offset;
    incnt = valid - offset;
    return 0;
  }
  if (lseek(zipfd, static_cast<off_t>(block), SEEK_SET) < 0) return 51;
  cur_zipfile_bufstart = block;
  ssize_t n = read(zipfd, inbuf, INBUFSIZ);
  if (n <= 0 || n < offset) {
    inptr = inbuf;
    incnt = 0;
    if (n > 0) incnt = static_cast<int32_t>(n);  // the block stays valid for later requests
    return 51;
  }
  inptr = inbuf + offset;
  incnt = static_cast<int32_t>(n) - offset;
  return 0;
}

int ReadMemoryByte(uint16_t* cell) {
  if (memin_next >= memin_length) return 0;
  *cell = memin_data[memin_next++];
  return 8;
}

int ReadByte(uint16_t* cell) {
  if (mem_mode) return ReadMemoryByte(cell);
  if (csize <= 0) {
    // Past the end the count goes on down, so that callers see how far they overread; it stops
    // at the lowest value instead of wrapping (a size field of 2 GiB or more starts it there).
    if (csize > INT32_MIN) --csize;
    return 0;
  }
  --csize;
  if (incnt <= 0 && fill_inbuf() == 0) return 0;
  *cell = *inptr++;
  --incnt;
  return 8;
}

void copy_stored_data() {
  uint16_t b;
  if (mem_mode) {
    while (ReadByte(&b) == 8) {
      *outptr++ = static_cast<unsigned char>(b);
      if (++outcnt >= OUTBUFSIZ) FlushOutput();
      if (disk_full) return;
    }
    return;
  }
  for (;;) {
    // The two ends of ReadByte: the data used up, or the archive ended; either way the call
    // that finds it has taken one more off csize.
    if (csize <= 0 || (incnt <= 0 && fill_inbuf() == 0)) {
      if (csize > INT32_MIN) csize--;  // floored, as in ReadByte
      return;
    }
    int32_t run = OUTBUFSIZ - outcnt;
    if (run > incnt) run = incnt;
    if (run > csize) run = csize;
    memcpy(outptr, inptr, static_cast<size_t>(run));
    outptr += run;
    outcnt += run;
    inptr += run;
    incnt -= run;
    csize -= run;
    if (outcnt >= OUTBUFSIZ) {
      FlushOutput();
      if (disk_full) return;
    }
  }
}

int mx_generic_code;

namespace {

// The progress value: the offset of outfd after a block's write. Asked of the system for a
// member's first blocks; once the output is known to be a regular file that no one else writes
// through (not standard output or error, which a callback might print to), it is the offset
// then plus what the member's writes have added since, as every write so far was whole. The
// same values, without a system call per block.
int64_t offset_base;  // the offset minus out_total, while offset_tracked
int offset_tracked;   // 1: the offset is offset_base + out_total
int offset_checked;   // 1: this member's output was examined (tracked or not)

// Whether fd is a regular file other than the ones standard output and error lead to.
bool PrivateRegularFile(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct stat other;
  for (int stdfd = 1; stdfd <= 2; stdfd++) {
    if (fstat(stdfd, &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino)
      return false;
  }
  return true;
}

// `written`: the block just written (out_total includes it).
int64_t OutputOffset(uint32_t written) {
  if (out_offset_known) return static_cast<int64_t>(out_total);
  if (out_total == written) {
    // A member's first block: out_total starts again at 0 for every member.
    offset_tracked = 0;
    offset_checked = 0;
  } else if (offset_tracked) {
    return offset_base + static_cast<int64_t>(out_total);
  }
  const int64_t pos = lseek(outfd, 0, SEEK_CUR);
  if (out_total != written && !offset_checked) {
    // The second block: a member of one block never pays for the examination.
    offset_checked = 1;
    if (pos >= 0 && PrivateRegularFile(outfd)) {
      offset_tracked = 1;
      offset_base = pos - static_cast<int64_t>(out_total);
    }
  }
  return pos;
}

}  // namespace

int FlushMemory() {
  if (outcnt == 0) return 0;
  if (static_cast<uint64_t>(memout_used) + static_cast<uint32_t>(outcnt) > memout_capacity)
    return 506;
  memcpy(memout_data + memout_used, outbuf, static_cast<size_t>(outcnt));
  memout_used += static_cast<uint32_t>(outcnt);
  return 0;
}

int FlushOutput() {
  if (mem_mode) {
    int r = FlushMemory();
    outcnt = 0;
    outptr = outbuf;
    return r;
  }
  if (disk_full) {
    outcnt = 0;
    outptr = outbuf;
    return 507;
  }
  if (outcnt == 0) return 0;
  if (out_total + static_cast<uint32_t>(outcnt) > out_limit) {
    // More data than the member declares: what lies beyond its size is dropped.
    outcnt = static_cast<int32_t>(out_limit - out_total);
    out_overrun = 1;
    if (outcnt == 0) {
      outptr = outbuf;
      return 0;
    }
  }
  out_total += static_cast<uint32_t>(outcnt);
  UpdateCRC(outbuf, outcnt);
  if (!tflag && !symlnk_check) {
    ssize_t w = write(outfd, outout, static_cast<size_t>(outcnt));
    if (w != outcnt) {
      fprintf(stderr, "%s:  write error (disk full?).  Continue? (y/n/^C) ", filename);
      fflush(stderr);
      // With standard input at its end no answer can come: take it as "no", so that the
      // member and the archive stop rather than the question being asked forever.
      if (fgets(answerbuf, 9, stdin) == nullptr) strcpy(answerbuf, "N");
      disk_full = (answerbuf[0] == 'y') ? 1 : 2;
      return 508;
    }
    if (pCallBack) pCallBack(static_cast<int>(OutputOffset(static_cast<uint32_t>(outcnt))));
  }
  outcnt = 0;
  outptr = outbuf;
  return 0;
}

int MX_Alloc_buffers() {
  free(inbuf);
  free(outbuf);
  inbuf = static_cast<unsigned char*>(malloc(INBUFSIZ + 4));
  outbuf = static_cast<unsigned char*>(malloc(OUTBUFSIZ + 1));
  if (!inbuf || !outbuf) {
    free(inbuf);
    free(outbuf);
    inbuf = outbuf = outout = hold = inptr = outptr = nullptr;
    return 1;
  }
  memset(inbuf, 0, INBUFSIZ + 4);
  outout = outbuf;
  hold = inbuf + INBUFSIZ;
  inptr = inbuf;
  outptr = outbuf;
  return 0;
}
