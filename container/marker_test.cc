#include "container/marker.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "container/arch_directory.h"
#include "container/container_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using mxtest::FakeProgram;
using mxtest::MarkerPrefix;
using mxtest::PatchMarker;

size_t CountOccurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

TEST(Marker, UnpatchedProgramYieldsZero) { EXPECT_EQ(GetSetupSize(), 0); }

// This binary links both the marker and the searcher: the joined text must stand only once, in
// the marker itself, or the search would stop at a copy in the searcher.
TEST(Marker, JoinedTextStandsOnceInALinkedProgram) {
  std::string self = mxtest::ReadFile("/proc/self/exe");
  ASSERT_EQ(CountOccurrences(self, MarkerPrefix()), 1u);
  size_t pos = self.find(MarkerPrefix());
  EXPECT_EQ(self.substr(pos, MX_MARKER_SIZE), mxtest::UnpatchedMarker());
}

// Runs the directory-offset search over a file with the given bytes.
bool FindOffset(const std::string& bytes, uint32_t* offset) {
  mxtest::TempDir tmp;
  mxtest::WriteFile(tmp / "prog", bytes);
  FILE* f = fopen((tmp / "prog").c_str(), "rb");
  EXPECT_NE(f, nullptr);
  bool found = ArchDirectory_FindDirOffset(f, offset) == 1;
  fclose(f);
  return found;
}

TEST(Marker, PatchedFieldKeepsLeftoverLetters) {
  std::string program = PatchMarker(FakeProgram(1000, 100), 82244);
  EXPECT_EQ(program.substr(100, MX_MARKER_SIZE),
            MarkerPrefix() + std::string("82244\0atchpatch\0", 16));
  uint32_t offset = 0;
  ASSERT_TRUE(FindOffset(program, &offset));
  EXPECT_EQ(offset, 82244u);
}

// The search reads 32,000-byte blocks; a marker or its digits may straddle a block end.
TEST(Marker, FoundAcrossBlockBoundaries) {
  const size_t kBlock = MX_ARCH_COPY_BUF;
  for (size_t pos : {size_t{0}, kBlock - 24, kBlock - 9, kBlock - 8, kBlock - 7, kBlock - 4,
                     kBlock - 1, kBlock, 2 * kBlock - 3}) {
    SCOPED_TRACE(pos);
    std::string program = PatchMarker(FakeProgram(3 * kBlock, pos), 1234567);
    uint32_t offset = 0;
    ASSERT_TRUE(FindOffset(program, &offset));
    EXPECT_EQ(offset, 1234567u);
  }
}

TEST(Marker, SearchFailures) {
  uint32_t offset = 7;
  // The unpatched field reads 0: the loose-file form.
  EXPECT_FALSE(FindOffset(FakeProgram(5000, 4000), &offset));
  // No marker at all, and an empty file.
  EXPECT_FALSE(FindOffset(std::string(5000, 'B'), &offset));
  EXPECT_FALSE(FindOffset("", &offset));
  // The first match decides: an unpatched marker before a patched one ends the search.
  std::string two = FakeProgram(2000, 10) + PatchMarker(FakeProgram(2000, 10), 99);
  EXPECT_FALSE(FindOffset(two, &offset));
  // A near miss ("BIGFILE" without the colon, a doubled 'B') does not count, the real one does.
  std::string near = "BBIGFILE-" + MarkerPrefix().substr(0, 7) + "x" +
                     PatchMarker(FakeProgram(100, 0), 4321);
  ASSERT_TRUE(FindOffset("B" + near, &offset));
  EXPECT_EQ(offset, 4321u);
  // A number that no 32-bit file could have.
  std::string huge = MarkerPrefix() + "99999999999" + std::string(1, '\0');
  EXPECT_FALSE(FindOffset(huge, &offset));
  EXPECT_EQ(offset, 4321u);  // untouched on failure
}

TEST(Marker, PatchedFirstMarkerWinsOverLaterUnpatchedCopy) {
  std::string program = FakeProgram(3000, 500);
  std::string file = PatchMarker(program, 3000) + program;
  uint32_t offset = 0;
  ASSERT_TRUE(FindOffset(file, &offset));
  EXPECT_EQ(offset, 3000u);
}

}  // namespace
