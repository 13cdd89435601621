// Placeholders until the decoders land.
#include "decompress/explode.h"
#include "decompress/inflate.h"

unsigned char area[WSIZE];
uint16_t explode_flags;
int inflate() { return 3; }
int explode() { return 3; }
