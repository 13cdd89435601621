/*
 * Packs bits into a growing byte buffer: put_code, align and put_bytes all append through
 * put_bits, which fills each byte from its low end. CanonicalCodes turns code lengths into code
 * values that put_code can write, while the fixed-block writers compute theirs from the symbol.
 */
#include "tests/support/bit_writer.h"

#include <stdlib.h>

namespace mxtest {

void BitWriter::put_bits(uint32_t value, unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    // A byte is added just when the previous one is full, so buf_.back() is the byte being filled.
    if (nbits_ % 8 == 0) buf_.push_back(0);
    if ((value >> i) & 1) buf_.back() |= static_cast<uint8_t>(1u << (nbits_ % 8));
    nbits_++;
  }
}

void BitWriter::put_code(uint32_t code, unsigned len) {
  for (unsigned i = len; i-- > 0;) put_bits((code >> i) & 1, 1);
}

void BitWriter::align() {
  while (nbits_ % 8 != 0) put_bits(0, 1);
}

void BitWriter::put_bytes(const std::string& bytes) {
  if (nbits_ % 8 != 0) abort();
  for (unsigned char c : bytes) put_bits(c, 8);
}

std::string BitWriter::bytes() const { return std::string(buf_.begin(), buf_.end()); }

std::vector<uint32_t> CanonicalCodes(const std::vector<unsigned>& lengths) {
  unsigned count[33] = {0};
  for (unsigned l : lengths) count[l]++;
  // Symbols without a code must not count, or they would shift the first code of length 1.
  count[0] = 0;
  uint32_t next[33] = {0};
  uint32_t code = 0;
  // Lengths {2, 1, 3, 3} give first codes 0, 2 and 6 for lengths 1, 2 and 3, hence the codes 2, 0,
  // 6, 7.
  for (unsigned bits = 1; bits <= 32; bits++) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<uint32_t> codes(lengths.size(), 0);
  for (size_t i = 0; i < lengths.size(); i++) {
    if (lengths[i] != 0) codes[i] = next[lengths[i]]++;
  }
  return codes;
}

void PutFixedLiteral(BitWriter& w, unsigned symbol) {
  if (symbol < 144) {
    w.put_code(0x30 + symbol, 8);
  } else if (symbol < 256) {
    w.put_code(0x190 + (symbol - 144), 9);
  } else if (symbol < 280) {
    w.put_code(symbol - 256, 7);
  } else {
    w.put_code(0xc0 + (symbol - 280), 8);
  }
}

void PutFixedDistance(BitWriter& w, unsigned code) { w.put_code(code, 5); }

}  // namespace mxtest
