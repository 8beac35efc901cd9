// Xext/glx/glcopy/glcopytextures.cpp - the images of a context's share group in the
// state copy: every texture the group's table knows a target for, bound on
// the source and on the target, its parameters that differ from GL's
// initial ones and every level of every face, re-sent as TexImage commands
// whose pixel-store head says how the image is packed, so the target's own
// unpack state never matters. On a Head that renders GL inside the proxy the
// colour tables and convolution filters of the imaging subset follow.
//
// A direct Head is read at once. A forwarding Head is asked by GL single
// requests on the source link; each reply writes its commands when it
// comes, in the order of the queries: a level's internal format, then its
// size, whose reply asks for the border, the image and (level 0) the
// parameters. A copy of its own waits for every reply before it goes on;
// an asynchronous snapshot's job leaves them to the link, and the commands
// wait in its targetCommands until the jobs end.
//
// Images are read in a format their internal format takes back: depth as
// depth components, float formats as floats; colour as the format table
// says.
#include "Xext/glx/glcopy/glcopy.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "Proxy/model/resource.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/wire.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Proxy/xcore.h"
#include "Proxy/xproxy.h"
#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/render.h"
#include "Xext/glx/shadows.h"
#include "Xext/glx/tags.h"
#include "Xext/glx/indirect/rendertable.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/units.h"
#include "xhelpers/gldatatype.h"
#include "xhelpers/glinternalformat.h"

// The queries of one job still in flight. The job lets go of it when it
// ends; replies that come later find no job and write nothing.
struct GlCopyTextureReads {
    GlCopyJob *job;
    uint32_t pending;
};

namespace {

// GL versions of the conditions below, as GlVersionCodes.
constexpr GlVersionCode gl1_1 = unitVersionCode(1, 1);
constexpr GlVersionCode gl1_2 = unitVersionCode(1, 2);
constexpr GlVersionCode gl1_4 = unitVersionCode(1, 4);
constexpr GlVersionCode gl2_0 = unitVersionCode(2, 0);

enum : uint16_t {
    opTexParameterfv = glxRenderOpcode("glTexParameterfv"),
    opTexParameteriv = glxRenderOpcode("glTexParameteriv"),
    opTexImage1D = glxRenderOpcode("glTexImage1D"),
    opTexImage2D = glxRenderOpcode("glTexImage2D"),
    opColorTable = glxRenderOpcode("glColorTable"),
    opColorTableParameterfv = glxRenderOpcode("glColorTableParameterfv"),
    opConvolutionFilter1D = glxRenderOpcode("glConvolutionFilter1D"),
    opConvolutionFilter2D = glxRenderOpcode("glConvolutionFilter2D"),
    opConvolutionParameterfv = glxRenderOpcode("glConvolutionParameterfv"),
    opSeparableFilter2D = glxRenderOpcode("glSeparableFilter2D"),
    opTexImage3D = glxRenderOpcode("glTexImage3D"),
    opBindTexture = glxRenderOpcode("glBindTexture"),
};
enum : uint8_t {
    singleGetTexImage = 135,
    singleGetTexParameterfv = 136,
    singleGetTexParameteriv = 137,
    singleGetTexLevelParameteriv = 139,
};

// A forwarding Head's level of a size beyond this is no level a display
// holds: it is never asked for.
constexpr uint32_t forwardedSizeLimit = 65536;

// The replies a copy of its own waits for come in a few rounds (size, then
// border, image and parameters); more rounds than this mean the display
// stopped answering.
constexpr int forwardedRounds = 8;

constexpr GLenum cubeFaces[6] = {
    GL_TEXTURE_CUBE_MAP_POSITIVE_X, GL_TEXTURE_CUBE_MAP_NEGATIVE_X, GL_TEXTURE_CUBE_MAP_POSITIVE_Y,
    GL_TEXTURE_CUBE_MAP_NEGATIVE_Y, GL_TEXTURE_CUBE_MAP_POSITIVE_Z, GL_TEXTURE_CUBE_MAP_NEGATIVE_Z,
};

uint32_t glVersion(const GlCopyJob *job)
{
    return job->metaScreen->gl.glVersionCode;
}

// Levels asked per face: the screen's count, at least level 0.
int32_t levelCount(const GlCopyJob *job)
{
    int32_t levels = job->metaScreen->gl.features.textureLevels;
    return levels < 1 ? 1 : levels > 32 ? 32 : levels;
}

// ---- Formats ----

// The format and type a level is read and re-sent in. The table's RGBA
// bytes would lose a float texture's range, and a depth texture refuses
// them outright.
uint32_t readFormat(uint32_t internalFormat, uint32_t *type)
{
    switch (internalFormat) {
    case GL_DEPTH_COMPONENT:
    case GL_DEPTH_COMPONENT16:
    case GL_DEPTH_COMPONENT24:
    case GL_DEPTH_COMPONENT32: *type = GL_UNSIGNED_INT; return GL_DEPTH_COMPONENT;
    case GL_DEPTH_COMPONENT32F: *type = GL_FLOAT; return GL_DEPTH_COMPONENT;
    default: break;
    }
    uint32_t format = glfmtFormatOfInternalFormat(internalFormat, type);
    switch (internalFormat) {
    case GL_RGBA32F_ARB:
    case GL_RGB32F_ARB:
    case GL_ALPHA32F_ARB:
    case GL_INTENSITY32F_ARB:
    case GL_LUMINANCE32F_ARB:
    case GL_LUMINANCE_ALPHA32F_ARB:
    case GL_RGBA16F_ARB:
    case GL_RGB16F_ARB:
    case GL_ALPHA16F_ARB:
    case GL_INTENSITY16F_ARB:
    case GL_LUMINANCE16F_ARB:
    case GL_LUMINANCE_ALPHA16F_ARB: *type = GL_FLOAT; break;
    default: break;
    }
    return format;
}

// ---- Commands ----

// A command of a pixel-store head and its data, padded to 4 bytes. The head
// starts with the one word of swap bytes, LSB first and padding (all 0).
void appendImage(GlxCommandBuffer *buffer, uint16_t opcode, const std::vector<uint32_t> &head,
                 const uint8_t *data, uint32_t size)
{
    std::vector<uint8_t> padded(data, data + size);
    padded.resize((padded.size() + 3) & ~size_t(3), 0);
    glxAppendCommand2(buffer, opcode, head.data(), uint32_t(4 * head.size()), padded.data(),
                      uint32_t(padded.size()));
}

struct Level {
    uint32_t target; // the face for a cube map
    int32_t level;
    uint32_t internalFormat;
    int32_t width, height, depth, border;
    uint32_t format, type;
};

// TexImage1D, 2D or 3D by the target, the image packed with rows 4-byte
// aligned and nothing skipped.
void appendTexImage(GlxCommandBuffer *buffer, const Level &l, const uint8_t *image, uint32_t size)
{
    if (l.target == GL_TEXTURE_3D) {
        appendImage(buffer, opTexImage3D,
                    {0,
                     0,
                     uint32_t(l.height),
                     uint32_t(l.depth),
                     0,
                     0,
                     0,
                     0,
                     4,
                     l.target,
                     uint32_t(l.level),
                     l.internalFormat,
                     uint32_t(l.width),
                     uint32_t(l.height),
                     uint32_t(l.depth),
                     0,
                     uint32_t(l.border),
                     l.format,
                     l.type,
                     0},
                    image, size);
        return;
    }
    appendImage(buffer, l.target == GL_TEXTURE_1D ? opTexImage1D : opTexImage2D,
                {0, 0, 0, 0, 4, l.target, uint32_t(l.level), l.internalFormat, uint32_t(l.width),
                 uint32_t(l.height), uint32_t(l.border), l.format, l.type},
                image, size);
}

// ---- Texture parameters ----

struct TexParameter {
    GLenum pname;
    bool floats;
    uint16_t since; // the lowest GL version code the screen must have
    uint8_t count;  // values compared (floats)
    float initial[4];
};

const TexParameter texParameters[] = {
    {GL_TEXTURE_MIN_FILTER, false, 0, 1, {GL_NEAREST_MIPMAP_LINEAR}},
    {GL_TEXTURE_MAG_FILTER, false, 0, 1, {GL_LINEAR}},
    {GL_TEXTURE_WRAP_S, false, 0, 1, {GL_REPEAT}},
    {GL_TEXTURE_WRAP_T, false, 0, 1, {GL_REPEAT}},
    {GL_TEXTURE_BORDER_COLOR, true, 0, 4, {0, 0, 0, 0}},
    {GL_TEXTURE_PRIORITY, true, gl1_1, 1, {1}},
    {GL_TEXTURE_MIN_LOD, false, gl1_2, 1, {-1000}},
    {GL_TEXTURE_MAX_LOD, false, gl1_2, 1, {1000}},
    {GL_TEXTURE_BASE_LEVEL, false, gl1_2, 1, {0}},
    {GL_TEXTURE_MAX_LEVEL, false, gl1_2, 1, {1000}},
    {GL_TEXTURE_WRAP_R, false, gl1_2, 1, {GL_REPEAT}},
    {GL_TEXTURE_COMPARE_MODE, false, gl1_4, 1, {GL_NONE}},
    {GL_TEXTURE_COMPARE_FUNC, false, gl1_4, 1, {GL_LEQUAL}},
    {GL_DEPTH_TEXTURE_MODE, false, gl1_4, 1, {GL_LUMINANCE}},
    {GL_TEXTURE_MAX_ANISOTROPY_EXT, true, gl2_0, 1, {1}},
};

// Whether the values equal the initial ones: an integer by its first value,
// floats by as many as given.
bool atInitial(const TexParameter &p, const uint8_t *values, uint32_t count)
{
    if (!p.floats) {
        int32_t value;
        memcpy(&value, values, 4);
        return value == int32_t(p.initial[0]);
    }
    if (count < p.count)
        return false;
    for (uint32_t i = 0; i < p.count; i++) {
        float value;
        memcpy(&value, values + 4 * i, 4);
        if (value != p.initial[i])
            return false;
    }
    return true;
}

void appendTexParameter(GlxCommandBuffer *buffer, uint32_t target, uint32_t pname, bool floats,
                        const uint8_t *values, uint32_t count)
{
    std::vector<uint32_t> payload = {target, pname};
    payload.resize(2 + count);
    memcpy(&payload[2], values, 4 * size_t(count));
    glxAppendCommand(buffer, floats ? opTexParameterfv : opTexParameteriv, payload.data(),
                     uint32_t(4 * payload.size()));
}

// ---- Forwarded queries ----

// One query in flight: what its reply needs to know.
struct Ask {
    GlCopyTextureReads *reads;
    uint32_t name;
    uint32_t entryTarget; // the texture's own target (GL_TEXTURE_CUBE_MAP for a face)
    uint32_t target;      // what was asked: the target or the face
    int32_t level;
    uint32_t internalFormat, format, type;
    TexParameter parameter;
};

// The name of an Ask for a parameter of whatever texture the target holds.
constexpr uint32_t boundTexture = UINT32_MAX;

void dropAsk(void *user)
{
    auto *ask = static_cast<Ask *>(user);
    GlCopyTextureReads *reads = ask->reads;
    free(ask);
    if (--reads->pending == 0 && !reads->job)
        free(reads);
}

// The job of a reply, or NULL when the job went, the context went, or the
// texture was deleted (or bound to another target) while the copy went on:
// that texture's copy ends there.
GlCopyJob *jobOfAsk(const Ask *ask)
{
    GlCopyJob *job = ask->reads->job;
    if (!job)
        return NULL;
    GlxContext *context = job->context;
    if (!context || resLookup(job->contextId, resKindGlxContext) != context)
        return NULL;
    if (ask->name == boundTexture)
        return job;
    const GlxShareGroup *group = context->shareGroup;
    if (!group || ask->name >= group->textureCount ||
        group->textures[ask->name].target != ask->entryTarget) {
        logStep("Texture %u of GLX context 0x%x went during the copy: its copy ends ...", ask->name,
                job->contextId);
        return NULL;
    }
    return job;
}

// The values of a GL single reply: after the header when its length is
// non-zero, else the one value at byte 16; none for an error.
const uint8_t *replyValues(const uint8_t *reply, uint32_t *count)
{
    *count = 0;
    if (reply[0] != 1)
        return NULL;
    uint32_t length = wireGet32(reply + 4);
    uint32_t n = wireGet32(reply + 12);
    if (length == 0) {
        *count = n ? 1 : 0;
        return n ? reply + 16 : NULL;
    }
    *count = n < length ? n : length;
    return reply + 32;
}

// Writes a GL single of words after the context tag and queues fn for its
// reply; 0 when the writer had no room.
int ask(GlCopyJob *job, uint8_t minor, std::initializer_list<uint32_t> words,
        OrderedReplyFunction *fn, const Ask &what)
{
    // The reply's taker first: a request written without one would have its
    // reply handled as the client's.
    auto *user = static_cast<Ask *>(malloc(sizeof(Ask)));
    if (!user)
        return 0;
    uint8_t *request = glxiReserve(job->sourceWriter, minor, uint32_t(8 + 4 * words.size()));
    if (!request) {
        free(user);
        return 0;
    }
    wirePut32(request + 4, job->sourceTag);
    uint32_t at = 8;
    for (uint32_t word : words) {
        wirePut32(request + at, word);
        at += 4;
    }
    *user = what;
    user->reads = job->textureReads;
    job->textureReads->pending++;
    xproxyQueueDroppableCallback(job->sourceLink, fn, user, dropAsk);
    return 1;
}

} // namespace

// ---- Reply callbacks ----

int glcopyOnLevelFormatReply(DisplayLink *, uint8_t *reply, void *user);
int glcopyOnTextureLevelReply(DisplayLink *, uint8_t *reply, void *user);
int glcopyOnTextureBorderReply(DisplayLink *, uint8_t *reply, void *user);
int glcopyOnTextureImageReply(DisplayLink *, uint8_t *reply, void *user);
int glcopyOnTexParameterIntegerReply(DisplayLink *, uint8_t *reply, void *user);
int glcopyOnTexParameterFloatsReply(DisplayLink *, uint8_t *reply, void *user);

int glcopyOnLevelFormatReply(DisplayLink *, uint8_t *reply, void *user)
{
    auto *a = static_cast<Ask *>(user);
    if (GlCopyJob *job = a->reads->job) {
        uint32_t count = 0;
        const uint8_t *values = replyValues(reply, &count);
        job->levelInternalFormat = values && count ? wireGet32(values) : 0;
    }
    dropAsk(a);
    return 1;
}

namespace {

void askParameters(GlCopyJob *job, const Ask &level)
{
    for (const TexParameter &p : texParameters) {
        if (glVersion(job) < p.since)
            continue;
        Ask what = level;
        what.parameter = p;
        if (!ask(job, p.floats ? singleGetTexParameterfv : singleGetTexParameteriv,
                 {level.entryTarget, p.pname},
                 p.floats ? glcopyOnTexParameterFloatsReply : glcopyOnTexParameterIntegerReply,
                 what))
            logOutOfMemory(__FILE__, __LINE__);
    }
}

// Whether a level of this size is asked for; logged when not.
bool sizeToCopy(const GlCopyJob *job, const Ask &a, uint32_t size)
{
    if (size > 0 && size <= forwardedSizeLimit)
        return true;
    logStep("Texture %u level %d of %s on %s has size %u: not copied", a.name, a.level,
            gltypeEnumName(a.target), job->head->name, size);
    return false;
}

} // namespace

int glcopyOnTextureLevelReply(DisplayLink *, uint8_t *reply, void *user)
{
    auto *a = static_cast<Ask *>(user);
    GlCopyJob *job = jobOfAsk(a);
    uint32_t count = 0;
    const uint8_t *values = job ? replyValues(reply, &count) : NULL;
    uint32_t size = values && count ? wireGet32(values) : 0;
    bool copy = values && count && sizeToCopy(job, *a, size);
    if (copy && a->target == GL_TEXTURE_3D && job->metaScreen->gl.texture3DWorkaround && size == 1)
        copy = false;
    if (copy && int32_t(job->activeUnit) == job->lastLevelUnit &&
        a->name == job->lastLevelTexture && a->target == job->lastLevelTarget &&
        a->level == job->lastLevel)
        copy = false; // the same level answered twice: copied once
    if (copy) {
        Ask what = *a;
        what.internalFormat = job->levelInternalFormat;
        what.format = readFormat(what.internalFormat, &what.type);
        glcopySendBindTexture(job->sourceWriter, job->sourceTag, a->entryTarget, a->name);
        bool written = ask(job, singleGetTexLevelParameteriv,
                           {a->target, uint32_t(a->level), GL_TEXTURE_BORDER},
                           glcopyOnTextureBorderReply, what) &&
                       ask(job, singleGetTexImage,
                           {a->target, uint32_t(a->level), what.format, what.type, job->swapImages},
                           glcopyOnTextureImageReply, what);
        if (!written)
            logOutOfMemory(__FILE__, __LINE__);
        // A cube map's parameters come with its first face.
        if (written && a->level == 0 &&
            (a->target == a->entryTarget || a->target == GL_TEXTURE_CUBE_MAP_POSITIVE_X))
            askParameters(job, what);
        job->lastLevelUnit = int32_t(job->activeUnit);
        job->lastLevelTexture = a->name;
        job->lastLevelTarget = a->target;
        job->lastLevel = a->level;
    }
    dropAsk(a);
    return 1;
}

int glcopyOnTextureBorderReply(DisplayLink *, uint8_t *reply, void *user)
{
    auto *a = static_cast<Ask *>(user);
    if (GlCopyJob *job = a->reads->job) {
        uint32_t count = 0;
        const uint8_t *values = replyValues(reply, &count);
        job->levelBorder = values && count ? wireGet32(values) : 0;
    }
    dropAsk(a);
    return 1;
}

int glcopyOnTextureImageReply(DisplayLink *, uint8_t *reply, void *user)
{
    auto *a = static_cast<Ask *>(user);
    GlCopyJob *job = jobOfAsk(a);
    if (job && reply[0] == 1) {
        Level l{a->target,
                a->level,
                a->internalFormat,
                int32_t(wireGet32(reply + 16)),
                int32_t(wireGet32(reply + 20)),
                int32_t(wireGet32(reply + 24)),
                int32_t(job->levelBorder),
                a->format,
                a->type};
        if (l.target != GL_TEXTURE_3D)
            l.depth = 1;
        if (l.target == GL_TEXTURE_1D)
            l.height = 1;
        uint64_t size = 4 * uint64_t(wireGet32(reply + 4));
        // The image the reply claims must be there: rows 4-byte aligned.
        uint64_t row = (uint64_t(dGLPixelBytes(l.format, l.type)) * uint32_t(l.width) + 3) & ~3ull;
        uint64_t needed = row * uint32_t(l.height) * uint32_t(l.depth);
        bool sane = l.width > 0 && l.height > 0 && l.depth > 0 &&
                    uint32_t(l.width) <= forwardedSizeLimit &&
                    uint32_t(l.height) <= forwardedSizeLimit &&
                    uint32_t(l.depth) <= forwardedSizeLimit && needed && needed <= size;
        if (size && !sane)
            logStep("Texture %u level %d of %s on %s: an image of %dx%dx%d in %llu bytes, "
                    "not copied",
                    a->name, a->level, gltypeEnumName(a->target), job->head->name, l.width,
                    l.height, l.depth, (unsigned long long)size);
        if (sane) {
            glcopyAppendWords(&job->targetCommands, opBindTexture, {a->entryTarget, a->name});
            appendTexImage(&job->targetCommands, l, reply + 32, uint32_t(needed));
        }
    }
    dropAsk(a);
    return 1;
}

namespace {

void onTexParameterReply(uint8_t *reply, Ask *a)
{
    GlCopyJob *job = jobOfAsk(a);
    if (!job)
        return;
    const TexParameter &p = a->parameter;
    uint32_t count = 0;
    const uint8_t *values = replyValues(reply, &count);
    if (!values) {
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("Unsupported tex parameter %s at %s", gltypeEnumName(p.pname),
                          job->head->name));
        return;
    }
    if (count > 4)
        count = 4;
    if (atInitial(p, values, count))
        return;
    // Whatever image came last bound another texture on the target.
    if (a->name != boundTexture)
        glcopyAppendWords(&job->targetCommands, opBindTexture, {a->entryTarget, a->name});
    appendTexParameter(&job->targetCommands, a->entryTarget, p.pname, p.floats, values,
                       p.floats ? count : 1);
}

} // namespace

int glcopyOnTexParameterIntegerReply(DisplayLink *, uint8_t *reply, void *user)
{
    auto *a = static_cast<Ask *>(user);
    onTexParameterReply(reply, a);
    dropAsk(a);
    return 1;
}

int glcopyOnTexParameterFloatsReply(DisplayLink *, uint8_t *reply, void *user)
{
    auto *a = static_cast<Ask *>(user);
    onTexParameterReply(reply, a);
    dropAsk(a);
    return 1;
}

// ---- Binding ----

void glcopySendBindTexture(RequestWriter *writer, uint32_t tag, uint32_t target, uint32_t texture)
{
    GlxCommandBuffer one{};
    glcopyAppendWords(&one, opBindTexture, {target, texture});
    glxiSendCommandBuffer(&one, writer, tag);
    glxFreeCommandBuffer(&one);
}

void glcopyBindSourceTexture(RequestWriter *writer, Head *head, uint32_t tag, uint32_t target,
                             uint32_t texture)
{
    DglInstance *instance = head->dglInstance;
    if (!instance) {
        glcopySendBindTexture(writer, tag, target, texture);
        return;
    }
    dGLEnter(instance, tag);
    if (instance->entryPoints.glBindTexture)
        instance->entryPoints.glBindTexture(target, texture);
}

// ---- Parameters ----

namespace {

// One parameter, as read on a direct Head or asked of a forwarding one.
void copyTexParameter(GlCopyJob *job, uint32_t target, const TexParameter &p)
{
    DglInstance *instance = job->head->dglInstance;
    if (!instance) {
        Ask what{};
        what.name = boundTexture;
        what.entryTarget = target;
        what.target = target;
        what.parameter = p;
        if (!ask(job, p.floats ? singleGetTexParameterfv : singleGetTexParameteriv,
                 {target, p.pname},
                 p.floats ? glcopyOnTexParameterFloatsReply : glcopyOnTexParameterIntegerReply,
                 what))
            logOutOfMemory(__FILE__, __LINE__);
        return;
    }
    uint32_t count = 0;
    const uint8_t *values =
        p.floats ? dGLGetTexParameterfv(instance, job->sourceTag, target, p.pname, &count)
                 : dGLGetTexParameteriv(instance, job->sourceTag, target, p.pname, &count);
    if (!values || !count)
        return;
    if (count > 4)
        count = 4;
    if (atInitial(p, values, count))
        return;
    appendTexParameter(&job->targetCommands, target, p.pname, p.floats, values,
                       p.floats ? count : 1);
}

} // namespace

void glcopyTexParameterInteger(GlCopyJob *job, uint32_t target, uint32_t pname, int32_t initial)
{
    copyTexParameter(job, target, TexParameter{pname, false, 0, 1, {float(initial)}});
}

void glcopyTexParameterFloats(GlCopyJob *job, uint32_t target, uint32_t pname, const float *initial,
                              uint32_t count)
{
    TexParameter p{pname, true, 0, uint8_t(count < 4 ? count : 4), {}};
    memcpy(p.initial, initial, 4 * size_t(p.count));
    copyTexParameter(job, target, p);
}

// ---- Images and buffers read on the lanes before a snapshot ----
//
// A snapshot's request waits in its client's input until every lane has
// drained (directthread); then the images of each direct share group's
// textures, and the contents of its buffers, are read on the group's lane,
// into memory, while the main thread serves the other clients. The copy
// that follows at once writes them where it read them itself before: the
// stream is the same. The lanes take no work between the reads and the
// copy.

namespace {

// One level read on the lane.
struct ReadLevel {
    Level l;
    std::vector<uint8_t> image;
};

// One buffer read on the lane; a name the library no longer had is not
// there.
struct ReadBuffer {
    bool exists;
    uint32_t usage;
    std::vector<uint8_t> data;
};

// What the lane reads of one share group. Everything it needs is copied
// here on the main thread; the lane writes read and the flags, which the
// main thread looks at only once the lane is idle again.
struct GroupRead {
    DglInstance *instance;
    uint32_t handle; // the group's context without a share list
    GLXContext context;
    Display *display; // the context's connection
    uint32_t window;  // a scratch window of its visual; 0: none
    bool textureObjects;
    bool mipmapFirstOnly; // GL 1.4: a generated mipmap is sent as level 0
    bool bindings[5];     // the targets of glxTextureTargets the screen has
    bool packBuffers;     // GL 2.1: a bound pack buffer is put aside
    int32_t levels;
    std::vector<std::pair<uint32_t, GlxTextureEntry>> entries;         // by name
    std::map<std::tuple<uint32_t, uint32_t, int32_t>, ReadLevel> read; // name, face, level
    std::vector<std::pair<uint32_t, uint32_t>> buffers; // name, target of its last binding
    std::map<uint32_t, ReadBuffer> readBuffers;         // by name
    std::atomic<bool> ran{false};
    bool failed = false; // no lane took it, or the context could not be made current
};

// The pixels of a pbuffer, read on the lane of the connection that made it
// through a context made there for the read and destroyed after it: a
// pbuffer is known only to the connection that made it. Copied here on the
// main thread; the lane writes pixels and the flags.
struct PbufferRead {
    DglInstance *instance;
    uint32_t id;  // the client's
    uint32_t xid; // the library's
    Display *display;
    int screen;
    uint32_t visualId; // on the display
    uint32_t width, height;
    GLenum format;
    std::vector<uint8_t> pixels; // rows 4-byte aligned
    std::atomic<bool> ran{false};
    bool failed = false; // no lane took it, or the library read nothing
};

// The reads of the snapshot a client's request waits for, valid for that
// request only.
struct ReadAhead {
    ProxyClient *client = nullptr;
    uint32_t clientIndex = 0;
    uint32_t requestCount = 0;
    bool handed = false;
    // The request went on with them once: asked again (the rest of a request
    // read in parts came), the lanes may have worked since, and it reads
    // again.
    bool taken = false;
    std::vector<std::shared_ptr<GroupRead>> groups;
    std::vector<std::shared_ptr<PbufferRead>> pbuffers;
};
ReadAhead readAhead;

GLenum bindingOfTarget(uint32_t target)
{
    switch (target) {
    case GL_TEXTURE_1D: return GL_TEXTURE_BINDING_1D;
    case GL_TEXTURE_2D: return GL_TEXTURE_BINDING_2D;
    case GL_TEXTURE_3D: return GL_TEXTURE_BINDING_3D;
    case GL_TEXTURE_RECTANGLE_ARB: return GL_TEXTURE_BINDING_RECTANGLE_ARB;
    case GL_TEXTURE_CUBE_MAP: return GL_TEXTURE_BINDING_CUBE_MAP;
    default: return 0;
    }
}

// Each buffer's usage and contents, read through its last target, whose
// binding is put back. false when out of memory.
bool readBuffers(DglEntryPoints &gl, GroupRead &g)
{
    if (!gl.glIsBuffer || !gl.glBindBuffer || !gl.glGetBufferParameteriv || !gl.glGetBufferSubData)
        return true;
    for (const auto &[name, target] : g.buffers) {
        if (!gl.glIsBuffer(name))
            continue;
        GLenum binding = dGLBufferBinding(target);
        GLint held = 0, size = 0, usage = 0;
        if (binding)
            gl.glGetIntegerv(binding, &held);
        gl.glBindBuffer(target, name);
        gl.glGetBufferParameteriv(target, GL_BUFFER_SIZE, &size);
        gl.glGetBufferParameteriv(target, GL_BUFFER_USAGE, &usage);
        try {
            ReadBuffer &read = g.readBuffers[name];
            read = ReadBuffer{true, uint32_t(usage), {}};
            read.data.resize(size_t(size > 0 ? size : 0));
            if (size > 0)
                gl.glGetBufferSubData(target, 0, size, read.data.data());
        } catch (const std::bad_alloc &) {
            g.readBuffers.erase(name);
            gl.glBindBuffer(target, GLuint(held));
            return false;
        }
        gl.glBindBuffer(target, GLuint(held));
    }
    return true;
}

// Every level of every face of the entry's texture, bound to its target,
// read as copyDirectLevels would: in the format its internal format takes
// back, packed with rows 4-byte aligned. false when out of memory.
bool readEntryLevels(DglEntryPoints &gl, GroupRead &g, uint32_t name, const GlxTextureEntry &entry)
{
    bool cube = entry.target == GL_TEXTURE_CUBE_MAP;
    bool firstOnly = entry.generateMipmap && g.mipmapFirstOnly;
    for (int f = 0; f < (cube ? 6 : 1); f++) {
        uint32_t face = cube ? cubeFaces[f] : entry.target;
        for (int32_t level = 0; level < g.levels; level++) {
            auto parameter = [&](GLenum pname) {
                GLint value = 0;
                gl.glGetTexLevelParameteriv(face, level, pname, &value);
                return value;
            };
            Level l{face, level, 0, parameter(GL_TEXTURE_WIDTH), 0, 0, 0, 0, 0};
            if (l.width <= 0)
                continue;
            l.height = parameter(GL_TEXTURE_HEIGHT);
            l.depth = parameter(GL_TEXTURE_DEPTH);
            l.internalFormat = uint32_t(parameter(GL_TEXTURE_INTERNAL_FORMAT));
            l.border = parameter(GL_TEXTURE_BORDER);
            l.format = readFormat(l.internalFormat, &l.type);
            uint64_t row =
                (uint64_t(dGLPixelBytes(l.format, l.type)) * uint32_t(l.width) + 3) & ~3ull;
            uint64_t size =
                row * uint32_t(l.height > 0 ? l.height : 1) * uint32_t(l.depth > 0 ? l.depth : 1);
            if (l.height <= 0 || l.depth <= 0 || !size || size > UINT32_MAX)
                continue;
            try {
                ReadLevel &slot = g.read[{name, face, level}];
                slot.l = l;
                slot.image.resize(size_t(size));
                gl.glGetTexImage(face, level, l.format, l.type, slot.image.data());
            } catch (const std::bad_alloc &) {
                g.read.erase({name, face, level});
                return false;
            }
            if (firstOnly)
                break;
        }
    }
    return true;
}

// On the lane's GL thread: the group's context made current on its scratch
// window, its textures read, the pack state and the bindings it changed put
// back, the context let go of (the lane's next job makes its own current).
void readGroup(DglInstance *instance, GroupRead &g)
{
    DglEntryPoints &gl = instance->entryPoints;
    Bool current = gl.glXMakeContextCurrent
                       ? gl.glXMakeContextCurrent(g.display, g.window, g.window, g.context)
                       : gl.glXMakeCurrent(g.display, g.window, g.context);
    dGLLane(instance).currentTag = 0;
    if (!current) {
        g.failed = true;
        g.ran.store(true, std::memory_order_release);
        return;
    }
    GLint bound[5] = {};
    for (int b = 0; b < 5; b++)
        if (g.bindings[b])
            gl.glGetIntegerv(bindingOfTarget(glxTextureTargets[b]), &bound[b]);
    GLint packBuffer = 0;
    if (g.packBuffers && gl.glBindBuffer) {
        gl.glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &packBuffer);
        gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    }
    struct {
        GLenum pname;
        GLint initial, held;
    } stores[7] = {
        {GL_PACK_SWAP_BYTES, 0, 0},  {GL_PACK_ROW_LENGTH, 0, 0}, {GL_PACK_SKIP_ROWS, 0, 0},
        {GL_PACK_SKIP_PIXELS, 0, 0}, {GL_PACK_ALIGNMENT, 4, 4},  {GL_PACK_IMAGE_HEIGHT, 0, 0},
        {GL_PACK_SKIP_IMAGES, 0, 0},
    };
    for (auto &store : stores) {
        gl.glGetIntegerv(store.pname, &store.held);
        gl.glPixelStorei(store.pname, store.initial);
    }
    for (const auto &[name, entry] : g.entries) {
        if (g.textureObjects)
            gl.glBindTexture(entry.target, name);
        if (!readEntryLevels(gl, g, name, entry)) {
            g.failed = true;
            break;
        }
    }
    for (const auto &store : stores)
        gl.glPixelStorei(store.pname, store.held);
    if (packBuffer)
        gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(packBuffer));
    for (int b = 0; b < 5; b++)
        if (g.bindings[b])
            gl.glBindTexture(glxTextureTargets[b], GLuint(bound[b]));
    if (!g.failed && !readBuffers(gl, g))
        g.failed = true;
    gl.glXMakeCurrent(g.display, None, NULL);
    g.ran.store(true, std::memory_order_release);
}

// On the lane's GL thread: a context of the pbuffer's visual made on its
// connection, the whole pbuffer read with the pack state of a new context
// (rows 4-byte aligned, as the copy's DrawPixels says), the context let go
// of and destroyed.
void readPbuffer(DglInstance *instance, PbufferRead &p)
{
    DglEntryPoints &gl = instance->entryPoints;
    XVisualInfo wanted = {};
    wanted.visualid = p.visualId;
    wanted.screen = p.screen;
    int count = 0;
    XVisualInfo *info = XGetVisualInfo(p.display, VisualIDMask | VisualScreenMask, &wanted, &count);
    GLXContext context = info ? gl.glXCreateContext(p.display, info, NULL, True) : NULL;
    if (info)
        XFree(info);
    Bool current = False;
    if (context)
        current = gl.glXMakeContextCurrent
                      ? gl.glXMakeContextCurrent(p.display, p.xid, p.xid, context)
                      : gl.glXMakeCurrent(p.display, p.xid, context);
    dGLLane(instance).currentTag = 0;
    if (current) {
        uint64_t row = (uint64_t(p.format == GL_RGBA ? 4 : 3) * p.width + 3) & ~3ull;
        try {
            p.pixels.assign(size_t(row * p.height), 0);
            gl.glReadPixels(0, 0, GLsizei(p.width), GLsizei(p.height), p.format, GL_UNSIGNED_BYTE,
                            p.pixels.data());
        } catch (const std::bad_alloc &) {
            p.pixels.clear();
        }
        gl.glXMakeCurrent(p.display, None, NULL);
    }
    if (context)
        gl.glXDestroyContext(p.display, context);
    p.failed = p.pixels.empty();
    p.ran.store(true, std::memory_order_release);
}

// Whether the instance still exists (a reset may have closed it).
bool instanceLives(const DglInstance *instance)
{
    for (const DglInstance *each = dglGlobals.instances; each; each = each->next)
        if (each == instance)
            return true;
    return false;
}

// The reads let go of; their scratch windows go once every lane of their
// instance is idle, so that no read still draws into one.
void dropReadAhead()
{
    for (const std::shared_ptr<GroupRead> &g : readAhead.groups) {
        if (!g->window || !instanceLives(g->instance))
            continue;
        DglInstance *instance = g->instance;
        uint32_t window = g->window;
        dGLWhenIdle(instance, [instance, window] {
            if (!instanceLives(instance))
                return;
            XDestroyWindow(instance->display, window);
            XFlush(instance->display);
        });
    }
    readAhead = ReadAhead{};
}

const DglContextHandle *contextRecord(const DglInstance *instance, uint32_t handle)
{
    for (const DglContextHandle *each = instance->contextHandles; each; each = each->next)
        if (each->handle == handle)
            return each;
    return NULL;
}

int collectContext(uint32_t, void *object, ProxyClient *, void *user1, void *)
{
    static_cast<std::vector<GlxContext *> *>(user1)->push_back(static_cast<GlxContext *>(object));
    return 1;
}

// The read of a direct share group's textures and buffers, prepared on the
// main thread; NULL when it has none to read or no GL thread to read it.
std::shared_ptr<GroupRead> prepareGroupRead(GlxContext *context)
{
    MetaScreen *screen = context->metaScreen;
    Head *head = screen ? screen->heads : NULL;
    DglInstance *instance = head ? head->dglInstance : NULL;
    const GlxShareGroup *group = context->shareGroup;
    if (context->shareListId || !instance || !group || (!group->textures && !group->buffers))
        return nullptr;
    // Without GL threads everything runs here, and so does the copy.
    const DglContextHandle *record = contextRecord(instance, context->directHandle);
    if (!record || instance->threadFailed)
        return nullptr;
    auto g = std::make_shared<GroupRead>();
    g->instance = instance;
    g->handle = context->directHandle;
    g->context = record->context;
    g->display = record->display ? record->display : instance->display;
    const GlxScreenGl &gl = screen->gl;
    g->textureObjects = gl.hasTextureObjects != 0;
    g->mipmapFirstOnly = gl.glVersionCode >= gl1_4;
    bool present[5] = {gl.hasTextureObjects != 0, gl.hasTextureObjects != 0,
                       gl.hasTextureObjects && gl.glVersionCode >= gl1_2,
                       gl.hasTextureObjects && gl.hasTextureRectangle,
                       gl.hasTextureObjects && gl.hasCubeMap};
    std::copy(present, present + 5, g->bindings);
    g->packBuffers = gl.glVersionCode >= unitVersionCode(2, 1);
    g->levels = gl.features.textureLevels < 1    ? 1
                : gl.features.textureLevels > 32 ? 32
                                                 : gl.features.textureLevels;
    for (uint32_t name = 0; group->textures && name < group->textureCount; name++)
        if (group->textures[name].target)
            g->entries.emplace_back(name, group->textures[name]);
    // Buffers as the copy reads them: on GL 1.5.
    for (const GlxBufferRecord *buffer = group->buffers;
         buffer && gl.glVersionCode >= unitVersionCode(1, 5); buffer = buffer->next)
        g->buffers.emplace_back(buffer->name, buffer->target);
    if (g->entries.empty() && g->buffers.empty())
        return nullptr;
    return g;
}

struct FoundPbuffer {
    uint32_t id;
    GlxPbuffer *pbuffer;
    ProxyClient *owner;
};

int collectPbuffer(uint32_t id, void *object, ProxyClient *owner, void *user1, void *)
{
    static_cast<std::vector<FoundPbuffer> *>(user1)->push_back(
        FoundPbuffer{id, static_cast<GlxPbuffer *>(object), owner});
    return 1;
}

// The read of a pbuffer's pixels on a direct Head, prepared on the main
// thread; NULL when the library has none or no GL thread reads it.
std::shared_ptr<PbufferRead> preparePbufferRead(uint32_t id, const GlxPbuffer *pbuffer)
{
    MetaScreen *screen = pbuffer->metaScreen;
    Head *head = screen ? screen->heads : NULL;
    DglInstance *instance = head ? head->dglInstance : NULL;
    if (!instance || !pbuffer->directHandle || instance->threadFailed)
        return nullptr;
    auto p = std::make_shared<PbufferRead>();
    p->instance = instance;
    p->id = id;
    p->xid = pbuffer->directHandle;
    p->screen = head->screen;
    const VisualRecord *config = pbuffer->config;
    p->visualId = xproxyVisualToDisplay(config ? config->visualId : 0, head);
    p->width = pbuffer->width;
    p->height = pbuffer->height;
    p->format = config && config->glAlphaSize ? GL_RGBA : GL_RGB;
    return p;
}

// The lane of the connection that made the library's drawable, which it is
// read through (*display); the owner's own lane when the instance's
// connection made it.
uint32_t makerLane(DglInstance *instance, uint32_t xid, const ProxyClient *owner, Display **display)
{
    Display *maker = dGLMakerOfXid(instance, xid);
    *display = maker ? maker : instance->display;
    {
        std::lock_guard<std::mutex> lock(dglRecordsLock);
        for (const DglLaneDisplay *each = instance->laneDisplays; each; each = each->next)
            if (each->display == maker)
                return each->lane;
    }
    return owner ? owner->index : 0;
}

// The hook of directthread: the snapshot's reads handed to the lanes.
bool readBeforeSnapshot(ProxyClient *client)
{
    if (readAhead.client == client && readAhead.clientIndex == client->index &&
        readAhead.requestCount == client->requestCount && !readAhead.taken) {
        readAhead.taken = true;
        return false; // read for this request: the snapshot is taken now
    }
    dropReadAhead();
    if (!proxyState->extensions.glx.record)
        return false;
    readAhead.client = client;
    readAhead.clientIndex = client->index;
    readAhead.requestCount = client->requestCount;
    std::vector<GlxContext *> contexts;
    try {
        resForEachOfKind(resKindGlxContext, collectContext, &contexts, NULL);
        for (GlxContext *context : contexts) {
            std::shared_ptr<GroupRead> g = prepareGroupRead(context);
            if (!g)
                continue;
            readAhead.groups.push_back(g);
            g->window = glcopyDirectScratchWindow(context->metaScreen->heads, context->config);
            const DglContextHandle *record = contextRecord(g->instance, g->handle);
            if (!g->window || !record ||
                !dGLReadForSnapshot(g->instance, record->lane,
                                    [g](DglInstance *on) { readGroup(on, *g); })) {
                g->failed = true;
                continue;
            }
            readAhead.handed = true;
        }
        std::vector<FoundPbuffer> pbuffers;
        resForEachOfKind(resKindGlxPbuffer, collectPbuffer, &pbuffers, NULL);
        for (const FoundPbuffer &found : pbuffers) {
            std::shared_ptr<PbufferRead> p = preparePbufferRead(found.id, found.pbuffer);
            if (!p)
                continue;
            readAhead.pbuffers.push_back(p);
            uint32_t lane = makerLane(p->instance, p->xid, found.owner, &p->display);
            if (!dGLReadForSnapshot(p->instance, lane,
                                    [p](DglInstance *on) { readPbuffer(on, *p); })) {
                p->failed = true;
                continue;
            }
            readAhead.handed = true;
        }
    } catch (const std::bad_alloc &) {
        // What was handed is read; the rest ends as a faulty source.
        logOutOfMemory(__FILE__, __LINE__);
    }
    if (readAhead.handed)
        logStep("Reading GL images and buffers of %u share groups and the pixels of %u pbuffers "
                "on their GL threads ...",
                uint32_t(readAhead.groups.size()), uint32_t(readAhead.pbuffers.size()));
    readAhead.taken = !readAhead.handed;
    return readAhead.handed;
}

// Installed at start-up: directthread cannot see this folder.
[[maybe_unused]] const bool readsInstalled = (dGLSetSnapshotReads(readBeforeSnapshot), true);
[[maybe_unused]] const bool goneInstalled = (glxClientGoneHook = glcopyClientGone, true);

// Whether the current request's snapshot read ahead.
bool readAheadForCurrentRequest()
{
    if (!readAhead.client || readAhead.client != currentClient ||
        readAhead.clientIndex != currentClient->index)
        return false;
    uint32_t sequence = currentClient->requestCount;
    return sequence == readAhead.requestCount || sequence == readAhead.requestCount + 1;
}

// The read of the job's share group when the current request's snapshot
// read ahead; NULL when it did not (the library is read here).
const GroupRead *groupReadOf(const GlCopyJob *job)
{
    if (!job->context || !readAheadForCurrentRequest())
        return NULL;
    for (const std::shared_ptr<GroupRead> &g : readAhead.groups)
        if (g->instance == job->head->dglInstance && g->handle == job->context->directHandle)
            return g.get();
    return NULL;
}

} // namespace

bool glcopyReadBeforeSnapshot(ProxyClient *client)
{
    return readBeforeSnapshot(client);
}

void glcopyDropReadAhead()
{
    dropReadAhead();
}

void glcopyClientGone(uint32_t clientIndex)
{
    if (readAhead.client && readAhead.clientIndex == clientIndex)
        dropReadAhead();
}

int glcopyPbufferReadAhead(const GlxPbuffer *pbuffer, uint32_t id, std::vector<uint8_t> *pixels)
{
    DglInstance *instance = pbuffer->metaScreen && pbuffer->metaScreen->heads
                                ? pbuffer->metaScreen->heads->dglInstance
                                : NULL;
    if (!instance || !readAheadForCurrentRequest())
        return 0;
    for (const std::shared_ptr<PbufferRead> &p : readAhead.pbuffers) {
        if (p->instance != instance || p->id != id || p->xid != pbuffer->directHandle)
            continue;
        if (p->failed || !p->ran.load(std::memory_order_acquire) || p->width != pbuffer->width ||
            p->height != pbuffer->height)
            return -1;
        pixels->swap(p->pixels); // each pbuffer is copied once
        p->failed = true;
        return 1;
    }
    // Made after the reads were handed: its lane works, and the library is
    // not read here; without GL threads it is.
    return instance->threadFailed ? 0 : -1;
}

int glcopyBufferReadAhead(GlCopyJob *job, uint32_t name, uint32_t *usage, const uint8_t **data,
                          uint32_t *size)
{
    const GroupRead *g = groupReadOf(job);
    if (!g)
        return 0;
    if (g->failed || !g->ran.load(std::memory_order_acquire)) {
        job->sourceFault = msgFormat("GL buffers of GLX context 0x%x on %s not read",
                                     job->contextId, job->head->name);
        return -1;
    }
    auto at = g->readBuffers.find(name);
    if (at == g->readBuffers.end() || !at->second.exists)
        return -1;
    static const uint8_t none = 0; // an empty buffer's contents
    *usage = at->second.usage;
    *data = at->second.data.empty() ? &none : at->second.data.data();
    *size = uint32_t(at->second.data.size());
    return 1;
}

// ---- Texture images ----

namespace {

// The library's pack state set to the head's (rows 4-byte aligned, nothing
// skipped, bytes as they are) for one read, and put back after it: the
// client's own modes stay the client's.
struct DefaultPack {
    struct Store {
        GLenum pname;
        GLint initial;
        GLint held;
    };
    DglInstance *instance;
    uint32_t tag;
    Store stores[7] = {
        {GL_PACK_SWAP_BYTES, 0, 0},  {GL_PACK_ROW_LENGTH, 0, 0}, {GL_PACK_SKIP_ROWS, 0, 0},
        {GL_PACK_SKIP_PIXELS, 0, 0}, {GL_PACK_ALIGNMENT, 4, 4},  {GL_PACK_IMAGE_HEIGHT, 0, 0},
        {GL_PACK_SKIP_IMAGES, 0, 0},
    };
    DefaultPack(DglInstance *instance, uint32_t tag) : instance(instance), tag(tag)
    {
        for (Store &s : stores) {
            uint32_t count = 0;
            if (const uint8_t *v = dGLGetIntegerv(instance, tag, s.pname, &count); v && count)
                memcpy(&s.held, v, 4);
            dGLPixelStorei(instance, tag, s.pname, s.initial);
        }
    }
    ~DefaultPack()
    {
        for (const Store &s : stores)
            dGLPixelStorei(instance, tag, s.pname, s.held);
    }
};

// Whether the job copies the table's entry: a name with a target, bound on
// the unit being read unless every unit's textures are copied there.
bool copiesEntry(const GlCopyJob *job, const GlxTextureEntry &entry, bool everyUnit)
{
    return entry.target &&
           (!job->metaScreen->gl.hasMultitexture || everyUnit || entry.unit == job->activeUnit);
}

// The levels of the texture as its lane read them, in the order it did.
void copyReadLevels(GlCopyJob *job, const GroupRead &g, uint32_t name)
{
    for (auto at = g.read.lower_bound({name, 0, 0});
         at != g.read.end() && std::get<0>(at->first) == name; ++at)
        appendTexImage(&job->targetCommands, at->second.l, at->second.image.data(),
                       uint32_t(at->second.image.size()));
}

// Every level of every face of the texture bound to entry.target.
int copyDirectLevels(GlCopyJob *job, const GlxTextureEntry &entry, uint32_t name)
{
    if (const GroupRead *g = groupReadOf(job)) {
        if (g->failed || !g->ran.load(std::memory_order_acquire)) {
            job->sourceFault = msgFormat("GL textures of GLX context 0x%x on %s not read",
                                         job->contextId, job->head->name);
            return 1;
        }
        copyReadLevels(job, *g, name);
        return 1;
    }
    DglInstance *instance = job->head->dglInstance;
    bool cube = entry.target == GL_TEXTURE_CUBE_MAP;
    bool firstOnly = entry.generateMipmap && glVersion(job) >= gl1_4;
    for (int f = 0; f < (cube ? 6 : 1); f++) {
        uint32_t face = cube ? cubeFaces[f] : entry.target;
        for (int32_t level = 0; level < levelCount(job); level++) {
            if (dGLGetTexLevelParameteriv(instance, job->sourceTag, face, level,
                                          GL_TEXTURE_WIDTH) <= 0)
                continue;
            Level l{face, level, 0, 0, 0, 0, 0, 0, 0};
            l.internalFormat =
                uint32_t(dGLGetTexLevelParameteriv(instance, job->sourceTag, face, level,
                                                   GL_TEXTURE_INTERNAL_FORMAT));
            l.border =
                dGLGetTexLevelParameteriv(instance, job->sourceTag, face, level, GL_TEXTURE_BORDER);
            l.format = readFormat(l.internalFormat, &l.type);
            GLint internalFormat = 0;
            uint32_t size = 0;
            DefaultPack pack(instance, job->sourceTag);
            const uint8_t *image = dGLGetTexImage(instance, job->sourceTag, face, level, l.format,
                                                  l.type, job->swapImages, &l.width, &l.height,
                                                  &l.depth, &internalFormat, &size);
            if (!image)
                return 0;
            std::vector<uint8_t> copy(image, image + size); // the scratch area is reused
            appendTexImage(&job->targetCommands, l, copy.data(), size);
            if (firstOnly)
                break;
        }
    }
    return 1;
}

// The share group's textures on a direct Head.
int copyDirect(GlCopyJob *job, const GlxShareGroup *group, bool everyUnit)
{
    const GlxScreenGl &gl = job->metaScreen->gl;
    for (uint32_t name = 0; name < group->textureCount; name++) {
        const GlxTextureEntry entry = group->textures[name];
        if (!copiesEntry(job, entry, everyUnit))
            continue;
        if (gl.hasTextureObjects) {
            glcopyBindSourceTexture(job->sourceWriter, job->head, job->sourceTag, entry.target,
                                    name);
            glcopyAppendWords(&job->targetCommands, opBindTexture, {entry.target, name});
        }
        for (const TexParameter &p : texParameters)
            if (glVersion(job) >= p.since)
                copyTexParameter(job, entry.target, p);
        if (entry.generateMipmap && glVersion(job) >= gl1_4)
            glcopyAppendWords(&job->targetCommands, opTexParameteriv,
                              {entry.target, GL_GENERATE_MIPMAP, 1});
        if (!copyDirectLevels(job, entry, name))
            return 0;
        if (job->sourceFault)
            return 1;
    }
    return 1;
}

// The share group's textures asked of a forwarding Head: each name the
// table has a target for, bound to that target, every level of every face
// asked for its internal format and its size.
void askForwarded(GlCopyJob *job, const GlxShareGroup *group, bool everyUnit)
{
    const GlxScreenGl &gl = job->metaScreen->gl;
    for (uint32_t name = 0; name < group->textureCount; name++) {
        const GlxTextureEntry entry = group->textures[name];
        if (!copiesEntry(job, entry, everyUnit))
            continue;
        bool cube = entry.target == GL_TEXTURE_CUBE_MAP;
        if ((cube && !gl.hasCubeMap) || (entry.target == GL_TEXTURE_3D && glVersion(job) < gl1_2))
            continue;
        if (gl.hasTextureObjects)
            glcopySendBindTexture(job->sourceWriter, job->sourceTag, entry.target, name);
        for (int f = 0; f < (cube ? 6 : 1); f++) {
            uint32_t face = cube ? cubeFaces[f] : entry.target;
            GLenum sizeName = face == GL_TEXTURE_1D   ? GL_TEXTURE_WIDTH
                              : face == GL_TEXTURE_3D ? GL_TEXTURE_DEPTH
                                                      : GL_TEXTURE_HEIGHT;
            for (int32_t level = 0; level < levelCount(job); level++) {
                Ask what{};
                what.name = name;
                what.entryTarget = entry.target;
                what.target = face;
                what.level = level;
                if (!ask(job, singleGetTexLevelParameteriv,
                         {face, uint32_t(level), GL_TEXTURE_INTERNAL_FORMAT},
                         glcopyOnLevelFormatReply, what) ||
                    !ask(job, singleGetTexLevelParameteriv, {face, uint32_t(level), sizeName},
                         glcopyOnTextureLevelReply, what)) {
                    logOutOfMemory(__FILE__, __LINE__);
                    return;
                }
            }
        }
    }
}

} // namespace

int glcopyTextureImages(GlCopyJob *job, GlxContext *context)
{
    const GlxShareGroup *group = context ? context->shareGroup : NULL;
    if (!group || !group->textures)
        return 1;
    // An asynchronous job reads one unit: every texture is copied there.
    bool everyUnit = job->copyContext != 0;
    if (job->head->dglInstance)
        return copyDirect(job, group, everyUnit);
    if (!job->sourceLink || !job->sourceWriter)
        return 1;
    if (!job->textureReads) {
        job->textureReads =
            static_cast<GlCopyTextureReads *>(calloc(1, sizeof(GlCopyTextureReads)));
        if (!job->textureReads)
            return 0;
        job->textureReads->job = job;
    }
    askForwarded(job, group, everyUnit);
    if (job->copyContext)
        return 1; // the link answers while the snapshot goes on
    for (int round = 0; round < forwardedRounds && job->textureReads->pending; round++)
        if (const char *message = xproxySyncLink(job->sourceLink)) {
            logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("%s", message));
            break;
        }
    return 1;
}

void glcopyForgetTextureReads(GlCopyJob *job)
{
    GlCopyTextureReads *reads = job->textureReads;
    job->textureReads = NULL;
    if (!reads)
        return;
    reads->job = NULL;
    if (reads->pending == 0)
        free(reads);
}

// ---- Imaging ----

namespace {

} // namespace

int glcopyColorTable(GlCopyJob *job, uint32_t target)
{
    DglInstance *instance = job->head->dglInstance;
    if (!instance)
        return 1;
    uint32_t tag = job->sourceTag;
    for (auto [pname, initial] : {std::pair<GLenum, float>{GL_COLOR_TABLE_SCALE, 1.0f},
                                  std::pair<GLenum, float>{GL_COLOR_TABLE_BIAS, 0.0f}}) {
        uint32_t count = 0;
        const uint8_t *v = dGLGetColorTableParameterfv(instance, tag, target, pname, &count);
        if (!v) {
            logOutOfMemory(__FILE__, __LINE__);
            return 0;
        }
        float values[4] = {initial, initial, initial, initial};
        memcpy(values, v, 4 * size_t(count < 4 ? count : 4));
        if (values[0] != initial || values[1] != initial || values[2] != initial ||
            values[3] != initial) {
            uint32_t payload[6] = {target, pname};
            memcpy(&payload[2], values, 16);
            glxAppendCommand(&job->targetCommands, opColorTableParameterfv, payload,
                             sizeof payload);
        }
    }
    uint32_t count = 0;
    const uint8_t *v =
        dGLGetColorTableParameteriv(instance, tag, target, GL_COLOR_TABLE_WIDTH, &count);
    int32_t width = 0;
    if (v && count)
        memcpy(&width, v, 4);
    if (width <= 0)
        return 1;
    int32_t internalFormat = GL_RGBA;
    v = dGLGetColorTableParameteriv(instance, tag, target, GL_COLOR_TABLE_FORMAT, &count);
    if (v && count)
        memcpy(&internalFormat, v, 4);
    uint32_t type = 0;
    uint32_t format = readFormat(uint32_t(internalFormat), &type);
    uint32_t size = 0;
    DefaultPack pack(instance, tag);
    const uint8_t *table =
        dGLGetColorTable(instance, tag, target, format, type, job->swapImages, &width, &size);
    if (!table) {
        logOutOfMemory(__FILE__, __LINE__);
        return 0;
    }
    std::vector<uint8_t> copy(table, table + size);
    appendImage(&job->targetCommands, opColorTable,
                {0, 0, 0, 0, 4, target, uint32_t(internalFormat), uint32_t(width), format, type},
                copy.data(), size);
    return 1;
}

int glcopyConvolutionFilter(GlCopyJob *job, uint32_t target)
{
    DglInstance *instance = job->head->dglInstance;
    if (!instance)
        return 1;
    uint32_t tag = job->sourceTag;
    struct Parameter {
        GLenum pname;
        uint32_t count;
        float initial[4];
    };
    static const Parameter parameters[] = {
        {GL_CONVOLUTION_BORDER_MODE, 1, {float(GL_REDUCE)}},
        {GL_CONVOLUTION_BORDER_COLOR, 4, {0, 0, 0, 0}},
        {GL_CONVOLUTION_FILTER_SCALE, 4, {1, 1, 1, 1}},
        {GL_CONVOLUTION_FILTER_BIAS, 4, {0, 0, 0, 0}},
    };
    for (const Parameter &p : parameters) {
        uint32_t count = 0;
        const uint8_t *v = dGLGetConvolutionParameterfv(instance, tag, target, p.pname, &count);
        if (!v) {
            logOutOfMemory(__FILE__, __LINE__);
            return 0;
        }
        float values[4];
        memcpy(values, p.initial, sizeof values);
        memcpy(values, v, 4 * size_t(count < p.count ? count : p.count));
        if (memcmp(values, p.initial, 4 * size_t(p.count)) == 0)
            continue;
        uint32_t payload[6] = {target, p.pname};
        memcpy(&payload[2], values, 4 * size_t(p.count));
        glxAppendCommand(&job->targetCommands, opConvolutionParameterfv, payload,
                         4 * (2 + p.count));
    }
    uint32_t count = 0;
    int32_t width = 0, height = 0, internalFormat = GL_RGBA;
    if (const uint8_t *v =
            dGLGetConvolutionParameteriv(instance, tag, target, GL_CONVOLUTION_WIDTH, &count);
        v && count)
        memcpy(&width, v, 4);
    if (width <= 0)
        return 1;
    if (const uint8_t *v =
            dGLGetConvolutionParameteriv(instance, tag, target, GL_CONVOLUTION_FORMAT, &count);
        v && count)
        memcpy(&internalFormat, v, 4);
    uint32_t type = 0;
    uint32_t format = readFormat(uint32_t(internalFormat), &type);
    uint32_t size = 0;
    DefaultPack pack(instance, tag);
    const uint8_t *filter = target == GL_SEPARABLE_2D
                                ? dGLGetSeparableFilter(instance, tag, target, format, type,
                                                        job->swapImages, &width, &height, &size)
                                : dGLGetConvolutionFilter(instance, tag, target, format, type,
                                                          job->swapImages, &width, &height, &size);
    if (!filter) {
        logOutOfMemory(__FILE__, __LINE__);
        return 0;
    }
    std::vector<uint8_t> copy(filter, filter + size);
    uint16_t opcode = target == GL_SEPARABLE_2D     ? opSeparableFilter2D
                      : target == GL_CONVOLUTION_1D ? opConvolutionFilter1D
                                                    : opConvolutionFilter2D;
    appendImage(&job->targetCommands, opcode,
                {0, 0, 0, 0, 4, target, uint32_t(internalFormat), uint32_t(width), uint32_t(height),
                 format, type},
                copy.data(), size);
    return 1;
}
