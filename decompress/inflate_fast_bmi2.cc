// The fast loop compiled for CPUs with BMI2 (shifts and masks by a count in any register,
// without the flags), chosen at run time by inflate.cc where the CPU has it.
#define MX_FAST_LOOP_NAME fast_codes_bmi2
#include "decompress/inflate_fast_loop.inc"
