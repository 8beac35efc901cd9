// Xext/glx/direct/directbudget.h - what one client may make the GL library of a
// direct Head hold: an estimate of the bytes of every texture image, buffer
// data store and renderbuffer storage it asked for, kept per client against
// a limit of the Head's configuration.
//
// The library keeps such an object's memory for as long as it lives, and it
// lives in a share group, not in a request: an estimate is keyed by the
// object and the share group of the context that made it (DglContextHandle::
// group). A new estimate for the same key replaces the old one; a delete, the
// end of the share group's last context, and the client's exit give the bytes
// back.
//
// A charge past the limit is refused: the caller does not make the library
// call, and the context that is current gets GL_OUT_OF_MEMORY as its pending
// error (dGLRaiseError), which GLXGetError answers before the library's own.
//
// Every name the library holds an object or an entry for is charged too, a
// fixed estimate per kind, so that a client's total of names is bounded by
// its limit. The library looks for free names above the highest it ever held
// in the share group and walks its whole name space when no room is left
// there (and for a count of 0): a generation that would pass the top is
// refused instead, and none is not asked for.
//
// A client that leaves hands the charges of share groups that live on to a
// client that still has a context in them; they go with the group.
// The main thread, and the GL thread for what its frames run (list calls,
// texture parameters): the main thread changes the estimates only while
// that thread is idle (dGLSettle, dGLWhenIdle).
#pragma once
#include <cstdint>

struct DglInstance;

// 512 MiB per client unless the Head's configuration says otherwise.
constexpr uint64_t dglDefaultMemoryLimit = uint64_t(512) << 20;

enum class DglMemoryKind : uint8_t {
    texture,
    buffer,
    renderbuffer,
    framebuffer,
    query,
    program, // ARB programs
    list,
    drawable, // the buffers of a GL drawable, in no share group
};


// One object's share of the library's memory.
struct DglMemoryKey {
    DglMemoryKind kind;
    uint32_t name;   // the library's name of the texture, buffer or renderbuffer
    uint32_t target; // a texture image's target (each cube face its own); else 0
    int32_t level;   // a texture image's level; else 0
};

// bytes charged to the current client for the key in the current context's
// share group, replacing the key's earlier estimate. false when the client's
// total would pass the instance's limit: then nothing changed but the pending
// error, and the caller makes no library call. true without a current context
// (the library then refuses the call itself).
bool dGLChargeMemory(DglInstance *instance, const DglMemoryKey &key, uint64_t bytes);

// The same, for the object bound to target in the current context: a texture
// image (target is the image's, a cube face for a cube map), a buffer's data
// store, a renderbuffer's storage.
// GL enums as 32-bit words: the header serves files that keep GL's
// headers out.
bool dGLChargeTexImage(DglInstance *instance, uint32_t target, int32_t level, uint64_t bytes);
bool dGLChargeBufferData(DglInstance *instance, uint32_t target, uint64_t bytes);
bool dGLChargeRenderbufferStorage(DglInstance *instance, uint32_t target, uint64_t bytes);
// The levels glGenerateMipmap makes for the texture bound to target, from
// its base level's image down to 1x1 (each face of a cube map; the layers of
// an array stay), each charged as an image of its own.
bool dGLChargeMipmaps(DglInstance *instance, uint32_t target);

// The chain of levels the library makes by itself on an upload to the base
// level of a texture whose GL_GENERATE_MIPMAP parameter is set: charged
// under this level of the image's key, at the base image's bytes (the whole
// chain is never more).
constexpr int32_t dglMipmapChainLevel = 1000;
// Setting GL_GENERATE_MIPMAP on the texture bound to target: the chain its
// base image will have charged (false after GL_OUT_OF_MEMORY).
bool dGLChargeAutoMipmaps(DglInstance *instance, uint32_t target);

// ---- Display lists ----

// An image a display list makes each time it runs: it goes to the texture
// the list itself bound to the target before (name), or with none to the
// one bound when the list is called (name 0).
struct DglListImage {
    uint32_t target;
    int32_t level;
    uint32_t name;
    uint64_t bytes;
};
// A call of lists about to run: the images it makes charged as uploads
// (each texture image once, at the largest estimate), GL_GENERATE_MIPMAP
// chains of the textures bound included. false after GL_OUT_OF_MEMORY: the
// call does not run.
bool dGLChargeListImages(DglInstance *instance, const DglListImage *images, uint32_t count);
// The bytes the list the current context compiles holds so far (its
// commands' copies), replacing its earlier estimate; false after
// GL_OUT_OF_MEMORY: the command is not compiled.
bool dGLChargeListContent(DglInstance *instance, uint32_t list, uint64_t bytes);

// The bytes the library holds for an image of the internal format and the
// dimensions (a border included in them): texels of 16, 12, 8 or 4 bytes by
// the widest of the format's family, so that a format never counts less than
// the library keeps. 0 for a negative dimension.
uint64_t dGLTextureBytes(uint32_t internalFormat, int32_t width, int32_t height, int32_t depth);

// Deleted objects of the current context's share group: count names at any
// alignment (they may point into a request).
void dGLReleaseMemory(DglInstance *instance, DglMemoryKind kind, const void *names, uint32_t count);
// The share group's last context is gone: all its estimates go.
void dGLReleaseGroupMemory(DglInstance *instance, uint32_t group);
// The client left (its index): its estimates in share groups where another
// client still has a context go to that client; the rest go, on every
// instance.
void dGLReleaseClientMemory(uint32_t client);

// ---- Names ----

// The estimate of what the library holds for one name of the kind.
uint64_t dGLNameBytes(DglMemoryKind kind);
// Whether count new names of the kind fit the current client's limit and the
// share group's name space; false after GL_OUT_OF_MEMORY is raised (the
// caller then does not ask the library). A list range counts as one block.
bool dGLNamesFit(DglInstance *instance, DglMemoryKind kind, uint32_t count);
// The names the library just made (count words at any alignment; for lists
// names is the first of count consecutive ones) charged to the current
// client, after dGLNamesFit said they fit.
void dGLChargeNames(DglInstance *instance, DglMemoryKind kind, const void *names, uint32_t count);
// A name a command binds (and so makes when it is new): false after
// GL_OUT_OF_MEMORY for a new one past the limit. 0 and names already charged
// in the group always pass.
bool dGLChargeBoundName(DglInstance *instance, DglMemoryKind kind, uint32_t name);
// Deleted lists first to first + range - 1: the charges of lists and
// generated blocks that begin there go.
void dGLReleaseListNames(DglInstance *instance, uint32_t first, uint32_t range);

// ---- Drawables ----

// The buffers the library keeps for a drawable a context draws to: front
// and back colour, depth and stencil, 4 bytes a pixel each.
uint64_t dGLDrawableBytes(uint32_t width, uint32_t height);
// The size of a pbuffer or GLX pixmap the library made, which the display
// cannot tell (the library's own ids); forgotten when it goes.
void dGLNoteDrawableSize(DglInstance *instance, uint32_t drawable, uint32_t width, uint32_t height);
void dGLForgetDrawableSize(DglInstance *instance, uint32_t drawable);
// A window's size as the caller's model knows it; 0 x 0 for a pbuffer or
// GLX pixmap, whose size was noted when the library made it.
struct DglDrawableSize {
    uint32_t width = 0;
    uint32_t height = 0;
};
// A binding of a context to draw and read: their buffers charged to the
// current client, each drawable once whoever binds it again (the
// program's own bindings, with no client, are not charged). A drawable of
// no noted size counts by the size given for it: the display is not asked,
// which would be a round trip of the main thread at every binding. false
// past the limit: the binding is not made (BadAlloc).
bool dGLChargeDrawables(DglInstance *instance, uint32_t draw, uint32_t read,
                        DglDrawableSize drawSize, DglDrawableSize readSize);
// A window the caller's model saw resized: its charge, when a binding
// charged it, follows the new size (to the client charged, past its limit
// if need be: the library gives the window buffers of that size whatever
// the client holds), and with it the estimate of a vertex drawn to it.
void dGLResizeWindow(DglInstance *instance, uint32_t window, uint32_t width, uint32_t height);
// After a tag went: the charges of drawables no tag binds any more go.
void dGLReleaseDrawables(DglInstance *instance);

// ---- Select and feedback ----

// The vertex store the library makes for a context that draws in select or
// feedback mode, and keeps after the context, its client and any reset
// (it never gives it back).
constexpr uint64_t dglModeStoreBytes = uint64_t(512) << 10;
// The current context is about to enter select or feedback mode: its store
// counted once, for the whole process, against the instance's limit, so
// that clients coming and going cannot make the program grow without end.
// false after GL_OUT_OF_MEMORY (logged once): the mode is not entered.
bool dGLChargeModeStore(DglInstance *instance);

// ---- Drawing not yet rasterised ----

// The library takes primitives far faster than its rasteriser threads draw
// them, and keeps each one, set up and binned into every tile of the
// drawable it covers, until it is drawn: a few bytes of commands (a list
// called again and again, or vertices streamed request after request) make
// it hold gigabytes. What it was given since it last finished is charged to
// the client that gives it, on top of what the client holds.

// The estimate of one vertex for a drawable of pixels: each vertex may end
// a primitive (a strip's, a point) over the whole drawable, binned into each
// of its tiles of 64 x 64 pixels.
uint64_t dGLQueuedVertexBytes(uint64_t pixels);
// vertices the current command hands the library, charged to the current
// client with what the library was handed since it last finished (for the
// drawable of the current tag). Past the client's limit, the library first
// finishes when mayFinish and no primitive is open (the GL thread waits for
// its own client's drawing; the main thread must not). false when they
// still do not fit: GL_OUT_OF_MEMORY is raised and the command is not run.
// Nothing is counted without a client (the program's own drawing). The
// count is the binding's (DglTagSlot::queued): a finish that ran on another
// thread than the draws it finished still ends it. imageBytes: what the
// command hands over besides (an image it draws), counted the same way.
bool dGLChargeQueuedVertices(DglInstance *instance, uint64_t vertices, bool mayFinish,
                             uint64_t imageBytes = 0);
// The library finished what the current tag was handed.
void dGLQueuedDrawn(DglInstance *instance);
// The vertices the current client may hand the library at once once it has
// finished: its room under the limit by the estimate of a vertex on the
// drawable of the current tag (UINT64_MAX without a client).
uint64_t dGLQueuedVertexRoom(DglInstance *instance);

// The query of the buffer bound to target (GL_ARRAY_BUFFER_BINDING for
// GL_ARRAY_BUFFER); 0 for a target it does not know.
uint32_t dGLBufferBinding(uint32_t target);

// The instance's estimates freed (at its close).
void dGLFreeBudget(DglInstance *instance);

// The bytes the client's estimates add up to on the instance.
uint64_t dGLChargedMemory(const DglInstance *instance, uint32_t client);
