// Proxy/misc.h - small utilities that work on the real display for the
// proxy's own bookkeeping. Main thread only.
#pragma once
#include <cstdint>

struct DisplayLink;

// Makes a time stamp that the real display generated the proxy's server
// time when it is newer (by signed 32-bit difference, so times wrap); 0 is
// ignored. Returns the time stamp unchanged; link is not used.
uint32_t mainNoteServerTime(uint32_t timestamp, DisplayLink *link);

// An UngrabPointer (UngrabKeyboard) on the first DisplayLink of the client
// that holds the active pointer (keyboard) grab, so that a client the proxy
// keeps without its connection does not hold the real display's input;
// with flush the link is flushed. Nothing without such a client or link.
void miscUngrabPointerOnDisplay(int flush);
void miscUngrabKeyboardOnDisplay(int flush);
