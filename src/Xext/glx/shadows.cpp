// Xext/glx/shadows.cpp - shadow records of GL objects in share groups and
// contexts, the name maps over them, and the display round trip of direct
// rendering.
//
// Names and counts here come from the client (through the executors): a
// shader's lengths are sized by the count it gives, a program string by its
// length, and an attachment never wraps a shader's 16-bit reference count,
// which would free the shader while programs still hold it.
#include "Xext/glx/shadows.h"

#include <cstdlib>
#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/xcore.h"
#include "Xext/glx/contexts.h"
#include "Xext/glx/glx.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/glx/tags.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"

namespace {

constexpr uint32_t glVertexProgramArb = 0x8620, glFragmentProgramArb = 0x8804;
constexpr uint32_t glRenderbuffer = 0x8D41;

void unexpected(int line)
{
    logProblem("UNE", __FILE__, line);
}

bool copying()
{
    return proxyState->extensions.glx.copyInProgress != 0;
}

// The share group of a tag, or NULL during a copy for the guarded operations.
GlxShareGroup *guardedGroup(uint32_t tag)
{
    return copying() ? NULL : glxiTagShareGroup(tag);
}

uint32_t nameAt(const void *names, uint32_t i)
{
    uint32_t name;
    memcpy(&name, static_cast<const uint8_t *>(names) + 4 * size_t(i), 4);
    return name;
}

template <typename Record> Record *findByName(Record *list, uint32_t name)
{
    for (Record *record = list; record; record = record->next)
        if (record->name == name)
            return record;
    return NULL;
}

template <typename Record> Record *findByDisplayName(Record *list, uint32_t name)
{
    for (Record *record = list; record; record = record->next)
        if (record->displayName == name)
            return record;
    return NULL;
}

template <typename Record> Record *findByClientName(Record *list, uint32_t name)
{
    for (Record *record = list; record; record = record->next)
        if (record->clientName == name)
            return record;
    return NULL;
}

// Each name, from the last to the first, takes its record out of the list.
template <typename Record> void deleteNamed(Record *&list, const void *names, uint32_t count)
{
    for (uint32_t i = count; i-- > 0;) {
        if (Record *record = findByName(list, nameAt(names, i))) {
            linkUnlink(list, record);
            free(record);
        }
    }
}

template <typename Record> void freeAll(Record *&list)
{
    while (Record *record = list) {
        linkUnlink(list, record);
        free(record);
    }
}

// One reference of a shader less; a deleted shader goes with its last one.
void releaseShader(GlxShader *shader, GlxShareGroup *group)
{
    if (shader->references > 0)
        shader->references--;
    if (shader->references == 0 && shader->deleted)
        glxShareGroupFreeShader(shader, group);
}

void freeProgram(GlxProgram *program, GlxShareGroup *group)
{
    while (GlxShaderAttachment *attachment = program->attachments) {
        linkUnlink(program->attachments, attachment);
        releaseShader(attachment->shader, group);
        free(attachment);
    }
    glxProgramForgetLink(program);
    linkUnlink(group->programs, program);
    free(program);
}

// The shader's type and source, copied; false out of memory.
bool keepLinked(const GlxShader *shader, GlxLinkedShader *kept)
{
    kept->type = shader->type;
    uint64_t total = 0;
    for (uint32_t i = 0; i < shader->stringCount; i++)
        total += shader->stringLengths[i];
    if (shader->stringCount) {
        kept->stringLengths = static_cast<uint32_t *>(memAlloc(4 * size_t(shader->stringCount)));
        if (!kept->stringLengths)
            return false;
        memcpy(kept->stringLengths, shader->stringLengths, 4 * size_t(shader->stringCount));
        kept->stringCount = shader->stringCount;
    }
    if (total) {
        kept->source = static_cast<char *>(memAlloc(total));
        if (!kept->source)
            return false;
        memcpy(kept->source, shader->source, total);
    }
    return true;
}

// A record found or appended for name; NULL out of memory.
template <typename Record> Record *recordOf(Record *&list, uint32_t name)
{
    if (Record *record = findByName(list, name))
        return record;
    auto *record = static_cast<Record *>(memCalloc(1, sizeof(Record)));
    if (record) {
        record->name = name;
        linkAppend(list, record);
    }
    return record;
}

void setStorage(GlxRenderbufferRecord *record, uint32_t samples, uint32_t internalFormat,
                uint32_t width, uint32_t height)
{
    record->samples = samples;
    record->internalFormat = internalFormat;
    record->width = width;
    record->height = height;
}

} // namespace

// ---- Textures ----

void glxShadowTextureBinding(uint32_t tag, uint32_t unit, uint32_t name, uint32_t target,
                             uint8_t generateMipmap)
{
    GlxShareGroup *group = guardedGroup(tag);
    if (!group)
        return;
    if (name >= group->textureCount)
        glxShareGroupAddTexture(name, group);
    // Not registered: beyond the limit or out of memory, both logged there.
    if (name >= group->textureCount)
        return;
    group->textures[name] = GlxTextureEntry{target, unit, generateMipmap};
}

// ---- Programs and shaders ----

void glxShadowCreateProgram(uint32_t tag, uint32_t clientName, uint32_t displayName)
{
    GlxShareGroup *group = guardedGroup(tag);
    if (!group)
        return;
    auto *program = static_cast<GlxProgram *>(memCalloc(1, sizeof(GlxProgram)));
    if (!program) {
        unexpected(__LINE__);
        return;
    }
    program->clientName = clientName;
    program->displayName = displayName;
    linkAppend(group->programs, program);
}

void glxShadowLinkProgram(uint32_t tag, uint32_t program)
{
    GlxShareGroup *group = guardedGroup(tag);
    GlxProgram *record = group ? findByDisplayName(group->programs, program) : NULL;
    if (!record)
        return;
    record->linked = 1;
    glxProgramForgetLink(record);
    uint32_t count = 0;
    for (GlxShaderAttachment *a = record->attachments; a; a = a->next)
        count++;
    if (!count)
        return;
    auto *kept = static_cast<GlxLinkedShader *>(memCalloc(count, sizeof(GlxLinkedShader)));
    if (!kept) {
        logOutOfMemory(__FILE__, __LINE__);
        return;
    }
    // Counted as it fills, so that a failure frees exactly what was made.
    record->linkedFrom = kept;
    for (GlxShaderAttachment *a = record->attachments; a; a = a->next) {
        bool made = keepLinked(a->shader, &kept[record->linkedCount]);
        record->linkedCount++;
        if (!made) {
            glxProgramForgetLink(record);
            logOutOfMemory(__FILE__, __LINE__);
            return;
        }
    }
}

void glxShadowUseProgram(uint32_t tag, uint32_t program)
{
    GlxShareGroup *group = guardedGroup(tag);
    if (!group)
        return;
    if (program == 0) {
        for (GlxProgram *record = group->programs; record; record = record->next)
            record->inUse = 0;
    } else if (GlxProgram *record = findByDisplayName(group->programs, program)) {
        record->inUse = 1;
    }
}

void glxShadowDeleteProgram(uint32_t tag, uint32_t program)
{
    if (GlxShareGroup *group = guardedGroup(tag))
        if (GlxProgram *record = findByDisplayName(group->programs, program))
            freeProgram(record, group);
}

void glxShadowCreateShader(uint32_t tag, uint32_t clientName, uint32_t displayName, uint32_t type)
{
    GlxShareGroup *group = guardedGroup(tag);
    if (!group)
        return;
    auto *shader = static_cast<GlxShader *>(memCalloc(1, sizeof(GlxShader)));
    if (!shader) {
        unexpected(__LINE__);
        return;
    }
    shader->clientName = clientName;
    shader->displayName = displayName;
    shader->type = type;
    linkAppend(group->shaders, shader);
}

void glxShadowShaderSource(uint32_t tag, uint32_t shader, uint32_t count, const char *strings,
                           const uint32_t *lengths)
{
    GlxShareGroup *group = guardedGroup(tag);
    GlxShader *record = group ? findByDisplayName(group->shaders, shader) : NULL;
    if (!record)
        return;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; i++)
        total += lengths[i];
    // Count, lengths and source change together or not at all: a reader
    // walks the lengths by the count.
    auto *source = static_cast<char *>(memAlloc(total ? total : 1));
    auto *copied = static_cast<uint32_t *>(memAlloc(count ? 4 * size_t(count) : 1));
    if (!source || !copied) {
        free(source);
        free(copied);
        logOutOfMemory(__FILE__, __LINE__);
        return;
    }
    if (total)
        memcpy(source, strings, total);
    if (count)
        memcpy(copied, lengths, 4 * size_t(count));
    free(record->source);
    free(record->stringLengths);
    record->source = source;
    record->stringLengths = copied;
    record->stringCount = count;
}

void glxShadowCompileShader(uint32_t tag, uint32_t shader)
{
    if (GlxShareGroup *group = guardedGroup(tag))
        if (GlxShader *record = findByDisplayName(group->shaders, shader))
            record->compiled = 1;
}

void glxShadowAttachShader(uint32_t tag, uint32_t program, uint32_t shader)
{
    GlxShareGroup *group = guardedGroup(tag);
    if (!group)
        return;
    GlxProgram *programRecord = findByDisplayName(group->programs, program);
    GlxShader *shaderRecord = findByDisplayName(group->shaders, shader);
    if (!programRecord || !shaderRecord)
        return;
    if (shaderRecord->references == UINT16_MAX) {
        unexpected(__LINE__);
        return;
    }
    auto *attachment =
        static_cast<GlxShaderAttachment *>(memCalloc(1, sizeof(GlxShaderAttachment)));
    if (!attachment) {
        unexpected(__LINE__);
        return;
    }
    attachment->shader = shaderRecord;
    linkAppend(programRecord->attachments, attachment);
    shaderRecord->references++;
}

void glxShadowDetachShader(uint32_t tag, uint32_t shader, uint32_t program)
{
    GlxShareGroup *group = guardedGroup(tag);
    GlxProgram *programRecord = group ? findByDisplayName(group->programs, program) : NULL;
    if (!programRecord)
        return;
    for (GlxShaderAttachment *attachment = programRecord->attachments; attachment;
         attachment = attachment->next) {
        if (attachment->shader->displayName != shader)
            continue;
        GlxShader *shaderRecord = attachment->shader;
        linkUnlink(programRecord->attachments, attachment);
        free(attachment);
        releaseShader(shaderRecord, group);
        return;
    }
}

void glxShadowDeleteShader(uint32_t tag, uint32_t shader)
{
    GlxShareGroup *group = guardedGroup(tag);
    GlxShader *record = group ? findByDisplayName(group->shaders, shader) : NULL;
    if (!record)
        return;
    if (record->references > 0)
        record->deleted = 1;
    else
        glxShareGroupFreeShader(record, group);
}

// ---- ARB programs ----

void glxShadowBindProgramARB(uint32_t tag, uint32_t target, uint32_t program)
{
    GlxContext *context = copying() ? NULL : glxTagContext(tag);
    if (!context)
        return;
    if (target == glVertexProgramArb)
        context->boundVertexProgram = program;
    else if (target == glFragmentProgramArb)
        context->boundFragmentProgram = program;
    else
        unexpected(__LINE__);
}

void glxShadowProgramStringARB(uint32_t tag, uint32_t target, uint32_t format, uint32_t length,
                               const void *text)
{
    GlxContext *context = copying() ? NULL : glxTagContext(tag);
    if (!context)
        return;
    uint32_t program;
    if (target == glVertexProgramArb) {
        program = context->boundVertexProgram;
    } else if (target == glFragmentProgramArb) {
        program = context->boundFragmentProgram;
    } else {
        unexpected(__LINE__);
        return;
    }
    auto *record =
        static_cast<GlxProgramString *>(memAlloc(sizeof(GlxProgramString) + size_t(length)));
    if (!record) {
        logEmit(logErrorChannel, __FILE__, __LINE__,
                logFormat("%s", msgOutOfMemory(__FILE__, __LINE__)));
        return;
    }
    *record = GlxProgramString{NULL, NULL, program, target, format, length};
    if (length)
        memcpy(record->text, text, length);
    linkAppend(context->shareGroup->programStrings, record);
}

void glxShadowDeleteProgramsARB(uint32_t tag, uint32_t count, const void *names)
{
    GlxShareGroup *group = guardedGroup(tag);
    if (!group)
        return;
    for (uint32_t i = count; i-- > 0;) {
        uint32_t name = nameAt(names, i);
        for (GlxProgramString *record = group->programStrings; record; record = record->next) {
            // the record is unlinked before it is freed, and the loop ends there.
            // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
            if (record->program == name) {
                linkUnlink(group->programStrings, record);
                free(record);
                break;
            }
        }
    }
}

// ---- Buffers, framebuffers, renderbuffers ----

void glxShadowBindBuffer(uint32_t tag, uint32_t target, uint32_t buffer)
{
    GlxShareGroup *group = glxiTagShareGroup(tag);
    if (!group || buffer == 0)
        return;
    if (GlxBufferRecord *record = recordOf(group->buffers, buffer))
        record->target = target;
    else
        unexpected(__LINE__);
}

void glxShadowDeleteBuffers(uint32_t tag, uint32_t count, const void *names)
{
    if (GlxShareGroup *group = glxiTagShareGroup(tag))
        deleteNamed(group->buffers, names, count);
}

void glxShadowBindFramebuffer(uint32_t tag, uint32_t target, uint32_t framebuffer)
{
    GlxContext *context = glxTagContext(tag);
    if (!context)
        return;
    context->boundFramebuffer = framebuffer;
    if (framebuffer == 0)
        return;
    if (GlxFramebufferRecord *record = recordOf(context->shareGroup->framebuffers, framebuffer))
        record->target = target;
    else
        logOutOfMemory(__FILE__, __LINE__);
}

void glxShadowDeleteFramebuffers(uint32_t tag, const void *names, uint32_t count)
{
    if (GlxShareGroup *group = glxiTagShareGroup(tag))
        deleteNamed(group->framebuffers, names, count);
}

void glxShadowBindRenderbuffer(uint32_t tag, uint32_t, uint32_t renderbuffer)
{
    GlxContext *context = glxTagContext(tag);
    if (!context)
        return;
    context->boundRenderbuffer = renderbuffer;
    if (renderbuffer != 0 && !recordOf(context->shareGroup->renderbuffers, renderbuffer))
        logOutOfMemory(__FILE__, __LINE__);
}

void glxShadowRenderbufferStorage(uint32_t tag, uint32_t, uint32_t internalFormat, uint32_t width,
                                  uint32_t height)
{
    GlxContext *context = glxTagContext(tag);
    if (!context)
        return;
    GlxRenderbufferRecord *record =
        findByName(context->shareGroup->renderbuffers, context->boundRenderbuffer);
    if (record)
        setStorage(record, 0, internalFormat, width, height);
}

void glxShadowRenderbufferStorageMultisample(uint32_t tag, uint32_t target, uint32_t samples,
                                             uint32_t internalFormat, uint32_t width,
                                             uint32_t height)
{
    GlxContext *context = glxTagContext(tag);
    if (!context)
        return;
    GlxRenderbufferRecord *record =
        target == glRenderbuffer
            ? findByName(context->shareGroup->renderbuffers, context->boundRenderbuffer)
            : NULL;
    if (!record) {
        unexpected(__LINE__);
        return;
    }
    setStorage(record, samples, internalFormat, width, height);
}

void glxShadowDeleteRenderbuffers(uint32_t tag, const void *names, uint32_t count)
{
    if (GlxShareGroup *group = glxiTagShareGroup(tag))
        deleteNamed(group->renderbuffers, names, count);
}

// ---- Look-ups and name maps ----

GlxProgram *glxFindProgram(uint32_t tag, uint32_t displayName)
{
    GlxShareGroup *group = glxiTagShareGroup(tag);
    return group ? findByDisplayName(group->programs, displayName) : NULL;
}

GlxShader *glxFindShader(uint32_t tag, uint32_t displayName)
{
    GlxShareGroup *group = glxiTagShareGroup(tag);
    return group ? findByDisplayName(group->shaders, displayName) : NULL;
}

GlxBufferRecord *glxFindBuffer(uint32_t name, GlxShareGroup *group)
{
    return group ? findByName(group->buffers, name) : NULL;
}

GlxFramebufferRecord *glxFindFramebuffer(uint32_t name, GlxShareGroup *group)
{
    return group ? findByName(group->framebuffers, name) : NULL;
}

GlxRenderbufferRecord *glxFindRenderbuffer(uint32_t name, GlxShareGroup *group)
{
    return group ? findByName(group->renderbuffers, name) : NULL;
}

uint32_t glxMapProgramName(uint32_t tag, uint32_t clientName)
{
    GlxShareGroup *group = glxiTagShareGroup(tag);
    GlxProgram *record = group ? findByClientName(group->programs, clientName) : NULL;
    return record ? record->displayName : clientName;
}

uint32_t glxMapShaderName(uint32_t tag, uint32_t clientName)
{
    GlxShareGroup *group = glxiTagShareGroup(tag);
    if (GlxShader *record = group ? findByClientName(group->shaders, clientName) : NULL)
        return record->displayName;
    unexpected(__LINE__);
    return clientName;
}

uint32_t glxMapObjectHandle(uint32_t tag, uint32_t clientHandle)
{
    GlxShareGroup *group = glxiTagShareGroup(tag);
    if (group) {
        if (GlxProgram *program = findByClientName(group->programs, clientHandle))
            return program->displayName;
        if (GlxShader *shader = findByClientName(group->shaders, clientHandle))
            return shader->displayName;
    }
    unexpected(__LINE__);
    return clientHandle;
}

// ---- Freeing ----

void glxShareGroupFreeShader(GlxShader *shader, GlxShareGroup *group)
{
    linkUnlink(group->shaders, shader);
    free(shader->source);
    free(shader->stringLengths);
    free(shader);
}

void glxProgramForgetLink(GlxProgram *program)
{
    for (uint32_t i = 0; i < program->linkedCount; i++) {
        free(program->linkedFrom[i].stringLengths);
        free(program->linkedFrom[i].source);
    }
    free(program->linkedFrom);
    program->linkedFrom = NULL;
    program->linkedCount = 0;
}

void glxShareGroupFreeShadows(GlxShareGroup *group)
{
    while (GlxProgram *program = group->programs)
        freeProgram(program, group);
    while (GlxShader *shader = group->shaders)
        glxShareGroupFreeShader(shader, group);
    freeAll(group->programStrings);
    freeAll(group->buffers);
    freeAll(group->framebuffers);
    freeAll(group->renderbuffers);
}

// ---- Display sync ----

void glxSyncClientDisplay(ProxyClient *client, Display *display)
{
    const char *message;
    if (!client) {
        message = xproxySyncAllClients();
    } else {
        DisplayLink *link = NULL;
        for (uint32_t i = 0; i < client->linkCount && !link; i++)
            if (client->links[i]->realDisplay && client->links[i]->realDisplay->display == display)
                link = client->links[i];
        message = link ? xproxySyncLink(link) : xproxySyncClient(client);
    }
    if (message)
        logProblem(message, __FILE__, __LINE__);
}
