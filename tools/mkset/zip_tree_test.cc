// The archive writer's pieces in process (so that the sanitizer and 32-bit builds run them too):
// MS-DOS times, the names extraction takes as they are, links that stay in the tree, and the
// written bytes whatever the number of jobs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"
#include "tools/mkset/zip_tree.h"
#include "tools/mkset/zip_writer.h"
#include "unzip/mxunzip.h"

namespace {

using mxtest::MakeDirs;
using mxtest::ReadFile;
using mxtest::TempDir;
using mxtest::WriteFile;

uint16_t Date(int y, int m, int d) { return static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d); }
uint16_t Time(int h, int m, int s) { return static_cast<uint16_t>((h << 11) | (m << 5) | (s / 2)); }

TEST(ZipTimes, UtcInTwoSecondSteps) {
  struct Case {
    int64_t t;
    uint16_t date, time;
  } cases[] = {
      {315532800, Date(1980, 1, 1), Time(0, 0, 0)},           // the first DOS time
      {0, Date(1980, 1, 1), Time(0, 0, 0)},                   // before it: the first
      {-86400 * 400LL, Date(1980, 1, 1), Time(0, 0, 0)},
      {951782400, Date(2000, 2, 29), Time(0, 0, 0)},          // a leap day
      {951868800, Date(2000, 3, 1), Time(0, 0, 0)},
      {1704164647, Date(2024, 1, 2), Time(3, 4, 6)},          // odd seconds round down
      {4107542399LL, Date(2100, 2, 28), Time(23, 59, 58)},    // 2100 is no leap year
      {4107542400LL, Date(2100, 3, 1), Time(0, 0, 0)},
      {4354819199LL, Date(2107, 12, 31), Time(23, 59, 58)},   // the last DOS time
      {4354819200LL, Date(2107, 12, 31), Time(23, 59, 58)},   // after it: the last
      {INT64_MAX, Date(2107, 12, 31), Time(23, 59, 58)},
  };
  for (const Case& c : cases) {
    uint16_t date = 0, time = 0;
    mxzip::DosDateTime(c.t, &date, &time);
    EXPECT_EQ(date, c.date) << c.t;
    EXPECT_EQ(time, c.time) << c.t;
  }
}

// A name of `n` bytes in components of 100 bytes.
std::string LongName(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(i % 101 == 100 ? '/' : 'n');
  return s;
}

TEST(ZipNames, OnlyNamesExtractionKeepsAsTheyAre) {
  const std::string c255(255, 'c');
  struct Case {
    std::string name;
    std::string problem;  // a part of the reason; empty: accepted
  } cases[] = {
      {"a.txt", ""},
      {"dir/", ""},
      {"dir/sub/file", ""},
      {"README and readme", ""},
      {"caf\xc3\xa9", ""},
      {"x/" + c255, ""},
      {"x/" + c255 + "/", ""},
      {LongName(1023), ""},
      {LongName(1022) + "/", ""},
      {"x/" + c255 + "c", "a name component of 256 bytes"},
      {LongName(1024), "a name of 1024 bytes"},
      {LongName(1023) + "/", "a name of 1024 bytes"},
      {"tab\there", "control byte"},
      {"del\x7f", "control byte"},
      {"a[1].txt", "as 'a.txt'"},
      {"a<b>c", "as 'ac'"},
      {"v;3", "as 'v'"},
      {"back\\slash", "as 'back/slash'"},
      {"ff\xff", "as 'ff'"},
      {"[x]", "refuses this name"},
  };
  for (const Case& c : cases) {
    const std::string got = mxzip::NameProblem(c.name);
    if (c.problem.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_NE(got.find(c.problem), std::string::npos) << c.name << ": " << got;
    }
  }
}

TEST(ZipLinks, StayInTheTreeAtEveryStep) {
  TempDir t;
  const std::string root = t.path();
  MakeDirs(root + "/d/e");
  WriteFile(root + "/top", "x");
  ASSERT_EQ(symlink("..", (root + "/d/up").c_str()), 0);          // d/up is the top
  ASSERT_EQ(symlink("../..", (root + "/d/e/up2").c_str()), 0);    // so is d/e/up2
  ASSERT_EQ(symlink("/etc", (root + "/abs").c_str()), 0);
  ASSERT_EQ(symlink("loop2", (root + "/loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", (root + "/loop2").c_str()), 0);
  struct Case {
    std::string link, target;
    bool stays, loop;
  } cases[] = {
      {"l", "top", true, false},
      {"d/l", "../top", true, false},
      {"d/e/l", "../../d/e/../../top", true, false},
      {"d/l", "missing/../../top", true, false},
      {"l", ".", true, false},
      {"l", "..", false, false},
      {"d/l", "../../top", false, false},
      {"d/e/l", "../../../x", false, false},
      // Out and back in still passes through the parent of the top.
      {"d/l", "../../" + root.substr(root.rfind('/') + 1) + "/top", false, false},
      // Through other links of the tree: each of these names the top's parent.
      {"l", "d/up/..", false, false},
      {"l", "d/e/up2/..", false, false},
      {"d/l", "up/top", true, false},
      {"l", "abs/passwd", false, false},
      {"l", "loop1/x", false, true},
  };
  for (const Case& c : cases) {
    bool loop = false;
    EXPECT_EQ(mxzip::LinkStaysInTree(root, c.link, c.target, &loop), c.stays) << c.link << " -> " << c.target;
    EXPECT_EQ(loop, c.loop) << c.link << " -> " << c.target;
  }
}

// A tree of members of every kind, some compressible, one that is not, one empty, written with
// one job and with several: the same bytes, which the engine tests clean.
TEST(ZipWriter, SameBytesWhateverTheJobs) {
  TempDir t;
  const std::string root = t / "tree";
  MakeDirs(root + "/sub/empty");
  std::string text, noise;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + " of the text\n";
  uint32_t x = 1;
  for (int i = 0; i < 100000; ++i) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(x >> 16));
  }
  WriteFile(root + "/text.txt", text);
  WriteFile(root + "/noise.bin", noise);
  WriteFile(root + "/empty", "");
  WriteFile(root + "/one", "1");
  WriteFile(root + "/sub/run.sh", "#!/bin/sh\n", 0700);
  for (int i = 0; i < 40; ++i) WriteFile(root + "/sub/f" + std::to_string(i), text.substr(0, 1000 * i));
  ASSERT_EQ(symlink("../text.txt", (root + "/sub/link").c_str()), 0);

  mxzip::TreeOptions tree;
  tree.directory = root;
  tree.paths = {"."};
  tree.have_epoch = true;
  tree.epoch = 1704164647;
  std::vector<mxzip::Entry> entries;
  ASSERT_TRUE(mxzip::CollectTree(tree, &entries));
  ASSERT_TRUE(mxzip::CheckLimits(entries));
  EXPECT_EQ(entries.size(), 48u);
  EXPECT_EQ(entries.front().name, "empty");
  std::string previous;
  for (const mxzip::Entry& e : entries) {
    EXPECT_LT(previous, e.name);
    previous = e.name;
  }

  std::string first;
  for (unsigned jobs : {1u, 3u, 16u}) {
    mxzip::WriteOptions w;
    w.output = t / ("out" + std::to_string(jobs) + ".zip");
    w.jobs = jobs;
    ASSERT_TRUE(mxzip::WriteArchive(entries, w)) << jobs;
    const std::string bytes = ReadFile(w.output);
    if (first.empty()) {
      first = bytes;
      EXPECT_LT(bytes.size(), text.size() / 4 + noise.size() + 40 * 200) << "compressed";
    }
    EXPECT_TRUE(bytes == first) << jobs << " jobs give other bytes";
    EXPECT_EQ(MXUnzip(w.output.c_str(), "*", "tqq", nullptr), 0) << jobs;
  }
  // Level 0 stores everything: the archive holds each file's bytes as they are.
  mxzip::WriteOptions store;
  store.output = t / "stored.zip";
  store.level = 0;
  store.jobs = 4;
  ASSERT_TRUE(mxzip::WriteArchive(entries, store));
  EXPECT_NE(ReadFile(store.output).find(text), std::string::npos);
  EXPECT_EQ(MXUnzip(store.output.c_str(), "*", "tqq", nullptr), 0);
}

}  // namespace
