// Differential: the two wildcard matchers against small reference matchers written here from
// their rules, on a pattern and a name taken from the input (split at the first NUL byte; the
// last byte decides case folding for the engine's matcher).
#include <string>

#include "fuzz/fuzz_util.h"
#include "patch/wildcard.h"
#include "unzip/engine.h"

namespace {

// ---- the installer's matcher: one pass, a retry after a star starts where the match failed ----

// Positions are signed so that a step backwards past the start shows as a broken rule rather
// than as a read out of bounds.
int RefWildcard(const std::string& pat, const std::string& name) {
  if (pat.empty()) return name.empty() ? 1 : 0;
  auto pc = [&](long i) -> int {
    if (i < 0 || i > static_cast<long>(pat.size())) mxfuzz::Fail("reference left the pattern");
    return i == static_cast<long>(pat.size()) ? 0 : static_cast<unsigned char>(pat[i]);
  };
  auto nc = [&](long i) -> int {
    return i >= static_cast<long>(name.size()) ? 0 : static_cast<unsigned char>(name[i]);
  };
  // back is minus the number of advances since the last star, so p += back returns in the pattern
  // while s stays put. "*aab" therefore misses "aaab": the mismatch at s = 2 puts p back to 1, the
  // one at s = 3 does so again, and the name then ends without another 'a'.
  long p = 0, s = 0, back = 0;
  bool after_star = false;
  enum { kMain, kStar, kAdvance } step = kMain;
  for (;;) {
    if (step == kMain) {
      if (pc(p) == '*') {
        step = kStar;
        continue;
      }
      if (pc(p) == '?') {
        if (nc(s) == 0) return 0;
        step = kAdvance;
        continue;
      }
      if (pc(p) == '\\' && (pc(p + 1) == '?' || pc(p + 1) == '*')) p += 1;
      if (pc(p) == nc(s)) {
        step = kAdvance;
        continue;
      }
      // Zero here means no star has been passed, so there is nowhere to go back to.
      if (back == 0) return 0;
      p += back;
      step = kStar;
      continue;
    }
    if (step == kStar) {
      while (pc(p) == '*') ++p;
      if (pc(p) == 0) return 1;
      after_star = true;
      back = 0;
      for (;;) {
        // For "*?" on "x" the '?' has already moved p to the end, so running out of name is a
        // match.
        if (nc(s) == 0) return pc(p) == 0 ? 1 : 0;
        if (nc(s) == pc(p)) break;
        if (pc(p) == '?') {
          ++p;
          while (pc(p) == '*') ++p;
        }
        ++s;
      }
      step = kAdvance;
      continue;
    }
    // advance
    if (pc(p) != 0) ++p;
    if (nc(s) != 0) {
      ++s;
    } else {
      after_star = false;
    }
    if (after_star) --back;
    // After a star the end of the pattern does not settle it: "*a" on "aba" goes back to kMain,
    // where the leftover 'b' forces a retry that finds the last 'a'.
    if (pc(p) != 0 || after_star) {
      step = kMain;
      continue;
    }
    return (pc(p) == 0 && nc(s) == 0) ? 1 : 0;
  }
}

// ---- the engine's matcher: sets, ranges, stars that may stop the search ----

enum Outcome { kFull, kPatternUsed, kNameEnded, kNotInSet, kNotLiteral, kMalformed };

// Neither string holds a NUL, so 0 from P or N means the end, also for positions beyond it. The
// strings are held by reference and must outlive the object.
struct Ref {
  const std::string& p;
  const std::string& n;
  bool fold;

  int P(size_t i) const { return i < p.size() ? static_cast<unsigned char>(p[i]) : 0; }
  int N(size_t j) const { return j < n.size() ? static_cast<unsigned char>(n[j]) : 0; }

  Outcome Pattern(size_t i, size_t j) const {
    for (;; ++i, ++j) {
      if (P(i) == 0) return N(j) == 0 ? kFull : kPatternUsed;
      // Only a single closing star may match nothing: "a*" accepts "a", but "a**" gives
      // kNameEnded.
      if (N(j) == 0) return (P(i) == '*' && P(i + 1) == 0) ? kFull : kNameEnded;
      const int c = P(i);
      if (c == '?') continue;
      if (c == '*') return Star(i + 1, j);
      if (c == '[') {
        size_t k = i + 1;
        bool negate = false;
        if (P(k) == '!' || P(k) == '^') {
          negate = true;
          ++k;
        }
        if (P(k) == ']') return kMalformed;
        // Set members compare as signed bytes, so 0xE9 counts as -23 and sorts below 'a'.
        const int ch = static_cast<signed char>(N(j));
        bool found = false;
        while (P(k) != ']') {
          if (P(k) == 0) return kMalformed;
          if (P(k) == '\\') {
            ++k;
            if (P(k) == 0) return kMalformed;
          }
          int lo = static_cast<signed char>(P(k++));
          int hi = lo;
          if (P(k) == '-') {
            ++k;
            if (P(k) == ']' || P(k) == 0) return kMalformed;
            if (P(k) == '\\') {
              ++k;
              if (P(k) == 0) return kMalformed;
            }
            hi = static_cast<signed char>(P(k++));
            if (hi < lo) std::swap(lo, hi);
          }
          if (ch >= lo && ch <= hi) {
            found = true;
            // After a hit the other members are only skipped, minding escapes, to find the
            // bracket. "[ab-]" thus accepts 'a' but is malformed for 'c'.
            while (P(k) != ']') {
              if (P(k) == 0) return kMalformed;
              if (P(k) == '\\') {
                ++k;
                if (P(k) == 0) return kMalformed;
              }
              ++k;
            }
            break;
          }
        }
        if (found == negate) return kNotInSet;
        i = k;  // on the closing ']'
        continue;
      }
      int want = c;
      // Only the pattern is lowered: with fold set, its 'A' matches 'a' in the name but not 'A'.
      if (fold && want >= 'A' && want <= 'Z') want = want - 'A' + 'a';
      if (N(j) != want) return kNotLiteral;
    }
  }

  Outcome Star(size_t i, size_t j) const {
    for (; P(i) == '?' || P(i) == '*'; ++i) {
      if (P(i) == '?') {
        if (N(j) == 0) return kNameEnded;
        ++j;
      }
    }
    if (P(i) == 0) return kFull;
    for (; N(j) != 0; ++j) {
      // This comparison does not fold: with fold set, "*A" finds no start in "xa".
      if (N(j) != P(i) && P(i) != '[') continue;
      Outcome o = Pattern(i, j);
      // These three outcomes end the search; the others try the next start. Unlike in RefWildcard,
      // a retry goes back in the name, so "*aab" does match "aaab", from j = 1.
      if (o == kFull || o == kNameEnded || o == kMalformed) return o;
    }
    return kNameEnded;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  if (nul == std::string::npos) return 0;
  const std::string pattern = input.substr(0, nul);
  std::string name = input.substr(nul + 1);
  // Read before the name is cut at its own NUL, so the deciding byte may lie beyond the name.
  const bool fold = !name.empty() && (static_cast<unsigned char>(name.back()) & 1);
  name = name.substr(0, name.find('\0'));
  if (pattern.size() > 512 || name.size() > 512) return 0;  // stars make long inputs slow

  const int got = WildcardMatch(pattern.c_str(), name.c_str()) & 0xFFFF;
  const int want = RefWildcard(pattern, name);
  if (got != want) {
    mxfuzz::Fail("WildcardMatch differs from its rules", "[" + pattern + "] [" + name + "] got " +
                                                             std::to_string(got));
  }

  MemberInfo info{};
  info.fold_case = fold ? 1 : 0;
  // match takes no fold argument, so the flag travels through this global. It is put back
  // afterwards because info ends with this call.
  MemberInfo* saved = pInfo;
  pInfo = &info;
  const int engine = match(name.c_str(), pattern.c_str());
  pInfo = saved;
  const int reference = Ref{pattern, name, fold}.Pattern(0, 0) == kFull ? 1 : 0;
  if (engine != reference) {
    mxfuzz::Fail("match differs from its rules", "[" + pattern + "] [" + name + "] fold " +
                                                     std::to_string(fold) + " got " + std::to_string(engine));
  }
  return 0;
}
