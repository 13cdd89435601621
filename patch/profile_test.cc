/*
 * Runs the text readers on small files written into a temporary directory, and the URL and home
 * directory functions on plain strings. Most tests are tables: one loop feeds each entry to the
 * function and names the failing entry in the message. The line tests go through a helper that
 * collects whole files, so they also pin down how many reads a file takes. The home directory test
 * changes HOME for the whole process, and so works from a copy of the old value.
 */
#include "patch/profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using mxtest::TempDir;
using mxtest::WriteFile;

// Every line ReadLine gives until the stream's end has been seen.
std::vector<std::string> ReadAllLines(const std::string& path, int n) {
  FILE* f = fopen(path.c_str(), "rb");
  EXPECT_NE(nullptr, f);
  std::vector<std::string> lines;
  std::vector<char> buf(static_cast<size_t>(n));
  // The read that meets the end is recorded too. After "abc\r\n" the CR LF pair is consumed
  // without touching the end, so one more call returns "". After "ab\n" the look past the LF
  // already meets it, and no empty line follows.
  while (f != nullptr && !feof(f)) {
    const int count = ReadLine(f, buf.data(), n);
    // Holds only for input without NUL bytes, since the string built here stops at the first one.
    EXPECT_EQ(static_cast<size_t>(count), std::string(buf.data()).size());
    lines.push_back(buf.data());
  }
  if (f) fclose(f);
  return lines;
}

struct LineCase {
  const char* what;
  std::string bytes;
  std::vector<std::string> lines;
};

TEST(ReadLine, LineEndsBlanksAndSkippedBytes) {
  // The 0xFF literal is split before "b" because b is a hexadecimal digit and would otherwise
  // become part of the escape.
  const LineCase cases[] = {
      {"leading blanks dropped, inner kept", "  \tabc  \r\nX", {"abc  ", "X"}},
      {"LF LF is one line end", "a\n\nb", {"a", "b"}},
      {"CR LF CR LF leaves an empty line", "a\r\n\r\nb", {"a", "", "b"}},
      {"LF CR and CR CR pair up", "a\n\rb\r\rc", {"a", "b", "c"}},
      {"single CR", "a\rb", {"a", "b"}},
      {"0xFF inside a line is dropped", "a\xff" "b\n", {"ab"}},
      {"last line without a line end", "one\nlast", {"one", "last"}},
      {"a final CR LF gives a trailing empty read", "abc\r\n", {"abc", ""}},
      {"blank-only line is empty", "   \nx", {"", "x"}},
      {"empty file", "", {""}},
  };
  TempDir t;
  for (const LineCase& c : cases) {
    WriteFile(t / "f", c.bytes);
    EXPECT_EQ(c.lines, ReadAllLines(t / "f", 1024)) << c.what;
  }
}

TEST(ReadLine, LongLineIsSplitAtTheBufferSize) {
  TempDir t;
  WriteFile(t / "f", std::string(2000, 'x') + "\nnext");
  const auto lines = ReadAllLines(t / "f", 1024);
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(std::string(1023, 'x'), lines[0]);
  EXPECT_EQ(std::string(977, 'x'), lines[1]);
  EXPECT_EQ("next", lines[2]);

  // A buffer of 4 leaves room for 3 characters a call. The last piece is shorter, so that call
  // also meets the end; "abcdef" would need a further, empty read.
  WriteFile(t / "g", "abcdefg");
  EXPECT_EQ((std::vector<std::string>{"abc", "def", "g"}), ReadAllLines(t / "g", 4));
}

TEST(ReadLine, NullFileAndEndOfFileGiveEmptyString) {
  // Starts with text so that a call leaving the buffer alone would be noticed.
  char buf[8] = "junk";
  EXPECT_EQ(0, ReadLine(nullptr, buf, sizeof buf));
  EXPECT_STREQ("", buf);

  TempDir t;
  WriteFile(t / "f", "last");
  FILE* f = fopen((t / "f").c_str(), "r");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(4, ReadLine(f, buf, sizeof buf));
  EXPECT_STREQ("last", buf);
  // Seven characters fit, so reading "last" already ran into the end. Both further calls must
  // return at once and still clear the buffer.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(0, ReadLine(f, buf, sizeof buf));
    EXPECT_STREQ("", buf);
  }
  fclose(f);
}

TEST(ReadStringFromProfile, SectionsAndKeys) {
  TempDir t;
  // CR LF line ends throughout: values must not carry the CR.
  WriteFile(t / "rc",
            "Product=outside any section\r\n"
            "[versions]\r\n"
            "Veltrane 6.0=lower-case section\r\n"
            "  [Versions] trailing text\r\n"
            "  Orvatia 6.0   = file:///opt/x  \r\n"
            "A2=x\r\n"
            "Key=first\r\n"
            "Key=second\r\n"
            "Empty=\r\n"
            "[Other]\r\n"
            "Later=1\r\n"
            "[Versions]\r\n"
            "Second=never searched\r\n");
  // With its brackets this makes 302 characters, more than MX_PROFILE_HEADER holds, so the lookup
  // gives up before reading a line.
  const std::string longSection(300, 'S');
  // Key "A" is a prefix of "A2=x", but the character after it is '2' and not '=', so it must not
  // match. "Second" stands in a repeated [Versions], which is not reached because the search stops
  // at [Other].
  struct Case {
    const char* section;
    const char* key;
    unsigned char found;
    const char* value;
  } cases[] = {
      {"Versions", "Product", 0, ""},
      {"Versions", "Veltrane 6.0", 0, ""},
      {"versions", "Veltrane 6.0", 1, "lower-case section"},
      {"Versions", "Orvatia 6.0", 1, " file:///opt/x  "},
      {"Versions", "A", 0, ""},
      {"Versions", "Key", 1, "first"},
      {"Versions", "Empty", 1, ""},
      {"Versions", "Later", 0, ""},
      {"Versions", "Second", 0, ""},
      {"Other", "Later", 1, "1"},
      {"Missing", "Later", 0, ""},
      {longSection.c_str(), "Key", 0, ""},
  };
  for (const Case& c : cases) {
    // Set afresh for each case, so a value left by an earlier hit cannot pass for this one.
    char out[MX_PROFILE_VALUE] = "unchanged";
    EXPECT_EQ(c.found, ReadStringFromProfile((t / "rc").c_str(), c.section, c.key, out))
        << c.section << " / " << c.key;
    if (c.found) {
      EXPECT_STREQ(c.value, out) << c.key;
    }
  }
  char out[MX_PROFILE_VALUE];
  EXPECT_EQ(0, ReadStringFromProfile((t / "none").c_str(), "Versions", "Key", out));
  // A directory opens as a stream whose every read fails without reaching an end of file; the
  // reader must stop rather than spin.
  EXPECT_EQ(0, ReadStringFromProfile(t.path().c_str(), "Versions", "Key", out));
}

TEST(ReadStringFromProfile, LongValueFillsTheLineBuffer) {
  TempDir t;
  // The line has 1,502 characters; the 479 that do not fit would come with the next read, but the
  // search ends at the hit.
  WriteFile(t / "rc", "[S]\nK=" + std::string(1500, 'v') + "\n");
  char out[MX_PROFILE_VALUE];
  ASSERT_EQ(1, ReadStringFromProfile((t / "rc").c_str(), "S", "K", out));
  EXPECT_EQ(std::string(1021, 'v'), out);  // the line's 1,023 characters less "K="
}

TEST(UnEscapeStr, Cases) {
  // In "a%%41" the first '%' is followed by no digit and is kept, then %41 becomes 'A'.
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"  file:///opt/My%20Suite\r\n", "/opt/My Suite"},
      {"file:///a%2Fb%2fc", "/a/b/c"},
      {"file:///x%C3", "/x\xC3"},
      {"/opt/x", "/opt/x"},
      {"FILE:///x", "FILE:///x"},
      {"file:///50%", "/50%"},
      {"file:///a%2", "/a%2"},
      {"file:///a%zz%4", "/a%zz%4"},
      {"file:///a%%41", "/a%A"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char out[64];
    EXPECT_EQ(static_cast<int>(c.out.size()), unEscapeStr(c.in, out)) << c.in;
    EXPECT_EQ(c.out, std::string(out)) << c.in;
  }
}

TEST(GetHomeDir, CopiesHomeOrFails) {
  const char* saved = getenv("HOME");
  // Copied because setenv and unsetenv may invalidate the text getenv returned; afterwards the
  // pointer serves only as a null test.
  const std::string savedHome = saved ? saved : "";
  char out[MX_PROFILE_VALUE];

  setenv("HOME", "/home/some user", 1);
  ASSERT_EQ(1, GetHomeDir(out));
  EXPECT_STREQ("/home/some user", out);

  unsetenv("HOME");
  EXPECT_EQ(0, GetHomeDir(out));

  // The shortest length that is refused: 1,024 characters leave no room for the NUL.
  setenv("HOME", std::string(MX_PROFILE_VALUE, 'h').c_str(), 1);
  EXPECT_EQ(0, GetHomeDir(out));

  if (saved) setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
