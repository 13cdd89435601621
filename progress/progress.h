// Progress as a percentage: the bar of the progress window with X, dots on standard output
// without. Callers that only report progress need nothing of X.
#pragma once

extern int gnLastPercent;  // last progress shown: percent with X, 5 % steps without; -1: none

// Shows progress: percent is clamped to 0..100. With X (m_bUseX), paints the bar when the value
// has grown and flushes (only recording the value while no window is open). Without X, prints
// the opening line for the first 0 and one dot per new 5 % step, with a newline after the
// twentieth.
void DrawProgress(int percent);
