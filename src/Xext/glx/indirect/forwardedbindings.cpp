// Xext/glx/indirect/forwardedbindings.cpp - the texture bindings of the render
// commands a forwarding Head gets. There the display binds the textures and
// nothing in the proxy sees it, so the commands are walked on their way out:
// every forwarded GLXRender passes here, so the walk only reads heads until
// it meets one of two opcodes. Every length in the commands is the client's
// and is checked against the bytes at hand before anything behind it is read.
#include "Xext/glx/shadows.h"

#include "Proxy/road/wire.h"
#include "Xext/glx/indirect/commandheads.h"
#include "Xext/glx/contexts.h"
#include "Xext/glx/glx.h"
#include "Xext/glx/indirect/rendertable.h"

namespace {

constexpr uint32_t opActiveTexture = glxRenderOpcode("glActiveTexture"),
                   opBindTexture = glxRenderOpcode("glBindTexture");
constexpr uint32_t glTexture0 = 0x84C0, textureUnitLimit = 32;

// One ActiveTexture or BindTexture; body holds bodyLength bytes. What the
// display will refuse (a unit or target out of range) changes nothing.
void noteTextureCommand(GlxContext *context, uint32_t opcode, const uint8_t *body,
                        uint32_t bodyLength)
{
    if (opcode == opActiveTexture) {
        uint32_t unit = bodyLength >= 4 ? wireGet32(body) : 0;
        if (unit >= glTexture0 && unit - glTexture0 < textureUnitLimit)
            context->activeTextureIndex = unit - glTexture0;
        return;
    }
    if (bodyLength < 8 || !glxIsTextureTarget(wireGet32(body)))
        return;
    GlxShareGroup *group = context->shareGroup;
    uint32_t name = wireGet32(body + 4);
    if (name >= group->textureCount)
        glxShareGroupAddTexture(name, group);
    // Not registered: beyond the limit or out of memory, both logged there.
    if (name >= group->textureCount)
        return;
    GlxTextureEntry &entry = group->textures[name];
    entry.target = wireGet32(body);
    entry.unit = glTexture0 + context->activeTextureIndex;
}

} // namespace

void glxShadowForwardedCommands(GlxContext *context, const uint8_t *commands, uint32_t length,
                                bool large)
{
    GlxCommandHeads heads = glxCommandHeads(commands, length, large);
    GlxCommandHead head;
    while (glxNextCommandHead(&heads, &head))
        if (head.opcode == opBindTexture || head.opcode == opActiveTexture)
            noteTextureCommand(context, head.opcode, head.at + heads.headSize,
                               head.size - heads.headSize);
}
