// Xext/glx/tags.h - context tags: the one table of bindings of a client's
// GLX context to a drawable that every client's tags index, and the
// look-ups every GL request makes through it.
//
// A tag is the index of its GlxTag in the table; entry 0 is never handed
// out, so tag 0 names nothing. The table grows by 1024 entries, hands out
// the lowest free entry first and never shrinks while it exists; it is
// freed when the last client holding tags stops, and at reset. Growing may
// move the entries: a GlxTag pointer is good only until the next
// glxAllocTag.
//
// Clients only ever see the proxy's tag numbers. A binding forwarded to the
// display gets the display's own tag from the MakeCurrent reply; requests
// forwarded for the tag carry that one (glxTagServerTag).
//
// The look-ups that name no client (glxTagScreen, glxTagContext) answer
// for the current client only. Main thread only.
#pragma once
#include <cstdint>

#include "runtime/buffer.h"

struct ExtRequestRow;
struct GlxContext;
struct GlxDrawable;
struct GlxPbuffer;
struct Head;
struct MetaScreen;
struct ProxyClient;
struct VisualRecord;

constexpr uint32_t glxTagBlock = 1024;

struct GlxTag {
    ProxyClient *owner;     // NULL: a free entry
    GlxContext *context;    // one reference held; NULL until bound
    uint32_t contextId;     // as the client gave it
    uint32_t drawableId;    // as the client gave it; a GLX pixmap or
                            // pbuffer holds one reference, a window none
    GlxDrawable *glxPixmap; // the drawable's record while it is a GLX
    GlxPbuffer *pbuffer;    // pixmap or pbuffer, else NULL: the id may
                            // have left the table before the tag lets go
    MetaScreen *metaScreen; // the drawable's
    Buffer reassembly;      // GLXRenderLarge pieces of a client of the
                            // other byte order
    const VisualRecord *drawableVisual;
    uint16_t displaySequence; // display-side sequence of the last
                              // MakeCurrent forwarded for the tag (one
                              // real display)
    uint32_t displayTag;      // the display's tag; 0 while unknown
};

// ---- The table ----

// A free entry, all zero, owned by the client; NULL when the table cannot
// grow (table and count as they were).
GlxTag *glxAllocTag(ProxyClient *client);
// The tag number of an entry of the table.
uint32_t glxTagNumber(const GlxTag *tag);
// The entry when tag is not 0, below the count and owned by client; NULL
// otherwise.
GlxTag *glxTagOfClient(const ProxyClient *client, uint32_t tag);
// glxTagOfClient of the current client: its MetaScreen and its context.
MetaScreen *glxTagScreen(uint32_t tag);
GlxContext *glxTagContext(uint32_t tag);
// glxTagScreen made the client's current MetaScreen; NULL after
// GLXBadContextTag went to the client for the request.
MetaScreen *glxCheckTag(uint32_t tag, const uint8_t *request, uint32_t length);
// The request into the Recordings of the client's drawing, on screen.
void glxTapDrawing(const uint8_t *request, uint32_t length, MetaScreen *screen);
// Forwards the request with its context tag at `at` made the display's;
// false after BadAlloc.
bool glxForwardWithTag(uint8_t *request, uint32_t length, uint32_t at);
// The display's tag: 0 for tag 0, a tag at or above the count or a free
// entry. Whoever owns it: the state copy reads its own temporary tags too.
uint32_t glxTagServerTag(uint32_t tag);
// Stores the display's tag; an invalid tag is only logged (Xhint).
void setGLXTagForServer(uint32_t tag, uint32_t displayTag);

// ---- Bindings ----

// Binds the tag to the context and the drawable (window, GLX pixmap or
// pbuffer), moving the references it holds; the tag's MetaScreen, or NULL
// and the tag unchanged when the drawable is unknown.
MetaScreen *glxTagSetCurrent(GlxTag *tag, GlxContext *context, uint32_t contextId,
                             uint32_t drawableId);
// Unbinds and frees one tag. With a client, the display lets go of its
// binding through the client's first DisplayLink (once, however many Heads
// the MetaScreen has); without one (the state copy's own tags) nothing is
// written.
void glxReleaseTag(GlxTag *tag, ProxyClient *client);
// A client stops: every tag it holds is released, and the table freed when
// no other client holds one; its stored client information goes too.
void glxReleaseClient(ProxyClient *client);
// The client's resources are gone: what the library kept apart for it ends
// once nothing of it is left.
void glxClientGone(uint32_t index);
// Told first: the state copy, which this layer cannot see, lets go of what
// it read for the client.
extern void (*glxClientGoneHook)(uint32_t index);
// GLXWaitGL for every tag of the client that the display has bound, on the
// client's first DisplayLink; head is not used.
void glxWaitAllTags(ProxyClient *client, Head *head);

// ---- MakeCurrent (5), MakeContextCurrent (26) ----
// Request steps of their rows. A binding is forwarded and answered by the
// display, whose tag the reply handler stores and replaces by the proxy's;
// a release (context and drawable 0) is answered at once with tag 0. A
// binding that fails leaves a tag it allocated free again.

void glxMakeCurrent(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxMakeContextCurrent(const ExtRequestRow *row, uint8_t *request, uint32_t length);
// Vendor code 65537 of GLXVendorPrivateWithReply: bound as GLXMakeCurrent
// and sent to the display as one, its read drawable unused; its reply is
// GLXMakeCurrent's.
void glxMakeCurrentReadSGI(const ExtRequestRow *row, uint8_t *request, uint32_t length);
// The reply handler of both: a reply whose pending data is gone is dropped.
int glxMakeCurrentReply(uint8_t *reply, uint32_t length);
