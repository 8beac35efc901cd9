// Xext/input/xinput.h - XInputExtension: X Input 1.x with the XInput 2 requests
// XIQueryVersion, XIWarpPointer, XIChangeCursor and XIChangeHierarchy, all
// forwarded. The proxy keeps no device state; it changes only the version
// (the lowest of 1.5 and every display's, which decides the requests and
// events that exist), the MetaScreen root windows in the forwarded requests
// and the server time, which device events and XIGetDeviceFocus advance.
//
// The version a client is told is capped at the registered one, in
// XIGetExtensionVersion and in XIQueryVersion alike: a client offered XI2
// would select XI2 events the proxy does not serve and get no input. The
// recording tool (WM_NAME exactly "ortrellxtool") is told 2.0.
//
// Keeps nothing but its record pointer (ProxyState::extensions.xiRecord).
// Main thread only.
#pragma once
#include <cstdint>

struct ExtensionRecord;
typedef struct _XDisplay Display;

// Asks every real display for its XInput version (major x 64 + minor, 0:
// none), lowers the record's version to the smallest and registers
// "XInputExtension" (also when the display listed it as
// "XInputDeviceEvents"); "Display %s does not support extension %s" when a
// display has none. NULL or a message.
const char *xiInit(ExtensionRecord *slot);

// How the init asks a display for its version: xrcXInputVersion. A test may
// put its own here and must restore it.
typedef uint32_t XiVersionQuery(Display *display);
extern XiVersionQuery *xiVersionQuery;
