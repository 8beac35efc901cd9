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
// Main thread only.
#pragma once
#include <cstdint>

struct DglInstance;

// 512 MiB per client unless the Head's configuration says otherwise.
constexpr uint64_t dglDefaultMemoryLimit = uint64_t(512) << 20;

enum class DglMemoryKind : uint8_t { texture, buffer, renderbuffer };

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
// The client left (its index): all its estimates go, on every instance.
void dGLReleaseClientMemory(uint32_t client);

// The instance's estimates freed (at its close).
void dGLFreeBudget(DglInstance *instance);

// The bytes the client's estimates add up to on the instance.
uint64_t dGLChargedMemory(const DglInstance *instance, uint32_t client);
