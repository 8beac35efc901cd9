// Xext/glx/glx.h - GLX as the proxy serves it: the records of a client's GLX
// contexts (resource kind 14), GLX pixmaps (kind 15) and pbuffers (kind 16),
// the share group that contexts created with a share list have in common,
// the proxy's copies of display lists, and the releases of those kinds.
//
// Each of the three resource records keeps its MetaScreen as its first
// member: the resource table reads it from there without knowing the type.
// Every record counts the references it has beyond the resource table's
// own (context tags hold them); the last reference destroys the object on
// every Head of the MetaScreen and frees the record. A share group lives as
// long as any context that shares it and owns its display lists, texture
// table and shadow records.
//
// The real objects are destroyed through the request writer of the current
// client's first DisplayLink, because the client's destroy request is never
// forwarded. Without a current client (a client closing, a reset) nothing is
// written: the display destroys them with the client's connection.
// Main thread only.
#pragma once
#include <cstdint>

struct Head;
struct MetaScreen;
struct ProxyFont;
struct RequestWriter;
struct VisualRecord;
struct GlxShareGroup;
// Shadow records of GL objects that direct rendering reports.
struct GlxProgram;
struct GlxShader;
struct GlxProgramString;
struct GlxBufferRecord;
struct GlxFramebufferRecord;
struct GlxRenderbufferRecord;

// ---- Render command buffers ----

// One run of render commands: a GLXRender body (kind -1), one complete large
// command with its 8-byte header (kind 0), or a large command whose last
// kind pieces are still missing (kind > 0).
struct GlxCommandChunk {
    GlxCommandChunk *next;
    GlxCommandChunk *prev; // the buffer's first chunk's prev is the last
    uint32_t key;          // 0, or the context tag of a reassembly
    int32_t kind;
    uint32_t used;    // bytes of content
    uint8_t *content; // in the chunk's own block
    uint32_t room;    // bytes of content the block holds
};

struct GlxCommandBuffer {
    GlxCommandChunk *first; // GlxCommandChunk::next
    uint8_t exactSize;      // every short-command chunk sized to its content
};

// ---- Display lists ----

struct GlxDisplayList {
    GlxDisplayList *next;
    GlxDisplayList *prev;      // the group's first list's prev is the last
    uint32_t number;           // the GL list name
    uint32_t glyph;            // lists made by GLXUseXFont only
    ProxyFont *font;           // GLXUseXFont lists: one reference held; else NULL
    GlxCommandBuffer commands; // the captured commands; empty for font lists
    uint32_t compilers;        // contexts whose compilingList this is
};

// ---- Contexts and share groups ----

// 12 bytes, indexed by texture name.
struct GlxTextureEntry {
    uint32_t target; // GL enum; 0: no binding seen
    uint32_t unit;   // GL_TEXTUREi
    uint8_t generateMipmap;
};

struct GlxShareGroup {
    GlxDisplayList *displayLists; // first member; GlxDisplayList::next
    GlxTextureEntry *textures;    // room: textureCount rounded up to 1024 entries
    uint32_t textureCount;        // highest registered name + 1
    GlxProgram *programs;
    GlxShader *shaders;
    GlxProgramString *programStrings;
    GlxBufferRecord *buffers;
    GlxFramebufferRecord *framebuffers;
    GlxRenderbufferRecord *renderbuffers;
    uint32_t extraReferences; // contexts beyond the first; 0: one
};

struct GlxContext {
    MetaScreen *metaScreen;    // first member, see above
    VisualRecord *config;      // visual or FBConfig
    GlxShareGroup *shareGroup; // never NULL once created
    uint32_t contextId;
    uint32_t shareListId;          // 0: created without a share list
    uint32_t extraReferences;      // beyond the resource table's; 0: one holder
    GlxDisplayList *compilingList; // between GLXNewList and GLXEndList, else NULL
    uint32_t boundFragmentProgram; // ARB program names
    uint32_t boundVertexProgram;
    uint32_t boundRenderbuffer;
    uint32_t boundFramebuffer;
    uint32_t directHandle;       // DglContextHandle number; 0 on a forwarding head
    uint8_t clientDirect;        // the client asked for a direct context: its own GL
                                 // library renders it, drawing with core requests
    uint32_t renderType;         // GLX_RGBA_TYPE or GLX_COLOR_INDEX_TYPE as created
    uint32_t activeTextureIndex; // i of the GL_TEXTUREi made active by the forwarded
                                 // commands; 0 (GL_TEXTURE0) until one is seen
};

// ---- GLX pixmaps and pbuffers ----

struct GlxDrawable {
    MetaScreen *metaScreen; // first member, see above
    VisualRecord *config;
    uint32_t glxDrawableId;
    uint32_t xDrawableId; // the X pixmap it renders into
    uint32_t extraReferences;
    uint32_t directHandle; // the library's GLX pixmap; 0 on a forwarding head
};

struct GlxPbuffer {
    MetaScreen *metaScreen; // first member, see above
    VisualRecord *config;   // the FBConfig
    uint32_t pbufferId;
    uint16_t extraReferences;
    uint16_t width;
    uint16_t height;
    uint8_t largest;
    uint8_t preserved;
    uint32_t directHandle; // the library's pbuffer; 0 on a forwarding head
};

// ---- Releases ----

// One reference less. The last one lets go of the share group (freeing it
// at its own last context) and sends GLXDestroyContext to every Head.
void glxReleaseContext(GlxContext *context);
// One reference less; the last sends GLXDestroyGLXPixmap to every Head,
// unless the display's error refusing its creation is what releases it.
void glxReleaseDrawable(GlxDrawable *drawable);
// One reference less; the last sends GLXDestroyPbuffer to every Head, unless
// the workaround NoGLXDestroyPbuffer is set or the display refused its
// creation.
void glxReleasePbuffer(GlxPbuffer *pbuffer);

// Releases the list's font reference or its captured commands, unlinks it
// from the group and frees it; a context compiling it compiles nothing after
// (Xext/glx/lists.cpp).
void glxFreeDisplayList(GlxDisplayList *list, GlxShareGroup *group);
