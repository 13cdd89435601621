// The install event queue: with X, client messages to the program's own progress window (so they
// arrive in one stream with its Expose events); without X, a list kept in the process.
#pragma once

enum InstallEvent {
  EV_NONE = 0,      // nothing to act on
  EV_START = 1,     // start
  EV_STAGE = 2,     // run the staging sequence
  EV_STAGED = 3,    // staging finished
  EV_RUNSETUP = 4,  // run the staged setup program
  EV_FINISH = 5,    // clean up and exit
  EV_REDRAW = 6,    // repaint the progress window
};

struct EventNode {
  int nEvent;        // the event code
  EventNode* pNext;  // next node, or null
};

extern EventNode* m_pEventList;  // head of the list form's queue (null when empty)

// Appends an event (X form when m_bUseX, else the list form).
void SendEvent(int code);
// Takes the next event; the list form gives EV_FINISH at once when the list is empty.
int NextEvent();
// False when any of argv[1..argc-1] begins with "-r:", "-rsp1" or "-rsp2".
bool MayUseX(int argc, char** argv);
// Frees every queued node of the list form (tests call it between cases).
void MX_ResetEventQueue();
