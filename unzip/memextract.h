// Memory extraction: the engine's decoding of a compressed block held in memory. The entry
// point itself is part of the engine's C interface (mxunzip.h); this header is its home in the
// source tree.
#pragma once
#include "unzip/mxunzip.h"
