// Proxy/screens/heldinput.h - the buttons and keys held on a real display,
// from a source that neither changes delivery nor depends on any client's
// event masks: the display's XInput 2 raw button and key events on the
// proxy's own Xlib connection, each watch begun with a state query
// (XIQueryPointer) sent after the selection on the same connection, whose
// answer holds until the raw events that follow it in the stream.
//
// The display is watched only while something needs it: an automatic
// pointer grab whose release no client selected (the display reports that
// release to nobody, so the grab ends when the watch sees no button down,
// whatever the button's number), and Recordings that track keys (their key
// entries are the keys as pressed and released on the display). A display
// without XInput 2.1 offers nothing here: callers keep their fallbacks.
//
// Main thread only.
#pragma once
#include <cstdint>

#include <X11/Xlib.h>

struct RealDisplay;

// The automatic grab of this number (PointerGrabState::number) began with a
// press reported by the display; it ends (winUngrabPointer) when the watch
// sees no button down after its state query. false when the display offers
// no raw events.
bool heldWatchGrab(RealDisplay *real, uint32_t grabNumber);
// The pointer grab ended: the grab's watch stops.
void heldGrabEnded();
// Whether Recordings that track keys are fed from the display's raw key
// events: set when one starts or ends. true when every connected display
// feeds them.
bool heldWatchKeys(bool wanted);
// Whether the keys of the display reach the Recordings from its raw events.
bool heldKeysFromDisplay(const RealDisplay *real);

// An event of the proxy's own connection: true when it was a raw event of
// the watch, consumed here.
bool heldDisplayEvent(RealDisplay *real, XEvent *event);
// Collects the state query's answer once it has come (after each read of
// the display's connection).
void heldCollect(RealDisplay *real);
// The display's connection closes: its watch goes.
void heldForget(RealDisplay *real);
