// Xext/glx/records.cpp - GLX: the releases of contexts, GLX pixmaps and pbuffers at
// their last reference, with the share groups and display lists they free.
//
// Creation addresses only the first Head of a MetaScreen. Every Head of it
// is reached through the one link a release writes on, and the display holds
// the object once: a second destroy request there would come back as an
// error on whichever client holds that sequence. So each id is destroyed
// once per link, not once per Head.
#include "Xext/glx/glx.h"
#include "Xext/glx/lists.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/glx/shadows.h"
#include "runtime/links.h"
#include "runtime/logging.h"

namespace {

constexpr uint8_t minorCreateContext = 3, minorCreateGLXPixmap = 13, minorCreatePixmap = 22,
                  minorCreateNewContext = 24, minorCreatePbuffer = 27,
                  minorCreateContextAttribs = 34, minorDestroyPbuffer = 28;
// NoGLXDestroyPbuffer of the configured workarounds: the display then
// destroys pbuffers only with the client's connection.
constexpr uint32_t workaroundNoGlxDestroyPbuffer = 0x100000;

// Where a release tells the display; NULL when nothing is to be written: no
// current client (the display destroys the client's objects with its
// connection), no link, or GLX not registered.
RequestWriter *releaseWriter()
{
    if (!currentClient || !currentClient->linkCount || !proxyState->extensions.glx.major)
        return NULL;
    return &currentClient->links[0]->writer;
}

Head *firstHead(const MetaScreen *screen)
{
    return screen ? screen->heads : NULL;
}

// The display's error answers the creation of the record (one of the
// creators' minors): the release that takes it out of the model again has
// nothing to destroy there.
bool creationRefused(std::initializer_list<uint8_t> creators)
{
    if (!currentLink || (currentLink->currentOpcode & 0xFF) != proxyState->extensions.glx.major)
        return false;
    uint8_t minor = uint8_t(currentLink->currentOpcode >> 8);
    return std::find(creators.begin(), creators.end(), minor) != creators.end();
}

void releaseShareGroup(GlxShareGroup *group)
{
    if (!group)
        return;
    if (group->extraReferences > 0) {
        group->extraReferences--;
        return;
    }
    while (group->displayLists)
        glxFreeDisplayList(group->displayLists, group);
    free(group->textures);
    glxShareGroupFreeShadows(group);
    free(group);
}

} // namespace

// ---- Releases ----

void glxReleaseContext(GlxContext *context)
{
    if (context->extraReferences > 0) {
        context->extraReferences--;
        return;
    }
    // Before the group's lists go: the list it compiles may be one of them.
    glxCompileList(context, NULL);
    releaseShareGroup(context->shareGroup);
    RequestWriter *writer = releaseWriter();
    if (Head *direct = dGLDirectHead(context->metaScreen)) {
        if (context->directHandle)
            dGLDestroyContext(direct->dglInstance, context->directHandle);
    } else if (writer && firstHead(context->metaScreen) &&
               !creationRefused(
                   {minorCreateContext, minorCreateNewContext, minorCreateContextAttribs}))
        glxiWriteDestroyContext(writer, context->contextId);
    free(context);
}

void glxReleaseDrawable(GlxDrawable *drawable)
{
    if (drawable->extraReferences > 0) {
        drawable->extraReferences--;
        return;
    }
    RequestWriter *writer = releaseWriter();
    if (Head *direct = dGLDirectHead(drawable->metaScreen)) {
        if (drawable->directHandle)
            dGLDestroyGLXPixmap(direct->dglInstance, drawable->directHandle);
    } else if (writer && firstHead(drawable->metaScreen) &&
               !creationRefused({minorCreateGLXPixmap, minorCreatePixmap}))
        glxiWriteDestroyGLXPixmap(writer, drawable->glxDrawableId);
    free(drawable);
}

void glxReleasePbuffer(GlxPbuffer *pbuffer)
{
    if (pbuffer->extraReferences > 0) {
        pbuffer->extraReferences--;
        return;
    }
    if (Head *direct = dGLDirectHead(pbuffer->metaScreen)) {
        if (pbuffer->directHandle)
            dGLDestroyPbuffer(direct->dglInstance, pbuffer->directHandle);
        free(pbuffer);
        return;
    }
    std::vector<uint32_t> destroyed; // ids toward the link, each written once
    Head *first = creationRefused({minorCreatePbuffer}) ? NULL : firstHead(pbuffer->metaScreen);
    for (Head *head = first; head && currentClient; head = head->next) {
        if (proxyConfig.workarounds & workaroundNoGlxDestroyPbuffer) {
            logStep("Workaround NoGLXDestroyPbuffer for %s ...", scrClientName(currentClient));
            continue;
        }
        RequestWriter *writer = releaseWriter();
        uint32_t id = glxiMapPbufferId(pbuffer->pbufferId, head);
        if (!writer || std::find(destroyed.begin(), destroyed.end(), id) != destroyed.end())
            continue;
        glxiWriteRequest4(writer, minorDestroyPbuffer, id);
        destroyed.push_back(id);
    }
    free(pbuffer);
}
