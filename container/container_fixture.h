// Test-only: builds container files by hand, including the malformed ones that the packager
// refuses to make.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "container/marker.h"

namespace mxtest {

// The 8 marker characters, joined at run time.
inline std::string MarkerPrefix() {
  char prefix[MX_MARKER_PREFIX_LEN];
  MX_MarkerPrefix(prefix);
  return std::string(prefix, MX_MARKER_PREFIX_LEN);
}

// The 24-byte unpatched marker.
inline std::string UnpatchedMarker() {
  return MarkerPrefix() + gszMarkerUnpatched + std::string(1, '\0');
}

// A stand-in program of `size` bytes: filler with the unpatched marker at `marker_pos`.
inline std::string FakeProgram(size_t size, size_t marker_pos) {
  std::string program(size, '\0');
  for (size_t i = 0; i < size; ++i) program[i] = static_cast<char>('a' + i % 23);
  program.replace(marker_pos, MX_MARKER_SIZE, UnpatchedMarker());
  return program;
}

// Writes `number` and a NUL over the field of the first marker in `program`.
inline std::string PatchMarker(std::string program, uint64_t number) {
  size_t pos = program.find(MarkerPrefix());
  std::string digits = std::to_string(number);
  program.replace(pos + MX_MARKER_PREFIX_LEN, digits.size() + 1, digits + std::string(1, '\0'));
  return program;
}

inline void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct RawEntry {
  uint32_t offset;
  uint32_t size;
  std::string name;  // written with a NUL after it
};

// Directory bytes: lead word, count, entries.
inline std::string RawDirectory(uint32_t count, const std::vector<RawEntry>& entries,
                                uint32_t lead = 1) {
  std::string out;
  PutU32(&out, lead);
  PutU32(&out, count);
  for (const RawEntry& e : entries) {
    PutU32(&out, e.offset);
    PutU32(&out, e.size);
    out += e.name;
    out.push_back('\0');
  }
  return out;
}

struct Member {
  std::string name;
  std::string data;
};

// A well-formed container stream: the program patched to its own size, the directory, the data.
inline std::string BuildStream(const std::string& program, const std::vector<Member>& members) {
  std::vector<RawEntry> entries;
  std::string data;
  for (const Member& m : members) {
    entries.push_back({static_cast<uint32_t>(data.size()), static_cast<uint32_t>(m.data.size()),
                       m.name});
    data += m.data;
  }
  return PatchMarker(program, program.size()) +
         RawDirectory(static_cast<uint32_t>(entries.size()), entries) + data;
}

// Bytes that differ from member to member, so a misplaced copy shows.
inline std::string Pattern(size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 16);
  }
  return out;
}

}  // namespace mxtest
