// Xext/glx/lists.cpp - display lists of a share group: the capture of what a
// context compiles, the lists' order, their releases, and the GLXNewList,
// GLXEndList, GLXDeleteLists and GLXUseXFont handlers.
//
// The list mode of GLXNewList is not read: both modes capture the same
// commands, and the display executes or not as the mode says. The proxy's
// copy changes before the request goes on, except for GLXDeleteLists, whose
// lists stay when it cannot be forwarded.
#include "Xext/glx/lists.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/realdisplay.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/glx.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/render.h"
#include "Xext/glx/setup.h"
#include "Xext/glx/singles.h"
#include "Xext/glx/tags.h"
#include "Xext/trell/trell.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"

#include <X11/X.h>
#include <X11/Xmd.h>
#include <GL/glxproto.h>

namespace {

// ---- Order ----

// The first list numbered number or above; NULL when all lie below.
GlxDisplayList *firstFrom(const GlxShareGroup *group, uint32_t number)
{
    GlxDisplayList *lists = group->displayLists;
    if (!lists || lists->prev->number < number)
        return NULL;
    for (GlxDisplayList *list = lists; list; list = list->next)
        if (list->number >= number)
            return list;
    return NULL;
}

// Before `before`, or at the end when it is NULL.
void insertBefore(GlxShareGroup *group, GlxDisplayList *list, GlxDisplayList *before)
{
    if (!before) {
        linkAppend(group->displayLists, list);
        return;
    }
    if (before == group->displayLists) {
        linkPrepend(group->displayLists, list);
        return;
    }
    list->next = before;
    list->prev = before->prev;
    before->prev->next = list;
    before->prev = list;
}

GlxDisplayList *newList(uint32_t number)
{
    auto *list = static_cast<GlxDisplayList *>(calloc(1, sizeof(GlxDisplayList)));
    if (list) {
        list->number = number;
        list->commands.exactSize = 1;
    }
    return list;
}

// What the list holds goes; it stays where it is, empty.
void emptyList(GlxDisplayList *list)
{
    if (list->font)
        resReleaseFont(list->font, 0);
    else
        glxFreeCommandBuffer(&list->commands);
    list->font = NULL;
    list->glyph = 0;
    list->commands.exactSize = 1;
}

// ---- Contexts compiling a freed list ----

void stopCompiling(GlxContext *context, GlxDisplayList *list)
{
    if (context && context->compilingList == list)
        glxCompileList(context, NULL);
}

int stopCompilingVisit(uint32_t, void *object, ProxyClient *, void *list, void *)
{
    auto *stopped = static_cast<GlxDisplayList *>(list);
    stopCompiling(static_cast<GlxContext *>(object), stopped);
    return stopped->compilers != 0;
}

// Every living context is in the resource table or held by a tag (one the
// client destroyed while a tag keeps it current); the walks run only while
// some context compiles the list.
void forgetCompilers(GlxDisplayList *list)
{
    const GlxGlobals *glx = &proxyState->extensions.glx;
    for (uint32_t tag = 0; tag < glx->tagCount && list->compilers; tag++)
        if (glx->tags[tag].owner)
            stopCompiling(glx->tags[tag].context, list);
    if (list->compilers)
        resForEachOfKind(resKindGlxContext, stopCompilingVisit, list, NULL);
    list->compilers = 0;
}

// The glyph codes the font has: a two-byte font's rows count as the high
// byte. A font the model could not describe may have any 16-bit code.
uint64_t glyphLimit(const ProxyFont *font)
{
    if (!font->info)
        return 0x10000;
    return (uint64_t(font->info->max_byte1) << 8 | font->info->max_char_or_byte2) + 1;
}

} // namespace

// ---- Lists ----

void glxCompileList(GlxContext *context, GlxDisplayList *list)
{
    if (context->compilingList && context->compilingList->compilers)
        context->compilingList->compilers--;
    context->compilingList = list;
    if (list)
        list->compilers++;
}

void glxCaptureListCommand(GlxContext *context, int32_t kind, const uint8_t *data, uint32_t length)
{
    GlxDisplayList *list = context->compilingList;
    if (!list || !length)
        return;
    uint8_t *at = glxCommandReserve(&list->commands, 0, kind, length);
    if (!at) {
        logOutOfMemory(__FILE__, __LINE__);
        return;
    }
    memcpy(at, data, length);
}

void glxFreeDisplayList(GlxDisplayList *list, GlxShareGroup *group)
{
    if (list->compilers)
        forgetCompilers(list);
    emptyList(list);
    linkUnlink(group->displayLists, list);
    free(list);
}

void glxDeleteDisplayLists(GlxContext *context, uint32_t first, uint64_t range)
{
    GlxShareGroup *group = context->shareGroup;
    uint64_t end = uint64_t(first) + range;
    for (GlxDisplayList *list = firstFrom(group, first); list && list->number < end;) {
        GlxDisplayList *next = list->next;
        glxFreeDisplayList(list, group);
        list = next;
    }
}

// ---- NewList (101) ----

void glxNewList(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t tag = xcoreCard32(request + 4);
    MetaScreen *screen = glxCheckTag(tag, request, length);
    if (!screen)
        return;
    glxTapDrawing(request, length, screen);
    if (GlxContext *context = glxTagContext(tag)) {
        GlxShareGroup *group = context->shareGroup;
        uint32_t number = xcoreCard32(request + 8);
        GlxDisplayList *list = firstFrom(group, number);
        if (list && list->number == number) {
            emptyList(list);
        } else {
            GlxDisplayList *fresh = newList(number);
            if (!fresh) {
                xprotoSendError(BadAlloc, 0, request, length, NULL);
                return;
            }
            insertBefore(group, fresh, list);
            list = fresh;
        }
        glxCompileList(context, list);
    }
    if (!glxSingleOnLibrary(row, request, length, screen))
        glxForwardWithTag(request, length, 4);
}

// ---- EndList (102) ----

void glxEndList(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t tag = xcoreCard32(request + 4);
    MetaScreen *screen = glxCheckTag(tag, request, length);
    if (!screen)
        return;
    glxTapDrawing(request, length, screen);
    if (GlxContext *context = glxTagContext(tag))
        glxCompileList(context, NULL);
    if (!glxSingleOnLibrary(row, request, length, screen))
        glxForwardWithTag(request, length, 4);
}

// ---- DeleteLists (103) ----
// The range is a GLsizei: GL deletes nothing for one below 1.

void glxDeleteLists(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t tag = xcoreCard32(request + 4);
    MetaScreen *screen = glxCheckTag(tag, request, length);
    if (!screen)
        return;
    glxTapDrawing(request, length, screen);
    if (!glxSingleOnLibrary(row, request, length, screen) && !glxForwardWithTag(request, length, 4))
        return;
    auto range = (int32_t)xcoreCard32(request + 12);
    GlxContext *context = glxTagContext(tag);
    if (context && range > 0)
        glxDeleteDisplayLists(context, xcoreCard32(request + 8), (uint64_t)range);
}

// ---- UseXFont (12) ----
// The display makes a list for every number asked, an empty one for a
// glyph the font lacks and none for a number past the last list name; the
// proxy keeps records of the lists that can hold a glyph, so that no count
// sizes its memory beyond the font's glyphs. Every new record goes in order
// into the place the deletion cleared.

namespace {

// On a Head that renders GL inside the proxy the library makes the lists,
// from the font as the proxy's own connection to the display loads it by
// name; only the lists the proxy keeps records of, so that no count makes
// the library loop beyond the font's glyphs.
void useXFontOnLibrary(DglInstance *instance, uint32_t tag, const ProxyFont *font, uint32_t first,
                       uint32_t count, uint32_t base)
{
    if (!count)
        return;
    dGLMakeCurrent(instance, tag);
    // On the context's own connection, which the library asks about the
    // font: loaded on another, it might not be there yet when asked.
    Display *display = dGLTagDisplay(instance, tag);
    Font loaded = XLoadFont(display, font->name);
    instance->entryPoints.glXUseXFont(loaded, int(first), int(count), int(base));
    XUnloadFont(display, loaded);
}

} // namespace

void glxUseXFont(const ExtRequestRow *, uint8_t *request, uint32_t length)
{
    uint32_t tag = xcoreCard32(request + 4);
    MetaScreen *screen = glxCheckTag(tag, request, length);
    if (!screen)
        return;
    uint32_t fontId = xcoreCard32(request + 8);
    ProxyFont *font = resLookupFont(fontId);
    if (!font) {
        xprotoSendError(BadFont, fontId, request, length, NULL);
        return;
    }
    GlxContext *context = glxTagContext(tag);
    if (!context) {
        xprotoSendExtensionError(GLXBadContext, tag, request, length, NULL);
        return;
    }
    uint32_t first = xcoreCard32(request + 12), count = xcoreCard32(request + 16);
    uint32_t base = xcoreCard32(request + 20);
    glxDeleteDisplayLists(context, base, count);
    uint64_t glyphs = glyphLimit(font) > first ? glyphLimit(font) - first : 0;
    uint64_t numbers = uint64_t(UINT32_MAX) + 1 - base;
    uint32_t kept = (uint32_t)std::min<uint64_t>({count, glyphs, numbers});
    GlxShareGroup *group = context->shareGroup;
    GlxDisplayList *after = firstFrom(group, base);
    for (uint32_t i = 0; i < kept; i++) {
        GlxDisplayList *list = newList(base + i);
        if (!list) {
            xprotoSendError(BadAlloc, 0, request, length, NULL);
            return;
        }
        list->glyph = first + i;
        list->font = font;
        resRefFont(font, fontId);
        insertBefore(group, list, after);
    }
    glxTapDrawing(request, length, screen);
    if (Head *direct = dGLDirectHead(screen)) {
        useXFontOnLibrary(direct->dglInstance, glxTagServerTag(tag), font, first, kept, base);
        return;
    }
    glxForwardWithTag(request, length, 4);
}
