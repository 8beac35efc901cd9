// Xext/byteswap.cpp - the SwapLayout interpreter and the special layouts of
// the core protocol and the extensions other than XKEYBOARD (Xext/xkbswap).
//
// Every position inside a message is a 64-bit offset checked against the
// message's size before a byte is touched: counts come from clients and may be
// forged, so a loop driven by one stops at the end of the message, and a
// record that cannot be walked past (length 0) ends the walk.
#include "Xext/byteswap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Xext/glx/direct/glxdirect.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/input/xkbswap.h"
#include "runtime/logging.h"

namespace {

// GL data types that the GLX vertex-array commands carry.
constexpr uint32_t glByte = 0x1400;
constexpr uint32_t glUnsignedByte = 0x1401;
constexpr uint32_t glShort = 0x1402;
constexpr uint32_t glUnsignedShort = 0x1403;
constexpr uint32_t glInt = 0x1404;
constexpr uint32_t glUnsignedInt = 0x1405;
constexpr uint32_t glFloat = 0x1406;
constexpr uint32_t gl2Bytes = 0x1407;
constexpr uint32_t gl4Bytes = 0x1409;
constexpr uint32_t glDouble = 0x140A;
constexpr uint32_t glHalfFloat = 0x140B;

void unexpected(int line)
{
    logProblem("UNE", __FILE__, line);
}

uint64_t span(const uint8_t *data, const uint8_t *end)
{
    return end > data ? (uint64_t)(end - data) : 0;
}

uint64_t remaining(const SwapPart *part, uint64_t at)
{
    return at < part->size ? part->size - at : 0;
}

bool fits(uint64_t at, uint64_t width, uint64_t size)
{
    return at <= size && size - at >= width;
}

void reverse16(uint8_t *p)
{
    std::swap(p[0], p[1]);
}

void reverse32(uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

void reverse64(uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}

// n whole fields of `width` bytes; the caller has limited n to what fits.
void reverseFields(uint8_t *p, uint64_t n, int width)
{
    if (width == 2) {
        for (uint64_t k = 0; k < n; k++, p += 2)
            reverse16(p);
    } else if (width == 4) {
        for (uint64_t k = 0; k < n; k++, p += 4)
            reverse32(p);
    } else {
        for (uint64_t k = 0; k < n; k++, p += 8)
            reverse64(p);
    }
}

uint64_t partArray(const SwapPart *part, uint64_t at, uint64_t n, int width)
{
    uint64_t whole = std::min(n, remaining(part, at) / width);
    if (whole)
        reverseFields(part->data + at, whole, width);
    return at + n * width;
}

uint32_t little16(const uint8_t *p)
{
    return (uint32_t)(p[0] | p[1] << 8);
}

uint32_t big16(const uint8_t *p)
{
    return (uint32_t)(p[0] << 8 | p[1]);
}

uint32_t little32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint32_t big32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// ---- The interpreter ----

void special(const char *number, uint8_t *data, uint64_t size);

// Converts the field at pos when it fits; false ends the conversion.
bool field(uint8_t *data, uint64_t pos, int width, uint64_t size)
{
    if (!fits(pos, width, size))
        return false;
    if (width == 2)
        reverse16(data + pos);
    else if (width == 4)
        reverse32(data + pos);
    else
        reverse64(data + pos);
    return true;
}

void fieldsToEnd(uint8_t *data, uint64_t pos, int width, uint64_t size)
{
    if (pos < size)
        reverseFields(data + pos, (size - pos) / width, width);
}

int fieldWidth(char letter)
{
    switch (letter) {
    case 's': case 'S': return 2;
    case 'i': case 'I': return 4;
    case 'l': case 'L': return 8;
    default: return 0;
    }
}

void interpret(const char *layout, uint8_t *data, uint64_t size)
{
    const char *group = NULL;
    uint64_t groupStart = 0;
    uint64_t pos = 0;
    for (const char *c = layout;; c++) {
        switch (*c) {
        case '\0':
            return;
        case 'b':
            pos++;
            break;
        case 's': case 'i': case 'l':
            if (!field(data, pos, fieldWidth(*c), size))
                return;
            pos += fieldWidth(*c);
            break;
        case 'S': case 'I': case 'L':
            fieldsToEnd(data, pos, fieldWidth(*c), size);
            return;
        case '[':
            group = c + 1;
            groupStart = pos;
            break;
        case ']':
            if (!group) {
                unexpected(__LINE__);
                return;
            }
            // A group that converted nothing would repeat forever.
            if (pos >= size || pos == groupStart)
                return;
            groupStart = pos;
            c = group - 1;
            break;
        case 'H':
            if (pos <= size)
                special(c + 1, data + pos, size - pos);
            return;
        default:
            unexpected(__LINE__);
            break;
        }
    }
}

// ---- Special layouts of the core protocol and the other extensions ----





void restLongs(const SwapPart *p, uint64_t at)
{
    swapPartLongs(p, at, remaining(p, at) / 4);
}

void restQuads(const SwapPart *p, uint64_t at)
{
    swapPartQuads(p, at, remaining(p, at) / 8);
}

// Width of one value of a GL data type; 0 for a type without one.
int glTypeWidth(uint32_t type)
{
    switch (type) {
    case glByte: case glUnsignedByte: return 1;
    case glShort: case glUnsignedShort: return 2;
    case glInt: case glUnsignedInt: case glFloat: return 4;
    case glDouble: return 8;
    default: return 0;
    }
}

// n values of `width` from at (1: nothing to convert).
void glValues(const SwapPart *p, uint64_t at, uint64_t n, int width)
{
    if (width == 2)
        swapPartShorts(p, at, n);
    else if (width == 4)
        swapPartLongs(p, at, n);
    else if (width == 8)
        swapPartQuads(p, at, n);
}

// GLX DrawArrays: per vertex, per array, pad4(values x type size) bytes. The
// walk goes array by array over the interleaved vertices, so that arrays
// without data cost nothing however many vertices the command claims.
void layoutDrawArrays(const SwapPart *p)
{
    if (p->size < 12) {
        unexpected(__LINE__);
        return;
    }
    swapPartFields(p, 0, "iii");
    uint64_t vertices = swapPartCount32(p, 0);
    uint64_t arrays = swapPartCount32(p, 4);
    if (arrays > (p->size - 12) / 12) {
        unexpected(__LINE__);
        return;
    }
    swapPartLongs(p, 12, 3 * arrays);
    uint64_t stride = 0;
    bool unknownType = false;
    for (uint64_t a = 0; a < arrays; a++) {
        uint64_t info = 12 + 12 * a;
        int width = glTypeWidth(swapPartCount32(p, info));
        unknownType |= !width;
        stride += swapPad4((uint64_t)swapPartCount32(p, info + 4) * (width ? width : 1));
        stride = std::min(stride, p->size + 1);  // one vertex already passes the end
    }
    if (unknownType)
        unexpected(__LINE__);
    uint64_t data = 12 + 12 * arrays;
    if (!stride || data >= p->size)
        return;
    vertices = std::min(vertices, (p->size - data) / stride + 1);
    uint64_t offset = 0;
    for (uint64_t a = 0; a < arrays && offset < p->size; a++) {
        uint64_t info = 12 + 12 * a;
        int width = glTypeWidth(swapPartCount32(p, info));
        uint64_t values = swapPartCount32(p, info + 4);
        uint64_t block = swapPad4(values * (width ? width : 1));
        for (uint64_t v = 0; block && width > 1 && v < vertices; v++)
            glValues(p, data + v * stride + offset, values, width);
        offset += block;
    }
}

void layoutClientMessage(const SwapPart *p)
{
    switch (swapPartCount8(p, 1)) {
    case 16: swapPartFields(p, 0, "bbsiiS"); break;
    case 32: swapPartFields(p, 0, "bbsI"); break;
    default: swapPartFields(p, 0, "bbsii"); break;
    }
}

// XInput ListInputDevices reply: device infos, then each device's class infos.
void layoutListInputDevices(const SwapPart *p)
{
    if (p->size <= 32) {
        unexpected(__LINE__);
        return;
    }
    swapPartFields(p, 0, "bbsi");
    uint64_t devices = swapPartCount8(p, 8);
    for (uint64_t d = 0; d < devices; d++)
        swapPartLongs(p, 32 + 8 * d, 1);
    uint64_t pos = 32 + 8 * devices;
    for (uint64_t d = 0; d < devices && pos < p->size; d++) {
        uint32_t classes = swapPartCount8(p, 32 + 8 * d + 5);
        for (uint32_t c = 0; c < classes && pos < p->size; c++) {
            uint32_t length = swapPartCount8(p, pos + 1);
            if (!length)
                return;
            SwapPart info = swapSubPart(p, pos, length);
            switch (swapPartCount8(p, pos)) {
            case 0: swapPartFields(&info, 0, "bbbbs"); break;
            case 1: swapPartFields(&info, 0, "bbs"); break;
            case 2: swapPartFields(&info, 0, "bbbbI"); break;
            default: unexpected(__LINE__); break;
            }
            pos += length;
        }
    }
}

// GLX render commands 4218 and 4219 after their first field: a byte length,
// those bytes, then 32- or 64-bit values to the end.
void layoutSkipThenValues(const SwapPart *p, int width)
{
    swapPartLongs(p, 0, 1);
    uint64_t pos = 4 + (uint64_t)swapPartCount32(p, 0);
    if (width == 4)
        restLongs(p, pos);
    else
        restQuads(p, pos);
}

// XVideo QueryAdaptors reply: adaptors until the end, whatever their count.
void layoutQueryAdaptors(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsis");
    uint64_t pos = 32;
    while (pos < p->size) {
        swapPartFields(p, pos, "isss");
        uint64_t nameSize = swapPartCount16(p, pos + 4);
        uint64_t formats = swapPartCount16(p, pos + 8);
        pos += 12 + swapPad4(nameSize);
        for (uint64_t f = 0; f < formats && pos < p->size; f++, pos += 8)
            swapPartLongs(p, pos, 1);
    }
}

// XVideo QueryEncodings reply: encodings of 20 bytes, each with its name.
void layoutQueryEncodings(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsis");
    uint32_t encodings = swapPartCount16(p, 8);
    uint64_t pos = 32;
    for (uint32_t e = 0; e < encodings && pos < p->size; e++) {
        swapPartFields(p, pos, "issssii");
        pos += 20 + swapPad4(swapPartCount16(p, pos + 4));
    }
}

// XVideo QueryPortAttributes reply: attributes of 16 bytes, each with a
// name of the (padded) size its last field gives.
void layoutPortAttributes(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsiii");
    uint32_t attributes = swapPartCount32(p, 8);
    uint64_t pos = 32;
    for (uint32_t a = 0; a < attributes && pos < p->size; a++) {
        swapPartFields(p, pos, "iiii");
        pos += 16 + swapPad4(swapPartCount32(p, pos + 12));
    }
}

// XVideo ListImageFormats reply: formats of 128 bytes (id, type, byte
// order, GUID, bits per pixel, planes, depth, masks, format, sample bits
// and periods, component order, scanline order).
void layoutImageFormats(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsii");
    uint32_t formats = swapPartCount32(p, 8);
    for (uint64_t f = 0, pos = 32; f < formats && pos < p->size; f++, pos += 128) {
        swapPartFields(p, pos, "i");
        swapPartFields(p, pos + 24, "bbsbbsiii");
        swapPartFields(p, pos + 48, "iiiiiiiii");
    }
}

// A request whose counts pass its end takes vendor code 0, which no executor
// or display serves: its body stays in the client's order.
void layoutGlxVendorPrivate(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsii");
    if (p->size >= 12 && dGLSwapVendorCommand(swapPartCount32(p, 4), p->data + 12,
                                              p->data + p->size) == dglSwapRefused &&
        p->inbound)
        memset(p->data + 4, 0, 4);
}

void layoutScreenResources(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsiiissss");
    uint64_t crtcs = swapPartCount16(p, 16);
    uint64_t outputs = swapPartCount16(p, 18);
    uint64_t modes = swapPartCount16(p, 20);
    uint64_t pos = swapPartLongs(p, 32, crtcs + outputs);
    for (uint64_t m = 0; m < modes && pos < p->size; m++, pos += 32)
        swapPartFields(p, pos, "ississssssssi");
}

void layoutCrtcTransform(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsiiiiiiiiiibbsiiiiiiiiiissss");
    uint64_t pos = 96 + swapPad4(swapPartCount16(p, 88));
    pos = swapPartLongs(p, pos, swapPartCount16(p, 90));
    pos += swapPad4(swapPartCount16(p, 92));
    swapPartLongs(p, pos, swapPartCount16(p, 94));
}

void layoutOutputInfo(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsiiiiibbsssss");
    uint64_t values = (uint64_t)swapPartCount16(p, 26) + swapPartCount16(p, 28) + swapPartCount16(p, 32);
    swapPartLongs(p, 36, values);
}

void setupReply(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsss");
    if (swapPartCount8(p, 0) != 1)
        return;
    swapPartFields(p, 8, "iiiissbbbbbbbbi");
    uint32_t roots = swapPartCount8(p, 28);
    uint64_t pos = 40 + swapPad4(swapPartCount16(p, 24)) + 8 * (uint64_t)swapPartCount8(p, 29);
    for (uint32_t r = 0; r < roots && pos < p->size; r++) {
        swapPartFields(p, pos, "iiiiissssssi");
        uint32_t depths = swapPartCount8(p, pos + 39);
        pos += 40;
        for (uint32_t d = 0; d < depths && pos < p->size; d++) {
            swapPartFields(p, pos, "bbs");
            uint32_t visuals = swapPartCount16(p, pos + 2);
            pos += 8;
            for (uint32_t v = 0; v < visuals && pos < p->size; v++, pos += 24)
                swapPartFields(p, pos, "ibbsiii");
        }
    }
}

void layoutChangeProperty(const SwapPart *p)
{
    if (p->size < 24) {
        unexpected(__LINE__);
        return;
    }
    switch (swapPartCount8(p, 16)) {
    case 8: swapPartFields(p, 0, "bbsiiibbbbi"); break;
    case 16: swapPartFields(p, 0, "bbsiiibbbbiS"); break;
    case 32: swapPartFields(p, 0, "bbsiiibbbbI"); break;
    default: unexpected(__LINE__); break;
    }
}

void layoutAddGlyphs(const SwapPart *p)
{
    if (p->size < 12) {
        unexpected(__LINE__);
        return;
    }
    swapPartFields(p, 0, "bbsii");
    uint64_t glyphs = swapPartCount32(p, 8);
    uint64_t pos = swapPartLongs(p, 12, glyphs);
    swapPartShorts(p, pos, 6 * glyphs);
}

void layoutSetPictureFilter(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsiss");
    restLongs(p, 12 + swapPad4(swapPartCount16(p, 8)));
}

// RENDER CompositeGlyphs with glyphs of `width` bytes: elements while an
// element's data start lies before the end.
void layoutCompositeGlyphs(const SwapPart *p, int width)
{
    swapPartFields(p, 0, "bbsbbsiiiiss");
    uint64_t pos = 28;
    while (pos + 8 < p->size) {
        swapPartFields(p, pos, "bbsss");
        uint64_t glyphs = swapPartCount8(p, pos);
        pos += 8;
        if (glyphs == 255) {
            pos = swapPartLongs(p, pos, 1);
        } else if (width == 1) {
            pos += swapPad4(glyphs);
        } else if (width == 2) {
            swapPartShorts(p, pos, glyphs);
            pos += swapPad4(2 * glyphs);
        } else {
            pos = swapPartLongs(p, pos, glyphs);
        }
    }
}

void layoutQueryPictFormats(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsiiiiiii");
    uint64_t formats = swapPartCount32(p, 8);
    uint64_t screens = swapPartCount32(p, 12);
    uint64_t subpixels = swapPartCount32(p, 24);
    uint64_t pos = 32;
    for (uint64_t f = 0; f < formats && pos < p->size; f++, pos += 28)
        swapPartFields(p, pos, "ibbsssssssssi");
    for (uint64_t s = 0; s < screens && pos < p->size; s++) {
        swapPartFields(p, pos, "ii");
        uint64_t depths = swapPartCount32(p, pos);
        pos += 8;
        for (uint64_t d = 0; d < depths && pos < p->size; d++) {
            swapPartFields(p, pos, "bbsi");
            uint64_t visuals = swapPartCount16(p, pos + 2);
            pos = swapPartLongs(p, pos + 8, 2 * visuals);
        }
    }
    swapPartLongs(p, pos, subpixels);
}

// GLX CallLists: the list type decides how the lists are converted, so it is
// read before anything is converted.
void layoutCallLists(const SwapPart *p)
{
    if (p->size < 8)
        return;
    uint32_t type = swapPartPending32(p, 4);
    if (type == glByte || type == glUnsignedByte || (type >= gl2Bytes && type <= gl4Bytes))
        swapPartFields(p, 0, "ii");
    else if (type == glShort || type == glUnsignedShort)
        swapPartFields(p, 0, "iiS");
    else if (type == glInt || type == glUnsignedInt || type == glFloat)
        swapPartFields(p, 0, "I");
    else
        unexpected(__LINE__);
}

void layoutListHosts(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsis");
    uint32_t hosts = swapPartCount16(p, 8);
    uint64_t pos = 32;
    for (uint32_t h = 0; h < hosts && pos < p->size; h++) {
        swapPartFields(p, pos, "bbs");
        pos += 4 + swapPad4(swapPartCount16(p, pos + 2));
    }
}

void layoutFontInfo(const SwapPart *p, bool charInfos)
{
    swapPartFields(p, 0, "bbsissssssissssssissssbbbbssi");
    uint64_t pos = swapPartLongs(p, 60, 2 * (uint64_t)swapPartCount16(p, 46));
    if (charInfos)
        swapPartShorts(p, pos, 6 * (uint64_t)swapPartCount32(p, 56));
}

// GLX vertex arrays (render commands 300 and 301): array entries of 20 bytes,
// then each array's vertex count x values of its type, back to back: the
// executor reads 1- and 2-byte arrays packed, so no array is padded.
void layoutVertexArrays(const SwapPart *p, const char *header, uint64_t headerSize,
                        uint64_t vertexAt, uint64_t arraysAt)
{
    swapPartFields(p, 0, header);
    uint64_t vertices = swapPartCount32(p, vertexAt);
    uint64_t arrays = swapPartCount32(p, arraysAt);
    for (uint64_t a = 0; a < arrays && headerSize + 20 * a < p->size; a++)
        swapPartFields(p, headerSize + 20 * a, "iiii");
    uint64_t data = headerSize + 20 * arrays;
    bool unknownType = false;
    // data < size means every entry read below lies within the message.
    for (uint64_t a = 0; a < arrays && data < p->size; a++) {
        uint64_t entry = headerSize + 20 * a;
        uint32_t type = swapPartCount32(p, entry);
        uint64_t n = std::min((uint64_t)vertices * swapPartCount32(p, entry + 4), p->size);
        if (type == glHalfFloat)
            type = glShort;
        int width = glTypeWidth(type);
        if (!width) {
            unknownType = true;
            continue;
        }
        glValues(p, data, n, width);
        data += n * width;
    }
    if (unknownType)
        unexpected(__LINE__);
}

void layoutCountedLongs(const SwapPart *p)
{
    swapPartLongs(p, 0, 1);
    swapPartLongs(p, 4, swapPartCount32(p, 0));
}

void layoutRecordRanges(const SwapPart *p)
{
    swapPartFields(p, 0, "ii");
    uint64_t clients = swapPartCount32(p, 0);
    uint64_t ranges = swapPartCount32(p, 4);
    uint64_t pos = swapPartLongs(p, 8, clients);
    for (uint64_t r = 0; r < ranges && pos < p->size; r++, pos += 24)
        swapPartFields(p, pos, "bbbbbbssbbss");
}

// SYNC ListSystemCounters reply: each counter padded to 4 bytes with its
// name.
void layoutSystemCounters(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsii");
    uint32_t counters = swapPartCount32(p, 8);
    uint64_t pos = 32;
    for (uint32_t c = 0; c < counters && pos < p->size; c++) {
        swapPartFields(p, pos, "iiis");
        pos += swapPad4(14 + (uint64_t)swapPartCount16(p, pos + 12));
    }
}

void layoutChangeHierarchy(const SwapPart *p)
{
    swapPartFields(p, 0, "bbs");
    uint32_t changes = swapPartCount8(p, 4);
    uint64_t pos = 8;
    for (uint32_t c = 0; c < changes && pos < p->size; c++) {
        swapPartFields(p, pos, "ss");
        uint64_t length = 4 * (uint64_t)swapPartCount16(p, pos + 2);
        if (!length)
            return;
        SwapPart change = swapSubPart(p, pos, length);
        switch (swapPartCount16(p, pos)) {
        case 1: swapPartFields(&change, 4, "s"); break;
        case 2: swapPartFields(&change, 4, "sbbss"); break;
        case 3: case 4: swapPartFields(&change, 4, "ss"); break;
        default: unexpected(__LINE__); break;
        }
        pos += length;
    }
}

// The special layouts by number, each with the messages that name it ("H25"
// in a row's layout; "H-30" for the proxy's own reply on its way out). A
// number is only a key: it says nothing of sizes, and the gaps (31, 41) are
// free. 8 to 19, 45 and 46 are XKB's, converted in Xext/input/xkbswap.cpp:
// 8 XKB events, 9 GetMap reply, 10 SelectEvents, 11 GetKbdByName reply,
// 12 ListComponents reply, 13 GetNames reply, 14 GetDeviceInfo reply,
// 15 SetDeviceInfo, 16 SetNames, 17 SetMap, 18 GetGeometry reply,
// 19 SetGeometry, 45 GetCompatMap reply, 46 SetCompatMap.
void dispatchSpecial(int number, const SwapPart *p)
{
    switch (number) {
    case 1: layoutDrawArrays(p); break;                  // GL render glDrawArrays
    case 2: layoutClientMessage(p); break;               // ClientMessage event
    case 3: layoutListInputDevices(p); break;            // XInput ListInputDevices reply
    case 4: layoutSkipThenValues(p, 4); break;           // GL ProgramParameters4fvNV
    case 5: layoutSkipThenValues(p, 8); break;           // GL ProgramParameters4dvNV
    case 6: layoutQueryAdaptors(p); break;               // XVideo QueryAdaptors reply
    case 7: glxiSwapRenderCommands(p->data, p->size, p->inbound ? 1 : 0); break; // GLXRender
    case 20: layoutScreenResources(p); break;            // RANDR GetScreenResources reply
    case 21: layoutCrtcTransform(p); break;              // RANDR GetCrtcTransform reply
    case 22: layoutOutputInfo(p); break;                 // RANDR GetOutputInfo reply
    case 23: setupReply(p); break;                       // the connection setup reply
    case 24: layoutChangeProperty(p); break;             // ChangeProperty, RANDR's too
    case 25: layoutAddGlyphs(p); break;                  // RENDER AddGlyphs
    case 26: layoutSetPictureFilter(p); break;           // RENDER SetPictureFilter
    case 27: layoutCompositeGlyphs(p, 1); break;         // RENDER CompositeGlyphs8
    case 28: layoutCompositeGlyphs(p, 2); break;         // RENDER CompositeGlyphs16
    case 29: layoutCompositeGlyphs(p, 4); break;         // RENDER CompositeGlyphs32
    case 30: layoutQueryPictFormats(p); break;           // RENDER QueryPictFormats reply
    case 32: layoutGlxVendorPrivate(p); break;           // GLXVendorPrivate(WithReply)
    case 33: layoutCallLists(p); break;                  // GL render glCallLists
    case 34: layoutListHosts(p); break;                  // ListHosts reply
    case 35: layoutFontInfo(p, false); break;            // ListFontsWithInfo reply
    case 36: layoutFontInfo(p, true); break;             // QueryFont reply
    case 37: layoutVertexArrays(p, "iiii", 16, 8, 12); break; // glDrawArrays, client arrays
    case 38: layoutVertexArrays(p, "liiiiii", 32, 20, 28); break; // glDrawRangeElements, same
    case 39: layoutCountedLongs(p); break;               // GL glShaderSource and kin
    case 40: layoutRecordRanges(p); break;               // RECORD Create/RegisterClients
    case 42: layoutQueryEncodings(p); break;             // XVideo QueryEncodings reply
    case 43: layoutPortAttributes(p); break;             // XVideo QueryPortAttributes reply
    case 44: layoutImageFormats(p); break;               // XVideo ListImageFormats reply
    case 47: layoutSystemCounters(p); break;             // SYNC ListSystemCounters reply
    case 99: layoutChangeHierarchy(p); break;            // XInput2 XIChangeHierarchy
    default:
        if ((number >= 8 && number <= 19) || number == 45 || number == 46)
            swapXkbLayout(number, p);
        else
            unexpected(__LINE__);
        break;
    }
}

void special(const char *number, uint8_t *data, uint64_t size)
{
    bool outbound = *number == '-';
    if (outbound)
        number++;
    int n = 0;
    for (; *number >= '0' && *number <= '9' && n < 1000; number++)
        n = n * 10 + (*number - '0');
    SwapPart part = {data, size, !outbound};
    dispatchSpecial(n, &part);
}

// ---- What the counts of a GL command claim ----
// Read before anything is converted, in the order the part is in. Sums are
// taken in 128 bits: a count of 2^32 - 1 times values per element of as many
// times 8 bytes does not wrap.

using Wide = unsigned __int128;

// Bytes a list name of a CallLists type takes; 0 for a type without one.
uint32_t listNameWidth(uint32_t type)
{
    if (type >= gl2Bytes && type <= gl4Bytes)
        return type - gl2Bytes + 2;
    return (uint32_t)glTypeWidth(type);
}

// DrawArrays: the descriptors, then vertices of their padded values.
bool drawArraysFits(const SwapPart *p)
{
    if (p->size < 12)
        return false;
    uint64_t arrays = swapPartPending32(p, 4);
    if (arrays > (p->size - 12) / 12)
        return false;
    Wide stride = 0;
    for (uint64_t a = 0; a < arrays; a++) {
        int width = glTypeWidth(swapPartPending32(p, 12 + 12 * a));
        stride += swapPad4((uint64_t)swapPartPending32(p, 16 + 12 * a) * (width ? width : 1));
    }
    return stride * swapPartPending32(p, 0) <= p->size - 12 - 12 * arrays;
}

// Client-array draws: 20-byte descriptors, then count x values of each
// array's type, packed.
bool vertexArraysFit(const SwapPart *p, uint64_t headerSize, uint64_t vertexAt,
                     uint64_t arraysAt)
{
    if (p->size < headerSize)
        return false;
    uint64_t vertices = swapPartPending32(p, vertexAt);
    uint64_t arrays = swapPartPending32(p, arraysAt);
    if (arrays > (p->size - headerSize) / 20)
        return false;
    Wide bytes = 0;
    for (uint64_t a = 0; a < arrays; a++) {
        uint64_t entry = headerSize + 20 * a;
        uint32_t type = swapPartPending32(p, entry);
        int width = glTypeWidth(type == glHalfFloat ? glShort : type);
        bytes += (Wide)vertices * swapPartPending32(p, entry + 4) * (uint64_t)width;
    }
    return bytes <= p->size - headerSize - 20 * arrays;
}

bool glCountsFit(int number, const SwapPart *p)
{
    switch (number) {
    case 1:
        return drawArraysFits(p);
    case 4: case 5:
        return p->size >= 4 && swapPartPending32(p, 0) <= p->size - 4;
    case 33:
        return p->size >= 8 &&
               (Wide)swapPartPending32(p, 0) * listNameWidth(swapPartPending32(p, 4)) <=
                   p->size - 8;
    case 37:
        return vertexArraysFit(p, 16, 8, 12);
    case 38:
        return vertexArraysFit(p, 32, 20, 28);
    case 39: {
        if (p->size < 4)
            return false;
        uint64_t strings = swapPartPending32(p, 0);
        if (strings > (p->size - 4) / 4)
            return false;
        Wide text = 0;
        for (uint64_t k = 0; k < strings; k++)
            text += swapPartPending32(p, 4 + 4 * k);
        return text <= p->size - 4 - 4 * strings;
    }
    default:
        return true;
    }
}

} // namespace

bool swapLayoutCountsFit(const char *layout, const uint8_t *data, const uint8_t *end)
{
    if (!layout)
        return true;
    uint64_t size = span(data, end), pos = 0;
    for (const char *c = layout; *c; c++) {
        if (*c == 'H') {
            bool outbound = c[1] == '-';
            SwapPart part = {const_cast<uint8_t *>(data) + std::min(pos, size),
                             pos < size ? size - pos : 0, !outbound};
            return glCountsFit(atoi(c + 1 + outbound), &part);
        }
        if (*c != 'b' && *c != 's' && *c != 'i' && *c != 'l')
            return true;  // arrays and groups count nothing
        pos += *c == 'b' ? 1 : (uint64_t)fieldWidth(*c);
    }
    return true;
}

void swapByLayout(const char *layout, uint8_t *data, const uint8_t *end)
{
    if (layout)
        interpret(layout, data, span(data, end));
}

// ---- Auxiliary conversions ----

size_t swapCard32(uint8_t *data, const uint8_t *end)
{
    if (span(data, end) >= 4)
        reverse32(data);
    return 4;
}

uint64_t swapShorts(uint8_t *data, uint64_t n, const uint8_t *end)
{
    SwapPart part = {data, span(data, end), true};
    return partArray(&part, 0, n, 2);
}

uint64_t swapLongs(uint8_t *data, uint64_t n, const uint8_t *end)
{
    SwapPart part = {data, span(data, end), true};
    return partArray(&part, 0, n, 4);
}

uint64_t swapQuads(uint8_t *data, uint64_t n, const uint8_t *end)
{
    SwapPart part = {data, span(data, end), true};
    return partArray(&part, 0, n, 8);
}

void swapSetupReply(uint8_t *data, const uint8_t *end, int inbound)
{
    SwapPart part = {data, span(data, end), inbound != 0};
    setupReply(&part);
}

uint8_t *swapRecords(const char *layout, uint8_t *data, uint64_t count, uint64_t stride,
                     uint8_t *end)
{
    uint64_t size = span(data, end);
    uint64_t pos = 0;
    for (uint64_t r = 0; r < count && stride && pos < size; r++, pos += stride)
        swapByLayout(layout, data + pos, data + std::min(pos + stride, size));
    return data + std::min(pos, size);
}

// ---- Building blocks of the special layouts ----

SwapPart swapSubPart(const SwapPart *part, uint64_t at, uint64_t length)
{
    uint64_t start = std::min(at, part->size);
    return {part->data + start, std::min(length, part->size - start), part->inbound};
}

void swapPartFields(const SwapPart *part, uint64_t at, const char *layout)
{
    if (at < part->size)
        interpret(layout, part->data + at, part->size - at);
}

uint64_t swapPartShorts(const SwapPart *part, uint64_t at, uint64_t n)
{
    return partArray(part, at, n, 2);
}

uint64_t swapPartLongs(const SwapPart *part, uint64_t at, uint64_t n)
{
    return partArray(part, at, n, 4);
}

uint64_t swapPartQuads(const SwapPart *part, uint64_t at, uint64_t n)
{
    return partArray(part, at, n, 8);
}

uint32_t swapPartCount8(const SwapPart *part, uint64_t at)
{
    return at < part->size ? part->data[at] : 0;
}

// A count of width bytes at at, read least significant byte first when
// littleFirst says so; 0 when it lies past the end.
static uint32_t countAt(const SwapPart *part, uint64_t at, uint32_t width, bool littleFirst)
{
    if (!fits(at, width, part->size))
        return 0;
    const uint8_t *p = part->data + at;
    if (width == 2)
        return littleFirst ? little16(p) : big16(p);
    return littleFirst ? little32(p) : big32(p);
}

// Once converted, an inbound part is in the proxy's order and an outbound
// part in the client's; before conversion, the other way round.
uint32_t swapPartCount16(const SwapPart *part, uint64_t at)
{
    return countAt(part, at, 2, part->inbound);
}

uint32_t swapPartCount32(const SwapPart *part, uint64_t at)
{
    return countAt(part, at, 4, part->inbound);
}

uint32_t swapPartPending16(const SwapPart *part, uint64_t at)
{
    return countAt(part, at, 2, !part->inbound);
}

uint32_t swapPartPending32(const SwapPart *part, uint64_t at)
{
    return countAt(part, at, 4, !part->inbound);
}
