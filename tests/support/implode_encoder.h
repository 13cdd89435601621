// Test-only encoder of the ZIP implode method (method 6): Shannon-Fano trees, each described
// by runs of code lengths, followed by flagged literals and (distance, length) matches.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace mxtest {

struct ImplodeOptions {
  bool literal_tree = true;     // literals coded with a tree (shortest match 3), else 8 raw bits
                                // (shortest match 2); general-purpose flag value 4
  bool big_dictionary = false;  // 8 KiB dictionary (7 raw low distance bits), else 4 KiB (6);
                                // flag value 2
  // Code lengths to use instead of fitted ones (each empty, or 256 / 64 / 64 lengths).
  std::vector<unsigned> lit_lengths, len_lengths, dist_lengths;
};

// The general-purpose flag bits the options stand for.
uint16_t ImplodeFlags(const ImplodeOptions& o);

struct ImplodeToken {
  bool literal;
  uint8_t byte;       // literal
  unsigned length;    // match: shortest 2 or 3 (see the options), longest that + 318
  unsigned distance;  // match: 1 to 4096 or 8192
};

inline ImplodeToken Literal(uint8_t b) { return {true, b, 0, 0}; }
inline ImplodeToken Match(unsigned length, unsigned distance) {
  return {false, 0, length, distance};
}

// Greedy tokens of data: the longest match within the dictionary at each position.
std::vector<ImplodeToken> ImplodeTokens(const std::string& data, const ImplodeOptions& o);

// What tokens stand for (a match may only reach back into bytes the tokens produced).
std::string ExpandTokens(const std::vector<ImplodeToken>& tokens);

// Code lengths (1..16 for every symbol) of a prefix code fitted to the frequencies.
std::vector<unsigned> ImplodeCodeLengths(const std::vector<uint64_t>& freq);

// The compressed bit-length list of a tree: a count byte, then runs of (count, length).
std::string ImplodeTreeDescription(const std::vector<unsigned>& lengths);

// The member data of the tokens: the trees (literal tree first when used, then length and
// distance trees) and the coded stream, padded to a byte.
std::string ImplodeEncode(const std::vector<ImplodeToken>& tokens, const ImplodeOptions& o);

// ImplodeEncode(ImplodeTokens(data, o), o).
std::string Implode(const std::string& data, const ImplodeOptions& o);

}  // namespace mxtest
