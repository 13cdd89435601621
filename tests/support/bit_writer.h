// Test-only writer of deflate bit streams, for streams no compressor would make: fields are
// packed least significant bit first, as deflate stores them, and Huffman codes most
// significant bit first.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace mxtest {

class BitWriter {
 public:
  // Appends the low n bits of value (n <= 32), least significant first.
  void put_bits(uint32_t value, unsigned n);
  // Appends a Huffman code of len bits: its most significant bit goes first.
  void put_code(uint32_t code, unsigned len);
  // Pads with zero bits up to the next byte boundary.
  void align();
  // Appends whole bytes (the stream must be at a byte boundary).
  void put_bytes(const std::string& bytes);
  // The stream so far, the last partial byte padded with zeros.
  std::string bytes() const;
  size_t bit_count() const { return nbits_; }

 private:
  std::vector<uint8_t> buf_;
  size_t nbits_ = 0;
};

// Canonical Huffman codes for a list of code lengths (0 = no code), as deflate assigns them:
// shorter codes first, equal lengths in symbol order.
std::vector<uint32_t> CanonicalCodes(const std::vector<unsigned>& lengths);

// Writers for the pieces of deflate blocks.
// A fixed-block literal/length symbol (0..287) and a fixed distance code (0..31).
void PutFixedLiteral(BitWriter& w, unsigned symbol);
void PutFixedDistance(BitWriter& w, unsigned code);

}  // namespace mxtest
