#include "progress/progress_window.h"

Display* gpDisplay = nullptr;
int screen_num = 0;
const char* display_name = nullptr;
Window gaWin = 0;
GC gaGC = nullptr;
int gnWindowWidth = 0;
int gnWindowHeight = 0;
int gnLastPercent = -1;
int b_xerror = 0;
XErrorHandler OldErrorHandler = nullptr;
Pixmap aIconPixmap = 0;
Pixmap aIconMask = 0;
int nIconWidth = 0;
int nIconHeight = 0;
GC aIconGC = nullptr;
XFontStruct* pFontInfo = nullptr;

void OpenProgressWindow() {}
void RedrawProgressWindow() {}
void HideProgressWindow() {}
void CloseProgressWindow() {}
void DrawProgress(int) {}
int check_fontpath(Display*) { return 0; }
int NewErrorHandler(Display*, XErrorEvent*) { b_xerror = 1; return 0; }
void load_font(XFontStruct**) {}
void MX_ResetProgress() {}
