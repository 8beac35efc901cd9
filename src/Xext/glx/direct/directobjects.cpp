// Xext/glx/direct/directobjects.cpp - shader objects, uniforms, buffer objects,
// client arrays and shadowed framebuffer objects executed on a direct Head.
#include "Xext/glx/direct/directobjects.h"
#include "Xext/glx/direct/directthread.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "Proxy/xcore.h"
#include "Xext/glx/direct/directbudget.h"
#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/directwork.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/indirect/commandheads.h"
#include "Xext/glx/shadows.h"
#include "runtime/logging.h"
#include "runtime/units.h"
#include "xhelpers/gldatatype.h"

namespace {

constexpr uint32_t descriptorBytes = 20;

const char *clientName()
{
    return dGLClientName();
}

void warn(int line, char *text)
{
    logEmit(logWarningChannel, __FILE__, line, text);
}

uint32_t word(const uint8_t *p)
{
    uint32_t value;
    memcpy(&value, p, 4);
    return value;
}

float real(const uint8_t *p)
{
    float value;
    memcpy(&value, p, 4);
    return value;
}

uint64_t nonNegative(int32_t value)
{
    return value > 0 ? uint64_t(value) : 0;
}

// The command being executed and the check that what the library will read
// lies inside it (the executor's own warning for a short command).
struct Body {
    DglInstance *instance;
    uint32_t opcode;
    const uint8_t *at;
    uint32_t length;

    bool fits(uint64_t need) const { return dGLCommandFits(opcode, length, need); }
    // A length or count the library takes as signed: refused when negative.
    bool counted(uint32_t offset) const
    {
        int32_t value = int32_t(word(at + offset));
        if (value >= 0)
            return true;
        warn(__LINE__, logFormat("GLXvorn: Negative length %d in render command #%u by %s", value,
                                 opcode, clientName()));
        return false;
    }
    // bytes after offset; a 64-bit size from the command cannot wrap here.
    bool fitsAfter(uint32_t offset, uint64_t bytes) const
    {
        return fits(offset + std::min<uint64_t>(bytes, uint64_t(UINT32_MAX) + 1));
    }
    uint32_t card(uint32_t offset) const { return word(at + offset); }
    uint64_t card64(uint32_t offset) const
    {
        return word(at + offset) | uint64_t(word(at + offset + 4)) << 32;
    }
    int32_t integer(uint32_t offset) const { return int32_t(word(at + offset)); }
    float f(uint32_t offset) const { return real(at + offset); }
    const void *data(uint32_t offset) const { return at + offset; }
    // Words the library reads in place (not on a 4-byte boundary when the
    // client's command lengths are not).
    template <typename T> const T *array(uint32_t offset) const
    {
        return reinterpret_cast<const T *>(at + offset);
    }
};

// The GLX tag whose context is current: what the shadows are told.
uint32_t owner(const DglInstance *instance)
{
    uint32_t tag = dGLLane(instance).currentTag;
    return tag && tag < dglTagSlots ? instance->tags[tag].owner : 0;
}

// A command on a GL thread had its names mapped at the hand-over
// (dGLMapRenderNames): the shadows may not be read there.
uint32_t program(const DglInstance *instance, uint32_t name)
{
    return dGLOnThread() ? name : glxMapProgramName(owner(instance), name);
}

uint32_t shader(const DglInstance *instance, uint32_t name)
{
    return dGLOnThread() ? name : glxMapShaderName(owner(instance), name);
}

// A handle of ARB shader objects: a program's or a shader's name.
uint32_t object(const DglInstance *instance, uint32_t name)
{
    return dGLOnThread() ? name : glxMapObjectHandle(owner(instance), name);
}

// The body offsets of the client's program and shader names in a command,
// and of a handle that may be either; -1: none.
struct NameWords {
    uint32_t opcode;
    int8_t program, shader;
    int8_t object = -1;
};
constexpr NameWords nameWords[] = {
    {238, -1, -1, 0}, // glDeleteObjectARB
    {239, 0, 4},      {240, -1, 0}, {241, 0, 4},  {242, 0, -1}, {243, 0, -1},
    {244, 0, -1},     {253, -1, 0}, {265, 0, -1}, {266, 0, -1},
};

const NameWords *nameWordsOf(uint32_t opcode)
{
    // Every frame's commands are asked on the main thread: most at once.
    if (opcode < nameWords[0].opcode || opcode > std::end(nameWords)[-1].opcode)
        return nullptr;
    for (const NameWords &each : nameWords)
        if (each.opcode == opcode)
            return &each;
    return nullptr;
}

// The program's hooks take one word; a library that lacks them holds the
// do-nothing entry of no arguments, which is not called through another
// type.
void hook(void (*entry)(), uint32_t value)
{
    using Stub = DglZeroStub<void (*)()>;
    if (entry == &Stub::call)
        return;
    reinterpret_cast<void (*)(GLuint)>(entry)(value);
}

// Around a call that names a texture unit's client array: the unit made
// the active client unit, and unit 0 again after.
struct ClientUnit {
    DglEntryPoints &gl;
    uint32_t unit;
    ClientUnit(DglEntryPoints &entries, uint32_t which) : gl(entries), unit(which)
    {
        if (unit)
            gl.glClientActiveTexture(GL_TEXTURE0 + unit);
    }
    ~ClientUnit()
    {
        if (unit)
            gl.glClientActiveTexture(GL_TEXTURE0);
    }
};

// Around pointers to data in the command: a buffer bound to target would
// make them offsets into it, so none is while they are given.
struct NoBuffer {
    DglEntryPoints &gl;
    GLenum target;
    GLuint bound;
    NoBuffer(DglInstance *instance, GLenum which, GLenum binding)
        : gl(instance->entryPoints), target(which),
          bound(GLuint(dGLQueryInteger(instance, binding)))
    {
        if (bound)
            gl.glBindBuffer(target, 0);
    }
    ~NoBuffer()
    {
        if (bound)
            gl.glBindBuffer(target, bound);
    }
};

// An offset into a buffer object is only one when a buffer is bound for it.
bool bufferBound(const Body &c, GLenum binding, const char *what)
{
    if (dGLQueryInteger(c.instance, binding))
        return true;
    warn(__LINE__, logFormat("GLXvorn: %s offset without a buffer (#%u) by %s", what, c.opcode,
                             clientName()));
    return false;
}

// The arrays a draw's command holds: kinds by bit (fixed kinds below),
// texture units and generic attributes by their number.
struct Shipped {
    uint32_t kinds = 0, units = 0, attributes = 0;
};
struct FixedArray {
    GLenum kind, binding;
};
constexpr FixedArray fixedArrays[] = {
    {GL_VERTEX_ARRAY, GL_VERTEX_ARRAY_BUFFER_BINDING},
    {GL_NORMAL_ARRAY, GL_NORMAL_ARRAY_BUFFER_BINDING},
    {GL_COLOR_ARRAY, GL_COLOR_ARRAY_BUFFER_BINDING},
    {GL_INDEX_ARRAY, GL_INDEX_ARRAY_BUFFER_BINDING},
    {GL_EDGE_FLAG_ARRAY, GL_EDGE_FLAG_ARRAY_BUFFER_BINDING},
    {GL_FOG_COORDINATE_ARRAY, GL_FOG_COORDINATE_ARRAY_BUFFER_BINDING},
    {GL_SECONDARY_COLOR_ARRAY, GL_SECONDARY_COLOR_ARRAY_BUFFER_BINDING},
};

// Libraries that alias generic attribute 0 with the vertex array report
// either switched on when the other is: shipping one holds both.
Shipped withAliases(Shipped shipped)
{
    if (shipped.kinds & 1u || shipped.attributes & 1u) {
        shipped.kinds |= 1u;
        shipped.attributes |= 1u;
    }
    return shipped;
}

// The bit of Shipped::kinds for an array kind; 0 for none of fixedArrays.
uint32_t fixedKindBit(uint32_t kind)
{
    for (uint32_t k = 0; k < std::size(fixedArrays); k++)
        if (fixedArrays[k].kind == kind)
            return 1u << k;
    return 0;
}

Shipped shippedKinds(const uint8_t *descriptors, uint32_t d)
{
    Shipped shipped;
    for (uint32_t i = 0; i < d; i++) {
        const uint8_t *descriptor = descriptors + i * descriptorBytes;
        uint32_t kind = word(descriptor + 8), index = word(descriptor + 12);
        if (kind == 0 && index < 32)
            shipped.attributes |= 1u << index;
        else if (kind == GL_TEXTURE_COORD_ARRAY && index < 32)
            shipped.units |= 1u << index;
        shipped.kinds |= fixedKindBit(kind);
    }
    return withAliases(shipped);
}

// The bytes of the buffer object of that name.
uint64_t bufferBytes(DglInstance *instance, GLuint buffer)
{
    DglEntryPoints &gl = instance->entryPoints;
    GLuint bound = GLuint(dGLQueryInteger(instance, GL_ARRAY_BUFFER_BINDING));
    if (bound != buffer)
        gl.glBindBuffer(GL_ARRAY_BUFFER, buffer);
    GLint bytes = 0;
    gl.glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &bytes);
    if (bound != buffer)
        gl.glBindBuffer(GL_ARRAY_BUFFER, bound);
    return bytes > 0 ? uint64_t(bytes) : 0;
}

// Elements an array in a buffer holds from its offset to the buffer's end:
// the last one must lie whole inside it.
uint64_t elementsHeld(uint64_t bufferSize, uint64_t offset, uint64_t element, uint64_t stride)
{
    element = std::max<uint64_t>(element, 1);
    if (offset + element > bufferSize)
        return 0;
    return (bufferSize - offset - element) / (stride ? stride : element) + 1;
}

// Values per element of a size the library reports (GL_BGRA: four).
uint64_t valuesOf(GLint size)
{
    return size == GL_BGRA ? 4 : size > 0 ? uint64_t(size) : 1;
}

// What the library reads of a fixed-function array: its pointer, values
// (0: values of its own), type and stride.
struct ArrayState {
    GLenum pointer, size, type, stride;
    uint32_t values;
};

ArrayState arrayState(GLenum kind)
{
    switch (kind) {
    case GL_VERTEX_ARRAY:
        return {GL_VERTEX_ARRAY_POINTER, GL_VERTEX_ARRAY_SIZE, GL_VERTEX_ARRAY_TYPE,
                GL_VERTEX_ARRAY_STRIDE, 0};
    case GL_NORMAL_ARRAY:
        return {GL_NORMAL_ARRAY_POINTER, 0, GL_NORMAL_ARRAY_TYPE, GL_NORMAL_ARRAY_STRIDE, 3};
    case GL_COLOR_ARRAY:
        return {GL_COLOR_ARRAY_POINTER, GL_COLOR_ARRAY_SIZE, GL_COLOR_ARRAY_TYPE,
                GL_COLOR_ARRAY_STRIDE, 0};
    case GL_INDEX_ARRAY:
        return {GL_INDEX_ARRAY_POINTER, 0, GL_INDEX_ARRAY_TYPE, GL_INDEX_ARRAY_STRIDE, 1};
    case GL_EDGE_FLAG_ARRAY:
        return {GL_EDGE_FLAG_ARRAY_POINTER, 0, 0, GL_EDGE_FLAG_ARRAY_STRIDE, 1};
    case GL_FOG_COORDINATE_ARRAY:
        return {GL_FOG_COORDINATE_ARRAY_POINTER, 0, GL_FOG_COORDINATE_ARRAY_TYPE,
                GL_FOG_COORDINATE_ARRAY_STRIDE, 1};
    case GL_SECONDARY_COLOR_ARRAY:
        return {GL_SECONDARY_COLOR_ARRAY_POINTER, GL_SECONDARY_COLOR_ARRAY_SIZE,
                GL_SECONDARY_COLOR_ARRAY_TYPE, GL_SECONDARY_COLOR_ARRAY_STRIDE, 0};
    default: // GL_TEXTURE_COORD_ARRAY, on the client unit that is active
        return {GL_TEXTURE_COORD_ARRAY_POINTER, GL_TEXTURE_COORD_ARRAY_SIZE,
                GL_TEXTURE_COORD_ARRAY_TYPE, GL_TEXTURE_COORD_ARRAY_STRIDE, 0};
    }
}

// Elements the fixed-function array of the kind holds in its buffer.
uint64_t fixedHeld(DglInstance *instance, GLenum kind, GLuint buffer)
{
    ArrayState state = arrayState(kind);
    void *pointer = nullptr;
    instance->entryPoints.glGetPointerv(state.pointer, &pointer);
    uint64_t values = state.values ? state.values : valuesOf(dGLQueryInteger(instance, state.size));
    uint64_t element = state.type
                           ? gltypeSize(GLenum(dGLQueryInteger(instance, state.type))) * values
                           : 1; // an edge flag is one byte
    uint64_t stride = uint64_t(std::max(dGLQueryInteger(instance, state.stride), 0));
    return elementsHeld(bufferBytes(instance, buffer), uintptr_t(pointer), element, stride);
}

// Whether every array switched on lies in a buffer object or in the
// command, and those in buffers hold the vertices the draw reads (indices
// 0 to vertices - 1). Pointers to arrays of earlier commands point into
// requests that are gone, and the library would read them; past a buffer's
// end it would read what lies beyond, or draw an unbounded count.
bool arraysHeld(const Body &c, const Shipped &shipped, uint64_t vertices)
{
    DglInstance *instance = c.instance;
    DglEntryPoints &gl = instance->entryPoints;
    const char *loose = nullptr, *short_ = nullptr, *kept = nullptr;
    bool any = shipped.kinds || shipped.units || shipped.attributes;
    uint64_t held = UINT64_MAX;
    // Drawn in select or feedback mode, an array's buffer is never given
    // back by the library (deleted, or its context gone): such a draw would
    // make it hold memory no charge can follow. One element inside glBegin
    // is copied, not drawn from the buffer.
    GLint renderMode = GL_RENDER;
    bool modeKnown = c.opcode == 294;
    auto inBuffer = [&](const char *name, uint64_t elements) {
        if (!modeKnown) {
            gl.glGetIntegerv(GL_RENDER_MODE, &renderMode);
            modeKnown = true;
        }
        if (renderMode != GL_RENDER && !kept)
            kept = name;
        if (elements < vertices && !short_) {
            short_ = name;
            held = elements;
        }
    };
    for (uint32_t k = 0; k < std::size(fixedArrays) && !loose; k++) {
        if (shipped.kinds & (1u << k) || !gl.glIsEnabled(fixedArrays[k].kind))
            continue;
        any = true;
        GLuint buffer = GLuint(dGLQueryInteger(instance, fixedArrays[k].binding));
        if (!buffer)
            loose = gltypeEnumName(fixedArrays[k].kind);
        else if (vertices)
            inBuffer(gltypeEnumName(fixedArrays[k].kind),
                     fixedHeld(instance, fixedArrays[k].kind, buffer));
    }
    int32_t units = dGLQueryInteger(instance, GL_MAX_TEXTURE_COORDS);
    GLenum active = GLenum(dGLQueryInteger(instance, GL_CLIENT_ACTIVE_TEXTURE));
    for (int32_t unit = 0; unit < units && unit < 32 && !loose; unit++) {
        if (shipped.units & (1u << unit))
            continue;
        gl.glClientActiveTexture(GL_TEXTURE0 + unit);
        if (!gl.glIsEnabled(GL_TEXTURE_COORD_ARRAY))
            continue;
        any = true;
        GLuint buffer = GLuint(dGLQueryInteger(instance, GL_TEXTURE_COORD_ARRAY_BUFFER_BINDING));
        if (!buffer)
            loose = "TEXTURE_COORD_ARRAY";
        else if (vertices)
            inBuffer("TEXTURE_COORD_ARRAY", fixedHeld(instance, GL_TEXTURE_COORD_ARRAY, buffer));
    }
    if (units > 0)
        gl.glClientActiveTexture(active ? active : GL_TEXTURE0);
    int32_t attributes = dGLQueryInteger(instance, GL_MAX_VERTEX_ATTRIBS);
    for (int32_t index = 0; index < attributes && index < 32 && !loose; index++) {
        if (shipped.attributes & (1u << index))
            continue;
        GLint on = 0, buffer = 0;
        gl.glGetVertexAttribiv(GLuint(index), GL_VERTEX_ATTRIB_ARRAY_ENABLED, &on);
        gl.glGetVertexAttribiv(GLuint(index), GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &buffer);
        if (!on)
            continue;
        any = true;
        if (!buffer) {
            loose = "generic attribute";
        } else if (vertices) {
            GLint size = 0, type = 0, stride = 0;
            void *pointer = nullptr;
            gl.glGetVertexAttribiv(GLuint(index), GL_VERTEX_ATTRIB_ARRAY_SIZE, &size);
            gl.glGetVertexAttribiv(GLuint(index), GL_VERTEX_ATTRIB_ARRAY_TYPE, &type);
            gl.glGetVertexAttribiv(GLuint(index), GL_VERTEX_ATTRIB_ARRAY_STRIDE, &stride);
            gl.glGetVertexAttribPointerv(GLuint(index), GL_VERTEX_ATTRIB_ARRAY_POINTER, &pointer);
            inBuffer("generic attribute",
                     elementsHeld(bufferBytes(instance, GLuint(buffer)), uintptr_t(pointer),
                                  gltypeSize(GLenum(type)) * valuesOf(size),
                                  uint64_t(std::max(stride, 0))));
        }
    }
    if (loose) {
        warn(__LINE__,
             logFormat("GLXvorn: Draw #%u from a %s array the command does not hold by %s",
                       c.opcode, loose, clientName()));
        return false;
    }
    if (kept) {
        dGLRaiseError(instance, GL_OUT_OF_MEMORY);
        warn(__LINE__, logFormat("GLXvorn: Draw #%u in %s mode from a %s array in a buffer, "
                                 "which the library would keep, by %s",
                                 c.opcode, gltypeEnumName(GLenum(renderMode)), kept, clientName()));
        return false;
    }
    // With no array at all the library still walks every vertex.
    if (!any && vertices > dglRequestWork) {
        short_ = "no";
        held = dglRequestWork;
    }
    if (!short_)
        return true;
    dGLRaiseError(instance, GL_INVALID_VALUE);
    warn(__LINE__,
         logFormat("GLXvorn: Draw #%u of %llu vertices from a %s array of %llu by %s", c.opcode,
                   (unsigned long long)vertices, short_, (unsigned long long)held, clientName()));
    return false;
}

// The vertices a draw of count from first reads.
uint64_t drawn(int32_t first, int32_t count)
{
    return first >= 0 && count > 0 ? uint64_t(first) + uint64_t(count) : 0;
}

// 291: the array of a kind pointed at an offset of the bound array buffer.
void arrayPointer(const Body &c)
{
    if (!c.fits(30))
        return;
    DglEntryPoints &gl = c.instance->entryPoints;
    uint32_t kind = c.card(8), index = c.card(12), type = c.card(20);
    int32_t size = c.integer(16), stride = c.integer(24);
    const void *pointer = reinterpret_cast<const void *>(uintptr_t(c.card(0)));
    hook(gl.glDummyFunc1, index);
    if (!bufferBound(c, GL_ARRAY_BUFFER_BINDING, "Array pointer"))
        return;
    switch (kind) {
    case GL_VERTEX_ARRAY: gl.glVertexPointer(size, type, stride, pointer); break;
    case GL_NORMAL_ARRAY: gl.glNormalPointer(type, stride, pointer); break;
    case GL_COLOR_ARRAY: gl.glColorPointer(size, type, stride, pointer); break;
    case GL_INDEX_ARRAY: gl.glIndexPointer(type, stride, pointer); break;
    case GL_TEXTURE_COORD_ARRAY: {
        ClientUnit unit(gl, index);
        gl.glTexCoordPointer(size, type, stride, pointer);
        break;
    }
    case GL_EDGE_FLAG_ARRAY: gl.glEdgeFlagPointer(stride, pointer); break;
    case GL_FOG_COORDINATE_ARRAY: gl.glFogCoordPointer(type, stride, pointer); break;
    case GL_SECONDARY_COLOR_ARRAY: gl.glSecondaryColorPointer(size, type, stride, pointer); break;
    case 0: gl.glVertexAttribPointer(index, size, type, c.at[29], stride, pointer); break;
    default:
        warn(__LINE__, logFormat("GLXvorn: Unsupported array %s", gltypeEnumName(kind)));
        break;
    }
}

// 292 and 293.
void switchArray(const Body &c, bool on)
{
    if (!c.fits(8))
        return;
    DglEntryPoints &gl = c.instance->entryPoints;
    uint32_t kind = c.card(0), index = c.card(4);
    hook(on ? gl.glDummyFunc2 : gl.glDummyFunc3, index);
    if (kind == 0) {
        (on ? gl.glEnableVertexAttribArray : gl.glDisableVertexAttribArray)(index);
        return;
    }
    ClientUnit unit(gl, kind == GL_TEXTURE_COORD_ARRAY ? index : 0);
    (on ? gl.glEnableClientState : gl.glDisableClientState)(kind);
}

// Bytes of one element of a shipped array as the library reads it: normals
// have three values, indices and fog coordinates one, whatever count the
// descriptor gives, and an edge flag is one byte of any type.
uint64_t elementBytes(const uint8_t *descriptor)
{
    uint32_t type = word(descriptor), values = word(descriptor + 4), kind = word(descriptor + 8);
    switch (kind) {
    case GL_NORMAL_ARRAY: values = 3; break;
    case GL_INDEX_ARRAY:
    case GL_FOG_COORDINATE_ARRAY: values = 1; break;
    case GL_EDGE_FLAG_ARRAY: return 1;
    }
    return uint64_t(gltypeSize(type)) * values;
}

// Bytes of the arrays of count elements that d descriptors at offset
// describe, or UINT64_MAX when they pass the command (warned).
uint64_t shippedBytes(const Body &c, uint32_t offset, uint32_t d, int32_t count)
{
    uint64_t end = offset + uint64_t(d) * descriptorBytes;
    if (!c.fits(end))
        return UINT64_MAX;
    for (uint32_t i = 0; i < d; i++) {
        const uint8_t *descriptor = c.at + offset + i * descriptorBytes;
        // An element no longer than the command times a count below 2^31
        // stays inside 64 bits; the sum is bounded at each step.
        uint64_t element = elementBytes(descriptor);
        if (count > 0 && !c.fits(end + element))
            return UINT64_MAX;
        end += element * nonNegative(count);
        if (!c.fits(end))
            return UINT64_MAX;
    }
    return end - offset - uint64_t(d) * descriptorBytes;
}

// Whether the library takes the pointer a descriptor gives: one it refused
// would leave the array on its earlier pointer, into a request long gone.
bool pointerAccepted(DglInstance *instance, const uint8_t *descriptor)
{
    uint32_t type = word(descriptor), values = word(descriptor + 4), kind = word(descriptor + 8),
             index = word(descriptor + 12);
    bool isFloat = type == GL_FLOAT || type == GL_DOUBLE;
    bool isSigned = type == GL_SHORT || type == GL_INT;
    bool anyScalar = isFloat || isSigned || type == GL_BYTE || type == GL_UNSIGNED_BYTE ||
                     type == GL_UNSIGNED_SHORT || type == GL_UNSIGNED_INT;
    switch (kind) {
    case GL_VERTEX_ARRAY: return values >= 2 && values <= 4 && (isFloat || isSigned);
    case GL_NORMAL_ARRAY: return isFloat || isSigned || type == GL_BYTE;
    case GL_COLOR_ARRAY: return (values == 3 || values == 4) && anyScalar;
    case GL_INDEX_ARRAY: return isFloat || isSigned || type == GL_UNSIGNED_BYTE;
    case GL_TEXTURE_COORD_ARRAY:
        return values >= 1 && values <= 4 && (isFloat || isSigned) &&
               int64_t(index) < dGLQueryInteger(instance, GL_MAX_TEXTURE_COORDS);
    case GL_FOG_COORDINATE_ARRAY: return isFloat;
    case GL_SECONDARY_COLOR_ARRAY: return values == 3 && anyScalar;
    case 0:
        return values >= 1 && values <= 4 && anyScalar &&
               int64_t(index) < dGLQueryInteger(instance, GL_MAX_VERTEX_ATTRIBS);
    default: return true; // no pointer is set for it
    }
}

bool pointersAccepted(const Body &c, const uint8_t *descriptors, uint32_t d)
{
    for (uint32_t i = 0; i < d; i++) {
        const uint8_t *descriptor = descriptors + i * descriptorBytes;
        if (pointerAccepted(c.instance, descriptor))
            continue;
        warn(__LINE__,
             logFormat("GLXvorn: Invalid %s array (%u of %s, #%u) in #%u by %s",
                       word(descriptor + 8) ? gltypeEnumName(word(descriptor + 8)) : "attribute",
                       word(descriptor + 4), gltypeEnumName(word(descriptor)),
                       word(descriptor + 12), c.opcode, clientName()));
        return false;
    }
    return true;
}

// 300.
void drawShippedArrays(const Body &c)
{
    if (!c.fits(16))
        return;
    uint32_t mode = c.card(0), d = c.card(12);
    int32_t first = c.integer(4), count = c.integer(8);
    if (d && (shippedBytes(c, 16, d, count) == UINT64_MAX || !pointersAccepted(c, c.at + 16, d)))
        return;
    if (!arraysHeld(c, shippedKinds(c.at + 16, d), d ? drawn(0, count) : drawn(first, count)))
        return;
    if (d) {
        dGLDrawClientArrays(c.instance, c.at + 16, d, count);
        first = 0;
    }
    dGLWorkDraw(c.instance, mode, count, [&](int32_t from, int32_t n) {
        c.instance->entryPoints.glDrawArrays(mode, first + from, n);
    });
}

// Bytes of an index of the three types a draw takes; any other reads as
// wider than every array, so that it is refused before the library sees it.
uint64_t indexBytes(uint32_t type)
{
    switch (type) {
    case GL_UNSIGNED_BYTE: return 1;
    case GL_UNSIGNED_SHORT: return 2;
    case GL_UNSIGNED_INT: return 4;
    default: return uint64_t(UINT32_MAX) + 1;
    }
}

// The highest of count indices of the type.
uint64_t highestIndex(const uint8_t *indices, uint64_t count, uint32_t type)
{
    uint64_t highest = 0;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t index;
        if (type == GL_UNSIGNED_BYTE) {
            index = indices[i];
        } else if (type == GL_UNSIGNED_SHORT) {
            uint16_t v;
            memcpy(&v, indices + 2 * i, 2);
            index = v;
        } else {
            index = word(indices + 4 * i);
        }
        highest = std::max(highest, index);
    }
    return highest;
}

// The vertices that count indices of the type at offset of the element
// buffer reach (the highest index and one); false (refused with
// GL_INVALID_VALUE) when the indices pass the buffer's end. A type the
// library refuses reads nothing.
bool bufferIndices(const Body &c, uint64_t offset, int32_t count, uint32_t type, uint64_t *vertices)
{
    *vertices = 0;
    uint64_t size = indexBytes(type);
    if (count <= 0 || size > 4)
        return true;
    DglEntryPoints &gl = c.instance->entryPoints;
    GLint bytes = 0;
    gl.glGetBufferParameteriv(GL_ELEMENT_ARRAY_BUFFER, GL_BUFFER_SIZE, &bytes);
    uint64_t total = size * uint64_t(count);
    if (offset + total > uint64_t(std::max(bytes, 0))) {
        dGLRaiseError(c.instance, GL_INVALID_VALUE);
        warn(__LINE__,
             logFormat("GLXvorn: %d indices of %s at %llu past a buffer of %s in #%u by %s", count,
                       gltypeEnumName(type), (unsigned long long)offset,
                       unitByteSize(uint64_t(std::max(bytes, 0))), c.opcode, clientName()));
        return false;
    }
    // Read back a piece at a time; what the library does not write (a
    // mapped buffer) reads as the highest index.
    uint8_t piece[4096];
    uint64_t highest = 0;
    for (uint64_t at = 0; at < total; at += sizeof piece) {
        uint64_t n = std::min<uint64_t>(sizeof piece, total - at);
        memset(piece, 0xff, n);
        gl.glGetBufferSubData(GL_ELEMENT_ARRAY_BUFFER, GLintptr(offset + at), GLsizeiptr(n), piece);
        highest = std::max(highest, highestIndex(piece, n / size, type));
    }
    *vertices = highest + 1;
    return true;
}

// 301.
void drawShippedRange(const Body &c)
{
    if (!c.fits(32))
        return;
    DglEntryPoints &gl = c.instance->entryPoints;
    uint32_t mode = c.card(8), start = c.card(12), end = c.card(16), type = c.card(24),
             d = c.card(28);
    int32_t count = c.integer(20);
    // The library may take the range for the vertices it transforms.
    uint64_t range = start <= end && count > 0 ? uint64_t(end) + 1 : 0;
    if (d == 0) {
        uint64_t vertices;
        if (!bufferBound(c, GL_ELEMENT_ARRAY_BUFFER_BINDING, "Index") ||
            !bufferIndices(c, c.card(0), count, type, &vertices) ||
            !arraysHeld(c, Shipped(), std::max(vertices, range)))
            return;
        dGLWorkDraw(c.instance, mode, count, [&](int32_t from, int32_t n) {
            gl.glDrawRangeElements(mode, start, end, n, type,
                                   reinterpret_cast<const void *>(
                                       uintptr_t(c.card(0) + from * indexBytes(type))));
        });
    } else {
        uint64_t bytes = shippedBytes(c, 32, d, count);
        if (bytes == UINT64_MAX || !pointersAccepted(c, c.at + 32, d))
            return;
        // A single element array is drawn by its indices, anything else as
        // arrays of count.
        bool indexed = d == 1 && word(c.at + 32 + 8) == GL_ELEMENT_ARRAY_ATI;
        uint64_t vertices = drawn(0, count);
        if (indexed) {
            if (uint64_t(indexBytes(type)) * nonNegative(count) > bytes) {
                warn(__LINE__, logFormat("GLXvorn: %d indices of %s in %s by %s", count,
                                         gltypeEnumName(type), unitByteSize(bytes), clientName()));
                return;
            }
            vertices =
                count > 0 ? std::max(highestIndex(c.at + 52, uint64_t(count), type) + 1, range) : 0;
        }
        if (!arraysHeld(c, shippedKinds(c.at + 32, d), vertices))
            return;
        const uint8_t *elements = dGLDrawClientArrays(c.instance, c.at + 32, d, count);
        if (d > 1 || !elements) {
            dGLWorkDraw(c.instance, mode, count,
                        [&](int32_t from, int32_t n) { gl.glDrawArrays(mode, from, n); });
        } else {
            NoBuffer noIndexBuffer(c.instance, GL_ELEMENT_ARRAY_BUFFER,
                                   GL_ELEMENT_ARRAY_BUFFER_BINDING);
            dGLWorkDraw(c.instance, mode, count, [&](int32_t from, int32_t n) {
                gl.glDrawRangeElements(mode, start, end, n, type,
                                       elements + from * indexBytes(type));
            });
        }
    }
    // The hook learns the draw's element count; no field is meant for it.
    hook(gl.glDummyFunc5, uint32_t(count));
}

// 253: count lengths, then the strings one after the other.
void shaderSource(const Body &c)
{
    if (!c.fits(8))
        return;
    int32_t count = c.integer(4);
    if (!c.counted(4) || !c.fits(8 + 4 * uint64_t(count)))
        return;
    uint64_t end = 8 + 4 * uint64_t(count);
    for (int32_t i = 0; i < count; i++) {
        // A negative length would have the library look for a terminator.
        if (!c.counted(8 + 4 * uint32_t(i)))
            return;
        end += c.card(8 + 4 * uint32_t(i));
    }
    if (!c.fits(end))
        return;
    // The pointers, then the lengths copied out: a command need not start
    // on a 4-byte boundary, and the shadows read the lengths as words.
    uint64_t listBytes = (sizeof(const GLchar *) + 4) * uint64_t(count);
    uint8_t *scratch = listBytes > UINT32_MAX
                           ? nullptr
                           : dGLGetScratch(c.instance, uint32_t(listBytes ? listBytes : 1));
    auto **strings = reinterpret_cast<const GLchar **>(scratch);
    if (!strings) {
        warn(__LINE__, logFormat("GLXvorn: No memory for the %d strings of a shader by %s", count,
                                 clientName()));
        return;
    }
    auto *lengths = reinterpret_cast<uint32_t *>(scratch + sizeof(const GLchar *) * count);
    memcpy(lengths, c.at + 8, 4 * size_t(count));
    const char *text = reinterpret_cast<const char *>(c.at + 8 + 4 * uint32_t(count));
    const char *next = text;
    for (int32_t i = 0; i < count; i++) {
        strings[i] = next;
        next += lengths[i];
    }
    uint32_t name = shader(c.instance, c.card(0));
    c.instance->entryPoints.glShaderSource(name, count, strings,
                                           reinterpret_cast<const GLint *>(lengths));
    // The text stays in the command until the job ends; the lengths are
    // copied, as the next command may take the scratch area.
    std::vector<uint32_t> kept;
    try {
        kept.assign(lengths, lengths + count);
    } catch (const std::bad_alloc &) {
        logOutOfMemory(__FILE__, __LINE__);
        return;
    }
    dGLAtJobEnd([tag = owner(c.instance), name, text, kept = std::move(kept)] {
        glxShadowShaderSource(tag, name, uint32_t(kept.size()), text, kept.data());
    });
}

// The uniform vectors and matrices: count times values floats or ints.
bool uniformFits(const Body &c, uint32_t valuesAt, uint32_t values)
{
    return c.fits(valuesAt) && c.fits(valuesAt + nonNegative(c.integer(4)) * values * 4);
}

void uniformVector(const Body &c)
{
    DglEntryPoints &gl = c.instance->entryPoints;
    uint32_t row = (c.opcode - 254) % 4;
    if (!uniformFits(c, 8, row + 1))
        return;
    int32_t location = c.integer(0), count = c.integer(4);
    if (c.opcode < 258) {
        decltype(gl.glUniform1fv) calls[] = {gl.glUniform1fv, gl.glUniform2fv, gl.glUniform3fv,
                                             gl.glUniform4fv};
        calls[row](location, count, c.array<GLfloat>(8));
    } else {
        decltype(gl.glUniform1iv) calls[] = {gl.glUniform1iv, gl.glUniform2iv, gl.glUniform3iv,
                                             gl.glUniform4iv};
        calls[row](location, count, c.array<GLint>(8));
    }
}

void uniformMatrix(const Body &c)
{
    DglEntryPoints &gl = c.instance->entryPoints;
    uint32_t side = c.opcode - 262 + 2;
    if (!uniformFits(c, 12, side * side))
        return;
    decltype(gl.glUniformMatrix2fv) calls[] = {gl.glUniformMatrix2fv, gl.glUniformMatrix3fv,
                                               gl.glUniformMatrix4fv};
    calls[side - 2](c.integer(0), c.integer(4), c.at[8], c.array<GLfloat>(12));
}

// 245-252: one to four values after the location.
void uniformValues(const Body &c)
{
    DglEntryPoints &gl = c.instance->entryPoints;
    bool floats = c.opcode < 249;
    uint32_t values = (c.opcode - 245) % 4 + 1;
    if (!c.fits(4 + 4 * values))
        return;
    int32_t location = c.integer(0);
    if (floats) {
        switch (values) {
        case 1: gl.glUniform1f(location, c.f(4)); break;
        case 2: gl.glUniform2f(location, c.f(4), c.f(8)); break;
        case 3: gl.glUniform3f(location, c.f(4), c.f(8), c.f(12)); break;
        case 4: gl.glUniform4f(location, c.f(4), c.f(8), c.f(12), c.f(16)); break;
        }
        return;
    }
    switch (values) {
    case 1: gl.glUniform1i(location, c.integer(4)); break;
    case 2: gl.glUniform2i(location, c.integer(4), c.integer(8)); break;
    case 3: gl.glUniform3i(location, c.integer(4), c.integer(8), c.integer(12)); break;
    case 4:
        gl.glUniform4i(location, c.integer(4), c.integer(8), c.integer(12), c.integer(16));
        break;
    }
}

// 265: the name must end inside the command.
void bindAttribLocation(const Body &c)
{
    if (!c.fits(9))
        return;
    const void *name = c.data(8);
    if (!memchr(name, 0, c.length - 8)) {
        warn(__LINE__,
             logFormat("GLXvorn: Unterminated attribute name (#%u) by %s", c.opcode, clientName()));
        return;
    }
    c.instance->entryPoints.glBindAttribLocation(program(c.instance, c.card(0)), c.card(4),
                                                 static_cast<const GLchar *>(name));
}

// 4317 and 4320: n names; a negative n deletes nothing.
void deleteNames(const Body &c, bool framebuffers)
{
    if (!c.fits(4))
        return;
    int32_t n = c.integer(0);
    if (!c.fits(4 + 4 * nonNegative(n)))
        return;
    DglEntryPoints &gl = c.instance->entryPoints;
    (framebuffers ? gl.glDeleteFramebuffers : gl.glDeleteRenderbuffers)(n, c.array<GLuint>(4));
    if (n <= 0)
        return;
    dGLAtJobEnd([framebuffers, tag = owner(c.instance), names = c.data(4), count = uint32_t(n)] {
        if (framebuffers)
            glxShadowDeleteFramebuffers(tag, names, count);
        else
            glxShadowDeleteRenderbuffers(tag, names, count);
    });
    dGLReleaseMemory(c.instance,
                     framebuffers ? DglMemoryKind::framebuffer : DglMemoryKind::renderbuffer,
                     c.data(4), uint32_t(n));
}

} // namespace

bool dGLCommandNamesObjects(uint32_t opcode)
{
    return nameWordsOf(opcode) != nullptr;
}

bool dGLRenderNamesObjects(const uint8_t *start, const uint8_t *end, bool large)
{
    GlxCommandHeads heads = glxCommandHeads(start, size_t(end - start), large);
    GlxCommandHead head;
    while (glxNextCommandHead(&heads, &head))
        if (dGLCommandNamesObjects(head.opcode))
            return true;
    return false;
}

void dGLMapRenderNames(const DglInstance *instance, uint32_t tag, uint8_t *start, uint8_t *end,
                       bool large)
{
    uint32_t owner = tag && tag < dglTagSlots ? instance->tags[tag].owner : 0;
    GlxCommandHeads heads = glxCommandHeads(start, size_t(end - start), large);
    GlxCommandHead head;
    while (glxNextCommandHead(&heads, &head)) {
        const NameWords *names = nameWordsOf(head.opcode);
        if (!names)
            continue;
        // The walk reads; the bytes are the caller's to write.
        uint8_t *body = start + (head.at - start) + heads.headSize;
        uint32_t length = head.size - heads.headSize;
        auto map = [&](int8_t at, uint32_t (*to)(uint32_t, uint32_t)) {
            if (at < 0 || uint32_t(at) + 4 > length)
                return;
            uint32_t name = to(owner, word(body + at));
            memcpy(body + at, &name, 4);
        };
        map(names->program, glxMapProgramName);
        map(names->shader, glxMapShaderName);
        map(names->object, glxMapObjectHandle);
    }
}

bool dGLCoreArraysHeld(DglInstance *instance, uint32_t opcode, const uint8_t *descriptors,
                       uint32_t descriptorCount, uint64_t vertices)
{
    Shipped shipped;
    bool coordinates = false;
    for (uint32_t i = 0; i < descriptorCount; i++) {
        uint32_t kind = word(descriptors + 12 * i + 8);
        coordinates = coordinates || kind == GL_TEXTURE_COORD_ARRAY;
        shipped.kinds |= fixedKindBit(kind);
    }
    // A core command's texture coordinates go to the client's active unit.
    if (coordinates) {
        int32_t active = dGLQueryInteger(instance, GL_CLIENT_ACTIVE_TEXTURE);
        uint32_t unit = active ? uint32_t(active) - GL_TEXTURE0 : 0;
        if (unit < 32)
            shipped.units |= 1u << unit;
    }
    return arraysHeld(Body{instance, opcode, descriptors, 0}, withAliases(shipped), vertices);
}

const uint8_t *dGLDrawClientArrays(DglInstance *instance, const uint8_t *descriptors,
                                   uint32_t descriptorCount, int32_t count)
{
    DglEntryPoints &gl = instance->entryPoints;
    NoBuffer noArrayBuffer(instance, GL_ARRAY_BUFFER, GL_ARRAY_BUFFER_BINDING);
    const uint8_t *pointer = descriptors + uint64_t(descriptorCount) * descriptorBytes;
    const uint8_t *elements = nullptr;
    for (uint32_t i = 0; i < descriptorCount; i++) {
        const uint8_t *descriptor = descriptors + i * descriptorBytes;
        uint32_t type = word(descriptor), kind = word(descriptor + 8),
                 index = word(descriptor + 12);
        GLint values = GLint(word(descriptor + 4));
        switch (kind) {
        case GL_VERTEX_ARRAY: gl.glVertexPointer(values, type, 0, pointer); break;
        case GL_NORMAL_ARRAY: gl.glNormalPointer(type, 0, pointer); break;
        case GL_COLOR_ARRAY: gl.glColorPointer(values, type, 0, pointer); break;
        case GL_INDEX_ARRAY: gl.glIndexPointer(type, 0, pointer); break;
        case GL_TEXTURE_COORD_ARRAY: {
            ClientUnit unit(gl, index);
            gl.glTexCoordPointer(values, type, 0, pointer);
            break;
        }
        case GL_EDGE_FLAG_ARRAY: gl.glEdgeFlagPointer(0, pointer); break;
        case GL_FOG_COORDINATE_ARRAY: gl.glFogCoordPointer(type, 0, pointer); break;
        case GL_SECONDARY_COLOR_ARRAY: gl.glSecondaryColorPointer(values, type, 0, pointer); break;
        case 0: gl.glVertexAttribPointer(index, values, type, descriptor[16], 0, pointer); break;
        case GL_ELEMENT_ARRAY_ATI: elements = pointer; break;
        case GL_VERTEX_WEIGHT_ARRAY_EXT:
        case GL_WEIGHT_ARRAY_ARB:
        case GL_MATRIX_INDEX_ARRAY_ARB: logProblem("WIP", __FILE__, __LINE__); break;
        default:
            warn(__LINE__, logFormat("GLXvorn: Unsupported array type %s", gltypeEnumName(kind)));
            break;
        }
        pointer += elementBytes(descriptor) * nonNegative(count);
    }
    return elements;
}

bool dGLRenderObjectCommand(DglInstance *instance, uint32_t opcode, const uint8_t *at,
                            uint32_t length)
{
    Body c = {instance, opcode, at, length};
    DglEntryPoints &gl = instance->entryPoints;
    uint32_t tag = owner(instance);
    switch (opcode) {
    case 235:
    case 4316:
        if (c.fits(8) && dGLChargeBoundName(instance, DglMemoryKind::renderbuffer, c.card(4))) {
            gl.glBindRenderbuffer(c.card(0), c.card(4));
            dGLAtJobEnd([tag, target = c.card(0), name = c.card(4)] {
                glxShadowBindRenderbuffer(tag, target, name);
            });
        }
        break;
    case 236:
    case 4319:
        if (c.fits(8) && dGLChargeBoundName(instance, DglMemoryKind::framebuffer, c.card(4))) {
            gl.glBindFramebuffer(c.card(0), c.card(4));
            dGLAtJobEnd([tag, target = c.card(0), name = c.card(4)] {
                glxShadowBindFramebuffer(tag, target, name);
            });
        }
        break;
    case 237:
        if (c.fits(20))
            gl.glFramebufferTextureLayerARB(c.card(0), c.card(4), c.card(8), c.integer(12),
                                            c.integer(16));
        break;
    case 238:
        if (c.fits(4)) {
            // Programs and shaders share the library's names: the one that
            // has it is the one deleted (or flagged, while attached).
            uint32_t name = object(instance, c.card(0));
            gl.glDeleteObjectARB(name);
            dGLAtJobEnd([tag, name] {
                glxShadowDeleteProgram(tag, name);
                glxShadowDeleteShader(tag, name);
            });
        }
        break;
    case 239:
        if (c.fits(8))
            gl.glDetachObjectARB(program(instance, c.card(0)), shader(instance, c.card(4)));
        break;
    case 240:
        if (c.fits(4)) {
            uint32_t name = shader(instance, c.card(0));
            gl.glCompileShader(name);
            dGLAtJobEnd([tag, name] { glxShadowCompileShader(tag, name); });
        }
        break;
    case 241:
        if (c.fits(8)) {
            uint32_t p = program(instance, c.card(0)), s = shader(instance, c.card(4));
            gl.glAttachShader(p, s);
            dGLAtJobEnd([tag, p, s] { glxShadowAttachShader(tag, p, s); });
        }
        break;
    case 242:
    case 243:
    case 244:
        if (c.fits(4)) {
            uint32_t p = program(instance, c.card(0));
            if (opcode == 242) {
                gl.glLinkProgram(p);
                dGLAtJobEnd([tag, p] { glxShadowLinkProgram(tag, p); });
            } else if (opcode == 243) {
                gl.glUseProgram(p);
                dGLAtJobEnd([tag, p] { glxShadowUseProgram(tag, p); });
            } else {
                gl.glValidateProgram(p);
            }
        }
        break;
    case 245:
    case 246:
    case 247:
    case 248:
    case 249:
    case 250:
    case 251:
    case 252: uniformValues(c); break;
    case 253: shaderSource(c); break;
    case 254:
    case 255:
    case 256:
    case 257:
    case 258:
    case 259:
    case 260:
    case 261: uniformVector(c); break;
    case 262:
    case 263:
    case 264: uniformMatrix(c); break;
    case 265: bindAttribLocation(c); break;
    case 266:
        if (c.fits(12))
            gl.glProgramParameteriARB(program(instance, c.card(0)), c.card(4), c.integer(8));
        break;
    case 267:
        if (c.fits(16))
            gl.glFramebufferTextureARB(c.card(0), c.card(4), c.card(8), c.integer(12));
        break;
    case 268:
        if (c.fits(20))
            gl.glFramebufferTextureFaceARB(c.card(0), c.card(4), c.card(8), c.integer(12),
                                           c.card(16));
        break;
    case 290:
        if (c.fits(8) && dGLChargeBoundName(instance, DglMemoryKind::buffer, c.card(4))) {
            gl.glBindBuffer(c.card(0), c.card(4));
            dGLAtJobEnd([tag, target = c.card(0), name = c.card(4)] {
                glxShadowBindBuffer(tag, target, name);
            });
        }
        break;
    case 291: arrayPointer(c); break;
    case 292: switchArray(c, true); break;
    case 293: switchArray(c, false); break;
    case 294:
        if (c.fits(4) && arraysHeld(c, Shipped(), drawn(c.integer(0), 1)))
            gl.glArrayElement(c.integer(0));
        break;
    case 295: {
        uint64_t vertices = 0;
        if (c.fits(20) && bufferBound(c, GL_ELEMENT_ARRAY_BUFFER_BINDING, "Index") &&
            bufferIndices(c, c.card(0), c.integer(12), c.card(16), &vertices) &&
            arraysHeld(c, Shipped(), vertices))
            dGLWorkDraw(instance, c.card(8), c.integer(12), [&](int32_t from, int32_t n) {
                gl.glDrawElements(c.card(8), n, c.card(16),
                                  reinterpret_cast<const void *>(
                                      uintptr_t(c.card(0) + from * indexBytes(c.card(16)))));
            });
        break;
    }
    case 296:
        if (c.fits(4))
            gl.glPushClientAttrib(c.card(0));
        break;
    case 297: gl.glPopClientAttrib(); break;
    case 298: {
        if (!c.fits(20))
            break;
        // Data in the command bounds the whole 64-bit size.
        uint32_t size = c.card(0);
        bool noData = c.at[16] != 0;
        if (!noData && !c.fitsAfter(20, c.card64(0)))
            break;
        if (!dGLChargeBufferData(c.instance, c.card(8), size))
            break;
        gl.glBufferData(c.card(8), GLsizeiptr(size), noData ? nullptr : c.data(20), c.card(12));
        break;
    }
    case 299:
        if (c.fits(20) && c.fitsAfter(20, c.card64(8)))
            gl.glBufferSubData(c.card(16), GLintptr(c.card(0)), GLsizeiptr(c.card(8)), c.data(20));
        break;
    case 300: drawShippedArrays(c); break;
    case 301: drawShippedRange(c); break;
    case 4180:
        if (c.fits(8) && dGLChargeBoundName(instance, DglMemoryKind::program, c.card(4))) {
            gl.glBindProgramARB(c.card(0), c.card(4));
            dGLAtJobEnd([tag, target = c.card(0), name = c.card(4)] {
                glxShadowBindProgramARB(tag, target, name);
            });
        }
        break;
    case 4217: {
        if (!c.fits(12))
            break;
        int32_t textLength = c.integer(8);
        if (!c.counted(8) || !c.fits(12 + uint64_t(textLength)))
            break;
        gl.glProgramStringARB(c.card(0), c.card(4), textLength, c.data(12));
        dGLAtJobEnd(
            [tag, target = c.card(0), format = c.card(4), length = uint32_t(textLength),
             text = c.data(12)] { glxShadowProgramStringARB(tag, target, format, length, text); });
        break;
    }
    case 4317: deleteNames(c, false); break;
    case 4318:
        if (c.fits(16) && dGLChargeRenderbufferStorage(c.instance, c.card(0),
                                                       dGLTextureBytes(c.card(4), c.integer(8),
                                                                       c.integer(12), 1))) {
            gl.glRenderbufferStorage(c.card(0), c.card(4), c.integer(8), c.integer(12));
            dGLAtJobEnd([tag, target = c.card(0), format = c.card(4), width = c.card(8),
                         height = c.card(12)] {
                glxShadowRenderbufferStorage(tag, target, format, width, height);
            });
        }
        break;
    case 4320: deleteNames(c, true); break;
    case 4331:
        if (c.fits(20) && dGLChargeRenderbufferStorage(c.instance, c.card(0),
                                                       dGLTextureBytes(c.card(8), c.integer(12),
                                                                       c.integer(16), 1) *
                                                           uint64_t(std::max(c.integer(4), 1)))) {
            gl.glRenderbufferStorageMultisample(c.card(0), c.integer(4), c.card(8), c.integer(12),
                                                c.integer(16));
            dGLAtJobEnd([tag, target = c.card(0), samples = c.card(4), format = c.card(8),
                         width = c.card(12), height = c.card(16)] {
                glxShadowRenderbufferStorageMultisample(tag, target, samples, format, width,
                                                        height);
            });
        }
        break;
    case 9900:
    case 9901: {
        // One name made, charged as the vendor form charges each of its.
        DglMemoryKind kind =
            opcode == 9900 ? DglMemoryKind::renderbuffer : DglMemoryKind::framebuffer;
        if (!c.fits(4) || !dGLNamesFit(instance, kind, 1))
            break;
        GLuint made = 0;
        if (opcode == 9900) {
            hook(gl.glDummyFunc6, c.card(0));
            gl.glGenRenderbuffers(1, &made);
        } else {
            hook(gl.glDummyFunc7, c.card(0));
            gl.glGenFramebuffers(1, &made);
        }
        dGLChargeNames(instance, kind, &made, 1);
        break;
    }
    default: return false;
    }
    return true;
}
