// `mkset check` vouches for extraction: members that the engine would refuse to write, would
// write over one another, or whose headers claim what their data does not hold are reported one
// line each, naming the archive and the member; names are shown with control bytes escaped.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"

namespace {

using mxtest::ProcessResult;
using mxtest::ReadFile;
using mxtest::WriteFile;
using mxtest::ZipArchive;

// A loose-file set of the start-up program, f0_001 with the setup program, and f0_002 as a case
// makes it.
class CheckExtraction : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = mxtest::Physical(t_.path()) + "/set";
    mxtest::MakeDirs(set_);
    WriteFile(set_ + "/setup", ReadFile(mxtest::BinPath("setup")), 0755);
    ZipArchive setup;
    setup.Add("setup", "#!/bin/sh\n").UnixMode(0100755);
    mxtest::WriteZip(set_ + "/f0_001", setup);
  }

  // The check's problem lines, with the set's path shown as S, and its summary line apart.
  std::vector<std::string> Check(std::string* summary = nullptr) {
    ProcessResult r = mxtest::Run({mxtest::BinPath("mkset"), "check", set_});
    std::vector<std::string> lines;
    for (size_t from = 0; from < r.out.size();) {
      size_t end = r.out.find('\n', from);
      if (end == std::string::npos) end = r.out.size();
      std::string line = r.out.substr(from, end - from);
      for (size_t at; (at = line.find(set_)) != std::string::npos;) line.replace(at, set_.size(), "S");
      lines.push_back(line);
      from = end + 1;
    }
    EXPECT_EQ(r.status, lines.size() > 1 ? 1 : 0) << r.out;
    if (!lines.empty()) {
      if (summary) *summary = lines.back();
      lines.pop_back();
    }
    return lines;
  }

  mxtest::TempDir t_;
  std::string set_;
};

TEST_F(CheckExtraction, MembersThatExtractionWouldNotWriteAsListedAreReported) {
  struct Case {
    const char* what;
    std::function<void(ZipArchive*)> make;
    std::vector<std::string> lines;
  };
  const std::string refused = "would not be written: extraction refuses its name";
  // Four names of 250 bytes and one of 5: 1,009 bytes, 1,024 with the staging directory in front.
  std::string deep;
  for (int i = 0; i < 4; ++i) deep += std::string(250, static_cast<char>('a' + i)) + "/";
  deep += "eeeee";
  const std::vector<Case> cases = {
      {"an empty name",
       [](ZipArchive* z) {
         z->Add("a", "x");
         z->Add("", "y");
       },
       {"S/f0_002: member \"\" " + refused}},
      {"a parent directory", [](ZipArchive* z) { z->Add("..", "x"); }, {"S/f0_002: member \"..\" " + refused}},
      {"a path from the root", [](ZipArchive* z) { z->Add("/etc/x", "x"); },
       {"S/f0_002: member \"/etc/x\" " + refused}},
      {"control bytes only, shown escaped", [](ZipArchive* z) { z->Add("\x1b\x07", "x"); },
       {"S/f0_002: member \"\\x1b\\x07\" " + refused}},
      {"a file where a directory is needed",
       [](ZipArchive* z) {
         z->Add("a", "x");
         z->Add("a/b", "y");
       },
       {"S/f0_002: member \"a/b\" needs the directory \"a\" where member \"a\" is a file"}},
      {"a directory where a file comes",
       [](ZipArchive* z) {
         z->Add("a/b", "y");
         z->Add("a", "x");
       },
       // The directory that came first stays, and the file is lost: the run fails.
       {"S/f0_002: member \"a\" unpacks to \"a\", where member \"a/b\" needs a directory"}},
      {"a name that maps onto another",
       [](ZipArchive* z) {
         z->Add("a.txt", "x");
         z->Add("a[1].txt", "y");
       },
       {}},
      {"a member of another installer archive, as staging unpacks them all into one directory",
       [](ZipArchive* z) { z->Add("./setup", "x"); },
       // Other bytes than the setup program that is kept: the run fails.
       {"S/f0_002: member \"./setup\" would be written over member \"setup\" of S/f0_001: both "
        "unpack to \"setup\""}},
      {"a settings file made a directory",
       [](ZipArchive* z) { z->Add("setup.ini/x", "x"); },
       {"S/f0_002: member \"setup.ini/x\" makes setup.ini a directory, where staging writes its "
        "settings file setup.ini"}},
      {"the other settings file made a directory, by a directory entry",
       [](ZipArchive* z) { z->Add("nexorc/", "").UnixMode(040755); },
       {"S/f0_002: member \"nexorc/\" makes nexorc a directory, where staging writes its settings "
        "file nexorc"}},
      // Extraction works relative to the staging directory: its path adds nothing to a member's.
      {"a path that the staging directory's path would make longer than a path buffer",
       [&](ZipArchive* z) { z->Add(deep, "x"); },
       {}},
      {"data beyond the declared size",
       [](ZipArchive* z) { z->Add("m", std::string(5000, 'm')).unpacked_size = 100; },
       {"S/f0_002: not a sound ZIP archive: the engine's test gives result 2 (m: data runs past the "
        "declared size of 100 bytes)"}},
      {"members sharing one local header",
       [](ZipArchive* z) {
         z->Add("a", "x");
         z->Add("b", "x").local_offset = 0;
         z->Add("c", "x").local_offset = 0;
       },
       // The engine's messages follow one another without a break.
       {"S/f0_002: not a sound ZIP archive: the engine's test gives result 3 (b: data overlaps "
        "another member or the central directoryc: data overlaps another member or the central "
        "directory)"}},
      {"a local name other than the central one",
       [](ZipArchive* z) { z->Add("x", "x").local_name = "y"; },
       {"S/f0_002: not a sound ZIP archive: the engine's test gives result 2 (x: the local header "
        "names it [y])"}},
      {"a version the engine cannot extract",
       [](ZipArchive* z) { z->Add("v", "x").needed_version = 45; },
       {"S/f0_002: not a sound ZIP archive: the engine's test gives result 1 (skipping: v need PK "
        "compat. v4.5 (can do v2.0))"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipArchive zip;
    c.make(&zip);
    mxtest::WriteZip(set_ + "/f0_002", zip);
    EXPECT_EQ(Check(), c.lines);
  }
}

TEST_F(CheckExtraction, TheSummaryAddsUpTheInstallerArchivesIn64Bits) {
  std::string summary;
  EXPECT_EQ(Check(&summary), std::vector<std::string>());
  EXPECT_EQ(summary, "S: no problems found: loose-file form, 2 members (1 installer archive, 0 product "
                     "archives; the installer archives unpack to 10 bytes)");
  // Two members that claim 4 GiB each: the claims are false and reported, and the sum of what
  // the set declares passes 32 bits.
  for (const char* name : {"f0_002", "f0_003"}) {
    ZipArchive zip;
    zip.Add("big", "x").unpacked_size = 0xFFFFFFFFu;
    mxtest::WriteZip(set_ + "/" + name, zip);
  }
  EXPECT_EQ(Check(&summary).size(), 3u);  // the short data twice, and "big" over "big"
  EXPECT_EQ(summary, "S: 3 problems found: loose-file form, 4 members (3 installer archives, 0 "
                     "product archives; the installer archives unpack to 8589934600 bytes)");
}

TEST_F(CheckExtraction, ListingShowsControlBytesEscaped) {
  WriteFile(set_ + "/note\x1b[2J", "x");
  ProcessResult b = mxtest::Run({mxtest::BinPath("mkset"), "build", "-o", set_ + ".bin", set_});
  ASSERT_EQ(b.status, 0) << b.err;
  ProcessResult r = mxtest::Run({mxtest::BinPath("mkset"), "list", set_ + ".bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nnote\\x1b[2J "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

}  // namespace
