// The fast loop compiled for CPUs with BMI2 (shifts and masks by a count in any register,
// without the flags), chosen at run time by inflate.cc where the CPU has it, in both forms.
#define MX_FAST_LOOP_NAME fast_codes_bmi2
#define MX_FAST_LOOP_BIASED_NAME fast_codes_bmi2_biased
#include "decompress/inflate_fast_loop.inc"
