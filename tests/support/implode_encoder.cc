/*
 * Compresses bytes in two stages: ImplodeTokens splits them into literals and matches, then
 * ImplodeEncode counts the symbols, settles the code lengths and writes the tree descriptions
 * followed by the coded bits. Both stages take their limits (shortest match, dictionary size,
 * distance split) from the options, and ImplodeEncode aborts on a match outside them. ExpandTokens
 * goes from tokens straight back to bytes, without a bit stream.
 */
#include "tests/support/implode_encoder.h"

#include <stdlib.h>

#include <algorithm>
#include <queue>
#include <unordered_map>

#include "tests/support/bit_writer.h"

namespace mxtest {
namespace {

unsigned MinMatch(const ImplodeOptions& o) { return o.literal_tree ? 3 : 2; }
// Length symbol 63 stands for 63 and adds a byte of up to 255, so with a literal tree the longest
// match is 3 + 63 + 255 = 321.
unsigned MaxMatch(const ImplodeOptions& o) { return MinMatch(o) + 63 + 255; }
unsigned LowDistanceBits(const ImplodeOptions& o) { return o.big_dictionary ? 7 : 6; }
unsigned Dictionary(const ImplodeOptions& o) { return o.big_dictionary ? 8192 : 4096; }

// Huffman code lengths of the frequencies (all nonzero), without a length limit.
std::vector<unsigned> HuffmanLengths(const std::vector<uint64_t>& freq) {
  // The children are indices into nodes; a negative left marks a leaf, whose own index is its
  // symbol.
  struct Node {
    uint64_t weight;
    int left, right;
  };
  std::vector<Node> nodes;
  using Item = std::pair<uint64_t, int>;
  // Smallest weight first; equal weights go by node index, which makes the lengths the same on
  // each run.
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
  for (size_t i = 0; i < freq.size(); i++) {
    nodes.push_back({freq[i], -1, -1});
    queue.push({freq[i], static_cast<int>(i)});
  }
  while (queue.size() > 1) {
    Item a = queue.top();
    queue.pop();
    Item b = queue.top();
    queue.pop();
    nodes.push_back({a.first + b.first, a.second, b.second});
    queue.push({a.first + b.first, static_cast<int>(nodes.size() - 1)});
  }
  std::vector<unsigned> lengths(freq.size(), 0);
  // The last item left is the root; a leaf's depth below it is its code length. The list must not
  // be empty, and a single frequency would get length 0.
  std::vector<std::pair<int, unsigned>> stack{{queue.top().second, 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    if (nodes[n].left < 0) {
      lengths[n] = depth;
    } else {
      stack.push_back({nodes[n].left, depth + 1});
      stack.push_back({nodes[n].right, depth + 1});
    }
  }
  return lengths;
}

void PutTreeCode(BitWriter& w, const std::vector<uint32_t>& codes,
                 const std::vector<unsigned>& lengths, unsigned sym) {
  // The decoder indexes its tables with the complement of the stream's bits.
  unsigned len = lengths[sym];
  // Code 6 of length 3 (110) is written as 1 (001); the mask drops the complement's higher bits.
  w.put_code(~codes[sym] & ((1u << len) - 1), len);
}

}  // namespace

uint16_t ImplodeFlags(const ImplodeOptions& o) {
  return static_cast<uint16_t>((o.literal_tree ? 4 : 0) | (o.big_dictionary ? 2 : 0));
}

std::vector<ImplodeToken> ImplodeTokens(const std::string& data, const ImplodeOptions& o) {
  const unsigned min_match = MinMatch(o);
  const unsigned max_match = MaxMatch(o);
  const size_t dict = Dictionary(o);
  std::vector<ImplodeToken> tokens;
  // Chains of earlier positions by their first two bytes.
  std::vector<long> prev(data.size(), -1);
  std::vector<long> head(65536, -1);
  // Reads two bytes, so callers first check that i + 1 is inside the data.
  auto key = [&](size_t i) {
    return (static_cast<unsigned char>(data[i]) << 8) | static_cast<unsigned char>(data[i + 1]);
  };
  auto insert = [&](size_t i) {
    if (i + 1 < data.size()) {
      prev[i] = head[key(i)];
      head[key(i)] = static_cast<long>(i);
    }
  };
  size_t i = 0;
  while (i < data.size()) {
    unsigned best = 0;
    size_t best_dist = 0;
    if (i + 1 < data.size()) {
      // Tries at most 256 earlier positions, newest first, which bounds the work on repetitive
      // data.
      int budget = 256;
      for (long j = head[key(i)]; j >= 0 && i - static_cast<size_t>(j) <= dict && budget-- > 0;
           j = prev[j]) {
        // The compared bytes may run past i into the match itself: in "aaaa", position 1 matches
        // position 0 for 3 bytes at distance 1.
        unsigned len = 0;
        while (len < max_match && i + len < data.size() && data[j + len] == data[i + len]) len++;
        // Strictly longer, so among equal lengths the nearest one wins.
        if (len > best) {
          best = len;
          best_dist = i - static_cast<size_t>(j);
        }
      }
    }
    if (best >= min_match) {
      tokens.push_back(Match(best, static_cast<unsigned>(best_dist)));
      // Positions inside the match are entered too, so later matches can start there.
      for (unsigned k = 0; k < best; k++) insert(i + k);
      i += best;
    } else {
      tokens.push_back(Literal(static_cast<uint8_t>(data[i])));
      insert(i);
      i++;
    }
  }
  return tokens;
}

std::string ExpandTokens(const std::vector<ImplodeToken>& tokens) {
  std::string out;
  for (const ImplodeToken& t : tokens) {
    if (t.literal) {
      out += static_cast<char>(t.byte);
    } else {
      if (t.distance == 0 || t.distance > out.size()) abort();
      // Copies byte by byte because a match may overlap its own output: distance 1 and length 3
      // repeat the last byte three times.
      for (unsigned k = 0; k < t.length; k++) out += out[out.size() - t.distance];
    }
  }
  return out;
}

std::vector<unsigned> ImplodeCodeLengths(const std::vector<uint64_t>& freq) {
  std::vector<uint64_t> f(freq);
  for (auto& x : f) x += 1;  // every symbol needs a code
  for (;;) {
    std::vector<unsigned> lengths = HuffmanLengths(f);
    if (*std::max_element(lengths.begin(), lengths.end()) <= 16) return lengths;
    // Halving narrows the gaps between weights and the + 1 keeps them above zero. Repeated, it
    // brings each weight down to 1 or 2, where the tree is nearly balanced, so the loop ends.
    for (auto& x : f) x = (x >> 1) + 1;  // flatten until the code fits in 16 bits
  }
}

std::string ImplodeTreeDescription(const std::vector<unsigned>& lengths) {
  std::string runs;
  for (size_t i = 0; i < lengths.size();) {
    size_t n = 1;
    while (n < 16 && i + n < lengths.size() && lengths[i + n] == lengths[i]) n++;
    // Needs lengths from 1 to 16, so that both halves fit in four bits. A run of 16 symbols of
    // length 8 becomes 0xF7.
    runs += static_cast<char>(((n - 1) << 4) | (lengths[i] - 1));  // count - 1, length - 1
    i += n;
  }
  // The first byte is the number of runs less one: 256 lengths of 8 make 16 runs, so it is 15. Up
  // to 256 runs fit.
  return std::string(1, static_cast<char>(runs.size() - 1)) + runs;
}

std::string ImplodeEncode(const std::vector<ImplodeToken>& tokens, const ImplodeOptions& o) {
  const unsigned min_match = MinMatch(o);
  const unsigned low_bits = LowDistanceBits(o);
  std::vector<uint64_t> lit_freq(256, 0), len_freq(64, 0), dist_freq(64, 0);
  for (const ImplodeToken& t : tokens) {
    if (t.literal) {
      lit_freq[t.byte]++;
    } else {
      // These limits keep the symbols below inside their 64 entries and the extra length byte
      // within 255.
      if (t.length < min_match || t.length > MaxMatch(o) || t.distance < 1 ||
          t.distance > Dictionary(o))
        abort();
      len_freq[std::min(t.length - min_match, 63u)]++;
      // With 6 low bits, distance 1000 is stored as 999: high part 15, low part 39.
      dist_freq[(t.distance - 1) >> low_bits]++;
    }
  }
  // Lengths given in the options are used unchecked in place of fitted ones; they must cover each
  // symbol, since the tokens index them directly.
  std::vector<unsigned> lit_len =
      o.lit_lengths.empty() ? ImplodeCodeLengths(lit_freq) : o.lit_lengths;
  std::vector<unsigned> len_len =
      o.len_lengths.empty() ? ImplodeCodeLengths(len_freq) : o.len_lengths;
  std::vector<unsigned> dist_len =
      o.dist_lengths.empty() ? ImplodeCodeLengths(dist_freq) : o.dist_lengths;
  std::vector<uint32_t> lit_code = CanonicalCodes(lit_len);
  std::vector<uint32_t> len_code = CanonicalCodes(len_len);
  std::vector<uint32_t> dist_code = CanonicalCodes(dist_len);

  std::string out;
  // Without a literal tree its description is left out and literals go out as raw bytes.
  if (o.literal_tree) out += ImplodeTreeDescription(lit_len);
  out += ImplodeTreeDescription(len_len);
  out += ImplodeTreeDescription(dist_len);

  BitWriter w;
  for (const ImplodeToken& t : tokens) {
    if (t.literal) {
      w.put_bits(1, 1);  // a literal follows
      if (o.literal_tree) {
        PutTreeCode(w, lit_code, lit_len, t.byte);
      } else {
        w.put_bits(t.byte, 8);
      }
      continue;
    }
    w.put_bits(0, 1);  // a match follows
    unsigned d = t.distance - 1;
    w.put_bits(d & ((1u << low_bits) - 1), low_bits);  // low distance bits, raw
    PutTreeCode(w, dist_code, dist_len, d >> low_bits);  // high distance bits
    unsigned l = t.length - min_match;
    PutTreeCode(w, len_code, len_len, std::min(l, 63u));
    // With shortest match 3, length 66 writes symbol 63 and an extra byte of 0, and length 70 an
    // extra byte of 4. The byte follows symbol 63 even when it is zero.
    if (l >= 63) w.put_bits(l - 63, 8);  // code 63: the rest of the length in a byte
  }
  return out + w.bytes();
}

std::string Implode(const std::string& data, const ImplodeOptions& o) {
  return ImplodeEncode(ImplodeTokens(data, o), o);
}

}  // namespace mxtest
