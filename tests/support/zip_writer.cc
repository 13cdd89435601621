/*
 * Serialises a ZipArchive in memory: front junk, then a local header, data and optional descriptor
 * for each member, then the central directory and the end record. BuildZip collects the central
 * entries in a separate string while it appends the members, because their offsets are known only
 * then. Optional overrides replace computed values without any consistency check, so contradictory
 * records can be produced on purpose.
 */
#include "tests/support/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/temp_dir.h"

namespace mxtest {

namespace {

// Low byte first, as ZIP stores numbers: 0x6000 becomes 00 60. Bits above the low 16 are dropped,
// so a length of 65536 is written as 0.
void Put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}

void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}

}  // namespace

// The year counts from 1980 above bit 8, the month starts at bit 5 and the day at bit 0:
// 2000-01-01 gives 10240 + 32 + 1 = 0x2821. Ranges are not checked.
uint16_t DosDate(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}

// Seconds are held in units of two, so 59 is stored as 29 and reads back as 58.
uint16_t DosTime(int hour, int minute, int second) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

uint32_t Crc32(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string Deflate(const std::string& data, int level) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // Negative window bits make zlib emit raw deflate data, without the zlib header and trailer that
  // a ZIP member must not have.
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  // Sized from deflateBound so that the single Z_FINISH call below can complete; the string is
  // then cut to the bytes produced.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string BuildZip(const ZipArchive& zip) {
  std::string out = zip.junk_front;
  // With 10 bytes of junk, base is 10 and the first member's offset is 0; when offsets count the
  // junk, base is 0 and that offset is 10.
  const uint32_t base = zip.offsets_count_junk ? 0 : static_cast<uint32_t>(zip.junk_front.size());
  std::string central;
  for (const ZipMember& m : zip.members) {
    // Explicit packed bytes win over the method. A method other than 8 stores data unchanged,
    // whatever number the headers then carry.
    std::string packed = m.packed ? *m.packed : (m.method == 8 ? Deflate(m.data) : m.data);
    uint32_t crc = m.crc ? *m.crc : Crc32(m.data);
    uint32_t psize = m.packed_size ? *m.packed_size : static_cast<uint32_t>(packed.size());
    uint32_t usize = m.unpacked_size ? *m.unpacked_size : static_cast<uint32_t>(m.data.size());
    uint16_t flags = static_cast<uint16_t>(m.flags | (m.data_descriptor ? 8 : 0));
    // Must be taken before the local header is appended, since it is where that header starts.
    uint32_t offset = static_cast<uint32_t>(out.size()) - base;
    const std::string& lname = m.local_name ? *m.local_name : m.name;

    out += "PK\x03\x04";
    out.push_back(static_cast<char>(m.needed_version));
    out.push_back(static_cast<char>(m.needed_host));
    Put16(out, m.local_flags ? *m.local_flags : flags);
    Put16(out, m.local_method ? *m.local_method : m.method);
    Put16(out, m.local_mod_time ? *m.local_mod_time : m.mod_time);
    Put16(out, m.local_mod_date ? *m.local_mod_date : m.mod_date);
    // A descriptor takes precedence here: the CRC is written as zero even when local_crc is set.
    Put32(out, m.data_descriptor ? 0 : (m.local_crc ? *m.local_crc : crc));
    Put32(out, m.data_descriptor ? 0 : psize);
    Put32(out, m.data_descriptor ? 0 : usize);
    Put16(out, static_cast<uint32_t>(lname.size()));
    Put16(out, static_cast<uint32_t>(m.local_extra.size()));
    out += lname;
    out += m.local_extra;
    out += packed;
    if (m.data_descriptor) {
      if (m.descriptor_signature) out += "PK\x07\x08";
      Put32(out, crc);
      Put32(out, psize);
      Put32(out, usize);
    }

    central += "PK\x01\x02";
    central.push_back(static_cast<char>(m.made_by_version));
    central.push_back(static_cast<char>(m.host));
    central.push_back(static_cast<char>(m.needed_version));
    central.push_back(static_cast<char>(m.needed_host));
    Put16(central, flags);
    Put16(central, m.method);
    Put16(central, m.mod_time);
    Put16(central, m.mod_date);
    Put32(central, crc);
    Put32(central, psize);
    Put32(central, usize);
    // The central entry uses name, not local_name, so the two headers can disagree.
    Put16(central, static_cast<uint32_t>(m.name.size()));
    Put16(central, static_cast<uint32_t>(m.central_extra.size()));
    Put16(central, static_cast<uint32_t>(m.comment.size()));
    Put16(central, m.disk_start);
    Put16(central, m.internal_attr);
    Put32(central, m.external_attr);
    Put32(central, m.local_offset ? *m.local_offset : offset);
    central += m.name;
    central += m.central_extra;
    central += m.comment;
  }
  // Measured before the central directory is appended, so it marks that directory's start.
  uint32_t cd_offset = static_cast<uint32_t>(out.size()) - base;
  out += central;
  const uint16_t count = static_cast<uint16_t>(zip.members.size());
  out += "PK\x05\x06";
  Put16(out, zip.this_disk ? *zip.this_disk : 0);
  Put16(out, zip.cd_start_disk ? *zip.cd_start_disk : 0);
  Put16(out, zip.entries_here ? *zip.entries_here : count);
  Put16(out, zip.entries_total ? *zip.entries_total : count);
  Put32(out, zip.cd_size ? *zip.cd_size : static_cast<uint32_t>(central.size()));
  Put32(out, zip.cd_offset ? *zip.cd_offset : cd_offset);
  Put16(out, zip.comment_length ? *zip.comment_length : static_cast<uint32_t>(zip.comment.size()));
  out += zip.comment;
  out += zip.after_end;
  // The min keeps the subtraction from wrapping: cutting more bytes than the archive has leaves an
  // empty string.
  out.resize(out.size() - std::min(zip.cut_tail, out.size()));
  return out;
}

void WriteZip(const std::string& path, const ZipArchive& zip) { WriteFile(path, BuildZip(zip)); }

}  // namespace mxtest
