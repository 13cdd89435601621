// Member extraction: the output decision and its question, admission and skipping, decoding
// paths, CRC checks, links, blocks of members, and the mends for hostile archives.
#include <errno.h>
#include <utime.h>

#include "tests/support/bit_writer.h"
#include "tests/support/implode_encoder.h"
#include "unzip/unzip_io.h"
#include "unzip/engine_test_fixture.h"

namespace mxtest {
namespace {

std::string Announce(const char* what, const std::string& name) {
  char buf[1200];
  snprintf(buf, sizeof buf, "%s%-22s ", what, name.c_str());
  return buf;
}

void SetMtime(const std::string& path, time_t t) {
  struct utimbuf tb;
  tb.actime = tb.modtime = t;
  ASSERT_EQ(utime(path.c_str(), &tb), 0);
}

class ExtractTest : public EngineTest {
 protected:
  ZipArchive Two() {
    ZipArchive zip;
    zip.Add("one.txt", "new one");
    zip.Add("two.txt", "new two");
    return zip;
  }
  // Puts old copies of both members in place.
  void OldCopies() {
    WriteFile(dir_ / "one.txt", "old one");
    WriteFile(dir_ / "two.txt", "old two");
  }
};

TEST_F(ExtractTest, ReplaceQuestionAnswers) {
  const std::string q1 = "replace one.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: ";
  const std::string q2 = "replace two.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: ";
  struct Case {
    const char* input;
    const char* one;
    const char* two;
    std::string err;
    const char* renamed;  // file that must hold "new one", or null
  } cases[] = {
      {"y\nY\n", "new one", "new two", q1 + q2, nullptr},
      {"n\nn\n", "old one", "old two", q1 + q2, nullptr},
      {"A\n", "new one", "new two", q1, nullptr},
      {"N\n", "old one", "old two", q1, nullptr},
      {"a\ny\nn\n", "new one", "old two", q1 + "error:  invalid response [a]" + q1 + q2, nullptr},
      {"r\n\nfresh.txt\nn\n", "old one", "old two", q1 + "new name: new name: " + q2,
       "fresh.txt"},
      // Upper-case R, and a last name that input ends without a newline.
      {"R\nfresh.txt", "old one", "old two", q1 + "new name: " + q2, "fresh.txt"},
      // Standard input has ended: taken as "N", asked once, nothing replaced.
      {"", "old one", "old two", q1, nullptr},
      {"r\n", "old one", "old two", q1 + "new name: ", nullptr},
  };
  Write("t.zip", Two());
  for (const Case& c : cases) {
    OldCopies();
    unlink("fresh.txt");
    SetInput(c.input);
    EngineRun r = Unzip("t.zip");
    EXPECT_EQ(r.code, 0) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
    EXPECT_EQ(Read("one.txt"), c.one) << c.input;
    EXPECT_EQ(Read("two.txt"), c.two) << c.input;
    if (c.renamed) {
      EXPECT_EQ(Read(c.renamed), "new one");
    }
  }
}

// Swaps the directory "d" of the current directory for a link to "victim" while the first
// member is written, as a neighbour who can write a shared extraction directory might.
bool gSwapped = false;
int SwapDirectoryForALink(int) {
  if (!gSwapped) {
    gSwapped = rename("d", "d.real") == 0 && symlink("victim", "d") == 0;
  }
  return 0;
}

// The members after the swap are made in the directory that the walk opened, by its descriptor:
// neither a file nor a link goes through the link put in its place.
TEST_F(ExtractTest, ADirectorySwappedForALinkBetweenMembersIsNotFollowed) {
  ZipArchive zip;
  zip.Add("d/first", std::string(5000, 'f'));
  zip.Add("d/second", "second");
  zip.Add("d/link", "first").UnixMode(0120777);
  Write("s.zip", zip);
  ASSERT_EQ(mkdir("victim", 0755), 0);
  gSwapped = false;
  EngineRun r = Unzip("s.zip", "*", "qq", SwapDirectoryForALink);
  ASSERT_TRUE(gSwapped);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(Has("victim/second"));
  ASSERT_TRUE(Has("d.real/second"));
  EXPECT_EQ(Read("d.real/second"), "second");
  EXPECT_EQ(Read("d.real/link"), std::string(5000, 'f'));  // the link, made beside its target
  EXPECT_FALSE(Has("victim/link"));
}

TEST_F(ExtractTest, OverwriteAndNeverOverwriteOptions) {
  Write("t.zip", Two());
  OldCopies();
  // Never overwriting keeps an older file as well as a newer one.
  SetMtime(dir_ / "one.txt", 100000000);
  EngineRun r = Unzip("t.zip", "*", "qqn");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Read("one.txt"), "old one");
  EXPECT_EQ(Read("two.txt"), "old two");
  r = Unzip("t.zip", "*", "qqo");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Read("two.txt"), "new two");
}

TEST_F(ExtractTest, FreshenAndUpdate) {
  ZipArchive zip;
  zip.Add("older_on_disk.txt", "member");
  zip.Add("newer_on_disk.txt", "member");
  zip.Add("sub/missing.txt", "member");
  zip.Add("missing.txt", "member");
  // One second older than the member's even DOS time: a DOS time cannot tell them apart.
  zip.Add("odd_second.txt", "member");
  Write("t.zip", zip);
  const time_t member_time = dos_to_unix_time(zip.members[0].mod_date, zip.members[0].mod_time);
  auto prepare = [&] {
    RemoveTree(dir_ / "sub");
    unlink("missing.txt");
    WriteFile(dir_ / "older_on_disk.txt", "disk");
    WriteFile(dir_ / "newer_on_disk.txt", "disk");
    WriteFile(dir_ / "odd_second.txt", "disk");
    SetMtime(dir_ / "older_on_disk.txt", member_time - 100);
    SetMtime(dir_ / "newer_on_disk.txt", member_time + 100);
    SetMtime(dir_ / "odd_second.txt", member_time - 1);
  };
  prepare();
  EXPECT_EQ(Unzip("t.zip", "*", "qqfo").code, 0);
  EXPECT_EQ(Read("older_on_disk.txt"), "member");
  EXPECT_EQ(Read("newer_on_disk.txt"), "disk");
  EXPECT_EQ(Read("odd_second.txt"), "disk");
  EXPECT_FALSE(Has("sub"));  // freshening creates nothing
  EXPECT_FALSE(Has("missing.txt"));
  prepare();
  EXPECT_EQ(Unzip("t.zip", "*", "qquo").code, 0);
  EXPECT_EQ(Read("older_on_disk.txt"), "member");
  EXPECT_EQ(Read("newer_on_disk.txt"), "disk");
  EXPECT_EQ(Read("odd_second.txt"), "disk");
  EXPECT_EQ(Read("sub/missing.txt"), "member");
  EXPECT_EQ(Read("missing.txt"), "member");
  // Without o, freshening an older file asks first.
  prepare();
  SetInput("n\n");
  EngineRun r = Unzip("t.zip", "*", "qqf");
  EXPECT_EQ(r.err, "replace older_on_disk.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: ");
  EXPECT_EQ(Read("older_on_disk.txt"), "disk");
}

TEST_F(ExtractTest, UnsupportedMembersAreSkippedWithTheirLines) {
  ZipArchive zip;
  zip.Add("plain.txt", "plain");
  zip.Add("secret.txt", "x").flags = 1;
  zip.Add("v45.txt", "x").needed_version = 45;
  ZipMember& vms = zip.Add("vms.txt", "x");
  vms.needed_host = 2;
  vms.needed_version = 43;
  zip.Add("m7.txt", "x").method = 7;
  zip.Add("shrunk.txt", "x").method = 1;
  Write("s.zip", zip);
  EngineRun r = Unzip("s.zip", "*", "tq");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            " skipping: secret.txt              encrypted (not supported)"
            " skipping: v45.txt                 need PK compat. v4.5 (can do v2.0)"
            " skipping: vms.txt                 need VMS compat. v4.3 (can do v4.2)"
            " skipping: m7.txt                  compression method 7"
            " skipping: shrunk.txt              compression method 1");
  EXPECT_EQ(r.out,
            "No errors detected in s.zip for the 1 file tested."
            "5 files skipped because of unsupported compression or encoding.");
  r = Unzip("s.zip");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Read("plain.txt"), "plain");
  EXPECT_FALSE(Has("secret.txt"));
}

TEST_F(ExtractTest, VmsQuestion) {
  ZipArchive zip;
  ZipMember& m = zip.Add("vms.txt", "vms data");
  m.needed_host = 2;
  m.needed_version = 20;
  Write("v.zip", zip);
  const std::string q = "vms.txt:  stored in VMS format.  Extract anyway? (y/n) ";
  SetInput("");  // ended: no
  EngineRun r = Unzip("v.zip");
  EXPECT_EQ(r.err, q);
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(Has("vms.txt"));
  SetInput("Y\n");
  r = Unzip("v.zip");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(Read("vms.txt"), "vms data");
  r = Unzip("v.zip", "*", "qqo");  // no question with o
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  SetInput("n\n");
  r = Unzip("v.zip", "*", "qqt");  // nor when only testing
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
}

TEST_F(ExtractTest, UnknownMethodInTheLocalHeader) {
  ZipArchive zip;
  ZipMember& m = zip.Add("odd.bin", "data");
  m.method = 8;
  m.local_method = 7;
  Write("u.zip", zip);
  EngineRun r = Unzip("u.zip");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "odd.bin:  unknown compression method");
}

TEST_F(ExtractTest, BadCrcIsReportedAndTheFileKept) {
  ZipArchive zip;
  zip.Add("bad.txt", "some data").crc = 0x12345678;
  Write("c.zip", zip);
  char line[100];
  snprintf(line, sizeof line, " Bad CRC %08lx  (should be 12345678)",
           static_cast<unsigned long>(Crc32("some data")));
  EngineRun r = Unzip("c.zip", "*", "");
  EXPECT_EQ(r.code, 103);
  EXPECT_EQ(r.out, Announce(" Extracting: ", "bad.txt") + line);
  EXPECT_EQ(Read("bad.txt"), "some data");
  r = Unzip("c.zip", "*", "qqt");
  EXPECT_EQ(r.code, 103);
  EXPECT_EQ(r.out, "bad.txt               : " + std::string(line));
  EXPECT_EQ(getCRC32("c.zip"), 0);
}

TEST_F(ExtractTest, DeflatedMembersAndDataDescriptors) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";
  ZipArchive zip;
  zip.Add("deflated.txt", text).method = 8;
  ZipMember& dd = zip.Add("descriptor.txt", text);
  dd.method = 8;
  dd.data_descriptor = true;
  zip.Add("stored_dd.txt", "stored with descriptor").data_descriptor = true;
  Write("d.zip", zip);
  EngineRun r = Unzip("d.zip", "*", "q");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Announce("  Inflating: ", "deflated.txt") +
                       Announce("  Inflating: ", "descriptor.txt") +
                       Announce(" Extracting: ", "stored_dd.txt"));
  EXPECT_EQ(Read("deflated.txt"), text);
  EXPECT_EQ(Read("descriptor.txt"), text);
  EXPECT_EQ(Read("stored_dd.txt"), "stored with descriptor");
  EXPECT_EQ(static_cast<uint32_t>(getCRC32("d.zip")), Crc32("stored with descriptor"));
}

TEST_F(ExtractTest, ImplodedMembersInAllFourVariants) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "word" + std::to_string(i % 97) + " ";
  ZipArchive zip;
  std::string expect_out;
  for (int v = 0; v < 4; ++v) {
    ImplodeOptions o;
    o.literal_tree = v & 1;
    o.big_dictionary = v & 2;
    std::string name = "imploded" + std::to_string(v) + ".txt";
    ZipMember& m = zip.Add(name, text);
    m.method = 6;
    m.flags = ImplodeFlags(o);
    m.needed_version = 10;
    m.packed = Implode(text, o);
    expect_out += Announce("  Exploding: ", name);
  }
  Write("i.zip", zip);
  EngineRun r = Unzip("i.zip", "*", "q");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, expect_out);
  for (int v = 0; v < 4; ++v) EXPECT_EQ(Read("imploded" + std::to_string(v) + ".txt"), text);
  // Damaged trees: the explode error in its long form at quiet level 2.
  zip.members.resize(1);
  zip.members[0].packed = std::string("\xff\xff\xff\xff\xff", 5);
  Write("bad.zip", zip);
  r = Unzip("bad.zip", "*", "qqt");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "  error:  invalid compressed (imploded) data for imploded0.txt");
}

TEST_F(ExtractTest, InvalidDeflateDataGivesTheDecoderError) {
  ZipArchive zip;
  ZipMember& m = zip.Add("broken.bin", "whatever");
  m.method = 8;
  m.packed = std::string("\xff\xff\xff\xff", 4);  // block type 3 does not exist
  Write("b.zip", zip);
  EngineRun r = Unzip("b.zip", "*", "qq");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "  error:  invalid compressed (deflated) data for broken.bin");
  r = Unzip("b.zip", "*", "qo");
  EXPECT_EQ(r.err, "  error:  invalid compressed data for inflate format");
}

TEST_F(ExtractTest, ProgressCallbackSeesTheBytesOfEachMember) {
  static std::vector<int> calls;
  calls.clear();
  ZipArchive zip;
  zip.Add("four_k.bin", std::string(4096, 'a'));
  zip.Add("empty.bin", "");
  zip.Add("five_k.bin", std::string(5000, 'b'));
  Write("p.zip", zip);
  auto cb = [](int n) {
    calls.push_back(n);
    return 0;
  };
  EXPECT_EQ(Unzip("p.zip", "*", "qq", cb).code, 0);
  EXPECT_EQ(calls, (std::vector<int>{2048, 4096, 2048, 4096, 5000}));
  calls.clear();
  EXPECT_EQ(Unzip("p.zip", "*", "qqt", cb).code, 0);
  EXPECT_TRUE(calls.empty());

  // A deflated member of several windows: the windows go out in the same 2,048-byte blocks.
  std::string big;
  for (int i = 0; big.size() < 100000; ++i) big += std::to_string(i * 7919 % 100003) + ' ';
  big.resize(100000);
  ZipArchive windows;
  windows.Add("big.txt", big).method = 8;
  Write("w.zip", windows);
  calls.clear();
  EXPECT_EQ(Unzip("w.zip", "*", "qq", cb).code, 0);
  std::vector<int> want;
  for (int n = 2048; n < 100000; n += 2048) want.push_back(n);
  want.push_back(100000);
  EXPECT_EQ(calls, want);
  EXPECT_EQ(Read("big.txt"), big);
}

TEST_F(ExtractTest, HundredMembersInTwoBlocks) {
  ZipArchive zip;
  for (int i = 0; i < 100; ++i) zip.Add("m" + std::to_string(i), std::to_string(i * i));
  Write("h.zip", zip);
  EngineRun r = Unzip("h.zip", "*", "tq");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No errors detected in h.zip for the 100 files tested.");
  EXPECT_EQ(Unzip("h.zip").code, 0);
  for (int i : {0, 63, 64, 99}) EXPECT_EQ(Read("m" + std::to_string(i)), std::to_string(i * i));
  // A bad member in the second block is reported by its number.
  zip.members[70].local_offset = 5;
  Write("h2.zip", zip);
  r = Unzip("h2.zip", "*", "qqt");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "file #70:  bad zipfile offset (can't find local header sig)");
}

// A local header offset that leads to the archive's last bytes: the member is reported by its
// number and the next one still follows.
TEST_F(ExtractTest, LocalHeadersAtTheArchiveEndAreReportedByNumber) {
  struct Case {
    const char* comment;  // the archive comment, the last bytes of the file
    size_t from_end;      // where the first member's local header is said to be
    int code;
    const char* err;
  } cases[] = {
      {"PK\x03\x04" "cut", 7, 51, "file #0:  bad local header"},
      {"", 2, 3, "file #0:  bad zipfile offset (EOF)"},
  };
  for (const Case& c : cases) {
    ZipArchive zip;
    zip.Add("lost.txt", "lost");
    zip.Add("kept.txt", "kept");
    zip.comment = c.comment;
    const size_t size = BuildZip(zip).size();
    zip.members[0].local_offset = static_cast<uint32_t>(size - c.from_end);
    Write("e.zip", zip);
    EngineRun r = Unzip("e.zip");
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(Has("lost.txt"));
    EXPECT_EQ(Read("kept.txt"), "kept");
    unlink("kept.txt");
  }
}

// The test summary at quiet level 1, when something failed and when nothing was tested.
TEST_F(ExtractTest, TestSummaryAfterAnErrorAndWithNothingTested) {
  ZipArchive zip;
  zip.Add("bad.txt", "data").crc = 1;
  Write("bad.zip", zip);
  EngineRun r = Unzip("bad.zip", "*", "tq");
  EXPECT_EQ(r.code, 103);
  char line[100];
  snprintf(line, sizeof line, "bad.txt               :  Bad CRC %08lx  (should be 00000001)",
           static_cast<unsigned long>(Crc32("data")));
  EXPECT_EQ(r.out, std::string(line) + "At least one error was detected in bad.zip.");
  ZipArchive skipped;
  skipped.Add("secret.txt", "x").flags = 1;
  Write("none.zip", skipped);
  r = Unzip("none.zip", "*", "tq");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "Caution:  zero files tested in none.zip."
            "1 file skipped because of unsupported compression or encoding.");
}

TEST_F(ExtractTest, ModeBitsAreAppliedWithoutPrivilegeAndTimesSet) {
  umask(077);
  ZipArchive zip;
  zip.Add("exec", "#!/bin/sh\n").UnixMode(0100755);
  zip.Add("private", "p").UnixMode(0100600);
  // No privilege comes out of an archive, also when root extracts it.
  zip.Add("setuid", "u").UnixMode(0104777);
  zip.Add("setgid", "g").UnixMode(0102755);
  zip.Add("sticky", "s").UnixMode(0101777);
  ZipMember& dos = zip.Add("DOSRO.TXT", "r");
  dos.host = kHostMsDos;
  dos.external_attr = 1;  // read-only
  zip.Add("OTHER", "o").host = 5;
  ZipMember& mac = zip.Add("mac", "m");
  mac.host = kHostMac;
  mac.external_attr = 0;
  zip.members[0].mod_date = DosDate(2001, 2, 3);
  zip.members[0].mod_time = DosTime(4, 5, 6);
  Write("m.zip", zip);
  ASSERT_EQ(Unzip("m.zip").code, 0);
  struct stat st;
  ASSERT_EQ(stat("exec", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtime, dos_to_unix_time(DosDate(2001, 2, 3), DosTime(4, 5, 6)));
  ASSERT_EQ(stat("private", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const auto& [name, bits] : {std::pair<const char*, unsigned>{"setuid", 0777u},
                                   {"setgid", 0755u}, {"sticky", 0777u}}) {
    ASSERT_EQ(stat(name, &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, bits) << name;
  }
  ASSERT_EQ(stat("dosro.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);  // 0444 without the umask's bits
  ASSERT_EQ(stat("OTHER", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(stat("mac", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // 0666 without the umask's bits
}

// The umask and the time zone are learnt once per engine call: a change between two calls
// takes effect at the next one, and within a call each member still gets its own summer time.
TEST_F(ExtractTest, UmaskAndTimeZoneChangesBetweenCallsTakeEffect) {
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  ZipArchive zip;
  ZipMember& winter = zip.Add("WINTER.TXT", "w");
  winter.host = kHostMsDos;
  winter.mod_date = DosDate(2000, 1, 1);
  winter.mod_time = DosTime(12, 0, 0);
  ZipMember& summer = zip.Add("summer", "s").UnixMode(0100775);
  summer.mod_date = DosDate(2000, 7, 1);
  summer.mod_time = DosTime(12, 0, 0);
  Write("tz.zip", zip);
  struct Case {
    const char* tz;
    mode_t mask;
    time_t winter, summer;
    unsigned dos_mode;
  };
  for (const Case& c : {Case{"UTC", 022, 946728000, 962452800, 0644},
                        Case{"CET-1CEST,M3.5.0,M10.5.0/3", 077, 946728000 - 3600,
                             962452800 - 7200, 0600},
                        Case{"UTC", 002, 946728000, 962452800, 0664}}) {
    setenv("TZ", c.tz, 1);
    umask(c.mask);
    ASSERT_EQ(Unzip("tz.zip", "*", "qqo").code, 0) << c.tz;
    struct stat st;
    ASSERT_EQ(stat("winter.txt", &st), 0);
    EXPECT_EQ(st.st_mtime, c.winter) << c.tz;
    EXPECT_EQ(st.st_mode & 07777, c.dos_mode) << c.tz;
    ASSERT_EQ(stat("summer", &st), 0);
    EXPECT_EQ(st.st_mtime, c.summer) << c.tz;
    EXPECT_EQ(st.st_mode & 07777, 0775u) << c.tz;  // as recorded, whatever the umask
  }
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(ExtractTest, DosTimesInUtcAndWithSummerTime) {
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  EXPECT_EQ(dos_to_unix_time(DosDate(2000, 3, 1), 0), 951868800);
  EXPECT_EQ(dos_to_unix_time(DosDate(2000, 2, 29), 0), 951782400);
  EXPECT_EQ(dos_to_unix_time(DosDate(1980, 1, 1), 0), 315532800);
  EXPECT_EQ(dos_to_unix_time(DosDate(2000, 3, 1), DosTime(23, 59, 58)), 951868800 + 86398);
  // Out-of-range months are taken as the nearest month; dates past 2038 stay at the limit.
  EXPECT_EQ(dos_to_unix_time(DosDate(2000, 0, 1), 0), dos_to_unix_time(DosDate(2000, 1, 1), 0));
  EXPECT_EQ(dos_to_unix_time(DosDate(2000, 15, 1), 0),
            dos_to_unix_time(DosDate(2000, 12, 1), 0));
  EXPECT_EQ(dos_to_unix_time(DosDate(2100, 1, 1), 0), INT32_MAX);
  // Local time east of UTC, with summer time: noon is 11:00 UTC in winter and 10:00 in summer.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  EXPECT_EQ(dos_to_unix_time(DosDate(2000, 1, 1), DosTime(12, 0, 0)), 946684800 + 11 * 3600);
  EXPECT_EQ(dos_to_unix_time(DosDate(2000, 7, 1), DosTime(12, 0, 0)), 962409600 + 10 * 3600);
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(ExtractTest, StoredLinksAreMadeAndDecodedLinksOnlyChecked) {
  ZipArchive zip;
  zip.Add("target.txt", "the target");
  zip.Add("link", "target.txt").UnixMode(0120777);
  ZipMember& deflated = zip.Add("dlink", "target.txt");
  deflated.UnixMode(0120777);
  deflated.method = 8;
  Write("l.zip", zip);
  EngineRun r = Unzip("l.zip", "*", "q");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find(Announce("  Inflating: ", "dlink") + "  warning:  symbolic link ignored"),
            std::string::npos);
  char buf[100];
  ssize_t n = readlink("link", buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), "target.txt");
  EXPECT_FALSE(Has("dlink"));
  // Again with o: the existing link is replaced.
  EXPECT_EQ(Unzip("l.zip", "link", "qqo").code, 0);
  EXPECT_EQ(Read("link"), "the target");
  // In test mode a link member is just data.
  EXPECT_EQ(Unzip("l.zip", "*", "qqt").code, 0);
  // A damaged link whose stored target is longer than its uncompressed size is no link at all.
  ZipArchive cut;
  cut.Add("long", "target.txt").UnixMode(0120777).unpacked_size = 6;
  Write("cut.zip", cut);
  r = Unzip("cut.zip", "*", "qq");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "long:  data runs past the declared size of 6 bytes");
  struct stat st;
  EXPECT_NE(lstat("long", &st), 0);
}

// A link member replaces what holds its name whenever the file would have been replaced; a link
// that cannot be made is a warning, not a success.
TEST_F(ExtractTest, LinkMembersReplaceWhatTheAnswerAllows) {
  ZipArchive zip;
  zip.Add("link", "target.txt").UnixMode(0120777);
  Write("l.zip", zip);
  const std::string q = "replace link? [y]es, [n]o, [A]ll, [N]one, [r]ename: ";
  struct Case {
    const char* opts;
    const char* input;
    bool dir_in_the_way;  // a non-empty directory, which no answer can remove
    int code;
    std::string err;
    bool linked;
  } cases[] = {
      {"qq", "y\n", false, 0, q, true},
      {"qq", "n\n", false, 0, q, false},
      {"qqo", "", false, 0, "", true},
      {"qqo", "", true, 1, "symlink error: File exists\n", false},
  };
  for (const Case& c : cases) {
    RemoveTree(dir_ / "link");
    if (c.dir_in_the_way) {
      MakeDirs(dir_ / "link");
      WriteFile(dir_ / "link/inside", "x");
    } else {
      WriteFile(dir_ / "link", "old file");
    }
    SetInput(c.input);
    EngineRun r = Unzip("l.zip", "*", c.opts);
    std::string why = std::string(c.opts) + " " + c.input;
    EXPECT_EQ(r.code, c.code) << why;
    EXPECT_EQ(r.err, c.err) << why;
    char buf[100];
    ssize_t n = readlink("link", buf, sizeof buf);
    EXPECT_EQ(n > 0 ? std::string(buf, n) : std::string(), c.linked ? "target.txt" : "") << why;
  }
}

TEST_F(ExtractTest, ToStandardOutput) {
  ZipArchive zip;
  zip.Add("a.txt", "AAA");
  zip.Add("b.txt", "BBB");
  Write("c.zip", zip);
  EngineRun r = Unzip("c.zip", "*", "qqc");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "AAABBB");
  EXPECT_FALSE(Has("a.txt"));
}

TEST_F(ExtractTest, JunkPathsAndDirectories) {
  ZipArchive zip;
  zip.Add("dir/", "");
  zip.Add("dir/sub/file", "deep");
  Write("j.zip", zip);
  EXPECT_EQ(Unzip("j.zip", "*", "qqj").code, 0);
  EXPECT_EQ(Read("file"), "deep");
  EXPECT_FALSE(Has("dir"));
  EXPECT_EQ(Unzip("j.zip", "*", "qqd").code, 0);  // d is j
  EXPECT_EQ(Unzip("j.zip").code, 0);
  EXPECT_EQ(Read("dir/sub/file"), "deep");
}

TEST_F(ExtractTest, OldCopyThatCannotBeRemoved) {
  MakeDirs(dir_ / "busy");
  WriteFile(dir_ / "busy/inside", "x");  // a directory cannot be unlinked, by anyone
  ZipArchive zip;
  zip.Add("busy", "file data");
  zip.Add("fine", "ok");
  Write("o.zip", zip);
  EngineRun r = Unzip("o.zip", "*", "qqo");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "busy:  cannot delete old copy");
  EXPECT_EQ(Read("fine"), "ok");
}

TEST_F(ExtractTest, AppendOptionAddsToTheExistingFile) {
  ZipArchive zip;
  zip.Add("log.txt", "-more");
  Write("y.zip", zip);
  WriteFile(dir_ / "log.txt", "start");
  EXPECT_EQ(Unzip("y.zip", "*", "qqoy").code, 0);
  EXPECT_EQ(Read("log.txt"), "start-more");
}

// ---- archives that try to write elsewhere ----

TEST_F(ExtractTest, LinkedDirectoryIsNotFollowed) {
  TempDir outside;
  ZipArchive zip;
  zip.Add("d", outside.path()).UnixMode(0120777);
  zip.Add("d/x", "escaped");
  Write("e.zip", zip);
  EngineRun r = Unzip("e.zip", "*", "qqo");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "mapname:  d exists but is not a directory"
                   "mapame:  unable to process [d/x]");
  EXPECT_FALSE(Exists(outside / "x"));
}

TEST_F(ExtractTest, DanglingLinkIsReplacedNotWrittenThrough) {
  TempDir outside;
  ZipArchive zip;
  zip.Add("f", outside / "created").UnixMode(0120777);
  zip.Add("f", "data");
  Write("e.zip", zip);
  EngineRun r = Unzip("e.zip", "*", "qq");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(Exists(outside / "created"));
  struct stat st;
  ASSERT_EQ(lstat("f", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Read("f"), "data");
}

TEST_F(ExtractTest, AbsoluteAndParentNamesAreRefused) {
  TempDir outside;
  MakeDirs(dir_ / "x");
  struct Case {
    std::string name;
    int code;
    std::string err;
  } cases[] = {
      {"../escape", 2, "mapname:  conversion of [../escape] failed"},
      {"x/../../escape", 2, "mapname:  conversion of [x/../../escape] failed"},
      {"x/..", 2, "mapname:  conversion of [x/..] failed"},
      {outside / "escape", 2,
       "No such file or directory\nmapame:  unable to process [" + (outside / "escape") + "]"},
      // An escaped separator still separates; the message shows the control byte escaped.
      {"..\x16/escape", 2, "mapname:  conversion of [..\\x16/escape] failed"},
  };
  for (const Case& c : cases) {
    ZipArchive zip;
    zip.Add(c.name, "bad");
    Write("e.zip", zip);
    EngineRun r = Unzip("e.zip", "*", "qqo");
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  EXPECT_FALSE(Exists(outside / "escape"));
  EXPECT_FALSE(Exists(dir_.path() + "/../escape"));
  // With junked paths only the last component is used.
  ZipArchive zip;
  zip.Add(outside / "kept", "ok");
  Write("j.zip", zip);
  EXPECT_EQ(Unzip("j.zip", "*", "qqj").code, 0);
  EXPECT_EQ(Read("kept"), "ok");
}

// ---- what an archive claims is checked before it is believed ----

namespace claims {

struct Outcome {
  int code;
  std::string err;
};

class ClaimsTest : public EngineTest {
 protected:
  // Tests, then extracts (overwriting) the archive: test mode and extraction must agree.
  void ExpectBoth(const std::string& zip, const Outcome& want, const std::string& what) {
    EngineRun t = Unzip(zip, "*", "tq");
    EXPECT_EQ(t.code, want.code) << what;
    EXPECT_EQ(t.err, want.err) << what;
    EXPECT_EQ(t.out, want.code == 0 ? "No errors detected in " + zip + " for the 1 file tested."
                                    : "At least one error was detected in " + zip + ".")
        << what;
    EngineRun x = Unzip(zip, "*", "qqo");
    EXPECT_EQ(x.code, want.code) << what;
    EXPECT_EQ(x.err, want.err) << what;
  }
  off_t SizeOf(const std::string& name) {
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? st.st_size : -1;
  }
};

TEST_F(ClaimsTest, TheDeclaredSizeBoundsWhatAMemberWrites) {
  struct Case {
    const char* what;
    std::string data;
    uint16_t method;
    uint32_t declared;
    bool descriptor;
    Outcome want;
    off_t written;
  } cases[] = {
      {"stored, longer", std::string(5000, 's'), 0, 100, false,
       {2, "m:  data runs past the declared size of 100 bytes"}, 100},
      {"deflated bomb", std::string(1 << 20, '\0'), 8, 100, false,
       {2, "m:  data runs past the declared size of 100 bytes"}, 100},
      {"deflated, sizes in a data descriptor", std::string(1 << 20, 'd'), 8, 3000, true,
       {2, "m:  data runs past the declared size of 3000 bytes"}, 3000},
      {"stored, shorter", std::string(50, 's'), 0, 100, false,
       {2, "m:  data ends after 50 of the declared 100 bytes"}, 50},
      {"deflated, shorter", std::string(5000, 'd'), 8, 6000, false,
       {2, "m:  data ends after 5000 of the declared 6000 bytes"}, 5000},
      {"deflated, sizes in a data descriptor, sound", std::string(5000, 'd'), 8, 5000, true,
       {0, ""}, 5000},
  };
  for (const Case& c : cases) {
    ZipArchive zip;
    ZipMember& m = zip.Add("m", c.data);
    m.method = c.method;
    m.unpacked_size = c.declared;
    m.data_descriptor = c.descriptor;
    Write("s.zip", zip);
    ExpectBoth("s.zip", c.want, c.what);
    EXPECT_EQ(SizeOf("m"), c.written) << c.what;
  }
}

TEST_F(ClaimsTest, DecodingStopsSoonAfterTheDeclaredSize) {
  // Each member claims 100 bytes and holds data for megabytes. It is refused as any member
  // whose data runs long, and the decoder gives up within a window or so of passing the size:
  // most of the compressed data is never read (csize counts what the engine left unread).
  const uint32_t kDeclared = 100;
  struct Case {
    const char* what;
    uint16_t method;
    uint16_t flags;
    std::string packed;
    uint32_t local_size;  // the local header's uncompressed size, which explode goes by
  };
  std::vector<Case> cases;
  {
    // One fixed-code block: a zero byte, then matches of 258 at distance 1, to 64 MiB.
    mxtest::BitWriter bw;
    bw.put_bits(1, 1);
    bw.put_bits(1, 2);
    bw.put_code(0x30, 8);  // literal 0
    for (uint32_t n = 1; n + 258 <= (64u << 20); n += 258) {
      bw.put_code(0xC5, 8);  // length 258
      bw.put_code(0, 5);     // distance 1
    }
    bw.put_code(0, 7);  // end of block
    cases.push_back({"one deflate block", 8, 0, bw.bytes(), kDeclared});
  }
  {
    // Stored blocks of 65,535 bytes, 4 MiB in all.
    mxtest::BitWriter bw;
    const std::string chunk(65535, 's');
    for (int i = 0; i < 64; ++i) {
      bw.put_bits(i == 63 ? 1 : 0, 1);
      bw.put_bits(0, 2);
      bw.align();
      bw.put_bits(65535, 16);
      bw.put_bits(0, 16);
      bw.put_bytes(chunk);
    }
    cases.push_back({"stored blocks", 8, 0, bw.bytes(), kDeclared});
  }
  {
    // Imploded: explode produces what the local header claims (8 MiB); the central header
    // claims 100 bytes.
    ImplodeOptions o;
    std::vector<ImplodeToken> tokens = {Literal('i')};
    for (uint32_t n = 1; n < (8u << 20); n += 321) tokens.push_back(Match(321, 1));
    cases.push_back({"imploded", 6, ImplodeFlags(o), ImplodeEncode(tokens, o), 8u << 20});
  }
  for (const Case& c : cases) {
    ZipArchive zip;
    ZipMember& m = zip.Add("m", "");
    m.method = c.method;
    m.flags = c.flags;
    m.packed = c.packed;
    m.unpacked_size = kDeclared;
    Write("b.zip", zip);
    if (c.local_size != kDeclared) {
      std::string bytes = Read("b.zip");
      for (int i = 0; i < 4; ++i) bytes[22 + i] = static_cast<char>(c.local_size >> (8 * i));
      WriteFile(dir_ / "b.zip", bytes);
    }
    for (const char* opts : {"tq", "qqo"}) {
      EngineRun r = Unzip("b.zip", "*", opts);
      EXPECT_EQ(r.code, 2) << c.what << " " << opts;
      EXPECT_EQ(r.err, "m:  data runs past the declared size of 100 bytes") << c.what << " " << opts;
      EXPECT_GT(csize, static_cast<int32_t>(c.packed.size() * 9 / 10)) << c.what << " " << opts;
    }
    EXPECT_EQ(SizeOf("m"), kDeclared) << c.what;
  }
}

TEST_F(ClaimsTest, MembersThatShareDataAreRefused) {
  // Twenty central entries over one local header: the first is unpacked, the rest refused.
  ZipArchive zip;
  zip.Add("a", "the data");
  for (int i = 1; i < 20; ++i) zip.Add("a", "the data").local_offset = 0;
  Write("o.zip", zip);
  std::string refused;
  for (int i = 1; i < 20; ++i) refused += "a:  data overlaps another member or the central directory";
  EngineRun t = Unzip("o.zip", "*", "tq");
  EXPECT_EQ(t.code, 3);
  EXPECT_EQ(t.err, refused);
  EXPECT_EQ(t.out, "At least one error was detected in o.zip.");
  EngineRun x = Unzip("o.zip", "*", "qqo");
  EXPECT_EQ(x.code, 3);
  EXPECT_EQ(x.err, refused);
  EXPECT_EQ(Read("a"), "the data");

  // A member whose data would run into the central directory.
  ZipArchive into;
  into.Add("b", "bbbb").packed_size = 40;
  Write("c.zip", into);
  ExpectBoth("c.zip", {3, "b:  data overlaps another member or the central directory"}, "into");
  EXPECT_FALSE(Has("b"));
}

// Offsets wrap at 32 bits before the leading bytes are added: behind a 300-byte stub, a recorded
// offset of 2^32 - 200 is read at byte 100. The overlap map must hold that byte, not the record.
TEST_F(ClaimsTest, OverlapsAreFoundWhereTheDataIsRead) {
  const size_t kStub = 300;
  const size_t kHeader = 100;  // where the stub hides a local header for "x"
  ZipArchive one;
  one.Add("a", "the data");
  one.junk_front = std::string(kStub, 'J');
  const std::string a_record = BuildZip(one).substr(kStub, 30 + 1 + 8);
  // x's data runs from just after its hidden header over the rest of the stub and a's record.
  const std::string x_data = std::string(kStub - kHeader - 31, 'J') + a_record;
  auto le = [](std::string* s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) *s += static_cast<char>(v >> (8 * i));
  };
  std::string header = "PK\x03\x04";
  le(&header, 20, 1);  // version needed
  le(&header, 0, 1);   // its host
  le(&header, 0, 2);   // flags
  le(&header, 0, 2);   // stored
  le(&header, 0x6000, 2);
  le(&header, 0x2821, 2);
  le(&header, Crc32(x_data), 4);
  le(&header, static_cast<uint32_t>(x_data.size()), 4);
  le(&header, static_cast<uint32_t>(x_data.size()), 4);
  le(&header, 1, 2);  // name length
  le(&header, 0, 2);  // extra length
  header += "x";

  ZipArchive zip;
  zip.junk_front = std::string(kHeader, 'J') + header + std::string(kStub - kHeader - 31, 'J');
  ASSERT_EQ(zip.junk_front.size(), kStub);
  zip.Add("a", "the data");
  zip.Add("x", x_data).local_offset = static_cast<uint32_t>(0x100000000ull - 200);
  Write("w.zip", zip);
  const std::string warning =
      "warning:  extra 300 bytes at beginning or within zipfile          (attempting to process "
      "anyway)";
  ExpectBoth("w.zip", {3, warning + "x:  data overlaps another member or the central directory"},
             "wrapped offset");
  EXPECT_EQ(Read("a"), "the data");
  EXPECT_FALSE(Has("x"));
}

TEST_F(ClaimsTest, TheLocalNameMustBeTheCentralName) {
  ZipArchive zip;
  zip.Add("setup", "#!/bin/sh\n").local_name = "other";
  Write("n.zip", zip);
  ExpectBoth("n.zip", {2, "setup:  the local header names it [other]"}, "renamed");
  EXPECT_FALSE(Has("setup"));
  EXPECT_FALSE(Has("other"));
  // Names are compared after the same folding: an MS-DOS member may differ in case alone.
  ZipArchive dos;
  ZipMember& m = dos.Add("README.TXT", "r");
  m.host = kHostMsDos;
  m.local_name = "readme.txt";
  Write("d.zip", dos);
  ExpectBoth("d.zip", {0, ""}, "folded");
  EXPECT_EQ(Read("readme.txt"), "r");
}

}  // namespace claims

}  // namespace
}  // namespace mxtest
