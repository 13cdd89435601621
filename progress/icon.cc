#include "progress/icon.h"

bool ParseXpm(const char* const*, size_t, XpmPicture*) { return false; }
void ConvertXpm(Display*, const char* const*, Pixmap* pixmap, Pixmap* mask, int* width,
                int* height) {
  *pixmap = 0;
  *mask = 0;
  *width = 0;
  *height = 0;
}
