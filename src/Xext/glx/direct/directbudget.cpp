// Xext/glx/direct/directbudget.cpp - the clients' estimates of what the GL library
// holds for them, and the limit they are charged against.
#include "Xext/glx/direct/directbudget.h"
#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/direct/directwork.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/xcore.h"
#include "runtime/logging.h"
#include "runtime/units.h"
#include "xhelpers/xtarget.h"
#include "Xext/glx/direct/instance.h"

namespace {

// (share group, kind, name, target, level)
using Key = std::tuple<uint32_t, uint8_t, uint32_t, uint32_t, int32_t>;

struct Charge {
    uint32_t client;
    uint64_t bytes;
};

uint32_t clientIndex()
{
    return dGLClientIndex();
}

} // namespace

struct DglBudget {
    std::map<Key, Charge> charges;
    std::unordered_map<uint32_t, uint64_t> totals; // by client
    // By share group, by client: what each client holds in the group.
    std::unordered_map<uint32_t, std::unordered_map<uint32_t, uint64_t>> groups;
    // The highest name the library made of a kind in a share group: its
    // search for free names starts above it.
    std::map<std::pair<uint32_t, uint8_t>, uint32_t> highest;
    std::unordered_map<uint32_t, uint64_t> drawableBytes; // pbuffers and GLX pixmaps
};

namespace {

DglBudget &budgetOf(DglInstance *instance)
{
    if (!instance->budget)
        instance->budget = new DglBudget;
    return *instance->budget;
}

void drop(DglBudget &budget, std::map<Key, Charge>::iterator at)
{
    auto total = budget.totals.find(at->second.client);
    if (total != budget.totals.end()) {
        total->second -= at->second.bytes;
        if (total->second == 0)
            budget.totals.erase(total);
    }
    auto group = budget.groups.find(std::get<0>(at->first));
    if (group != budget.groups.end()) {
        auto holder = group->second.find(at->second.client);
        if (holder != group->second.end()) {
            holder->second -= at->second.bytes;
            if (holder->second == 0)
                group->second.erase(holder);
        }
        if (group->second.empty())
            budget.groups.erase(group);
    }
    budget.charges.erase(at);
}

// Every estimate whose key starts with the group (and the kind and name,
// when given).
void dropObjects(DglBudget &budget, uint32_t group, const uint8_t *kind, const uint32_t *name)
{
    Key from{group, kind ? *kind : 0, name ? *name : 0, 0, INT32_MIN};
    for (auto at = budget.charges.lower_bound(from); at != budget.charges.end();) {
        const Key &key = at->first;
        if (std::get<0>(key) != group || (kind && std::get<1>(key) != *kind) ||
            (name && std::get<2>(key) != *name))
            break;
        drop(budget, at++);
    }
}

// The binding that names the object a call on target changes; 0 for a
// target that holds no memory of its own (proxies) or that is unknown.
GLenum textureBinding(GLenum target)
{
    if (target >= GL_TEXTURE_CUBE_MAP_POSITIVE_X && target <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z)
        return GL_TEXTURE_BINDING_CUBE_MAP;
    switch (target) {
    case GL_TEXTURE_1D: return GL_TEXTURE_BINDING_1D;
    case GL_TEXTURE_2D: return GL_TEXTURE_BINDING_2D;
    case GL_TEXTURE_3D: return GL_TEXTURE_BINDING_3D;
    case GL_TEXTURE_CUBE_MAP: return GL_TEXTURE_BINDING_CUBE_MAP;
    case GL_TEXTURE_RECTANGLE: return GL_TEXTURE_BINDING_RECTANGLE;
    case GL_TEXTURE_1D_ARRAY: return GL_TEXTURE_BINDING_1D_ARRAY;
    case GL_TEXTURE_2D_ARRAY: return GL_TEXTURE_BINDING_2D_ARRAY;
    case GL_TEXTURE_CUBE_MAP_ARRAY: return GL_TEXTURE_BINDING_CUBE_MAP_ARRAY;
    case GL_TEXTURE_2D_MULTISAMPLE: return GL_TEXTURE_BINDING_2D_MULTISAMPLE;
    case GL_TEXTURE_2D_MULTISAMPLE_ARRAY: return GL_TEXTURE_BINDING_2D_MULTISAMPLE_ARRAY;
    }
    return 0;
}


// The charge of the object bound through binding; true with nothing bound
// or an unknown target (the library refuses the call itself).
bool chargeBound(DglInstance *instance, DglMemoryKind kind, GLenum binding, GLenum target,
                 GLint level, uint64_t bytes)
{
    if (!binding)
        return true;
    auto name = uint32_t(dGLQueryInteger(instance, binding));
    // Name 0 of a buffer or renderbuffer is no object; texture 0 is the
    // context's default texture, which holds images like any other.
    if (name == 0 && kind != DglMemoryKind::texture)
        return true;
    return dGLChargeMemory(instance, DglMemoryKey{kind, name, target, level}, bytes);
}

// An upload's image charged to the texture bound to target, and with it the
// chain of levels the library then makes when the texture generates its
// mipmaps by itself and the image is its base.
bool chargeUpload(DglInstance *instance, GLenum target, GLint level, uint64_t bytes)
{
    GLenum binding = textureBinding(target);
    const DglContextHandle *context = dGLCurrentContext(instance);
    if (!binding || !context)
        return true;
    GLenum texture = binding == GL_TEXTURE_BINDING_CUBE_MAP ? GL_TEXTURE_CUBE_MAP : target;
    GLint automatic = 0, base = 0;
    const DglEntryPoints &gl = instance->entryPoints;
    gl.glGetTexParameteriv(texture, GL_GENERATE_MIPMAP, &automatic);
    if (automatic)
        gl.glGetTexParameteriv(texture, GL_TEXTURE_BASE_LEVEL, &base);
    if (!automatic || level != base)
        return chargeBound(instance, DglMemoryKind::texture, binding, target, level, bytes);
    // Both or neither: the image's earlier estimate back when the chain
    // does not fit.
    auto name = uint32_t(dGLQueryInteger(instance, binding));
    DglBudget &budget = budgetOf(instance);
    auto old = budget.charges.find(
        Key{context->group, uint8_t(DglMemoryKind::texture), name, target, level});
    uint64_t had = old == budget.charges.end() ? 0 : old->second.bytes;
    if (!chargeBound(instance, DglMemoryKind::texture, binding, target, level, bytes))
        return false;
    if (chargeBound(instance, DglMemoryKind::texture, binding, target, dglMipmapChainLevel, bytes))
        return true;
    chargeBound(instance, DglMemoryKind::texture, binding, target, level, had);
    return false;
}

constexpr uint64_t libraryNameTop = 0xFFFFFFFEu;

// The share group of no context: drawables' charges.
constexpr uint32_t drawableGroup = UINT32_MAX;

// A name's own charge: level -1 keeps it apart from the images and stores
// charged under the name.
Key nameKey(uint32_t group, DglMemoryKind kind, uint32_t name)
{
    return Key{group, uint8_t(kind), name, 0, -1};
}

uint64_t heldBy(DglBudget &budget, uint32_t client)
{
    auto total = budget.totals.find(client);
    return total == budget.totals.end() ? 0 : total->second;
}

uint64_t limitOf(const DglInstance *instance)
{
    return instance->memoryLimit ? instance->memoryLimit : dglDefaultMemoryLimit;
}

// Whether the share group may hold bytes more of the client for the key
// (its earlier estimate replaced): a group holds at most a limit for each
// client that made a context in it or holds charges there. The charges of
// a client that left pass to one that stays (releaseClientMemory), so
// without it each visitor could leave a whole limit behind in a group one
// client keeps alive.
bool groupHasRoom(const DglInstance *instance, const DglBudget &budget, uint32_t group,
                  const Key &replaced, uint32_t client, uint64_t bytes)
{
    std::vector<uint32_t> clients;
    auto count = [&clients](uint32_t each) {
        if (each && std::find(clients.begin(), clients.end(), each) == clients.end())
            clients.push_back(each);
    };
    count(client);
    {
        // A GL thread walks the context records under their lock: the main
        // thread adds and removes records while the thread charges.
        std::unique_lock<std::mutex> walking = dGLOnThread()
                                                   ? std::unique_lock<std::mutex>(dglRecordsLock)
                                                   : std::unique_lock<std::mutex>();
        for (const DglContextHandle *each = instance->contextHandles; each; each = each->next)
            if (each->group == group)
                count(each->client);
    }
    uint64_t held = 0;
    auto holders = budget.groups.find(group);
    if (holders != budget.groups.end())
        for (const auto &[holder, holds] : holders->second) {
            count(holder);
            held += holds;
        }
    auto old = budget.charges.find(replaced);
    if (old != budget.charges.end())
        held -= old->second.bytes;
    uint64_t room = limitOf(instance) * std::max<uint64_t>(clients.size(), 1);
    return held <= room && bytes <= room - held;
}

void add(DglBudget &budget, const Key &key, uint32_t client, uint64_t bytes)
{
    budget.charges[key] = Charge{client, bytes};
    budget.totals[client] += bytes;
    budget.groups[std::get<0>(key)][client] += bytes;
}

} // namespace

uint32_t dGLBufferBinding(uint32_t target)
{
    switch (target) {
    case GL_ARRAY_BUFFER: return GL_ARRAY_BUFFER_BINDING;
    case GL_ELEMENT_ARRAY_BUFFER: return GL_ELEMENT_ARRAY_BUFFER_BINDING;
    case GL_PIXEL_PACK_BUFFER: return GL_PIXEL_PACK_BUFFER_BINDING;
    case GL_PIXEL_UNPACK_BUFFER: return GL_PIXEL_UNPACK_BUFFER_BINDING;
    case GL_UNIFORM_BUFFER: return GL_UNIFORM_BUFFER_BINDING;
    case GL_TEXTURE_BUFFER: return GL_TEXTURE_BUFFER; // its binding has the target's number
    case GL_COPY_READ_BUFFER: return GL_COPY_READ_BUFFER_BINDING;
    case GL_COPY_WRITE_BUFFER: return GL_COPY_WRITE_BUFFER_BINDING;
    case GL_TRANSFORM_FEEDBACK_BUFFER: return GL_TRANSFORM_FEEDBACK_BUFFER_BINDING;
    case GL_DRAW_INDIRECT_BUFFER: return GL_DRAW_INDIRECT_BUFFER_BINDING;
    case GL_ATOMIC_COUNTER_BUFFER: return GL_ATOMIC_COUNTER_BUFFER_BINDING;
    case GL_SHADER_STORAGE_BUFFER: return GL_SHADER_STORAGE_BUFFER_BINDING;
    case GL_DISPATCH_INDIRECT_BUFFER: return GL_DISPATCH_INDIRECT_BUFFER_BINDING;
    case GL_QUERY_BUFFER: return GL_QUERY_BUFFER_BINDING;
    }
    return 0;
}

bool dGLChargeMemory(DglInstance *instance, const DglMemoryKey &key, uint64_t bytes)
{
    dGLSettle(instance);
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    const DglContextHandle *context = dGLCurrentContext(instance);
    if (!context)
        return true;
    DglBudget &budget = budgetOf(instance);
    Key at{context->group, uint8_t(key.kind), key.name, key.target, key.level};
    uint32_t client = clientIndex();
    auto old = budget.charges.find(at);
    // What the client holds once the new estimate replaced the old one.
    uint64_t held = budget.totals.count(client) ? budget.totals[client] : 0;
    if (old != budget.charges.end() && old->second.client == client)
        held -= old->second.bytes;
    uint64_t limit = instance->memoryLimit ? instance->memoryLimit : dglDefaultMemoryLimit;
    if (bytes > limit || held > limit - bytes ||
        !groupHasRoom(instance, budget, context->group, at, client, bytes)) {
        dGLRaiseError(instance, GL_OUT_OF_MEMORY);
        return false;
    }
    if (old != budget.charges.end())
        drop(budget, old);
    if (bytes)
        add(budget, at, client, bytes);
    return true;
}

bool dGLChargeTexImage(DglInstance *instance, uint32_t target, int32_t level, uint64_t bytes)
{
    dGLSettle(instance);
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    // A list compiled without running keeps a copy of the command, charged
    // to the list as it compiles; the texture bound now gets nothing.
    if (dGLWorkCompilesOnly(instance))
        return true;
    return chargeUpload(instance, target, level, bytes);
}

bool dGLChargeAutoMipmaps(DglInstance *instance, uint32_t target)
{
    dGLSettle(instance);
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    GLenum binding = textureBinding(target);
    if (!binding || dGLWorkCompilesOnly(instance))
        return true;
    const DglEntryPoints &gl = instance->entryPoints;
    bool cube = target == GL_TEXTURE_CUBE_MAP;
    GLint base = 0, width = 0, height = 0, depth = 0, format = 0;
    gl.glGetTexParameteriv(target, GL_TEXTURE_BASE_LEVEL, &base);
    for (GLenum face = cube ? GL_TEXTURE_CUBE_MAP_POSITIVE_X : target;
         face < (cube ? GL_TEXTURE_CUBE_MAP_NEGATIVE_Z + 1 : target + 1); face++) {
        gl.glGetTexLevelParameteriv(face, base, GL_TEXTURE_WIDTH, &width);
        gl.glGetTexLevelParameteriv(face, base, GL_TEXTURE_HEIGHT, &height);
        gl.glGetTexLevelParameteriv(face, base, GL_TEXTURE_DEPTH, &depth);
        gl.glGetTexLevelParameteriv(face, base, GL_TEXTURE_INTERNAL_FORMAT, &format);
        if (!chargeBound(instance, DglMemoryKind::texture, binding, face, dglMipmapChainLevel,
                         dGLTextureBytes(uint32_t(format), width, height, depth)))
            return false;
    }
    return true;
}

bool dGLChargeListImages(DglInstance *instance, const DglListImage *images, uint32_t count)
{
    dGLSettle(instance);
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    const DglContextHandle *context = dGLCurrentContext(instance);
    if (!context || count == 0)
        return true;
    // Each image once, at its largest: the same texture image made again
    // replaces itself in the library.
    std::map<std::tuple<uint32_t, uint32_t, int32_t>, uint64_t> largest;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t &bytes = largest[{images[i].name, images[i].target, images[i].level}];
        bytes = std::max(bytes, images[i].bytes);
    }
    for (const auto &[image, bytes] : largest) {
        auto [name, target, level] = image;
        bool fits =
            name ? dGLChargeMemory(instance,
                                   DglMemoryKey{DglMemoryKind::texture, name, target, level}, bytes)
                 : chargeUpload(instance, target, level, bytes);
        if (!fits)
            return false;
    }
    return true;
}

bool dGLChargeListContent(DglInstance *instance, uint32_t list, uint64_t bytes)
{
    dGLSettle(instance);
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    return dGLChargeMemory(instance, DglMemoryKey{DglMemoryKind::list, list, 0, 0}, bytes);
}

bool dGLChargeBufferData(DglInstance *instance, uint32_t target, uint64_t bytes)
{
    dGLSettle(instance);
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    return chargeBound(instance, DglMemoryKind::buffer, dGLBufferBinding(target), 0, 0, bytes);
}

bool dGLChargeRenderbufferStorage(DglInstance *instance, uint32_t target, uint64_t bytes)
{
    dGLSettle(instance);
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    return chargeBound(instance, DglMemoryKind::renderbuffer,
                       target == GL_RENDERBUFFER ? GL_RENDERBUFFER_BINDING : 0, 0, 0, bytes);
}

bool dGLChargeMipmaps(DglInstance *instance, uint32_t target)
{
    dGLSettle(instance);
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    if (!textureBinding(target))
        return true;
    const DglEntryPoints &gl = instance->entryPoints;
    bool cube = target == GL_TEXTURE_CUBE_MAP;
    GLenum first = cube ? GL_TEXTURE_CUBE_MAP_POSITIVE_X : target;
    GLint base = 0, width = 0, height = 0, depth = 0, format = 0;
    gl.glGetTexParameteriv(target, GL_TEXTURE_BASE_LEVEL, &base);
    gl.glGetTexLevelParameteriv(first, base, GL_TEXTURE_WIDTH, &width);
    gl.glGetTexLevelParameteriv(first, base, GL_TEXTURE_HEIGHT, &height);
    gl.glGetTexLevelParameteriv(first, base, GL_TEXTURE_DEPTH, &depth);
    gl.glGetTexLevelParameteriv(first, base, GL_TEXTURE_INTERNAL_FORMAT, &format);
    // The dimension that counts layers does not shrink.
    bool heightShrinks = target != GL_TEXTURE_1D_ARRAY, depthShrinks = target == GL_TEXTURE_3D;
    for (GLint level = base + 1;
         level > base && level < 1000 &&
         (width > 1 || (heightShrinks && height > 1) || (depthShrinks && depth > 1));
         level++) {
        width = std::max(width / 2, 1);
        height = heightShrinks ? std::max(height / 2, 1) : height;
        depth = depthShrinks ? std::max(depth / 2, 1) : depth;
        uint64_t bytes = dGLTextureBytes(uint32_t(format), width, height, depth);
        for (GLenum face = first; face < first + (cube ? 6 : 1); face++)
            if (!chargeBound(instance, DglMemoryKind::texture, textureBinding(face), face, level,
                             bytes))
                return false;
    }
    return true;
}

uint64_t dGLTextureBytes(uint32_t internalFormat, int32_t width, int32_t height, int32_t depth)
{
    if (width < 0 || height < 0 || depth < 0)
        return 0;
    uint64_t texel = 4;
    switch (internalFormat) {
    case GL_RGBA32F:
    case GL_RGBA32UI:
    case GL_RGBA32I: texel = 16; break;
    case GL_RGB32F:
    case GL_RGB32UI:
    case GL_RGB32I: texel = 12; break;
    case GL_RGBA16F:
    case GL_RGB16F:
    case GL_RGBA16:
    case GL_RGB16:
    case GL_RGBA16UI:
    case GL_RGBA16I:
    case GL_RGB16UI:
    case GL_RGB16I:
    case GL_RG32F:
    case GL_RG32UI:
    case GL_RG32I:
    case GL_DEPTH32F_STENCIL8:
    case GL_RGBA16_SNORM:
    case GL_RGB16_SNORM:
    case GL_LUMINANCE16_ALPHA16:
    case GL_LUMINANCE12_ALPHA12: texel = 8; break;
    }
    return texel * uint64_t(width) * uint64_t(height) * uint64_t(depth);
}

void dGLReleaseMemory(DglInstance *instance, DglMemoryKind kind, const void *names, uint32_t count)
{
    dGLSettle(instance);
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    const DglContextHandle *context = dGLCurrentContext(instance);
    if (!context || !instance->budget)
        return;
    auto kindByte = uint8_t(kind);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t name;
        memcpy(&name, static_cast<const uint8_t *>(names) + 4 * size_t(i), 4);
        dropObjects(*instance->budget, context->group, &kindByte, &name);
    }
}

void dGLReleaseGroupMemory(DglInstance *instance, uint32_t group)
{
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    if (!instance->budget)
        return;
    dropObjects(*instance->budget, group, NULL, NULL);
    auto &highest = instance->budget->highest;
    highest.erase(highest.lower_bound({group, 0}), highest.lower_bound({group + 1, 0}));
}

namespace {

void releaseClientMemory(DglInstance *instance, uint32_t client)
{
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    {
        DglBudget *budget = instance->budget;
        if (!budget || !budget->totals.count(client))
            return;
        // The library keeps a group's objects while any of its contexts
        // lives: another client's context makes that client their holder
        // (the program's own contexts, client 0, hold none).
        std::unordered_map<uint32_t, uint32_t> heirs; // group -> client
        for (const DglContextHandle *each = instance->contextHandles; each; each = each->next)
            if (each->client && each->client != client && !heirs.count(each->group))
                heirs[each->group] = each->client;
        for (auto at = budget->charges.begin(); at != budget->charges.end();) {
            auto next = std::next(at);
            if (at->second.client == client) {
                auto heir = heirs.find(std::get<0>(at->first));
                Charge moved{heir == heirs.end() ? 0 : heir->second, at->second.bytes};
                Key key = at->first;
                drop(*budget, at);
                if (heir != heirs.end())
                    add(*budget, key, moved.client, moved.bytes);
            }
            at = next;
        }
    }
}

} // namespace

void dGLReleaseClientMemory(uint32_t client)
{
    // The GL threads charge under the same lock as they run.
    for (DglInstance *instance = dglGlobals.instances; instance; instance = instance->next)
        releaseClientMemory(instance, client);
}

uint64_t dGLNameBytes(DglMemoryKind kind)
{
    // Measured on the system's library and rounded up: a texture object
    // with its sampler and image slots, a framebuffer with its attachment
    // points, a program with its parameter lists; a list's first block.
    switch (kind) {
    case DglMemoryKind::texture: return 2048;
    case DglMemoryKind::framebuffer: return 4096;
    case DglMemoryKind::program: return 2048;
    case DglMemoryKind::buffer:
    case DglMemoryKind::renderbuffer: return 512;
    case DglMemoryKind::query:
    case DglMemoryKind::list: return 256;
    case DglMemoryKind::drawable: return 0;
    }
    return 2048;
}

bool dGLNamesFit(DglInstance *instance, DglMemoryKind kind, uint32_t count)
{
    dGLSettle(instance);
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    const DglContextHandle *context = dGLCurrentContext(instance);
    if (!context || count == 0)
        return true;
    DglBudget &budget = budgetOf(instance);
    auto known = budget.highest.find({context->group, uint8_t(kind)});
    uint64_t above = known == budget.highest.end() ? 0 : known->second;
    uint64_t bytes = dGLNameBytes(kind) * count, limit = limitOf(instance);
    uint64_t held = heldBy(budget, clientIndex());
    // The library finds room above its highest name only when the block ends
    // below the top two names of the space; else it walks all of them.
    if (above + count >= libraryNameTop || bytes > limit || held > limit - bytes) {
        dGLRaiseError(instance, GL_OUT_OF_MEMORY);
        return false;
    }
    return true;
}

void dGLChargeNames(DglInstance *instance, DglMemoryKind kind, const void *names, uint32_t count)
{
    dGLSettle(instance);
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    const DglContextHandle *context = dGLCurrentContext(instance);
    if (!context || count == 0)
        return;
    DglBudget &budget = budgetOf(instance);
    uint32_t client = clientIndex(), top = 0;
    auto name = [&](uint32_t i) {
        uint32_t word;
        memcpy(&word, static_cast<const uint8_t *>(names) + 4 * size_t(i), 4);
        return word;
    };
    if (kind == DglMemoryKind::list) {
        // One block for the range: lists are made and deleted by ranges.
        uint32_t first = name(0);
        Key key = nameKey(context->group, kind, first);
        auto old = budget.charges.find(key);
        if (old != budget.charges.end())
            drop(budget, old);
        add(budget, key, client, dGLNameBytes(kind) * count);
        top = first + (count - 1);
    } else {
        for (uint32_t i = 0; i < count; i++) {
            uint32_t each = name(i);
            top = std::max(top, each);
            Key key = nameKey(context->group, kind, each);
            if (each && !budget.charges.count(key))
                add(budget, key, client, dGLNameBytes(kind));
        }
    }
    uint32_t &highest = budget.highest[{context->group, uint8_t(kind)}];
    highest = std::max(highest, top);
}

bool dGLChargeBoundName(DglInstance *instance, DglMemoryKind kind, uint32_t name)
{
    dGLSettle(instance);
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    if (name == 0)
        return true;
    const DglContextHandle *context = dGLCurrentContext(instance);
    if (!context)
        return true;
    DglBudget &budget = budgetOf(instance);
    if (budget.charges.count(nameKey(context->group, kind, name)))
        return true;
    // A name inside a generated block of lists is that block's.
    if (kind == DglMemoryKind::list) {
        auto block = budget.charges.upper_bound(nameKey(context->group, kind, name));
        if (block != budget.charges.begin()) {
            --block;
            const Key &key = block->first;
            if (std::get<0>(key) == context->group && std::get<1>(key) == uint8_t(kind) &&
                std::get<4>(key) == -1 &&
                uint64_t(name) < std::get<2>(key) + block->second.bytes / dGLNameBytes(kind))
                return true;
        }
    }
    if (!dGLNamesFit(instance, kind, 1))
        return false;
    dGLChargeNames(instance, kind, &name, 1);
    return true;
}

void dGLReleaseListNames(DglInstance *instance, uint32_t first, uint32_t range)
{
    dGLSettle(instance);
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    const DglContextHandle *context = dGLCurrentContext(instance);
    if (!context || !instance->budget || range == 0)
        return;
    DglBudget &budget = *instance->budget;
    auto kind = uint8_t(DglMemoryKind::list);
    uint64_t end = uint64_t(first) + range;
    for (auto at = budget.charges.lower_bound(Key{context->group, kind, first, 0, INT32_MIN});
         at != budget.charges.end();) {
        const Key &key = at->first;
        if (std::get<0>(key) != context->group || std::get<1>(key) != kind ||
            std::get<2>(key) >= end)
            break;
        drop(budget, at++);
    }
}

uint64_t dGLDrawableBytes(uint32_t width, uint32_t height)
{
    return 3 * 4 * uint64_t(width) * uint64_t(height);
}

void dGLNoteDrawableSize(DglInstance *instance, uint32_t drawable, uint32_t width, uint32_t height)
{
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    budgetOf(instance).drawableBytes[drawable] = dGLDrawableBytes(width, height);
}

void dGLForgetDrawableSize(DglInstance *instance, uint32_t drawable)
{
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    if (instance->budget)
        instance->budget->drawableBytes.erase(drawable);
}

bool dGLChargeDrawables(DglInstance *instance, uint32_t draw, uint32_t read,
                        DglDrawableSize drawSize, DglDrawableSize readSize)
{
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    uint32_t client = clientIndex();
    if (!client)
        return true;
    DglBudget &budget = budgetOf(instance);
    uint64_t limit = limitOf(instance), held = heldBy(budget, client);
    std::vector<std::pair<Key, uint64_t>> charges;
    std::vector<std::pair<uint32_t, DglDrawableSize>> drawables = {{draw, drawSize}};
    if (read != draw)
        drawables.push_back({read, readSize});
    for (const auto &[drawable, size] : drawables) {
        Key key{drawableGroup, uint8_t(DglMemoryKind::drawable), drawable, 0, 0};
        if (!drawable || budget.charges.count(key))
            continue;
        auto known = budget.drawableBytes.find(drawable);
        uint64_t bytes = known != budget.drawableBytes.end()
                             ? known->second
                             : dGLDrawableBytes(size.width, size.height);
        if (bytes > limit || held > limit - bytes) {
            logEmit(logWarningChannel, __FILE__, __LINE__,
                    logFormat("GLXvorn: Drawable 0x%x of %s past the memory limit refused for %s",
                              drawable, unitByteSize(bytes), dGLClientName()));
            return false;
        }
        held += bytes;
        charges.push_back({key, bytes});
    }
    for (const auto &[key, bytes] : charges)
        if (bytes)
            add(budget, key, client, bytes);
    return true;
}

void dGLResizeWindow(DglInstance *instance, uint32_t window, uint32_t width, uint32_t height)
{
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    if (!instance->budget)
        return;
    DglBudget &budget = *instance->budget;
    Key key{drawableGroup, uint8_t(DglMemoryKind::drawable), window, 0, 0};
    auto charge = budget.charges.find(key);
    if (charge == budget.charges.end())
        return;
    uint32_t client = charge->second.client;
    drop(budget, charge);
    if (uint64_t bytes = dGLDrawableBytes(width, height))
        add(budget, key, client, bytes);
}

void dGLReleaseDrawables(DglInstance *instance)
{
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    if (!instance->budget)
        return;
    DglBudget &budget = *instance->budget;
    auto kind = uint8_t(DglMemoryKind::drawable);
    for (auto at = budget.charges.lower_bound(Key{drawableGroup, kind, 0, 0, INT32_MIN});
         at != budget.charges.end() && std::get<0>(at->first) == drawableGroup &&
         std::get<1>(at->first) == kind;) {
        uint32_t drawable = std::get<2>(at->first);
        bool bound = false;
        for (uint32_t tag = 1; tag <= instance->tagCount && !bound; tag++)
            bound = instance->tags[tag].context &&
                    (instance->tags[tag].draw == drawable || instance->tags[tag].read == drawable);
        if (bound)
            ++at;
        else
            drop(budget, at++);
    }
}

bool dGLChargeModeStore(DglInstance *instance)
{
    DglContextHandle *context = dGLCurrentContext(instance);
    if (!context || context->modeStoreCharged)
        return true;
    uint64_t limit = limitOf(instance);
    uint64_t kept = dglGlobals.modeStores.load();
    do {
        if (kept > limit || limit - kept < dglModeStoreBytes) {
            static std::atomic<bool> said{false};
            if (!said.exchange(true))
                logEmit(logWarningChannel, __FILE__, __LINE__,
                        logFormat("GLXvorn: The library keeps %s of the contexts that drew in "
                                  "select or feedback mode; those modes are refused from now on "
                                  "(first for %s)",
                                  unitByteSize(kept), dGLClientName()));
            dGLRaiseError(instance, GL_OUT_OF_MEMORY);
            return false;
        }
    } while (!dglGlobals.modeStores.compare_exchange_weak(kept, kept + dglModeStoreBytes));
    context->modeStoreCharged = 1;
    return true;
}

uint64_t dGLQueuedVertexBytes(uint64_t pixels)
{
    // Measured on the library: about 470 bytes a triangle and 20 a tile it
    // covers (its setup, a command in each tile's bin).
    constexpr uint64_t primitiveBytes = 512, tileBytes = 24, tilePixels = 64 * 64;
    // Tiles cut at the edges: a row and a column more, the drawable taken
    // as square.
    uint64_t side = uint64_t(std::sqrt(double(pixels)));
    uint64_t tiles = pixels / tilePixels + 2 * (side / 64 + 1) + 1;
    return primitiveBytes + tileBytes * tiles;
}

namespace {

// The client's room under its limit. The estimate of a vertex the running
// request draws is read on the way, once a request: it draws to one
// drawable. The caller holds dglSharedLock.
uint64_t queuedRoom(DglInstance *instance, uint32_t client)
{
    DglLane &lane = dGLLane(instance);
    DglWork &work = lane.work;
    if (!work.vertexBytes) {
        uint32_t draw = lane.currentTag ? instance->tags[lane.currentTag].draw : 0;
        uint64_t pixels = 0;
        if (instance->budget) {
            auto charge = instance->budget->charges.find(
                Key{drawableGroup, uint8_t(DglMemoryKind::drawable), draw, 0, 0});
            if (charge != instance->budget->charges.end())
                pixels = charge->second.bytes / dGLDrawableBytes(1, 1);
        }
        work.vertexBytes = dGLQueuedVertexBytes(pixels);
    }
    uint64_t limit = limitOf(instance);
    uint64_t held = instance->budget ? heldBy(*instance->budget, client) : 0;
    return held < limit ? limit - held : 0;
}

} // namespace

uint64_t dGLQueuedVertexRoom(DglInstance *instance)
{
    uint32_t client = clientIndex();
    if (!client)
        return UINT64_MAX;
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    uint64_t room = queuedRoom(instance, client);
    return room / dGLLane(instance).work.vertexBytes;
}

void dGLQueuedDrawn(DglInstance *instance)
{
    uint32_t tag = dGLLane(instance).currentTag;
    if (tag && tag < dglTagSlots)
        instance->tags[tag].queued = 0;
}

bool dGLChargeQueuedVertices(DglInstance *instance, uint64_t vertices, bool mayFinish,
                             uint64_t imageBytes)
{
    DglLane &lane = dGLLane(instance);
    DglWork &work = lane.work;
    uint32_t client = clientIndex();
    // Without a context current nothing is drawn.
    if ((!vertices && !imageBytes) || !client || !lane.currentTag || lane.currentTag >= dglTagSlots)
        return true;
    uint64_t &queued = instance->tags[lane.currentTag].queued;
    uint64_t bytes, room;
    {
        std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
        room = queuedRoom(instance, client);
        bytes = vertices > room / work.vertexBytes ? room + 1 : vertices * work.vertexBytes;
        bytes = imageBytes > room - std::min(bytes, room) ? room + 1 : bytes + imageBytes;
    }
    if (bytes <= room && queued <= room - bytes) {
        queued += bytes;
        return true;
    }
    // Outside the shared lock: the finish waits for this lane's own drawing,
    // which may be long, and no other lane's bookkeeping waits with it.
    if (mayFinish && !lane.inBeginEnd) {
        instance->entryPoints.glFinish();
        queued = 0;
        if (bytes <= room) {
            queued = bytes;
            return true;
        }
    }
    dGLRaiseError(instance, GL_OUT_OF_MEMORY);
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("GLXvorn: %llu vertices past what the library may hold undrawn for %s "
                      "refused",
                      (unsigned long long)vertices, dGLClientName()));
    return false;
}

void dGLFreeBudget(DglInstance *instance)
{
    dGLSettle(instance);
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    delete instance->budget;
    instance->budget = NULL;
}

uint64_t dGLChargedMemory(const DglInstance *instance, uint32_t client)
{
    std::lock_guard<std::recursive_mutex> shared(dglSharedLock);
    if (!instance->budget)
        return 0;
    auto total = instance->budget->totals.find(client);
    return total == instance->budget->totals.end() ? 0 : total->second;
}
