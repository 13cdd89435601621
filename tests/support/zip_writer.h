// Test-only ZIP writer: builds archives in memory with every header field settable, so tests can
// make sound archives and damaged ones alike.
//
// Defaults give a sound archive: a member is stored (method 0) as a Unix file with mode 0644,
// version 2.0, the time 1 January 2000 12:00:00, and CRC and sizes computed from `data`. Any
// field can be overridden; the `local_*` overrides change the local header alone. Offsets in the
// records do not count `junk_front` (as when junk was prepended to a finished archive) unless
// `offsets_count_junk` is set.
//
//   mxtest::ZipArchive zip;
//   zip.Add("dir/a.txt", "hello");
//   zip.Add("b.bin", data).method = 8;           // deflated with zlib
//   mxtest::WriteZip(dir / "t.zip", zip);
#pragma once
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace mxtest {

// Host numbers of the "made by" field.
enum ZipHost : uint8_t { kHostMsDos = 0, kHostVms = 2, kHostUnix = 3, kHostVmCms = 4,
                         kHostMac = 7, kHostCpm = 9 };

// DOS date and time fields.
uint16_t DosDate(int year, int month, int day);
uint16_t DosTime(int hour, int minute, int second);
// The standard CRC-32 (computed with zlib, an independent implementation).
uint32_t Crc32(const std::string& data);
// Raw deflate data (no header) of `data`, made with zlib at the given level.
std::string Deflate(const std::string& data, int level = 6);

struct ZipMember {
  std::string name;
  std::string data;                  // the uncompressed contents
  uint16_t method = 0;               // 0 stored; 8 deflated with zlib unless `packed` is given
  std::optional<std::string> packed; // the member's data bytes as stored (default: from method)
  uint8_t made_by_version = 20;
  uint8_t host = kHostUnix;          // made_by_host
  uint8_t needed_version = 20;
  uint8_t needed_host = 0;
  uint16_t flags = 0;                // bit 0 encrypted; bit 3 is set by data_descriptor
  uint16_t mod_time = 0x6000;        // 12:00:00
  uint16_t mod_date = 0x2821;        // 2000-01-01
  std::optional<uint32_t> crc;       // default: CRC-32 of data
  std::optional<uint32_t> packed_size;    // default: size of the packed bytes
  std::optional<uint32_t> unpacked_size;  // default: size of data
  uint32_t external_attr = 0100644u << 16;
  uint16_t internal_attr = 0;
  uint16_t disk_start = 0;
  std::string local_extra;
  std::string central_extra;
  std::string comment;               // member comment (central header)
  // Flag bit 3: the local header carries zero CRC and sizes, and a descriptor (with its
  // optional signature) follows the data.
  bool data_descriptor = false;
  bool descriptor_signature = true;
  // Local header overrides.
  std::optional<std::string> local_name;
  std::optional<uint16_t> local_method;
  std::optional<uint16_t> local_flags;
  std::optional<uint32_t> local_crc;
  std::optional<uint16_t> local_mod_time;
  std::optional<uint16_t> local_mod_date;
  // Central header override of where the local header is.
  std::optional<uint32_t> local_offset;

  // external_attr for Unix permission and type bits (e.g. 0100755, 0120777 for a link).
  ZipMember& UnixMode(uint32_t mode) { external_attr = mode << 16; return *this; }
};

struct ZipArchive {
  std::vector<ZipMember> members;
  std::string junk_front;            // bytes written before everything else
  bool offsets_count_junk = false;   // record offsets include junk_front
  std::string comment;               // archive comment
  std::optional<uint16_t> this_disk, cd_start_disk, entries_here, entries_total;
  std::optional<uint32_t> cd_size, cd_offset;
  std::optional<uint16_t> comment_length;  // default: size of comment
  std::string after_end;             // bytes written after the end record and comment
  size_t cut_tail = 0;               // bytes removed from the end of the finished archive

  // Appends a member with default fields and returns it for further changes.
  ZipMember& Add(const std::string& name, const std::string& data = "") {
    members.push_back(ZipMember());
    members.back().name = name;
    members.back().data = data;
    return members.back();
  }
};

// The archive's bytes.
std::string BuildZip(const ZipArchive& zip);
// Writes BuildZip(zip) to path (aborting the test on failure).
void WriteZip(const std::string& path, const ZipArchive& zip);

}  // namespace mxtest
