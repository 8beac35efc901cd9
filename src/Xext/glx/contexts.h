// Xext/glx/contexts.h - a client's GLX contexts and the share groups they
// have in common: the three creators, destroy, the requests that name a
// context (IsDirect, QueryContext, CopyContext) or a context tag (WaitGL,
// WaitX, SwapBuffers), the texture-name table of a share group, and the
// pending data of a forwarded MakeCurrent.
//
// A context is created in the model first and then forwarded to the first
// Head's display; when the display refuses the creation, its error takes
// the id out of the model again (pendingUndoCreate), and nothing is sent to
// destroy what the display never made. A client is told its context renders
// directly exactly when it asked for a direct one (its own GL library then
// renders it).
//
// Texture names come from the display and, through bindings, from the
// client: the table tracks names below glxTextureNameLimit only, so no name
// can size or index it beyond that.
//
// Request steps run from their rows in Xext/glx/setup.cpp, after the count,
// the length check and the swap. Main thread only.
#pragma once
#include <cstdint>

#include "Xext/extblock.h"

struct GlxContext;
struct GlxShareGroup;
struct ProxyClient;

// Names at or above this are neither registered nor forgotten (12 bytes an
// entry: 3 MB at most per share group).
constexpr uint32_t glxTextureNameLimit = 1u << 18;

// ---- Share groups ----

// The context takes the share list's group (one more extra reference), or
// a new one without a share list; 0 when memory runs out (nothing changed).
int glxShareGroupAttach(GlxContext *context, GlxContext *shareList);
// Registers a name (target 0, GL_TEXTURE0, no mipmap generation), growing the
// table in blocks of 1024 entries; logs and registers nothing when the name is
// beyond glxTextureNameLimit or memory runs out.
void glxShareGroupAddTexture(uint32_t name, GlxShareGroup *group);
// Forgets a name: the highest lowers the count, any other clears its
// target; 0 and names at or above the count are ignored.
void glxShareGroupRemoveTexture(uint32_t name, GlxShareGroup *group);
// Registers the names in the share group of the current client's tag (from
// the last to the first) and sends the GLXGenTextures reply the proxy builds.
void glxiReplyGenTextures(uint32_t tag, const uint32_t *names, uint32_t count);

// ---- MakeCurrent pending data ----

// The data of a forwarded MakeCurrent's PendingReply; NULL out of memory
// (logged). The reply handler reads the tag back; the owner and the
// display-side sequence, set by the request step, let a binding the display
// refuses give back the tag it took.
struct GlxCurrentPending {
    uint32_t tag;
    uint32_t oldTag;
    uint32_t drawable;
    uint32_t contextId;
    ProxyClient *owner;
    uint16_t displaySequence;
};
GlxCurrentPending *glxNewCurrentPending(uint32_t tag, uint32_t oldTag, uint32_t drawable,
                                        uint32_t contextId);
void glxFreeCurrentPending(void *pending);

// ---- Request steps ----

void glxCreateContext(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxDestroyContext(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxIsDirect(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxIsDirectReply(uint8_t *reply, uint32_t length);
void glxWaitGL(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxWaitX(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxCopyContext(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxSwapBuffers(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxCreateNewContext(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxQueryContext(const ExtRequestRow *row, uint8_t *request, uint32_t length);
// The reply's FBConfig, visual and screen become those the client knows.
void glxQueryContextReply(uint8_t *reply, uint32_t length);
void glxCreateContextAttribs(const ExtRequestRow *row, uint8_t *request, uint32_t length);
