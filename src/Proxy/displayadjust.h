// Proxy/displayadjust.h - what the proxy derives from the real display before
// every run: font path, pixmap formats, visuals, default colormaps, and the
// root windows of the Heads. Main thread only.
#pragma once

// afterReset: the display was closed by the reset and is connected again.
const char *mainAdjustDisplays(int afterReset);
const char *mainCreateRootWindows(int firstRun);
