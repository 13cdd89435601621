// The ways UpdateCRC can advance the CRC-32 register, for the engine's byte plumbing and for the
// tests that hold each of them against the table. Every method gives the register the byte loop
// would reach, bit for bit; they differ only in speed and in what the CPU must offer.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum crc_method {
  CRC_TABLE = 0,      // sixteen table lookups per sixteen bytes; any CPU
  CRC_CLMUL = 1,      // 128-bit carry-less multiplication (PCLMULQDQ)
  CRC_VCLMUL256 = 2,  // 256-bit carry-less multiplication (VPCLMULQDQ with AVX2)
  CRC_VCLMUL512 = 3,  // 512-bit carry-less multiplication (VPCLMULQDQ with AVX-512F and VL)
};

// 1 if this CPU has the instructions of method m and the system saves the registers they use
// (the 256- or 512-bit state, as XCR0 reports it); 0 otherwise. CRC_TABLE is always usable.
int crc_method_usable(int m);
// The method UpdateCRC uses: CRC_TABLE while mx_generic_code is set, else the fastest usable
// one (asked of the CPU once).
int crc_method();
// Register c advanced over n bytes of buf with method m, which must be usable. Runs too short
// for the method's vectors (under 64 bytes) go through the table, as UpdateCRC sends them.
uint32_t crc_update(int m, uint32_t c, const unsigned char* buf, size_t n);
