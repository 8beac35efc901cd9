// Xext/glx/glcopy/glcopylists.cpp - the objects of a context's share group on the
// state copy's target: display lists from the proxy's own records, then
// buffer objects, shaders and programs, vertex programs, renderbuffers and
// framebuffers from the shadows direct rendering keeps.
//
// Lists made by GLXUseXFont are made again the same way, each glyph under
// its own number; the font goes to the target under an id of the client's
// that the client never saw, shared by consecutive lists of one font and
// closed when the font changes and after the last list, so the target is
// left with no font of the copy open.
//
// Buffer contents and framebuffer attachments can only be read from a Head
// that renders GL inside the proxy; only there do the shadows exist. What
// reading binds on the source is bound back before the copy goes on.
#include "Xext/glx/glcopy/glcopy.h"

#include <cstring>
#include <vector>

#include "Proxy/model/resource.h"
#include "Proxy/road/clientconnection.h"
#include "Proxy/road/wire.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/glx/direct/directqueries.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/render.h"
#include "Xext/glx/indirect/rendertable.h"
#include "Xext/glx/shadows.h"
#include "Xext/trell/describe.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/units.h"
#include "xhelpers/gldatatype.h"

namespace {

// GL versions of the conditions below, as GlVersionCodes.
constexpr GlVersionCode gl1_5 = unitVersionCode(1, 5);
constexpr GlVersionCode gl2_0 = unitVersionCode(2, 0);
constexpr GlVersionCode gl2_1 = unitVersionCode(2, 1);

enum : uint8_t {
    minorUseXFont = 12,
    minorVendorPrivate = 16,
    singleNewList = 101,
    singleEndList = 102,
};
enum : uint16_t {
    opDrawBuffer = glxRenderOpcode("glDrawBuffer"),
    opReadBuffer = glxRenderOpcode("glReadBuffer"),
    opDrawBuffers = glxRenderOpcode("glDrawBuffers"),
    opRenderbufferStorage = glxRenderOpcode("glRenderbufferStorage"),
    opFramebufferTexture1D = glxRenderOpcode("glFramebufferTexture1D"),
    opFramebufferTexture2D = glxRenderOpcode("glFramebufferTexture2D"),
    opFramebufferTexture3D = glxRenderOpcode("glFramebufferTexture3D"),
    opFramebufferRenderbuffer = glxRenderOpcode("glFramebufferRenderbuffer"),
    opRenderbufferStorageMultisample = glxRenderOpcode("glRenderbufferStorageMultisample"),
};
// The bindings go by the extension's opcodes, which every display that
// knows framebuffer objects takes (the table names the core ones first).
enum : uint16_t { opBindRenderbuffer = 4316, opBindFramebuffer = 4319 };
// Commands of the proxy's own that the render table does not hold.
enum : uint16_t { opRenderbufferName = 9900, opFramebufferName = 9901 };
constexpr uint32_t vendorBufferData = 90056;

// GL allows no more colour attachments or draw buffers than this.
constexpr uint32_t colourAttachmentLimit = 32;

uint32_t glVersion(const GlCopyJob *job)
{
    return job->metaScreen->gl.glVersionCode;
}

// The fields of a request reserved with glxiReserve, in the writer's order.
void putWords(RequestWriter *writer, uint8_t *request, uint32_t at,
              std::initializer_list<uint32_t> words)
{
    for (uint32_t word : words) {
        wirePut32(request + at, writer->swapped ? __builtin_bswap32(word) : word);
        at += 4;
    }
}

// The library of the source made current under the job's tag, for the
// calls that have no executor of their own.
DglEntryPoints &sourceLibrary(GlCopyJob *job)
{
    DglInstance *instance = job->head->dglInstance;
    return dGLEnter(instance, job->sourceTag);
}

int32_t sourceInteger(GlCopyJob *job, GLenum pname)
{
    uint32_t count = 0;
    const uint8_t *values = dGLGetIntegerv(job->head->dglInstance, job->sourceTag, pname, &count);
    int32_t value = 0;
    if (values && count)
        memcpy(&value, values, 4);
    return value;
}

void bindSourceBuffer(GlCopyJob *job, uint32_t target, uint32_t buffer)
{
    DglEntryPoints &gl = sourceLibrary(job);
    if (gl.glBindBuffer)
        gl.glBindBuffer(target, buffer);
    else if (gl.glBindBufferARB)
        gl.glBindBufferARB(target, buffer);
}

void bindSourceFramebuffer(GlCopyJob *job, uint32_t target, uint32_t framebuffer)
{
    DglEntryPoints &gl = sourceLibrary(job);
    if (gl.glBindFramebuffer)
        gl.glBindFramebuffer(target, framebuffer);
}

// ---- Display lists ----

// The font of a list made by GLXUseXFont under a fresh id: opened where the
// target reads requests, described where it is a Recording.
bool openListFont(GlCopyJob *job, ProxyFont *font, uint32_t id)
{
    RequestWriter *target = job->targetWriter;
    bool recording = trellWriterRecording(target) != NULL;
    if ((!recording || trellWriterRecordsRequests(target)) &&
        !xprotoWriteOpenFont(target, id, font->name, uint32_t(strlen(font->name))))
        return false;
    if (recording)
        trellRecordFont(font, id, target);
    return true;
}

bool closeListFont(GlCopyJob *job, uint32_t id)
{
    return !id || xprotoWriteCloseFont(job->targetWriter, id);
}

const char *copyDisplayLists(GlCopyJob *job, GlxShareGroup *group)
{
    uint32_t count = 0;
    for (GlxDisplayList *list = group->displayLists; list; list = list->next)
        count++;
    if (!count)
        return NULL;
    logStep("Copying %u GL display lists ...", count);
    RequestWriter *target = job->targetWriter;
    ProxyFont *font = NULL;
    uint32_t fontId = 0;
    for (GlxDisplayList *list = group->displayLists; list; list = list->next) {
        if (list->font) {
            if (list->font != font) {
                if (!closeListFont(job, fontId))
                    return msgOutOfMemory(__FILE__, __LINE__);
                fontId = resNewId(job->client);
                font = list->font;
                if (!openListFont(job, font, fontId))
                    return msgOutOfMemory(__FILE__, __LINE__);
            }
            uint8_t *request = glxiReserve(target, minorUseXFont, 24);
            if (!request)
                return msgOutOfMemory(__FILE__, __LINE__);
            putWords(target, request, 4, {job->targetTag, fontId, list->glyph, 1, list->number});
            continue;
        }
        if (!glxiWriteRequest12(target, singleNewList, job->targetTag, list->number, GL_COMPILE))
            return msgOutOfMemory(__FILE__, __LINE__);
        glxiSendCommandBuffer(&list->commands, target, job->targetTag);
        if (!glxiWriteRequest4(target, singleEndList, job->targetTag))
            return msgOutOfMemory(__FILE__, __LINE__);
    }
    return closeListFont(job, fontId) ? NULL : msgOutOfMemory(__FILE__, __LINE__);
}

// ---- Buffer objects ----

struct SavedBinding {
    GLenum target;
    GLenum binding;
    uint32_t since; // the lowest GL version code the screen must have
};

// GL 1.5 for the vertex buffers, GL 2.1 for the pixel buffers.
const SavedBinding savedBufferBindings[] = {
    {GL_ARRAY_BUFFER, GL_ARRAY_BUFFER_BINDING, gl1_5},
    {GL_ELEMENT_ARRAY_BUFFER, GL_ELEMENT_ARRAY_BUFFER_BINDING, gl1_5},
    {GL_PIXEL_PACK_BUFFER, GL_PIXEL_PACK_BUFFER_BINDING, gl2_1},
    {GL_PIXEL_UNPACK_BUFFER, GL_PIXEL_UNPACK_BUFFER_BINDING, gl2_1},
};

// One buffer's store and contents; a buffer the library no longer has is
// passed over.
const char *copyBuffer(GlCopyJob *job, const GlxBufferRecord *buffer)
{
    DglInstance *instance = job->head->dglInstance;
    uint32_t aheadUsage = 0, aheadSize = 0;
    const uint8_t *data = NULL;
    int ahead = glcopyBufferReadAhead(job, buffer->name, &aheadUsage, &data, &aheadSize);
    if (job->sourceFault)
        return job->sourceFault;
    if (ahead < 0 || (!ahead && !dGLIsBuffer(instance, job->sourceTag, buffer->name))) {
        logStep("GL buffer %u went during the copy: passed over ...", buffer->name);
        return NULL;
    }
    GLint size = GLint(aheadSize), usage = GLint(aheadUsage);
    if (!ahead) {
        bindSourceBuffer(job, buffer->target, buffer->name);
        size = dGLGetBufferParameteriv(instance, job->sourceTag, buffer->target, GL_BUFFER_SIZE);
        usage = dGLGetBufferParameteriv(instance, job->sourceTag, buffer->target, GL_BUFFER_USAGE);
        if (size < 0)
            size = 0;
        data = dGLGetBufferSubData(instance, job->sourceTag, buffer->target, 0, uint64_t(size));
    }
    if (!data)
        return msgOutOfMemory(__FILE__, __LINE__);
    RequestWriter *target = job->targetWriter;
    if (!glxiWriteBindBuffer(target, job->targetTag, buffer->target, buffer->name))
        return msgOutOfMemory(__FILE__, __LINE__);
    uint32_t padded = (uint32_t(size) + 3) & ~3u;
    uint8_t *request = glxiReserve(target, minorVendorPrivate, 28 + padded);
    if (!request)
        return msgOutOfMemory(__FILE__, __LINE__);
    putWords(target, request, 4,
             {vendorBufferData, job->targetTag, buffer->target, uint32_t(size), uint32_t(usage),
              uint32_t(size)});
    memcpy(request + 28, data, uint32_t(size));
    return NULL;
}

const char *copyBuffers(GlCopyJob *job, GlxShareGroup *group)
{
    uint32_t count = 0;
    for (GlxBufferRecord *buffer = group->buffers; buffer; buffer = buffer->next)
        count++;
    if (!count || !job->head->dglInstance)
        return NULL;
    logStep("Copying %u GL buffers ...", count);
    uint32_t saved[4] = {};
    for (int i = 0; i < 4; i++)
        if (glVersion(job) >= savedBufferBindings[i].since)
            saved[i] = uint32_t(sourceInteger(job, savedBufferBindings[i].binding));
    for (GlxBufferRecord *buffer = group->buffers; buffer; buffer = buffer->next)
        if (const char *message = copyBuffer(job, buffer))
            return message;
    for (int i = 0; i < 4; i++)
        if (glVersion(job) >= savedBufferBindings[i].since &&
            !glcopyBindBuffer(job, savedBufferBindings[i].target, saved[i]))
            return msgOutOfMemory(__FILE__, __LINE__);
    return NULL;
}

// ---- Renderbuffers and framebuffers ----

void copyRenderbuffers(GlCopyJob *job, GlxShareGroup *group)
{
    GlxCommandBuffer *commands = &job->targetCommands;
    for (GlxRenderbufferRecord *r = group->renderbuffers; r; r = r->next) {
        glcopyAppendWords(commands, opRenderbufferName, {r->name});
        glcopyAppendWords(commands, opBindRenderbuffer, {GL_RENDERBUFFER, r->name});
        if (r->samples)
            glcopyAppendWords(commands, opRenderbufferStorageMultisample,
                              {GL_RENDERBUFFER, r->samples, r->internalFormat, r->width,
                               r->height});
        else if (r->internalFormat)
            glcopyAppendWords(commands, opRenderbufferStorage,
                              {GL_RENDERBUFFER, r->internalFormat, r->width, r->height});
    }
    if (group->renderbuffers)
        glcopyAppendWords(commands, opBindRenderbuffer,
                          {GL_RENDERBUFFER, job->context->boundRenderbuffer});
}

GLint attachmentValue(GlCopyJob *job, GLenum target, GLenum attachment, GLenum pname)
{
    GLint value = 0;
    DglEntryPoints &gl = sourceLibrary(job);
    if (gl.glGetFramebufferAttachmentParameteriv)
        gl.glGetFramebufferAttachmentParameteriv(target, attachment, pname, &value);
    return value;
}

// A texture attachment is made again only for a texture the share group
// knows with its target.
void copyTextureAttachment(GlCopyJob *job, uint32_t target, uint32_t attachment)
{
    const GlxShareGroup *group = job->context->shareGroup;
    uint32_t texture =
        uint32_t(attachmentValue(job, target, attachment, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME));
    if (texture >= group->textureCount || !group->textures[texture].target)
        return;
    uint32_t level =
        uint32_t(attachmentValue(job, target, attachment, GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LEVEL));
    GlxCommandBuffer *commands = &job->targetCommands;
    switch (uint32_t textureTarget = group->textures[texture].target) {
    case GL_TEXTURE_1D:
        glcopyAppendWords(commands, opFramebufferTexture1D,
                          {target, attachment, GL_TEXTURE_1D, texture, level});
        return;
    case GL_TEXTURE_2D:
        glcopyAppendWords(commands, opFramebufferTexture2D,
                          {target, attachment, GL_TEXTURE_2D, texture, level});
        return;
    case GL_TEXTURE_3D: {
        uint32_t layer =
            uint32_t(attachmentValue(job, target, attachment,
                                     GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_3D_ZOFFSET_EXT));
        glcopyAppendWords(commands, opFramebufferTexture3D,
                          {target, attachment, GL_TEXTURE_3D, texture, level, layer});
        return;
    }
    case GL_TEXTURE_CUBE_MAP: {
        uint32_t face = uint32_t(attachmentValue(job, target, attachment,
                                                 GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_CUBE_MAP_FACE));
        glcopyAppendWords(commands, opFramebufferTexture2D,
                          {target, attachment, face, texture, level});
        return;
    }
    case GL_TEXTURE_RECTANGLE_ARB: logProblem("WIP", __FILE__, __LINE__); return;
    default:
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("Unknown texture target: %s", gltypeEnumName(textureTarget)));
        return;
    }
}

void copyAttachment(GlCopyJob *job, uint32_t target, uint32_t attachment)
{
    GLint type = attachmentValue(job, target, attachment, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE);
    switch (type) {
    case GL_NONE: return;
    case GL_TEXTURE: copyTextureAttachment(job, target, attachment); return;
    case GL_RENDERBUFFER: {
        uint32_t name = uint32_t(
            attachmentValue(job, target, attachment, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME));
        glcopyAppendWords(&job->targetCommands, opFramebufferRenderbuffer,
                          {target, attachment, GL_RENDERBUFFER, name});
        return;
    }
    default:
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("Unknown framebuffer attachment %s", gltypeEnumName(uint32_t(type))));
        return;
    }
}

uint32_t featureCount(int32_t value, uint32_t limit)
{
    return value < 0 ? 0 : uint32_t(value) < limit ? uint32_t(value) : limit;
}

// The read and draw buffers of the framebuffer bound again, as the
// context state copies them for the window.
void copyFramebufferBuffers(GlCopyJob *job)
{
    GlxCommandBuffer *commands = &job->targetCommands;
    int32_t read = sourceInteger(job, GL_READ_BUFFER);
    if (read != GL_NONE)
        glcopyAppendWords(commands, opReadBuffer, {uint32_t(read)});
    int32_t draw = sourceInteger(job, GL_DRAW_BUFFER);
    if (draw != GL_NONE)
        glcopyAppendWords(commands, opDrawBuffer, {uint32_t(draw)});
    if (glVersion(job) < gl2_0)
        return;
    uint32_t n = featureCount(job->metaScreen->gl.features.drawBuffers, colourAttachmentLimit);
    if (!n)
        return;
    std::vector<uint32_t> words(n + 1);
    words[0] = n;
    for (uint32_t i = n; i-- > 0;) {
        uint32_t value = uint32_t(sourceInteger(job, GL_DRAW_BUFFER0 + i));
        words[1 + i] = value == GL_FRONT ? GL_FRONT_LEFT : value == GL_BACK ? GL_BACK_LEFT : value;
    }
    glxAppendCommand(commands, opDrawBuffers, words.data(), uint32_t(4 * words.size()));
}

void copyFramebuffers(GlCopyJob *job, GlxShareGroup *group)
{
    if (!group->framebuffers)
        return;
    DglEntryPoints &gl = sourceLibrary(job);
    uint32_t colours =
        featureCount(job->metaScreen->gl.features.colorAttachments, colourAttachmentLimit);
    for (GlxFramebufferRecord *f = group->framebuffers; f; f = f->next) {
        if (gl.glIsFramebuffer && !gl.glIsFramebuffer(f->name)) {
            logStep("GL framebuffer %u went during the copy: passed over ...", f->name);
            continue;
        }
        glcopyAppendWords(&job->targetCommands, opFramebufferName, {f->name});
        glcopyAppendWords(&job->targetCommands, opBindFramebuffer, {f->target, f->name});
        bindSourceFramebuffer(job, f->target, f->name);
        copyAttachment(job, f->target, GL_DEPTH_ATTACHMENT);
        copyAttachment(job, f->target, GL_STENCIL_ATTACHMENT);
        for (uint32_t i = 0; i < colours; i++)
            copyAttachment(job, f->target, GL_COLOR_ATTACHMENT0 + i);
    }
    uint32_t bound = job->context->boundFramebuffer;
    glcopyAppendWords(&job->targetCommands, opBindFramebuffer, {GL_FRAMEBUFFER, bound});
    bindSourceFramebuffer(job, GL_FRAMEBUFFER, bound);
    copyFramebufferBuffers(job);
}

void copyRenderbuffersAndFramebuffers(GlCopyJob *job, GlxShareGroup *group)
{
    uint32_t renderbuffers = 0, framebuffers = 0;
    for (GlxRenderbufferRecord *r = group->renderbuffers; r; r = r->next)
        renderbuffers++;
    for (GlxFramebufferRecord *f = group->framebuffers; f; f = f->next)
        framebuffers++;
    if ((!renderbuffers && !framebuffers) || !job->head->dglInstance)
        return;
    logStep("Copying %u GL render buffers, %u frame buffers ...", renderbuffers, framebuffers);
    copyRenderbuffers(job, group);
    copyFramebuffers(job, group);
}

} // namespace

int glcopyBindBuffer(GlCopyJob *job, uint32_t target, uint32_t buffer)
{
    if (job->head->dglInstance)
        bindSourceBuffer(job, target, buffer);
    return glxiWriteBindBuffer(job->targetWriter, job->targetTag, target, buffer);
}

const char *glcopyGroupObjects(GlCopyJob *job)
{
    GlxShareGroup *group = job->context->shareGroup;
    if (!group)
        return NULL;
    if (const char *message = copyDisplayLists(job, group))
        return message;
    if (const char *message = copyBuffers(job, group))
        return message;
    if (const char *message = glcopyShadersAndPrograms(job))
        return message;
    if (const char *message = glcopyVertexPrograms(job))
        return message;
    copyRenderbuffersAndFramebuffers(job, group);
    glxiSendCommandBuffer(&job->targetCommands, job->targetWriter, job->targetTag);
    glxFreeCommandBuffer(&job->targetCommands);
    return NULL;
}
