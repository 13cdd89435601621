// The outcome record: what the engine says became of each member of the central directory.
#include "unzip/outcomes.h"

#include <string>
#include <vector>

#include "unzip/engine_test_fixture.h"

namespace mxtest {
namespace {

class OutcomesTest : public EngineTest {
 protected:
  // "name fate code cause" for each member of the last call.
  static std::vector<std::string> Fates() {
    static const char* const kNames[] = {"none", "written", "skipped", "failed", "listed"};
    std::vector<std::string> out;
    for (size_t i = 0; i < MXLastOutcome().members; ++i) {
      const MemberOutcome m = MXLastOutcomeMember(i);
      out.push_back(std::string(m.name) + " " + kNames[m.fate] + " " + std::to_string(m.code) +
                    (*m.cause ? std::string(" ") + m.cause : ""));
    }
    return out;
  }
};

TEST_F(OutcomesTest, EachMemberGetsTheFateTheEngineKnows) {
  struct Case {
    const char* what;
    void (*make)(ZipArchive*);
    std::vector<std::string> fates;
  } cases[] = {
      {"written under mapped names, a directory, a stored link",
       [](ZipArchive* z) {
         z->Add("a[1].txt", "x");
         z->Add("d/");
         z->Add("d/f;2", "y").method = 8;
         z->Add("l", "a.txt").UnixMode(0120777);
       },
       {"a[1].txt written 0", "d/ written 0", "d/f;2 written 0", "l written 0"}},
      {"a link stored compressed, a second copy whose first is kept",
       [](ZipArchive* z) {
         z->Add("l2", "target").UnixMode(0120777).method = 8;
         z->Add("dup", "first");
         z->Add("dup", "2nd");
       },
       {"l2 skipped 1 is a symbolic link stored compressed, which is not made", "dup written 0",
        "dup skipped 0 is a second copy of a name whose other copy is kept"}},
      {"refused by admission, by name, by data",
       [](ZipArchive* z) {
         z->Add("v", "x").needed_version = 45;
         z->Add("m", "x").method = 12;
         z->Add("e", "x").flags = 1;
         z->Add("../evil", "x");
         z->Add("crc", "x").crc = 1;
         z->Add("bad", "x").packed = std::string("\xff\xff", 2);
         z->members.back().method = 8;
         z->Add("ok", "x");
       },
       {"v failed 1 needs version 4.5 to extract",
        "m failed 1 uses compression method 12, which is not supported",
        "e failed 1 is encrypted, which is not supported",
        "../evil failed 2 has a name that extraction refuses", "crc failed 103 failed its CRC check",
        "bad failed 2 has invalid compressed data", "ok written 0"}},
      {"a member reusing another's local header is the one named",
       [](ZipArchive* z) {
         z->Add("first", "x");
         z->Add("second", "x").local_offset = 0;
       },
       {"first written 0",
        "second failed 3 has data that overlaps another member or the central directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipArchive zip;
    c.make(&zip);
    const std::string name = std::string("t") + std::to_string(&c - cases) + ".zip";
    Write(name, zip);
    EngineRun r = Unzip(name);
    EXPECT_TRUE(MXLastOutcome().walked);
    EXPECT_EQ(MXLastOutcome().counted, zip.members.size());
    EXPECT_EQ(Fates(), c.fates) << r.err;
  }
  // A later call over files that earlier calls left: the same bytes are no loss, other bytes are.
  ZipArchive again;
  again.Add("dup", "first");
  again.Add("a[1].txt", "other");
  Write("again.zip", again);
  Unzip("again.zip");
  EXPECT_EQ(Fates(),
            (std::vector<std::string>{
                "dup skipped 0 is the same as the file of its name kept there",
                "a[1].txt failed 0 was not written: a file of its name is there already and is kept"}));
  // The overlap line names the member that was refused.
  EngineRun r = Unzip("t3.zip", "*", "qqo");
  EXPECT_NE(r.err.find("second:  data overlaps"), std::string::npos) << r.err;
}

TEST_F(OutcomesTest, TheWalkSaysWhatItDidNotReach) {
  // A count cut short (as 70,001 members stored without ZIP64 come out): the walk reads the
  // counted members, sees a further central header, and says so; listing and extraction alike.
  ZipArchive zip;
  for (const char* n : {"a", "b", "c"}) zip.Add(n, n);
  zip.entries_here = zip.entries_total = 2;
  Write("cut.zip", zip);
  for (const char* opts : {"qq", "v"}) {
    SCOPED_TRACE(opts);
    Unzip("cut.zip", "*", opts);
    EXPECT_TRUE(MXLastOutcome().past_count);
    EXPECT_EQ(MXLastOutcome().members, 2u);
  }
  // A count beyond what the directory holds: the walk stops and says why.
  zip.entries_here = zip.entries_total = 5;
  Write("over.zip", zip);
  Unzip("over.zip");
  EXPECT_FALSE(MXLastOutcome().past_count);
  EXPECT_EQ(MXLastOutcome().members, 3u);
  EXPECT_STREQ(MXLastOutcome().stop, "its central directory is damaged");
  // No archive at all: nothing walked, the reason kept.
  WriteFile(dir_ / "f0_009", std::string(5000, 'z'));
  EXPECT_EQ(Unzip("f0_009").code, 2);
  EXPECT_FALSE(MXLastOutcome().walked);
  EXPECT_STREQ(MXLastOutcome().stop, "it is not a ZIP archive: no end-of-central-directory record");
  // Every call starts a new record.
  EXPECT_EQ(Unzip("missing").code, 1001);
  EXPECT_STREQ(MXLastOutcome().stop, "");
}

}  // namespace
}  // namespace mxtest
