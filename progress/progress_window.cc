#include "progress/progress_window.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "context/context.h"
#include "progress/icon.h"

Display* gpDisplay = nullptr;
int screen_num = 0;
const char* display_name = nullptr;
Window gaWin = 0;
GC gaGC = nullptr;
int gnWindowWidth = 0;
int gnWindowHeight = 0;
int gnLastPercent = -1;
bool bDisplayFailed = false;
int b_xerror = 0;
XErrorHandler OldErrorHandler = nullptr;
Pixmap aIconPixmap = 0;
Pixmap aIconMask = 0;
int nIconWidth = 0;
int nIconHeight = 0;
GC aIconGC = nullptr;
XFontStruct* pFontInfo = nullptr;

namespace {

constexpr int kIconX = 11;          // the icon's place in the window (both coordinates)
constexpr int kBarLength = 200;     // the bar's frame: 2 pixels per percent
constexpr int kBarHeight = 12;

const char* ProgramName() { return gpProgramName != nullptr ? gpProgramName : ""; }

// Writes the message (its first argument is the program name) and ends the run.
[[noreturn]] __attribute__((format(printf, 1, 2))) void ProgressFatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  exit(-1);
}

// The pixel of a named colour in the screen's default colormap, or `fallback` when the server
// cannot give it.
unsigned long NamedPixel(const char* name, unsigned long fallback) {
  XColor screen_colour, exact_colour;
  if (XAllocNamedColor(gpDisplay, DefaultColormap(gpDisplay, screen_num), name, &screen_colour,
                       &exact_colour)) {
    return screen_colour.pixel;
  }
  return fallback;
}

// Paints the bar at `percent`: the fill first, then the frame over its edge; flushes so that the
// bar moves while the caller is busy and reads no events.
void PaintBar(int percent) {
  int bx = gnWindowWidth - 211;
  int by = (gnWindowHeight - 10) / 2 - 1;
  // Without navy the fill is drawn black: the bar must still be seen to move.
  XSetForeground(gpDisplay, gaGC, NamedPixel("#000080", BlackPixel(gpDisplay, screen_num)));
  if (percent > 0) {
    XFillRectangle(gpDisplay, gaWin, gaGC, bx, by, static_cast<unsigned int>(2 * percent),
                   kBarHeight);
  }
  XSetForeground(gpDisplay, gaGC, NamedPixel("black", BlackPixel(gpDisplay, screen_num)));
  XDrawRectangle(gpDisplay, gaWin, gaGC, bx, by, kBarLength, kBarHeight);
  XFlush(gpDisplay);
}

void DrawConsoleProgress(int percent) {
  if (percent == 0 && gnLastPercent == -1) {
    gnLastPercent = 0;
    fputs("\nInitializing installation program", stdout);
    fflush(stdout);
    return;
  }
  int steps = percent / 5;
  if (steps <= gnLastPercent) return;
  gnLastPercent = steps;
  fputs(".", stdout);
  if (steps == 20) fputs("\n", stdout);
  // Every piece is flushed, the last step too: the user is waiting for it, and the setup program
  // writes to the same output next, whose text must come after it even on a pipe or a file.
  fflush(stdout);
}

}  // namespace

bool OpenProgressDisplay() {
  if (gpDisplay == nullptr && !bDisplayFailed) {
    gpDisplay = XOpenDisplay(display_name);
    bDisplayFailed = gpDisplay == nullptr;
  }
  return gpDisplay != nullptr;
}

void OpenProgressWindow() {
  if (!OpenProgressDisplay()) {
    ProgressFatal("%s: cannot connect to X server %s\n", ProgramName(), XDisplayName(display_name));
  }
  check_fontpath(gpDisplay);

  screen_num = DefaultScreen(gpDisplay);
  int screen_width = DisplayWidth(gpDisplay, screen_num);
  int screen_height = DisplayHeight(gpDisplay, screen_num);

  ConvertXpm(gpDisplay, icon_xpm, &aIconPixmap, &aIconMask, &nIconWidth, &nIconHeight);

  int x = 0, y = 0;
  ProgressWindowPlace(nIconWidth, nIconHeight, screen_width, screen_height, &x, &y,
                      &gnWindowWidth, &gnWindowHeight);

  Window root = RootWindow(gpDisplay, screen_num);
  XSetWindowAttributes attributes;
  // Without light grey, a white window still shows the bevel's black edges and the bar.
  attributes.background_pixel = NamedPixel("lightgrey", WhitePixel(gpDisplay, screen_num));
  attributes.override_redirect = True;
  attributes.event_mask = ExposureMask;
  gaWin = XCreateWindow(gpDisplay, root, x, y, static_cast<unsigned int>(gnWindowWidth),
                        static_cast<unsigned int>(gnWindowHeight), 0,
                        DefaultDepth(gpDisplay, screen_num), InputOutput,
                        DefaultVisual(gpDisplay, screen_num),
                        CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);

  XGCValues values;
  values.function = GXcopy;
  values.foreground = AllPlanes;
  unsigned long mask = GCFunction | GCForeground;
  if (aIconMask != 0) {
    values.clip_mask = aIconMask;
    values.clip_x_origin = kIconX;
    values.clip_y_origin = kIconX;
    mask |= GCClipMask | GCClipXOrigin | GCClipYOrigin;
  }
  aIconGC = XCreateGC(gpDisplay, gaWin, mask, &values);
  gaGC = DefaultGC(gpDisplay, screen_num);

  load_font(&pFontInfo);

  XMapWindow(gpDisplay, gaWin);
  XFlush(gpDisplay);
}

void ProgressWindowPlace(int icon_width, int icon_height, int screen_width, int screen_height,
                         int* x, int* y, int* width, int* height) {
  int inner_width = icon_width + 230;
  int inner_height = icon_height + 20;
  if (inner_height < 32) inner_height = 32;
  *x = (screen_width - inner_width) / 2 - 1;
  *y = (screen_height - inner_height) / 2 - 1;
  // On a screen smaller than the window, keep its top left corner (the icon and the start of the
  // bar) on the screen rather than pushing it off to the left or top.
  if (*x < 0) *x = 0;
  if (*y < 0) *y = 0;
  *width = inner_width + 2;
  *height = inner_height + 2;
}

void RedrawProgressWindow() {
  int w = gnWindowWidth;
  int h = gnWindowHeight;
  XSetForeground(gpDisplay, gaGC, WhitePixel(gpDisplay, screen_num));
  XDrawLine(gpDisplay, gaWin, gaGC, 0, 0, w - 1, 0);
  XDrawLine(gpDisplay, gaWin, gaGC, 0, 0, 0, h - 1);
  XSetForeground(gpDisplay, gaGC, BlackPixel(gpDisplay, screen_num));
  XDrawLine(gpDisplay, gaWin, gaGC, w - 1, h - 1, 0, h - 1);
  XDrawLine(gpDisplay, gaWin, gaGC, w - 1, h - 1, w - 1, 0);
  if (aIconPixmap != 0) {
    XCopyArea(gpDisplay, aIconPixmap, gaWin, aIconGC, 0, 0, static_cast<unsigned int>(nIconWidth),
              static_cast<unsigned int>(nIconHeight), kIconX, kIconX);
  }
  if (gnLastPercent < 0) gnLastPercent = 0;
  PaintBar(gnLastPercent);
}

void HideProgressWindow() { XUnmapWindow(gpDisplay, gaWin); }

void CloseProgressWindow() {
  if (gpDisplay == nullptr) return;
  // Freeing the font both unloads it on the server and releases its description here.
  if (pFontInfo != nullptr) XFreeFont(gpDisplay, pFontInfo);
  if (aIconPixmap != 0) XFreePixmap(gpDisplay, aIconPixmap);
  if (aIconMask != 0) XFreePixmap(gpDisplay, aIconMask);
  if (aIconGC != nullptr) XFreeGC(gpDisplay, aIconGC);
  XCloseDisplay(gpDisplay);
  gpDisplay = nullptr;
  gaWin = 0;
  gaGC = nullptr;
  pFontInfo = nullptr;
  aIconPixmap = 0;
  aIconMask = 0;
  aIconGC = nullptr;
}

void DrawProgress(int percent) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  if (!m_bUseX) {
    DrawConsoleProgress(percent);
    return;
  }
  if (percent <= gnLastPercent) return;
  gnLastPercent = percent;
  if (gpDisplay != nullptr) PaintBar(percent);
}

int check_fontpath(Display* display) {
  if (display == nullptr) return 0;
  OldErrorHandler = XSetErrorHandler(NewErrorHandler);
  int count = 0;
  char** path = XGetFontPath(display, &count);
  b_xerror = 0;
  XSetFontPath(display, path, count);
  XSync(display, False);
  int result = 0;
  if (b_xerror) {
    // The server refuses the whole path for one bad entry and keeps its old one; offering the
    // entries one by one finds those it takes, and the last accepted set is what it keeps.
    std::vector<char*> accepted;
    for (int i = 0; i < count; ++i) {
      accepted.push_back(path[i]);
      b_xerror = 0;
      XSetFontPath(display, accepted.data(), static_cast<int>(accepted.size()));
      XSync(display, False);
      if (b_xerror) {
        accepted.pop_back();
        result = 1;
      }
    }
  }
  if (path != nullptr) XFreeFontPath(path);
  XSetErrorHandler(OldErrorHandler);
  return result;
}

int NewErrorHandler(Display*, XErrorEvent*) {
  b_xerror = 1;
  return 0;
}

void load_font(XFontStruct** font) {
  *font = XLoadQueryFont(gpDisplay, "9x15");
  if (*font == nullptr) ProgressFatal("%s: Cannot open 9x15 font\n", ProgramName());
}

void MX_ResetProgress() {
  gpDisplay = nullptr;
  screen_num = 0;
  display_name = nullptr;
  gaWin = 0;
  gaGC = nullptr;
  gnWindowWidth = 0;
  gnWindowHeight = 0;
  gnLastPercent = -1;
  bDisplayFailed = false;
  b_xerror = 0;
  OldErrorHandler = nullptr;
  aIconPixmap = 0;
  aIconMask = 0;
  nIconWidth = 0;
  nIconHeight = 0;
  aIconGC = nullptr;
  pFontInfo = nullptr;
}
