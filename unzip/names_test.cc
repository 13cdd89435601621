// Member names into output paths, and file-spec matching.
#include "unzip/engine_test_fixture.h"

namespace mxtest {
namespace {

// Points pInfo at a MemberInfo of the test's own and clears jflag, since match takes fold_case
// from the one and mapname its junk setting from the other.
class NamesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    info_ = MemberInfo{};
    pInfo = &info_;
    jflag = 0;
  }
  void TearDown() override {
    jflag = 0;
    EngineTest::TearDown();
  }
  // mapname on `name`: its result, with the output path in *path.
  EngineRun Map(const std::string& name, int create_dirs, std::string* path) {
    // mapname takes its input from the global filename and writes the path back there only when it
    // returns 0. After 2 or 3, *path is still the name passed in.
    snprintf(filename, sizeof filename, "%s", name.c_str());
    EngineRun r = Capture([&] { return mapname(create_dirs); });
    *path = filename;
    return r;
  }
  MemberInfo info_;
};

TEST_F(NamesTest, MapnameRewritesNames) {
  // Traced for a[1].txt: '[' starts a skipped stretch, the 1 is dropped, ']' ends it and .txt
  // follows, giving a.txt. A ';' ends the name. Bytes 0x01, 0x7f and 0xff fall outside the kept
  // ranges, while 0x80 and 0xfe are the two ends of the upper one.
  struct Case {
    std::string name;
    int junk;
    int code;
    std::string path;
  } cases[] = {
      {"plain.txt", 0, 0, "plain.txt"},
      {"a[1].txt", 0, 0, "a.txt"},
      {"b<v2>.txt", 0, 0, "b.txt"},
      {"file;3", 0, 0, "file"},
      {"ctl\x01\x7f\xff.txt", 0, 0, "ctl.txt"},
      {"high\x80\xfe", 0, 0, "high\x80\xfe"},
      {"q\x16[x]", 0, 0, "q[x]"},           // Ctrl-V keeps the next character
      {"win\\dir\\f.txt", 0, 0, "win/dir/f.txt"},
      {"dir/sub/file", 1, 0, "file"},
      {"sp ace", 0, 0, "sp ace"},
  };
  for (const Case& c : cases) {
    jflag = c.junk;
    std::string path;
    EngineRun r = Map(c.name, 1, &path);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(path, c.path) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
  EXPECT_TRUE(Has("win/dir"));
  EXPECT_FALSE(Has("dir"));  // junked: nothing created
}

TEST_F(NamesTest, MapnameDirectoriesAndFailures) {
  std::string path;
  EXPECT_EQ(Map("dir/sub/file", 1, &path).code, 0);
  EXPECT_EQ(path, "dir/sub/file");
  EXPECT_TRUE(Has("dir/sub"));
  // Code 2 has two causes here. A name ending in '/' gets its directory made and leaves no file to
  // write; with create_dirs 0, a missing directory ends the call before mkdirat.
  EXPECT_EQ(Map("only/", 1, &path).code, 2);
  EXPECT_TRUE(Has("only"));
  EXPECT_EQ(Map("missing/file", 0, &path).code, 2);
  EXPECT_FALSE(Has("missing"));
  EngineRun r = Map("[x]", 1, &path);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "mapname:  conversion of [[x]] failed");
  WriteFile(dir_ / "plainfile", "");
  r = Map("plainfile/x", 1, &path);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "mapname:  plainfile exists but is not a directory"
                   "mapame:  unable to process [plainfile/x]");
  // A directory that cannot be made, for any user: its name is too long.
  std::string longdir(300, 'd');
  r = Map(longdir + "/x", 1, &path);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, longdir + ": File name too long\nmapame:  unable to process [" + longdir +
                       "/x]");
  // The link leads to a real directory made earlier in this test, yet levels are opened with
  // O_NOFOLLOW, so it is reported like a plain file.
  ASSERT_EQ(symlink("dir", "dirlink"), 0);
  r = Map("dirlink/x", 1, &path);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "mapname:  dirlink exists but is not a directory"
                   "mapame:  unable to process [dirlink/x]");
  EXPECT_FALSE(Has("dir/x"));
}

// The mapping alone, as the packager's check runs it: the same paths and refusals, and nothing
// made on the way; a refused name leaves no directory behind in extraction either.
TEST_F(NamesTest, MappingWithoutTheFileSystem) {
  struct Case {
    const char* name;
    int code;
    const char* path;
  } cases[] = {
      {"a[1].txt", 0, "a.txt"}, {"d/s/f;2", 0, "d/s/f"}, {"d/s/", 2, "d/s/"}, {"", 3, ""},
      {"\x1b", 3, ""},         {"x/../y", 3, ""},      {"..", 3, ""},       {"/abs", 0, "/abs"},
  };
  for (const Case& c : cases) {
    char path[64];
    EXPECT_EQ(map_member_path(c.name, 0, path), c.code) << c.name;
    // A refusal can leave the levels copied so far in path, as x/../y leaves x/, so only the other
    // codes compare it. /abs passes because the mapping looks at text alone; mapname without jflag
    // stops at a path from the root.
    if (c.code != 3) {
      EXPECT_STREQ(path, c.path) << c.name;
    }
  }
  EXPECT_FALSE(Has("d"));
  std::string path;
  EXPECT_EQ(Map("made/../y", 1, &path).code, 3);
  EXPECT_FALSE(Has("made"));
}

TEST_F(NamesTest, MatchPatterns) {
  // Once the name is used up, only a lone '*' may remain in the pattern, so a** fails on a. An
  // unclosed set fails even after a hit: [abc finds a, then runs into the end. Folding lowers the
  // pattern's letters but not the character right after a star, so *README.TXT looks for a capital
  // R, while RE*.TXT has a '.' there and matches.
  struct Case {
    const char* pattern;
    const char* name;
    int fold;
    int want;
  } cases[] = {
      {"*", "", 0, 1},          {"*", "anything/at/all", 0, 1},
      {"", "", 0, 1},           {"", "x", 0, 0},
      {"a?c", "abc", 0, 1},     {"a?c", "ac", 0, 0},
      {"a*c", "ac", 0, 1},      {"a*c", "abc", 0, 1},
      {"a*c", "a/b/c", 0, 1},   {"a*c", "abd", 0, 0},
      {"[a-c]*", "apple", 0, 1}, {"[a-c]*", "cherry", 0, 1},
      {"[a-c]*", "date", 0, 0}, {"[!a-c]*", "date", 0, 1},
      {"[^a-c]*", "apple", 0, 0}, {"[c-a]*", "banana", 0, 1},
      {"[]", "]", 0, 0},        {"[a-", "a", 0, 0},
      {"[abc", "a", 0, 0},      {"[\\]]x", "]x", 0, 1},
      {"[!]", "x", 0, 0},       {"[bc", "a", 0, 0},
      {"[a\\", "b", 0, 0},     {"[a-\\", "b", 0, 0},
      // Set characters compare as signed bytes: a-\xe9 spans 0xE9 (-23) up to 'a', so '0' is in it.
      {"[a-\xe9]x", "0x", 0, 1}, {"[a-\xe9]x", "bx", 0, 0},
      {"*.txt", "notes.txt", 0, 1}, {"*.txt", "notes.txt.gz", 0, 0},
      {"a**", "a", 0, 0},       {"a*", "a", 0, 1},
      {"*?", "", 0, 0},         {"*?", "x", 0, 1},
      {"README.TXT", "readme.txt", 1, 1}, {"RE*.TXT", "readme.txt", 1, 1},
      {"*README.TXT", "readme.txt", 1, 0}, {"README.TXT", "readme.txt", 0, 0},
      {"dir/*", "dir/a.txt", 0, 1}, {"dir/*", "other/a.txt", 0, 0},
  };
  for (const Case& c : cases) {
    info_.fold_case = c.fold;
    EXPECT_EQ(match(c.name, c.pattern), c.want) << c.pattern << " vs " << c.name;
  }
}

}  // namespace
}  // namespace mxtest
