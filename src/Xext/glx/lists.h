// Xext/glx/lists.h - display lists: the proxy's own copy of every list of a
// share group, so that the GL state is there to be copied again; and the
// handlers of GLXNewList, GLXEndList, GLXDeleteLists and GLXUseXFont, which
// keep that copy and then pass the request on under the display's tag.
//
// A list is either the render commands that passed between GLXNewList and
// GLXEndList (one exact-size chunk per GLXRender body, one per large
// command), or, made by GLXUseXFont, a font reference and a glyph. The
// group's lists stay in ascending order of number, font lists included, so
// a number has one record at most. GLXNewList of a number that exists
// empties that record in place.
//
// A context that compiles a list points at it; every release of a list
// (GLXDeleteLists, GLXUseXFont over its number, the group going) clears the
// pointer of each context compiling it, since GL lets a client delete the
// list it compiles and go on compiling.
//
// Main thread only; the handlers run from their rows after the count, the
// length check and the swap.
#pragma once
#include <cstdint>

#include "Xext/extblock.h"

struct GlxContext;
struct GlxDisplayList;

// The commands go into the list the context compiles, when it compiles one:
// kind -1 a GLXRender body, kind 0 one whole large command. Out of memory
// only the proxy's copy loses them ("Out of memory (%s:%d)").
void glxCaptureListCommand(GlxContext *context, int32_t kind, const uint8_t *data, uint32_t length);
// Frees the lists of the context's share group numbered first up to, not
// including, first + range (in 64 bits: a range past the last name does not
// wrap to the low numbers).
void glxDeleteDisplayLists(GlxContext *context, uint32_t first, uint64_t range);
// The context compiles the list from now on (NULL: none).
void glxCompileList(GlxContext *context, GlxDisplayList *list);

// ---- Request steps ----

void glxNewList(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxEndList(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxDeleteLists(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxUseXFont(const ExtRequestRow *row, uint8_t *request, uint32_t length);
