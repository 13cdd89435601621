// The benchmark's corpus, made the same way on every run: generated text, the machine's own
// program files, and pseudo-random bytes.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace mxbench {

// Text of `size` bytes that compresses like ordinary documents and sources: numbered lines of
// words drawn from a fixed vocabulary.
std::string GeneratedText(size_t size, uint64_t seed);

// Up to `size` bytes of the executables and shared libraries of this machine, whole files in
// name order, from the usual system directories. Fewer bytes when the machine has fewer.
std::string MachineBinaries(size_t size);

// Up to `count` small text files of this machine (headers and other files of 64 KiB or less from
// the usual system directories, whole, in name order, one directory at a time) as name and
// contents: a corpus of many small members, like a source tree.
std::vector<std::pair<std::string, std::string>> MachineSmallFiles(size_t count);

// Appends the whole file at `path` to *out: false when it cannot be opened.
bool ReadWhole(const std::string& path, std::string* out);

// The processor's model name as the system reports it, or "unknown processor".
std::string CpuModel();

// `size` pseudo-random bytes (they do not compress).
std::string RandomBytes(size_t size, uint64_t seed);

}  // namespace mxbench
