#include "patch/wildcard.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* pattern;
  const char* name;
  int result;
};

// The matcher's documented results, including the names a full glob would accept but this
// single-pass matcher refuses.
const Case kCases[] = {
    {"x??.res", "x01.res", 1},
    {"x??.res", "x1.res", 0},
    {"x??.res", "x012.res", 0},
    {"a\\*b", "a*b", 1},
    {"a\\*b", "axb", 0},
    {"a\\?b", "a?b", 1},
    {"a\\?b", "axb", 0},
    {"a\\b", "a\\b", 1},  // a backslash before anything else is an ordinary character
    {"*?*c", "abc", 1},
    {"*?*c", "c", 0},
    {"*?", "", 0},
    {"*?", "a", 1},
    {"*b", "abab", 1},
    {"*ab", "xaab", 1},
    {"*aab", "aaab", 0},  // a full glob says 1: the retry does not go back in the name
    {"", "", 1},
    {"", "a", 0},
    {"a", "", 0},
    {"*", "", 1},
    {"**", "anything", 1},
    {"libtosk.so*", "libtosk.so.3.0.1", 1},
    {"libtosk.so*", "libtosk.so", 1},
    {"libtosk.so*", "libtosk.s", 0},
    {"libgcc_s.so.1", "libgcc_s.so.1.bak", 0},
    {"libgcc_s.so.1", "libgcc_s.so.1", 1},
    {"libstlport_gcc.so", "LIBSTLPORT_GCC.SO", 0},  // case-sensitive
    {"a*c", "abbbc", 1},
    {"a*c", "abbbd", 0},
    {"a*b*c", "a1b2c", 1},
    {"?", "", 0},
    {"???", "ab", 0},
};

TEST(WildcardMatch, TableOfResults) {
  for (const Case& c : kCases) {
    EXPECT_EQ(c.result, WildcardMatch(c.pattern, c.name) & 0xFFFF)
        << "pattern '" << c.pattern << "' name '" << c.name << "'";
  }
}

TEST(WildcardMatch, LeavesArgumentsUnchanged) {
  char pattern[] = "x\\?*.res";
  char name[] = "x?01.res";
  EXPECT_EQ(1, WildcardMatch(pattern, name));
  EXPECT_STREQ("x\\?*.res", pattern);
  EXPECT_STREQ("x?01.res", name);
}

}  // namespace
