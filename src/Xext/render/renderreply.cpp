// Xext/render/renderreply.cpp - the rewrite of RENDER's QueryPictFormats reply
// by what the proxy offers. The reply comes from a display: every count in
// it is checked against the bytes that are really there.
#include "Xext/render/render.h"

#include "Proxy/road/wire.h"

#include <cstring>

namespace {

// The reply rewritten in place: it only shrinks, so what is kept moves
// toward the front over what was read already.
struct PictFormatsRewrite {
    uint8_t *in;
    uint8_t *out;
    const uint8_t *end;
    uint32_t screens, depths, visuals;
    bool keptScreen[256];
    const PictFormatsFilter *filter;
};

uint32_t keepFormats(PictFormatsRewrite *r, uint32_t count)
{
    uint32_t kept = 0;
    for (uint32_t f = 0; f < count && r->end - r->in >= 28; f++, r->in += 28) {
        if (!r->filter->formatOffered(r->filter->user, wireGet32(r->in)))
            continue;
        memmove(r->out, r->in, 28);
        r->out += 28;
        kept++;
    }
    return kept;
}

// One depth of a screen: kept (its screen shown) with the proxy's visual ids, and
// without the visuals the proxy does not offer.
void rewriteDepth(PictFormatsRewrite *r, const void *head)
{
    uint8_t depth = r->in[0];
    uint32_t count = wireGet16(r->in + 2);
    uint8_t *depthOut = r->out;
    if (head) {
        memmove(r->out, r->in, 8);
        r->out += 8;
    }
    r->in += 8;
    uint32_t kept = 0;
    for (uint32_t v = 0; v < count && r->end - r->in >= 8; v++, r->in += 8) {
        if (!head)
            continue;
        uint32_t format = wireGet32(r->in + 4);
        uint32_t visual = r->filter->visualOf(r->filter->user, head, wireGet32(r->in), depth);
        if (!visual)
            continue;
        wirePut32(r->out, visual);
        wirePut32(r->out + 4, format);
        r->out += 8;
        kept++;
    }
    if (!head)
        return;
    wirePut16(depthOut + 2, kept);
    r->depths++;
    r->visuals += kept;
}

void rewriteScreens(PictFormatsRewrite *r, uint32_t count)
{
    r->screens = 0;
    for (uint32_t s = 0; s < count && r->end - r->in >= 8; s++) {
        uint32_t depthCount = wireGet32(r->in);
        const void *head = r->filter->screenShown(r->filter->user, s);
        uint8_t *screenOut = r->out;
        if (head) {
            memmove(r->out, r->in, 8);
            r->out += 8;
        }
        r->in += 8;
        uint32_t depthsBefore = r->depths;
        for (uint32_t d = 0; d < depthCount && r->end - r->in >= 8; d++)
            rewriteDepth(r, head);
        if (s < 256)
            r->keptScreen[s] = head != NULL;
        if (!head)
            continue;
        wirePut32(screenOut, r->depths - depthsBefore);
        r->screens++;
    }
}

// One subpixel order per screen: those of the screens kept.
uint32_t keepSubpixels(PictFormatsRewrite *r, uint32_t count, uint32_t screenCount)
{
    if (!r->filter->subpixels)
        return 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count && r->end - r->in >= 4; i++, r->in += 4) {
        if (count == screenCount && i < 256 && !r->keptScreen[i])
            continue;
        memmove(r->out, r->in, 4);
        r->out += 4;
        kept++;
    }
    return kept;
}

} // namespace

uint32_t renderRewritePictFormats(uint8_t *reply, uint32_t length, const PictFormatsFilter *filter)
{
    if (length < 32)
        return length;
    PictFormatsRewrite r = {};
    r.in = r.out = reply + 32;
    r.end = reply + length;
    r.filter = filter;
    uint32_t screenCount = wireGet32(reply + 12);
    wirePut32(reply + 8, keepFormats(&r, wireGet32(reply + 8)));
    rewriteScreens(&r, screenCount);
    uint32_t subpixels = keepSubpixels(&r, wireGet32(reply + 24), screenCount);
    wirePut32(reply + 12, r.screens);
    wirePut32(reply + 16, r.depths);
    wirePut32(reply + 20, r.visuals);
    wirePut32(reply + 24, subpixels);
    length = (uint32_t)(r.out - reply);
    wirePut32(reply + 4, (length - 32) / 4);
    return length;
}
