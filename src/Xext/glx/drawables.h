// Xext/glx/drawables.h - a client's GLX pixmaps (resource kind 15),
// pbuffers (kind 16) and GLX windows: their creators, destroys and the two
// requests on drawable attributes, with the SGIX pbuffer codes of
// GLXVendorPrivate.
//
// GLX pixmaps and pbuffers are records of the model created on the first
// Head of their MetaScreen; a destroy request only takes the id out of the
// table, and the display hears of it from the release at the last
// reference, which a context tag may still hold (Xext/glx/glx.h). When the
// display refuses a forwarded creation, its error takes the id out of the
// model again and the release tells it nothing.
//
// A GLX window is an ordinary child window of the model (kind 1) under the
// client's X window, of the FBConfig's depth and visual, made on the
// display with core requests. Its destroy destroys it on the display too.
//
// Request steps run from their rows in Xext/glx/setup.cpp, after the count,
// the length check and the swap. Main thread only.
#pragma once
#include <cstdint>

#include "Xext/extblock.h"

struct GlxPbuffer;
struct MetaScreen;
struct VisualRecord;

// A pbuffer record of width and height, largest 0 and preserved 1, then
// the count attribute pairs (host order, 8 bytes each) applied in order: a
// later pair overrides an earlier one, attribute 0 is skipped, an unknown
// one logged on the warning channel and skipped. Entered into the table
// under id; NULL when memory runs out (nothing entered). Its MetaScreen is
// set only once it is in the table, so the release of a failed entry
// writes nothing.
GlxPbuffer *glxNewPbuffer(MetaScreen *screen, VisualRecord *config, uint32_t id, uint16_t width,
                          uint16_t height, const uint8_t *pairs, uint32_t count);

// ---- Request steps ----

void glxCreateGLXPixmap(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxDestroyGLXPixmap(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxCreatePixmap(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxDestroyPixmap(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxCreatePbuffer(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxDestroyPbuffer(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxGetDrawableAttributes(const ExtRequestRow *row, uint8_t *request, uint32_t length);
// The reply's GLX_FBCONFIG_ID values become the ids the client knows.
void glxGetDrawableAttributesReply(uint8_t *reply, uint32_t length);
void glxChangeDrawableAttributes(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxCreateWindow(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxDestroyWindow(const ExtRequestRow *row, uint8_t *request, uint32_t length);

// Vendor codes 65543 (CreateGLXPbufferSGIX) and 65544
// (DestroyGLXPbufferSGIX) of GLXVendorPrivate, whose row converted the
// 12-byte head; these check the length and convert the body.
void glxCreatePbufferSGIX(uint8_t *request, uint32_t length);
void glxDestroyPbufferSGIX(uint8_t *request, uint32_t length);
