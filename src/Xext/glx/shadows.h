// Xext/glx/shadows.h - shadow records of the GL objects that live in the
// proxy's own GL library when a MetaScreen's first Head renders directly:
// shaders, programs, ARB program strings, buffer objects, framebuffers,
// renderbuffers and texture bindings, kept in the share group (or the
// context) of a context tag so that the GL state can be re-created from
// them later, and so that a client's program and shader names can be turned
// into the library's. Also the round trip direct rendering makes before it
// touches drawables a client made through its own connection.
//
// Every operation names a context tag of the current client and finds the
// context or share group through it; a tag of another client, or one bound
// to no context, finds nothing and the operation does nothing. The GL call
// has already been made when an operation runs, so a failure (unknown name,
// no memory) is logged and skipped: a missing record only leaves the
// re-created state incomplete.
//
// While the state copy runs (GlxGlobals::copyInProgress) the shader, program
// and ARB program operations and texture bindings record nothing: the copy
// itself calls the library through them. Buffers, framebuffers and
// renderbuffers keep recording. Lists keep creation order; look-ups take the
// first match from the head. Main thread only.
#pragma once
#include <cstdint>

struct GlxContext;
struct GlxShareGroup;
struct ProxyClient;
typedef struct _XDisplay Display;

// One attachment of a shader to a program.
struct GlxShaderAttachment {
    GlxShaderAttachment *next;
    GlxShaderAttachment *prev; // the program's first attachment's prev is the last
    struct GlxShader *shader;  // holds one of the shader's references
};

// A shader as a program's last link took it: what it takes to compile it
// again once the client has detached or deleted the shader itself.
struct GlxLinkedShader {
    uint32_t type;
    uint32_t stringCount;    // entries of stringLengths
    uint32_t *stringLengths; // NULL when stringCount is 0
    char *source;            // the strings one after the other; NULL when empty
};

struct GlxProgram {
    GlxProgram *next;
    GlxProgram *prev;                 // the group's first program's prev is the last
    uint32_t clientName;              // the name the client uses
    uint32_t displayName;             // the library's name (direct rendering: the same)
    GlxShaderAttachment *attachments; // GlxShaderAttachment::next
    uint8_t linked;
    uint8_t inUse;
    uint32_t linkedCount;        // entries of linkedFrom
    GlxLinkedShader *linkedFrom; // the shaders attached at the last link, in order
};

struct GlxShader {
    GlxShader *next;
    GlxShader *prev; // the group's first shader's prev is the last
    uint32_t clientName;
    uint32_t displayName;
    uint16_t references; // attachments that hold it
    uint8_t deleted;     // deleted by the client while still attached
    uint8_t compiled;
    uint32_t type;           // GL_VERTEX_SHADER, GL_FRAGMENT_SHADER
    uint32_t stringCount;    // entries of stringLengths
    char *source;            // the strings one after the other; NULL before any
    uint32_t *stringLengths; // stringCount lengths; NULL before any source
};

// One ProgramStringARB call, with its text held in the record.
struct GlxProgramString {
    GlxProgramString *next;
    GlxProgramString *prev; // the group's first record's prev is the last
    uint32_t program;       // the ARB program bound for the target then
    uint32_t target;        // GL_VERTEX_PROGRAM_ARB or GL_FRAGMENT_PROGRAM_ARB
    uint32_t format;
    uint32_t length; // bytes of text
    uint8_t text[];
};

struct GlxBufferRecord {
    GlxBufferRecord *next;
    GlxBufferRecord *prev;
    uint32_t name;
    uint32_t target; // of the last binding
};

struct GlxFramebufferRecord {
    GlxFramebufferRecord *next;
    GlxFramebufferRecord *prev;
    uint32_t name;
    uint32_t target; // of the last binding
};

struct GlxRenderbufferRecord {
    GlxRenderbufferRecord *next;
    GlxRenderbufferRecord *prev;
    uint32_t name;
    uint32_t samples; // this and the rest 0 until storage is given
    uint32_t internalFormat;
    uint32_t width;
    uint32_t height;
};

// Lists of names passed as `names` are 32-bit words in host order, one after
// the other, at any alignment (they may point into a request).

// ---- Textures ----

// The targets a texture table entry may hold, in the order the state copy
// binds them on each unit: 1D, 2D, 3D, rectangle and cube map.
inline constexpr uint32_t glxTextureTargets[5] = {0x0DE0, 0x0DE1, 0x806F, 0x84F5, 0x8513};

inline bool glxIsTextureTarget(uint32_t target)
{
    for (uint32_t known : glxTextureTargets)
        if (target == known)
            return true;
    return false;
}

// The name's entry in the share group's texture table becomes {target, unit,
// flag}, registering the name first when needed (names beyond the table's
// limit are not tracked).
void glxShadowTextureBinding(uint32_t tag, uint32_t unit, uint32_t name, uint32_t target,
                             uint8_t generateMipmap);

// The texture bindings in render commands that go on to a forwarding Head,
// which nobody else sees: each BindTexture of a target a texture can have
// records {target, the context's active unit} for its name (growing the
// table as GLXGenTextures does), and each ActiveTexture of GL_TEXTURE0 to
// GL_TEXTURE31 becomes the context's active unit. commands holds length
// bytes of commands in the proxy's order, with 4-byte heads, or 8-byte
// heads when large; a command whose length is below its head or runs past
// the end ends the walk. Names are never taken out of the table here. Runs
// while a copy is in progress too: the copy's own commands never come here.
void glxShadowForwardedCommands(GlxContext *context, const uint8_t *commands, uint32_t length,
                                bool large);

// ---- Programs and shaders ----

void glxShadowCreateProgram(uint32_t tag, uint32_t clientName, uint32_t displayName);
// Keeps the type and source of every shader attached now, in place of those
// of an earlier link; out of memory the program keeps none (logged).
void glxShadowLinkProgram(uint32_t tag, uint32_t program);
// A program other than 0 is marked in use, the others keep their marks; 0
// clears the mark of every program of the group.
void glxShadowUseProgram(uint32_t tag, uint32_t program);
// Lets go of the program's shaders (freeing those deleted meanwhile) and
// frees the program.
void glxShadowDeleteProgram(uint32_t tag, uint32_t program);
void glxShadowCreateShader(uint32_t tag, uint32_t clientName, uint32_t displayName, uint32_t type);
// count strings, lengths[i] bytes each, one after the other at strings. The
// record is sized by count, whatever it is; when memory runs out the record
// keeps its previous source.
void glxShadowShaderSource(uint32_t tag, uint32_t shader, uint32_t count, const char *strings,
                           const uint32_t *lengths);
void glxShadowCompileShader(uint32_t tag, uint32_t shader);
// An attachment whose shader already has 65535 references is refused
// (logged): the count could not hold it.
void glxShadowAttachShader(uint32_t tag, uint32_t program, uint32_t shader);
void glxShadowDetachShader(uint32_t tag, uint32_t shader, uint32_t program);
// Still attached: marked deleted, freed when its last program lets go.
void glxShadowDeleteShader(uint32_t tag, uint32_t shader);

// ---- ARB programs ----

void glxShadowBindProgramARB(uint32_t tag, uint32_t target, uint32_t program);
// Appends a record for the program bound to target, every call anew.
void glxShadowProgramStringARB(uint32_t tag, uint32_t target, uint32_t format, uint32_t length,
                               const void *text);
// For each name, the first of its records goes.
void glxShadowDeleteProgramsARB(uint32_t tag, uint32_t count, const void *names);

// ---- Buffers, framebuffers, renderbuffers (recorded during a copy too) ----

void glxShadowBindBuffer(uint32_t tag, uint32_t target, uint32_t buffer);
void glxShadowDeleteBuffers(uint32_t tag, uint32_t count, const void *names);
void glxShadowBindFramebuffer(uint32_t tag, uint32_t target, uint32_t framebuffer);
void glxShadowDeleteFramebuffers(uint32_t tag, const void *names, uint32_t count);
void glxShadowBindRenderbuffer(uint32_t tag, uint32_t target, uint32_t renderbuffer);
// Both give the record of the context's bound renderbuffer its storage.
void glxShadowRenderbufferStorage(uint32_t tag, uint32_t target, uint32_t internalFormat,
                                  uint32_t width, uint32_t height);
void glxShadowRenderbufferStorageMultisample(uint32_t tag, uint32_t target, uint32_t samples,
                                             uint32_t internalFormat, uint32_t width,
                                             uint32_t height);
void glxShadowDeleteRenderbuffers(uint32_t tag, const void *names, uint32_t count);

// ---- Look-ups and name maps ----

// By the library's name, in the tag's share group; NULL when not there.
GlxProgram *glxFindProgram(uint32_t tag, uint32_t displayName);
GlxShader *glxFindShader(uint32_t tag, uint32_t displayName);
GlxBufferRecord *glxFindBuffer(uint32_t name, GlxShareGroup *group);
GlxFramebufferRecord *glxFindFramebuffer(uint32_t name, GlxShareGroup *group);
GlxRenderbufferRecord *glxFindRenderbuffer(uint32_t name, GlxShareGroup *group);
// A client's name as the library knows it; the name itself when unknown
// (programs silently, shaders and object handles logged as unexpected).
uint32_t glxMapProgramName(uint32_t tag, uint32_t clientName);
uint32_t glxMapShaderName(uint32_t tag, uint32_t clientName);
// ARB shader objects: programs first, then shaders.
uint32_t glxMapObjectHandle(uint32_t tag, uint32_t clientHandle);

// ---- Freeing ----

// Unlinks the shader from the group and frees it with its source.
void glxShareGroupFreeShader(GlxShader *shader, GlxShareGroup *group);
// The program's linkedFrom with their sources; the program keeps none.
void glxProgramForgetLink(GlxProgram *program);
// Every shadow record of the group, in the order programs (with their
// attachments), shaders, program strings, buffers, framebuffers,
// renderbuffers; the lists are left empty.
void glxShareGroupFreeShadows(GlxShareGroup *group);

// ---- Display sync ----

// A round trip so that what the client sent through its own connection
// (windows, pixmaps) has reached the display behind display: on the
// client's link to that display, on all its links when none goes there, on
// every client's links when client is NULL. A failure is logged.
void glxSyncClientDisplay(ProxyClient *client, Display *display);
