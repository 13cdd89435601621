// The progress window: a small undecorated window centred on the screen with a raised bevel, the
// installer's icon and a progress bar; without X, progress dots on standard output. The window
// operations are used only when the X display is (m_bUseX); DrawProgress (progress.h) serves
// both cases. Tests include this after gtest: X's macros (None, Bool) clash with its names.
#pragma once

#include <X11/Xlib.h>

#include "progress/progress.h"

extern Display* gpDisplay;          // the display connection (null while closed)
extern int screen_num;              // the connection's default screen
extern const char* display_name;    // display to open; null takes the X library's default
extern Window gaWin;                // the progress window
extern GC gaGC;                     // the screen's default GC, used for the bevel and the bar
extern int gnWindowWidth;           // the window's outer width in pixels
extern int gnWindowHeight;          // the window's outer height in pixels
extern bool bDisplayFailed;         // true once OpenProgressDisplay has failed to connect
extern int b_xerror;                // 1 once an X error arrived during the font path probe
extern XErrorHandler OldErrorHandler;  // the handler in force before the probe installed its own

// The window's resources, held from OpenProgressWindow to CloseProgressWindow.
extern Pixmap aIconPixmap;          // the icon picture, of the screen's depth
extern Pixmap aIconMask;            // one bit per icon pixel, 1 where opaque; 0 when all opaque
extern int nIconWidth;              // the icon's width in pixels
extern int nIconHeight;             // the icon's height in pixels
extern GC aIconGC;                  // copies the icon through its mask
extern XFontStruct* pFontInfo;      // the server font "9x15", loaded to prove the server has it

// Connects gpDisplay to display_name unless it is connected, so that one connection serves the
// whole run (a server that resets when its last client leaves may refuse a connection made just
// after an earlier one closed); after a failed attempt nothing is tried again, and the run goes by
// that one answer. True when the display is open.
bool OpenProgressDisplay();
// Opens the display (OpenProgressDisplay), prunes the server's font path, builds the icon, creates
// and maps the window and flushes. Ends the process with status -1 (after a message on standard
// error) when the display cannot be opened or the font "9x15" cannot be loaded.
void OpenProgressWindow();
// The window's place and outer size for an icon of icon_width x icon_height on a screen of
// screen_width x screen_height: centred, at least 34 pixels high, never left of or above the
// screen's corner.
void ProgressWindowPlace(int icon_width, int icon_height, int screen_width, int screen_height,
                         int* x, int* y, int* width, int* height);
// Repaints the bevel, the icon and the bar at gnLastPercent (raising it from -1 to 0).
void RedrawProgressWindow();
// Unmaps the window; the request goes out with the next flush or blocking wait.
void HideProgressWindow();
// Releases the font, the icon pixmaps and the icon GC, and closes the display (which destroys
// the window). gpDisplay is null afterwards.
void CloseProgressWindow();

// Sets the server's font path again and, when the server refuses it, rebuilds it from the entries
// it accepts one by one, in their order. Result: 1 when entries were dropped; 0 otherwise or for
// a null display. The server keeps the changed path.
int check_fontpath(Display* display);
// X error handler of the font path probe: sets b_xerror and returns 0.
int NewErrorHandler(Display* display, XErrorEvent* event);
// Loads the server font "9x15" into *font, or ends the process with status -1 after a message.
void load_font(XFontStruct** font);

// Puts every variable above back to its start value without touching the server (tests call it
// between cases, after CloseProgressWindow where a window was opened).
void MX_ResetProgress();
