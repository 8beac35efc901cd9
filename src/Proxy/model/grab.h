// Proxy/model/grab.h - the passive grabs of the model: one record per GrabButton
// and GrabKey a client holds, kept in that client's list
// (ProxyClient::passiveGrabs, newest first, the head's prev the tail).
//
// A button grab holds one reference on its cursor; a key grab has no
// cursor and carries passiveGrabKeyMarker in its place. A grab goes with
// its client or with its window (or confine-to window). Main thread only.
#pragma once
#include <cstdint>

struct ProxyClient;
struct ProxyCursor;

struct PassiveGrab {
    PassiveGrab *next;
    PassiveGrab *prev;   // the client's first grab's prev is the tail
    uint32_t window;     // grab window id
    uint32_t confineTo;  // confine-to window id; 0 for key grabs
    ProxyCursor *cursor; // referenced, NULL for none; key grabs: the marker
    uint16_t eventMask;  // pointer event mask of a button grab
    uint16_t modifiers;  // or AnyModifier 0x8000
    uint8_t ownerEvents;
    uint8_t detail;      // button or keycode; 0 AnyButton / AnyKey
    uint8_t pointerMode; // 0 Synchronous, 1 Asynchronous
    uint8_t keyboardMode;
};

// Stands in a key grab's cursor field: it holds no cursor reference.
inline ProxyCursor *const passiveGrabKeyMarker = reinterpret_cast<ProxyCursor *>(uintptr_t{1});

// Releases the grab's cursor reference (none for a key grab), unlinks the
// grab from the client's list and frees it.
void xcoreFreePassiveGrab(PassiveGrab *grab, ProxyClient *client);
