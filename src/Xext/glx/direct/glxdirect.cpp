// Xext/glx/direct/glxdirect.cpp - GLX direct rendering: the byte-order conversion of
// render and vendor-private commands.
//
// The render table (rendertable.h) and the vendor table below hold exactly
// the commands that direct rendering executes: a command that is converted
// here is one the executors can read, and one they would reject is left as
// it came. Rows are sorted by code so a lookup is one binary search; the
// build checks the order.
//
// Layouts that read counts or types from the body (those with "H") are
// written for bodies that arrive in the other byte order; a body that leaves
// in it runs the same special layout with its number negated, so that every
// count is read in the proxy's byte order either way. Before such a layout
// converts a byte, the counts it will read are checked against the body: a
// body that cannot hold what they claim is left as it came, and its caller
// keeps it from being executed (a wrong guess at a forged body would hand
// the executor numbers the client never sent).
#include "Xext/glx/direct/glxdirect.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/xcore.h"
#include "Xext/byteswap.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/indirect/rendertable.h"
#include "runtime/logging.h"
#include "runtime/units.h"

// Render opcodes take their layouts from the render table (rendertable.h):
// the body starts after the command header. Pixel transfers convert their
// head only; the image data after it stays as it is, as does anything after
// the fixed values of a layout without S, I or L.
namespace {
constexpr auto renderSwapRows = [] {
    std::array<DglSwapRow, glxRenderRowCount> rows{};
    for (size_t k = 0; k < glxRenderRowCount; k++)
        rows[k] = {glxRenderRows[k].opcode, glxRenderRows[k].layout};
    return rows;
}();
} // namespace

const DglSwapRow *const dglRenderSwapRows = renderSwapRows.data();
const size_t dglRenderSwapRowCount = glxRenderRowCount;

// Vendor code to layout. The body starts after the 12-byte request head.
constexpr DglSwapRow dglVendorSwapRows[] = {
    {1293, "I"},      // glAreProgramsResidentNV
    {1294, "I"},      // glDeleteProgramsARB
    {1295, "i"},      // glGenProgramsARB
    {1296, "iii"},    // glGetProgramParameterfvNV
    {1297, "iii"},    // glGetProgramParameterdvNV
    {1298, "ii"},     // glGetProgramivNV
    {1299, "ii"},     // glGetProgramStringNV
    {1300, "iii"},    // glGetTrackMatrixivNV
    {1301, "ii"},     // glGetVertexAttribdvARB
    {1302, "ii"},     // glGetVertexAttribfvARB
    {1303, "ii"},     // glGetVertexAttribivARB
    {1304, "i"},      // glIsProgramARB
    {1305, "ii"},     // glGetProgramLocalParameterfvARB
    {1306, "ii"},     // glGetProgramLocalParameterdvARB
    {1307, "ii"},     // glGetProgramivARB
    {1308, "ii"},     // glGetProgramStringARB
    {1310, "ii"},     // glGetProgramNamedParameterfvNV
    {1311, "ii"},     // glGetProgramNamedParameterdvNV
    {1328, "ii"},     // glGetQueryObjecti64vEXT
    {1329, "ii"},     // glGetQueryObjectui64vEXT
    {1330, "I"},      // glXBindTexImageEXT
    {1331, "iii"},    // glXReleaseTexImageEXT
    {1422, "i"},      // glIsRenderbuffer
    {1423, "i"},      // glGenRenderbuffers
    {1424, "ii"},     // glGetRenderbufferParameteriv
    {1425, "i"},      // glIsFramebuffer
    {1426, "i"},      // glGenFramebuffers
    {1427, "i"},      // glCheckFramebufferStatus
    {1428, "iii"},    // glGetFramebufferAttachmentParameteriv
    {65536, "i"},     // glXSwapIntervalSGI
    {90000, "ii"},    // glCreateShader
    {90001, "iH39"},  // glShaderSource
    {90002, "i"},     // glCompileShader
    {90003, "ii"},    // glGetShaderiv
    {90004, "i"},     // glLinkProgram
    {90005, "iii"},   // glBindAttribLocation
    {90006, "i"},     // glCreateProgram
    {90007, "ii"},    // glGetProgramiv
    {90008, "ii"},    // glAttachObjectARB
    {90009, "ii"},    // glAttachShader
    {90010, "i"},     // glUseProgram
    {90011, "iii"},   // glGetActiveUniform
    {90012, "ii"},    // glGetUniformLocation
    {90013, "iii"},   // glGetActiveAttrib
    {90014, "ii"},    // glGetAttribLocation
    {90015, "ii"},    // glGetShaderInfoLog
    {90016, "ii"},    // glGetProgramInfoLog
    {90017, "i"},     // glValidateProgram
    {90018, "I"},     // glUniform1fv
    {90019, "I"},     // glUniform2fv
    {90020, "I"},     // glUniform3fv
    {90021, "I"},     // glUniform4fv
    {90022, "I"},     // glUniform1iv
    {90023, "I"},     // glUniform2iv
    {90024, "I"},     // glUniform3iv
    {90025, "I"},     // glUniform4iv
    {90026, "iiii"},  // glStencilFuncSeparate
    {90027, "iiii"},  // glStencilOpSeparate
    {90028, "ii"},    // glStencilMaskSeparate
    {90029, "i"},     // glDeleteProgram
    {90030, "i"},     // glDeleteShader
    {90031, "ii"},    // glDetachShader
    {90032, "i"},     // glDisableVertexAttribArray
    {90033, "i"},     // glEnableVertexAttribArray
    {90034, "ii"},    // glGetAttachedShaders
    {90035, "ii"},    // glGetShaderSource
    {90036, "ii"},    // glGetUniformfv
    {90037, "ii"},    // glGetUniformiv
    {90038, "ii"},    // glGetVertexAttribdv
    {90039, "ii"},    // glGetVertexAttribfv
    {90040, "ii"},    // glGetVertexAttribiv
    {90041, "ii"},    // glGetVertexAttribPointerv
    {90042, "i"},     // glIsProgram
    {90043, "i"},     // glIsShader
    {90044, "ii"},    // glUniform1f
    {90045, "iii"},   // glUniform2f
    {90046, "I"},     // glUniform3f
    {90047, "I"},     // glUniform4f
    {90048, "ii"},    // glUniform1i
    {90049, "iii"},   // glUniform2i
    {90050, "I"},     // glUniform3i
    {90051, "iiiii"}, // glUniform4i
    {90052, "I"},     // glUniformMatrix2fv
    {90053, "I"},     // glUniformMatrix3fv
    {90054, "I"},     // glUniformMatrix4fv
    {90055, "ii"},    // glBindBuffer
    {90056, "iii"},   // glBufferData
    {90057, "iii"},   // glBufferSubData
    {90058, "I"},     // glDeleteBuffers
    {90059, "i"},     // glGenBuffers
    {90060, "ii"},    // glGetBufferParameteriv
    {90061, "ii"},    // glGetBufferPointerv
    {90062, "iii"},   // glGetBufferSubData
    {90063, "i"},     // glIsBuffer
    {90064, "ii"},    // glMapBuffer
    {90065, "i"},     // glUnmapBuffer
    {90066, "ii"},    // (client hint)
    {90067, "I"},     // glUniformMatrix2x3fv
    {90068, "I"},     // glUniformMatrix3x2fv
    {90069, "I"},     // glUniformMatrix2x4fv
    {90070, "I"},     // glUniformMatrix4x2fv
    {90071, "I"},     // glUniformMatrix3x4fv
    {90072, "I"},     // glUniformMatrix4x3fv
    {90073, "i"},     // glDeleteObjectARB
    {90074, "ii"},    // glGetObjectParameterfvARB
    {90075, "ii"},    // glGetObjectParameterivARB
    {90076, "ii"},    // glLockArraysEXT
    {90077, ""},      // glUnlockArraysEXT
    {90078, "iiii"},  // glMapBufferRange
    {90079, "iii"},   // glFlushMappedBufferRange
};

constexpr size_t dglVendorSwapRowCount = sizeof dglVendorSwapRows / sizeof dglVendorSwapRows[0];

namespace {

template <size_t N> constexpr bool strictlyAscending(const DglSwapRow (&rows)[N])
{
    for (size_t k = 1; k < N; k++) {
        if (rows[k - 1].code >= rows[k].code)
            return false;
    }
    return true;
}
static_assert(strictlyAscending(dglVendorSwapRows), "vendor rows must be sorted for the lookup");

// Room for the longest special layout text with its sign.
constexpr size_t outboundLayoutSize = 16;

const char *findLayout(const DglSwapRow *rows, size_t count, uint32_t code)
{
    const DglSwapRow *row =
        std::lower_bound(rows, rows + count, code,
                         [](const DglSwapRow &r, uint32_t c) { return r.code < c; });
    return row != rows + count && row->code == code ? row->layout : NULL;
}

// The layout for a body leaving in the other byte order: a special layout's
// number negated ("iH39" becomes "iH-39"), a fixed layout unchanged.
const char *outboundLayout(const char *layout, char (&text)[outboundLayoutSize])
{
    const char *special = strchr(layout, 'H');
    if (!special)
        return layout;
    size_t prefix = (size_t)(special - layout) + 1;
    if (prefix + 1 + strlen(special + 1) >= outboundLayoutSize)
        return layout; // cannot happen with the tables above
    memcpy(text, layout, prefix);
    text[prefix] = '-';
    strcpy(text + prefix + 1, special + 1);
    return text;
}

// kind: "render" or "vendor". refused: the command is known, but its counts
// pass its end.
void warnUnconverted(const char *kind, uint32_t code, const uint8_t *body, const uint8_t *end,
                     bool refused)
{
    uint64_t size = end > body ? (uint64_t)(end - body) : 0;
    const char *client = scrClientName(currentClient);
    logEmit(logWarningChannel, __FILE__, __LINE__,
            refused ? logFormat("GLX: The counts of %s command #%u (%s) pass its end: left "
                                "unswapped and not executed, by %s",
                                kind, code, unitByteSize(size), client)
                    : logFormat("GLX: Unsupported %s command #%u (%s) to swap by %s", kind, code,
                                unitByteSize(size), client));
}

// The layout's counts checked, then the body converted by it.
DglSwapOutcome convert(const char *kind, uint32_t code, const char *layout, uint8_t *body,
                       const uint8_t *end, bool checkCounts)
{
    if (checkCounts && !swapLayoutCountsFit(layout, body, end)) {
        warnUnconverted(kind, code, body, end, true);
        return dglSwapRefused;
    }
    swapByLayout(layout, body, end);
    return dglSwapConverted;
}

} // namespace

const char *dGLRenderSwapLayout(uint32_t opcode)
{
    return findLayout(dglRenderSwapRows, dglRenderSwapRowCount, opcode);
}

const char *dGLVendorSwapLayout(uint32_t vendorCode)
{
    return findLayout(dglVendorSwapRows, dglVendorSwapRowCount, vendorCode);
}

DglSwapOutcome dGLSwapRenderCommand(uint32_t opcode, uint8_t *body, const uint8_t *end,
                                    int direction, bool piece)
{
    const char *layout = findLayout(dglRenderSwapRows, dglRenderSwapRowCount, opcode);
    if (!layout) {
        warnUnconverted("render", opcode, body, end, false);
        return dglSwapUnknown;
    }
    char text[outboundLayoutSize];
    return convert("render", opcode, direction ? layout : outboundLayout(layout, text), body, end,
                   !piece);
}

DglSwapOutcome dGLSwapVendorCommand(uint32_t vendorCode, uint8_t *body, const uint8_t *end)
{
    const char *layout = findLayout(dglVendorSwapRows, dglVendorSwapRowCount, vendorCode);
    if (!layout) {
        warnUnconverted("vendor", vendorCode, body, end, false);
        return dglSwapUnknown;
    }
    return convert("vendor", vendorCode, layout, body, end, true);
}

void dGLSyncDrawable(const Head *head, uint32_t window)
{
    if (head && head->dglInstance)
        dGLSyncDrawable(head->dglInstance, window);
}

void dGLFinishAll(const Head *head)
{
    if (head && head->dglInstance)
        dGLFinishAll(head->dglInstance);
}

void dGLSyncDisplays(const Head *head)
{
    if (head && head->dglInstance)
        dGLSyncDisplays();
}
