// fuzz/forwardedbindings_fuzzer.cpp - libFuzzer target of the walk over the
// render commands that go on to a forwarding Head (texture bindings and the
// active unit). The input lies in a heap block of exactly its size, so
// AddressSanitizer sees any read past a command; the table grows as the
// proxy's does (a stand-in here), and what the walk records must be a
// texture target with a unit it can have.
//
// Input: byte 0 chooses the heads (bit 0: 8-byte large heads, else 4-byte
// ones); the rest is the commands.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Xext/glx/contexts.h"
#include "Xext/glx/glx.h"
#include "Xext/glx/shadows.h"

namespace {

constexpr uint32_t glTexture0 = 0x84C0;

bool textureTarget(uint32_t target)
{
    return target == 0x0DE0 || target == 0x0DE1 || target == 0x806F || target == 0x84F5 ||
           target == 0x8513;
}

} // namespace

void glxShareGroupAddTexture(uint32_t name, GlxShareGroup *group)
{
    if (name >= glxTextureNameLimit)
        return;
    uint32_t count = name + 1;
    if (count <= group->textureCount)
        return;
    auto *textures =
        static_cast<GlxTextureEntry *>(realloc(group->textures, sizeof(GlxTextureEntry) * count));
    if (!textures)
        abort();
    memset(&textures[group->textureCount], 0,
           sizeof(GlxTextureEntry) * (count - group->textureCount));
    group->textures = textures;
    group->textureCount = count;
    textures[name] = GlxTextureEntry{0, glTexture0, 0};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1u << 20)
        return 0;
    bool large = data[0] & 1;
    uint32_t length = uint32_t(size - 1);
    auto *commands = static_cast<uint8_t *>(malloc(length ? length : 1));
    if (!commands)
        return 0;
    memcpy(commands, data + 1, length);
    GlxShareGroup group{};
    GlxContext context{};
    context.shareGroup = &group;
    glxShadowForwardedCommands(&context, commands, length, large);
    if (context.activeTextureIndex >= 32)
        abort();
    for (uint32_t name = 0; name < group.textureCount; name++) {
        const GlxTextureEntry &entry = group.textures[name];
        if (entry.target && (!textureTarget(entry.target) || entry.unit < glTexture0 ||
                             entry.unit >= glTexture0 + 32))
            abort();
    }
    free(group.textures);
    free(commands);
    return 0;
}
