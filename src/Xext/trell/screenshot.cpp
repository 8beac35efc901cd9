// Xext/trell/screenshot.cpp - screenshots of every MetaScreen into every
// Recording (TrellChangeRecording mode 9): the screen's window tree is
// fetched from the real display through the asking client's first
// DisplayLink into one 24-bit image, which becomes a screenshot entry once
// its last piece has arrived.
#include "Xext/trell/requests.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/trell/recording.h"
#include "Xext/trell/stream.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/ximage.h"

namespace {

// What a reader can take without knowing any visual: 8 bits of red, green
// and blue in this order, most significant byte first.
const ImageFormat screenshotFormat = {ZPixmap,  24, 24,       8,      MSBFirst,
                                      MSBFirst, 8,  0xFF0000, 0xFF00, 0xFF};

struct Screenshot {
    uint32_t screenNumber;
    XImage *image;
};

// The fetch of one screen is complete: the image goes into every Recording.
// A fetch whose link closed first has only its image to let go of.
void screenshotReady(ImageJob *job, void *data)
{
    auto *shot = static_cast<Screenshot *>(data);
    if (!job->dropped)
        trellScreenshotReady(shot->screenNumber, shot->image);
    shot->image->f.destroy_image(shot->image);
    free(shot);
}

const char *shootScreen(ProxyClient *client, MetaScreen *screen)
{
    ProxyWindow *root = screen->rootWindow;
    if (!root)
        return NULL;
    if (const char *message = winSyncDisplays(root, 1))
        return message;
    uint32_t width = screen->rectangle.width, height = screen->rectangle.height;
    logStep("Recording screenshot of screen #%u (%ux%u) ...", (uint32_t)screen->screenNumber, width,
            height);
    auto *shot = static_cast<Screenshot *>(memAlloc(sizeof(Screenshot)));
    XImage *image = shot ? ximgCreateImage(&screenshotFormat, (int)width, (int)height) : NULL;
    if (!image) {
        free(shot);
        return msgOutOfMemory(__FILE__, __LINE__);
    }
    *shot = Screenshot{(uint32_t)screen->screenNumber, image};
    // On success the completion owns the image, whether the answers come or
    // the link closes before them.
    const char *message =
        winFetchImage(client, root, 0, 0, width, height, screen, image, screenshotReady, shot);
    if (message && (strcmp(message, "UNE") == 0 || strncmp(message, "Out of memory", 13) == 0)) {
        image->f.destroy_image(image);
        free(shot);
    }
    return message;
}

} // namespace

void trellScreenshotReady(uint32_t screenNumber, XImage *image)
{
    uint64_t bytes = (uint64_t)image->bytes_per_line * (uint64_t)image->height;
    if (bytes > 0xFFFFFFF0u - 32)
        return;
    uint32_t length = 32 + wirePad4((uint32_t)bytes);
    for (Recording *recording = trellRecordings; recording; recording = recording->next) {
        if (recording->ended)
            continue;
        uint8_t *entry = trellReserveMeta(recording, metaScreenshot, length);
        if (!entry)
            continue;
        wirePut16(entry + 4, screenNumber);
        wirePut32(entry + 16, (uint32_t)image->width);
        wirePut32(entry + 20, (uint32_t)image->height);
        wirePut32(entry + 24, (uint32_t)image->depth);
        memcpy(entry + 32, image->data, (size_t)bytes);
    }
}

const char *trellRequestScreenshots(ProxyClient *client)
{
    const char *result = NULL;
    for (MetaScreen *screen = proxyState->metaScreens; screen && !result; screen = screen->next)
        result = shootScreen(client, screen);
    return result;
}

const char *trellScreenshot(ProxyClient *client)
{
    const char *result = trellRequestScreenshots(client);
    // The screenshots are in the Recordings when the request is done.
    if (const char *message = xproxySyncAllClients())
        if (!result)
            result = message;
    return result;
}
