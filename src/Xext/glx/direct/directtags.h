// Xext/glx/direct/directtags.h - the library objects that mirror a direct Head's
// GLX objects: context tags (bindings of a library context to a draw and a
// read drawable), library contexts by handle, pbuffers, GLX pixmaps and GLX
// windows; the points where a client's own X requests must have reached the
// display before the library touches a drawable; and the exclusive service
// that keeps other clients out while one is between glBegin and glEnd.
//
// A tag is the number of a slot of the instance's table; slot 0 is never
// used, so an instance has at most 255 tags. tagCount is the highest slot in
// use; slots below it may be free. Tag, handle and visual look-ups that fail
// are logged and change nothing; creators return 0 then, and the GLX layer
// answers the client with its own error.
//
// Every library call passes the instance's display. Main thread only.
#pragma once
#include <cstdint>
#include <functional>

#include "Xext/glx/direct/directbudget.h"

struct DglEntryPoints;
struct _XDisplay;
typedef struct _XDisplay Display;
struct DglInstance;
struct Head;
struct MetaScreen;

// The MetaScreen's first Head that renders GL inside the proxy, or NULL:
// the one whose instance serves the MetaScreen's GLX objects.
Head *dGLDirectHead(const MetaScreen *screen);

// The tag bound to (context of the handle, draw, read): an equal binding's
// when there is one (only its owner changes), else the highest free slot,
// else the next one. 0 for an unknown handle, and when all 255 are bound,
// and past the client's memory limit: a new binding charges the drawables'
// buffers, a window's by the size given for it (dGLChargeDrawables).
uint32_t dGLBindTag(DglInstance *instance, uint32_t contextHandle, uint32_t draw, uint32_t read,
                    uint32_t owner, DglDrawableSize drawSize = {}, DglDrawableSize readSize = {});
// Whether the context of the handle can draw on the drawables (ids on the
// display): the library knows a pbuffer or GLX pixmap only on the
// connection it made it on, and on another one draws into a buffer of its
// own or refuses the drawable. A binding across connections is logged and
// false; windows, which the display keeps for every connection, and unknown
// handles are true.
bool dGLCanBind(DglInstance *instance, uint32_t contextHandle, uint32_t draw, uint32_t read);
// The tag is bound: within the slots in use and holding a context.
bool dGLTagInUse(const DglInstance *instance, uint32_t tag);
// The connection the tag's context was made on; the instance's for a tag
// not in use.
Display *dGLTagDisplay(const DglInstance *instance, uint32_t tag);
// Makes the tag's context current on its drawables; the first time, the
// client's link to the display is synchronised before. An invalid tag (0,
// above tagCount, or free) is logged and changes nothing.
void dGLMakeCurrent(DglInstance *instance, uint32_t tag);
// The door to the library for a request of the tag: what the GL thread
// still runs for the instance ends first (at once on the GL thread itself),
// then the tag is made current when another one is; the entry points.
DglEntryPoints &dGLEnter(DglInstance *instance, uint32_t tag);
// Unbinds the tag; ends the exclusive service.
void dGLDestroyTag(DglInstance *instance, uint32_t tag);

// After MapWindow or UnmapWindow of a window (its id on the display) that a
// tag draws into and that the library has used: synchronises the client's
// link, so that the change reaches the display before the library draws.
void dGLSyncDrawable(DglInstance *instance, uint32_t drawable);

// The most names, lists or list numbers one request may have the library
// make or visit: a client asks for a handful, while the library does the
// work of the whole count on the thread that serves every client.
constexpr uint32_t dglCountLimit = 1u << 20;

// A primitive a client leaves open holds the lane it runs on (directthread)
// for at most the instance's beginTimeout (dglDefaultBeginTimeout when 0)
// while others wait for that lane; past it the primitive is ended on the
// lane and the client is denied for dglExclusiveDeniedTimeouts times the
// time-out: its open primitives hold nobody meanwhile, so that a client
// sending glBegin again and again holds the others once, not every time.
// The denial is counted for the client (by index) until the loop's clock
// passes until.
void dGLDenyHold(DglInstance *instance, uint32_t client, int64_t until);
bool dGLHoldDenied(const DglInstance *instance, uint32_t client);
constexpr uint32_t dglDefaultBeginTimeout = 3000; // ms
constexpr uint32_t dglExclusiveDeniedTimeouts = 20;

// Contexts; results are handles (dGLAddContext), 0 on failure. attributes:
// NULL, or attributePairs (name, value) pairs of GLXCreateContextAttribs;
// lists longer than dglMaxAttributePairs are refused.
//
// The client's request a creator serves: given, the handle comes back at
// once and the library makes the context on its lane's GL thread
// (dGLDetachCreation), the client answered error there when it makes none
// (the handle's record then holds no context), and answered BadAlloc at once
// the same way when no GL thread or job can be had for it; NULL, or while
// the state copy runs, the library makes it on this thread first (the
// state copy's own context), 0 when it made none.
struct DglCreation {
    const uint8_t *request; // whole
    uint32_t length;
    uint8_t error; // 0: none
};
constexpr uint32_t dglMaxAttributePairs = 49;
uint32_t dGLCreateContext(DglInstance *instance, int screen, uint32_t visualId,
                          uint32_t shareHandle, const uint32_t *attributes, uint32_t attributePairs,
                          const DglCreation *creation = NULL);
uint32_t dGLCreateNewContext(DglInstance *instance, int screen, uint32_t fbconfigId,
                             uint32_t renderType, uint32_t shareHandle,
                             const DglCreation *creation = NULL);
// The library's copy of the mask's state groups. A tag other than 0 names
// the source's binding, which is made current and flushed first. 1 when the
// copy was made; 0 for an unknown handle (logged) and for a copy that the
// library or its display refused (their X error is caught, not logged).
// With the request asked, a copy between contexts of one lane runs on that
// lane's GL thread: dglCopyHanded comes back, and the client is answered
// BadValue (the mask) there when it is refused, as a creation's error is.
constexpr int dglCopyHanded = 2;
int dGLCopyContext(DglInstance *instance, uint32_t sourceHandle, uint32_t destinationHandle,
                   uint32_t mask, uint32_t tag, const DglCreation *asked = NULL);
// Destroys every tag of the context too; the last library resource of the
// instance reloads its library.
void dGLDestroyContext(DglInstance *instance, uint32_t contextHandle);

// Drawables on the library; results are the library's XIDs, 0 on failure.
// The X pixmap of a GLX pixmap comes from the client's own link, which is
// synchronised first; its size is the model's (for the charge of its
// buffers: the display is not asked).
// With a creation and made given, the library makes the drawable on the
// client's lane's GL thread: dglCreationHanded comes back, and made is told
// the XID (0: none, the client answered the creation's error) on this
// thread, as the client's, when the job ends; not at all when the client
// left meanwhile. 0 when no GL thread or job can be had for it: nothing is
// made here for want of one.
constexpr uint32_t dglCreationHanded = UINT32_MAX; // no XID has the top bits
uint32_t dGLCreatePbuffer(DglInstance *instance, int screen, uint32_t fbconfigId, uint32_t width,
                          uint32_t height, uint32_t largest, uint32_t preserved,
                          const DglCreation *creation = NULL,
                          std::function<void(uint32_t)> made = {});
void dGLDestroyPbuffer(DglInstance *instance, uint32_t pbuffer);
uint32_t dGLCreateGLXPixmap(DglInstance *instance, int screen, uint32_t visualId, uint32_t pixmap,
                            DglDrawableSize size, const DglCreation *creation = NULL,
                            std::function<void(uint32_t)> made = {});
void dGLDestroyGLXPixmap(DglInstance *instance, uint32_t glxPixmap);
void dGLDestroyWindow(DglInstance *instance, uint32_t glxWindow);
// With the request asked (in this program's byte order), on the GL thread
// of the lane whose binding draws on the drawable, behind what runs there.
void dGLSwapInterval(DglInstance *instance, uint32_t drawable, int interval,
                     const DglCreation *asked = NULL);

// Before an image of the display is read: every tag's drawing finished,
// but for a lane that works (the image shows what it drew so far) or that
// finished them for this read (the reader waited for that in its input).
void dGLFinishAll(DglInstance *instance);
// The lane's tags' drawing finished, on its thread; dglEveryLane: those of
// every lane that needs it (dGLLaneNeedsFinish), here.
constexpr uint32_t dglEveryLane = UINT32_MAX;
void dGLFinishTags(DglInstance *instance, uint32_t lane);
// After such a read was forwarded: a round trip on every client's links.
void dGLSyncDisplays();
