#include "progress/event_queue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "context/context.h"
#include "progress/progress_window.h"

EventNode* m_pEventList = nullptr;

namespace {

// Reports and ends the run. Called when memory is gone, so the text is put together on the
// stack and written straight to the descriptor: stdio may need memory of its own.
[[noreturn]] void EventQueueFatal(const char* what) {
  char text[MX_PATH_BUF + 128];
  int len = snprintf(text, sizeof text, "%s: %s\n", gpProgramName ? gpProgramName : "", what);
  if (len > 0) {
    size_t n = static_cast<size_t>(len) < sizeof text ? static_cast<size_t>(len) : sizeof text - 1;
    ssize_t written = write(2, text, n);
    (void)written;
  }
  exit(-1);
}

void SendListEvent(int code) {
  EventNode* node = static_cast<EventNode*>(malloc(sizeof(EventNode)));
  // Dropping an event would stall or skip a step of the install, and the list form has no
  // caller that could recover: end the run plainly instead.
  if (node == nullptr) EventQueueFatal("out of memory for an install event");
  node->nEvent = code;
  node->pNext = nullptr;
  if (m_pEventList == nullptr) {
    m_pEventList = node;
    return;
  }
  EventNode* last = m_pEventList;
  while (last->pNext != nullptr) last = last->pNext;
  last->pNext = node;
}

int NextListEvent() {
  EventNode* head = m_pEventList;
  if (head == nullptr) return EV_FINISH;
  m_pEventList = head->pNext;
  int code = head->nEvent;
  free(head);
  return code;
}

void SendXEvent(int code) {
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.display = gpDisplay;
  event.xclient.window = gaWin;
  // The code itself travels as the message type: no atom is interned for it.
  event.xclient.message_type = static_cast<Atom>(code);
  event.xclient.format = 32;
  event.xclient.data.l[0] = code;
  // No mask and no propagation: the server delivers such an event to the window's creator,
  // which is this program.
  XSendEvent(gpDisplay, gaWin, False, 0, &event);
}

int NextXEvent() {
  XEvent event;
  XNextEvent(gpDisplay, &event);
  switch (event.type) {
    case Expose:
      // Only the last of a series of exposures asks for the repaint.
      return event.xexpose.count == 0 ? EV_REDRAW : EV_NONE;
    case ClientMessage:
      return static_cast<int>(event.xclient.message_type);
    default:
      return EV_NONE;
  }
}

}  // namespace

void SendEvent(int code) {
  if (m_bUseX) {
    SendXEvent(code);
  } else {
    SendListEvent(code);
  }
}

int NextEvent() { return m_bUseX ? NextXEvent() : NextListEvent(); }

bool MayUseX(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strncmp(arg, "-r:", 3) == 0 || strncmp(arg, "-rsp1", 5) == 0 ||
        strncmp(arg, "-rsp2", 5) == 0) {
      return false;
    }
  }
  return true;
}

void MX_ResetEventQueue() {
  while (m_pEventList != nullptr) {
    EventNode* next = m_pEventList->pNext;
    free(m_pEventList);
    m_pEventList = next;
  }
}
