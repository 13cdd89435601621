// Shows the progress window at a given percentage and keeps it up until standard input ends or
// the program is stopped, for taking pictures of it. Prints the window's id (hexadecimal) once
// it is fully painted.
//   progress-snapshot PERCENT
#include <cstdio>
#include <cstdlib>

#include "context/context.h"
#include "progress/event_queue.h"
#include "progress/progress_window.h"

int main(int argc, char** argv) {
  gpProgramName = argv[0];
  if (argc != 2) {
    fprintf(stderr, "usage: %s PERCENT\n", argv[0]);
    return 2;
  }
  int percent = atoi(argv[1]);
  m_bUseX = 1;
  OpenProgressWindow();
  // As in a run: the first exposure comes before EV_START and paints the window.
  SendEvent(EV_START);
  for (int code; (code = NextEvent()) != EV_START;) {
    if (code == EV_REDRAW) RedrawProgressWindow();
  }
  DrawProgress(percent);
  XSync(gpDisplay, False);
  printf("0x%lx\n", static_cast<unsigned long>(gaWin));
  fflush(stdout);
  while (getchar() != EOF) {
  }
  CloseProgressWindow();
  return 0;
}
