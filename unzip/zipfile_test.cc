// Entry points and archive structure: finding the archive and its end record, offset
// corrections, disk checks, headers, names and the enumeration walk.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>

#include <utility>

#include "unzip/engine_test_fixture.h"

namespace mxtest {
namespace {

using Listing = std::vector<std::pair<std::string, unsigned>>;

Listing* g_listing;
int g_extra_seen;
int Collect(const char* name, unsigned size, int extra) {
  g_listing->push_back({name, size});
  g_extra_seen = extra;
  return 0;
}

class ZipfileTest : public EngineTest {
 protected:
  EngineRun List(const std::string& zip, const char* spec, Listing* out) {
    g_listing = out;
    return Capture([&] { return MXUnzipEnumFiles(zip.c_str(), spec, Collect, 42); });
  }
  ZipArchive ThreeMembers() {
    ZipArchive zip;
    zip.Add("a.txt", "alpha");
    zip.Add("dir/", "");
    zip.Add("dir/b.txt", "bravo!");
    return zip;
  }
};

TEST_F(ZipfileTest, FindsTheArchiveWithOrWithoutItsSuffix) {
  Write("data.zip", ThreeMembers());
  EXPECT_EQ(Unzip("data").code, 0);
  EXPECT_EQ(Read("a.txt"), "alpha");
  // A directory of the given name does not hide data.zip.
  RemoveTree(dir_ / "dir");
  MakeDirs(dir_ / "data2");
  Write("data2.zip", ThreeMembers());
  EXPECT_EQ(Unzip("data2", "*", "qqo").code, 0);
  EXPECT_EQ(Read("dir/b.txt"), "bravo!");
  EngineRun missing = Unzip("nothing");
  EXPECT_EQ(missing.code, 1001);
  EXPECT_EQ(missing.err, "");
  EXPECT_EQ(missing.out, "");
}

TEST_F(ZipfileTest, ArgumentsTooLongForTheBuffersAreRefused) {
  Write("a.zip", ThreeMembers());
  EXPECT_EQ(Unzip(std::string(1025, 'p')).code, 1003);
  EXPECT_EQ(Unzip(std::string(1021, 'p')).code, 1003);  // fits, but not with ".zip"
  EXPECT_EQ(Unzip(std::string(1020, 'p')).code, 1001);
  EXPECT_EQ(Unzip("a.zip", std::string(268, '*').c_str()).code, 1003);
  EXPECT_EQ(Unzip("a.zip", std::string(267, '*').c_str(), "qqt").code, 0);
}

TEST_F(ZipfileTest, OptionLettersAndQuietLevels) {
  Write("a.zip", ThreeMembers());
  // t anywhere, one q: test lines hidden, summary shown.
  EngineRun r = Unzip("a.zip", "*", "xtq");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No errors detected in a.zip for the 3 files tested.");
  EXPECT_FALSE(Has("a.txt"));
  r = Unzip("a.zip", "*", "t");
  EXPECT_EQ(r.out,
            "  Testing: a.txt                   OK  Testing: dir/                    OK"
            "  Testing: dir/b.txt               OK");
  for (const char* qq : {"qq", "qqq", "qtq"}) {
    r = Unzip("a.zip", "*", qq);
    EXPECT_EQ(r.out, "") << qq;
  }
  r = Unzip("a.zip", "*", "qo");
  EXPECT_EQ(r.out, " Extracting: a.txt" + std::string(17, ' ') + "  Extracting: dir/b.txt" +
                       std::string(13, ' ') + " ");
  // A null option string is no option at all: existing files make it ask (and input is over).
  r = Unzip("a.zip", "a.txt", nullptr);
  EXPECT_EQ(r.err, "replace a.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: ");
}

TEST_F(ZipfileTest, NoMemberSelectedGives1111AndEmptySpecSelectsOnlyEmptyNames) {
  Write("a.zip", ThreeMembers());
  EngineRun r = Unzip("a.zip", "zzz*");
  EXPECT_EQ(r.code, 1111);
  EXPECT_FALSE(Has("a.txt"));
  EXPECT_EQ(Unzip("a.zip", "").code, 0);  // empty spec: nothing selected, but preset
  EXPECT_FALSE(Has("a.txt"));
}

TEST_F(ZipfileTest, AnEmptyNameIsANameOfItsOwn) {
  ZipArchive zip;
  zip.Add("a", "first");
  zip.Add("", "second");
  Write("e.zip", zip);
  Listing names;
  EXPECT_EQ(List("e.zip", "*", &names).code, 0);
  EXPECT_EQ(names, (Listing{{"a", 5}, {"", 6}}));
  // The file pattern "" selects the empty-named member alone.
  EngineRun r = Unzip("e.zip", "", "tq");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No errors detected in e.zip for the 1 file tested.");
  // It is never written, and above all not over the member before it.
  WriteFile(dir_ / "a", "mine");
  r = Unzip("e.zip", "*", "qqo");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "mapname:  conversion of [] failed");
  EXPECT_EQ(Read("a"), "first");
}

// Runs the engine on `path` in a child process: its result, or -1 when it has not ended
// within five seconds (it is then killed).
int UnzipInChild(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stderr)) _exit(99);
    _exit(MXUnzip(path.c_str(), "*", "tqq", nullptr) & 0xff);
  }
  for (int i = 0; i < 500; ++i) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST_F(ZipfileTest, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo("pipe.zip", 0600), 0);
  EXPECT_EQ(UnzipInChild("pipe"), 9);
  EXPECT_EQ(UnzipInChild("/dev/null"), 9);
  EngineRun r = Unzip("pipe.zip", "*", "tqq");
  EXPECT_EQ(r.code, 9);
  EXPECT_EQ(r.err, "error:  can't open zipfile [ pipe.zip ]");
}

TEST_F(ZipfileTest, EnumerationReportsOrderNamesSizesAndExtraData) {
  ZipArchive zip = ThreeMembers();
  zip.members[0].comment = "first member's comment";
  zip.members[2].comment = "x";
  Write("a.zip", zip);
  Listing all;
  EngineRun r = List("a.zip", "*", &all);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(all, (Listing{{"a.txt", 5}, {"dir/", 0}, {"dir/b.txt", 6}}));
  EXPECT_EQ(g_extra_seen, 42);
  EXPECT_FALSE(Has("a.txt"));
  Listing sub;
  List("a.zip", "dir/*", &sub);
  EXPECT_EQ(sub, (Listing{{"b.txt", 6}}));
  // A member count short of the headers: the walk stops at the count, and the header found
  // where the end record should be makes the result 1, without a message.
  zip.entries_total = 2;
  Write("short.zip", zip);
  Listing two;
  r = List("short.zip", "*", &two);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(two, (Listing{{"a.txt", 5}, {"dir/", 0}}));
  // A count beyond the headers meets the end record where a header should be: 3, no message.
  zip.entries_total = 4;
  Write("long.zip", zip);
  Listing three;
  r = List("long.zip", "*", &three);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(three.size(), 3u);
}

TEST_F(ZipfileTest, EndRecordIsFoundBehindAnyCommentAndAcrossBlockBoundaries) {
  ZipArchive base;
  base.Add("m", "");
  const size_t record_at_empty = BuildZip(base).size() - 22;
  // The end record's signature placed on and around the 2048-byte boundaries (so that it
  // straddles two blocks), with comments that leave tails shorter and longer than a record.
  for (size_t boundary : {2048u, 4096u}) {
    for (size_t at = boundary - 5; at <= boundary + 1; ++at) {
      for (size_t comment : {0u, 10u, 30u, 3000u, 65535u}) {
        ZipArchive zip;
        zip.Add("m", std::string(at - record_at_empty, 'd'));
        zip.comment = std::string(comment, 'c');
        std::string bytes = BuildZip(zip);
        ASSERT_EQ(bytes.find("PK\5\6"), at);
        WriteFile(dir_ / "c.zip", bytes);
        EngineRun r = Unzip("c.zip", "*", "qqt");
        ASSERT_EQ(r.code, 0) << "record at " << at << ", comment " << comment << ": " << r.err;
      }
    }
  }
  // A comment longer than the search reaches is not found.
  ZipArchive far;
  far.Add("m", "x");
  far.after_end = std::string(65557 + 2048, 'c');
  Write("far.zip", far);
  EXPECT_EQ(Unzip("far.zip").code, 2);
}

TEST_F(ZipfileTest, NoEndRecordGives2WithTheMessage) {
  for (const std::string& bytes : {std::string("PK\5\6 short"), std::string(5000, 'x')}) {
    WriteFile(dir_ / "bad.zip", bytes);
    EngineRun r = Unzip("bad.zip");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err,
              "File:  bad.zip     End-of-central-directory signature not found.  Either this "
              "file is not     a zipfile, or it constitutes one disk of a multi-part archive.  "
              "In the     latter case the central directory and zipfile comment will be found "
              "on     the last disk(s) of this archive.");
  }
}

TEST_F(ZipfileTest, ArchiveCommentIsShownOnlyWhenNotQuiet) {
  ZipArchive zip;
  zip.Add("m", "x");
  zip.comment = "line one\r\nline two";
  Write("a.zip", zip);
  EngineRun r = Unzip("a.zip", "*", "t");
  EXPECT_EQ(r.out.substr(0, 35), "[a.zip] comment:line one\nline two  ");
  EXPECT_EQ(Unzip("a.zip", "*", "tq").out.find("comment"), std::string::npos);
  // A carriage return that ends a 2,048-byte chunk is dropped; the next chunk starts afresh.
  ZipArchive two_chunks;
  two_chunks.Add("m", "x");
  two_chunks.comment = std::string(2047, 'c') + "\r" + "\r\nend";
  Write("c.zip", two_chunks);
  r = Unzip("c.zip", "*", "t");
  EXPECT_EQ(r.out.substr(0, 16 + 2047 + 5), "[c.zip] comment:" + std::string(2047, 'c') + "\nend ");
  // A comment cut short by the end of the file.
  zip.comment_length = 100;
  Write("b.zip", zip);
  r = Unzip("b.zip", "*", "t");
  EXPECT_NE(r.err.find("caution:  zipfile comment truncated"), std::string::npos);
  EXPECT_GE(r.code, 1);
}

TEST_F(ZipfileTest, JunkInFrontIsReportedAndCorrected) {
  ZipArchive zip = ThreeMembers();
  zip.junk_front = std::string(100, 'j');
  Write("j.zip", zip);
  EngineRun r = Unzip("j.zip");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "warning:  extra 100 bytes at beginning or within zipfile          (attempting to "
            "process anyway)");
  EXPECT_EQ(Read("a.txt"), "alpha");
  EXPECT_EQ(Read("dir/b.txt"), "bravo!");
}

TEST_F(ZipfileTest, NullCentralDirectoryOffsetIsRepaired) {
  ZipArchive zip = ThreeMembers();
  zip.cd_offset = 0;
  Write("n.zip", zip);
  EngineRun r = Unzip("n.zip");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "error:  NULL central directory offset (attempting to process anyway)");
  EXPECT_EQ(Read("dir/b.txt"), "bravo!");
}

TEST_F(ZipfileTest, MissingBytesAndOverlongCentralDirectory) {
  ZipArchive zip = ThreeMembers();
  std::string bytes = BuildZip(zip);
  // The first 10 bytes gone: offsets point 10 bytes too far.
  WriteFile(dir_ / "m.zip", bytes.substr(10));
  EngineRun r = Unzip("m.zip");
  EXPECT_EQ(r.err.find("error:  missing 10 bytes in zipfile (attempting to process anyway)"), 0u);
  EXPECT_GE(r.code, 2);
  // A central directory size 20 bytes too big: the directory is looked for 20 bytes early, not
  // found there, found at its recorded offset, and the difference compensated.
  ZipArchive longer = ThreeMembers();
  std::string b = BuildZip(longer);
  longer.cd_size = static_cast<uint32_t>(b.size() - 22 - b.find("PK\1\2") + 20);
  Write("l.zip", longer);
  r = Unzip("l.zip", "*", "qqo");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "error:  missing 20 bytes in zipfile (attempting to process anyway)"
            "error:  reported length of central directory is 20 bytes too        long (Atari "
            "STZIP zipfile?  Vasker ZIPSPLIT zipfile?).        Compensating...");
  EXPECT_EQ(Read("a.txt"), "alpha");
}

// End records whose central directory offset lies near or past 2 GiB: the offset arithmetic
// stays in range (the sanitizer build checks it), the missing count is the real one, and
// nothing is read from beyond the file.
TEST_F(ZipfileTest, CentralDirectoryOffsetsNear32BitsAreHandledInRange) {
  ZipArchive zip;
  zip.Add("a", "x").comment = std::string(300, 'c');
  std::string bytes = BuildZip(zip);
  const int64_t end_record = static_cast<int64_t>(bytes.size()) - 22;
  const int64_t cd_size = end_record - static_cast<int64_t>(bytes.find("PK\1\2"));
  auto missing_msg = [&](uint32_t cd_offset) {
    int64_t missing = cd_offset + cd_size - end_record;
    if (missing > LONG_MAX) missing = LONG_MAX;
    return "error:  missing " + std::to_string(missing) +
           " bytes in zipfile (attempting to process anyway)";
  };
  const std::string seek = std::string("error:  attempt to seek before beginning of zipfile") +
                           ReportMsg;
  struct Case {
    uint32_t cd_offset;
    int code;
    std::string err_after;  // what follows the missing-bytes message
  } cases[] = {
      // The directory is found, but skipping the member's comment would pass 2 GiB.
      {0x7FFFFF00u, 51,
       std::string("a:  bad file comment length"
                   "warning:  didn't find end-of-central-dir signature at end of central dir.") +
           ReportMsg},
      // More than 2 GiB missing: no position of this file can be meant.
      {0xFFFFFF00u, 3, seek},
  };
  for (const Case& c : cases) {
    zip.cd_offset = c.cd_offset;
    Write("h.zip", zip);
    EngineRun r = Unzip("h.zip", "*", "qqt");
    EXPECT_EQ(r.code, c.code) << c.cd_offset;
    EXPECT_EQ(r.err, missing_msg(c.cd_offset) + c.err_after) << c.cd_offset;
  }
}

TEST_F(ZipfileTest, EmptyArchiveAndDiskNumbers) {
  Write("e.zip", ZipArchive());
  EngineRun r = Unzip("e.zip");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "warning:  zipfile is empty");

  ZipArchive pak = ThreeMembers();
  pak.this_disk = 1;
  pak.cd_start_disk = 1;
  Write("p.zip", pak);
  r = Unzip("p.zip");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.substr(0, 68),
            "     Warning:  zipfile claims to be disk 2 of a two-part archive;   ");
  EXPECT_EQ(Read("a.txt"), "alpha");

  for (std::pair<uint16_t, uint16_t> disks : {std::make_pair(2, 0), std::make_pair(1, 0)}) {
    ZipArchive multi = ThreeMembers();
    multi.members[0].name = "other.txt";
    multi.this_disk = disks.first;
    multi.cd_start_disk = disks.second;
    Write("m.zip", multi);
    r = Unzip("m.zip");
    EXPECT_EQ(r.code, 11);
    EXPECT_EQ(r.err, "error:  zipfile is part of multi-disk archive (sorry, not supported).");
    EXPECT_FALSE(Has("other.txt"));
  }
}

TEST_F(ZipfileTest, OverlongNameIsTruncatedAndTheFieldsBehindItStillLineUp) {
  ZipArchive zip;
  std::string name(1030, 'n');
  ZipMember& m = zip.Add(name, "x");
  m.central_extra = "EXTRA-FIELD";
  zip.Add("next.txt", "12345");
  Write("t.zip", zip);
  Listing all;
  EngineRun r = List("t.zip", "*", &all);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "warning:  filename too long--truncating.[ " + std::string(1024, 'n') + " ]");
  EXPECT_EQ(all, (Listing{{std::string(1024, 'n'), 1}, {"next.txt", 5}}));
}

TEST_F(ZipfileTest, MsDosNamesAreFoldedAndMatchedEitherCase) {
  ZipArchive zip;
  zip.Add("README.TXT", "dos").host = kHostMsDos;
  zip.Add("Unix.TXT", "unix");
  // VM/CMS and CP/M names are folded too; a host number above 9 is not.
  zip.Add("CMS.TXT", "c").host = kHostVmCms;
  zip.Add("CPM.TXT", "p").host = kHostCpm;
  zip.Add("OTHER.TXT", "o").host = 30;
  Write("d.zip", zip);
  Listing all;
  List("d.zip", "*", &all);
  EXPECT_EQ(all, (Listing{{"readme.txt", 3}, {"Unix.TXT", 4}, {"cms.txt", 1}, {"cpm.txt", 1},
                          {"OTHER.TXT", 1}}));
  EXPECT_EQ(Unzip("d.zip", "README.TXT").code, 0);
  EXPECT_EQ(Read("readme.txt"), "dos");
  EXPECT_EQ(Unzip("d.zip", "RE*.TXT", "qqo").code, 0);
  EXPECT_EQ(Unzip("d.zip", "*README.TXT", "qqo").code, 1111);
  EXPECT_EQ(Unzip("d.zip", "UNIX.TXT").code, 1111);  // not folded: exact case only
}

// Header reads that end inside the header give 51 instead of undefined fields.
TEST_F(ZipfileTest, HeadersCutShortGive51) {
  ASSERT_EQ(MX_Alloc_buffers(), 0);
  MemberInfo info{};
  pInfo = &info;
  struct Case {
    int (*fn)();
    size_t need;
  } cases[] = {{process_cdir_file_hdr, 42}, {process_local_file_hdr, 26},
               {process_end_central_dir, 22}};
  for (const Case& c : cases) {
    for (size_t have : {size_t(0), size_t(1), c.need - 1}) {
      MX_Init_file_io();
      WriteFile(dir_ / "cut.bin", std::string(have, '\x01'));
      snprintf(zipfn, sizeof zipfn, "%s", "cut.bin");
      ASSERT_EQ(open_input_file(), 0);
      ASSERT_EQ(reposition_input(0), have == 0 ? 51 : 0);
      EXPECT_EQ(c.fn(), 51) << c.need << " " << have;
      close(zipfd);
    }
  }
  // A whole archive whose central directory claims one member more than it holds.
  ZipArchive zip = ThreeMembers();
  zip.entries_total = 4;
  Write("w.zip", zip);
  EngineRun r = Unzip("w.zip", "*", "qqt");
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("error:  expected central file header signature not found (file #3)."),
            std::string::npos);
}

TEST_F(ZipfileTest, TruncatedArchivesNeverCrash) {
  ZipArchive zip = ThreeMembers();
  zip.comment = "comment";
  std::string bytes = BuildZip(zip);
  // Every cut that reaches into the records (a cut comment is not read at quiet level 2).
  for (size_t len = 0; len < bytes.size() - zip.comment.size(); ++len) {
    WriteFile(dir_ / "cut.zip", bytes.substr(0, len));
    EngineRun r = Unzip("cut.zip", "*", "qqt");
    EXPECT_NE(r.code, 0) << len;
    Listing l;
    List("cut.zip", "*", &l);
  }
}

}  // namespace
}  // namespace mxtest
