/*
 * Holds the progress window's icon as XPM text.
 */
#include "progress/icon.h"

const char* const icon_xpm[] = {"1 1 1 1", "A c None", "A"};
// Counts strings, not bytes: 3 here.
const size_t icon_xpm_lines = sizeof icon_xpm / sizeof icon_xpm[0];
