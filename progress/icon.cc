#include "progress/icon.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace {

constexpr int kMaxSide = 32767;             // X drawables are at most this wide or high
constexpr int64_t kMaxPixels = 1 << 24;     // beyond any icon; bounds the memory a bad header asks
constexpr int kMaxCpp = 32;                 // characters per pixel
constexpr size_t kMaxColourWord = 255;      // longest colour word a colour line may give

bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// The colour word of a colour line after its key: the first word after the first 'c' that is
// followed by white space. Empty when the line gives none (or gives one that is too long).
std::string ColourWord(const char* rest) {
  const char* p = rest;
  while (*p != '\0' && !(p[0] == 'c' && IsSpace(p[1]))) ++p;
  if (*p == '\0') return std::string();
  ++p;
  while (IsSpace(*p)) ++p;
  const char* end = p;
  while (*end != '\0' && !IsSpace(*end)) ++end;
  size_t len = static_cast<size_t>(end - p);
  // A longer word is no colour name the server knows; refusing it leaves the key transparent
  // instead of allocating a colour from a silently shortened name.
  if (len > kMaxColourWord) return std::string();
  return std::string(p, len);
}

}  // namespace

bool ParseXpm(const char* const* lines, size_t nlines, XpmPicture* picture) {
  *picture = XpmPicture();
  // A null string ends the text as well as the count does.
  auto line = [&](size_t i) -> const char* { return i < nlines ? lines[i] : nullptr; };
  const char* header = line(0);
  if (header == nullptr) return false;
  int width = 0, height = 0, ncolors = 0, cpp = 0;
  if (sscanf(header, "%d%d%d%d", &width, &height, &ncolors, &cpp) != 4) return false;
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide || ncolors < 0 ||
      cpp < 1 || cpp > kMaxCpp ||
      static_cast<int64_t>(width) * height > kMaxPixels) {
    return false;
  }
  for (size_t i = 1; i <= static_cast<size_t>(ncolors) + static_cast<size_t>(height); ++i) {
    if (line(i) == nullptr) return false;
  }

  // The first colour line that defines a key wins, as the rows look keys up in line order.
  std::unordered_map<std::string, int> keys;
  for (int i = 1; i <= ncolors; ++i) {
    const char* text = line(static_cast<size_t>(i));
    if (strlen(text) < static_cast<size_t>(cpp)) continue;
    std::string word = ColourWord(text + cpp);
    if (word.empty() || strncasecmp(word.c_str(), "none", 4) == 0) continue;
    picture->aColours.push_back(word);
    keys.emplace(std::string(text, static_cast<size_t>(cpp)),
                 static_cast<int>(picture->aColours.size()) - 1);
  }

  picture->nWidth = width;
  picture->nHeight = height;
  picture->aPixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), -1);
  std::string key;
  for (int y = 0; y < height; ++y) {
    const char* row = line(static_cast<size_t>(ncolors) + 1 + static_cast<size_t>(y));
    size_t len = strlen(row);
    for (int x = 0; x < width; ++x) {
      size_t at = static_cast<size_t>(x) * static_cast<size_t>(cpp);
      int index = -1;
      // A row that ends early leaves its missing pixels transparent.
      if (at + static_cast<size_t>(cpp) <= len) {
        key.assign(row + at, static_cast<size_t>(cpp));
        auto found = keys.find(key);
        if (found != keys.end()) index = found->second;
      }
      if (index < 0) picture->bTransparent = true;
      picture->aPixels[static_cast<size_t>(y) * static_cast<size_t>(width) +
                       static_cast<size_t>(x)] = index;
    }
  }
  return true;
}

void ConvertXpm(Display* display, const char* const* xpm, Pixmap* pixmap, Pixmap* mask,
                int* width, int* height) {
  *pixmap = 0;
  *mask = 0;
  *width = 0;
  *height = 0;
  XpmPicture picture;
  if (display == nullptr || !ParseXpm(xpm, SIZE_MAX, &picture)) return;
  *width = picture.nWidth;
  *height = picture.nHeight;

  int screen = DefaultScreen(display);
  Colormap colormap = DefaultColormap(display, screen);
  std::vector<unsigned long> pixels;
  pixels.reserve(picture.aColours.size());
  for (const std::string& name : picture.aColours) {
    XColor screen_colour, exact_colour;
    // A colour the server cannot give is drawn black, the colour under every pixel anyway.
    if (XAllocNamedColor(display, colormap, name.c_str(), &screen_colour, &exact_colour)) {
      pixels.push_back(screen_colour.pixel);
    } else {
      pixels.push_back(BlackPixel(display, screen));
    }
  }

  Window root = RootWindow(display, screen);
  unsigned int w = static_cast<unsigned int>(picture.nWidth);
  unsigned int h = static_cast<unsigned int>(picture.nHeight);
  *pixmap = XCreatePixmap(display, root, w, h, static_cast<unsigned int>(DefaultDepth(display, screen)));
  GC gc = DefaultGC(display, screen);
  XSetForeground(display, gc, BlackPixel(display, screen));
  XFillRectangle(display, *pixmap, gc, 0, 0, w, h);

  *mask = XCreatePixmap(display, root, w, h, 1);
  XGCValues values;
  values.function = GXclear;
  values.foreground = AllPlanes;
  GC mask_gc = XCreateGC(display, *mask, GCFunction | GCForeground, &values);
  XFillRectangle(display, *mask, mask_gc, 0, 0, w, h);
  XSetFunction(display, mask_gc, GXset);

  int last = -1;
  for (int y = 0; y < picture.nHeight; ++y) {
    for (int x = 0; x < picture.nWidth; ++x) {
      int index = picture.aPixels[static_cast<size_t>(y) * w + static_cast<size_t>(x)];
      if (index < 0) continue;
      if (index != last) {
        XSetForeground(display, gc, pixels[static_cast<size_t>(index)]);
        last = index;
      }
      XDrawPoint(display, *pixmap, gc, x, y);
      XDrawPoint(display, *mask, mask_gc, x, y);
    }
  }
  XFreeGC(display, mask_gc);
  if (!picture.bTransparent) {
    XFreePixmap(display, *mask);
    *mask = 0;
  }
}
