// Proxy/screens/displayadjust.h - what the proxy derives from the real display before
// every run: font path, pixmap formats, visuals with the default visual,
// keycodes, default colormaps, and the root windows of the Heads. The
// configuration's pixmap-format and visual entries filter what the display
// offers. Main thread only.
#pragma once
#include <cstdint>

struct Head;
struct MetaScreen;
struct PixmapFormat;
struct PixmapFormatSpec;
struct ProxyColormap;
struct VisualRecord;
struct VisualSpec;

// The built-in cursor (an X of strokes, 16 by 16, hot spot (7, 9)): source
// and mask, rows of two bytes, least significant bit first.
extern const unsigned char mainCursorSource[32];
extern const unsigned char mainCursorMask[32];

// afterReset: the display was closed by the reset and is connected again.
const char *mainAdjustDisplays(int afterReset);
// firstRun: the configured meta screens' changes are applied first.
const char *mainCreateRootWindows(int firstRun);
// The Head's stipple, and its root window unless it shares the real default
// colormap; raiseParent maps the real root raised.
const char *mainCreateHeadRoot(Head *head, int raiseParent);
// Chooses the colormap the Head shows for its MetaScreen's default colormap:
// the real default one where visual and pixels allow, else a new one.
const char *mainAdjustDefaultColormap(Head *head);
// Completes the default colormap record after that choice: a shared real
// colormap lends its cells, a created one gets black and white.
void mainFillDefaultColormap(Head *head, VisualRecord *visual, uint32_t colormap,
                             ProxyColormap *record, int created);

// ---- Filters (the last matching entry decides; a value that no entry
// matches stays exactly when the first entry drops what it matches) ----

int mainPixmapFormatKept(const PixmapFormatSpec *rules, int count, const PixmapFormat *format);
// 1 when every criterion the entry sets equals the visual's.
int mainVisualMatches(const VisualSpec *rule, const VisualRecord *visual);
// May clear the visual's double-buffer mark (single on double-buffered).
int mainVisualKept(const VisualSpec *rules, int count, VisualRecord *visual);
// The index of the MetaScreen's default visual, -1 when none qualifies.
int mainChooseDefaultVisual(const MetaScreen *screen);
