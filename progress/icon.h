// The installer's icon: XPM text (version 3, as an array of strings) turned into an X pixmap and
// a transparency mask. Only the subset that the built-in picture uses is understood; no files.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <string>
#include <vector>

extern const char* const icon_xpm[];  // the built-in 32 x 32 picture: header, 23 colours, 32 rows
extern const size_t icon_xpm_lines;   // number of strings in icon_xpm

// The XPM text read without a display: what ConvertXpm draws.
struct XpmPicture {
  int nWidth = 0;                      // pixels per row
  int nHeight = 0;                     // rows
  std::vector<std::string> aColours;   // accepted colour words, in colour-line order
  std::vector<int> aPixels;            // nWidth * nHeight indexes into aColours; -1: transparent
  bool bTransparent = false;           // some pixel is transparent (a "None" or an undefined key)
};

// Reads at most nlines strings of XPM text (a null string also ends the text). Result: true when
// the header is readable and the picture's size is usable (width and height 1..32767, at least 0
// colour lines, 1..32 characters per pixel, all needed lines present); false leaves *picture
// empty. Missing pixels of a short row count as transparent; a colour word longer than 255
// characters defines nothing.
bool ParseXpm(const char* const* lines, size_t nlines, XpmPicture* picture);

// Draws the XPM text into a new pixmap of the default screen's depth (transparent pixels black)
// and a depth-1 mask of the opaque pixels; the mask is 0 when every pixel is opaque. The text
// must hold every line its header announces (or end with a null string). Unreadable text gives
// pixmap 0, mask 0 and size 0 x 0. The caller frees both pixmaps.
void ConvertXpm(Display* display, const char* const* xpm, Pixmap* pixmap, Pixmap* mask,
                int* width, int* height);
