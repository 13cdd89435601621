#include "tools/mkset/zip_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/mkset/support.h"
#include "unzip/mxunzip.h"

namespace mxzip {
namespace {

// Memory for members in flight (read, compressed, waiting to be written) and the compressors,
// beyond which no further member is started while another one is still held.
constexpr uint64_t kMemoryBudget = uint64_t{256} << 20;
// The compressors may take at most this much of the budget; fewer jobs run when they would
// take more.
constexpr uint64_t kCompressorShare = uint64_t{192} << 20;
// The compressor's size when the C library cannot measure it (about that of the largest levels).
constexpr uint64_t kCompressorGuess = uint64_t{10} << 20;
constexpr size_t kOutputBuffer = size_t{1} << 20;

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
// Made by: version 3.0 on Unix (host 3), so that readers take the modes from the high 16 bits of
// the external attributes.
constexpr uint16_t kMadeBy = (3 << 8) | 30;
constexpr uint16_t kFlagUtf8 = 1 << 11;
constexpr uint32_t kDosDirectory = 0x10;


void Put16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string* out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

// A name that is valid UTF-8 and not plain ASCII: readers are told so (flag bit 11), and show
// it as it was meant rather than in the old DOS code page.
bool NeedsUtf8Flag(const std::string& s) {
  bool ascii = true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    ascii = false;
    size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    if (n == 0 || c > 0xf4 || i + n > s.size()) return false;
    uint32_t cp = c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and values past Unicode's end are not UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n;
  }
  return !ascii;
}

struct MallocFree {
  void operator()(unsigned char* p) const { free(p); }
};
using Buffer = std::unique_ptr<unsigned char, MallocFree>;

// One member's data as it goes into the archive.
struct Packed {
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint32_t crc = 0;
  Buffer data;          // the stored bytes or the deflate stream
  size_t length = 0;
  std::string error;    // why the member could not be read; empty when it was
};

// Reads the file of `e` whole and deflates it at `level` with `c`, or stores it when that does
// not make it smaller. The file must still be the one walked and hold exactly `e.size` bytes.
void Pack(const Entry& e, int level, libdeflate_compressor* c, Packed* out) {
  int fd = open(e.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    out->error = Escaped(e.path) + ": cannot read: " + ErrnoText();
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != e.dev || st.st_ino != e.ino) {
    close(fd);
    out->error = Escaped(e.path) + ": was replaced while the archive was written";
    return;
  }
  if (e.size > SIZE_MAX / 2) {
    close(fd);
    out->error = Escaped(e.path) + ": too large to compress in this process's memory";
    return;
  }
  const size_t size = static_cast<size_t>(e.size);
  Buffer in(static_cast<unsigned char*>(malloc(size ? size : 1)));
  if (!in) {
    close(fd);
    out->error = Escaped(e.path) + ": not enough memory to read its " + std::to_string(size) + " bytes";
    return;
  }
  size_t got = 0;
  bool changed = false;
  while (got < size) {
    ssize_t n = read(fd, in.get() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out->error = Escaped(e.path) + ": cannot read: " + ErrnoText();
      close(fd);
      return;
    }
    if (n == 0) {
      changed = true;
      break;
    }
    got += static_cast<size_t>(n);
  }
  unsigned char probe;
  if (!changed && read(fd, &probe, 1) != 0) changed = true;
  close(fd);
  if (changed) {
    out->error = Escaped(e.path) + ": changed while it was read";
    return;
  }
  out->crc = static_cast<uint32_t>(libdeflate_crc32(0, in.get(), size));
  if (level > 0 && size > 1) {
    // Room for one byte less than stored: a stream that does not fit is no gain.
    Buffer packed(static_cast<unsigned char*>(malloc(size - 1)));
    if (!packed) {
      out->error = Escaped(e.path) + ": not enough memory to compress its " + std::to_string(size) + " bytes";
      return;
    }
    size_t n = libdeflate_deflate_compress(c, in.get(), size, packed.get(), size - 1);
    if (n > 0) {
      out->method = 8;
      out->data = std::move(packed);
      out->length = n;
      return;
    }
  }
  out->method = 0;
  out->data = std::move(in);
  out->length = size;
}

// The archive file, written under a temporary name beside the output and renamed into place
// only when it is whole; until then any failure removes it.
class ArchiveFile {
 public:
  explicit ArchiveFile(std::string final_path) : final_(std::move(final_path)) {}
  ~ArchiveFile() { Discard(); }

  bool Open() {
    std::string temp = final_ + ".mkset-XXXXXX";
    std::vector<char> buf(temp.begin(), temp.end());
    buf.push_back('\0');
    fd_ = mkstemp(buf.data());
    if (fd_ < 0) return Fail(Escaped(final_) + ": cannot create: " + ErrnoText());
    temp_ = buf.data();
    buffer_.reserve(kOutputBuffer);
    return true;
  }

  const std::string& temp() const { return temp_; }
  int fd() const { return fd_; }
  uint64_t offset() const { return offset_; }

  bool Write(const void* data, size_t len) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    offset_ += len;
    if (buffer_.size() + len <= kOutputBuffer) {
      buffer_.insert(buffer_.end(), p, p + len);
      return true;
    }
    return Flush() && WriteAll(p, len);
  }
  bool Write(const std::string& s) { return Write(s.data(), s.size()); }

  // Everything on disk, with the mode a new file of the user's gets.
  bool Finish() {
    if (!Flush()) return false;
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd_, 0666 & ~mask) != 0 || fsync(fd_) != 0) return WriteFailed();
    return true;
  }

  bool Commit() {
    if (close(fd_) != 0) {
      fd_ = -1;
      return WriteFailed();
    }
    fd_ = -1;
    if (rename(temp_.c_str(), final_.c_str()) != 0) {
      return Fail(Escaped(final_) + ": cannot create: " + ErrnoText());
    }
    temp_.clear();
    return true;
  }

  // Removes the temporary file. Safe to call from the interrupt path.
  void Discard() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
  }

  static bool Fail(const std::string& message) {
    fprintf(stderr, "mkset: %s\n", message.c_str());
    return false;
  }

 private:
  bool Flush() {
    bool ok = WriteAll(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
  }

  bool WriteAll(const unsigned char* p, size_t len) {
    while (len > 0) {
      ssize_t n = write(fd_, p, len);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) errno = ENOSPC;
      if (n <= 0) return WriteFailed();
      p += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }

  bool WriteFailed() {
    return Fail(Escaped(final_) + ": cannot write: " + ErrnoText());
  }

  std::string final_;
  std::string temp_;
  int fd_ = -1;
  uint64_t offset_ = 0;
  std::vector<unsigned char> buffer_;
};

// The members in flight between the compressing threads and the writer, which takes them in
// archive order. A member is admitted (read and compressed) only while the memory held stays
// within the budget, or when nothing else is held, so that the largest member always gets in.
class Pipeline {
 public:
  Pipeline(const std::vector<Entry>& entries, const WriteOptions& options) : entries_(entries), level_(options.level) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].kind != Kind::kFile) continue;
      Job j;
      j.entry = i;
      // The file's bytes, and as much again for the compressed copy while both exist.
      j.charge = entries[i].size * (level_ > 0 ? 2 : 1) + 1;
      jobs_.push_back(std::move(j));
    }
  }

  ~Pipeline() { Stop(); }

  // Starts up to `jobs` compressing threads. False after a message when none could start.
  bool Start(unsigned jobs) {
    size_t threads = std::min<size_t>(jobs, jobs_.size());
    if (threads == 0) return true;
    uint64_t each = 0;
    libdeflate_compressor* first = NewCompressor(&each);
    if (first == nullptr) return ArchiveFile::Fail("not enough memory for the compressor");
    if (each > 0 && threads * each > kCompressorShare) {
      threads = std::max<size_t>(1, static_cast<size_t>(kCompressorShare / each));
    }
    const uint64_t compressors = threads * each;
    budget_ = kMemoryBudget > compressors ? kMemoryBudget - compressors : 0;
    // The threads leave the interrupting signals to the writer, which is never stuck in a
    // member for long.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : kInterruptSignals) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    for (size_t t = 0; t < threads; ++t) {
      libdeflate_compressor* c = t == 0 ? first : NewCompressor(nullptr);
      if (c == nullptr) break;
      try {
        threads_.emplace_back([this, c] { Work(c); });
      } catch (...) {
        libdeflate_free_compressor(c);
        break;
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (threads_.empty()) {
      libdeflate_free_compressor(first);
      return ArchiveFile::Fail("cannot start a compressing thread");
    }
    return true;
  }

  // Waits for the next file member in archive order and hands over its data. Returns false
  // when the wait was cut short by an interrupting signal.
  bool Take(Packed* out) {
    Job& j = jobs_[next_take_];
    std::unique_lock<std::mutex> lock(mutex_);
    while (!j.done) {
      if (gInterrupt != 0) return false;
      ready_.wait_for(lock, std::chrono::milliseconds(50));
    }
    *out = std::move(j.packed);
    held_ -= j.charge;
    ++next_take_;
    lock.unlock();
    ready_.notify_all();
    return true;
  }

  // Ends the threads after the members they are working on.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  struct Job {
    size_t entry = 0;
    uint64_t charge = 0;
    bool done = false;
    Packed packed;
  };

  // A compressor for the level; with `size`, what it took from the heap.
  libdeflate_compressor* NewCompressor(uint64_t* size) {
#ifdef __GLIBC__
    struct mallinfo2 before = mallinfo2();
#endif
    libdeflate_compressor* c = libdeflate_alloc_compressor(level_ > 0 ? level_ : 1);
    if (size != nullptr) {
      *size = kCompressorGuess;
#ifdef __GLIBC__
      struct mallinfo2 after = mallinfo2();
      size_t was = before.uordblks + before.hblkhd, is = after.uordblks + after.hblkhd;
      if (is > was) *size = is - was;
#endif
    }
    return c;
  }

  void Work(libdeflate_compressor* c) {
    for (;;) {
      size_t k;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] {
          return stop_ || next_admit_ == jobs_.size() || held_ == 0 ||
                 held_ + jobs_[next_admit_].charge <= budget_;
        });
        if (stop_ || next_admit_ == jobs_.size()) break;
        k = next_admit_++;
        held_ += jobs_[k].charge;
      }
      Packed packed;
      Pack(entries_[jobs_[k].entry], level_, c, &packed);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_[k].packed = std::move(packed);
        jobs_[k].done = true;
      }
      ready_.notify_all();
    }
    libdeflate_free_compressor(c);
  }

  const std::vector<Entry>& entries_;
  const int level_;
  std::vector<Job> jobs_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  size_t next_admit_ = 0;  // the next job a thread may start
  size_t next_take_ = 0;   // the next job the writer takes
  uint64_t held_ = 0;      // memory charged to the jobs admitted and not yet written
  uint64_t budget_ = kMemoryBudget;
  bool stop_ = false;
};

// What the central directory repeats of a member.
struct Written {
  uint16_t flags = 0;
  uint16_t needed = 10;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t packed = 0;
  uint32_t size = 0;
  uint32_t offset = 0;
};

// The fields that the local and the central header share, from the version needed to the
// extra field's length.
void PutShared(std::string* h, const Entry& e, const Written& w) {
  Put16(h, w.needed);
  Put16(h, w.flags);
  Put16(h, w.method);
  Put16(h, e.dos_time);
  Put16(h, e.dos_date);
  Put32(h, w.crc);
  Put32(h, w.packed);
  Put32(h, w.size);
  Put16(h, static_cast<uint32_t>(e.name.size()));
  Put16(h, 0);  // extra field
}

std::string LocalHeader(const Entry& e, const Written& w) {
  std::string h;
  Put32(&h, kLocalSig);
  PutShared(&h, e, w);
  h += e.name;
  return h;
}

std::string CentralHeader(const Entry& e, const Written& w) {
  std::string h;
  Put32(&h, kCentralSig);
  Put16(&h, kMadeBy);
  PutShared(&h, e, w);
  Put16(&h, 0);  // comment
  Put16(&h, 0);  // disk
  Put16(&h, 0);  // internal attributes
  Put32(&h, (e.mode << 16) | (e.kind == Kind::kDirectory ? kDosDirectory : 0));
  Put32(&h, w.offset);
  h += e.name;
  return h;
}

// The engine's enumeration of the archive being verified.
std::vector<std::pair<std::string, unsigned>>* gListed = nullptr;
int CollectListed(const char* name, unsigned size, int) {
  if (gListed != nullptr) gListed->emplace_back(name, size);
  return 0;
}

// How much of the engine's messages a failed verification shows.
const size_t kShownMessages = 1024;

// Tests the written archive with the engine: every member decodes to its CRC, and the engine
// lists the members that were written, in order, with their sizes.
bool Verify(const ArchiveFile& file, const std::vector<Entry>& entries, const std::string& shown) {
  // Through the descriptor: the engine's path buffer then never limits where the archive lies.
  const std::string path = "/proc/self/fd/" + std::to_string(file.fd());
  std::string text;
  int r = CaughtEngineCall([&] { return MXUnzip(path.c_str(), "*", "tqq", nullptr); }, &text,
                           kShownMessages);
  if (r != 0) {
    return ArchiveFile::Fail(Escaped(shown) + ": the engine's test of the new archive gives result " +
                             std::to_string(r) + (text.empty() ? "" : " (" + text + ")") +
                             "; nothing written");
  }
  std::vector<std::pair<std::string, unsigned>> listed;
  gListed = &listed;
  r = CaughtEngineCall([&] { return MXUnzipEnumFiles(path.c_str(), "*", CollectListed, 0); },
                       &text, kShownMessages);
  gListed = nullptr;
  bool same = r == 0 && listed.size() == entries.size();
  for (size_t i = 0; same && i < listed.size(); ++i) {
    same = listed[i].first == entries[i].name && listed[i].second == entries[i].size;
  }
  if (!same) {
    return ArchiveFile::Fail(Escaped(shown) + ": the engine does not list the members that were "
                             "written; nothing written");
  }
  return true;
}

// Catches the interrupting signals the caller has not chosen to ignore; a write past a file
// size limit then fails rather than ending the process with its temporary file left behind.
void CatchSignals() {
  CatchInterrupts(SA_RESTART);
  signal(SIGXFSZ, SIG_IGN);
}

// Ends the process the way the interrupting signal would have, once the temporary file is gone.
[[noreturn]] void DieOfInterrupt(ArchiveFile* file) {
  file->Discard();
  int sig = gInterrupt;
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

bool WriteMembers(const std::vector<Entry>& entries, const WriteOptions& options, ArchiveFile* file) {
  Pipeline pipeline(entries, options);
  if (!pipeline.Start(options.jobs)) return false;
  std::vector<Written> written(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (gInterrupt != 0) DieOfInterrupt(file);
    const Entry& e = entries[i];
    Written& w = written[i];
    Packed packed;
    if (e.kind == Kind::kFile) {
      if (!pipeline.Take(&packed)) DieOfInterrupt(file);
      if (!packed.error.empty()) return ArchiveFile::Fail(packed.error);
    } else if (e.kind == Kind::kLink) {
      packed.crc = static_cast<uint32_t>(libdeflate_crc32(0, e.target.data(), e.target.size()));
    }
    // The limits were checked on every member stored, so these always fit their fields.
    w.method = packed.method;
    w.needed = packed.method == 8 ? 20 : 10;
    w.flags = NeedsUtf8Flag(e.name) ? kFlagUtf8 : 0;
    w.crc = packed.crc;
    w.size = static_cast<uint32_t>(e.size);
    w.packed = static_cast<uint32_t>(e.kind == Kind::kFile ? packed.length : e.size);
    w.offset = static_cast<uint32_t>(file->offset());
    if (!file->Write(LocalHeader(e, w))) return false;
    if (e.kind == Kind::kFile && !file->Write(packed.data.get(), packed.length)) return false;
    if (e.kind == Kind::kLink && !file->Write(e.target)) return false;
  }
  pipeline.Stop();
  const uint64_t directory_offset = file->offset();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!file->Write(CentralHeader(entries[i], written[i]))) return false;
  }
  std::string end;
  Put32(&end, kEndSig);
  Put16(&end, 0);  // this disk
  Put16(&end, 0);  // the directory's disk
  Put16(&end, static_cast<uint32_t>(entries.size()));
  Put16(&end, static_cast<uint32_t>(entries.size()));
  Put32(&end, static_cast<uint32_t>(file->offset() - directory_offset));
  Put32(&end, static_cast<uint32_t>(directory_offset));
  Put16(&end, 0);  // comment
  return file->Write(end) && file->Finish();
}

}  // namespace

unsigned AvailableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

bool WriteArchive(const std::vector<Entry>& entries, const WriteOptions& options) {
  CatchSignals();
  ArchiveFile file(options.output);
  if (!file.Open()) return false;
  if (!WriteMembers(entries, options, &file)) return false;
  if (gInterrupt != 0) DieOfInterrupt(&file);
  if (options.verify && !Verify(file, entries, options.output)) return false;
  if (gInterrupt != 0) DieOfInterrupt(&file);
  return file.Commit();
}

}  // namespace mxzip
