// Xext/glx/setup.h - the GLX extension's set-up and what every GLX handler
// shares: the probe of every Head, the negotiated version that gates the
// request table, the two events and fourteen errors, and the screen look-up.
//
// A Head configured with a GL library list renders inside the proxy: its
// direct-rendering instance is brought up here (a failure ends the process,
// except a library that crashes in the probe, which leaves the Head to the
// display's indirect GLX); every other Head is probed through indirect GLX
// on its display. The GLX version offered is
// the lowest over all Heads; minors newer than that version keep the
// registry's BadRequest.
//
// A GLX request handler runs as an extension block row: count, length and
// swap by the row, then the row's step looks up what the request names,
// taps the recorder and answers from the model or forwards on the client's
// first DisplayLink. Requests whose own handling is not built yet are
// forwarded by their row as they came.
//
// Main thread only; GlxGlobals of ProxyState hold the record while GLX is
// set up and are zero otherwise.
#pragma once
#include <cstdint>

#include "Xext/extblock.h"

struct GlFeatures;
struct Head;
struct MetaScreen;
typedef struct _XDisplay Display;

// The probe of one Head's screen: fills features, 1 when the display serves
// GLX there. visQueryGlx unless a test puts its own.
typedef int GlxProbe(Display *display, int screen, GlFeatures *features);
extern GlxProbe *glxProbe;

// The extension's init: NULL, or "Display %s does not support extension
// GLX (no indirect GLX on %s; start it with +iglx)" after a failed probe
// (nothing registered then), or extRegister's message.
const char *glxInit(ExtensionRecord *slot);
// The close hook: GlxGlobals cleared.
void glxClose();

// The MetaScreen of a GLX screen number; NULL when there is none. For a
// current client that asked for a window's head list the number counts
// Heads, MetaScreen by MetaScreen; a number past the last Head counts on
// as a MetaScreen number.
MetaScreen *glxScreenByNumber(uint32_t screen);
// The other way: the number the current client knows the Head's screen by
// (its MetaScreen's, or for a client that counts Heads, the Head's).
uint32_t glxClientScreenNumber(const Head *head);
// The client's FBConfig id for one the display named on the screen: the
// visual whose matched FBConfig it is; an id none matched passes unchanged.
uint32_t glxClientFbConfigId(const MetaScreen *screen, uint32_t displayId);

// The rows a negotiated version registers, for tests: the request row of
// a minor, or NULL when that version has none.
const ExtRequestRow *glxRequestRow(uint8_t minor, uint32_t glxVersion);
