// The fast loop compiled for CPUs with BMI2 (shifts and masks by a count in any register,
// without the flags), chosen at run time by inflate.cc where the CPU has it. A 32-bit build
// has it in both forms of its 32-bit loop.
#include <stdint.h>
#define MX_FAST_LOOP_NAME fast_codes_bmi2
#if UINTPTR_MAX <= 0xffffffffu
#define MX_FAST_LOOP_BIASED_NAME fast_codes_bmi2_biased
#endif
#include "decompress/inflate_fast_loop.inc"
