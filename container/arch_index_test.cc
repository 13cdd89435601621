// The archive directory's name lookup goes through an index built when the directory is read:
// it must answer exactly as a scan of the entries in directory order would, letter case ignored
// and the first of several equal names winning, for the largest directory the record holds.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "container/arch_directory.h"
#include "container/container_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using mxtest::RawEntry;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(ArchDirectoryIndex, AnswersAsAScanInDirectoryOrderWould) {
  mxtest::TempDir tmp;
  const std::string program = mxtest::FakeProgram(3000, 10);
  // Names that repeat in other letter cases (every 7th repeats an earlier one), names that
  // differ only past a common prefix, and names with bytes above ASCII.
  std::vector<std::string> names;
  for (uint32_t i = 0; i < MX_ARCH_MAX_ENTRIES; ++i) {
    std::string n;
    if (i % 7 == 6) {
      n = names[i / 2];
      for (char& c : n) c = static_cast<char>(i % 2 ? std::toupper(c) : std::tolower(c));
    } else if (i % 11 == 0) {
      n = "f0_" + std::to_string(i) + "\xc3\xa9";
    } else {
      n = (i % 3 ? "Data" : "data") + std::to_string(i) + ".Bin";
    }
    names.push_back(n);
  }
  std::vector<RawEntry> entries;
  for (uint32_t i = 0; i < names.size(); ++i) entries.push_back({i, 1, names[i]});
  mxtest::WriteFile(tmp / "setup", mxtest::PatchMarker(program, program.size()) +
                               mxtest::RawDirectory(MX_ARCH_MAX_ENTRIES, entries) +
                               std::string(MX_ARCH_MAX_ENTRIES, 'x'));
  std::unique_ptr<ArchDirectory> dir(new ArchDirectory);
  ArchDirectory_ResetModule();
  ArchDirectory_Init(dir.get());
  ASSERT_EQ(ArchDirectory_SetArchFile(dir.get(), (tmp / "setup").c_str()), 1);
  ArchEntry** list = ArchDirectory_GetRawList(dir.get());

  std::vector<std::string> queries;
  for (const std::string& n : names) {
    queries.push_back(n);
    std::string upper = n;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    queries.push_back(upper);
  }
  for (const char* absent : {"", "data", "Data1.Bi", "data1.bin2", "f0_0", "f0_0\xc3\x89"})
    queries.push_back(absent);
  // What a scan in order finds: the first entry of each name, letter case ignored.
  std::unordered_map<std::string, ArchEntry*> first;
  for (uint32_t i = 0; i < names.size(); ++i) first.emplace(Lower(names[i]), list[i]);
  for (const std::string& q : queries) {
    auto it = first.find(Lower(q));
    ArchEntry* expected = it == first.end() ? nullptr : it->second;
    ASSERT_EQ(ArchDirectory_ExistsFile(dir.get(), q.c_str()), expected) << q;
  }

  // Read again, the directory answers the same; released, it finds nothing.
  ASSERT_EQ(ArchDirectory_SetArchFile(dir.get(), (tmp / "setup").c_str()), 1);
  list = ArchDirectory_GetRawList(dir.get());
  EXPECT_EQ(ArchDirectory_ExistsFile(dir.get(), "DATA1.BIN"), list[1]);
  EXPECT_EQ(ArchDirectory_ExistsFile(dir.get(), names[6].c_str()), list[3]);
  ArchDirectory_Deinit(dir.get());
  EXPECT_EQ(ArchDirectory_ExistsFile(dir.get(), "data1.bin"), nullptr);
}

}  // namespace
