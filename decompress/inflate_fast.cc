// The fast loop for any CPU of the architecture.
#define MX_FAST_LOOP_NAME fast_codes_generic
#include "decompress/inflate_fast_loop.inc"
