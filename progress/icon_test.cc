// Reading XPM text without a display: the colour lines, the keys and the transparency.
// gtest before the X headers, whose macros clash with its names.
#include "gtest/gtest.h"
// clang-format off
#include "progress/icon.h"
// clang-format on

#include <string>
#include <vector>

namespace {

// Passes the exact number of strings, so the text ends by count and needs no closing null. A
// failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value.
XpmPicture Parse(const std::vector<const char*>& lines) {
  XpmPicture picture;
  EXPECT_TRUE(ParseXpm(lines.data(), lines.size(), &picture));
  return picture;
}

TEST(ParseXpmTest, BuiltInPictureHasEveryKeyButTheBackground) {
  XpmPicture picture;
  ASSERT_TRUE(ParseXpm(icon_xpm, icon_xpm_lines, &picture));
  ASSERT_EQ(icon_xpm_lines, 1u + 23u + 32u);
  EXPECT_EQ(picture.nWidth, 32);
  EXPECT_EQ(picture.nHeight, 32);
  EXPECT_TRUE(picture.bTransparent);
  // "A c None" is not entered, so B is colour 0 and W colour 21.
  ASSERT_EQ(picture.aColours.size(), 22u);
  EXPECT_EQ(picture.aColours.front(), "#A0A0A0A0A4A4");
  EXPECT_EQ(picture.aColours[1], "#505032320000");
  EXPECT_EQ(picture.aColours.back(), "#000000000000");
  int opaque = 0;
  for (int y = 0; y < 32; ++y) {
    // Rows start at string 24, after the header and the 23 colour lines.
    const char* row = icon_xpm[24 + y];
    ASSERT_EQ(std::string(row).size(), 32u);
    for (int x = 0; x < 32; ++x) {
      char key = row[x];
      // Checked before the key is turned into an index, as the arithmetic below relies on the
      // letters running from A to W in colour-line order.
      ASSERT_TRUE(key >= 'A' && key <= 'W') << "row " << y << " column " << x;
      // The background has no colour entry, which shifts the rest down by one: 'C' gives 1 and 'W'
      // gives 21.
      int expected = key == 'A' ? -1 : key - 'B';
      EXPECT_EQ(picture.aPixels[static_cast<size_t>(y * 32 + x)], expected);
      if (key != 'A') ++opaque;
    }
  }
  // The picture is a figure on a background, not an empty or a full square.
  EXPECT_GT(opaque, 300);
  // Out of 1,024 pixels in all.
  EXPECT_LT(opaque, 1000);
  for (int x = 0; x < 32; ++x) EXPECT_EQ(icon_xpm[24][x], 'A');
}

TEST(ParseXpmTest, ColourLinesAndKeys) {
  struct Case {
    const char* what;
    std::vector<const char*> lines;
    std::vector<std::string> colours;
    std::vector<int> pixels;
    bool transparent;
  };
  // One character over the longest word accepted. These strings must outlive the table, which
  // keeps only pointers to their text.
  const std::string long_word(256, 'f');
  const std::string long_line = "l c " + long_word;
  const std::string max_line = "m c " + std::string(255, 'f');
  // A key defined twice leaves both words in the colour list, but its pixels use the first index.
  // A "None" line enters nothing, so a later line can still define that key. In "a s cyan m white
  // c red" the c of "cyan" is passed over because no white space follows it. With two characters
  // per pixel, "aba" holds one whole pixel, and the second would need four characters.
  const Case cases[] = {
      {"every key defined", {"2 1 2 1", "a c red", "b c #00FF00", "ab"}, {"red", "#00FF00"},
       {0, 1}, false},
      {"None in any case", {"3 1 4 1", "a c None", "b c none", "c c NONE", "d c blue", "abcd"},
       {"blue"}, {-1, -1, -1}, true},
      {"first four letters decide", {"1 1 1 1", "a c Nonesuch", "a"}, {}, {-1}, true},
      {"key used but never defined", {"2 1 1 1", "a c red", "az"}, {"red"}, {0, -1}, true},
      {"two characters per pixel", {"2 1 2 2", "ab c red", "cd c blue", "cdab"},
       {"red", "blue"}, {1, 0}, false},
      {"keys compared over every character", {"2 1 1 2", "ab c red", "abac"}, {"red"}, {0, -1},
       true},
      {"the colour follows the first lone c", {"1 1 1 1", "a s cyan m white c red", "a"},
       {"red"}, {0}, false},
      {"a key that is itself c", {"1 1 1 1", "c c blue", "c"}, {"blue"}, {0}, false},
      {"tabs count as white space", {"1 1 1 1", "a\tc\tred\t", "a"}, {"red"}, {0}, false},
      {"a line without a colour defines nothing", {"1 1 2 1", "a m red", "b c", "a"}, {}, {-1},
       true},
      {"a line shorter than the key", {"1 1 1 3", "ab", "abc"}, {}, {-1}, true},
      {"the first definition of a key wins", {"1 1 2 1", "a c red", "a c blue", "a"},
       {"red", "blue"}, {0}, false},
      {"a transparent key may be defined later", {"1 1 2 1", "a c None", "a c red", "a"},
       {"red"}, {0}, false},
      {"a short row leaves its missing pixels transparent", {"3 2 1 1", "a c red", "a", "aaa"},
       {"red"}, {0, -1, -1, 0, 0, 0}, true},
      {"a pixel cut in half is missing", {"2 1 1 2", "ab c red", "aba"}, {"red"}, {0, -1}, true},
      {"a colour word of 256 characters defines nothing", {"1 1 1 1", long_line.c_str(), "l"},
       {}, {-1}, true},
      {"a colour word of 255 characters is kept", {"1 1 1 1", max_line.c_str(), "m"},
       {std::string(255, 'f')}, {0}, false},
      {"no colour lines at all", {"2 1 0 1", "xy"}, {}, {-1, -1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XpmPicture picture = Parse(c.lines);
    EXPECT_EQ(picture.aColours, c.colours);
    // Pixels are listed row by row, so the 3 x 2 case has its short first row in the first three
    // entries.
    EXPECT_EQ(picture.aPixels, c.pixels);
    EXPECT_EQ(picture.bTransparent, c.transparent);
  }
}

TEST(ParseXpmTest, UnusableTextGivesNoPicture) {
  struct Case {
    const char* what;
    std::vector<const char*> lines;
  };
  // The size cases supply the lines their header asks for where that is possible, so the range
  // check has to refuse them. 32767 x 32767 passes the limit on each side, but its 1,073,676,289
  // pixels exceed the 16,777,216 allowed. In the last case the count covers every line, and only
  // the null string inside it shows that a row is missing.
  const Case cases[] = {
      {"no lines", {}},
      {"null first line", {nullptr}},
      {"three numbers", {"1 1 1", "a c red", "a"}},
      {"words for numbers", {"one 1 1 1", "a c red", "a"}},
      {"zero width", {"0 1 1 1", "a c red", ""}},
      {"negative height", {"1 -1 1 1", "a c red"}},
      {"negative colour count", {"1 1 -1 1", "a"}},
      {"zero characters per pixel", {"1 1 1 0", "a c red", "a"}},
      {"too many characters per pixel", {"1 1 0 33", "a"}},
      {"wider than X allows", {"32768 1 0 1", "a"}},
      {"more pixels than any icon", {"32767 32767 0 1", "a"}},
      {"a colour line missing", {"1 1 2 1", "a c red"}},
      {"a row missing", {"1 2 1 1", "a c red", "a"}},
      {"a null string before the last row", {"1 2 1 1", "a c red", "a", nullptr, "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XpmPicture picture;
    // A leftover value shows that a refused text still resets the picture, even when there is no
    // header to read.
    picture.nWidth = 99;
    EXPECT_FALSE(ParseXpm(c.lines.data(), c.lines.size(), &picture));
    EXPECT_EQ(picture.nWidth, 0);
    EXPECT_TRUE(picture.aPixels.empty());
  }
}

TEST(ParseXpmTest, BuiltInPictureCutShortAtEveryLine) {
  // The header announces 23 colours and 32 rows, so anything below 56 strings must be refused:
  // with none the header is absent, and with 1 to 55 the first line past the count is found
  // missing before any pixel is stored.
  for (size_t n = 0; n < icon_xpm_lines; ++n) {
    XpmPicture picture;
    EXPECT_FALSE(ParseXpm(icon_xpm, n, &picture)) << n << " lines";
  }
}

}  // namespace
