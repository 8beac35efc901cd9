// Xext/glx/glcopy/glcopystate.cpp - the GL state of one context read from its
// source Head and written as the render commands that rebuild it: the
// fixed-function state item by item from one table in the order a context
// needs them, pixel store as single requests, the evaluator maps, and the
// matrix stacks bottom up with the current mode last.
//
// Most items compare what the source holds with GL's initial value and
// write nothing when they are equal, so a context left at its defaults
// costs a few commands; the items marked "always" are written whatever
// they hold (two-part commands whose parts are read one by one).
//
// Positions, planes and directions are read in eye coordinates and written
// while the target's modelview is still the identity (the matrices come
// last), which keeps them as the source has them.
#include "Xext/glx/glcopy/glcopy.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "Proxy/screens/realdisplay.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/wire.h"
#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/render.h"
#include "Xext/glx/indirect/rendertable.h"
#include "Xext/glx/shadows.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/units.h"

namespace {

// GL versions of the conditions below, as GlVersionCodes.
constexpr GlVersionCode gl1_1 = unitVersionCode(1, 1);
constexpr GlVersionCode gl1_2 = unitVersionCode(1, 2);
constexpr GlVersionCode gl1_3 = unitVersionCode(1, 3);
constexpr GlVersionCode gl1_4 = unitVersionCode(1, 4);
constexpr GlVersionCode gl2_0 = unitVersionCode(2, 0);
// Past GL 2.1: the code after 2.1's, which no GL version has.
constexpr GlVersionCode pastGl2_1 = unitVersionCode(2, 1) + 1;

static_assert(glxTextureTargets[0] == GL_TEXTURE_1D && glxTextureTargets[1] == GL_TEXTURE_2D &&
              glxTextureTargets[2] == GL_TEXTURE_3D &&
              glxTextureTargets[3] == GL_TEXTURE_RECTANGLE_ARB &&
              glxTextureTargets[4] == GL_TEXTURE_CUBE_MAP);

// Render opcodes of the commands the copy writes, by their GL functions.
enum : uint16_t {
    opListBase = glxRenderOpcode("glListBase"),
    opColor4dv = glxRenderOpcode("glColor4dv"),
    opEdgeFlagv = glxRenderOpcode("glEdgeFlagv"),
    opIndexdv = glxRenderOpcode("glIndexdv"),
    opNormal3dv = glxRenderOpcode("glNormal3dv"),
    opRasterPos4dv = glxRenderOpcode("glRasterPos4dv"),
    opTexCoord4dv = glxRenderOpcode("glTexCoord4dv"),
    opClipPlane = glxRenderOpcode("glClipPlane"),
    opColorMaterial = glxRenderOpcode("glColorMaterial"),
    opCullFace = glxRenderOpcode("glCullFace"),
    opFogfv = glxRenderOpcode("glFogfv"),
    opFogiv = glxRenderOpcode("glFogiv"),
    opFrontFace = glxRenderOpcode("glFrontFace"),
    opHint = glxRenderOpcode("glHint"),
    opLightfv = glxRenderOpcode("glLightfv"),
    opLightModelfv = glxRenderOpcode("glLightModelfv"),
    opLineStipple = glxRenderOpcode("glLineStipple"),
    opLineWidth = glxRenderOpcode("glLineWidth"),
    opMaterialfv = glxRenderOpcode("glMaterialfv"),
    opPointSize = glxRenderOpcode("glPointSize"),
    opPolygonMode = glxRenderOpcode("glPolygonMode"),
    opPolygonStipple = glxRenderOpcode("glPolygonStipple"),
    opScissor = glxRenderOpcode("glScissor"),
    opShadeModel = glxRenderOpcode("glShadeModel"),
    opTexEnvfv = glxRenderOpcode("glTexEnvfv"),
    opTexEnviv = glxRenderOpcode("glTexEnviv"),
    opTexGendv = glxRenderOpcode("glTexGendv"),
    opTexGeniv = glxRenderOpcode("glTexGeniv"),
    opPushName = glxRenderOpcode("glPushName"),
    opDrawBuffer = glxRenderOpcode("glDrawBuffer"),
    opClear = glxRenderOpcode("glClear"),
    opClearAccum = glxRenderOpcode("glClearAccum"),
    opClearIndex = glxRenderOpcode("glClearIndex"),
    opClearColor = glxRenderOpcode("glClearColor"),
    opClearStencil = glxRenderOpcode("glClearStencil"),
    opClearDepth = glxRenderOpcode("glClearDepth"),
    opStencilMask = glxRenderOpcode("glStencilMask"),
    opColorMask = glxRenderOpcode("glColorMask"),
    opDepthMask = glxRenderOpcode("glDepthMask"),
    opIndexMask = glxRenderOpcode("glIndexMask"),
    opDisable = glxRenderOpcode("glDisable"),
    opEnable = glxRenderOpcode("glEnable"),
    opMap1d = glxRenderOpcode("glMap1d"),
    opMap2d = glxRenderOpcode("glMap2d"),
    opMapGrid1d = glxRenderOpcode("glMapGrid1d"),
    opMapGrid2d = glxRenderOpcode("glMapGrid2d"),
    opAlphaFunc = glxRenderOpcode("glAlphaFunc"),
    opBlendFunc = glxRenderOpcode("glBlendFunc"),
    opLogicOp = glxRenderOpcode("glLogicOp"),
    opStencilFunc = glxRenderOpcode("glStencilFunc"),
    opStencilOp = glxRenderOpcode("glStencilOp"),
    opDepthFunc = glxRenderOpcode("glDepthFunc"),
    opPixelZoom = glxRenderOpcode("glPixelZoom"),
    opPixelTransferf = glxRenderOpcode("glPixelTransferf"),
    opPixelMapfv = glxRenderOpcode("glPixelMapfv"),
    opReadBuffer = glxRenderOpcode("glReadBuffer"),
    opDepthRange = glxRenderOpcode("glDepthRange"),
    opLoadMatrixd = glxRenderOpcode("glLoadMatrixd"),
    opMatrixMode = glxRenderOpcode("glMatrixMode"),
    opPopMatrix = glxRenderOpcode("glPopMatrix"),
    opPushMatrix = glxRenderOpcode("glPushMatrix"),
    opViewport = glxRenderOpcode("glViewport"),
    opPolygonOffset = glxRenderOpcode("glPolygonOffset"),
    opActiveTexture = glxRenderOpcode("glActiveTexture"),
    opSampleCoverage = glxRenderOpcode("glSampleCoverage"),
    opDrawBuffers = glxRenderOpcode("glDrawBuffers"),
    opPointParameterfv = glxRenderOpcode("glPointParameterfv"),
    opBlendColor = glxRenderOpcode("glBlendColor"),
    opHistogram = glxRenderOpcode("glHistogram"),
    opMinmax = glxRenderOpcode("glMinmax"),
    opBindTexture = glxRenderOpcode("glBindTexture"),
    opSecondaryColor3dv = glxRenderOpcode("glSecondaryColor3dvEXT"),
    opPointParameteriv = glxRenderOpcode("glPointParameteriv"),
};

// GL single requests written to the target.
enum : uint8_t { singleRenderMode = 107, singlePixelStorei = 110, singleFlush = 142 };

// Enough values for any item of the table (a 4x4 matrix at most).
constexpr uint32_t itemValueLimit = 16;

// ---- Reading the source ----

DglInstance *instanceOf(const GlCopyJob *job)
{
    return job->head->dglInstance;
}

uint32_t glVersion(const GlCopyJob *job)
{
    return job->metaScreen->gl.glVersionCode;
}

// A count of the merged features as a loop bound: never negative, never
// more than GL can name.
uint32_t featureCount(int32_t value, uint32_t limit)
{
    return value < 0 ? 0 : uint32_t(value) < limit ? uint32_t(value) : limit;
}

// What the copy asks its source. On a direct Head the instance answers at
// once; a forwarding Head is asked by a GL single request on the source
// link and answers after a round trip.
enum class Query : uint8_t {
    Doubles,
    Floats,
    Integers,
    Booleans,
    Lightfv,
    Materialfv,
    PixelMapfv,
    TexEnvfv,
    TexEnviv,
    TexGendv,
    TexGeniv,
    Mapdv,
    Mapiv,
    ClipPlane,
    Stipple,
    Enabled,
};

struct SingleForm {
    uint8_t minor;
    uint8_t words; // after the tag: 1 or 2 (Stipple: a byte)
    uint8_t elementSize;
};

SingleForm singleOf(Query query)
{
    switch (query) {
    case Query::Doubles: return {114, 1, 8};
    case Query::Floats: return {116, 1, 4};
    case Query::Integers: return {117, 1, 4};
    case Query::Booleans: return {112, 1, 1};
    case Query::Lightfv: return {118, 2, 4};
    case Query::Materialfv: return {123, 2, 4};
    case Query::PixelMapfv: return {125, 1, 4};
    case Query::TexEnvfv: return {130, 2, 4};
    case Query::TexEnviv: return {131, 2, 4};
    case Query::TexGendv: return {132, 2, 8};
    case Query::TexGeniv: return {134, 2, 4};
    case Query::Mapdv: return {120, 2, 8};
    case Query::Mapiv: return {122, 2, 4};
    case Query::ClipPlane: return {113, 1, 8};
    case Query::Stipple: return {128, 1, 1};
    case Query::Enabled: return {140, 1, 1};
    }
    return {0, 0, 0};
}

// The values a display may answer one query with: GL's largest pixel
// maps and evaluator maps are far below it.
constexpr uint32_t answerValueLimit = 1u << 16;

// The answer to the copy's single request, as the display gave it.
struct Answer {
    bool arrived;
    bool refused; // an X error answered it
    std::vector<uint8_t> reply;
};

int takeAnswer(DisplayLink *, uint8_t *reply, void *user)
{
    auto *answer = static_cast<Answer *>(user);
    answer->arrived = true;
    if (reply[0] != 1) {
        answer->refused = true;
        return 1;
    }
    answer->reply.assign(reply, reply + 32 + 4 * size_t(wireGet32(reply + 4)));
    return 1;
}

// The values of the last answer of a forwarding Head; valid until the next
// query.
std::vector<uint8_t> forwardedValues;

// The answer's values as the direct getters give them: for most singles
// the count at byte 12 and, when the length is 0, the one value at byte
// 16. Counts that do not fit the answer or pass the limit make the source
// a fault of the job: its copy ends.
const uint8_t *askForwarded(GlCopyJob *job, Query query, uint32_t a, uint32_t b, uint32_t *count)
{
    *count = 0;
    if (job->sourceFault)
        return NULL;
    SingleForm form = singleOf(query);
    int written;
    if (query == Query::Stipple) {
        uint8_t *request = glxiReserve(job->sourceWriter, form.minor, 12);
        written = request != NULL;
        if (request)
            wirePut32(request + 4, job->sourceTag); // LSB first 0
    } else if (form.words == 1) {
        written = glxiWriteRequest8(job->sourceWriter, form.minor, job->sourceTag, a);
    } else {
        written = glxiWriteRequest12(job->sourceWriter, form.minor, job->sourceTag, a, b);
    }
    if (!written) {
        job->sourceFault = msgOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    Answer answer{};
    xproxyQueueReplyCallback(job->sourceLink, takeAnswer, &answer);
    if (const char *message = xproxySyncLink(job->sourceLink)) {
        job->sourceFault = message;
        return NULL;
    }
    if (!answer.arrived || answer.refused) {
        // The display knows no such state: the item is left out.
        return NULL;
    }
    const std::vector<uint8_t> &reply = answer.reply;
    uint32_t dataBytes = uint32_t(reply.size() - 32);
    uint32_t n;
    const uint8_t *values;
    if (query == Query::Enabled) {
        n = 1;
        values = &reply[8];
    } else if (query == Query::Stipple || query == Query::ClipPlane) {
        n = dataBytes / form.elementSize;
        values = &reply[32];
        if (n < (query == Query::Stipple ? 128u : 4u))
            n = answerValueLimit + 1; // short: nonsense
    } else {
        n = wireGet32(&reply[12]);
        values = dataBytes ? &reply[32] : &reply[16];
        uint32_t room = dataBytes ? dataBytes : (form.elementSize <= 8 ? 8 : 0);
        if (uint64_t(n) * form.elementSize > room)
            n = answerValueLimit + 1;
    }
    if (n > answerValueLimit) {
        job->sourceFault = msgFormat("GL single %u of GLX context 0x%x on %s answered %u values "
                                     "in %u bytes: copy of the context given up",
                                     form.minor, job->contextId, job->head->name,
                                     wireGet32(&reply[12]), dataBytes);
        return NULL;
    }
    forwardedValues.assign(values, values + size_t(n) * form.elementSize);
    *count = n;
    return forwardedValues.data();
}

const uint8_t *querySource(GlCopyJob *job, Query query, uint32_t a, uint32_t b, uint32_t *count)
{
    DglInstance *instance = job->head->dglInstance;
    if (!instance)
        return askForwarded(job, query, a, b, count);
    uint32_t tag = job->sourceTag;
    switch (query) {
    case Query::Doubles: return dGLGetDoublev(instance, tag, a, count);
    case Query::Floats: return dGLGetFloatv(instance, tag, a, count);
    case Query::Integers: return dGLGetIntegerv(instance, tag, a, count);
    case Query::Booleans: return dGLGetBooleanv(instance, tag, a, count);
    case Query::Lightfv: return dGLGetLightfv(instance, tag, a, b, count);
    case Query::Materialfv: return dGLGetMaterialfv(instance, tag, a, b, count);
    case Query::PixelMapfv: return dGLGetPixelMapfv(instance, tag, a, count);
    case Query::TexEnvfv: return dGLGetTexEnvfv(instance, tag, a, b, count);
    case Query::TexEnviv: return dGLGetTexEnviv(instance, tag, a, b, count);
    case Query::TexGendv: return dGLGetTexGendv(instance, tag, a, b, count);
    case Query::TexGeniv: return dGLGetTexGeniv(instance, tag, a, b, count);
    case Query::Mapdv: return dGLGetMapdv(instance, tag, a, b, count);
    case Query::Mapiv: return dGLGetMapiv(instance, tag, a, b, count);
    case Query::ClipPlane: *count = 4; return dGLGetClipPlane(instance, tag, a);
    case Query::Stipple: *count = 128; return dGLGetPolygonStipple(instance, tag, 0);
    case Query::Enabled: {
        static uint8_t enabled;
        enabled = dGLIsEnabled(instance, tag, a);
        *count = 1;
        return &enabled;
    }
    }
    return NULL;
}

// What a query that gave nothing means for the copy: the source's fault,
// the end of memory on a direct Head, or on a forwarding Head a state the
// display does not have (nothing: the item is left out).
const char *missing(GlCopyJob *job)
{
    if (job->sourceFault)
        return job->sourceFault;
    return instanceOf(job) ? msgOutOfMemory(__FILE__, __LINE__) : NULL;
}

int32_t readInteger(GlCopyJob *job, GLenum pname)
{
    uint32_t count = 0;
    const uint8_t *values = querySource(job, Query::Integers, pname, 0, &count);
    int32_t value = 0;
    if (values && count)
        memcpy(&value, values, 4);
    return value;
}

// The values of one query as the source answers them, at most
// itemValueLimit of elementSize bytes; false when the library gave none.
enum class Read : uint8_t { Doubles, Floats, Integers, Booleans };

uint32_t elementSize(Read read)
{
    return read == Read::Doubles ? 8 : read == Read::Booleans ? 1 : 4;
}

bool readValues(GlCopyJob *job, GLenum pname, Read read, uint8_t *out, uint32_t *count)
{
    DglInstance *instance = instanceOf(job);
    const uint8_t *values = NULL;
    switch (read) {
    case Read::Doubles: values = querySource(job, Query::Doubles, pname, 0, count); break;
    case Read::Floats: values = querySource(job, Query::Floats, pname, 0, count); break;
    case Read::Integers: values = querySource(job, Query::Integers, pname, 0, count); break;
    case Read::Booleans: values = querySource(job, Query::Booleans, pname, 0, count); break;
    }
    if (!values) {
        if (instance && !job->sourceFault)
            logOutOfMemory(__FILE__, __LINE__);
        return false;
    }
    if (*count > itemValueLimit)
        *count = itemValueLimit;
    memcpy(out, values, *count * elementSize(read));
    return true;
}

// The bytes of count values equal the defaults given as doubles, converted
// to the form read.
bool equalsDefaults(const uint8_t *values, uint32_t count, Read read, const double *defaults,
                    uint32_t defaultCount)
{
    if (count != defaultCount)
        return false;
    for (uint32_t i = 0; i < count; i++) {
        switch (read) {
        case Read::Doubles: {
            double value;
            memcpy(&value, values + 8 * i, 8);
            if (value != defaults[i])
                return false;
            break;
        }
        case Read::Floats: {
            float value;
            memcpy(&value, values + 4 * i, 4);
            if (value != float(defaults[i]))
                return false;
            break;
        }
        case Read::Integers: {
            int32_t value;
            memcpy(&value, values + 4 * i, 4);
            if (value != int32_t(int64_t(defaults[i])))
                return false;
            break;
        }
        case Read::Booleans:
            if (values[i] != uint8_t(defaults[i]))
                return false;
            break;
        }
    }
    return true;
}

// ---- Writing commands ----

// One command's parameters being put together; padded to 4 bytes when
// appended.
struct Payload {
    std::vector<uint8_t> bytes;
    Payload &word(uint32_t value) { return raw(&value, 4); }
    Payload &real(float value) { return raw(&value, 4); }
    Payload &real64(double value) { return raw(&value, 8); }
    Payload &raw(const void *data, size_t length)
    {
        const auto *from = static_cast<const uint8_t *>(data);
        bytes.insert(bytes.end(), from, from + length);
        return *this;
    }
    void appendTo(GlxCommandBuffer *buffer, uint16_t opcode)
    {
        bytes.resize((bytes.size() + 3) & ~size_t(3), 0);
        glxAppendCommand(buffer, opcode, bytes.data(), uint32_t(bytes.size()));
    }
};

// Every chunk of the buffer run on the source at once; the buffer is
// empty after.
void runOnSource(GlCopyJob *job, GlxCommandBuffer *buffer)
{
    DglInstance *instance = instanceOf(job);
    if (!instance) {
        glxSendCommandBuffer(buffer, job->client, job->head, job->context, job->sourceTag);
        glxFreeCommandBuffer(buffer);
        return;
    }
    GlxCommandChunk *chunk = buffer->first;
    for (; chunk; chunk = chunk->next) {
        if (chunk->kind < 0)
            dGLRender(instance, job->sourceTag, chunk->content, chunk->content + chunk->used);
        else
            dGLRenderLarge(instance, job->sourceTag, chunk->content, chunk->used);
    }
    glxFreeCommandBuffer(buffer);
}

// ---- The table of state items ----

enum Condition : uint8_t {
    anyMode = 0,
    rgbaOnly = 1,
    indexOnly = 2,
    imagingOnly = 4,
};

enum HeadWord : uint8_t {
    noHead = 0,
    pnameHead = 1, // the item's own pname goes first (Fogfv, Hint, LightModelfv ...)
};

// A step of the copy that is no plain value: it reads and writes by itself.
typedef const char *Special(GlCopyJob *job);

struct Part {
    uint32_t pname;
    Read read;
};

// One row: a value item (one to three parts read in order and written as
// one command), or a special step. An item with defaults writes nothing
// when its one part holds them; one without (always) is written whatever
// it holds.
struct StateItem {
    uint16_t opcode;
    HeadWord head;
    uint8_t condition;
    uint16_t since; // the lowest GL version code the screen must have
    Part parts[3];
    uint8_t defaultCount; // 0: always
    double defaults[4];
    uint8_t writeCount; // 0: as many values as read
    Special *special;
};

bool conditionHolds(const GlCopyJob *job, const StateItem &item)
{
    if (glVersion(job) < item.since)
        return false;
    bool rgba = job->rgbaMode == 1;
    if ((item.condition & rgbaOnly) && !rgba)
        return false;
    if ((item.condition & indexOnly) && rgba)
        return false;
    if ((item.condition & imagingOnly) && !job->metaScreen->gl.hasImaging)
        return false;
    return true;
}

void copyItem(GlCopyJob *job, const StateItem &item)
{
    Payload payload;
    if (item.head == pnameHead)
        payload.word(item.parts[0].pname);
    for (const Part &part : item.parts) {
        if (!part.pname)
            break;
        uint8_t values[itemValueLimit * 8];
        uint32_t count = 0;
        if (!readValues(job, part.pname, part.read, values, &count))
            return; // logged: the item is left out
        if (item.defaultCount &&
            equalsDefaults(values, count, part.read, item.defaults, item.defaultCount))
            return;
        if (item.writeCount && count > item.writeCount)
            count = item.writeCount;
        payload.raw(values, count * elementSize(part.read));
    }
    payload.appendTo(&job->targetCommands, item.opcode);
}

// ---- Special steps ----

const char *copyEvaluatorGrids(GlCopyJob *job)
{
    uint32_t count = 0;
    double domain[4] = {0, 1, 0, 1};
    int32_t segments[2] = {1, 1};
    if (const uint8_t *v = querySource(job, Query::Doubles, GL_MAP1_GRID_DOMAIN, 0, &count))
        memcpy(domain, v, 8 * (count < 2 ? count : 2));
    if (const uint8_t *v = querySource(job, Query::Integers, GL_MAP1_GRID_SEGMENTS, 0, &count))
        memcpy(segments, v, 4 * (count < 1 ? count : 1));
    if (domain[0] != 0 || domain[1] != 1 || segments[0] != 1)
        Payload()
            .real64(domain[0])
            .real64(domain[1])
            .word(uint32_t(segments[0]))
            .appendTo(&job->targetCommands, opMapGrid1d);
    double domain2[4] = {0, 1, 0, 1};
    int32_t segments2[2] = {1, 1};
    if (const uint8_t *v = querySource(job, Query::Doubles, GL_MAP2_GRID_DOMAIN, 0, &count))
        memcpy(domain2, v, 8 * (count < 4 ? count : 4));
    if (const uint8_t *v = querySource(job, Query::Integers, GL_MAP2_GRID_SEGMENTS, 0, &count))
        memcpy(segments2, v, 4 * (count < 2 ? count : 2));
    if (domain2[0] != 0 || domain2[1] != 1 || domain2[2] != 0 || domain2[3] != 1 ||
        segments2[0] != 1 || segments2[1] != 1)
        Payload()
            .real64(domain2[0])
            .real64(domain2[1])
            .real64(domain2[2])
            .real64(domain2[3])
            .word(uint32_t(segments2[0]))
            .word(uint32_t(segments2[1]))
            .appendTo(&job->targetCommands, opMapGrid2d);
    return NULL;
}

// One Lightfv or Materialfv when the values differ from the defaults
// (none: always).
void copyParameterFloats(GlCopyJob *job, uint16_t opcode, GLenum which, GLenum pname,
                         const double *defaults, uint32_t defaultCount)
{
    uint32_t count = 0;
    const uint8_t *values = opcode == opLightfv
                                ? querySource(job, Query::Lightfv, which, pname, &count)
                                : querySource(job, Query::Materialfv, which, pname, &count);
    if (!values) {
        logOutOfMemory(__FILE__, __LINE__);
        return;
    }
    if (count > itemValueLimit)
        count = itemValueLimit;
    if (defaultCount && equalsDefaults(values, count, Read::Floats, defaults, defaultCount))
        return;
    Payload().word(which).word(pname).raw(values, 4 * count).appendTo(&job->targetCommands, opcode);
}

const char *copyLights(GlCopyJob *job)
{
    struct LightParameter {
        GLenum pname;
        uint32_t count;
        double defaults[4];
    };
    static const LightParameter parameters[] = {
        {GL_AMBIENT, 4, {0, 0, 0, 1}},      {GL_DIFFUSE, 4, {0, 0, 0, 1}},
        {GL_SPECULAR, 4, {0, 0, 0, 1}},     {GL_POSITION, 4, {0, 0, 1, 0}},
        {GL_SPOT_DIRECTION, 3, {0, 0, -1}}, {GL_SPOT_EXPONENT, 1, {0}},
        {GL_SPOT_CUTOFF, 1, {180}},         {GL_CONSTANT_ATTENUATION, 1, {1}},
        {GL_LINEAR_ATTENUATION, 1, {0}},    {GL_QUADRATIC_ATTENUATION, 1, {0}},
    };
    static const double firstLight[4] = {1, 1, 1, 1};
    uint32_t lights = featureCount(job->metaScreen->gl.features.lights, 8);
    for (uint32_t i = lights; i-- > 0;)
        for (const LightParameter &p : parameters) {
            bool white = i == 0 && (p.pname == GL_DIFFUSE || p.pname == GL_SPECULAR);
            copyParameterFloats(job, opLightfv, GL_LIGHT0 + i, p.pname,
                                white ? firstLight : p.defaults, p.count);
        }
    return NULL;
}

const char *copyMaterials(GlCopyJob *job)
{
    struct MaterialParameter {
        GLenum pname;
        uint32_t count;
        double defaults[4];
    };
    static const MaterialParameter rgba[] = {
        {GL_AMBIENT, 4, {0.2, 0.2, 0.2, 1}},
        {GL_DIFFUSE, 4, {0.8, 0.8, 0.8, 1}},
        {GL_SPECULAR, 4, {0, 0, 0, 1}},
        {GL_EMISSION, 4, {0, 0, 0, 1}},
    };
    static const double shininess = 0;
    for (GLenum face : {GL_FRONT, GL_BACK}) {
        if (job->rgbaMode == 1)
            for (const MaterialParameter &p : rgba)
                copyParameterFloats(job, opMaterialfv, face, p.pname, p.defaults, p.count);
        else
            copyParameterFloats(job, opMaterialfv, face, GL_COLOR_INDEXES, NULL, 0);
        copyParameterFloats(job, opMaterialfv, face, GL_SHININESS, &shininess, 1);
    }
    return NULL;
}

const char *copyLineStipple(GlCopyJob *job)
{
    uint32_t pattern = uint32_t(readInteger(job, GL_LINE_STIPPLE_PATTERN)) & 0xFFFF;
    int32_t repeat = readInteger(job, GL_LINE_STIPPLE_REPEAT);
    if (repeat != 1 || pattern != 0xFFFF) {
        uint16_t pattern16 = uint16_t(pattern);
        Payload()
            .word(uint32_t(repeat))
            .raw(&pattern16, 2)
            .appendTo(&job->targetCommands, opLineStipple);
    }
    return NULL;
}

const char *copyReadBuffer(GlCopyJob *job)
{
    int32_t buffer = readInteger(job, GL_READ_BUFFER);
    if (buffer != GL_NONE)
        glcopyAppendWords(&job->targetCommands, opReadBuffer, {uint32_t(buffer)});
    return NULL;
}

const char *copyPixelMaps(GlCopyJob *job)
{
    for (GLenum map = GL_PIXEL_MAP_I_TO_I; map <= GL_PIXEL_MAP_A_TO_A; map++) {
        uint32_t count = 0;
        const uint8_t *values = querySource(job, Query::PixelMapfv, map, 0, &count);
        if (!values) {
            logOutOfMemory(__FILE__, __LINE__);
            continue;
        }
        float first = 0;
        if (count)
            memcpy(&first, values, 4);
        if (count == 1 && first == 0.0f)
            continue;
        Payload()
            .word(map)
            .word(count)
            .raw(values, 4 * size_t(count))
            .appendTo(&job->targetCommands, opPixelMapfv);
    }
    return NULL;
}

const char *copyPolygonMode(GlCopyJob *job)
{
    uint32_t count = 0;
    const uint8_t *values = querySource(job, Query::Integers, GL_POLYGON_MODE, 0, &count);
    if (!values)
        return missing(job);
    int32_t modes[2] = {GL_FILL, GL_FILL};
    memcpy(modes, values, 4 * (count < 2 ? count : 2));
    if (count < 2)
        modes[1] = modes[0];
    if (modes[0] != GL_FILL)
        glcopyAppendWords(&job->targetCommands, opPolygonMode, {GL_FRONT, uint32_t(modes[0])});
    if (modes[1] != GL_FILL)
        glcopyAppendWords(&job->targetCommands, opPolygonMode, {GL_BACK, uint32_t(modes[1])});
    return NULL;
}

const char *copyPolygonStipple(GlCopyJob *job)
{
    uint32_t stippleCount = 0;
    const uint8_t *stipple = querySource(job, Query::Stipple, 0, 0, &stippleCount);
    if (!stipple)
        return missing(job);
    bool solid = true;
    for (int i = 0; i < 128 && solid; i++)
        solid = stipple[i] == 0xFF;
    if (solid)
        return NULL;
    // The pixel-store head of the command: bytes as they are, rows 4-byte
    // aligned.
    // swap bytes, LSB first, 2 bytes of padding, row length, skip rows,
    // skip pixels, alignment.
    Payload payload;
    payload.word(0).word(0).word(0).word(0).word(4);
    payload.raw(stipple, 128).appendTo(&job->targetCommands, opPolygonStipple);
    return NULL;
}

// GL_TEXTURE_ENV and GL_TEXTURE_GEN state of the active unit.
void copyTextureEnvironment(GlCopyJob *job)
{
    struct EnvItem {
        GLenum target;
        GLenum pname;
        bool integer;
        uint16_t since;
        uint32_t count;
        double defaults[4];
    };
    static const EnvItem items[] = {
        {GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, true, 0, 1, {GL_MODULATE}},
        {GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, false, 0, 4, {0, 0, 0, 0}},
        {GL_TEXTURE_ENV, GL_COMBINE_RGB, true, gl1_3, 1, {GL_MODULATE}},
        {GL_TEXTURE_ENV, GL_COMBINE_ALPHA, true, gl1_3, 1, {GL_MODULATE}},
        {GL_TEXTURE_ENV, GL_SOURCE0_RGB, true, gl1_3, 1, {GL_TEXTURE}},
        {GL_TEXTURE_ENV, GL_SOURCE1_RGB, true, gl1_3, 1, {GL_PREVIOUS}},
        {GL_TEXTURE_ENV, GL_SOURCE2_RGB, true, gl1_3, 1, {GL_CONSTANT}},
        {GL_TEXTURE_ENV, GL_SOURCE0_ALPHA, true, gl1_3, 1, {GL_TEXTURE}},
        {GL_TEXTURE_ENV, GL_SOURCE1_ALPHA, true, gl1_3, 1, {GL_PREVIOUS}},
        {GL_TEXTURE_ENV, GL_SOURCE2_ALPHA, true, gl1_3, 1, {GL_CONSTANT}},
        {GL_TEXTURE_ENV, GL_OPERAND0_RGB, true, gl1_3, 1, {GL_SRC_COLOR}},
        {GL_TEXTURE_ENV, GL_OPERAND1_RGB, true, gl1_3, 1, {GL_SRC_COLOR}},
        {GL_TEXTURE_ENV, GL_OPERAND2_RGB, true, gl1_3, 1, {GL_SRC_ALPHA}},
        {GL_TEXTURE_ENV, GL_OPERAND0_ALPHA, true, gl1_3, 1, {GL_SRC_ALPHA}},
        {GL_TEXTURE_ENV, GL_OPERAND1_ALPHA, true, gl1_3, 1, {GL_SRC_ALPHA}},
        {GL_TEXTURE_ENV, GL_OPERAND2_ALPHA, true, gl1_3, 1, {GL_SRC_ALPHA}},
        {GL_TEXTURE_ENV, GL_RGB_SCALE, false, gl1_3, 1, {1}},
        {GL_TEXTURE_ENV, GL_ALPHA_SCALE, false, gl1_3, 1, {1}},
        {GL_TEXTURE_FILTER_CONTROL, GL_TEXTURE_LOD_BIAS, false, gl1_4, 1, {0}},
        {GL_POINT_SPRITE, GL_COORD_REPLACE, true, pastGl2_1, 1, {GL_FALSE}},
    };
    for (const EnvItem &item : items) {
        if (glVersion(job) < item.since)
            continue;
        uint32_t count = 0;
        const uint8_t *values =
            item.integer ? querySource(job, Query::TexEnviv, item.target, item.pname, &count)
                         : querySource(job, Query::TexEnvfv, item.target, item.pname, &count);
        if (!values) {
            logOutOfMemory(__FILE__, __LINE__);
            continue;
        }
        if (count > itemValueLimit)
            count = itemValueLimit;
        if (item.integer ? equalsDefaults(values, 1, Read::Integers, item.defaults, 1)
                         : equalsDefaults(values, count, Read::Floats, item.defaults, item.count))
            continue;
        Payload()
            .word(item.target)
            .word(item.pname)
            .raw(values, 4 * size_t(count))
            .appendTo(&job->targetCommands, item.integer ? opTexEnviv : opTexEnvfv);
    }
    struct GenItem {
        GLenum coord;
        GLenum pname;
        bool integer;
        double defaults[4];
    };
    static const GenItem gens[] = {
        {GL_S, GL_TEXTURE_GEN_MODE, true, {GL_EYE_LINEAR}},
        {GL_T, GL_TEXTURE_GEN_MODE, true, {GL_EYE_LINEAR}},
        {GL_R, GL_TEXTURE_GEN_MODE, false, {GL_EYE_LINEAR}},
        {GL_Q, GL_TEXTURE_GEN_MODE, false, {GL_EYE_LINEAR}},
        {GL_S, GL_OBJECT_PLANE, false, {1, 0, 0, 0}},
        {GL_S, GL_EYE_PLANE, false, {1, 0, 0, 0}},
        {GL_T, GL_OBJECT_PLANE, false, {0, 1, 0, 0}},
        {GL_T, GL_EYE_PLANE, false, {0, 1, 0, 0}},
        {GL_R, GL_OBJECT_PLANE, false, {0, 0, 0, 0}},
        {GL_R, GL_EYE_PLANE, false, {0, 0, 0, 0}},
        {GL_Q, GL_OBJECT_PLANE, false, {0, 0, 0, 0}},
        {GL_Q, GL_EYE_PLANE, false, {0, 0, 0, 0}},
    };
    for (const GenItem &item : gens) {
        uint32_t count = 0;
        const uint8_t *values =
            item.integer ? querySource(job, Query::TexGeniv, item.coord, item.pname, &count)
                         : querySource(job, Query::TexGendv, item.coord, item.pname, &count);
        if (!values) {
            logOutOfMemory(__FILE__, __LINE__);
            continue;
        }
        if (count > itemValueLimit)
            count = itemValueLimit;
        Read read = item.integer ? Read::Integers : Read::Doubles;
        uint32_t defaultCount = item.pname == GL_TEXTURE_GEN_MODE ? 1 : 4;
        if (equalsDefaults(values, count, read, item.defaults, defaultCount))
            continue;
        Payload()
            .word(item.coord)
            .word(item.pname)
            .raw(values, elementSize(read) * size_t(count))
            .appendTo(&job->targetCommands, item.integer ? opTexGeniv : opTexGendv);
    }
}

void copyCapability(GlCopyJob *job, GLenum capability)
{
    bool onByDefault = capability == GL_DITHER || capability == GL_MULTISAMPLE;
    uint32_t count = 0;
    const uint8_t *answer = querySource(job, Query::Enabled, capability, 0, &count);
    if (!answer)
        return;
    bool on = answer[0] != 0;
    if (on != onByDefault)
        glcopyAppendWords(&job->targetCommands, on ? opEnable : opDisable, {capability});
}

const char *copyTextureUnits(GlCopyJob *job)
{
    const GlxScreenGl &gl = job->metaScreen->gl;
    uint32_t units = featureCount(gl.features.textureUnits, 32);
    // The merged count may exceed what this library has.
    int32_t libraryUnits = readInteger(job, GL_MAX_TEXTURE_UNITS);
    if (libraryUnits > 0 && uint32_t(libraryUnits) < units)
        units = uint32_t(libraryUnits);
    if (units == 0)
        units = 1;
    GlxShareGroup *group = job->context ? job->context->shareGroup : NULL;
    logStep("Copying %u GL textures (%u units, %u levels, %ux%u max) ...",
            group ? group->textureCount : 0, units, featureCount(gl.features.textureLevels, 64),
            featureCount(gl.features.maxTextureWidth, 1u << 30),
            featureCount(gl.features.maxTextureHeight, 1u << 30));
    if (gl.hasMultitexture)
        job->savedActiveTexture = uint32_t(readInteger(job, GL_ACTIVE_TEXTURE));
    for (uint32_t i = units; i-- > 0;) {
        job->activeUnit = GL_TEXTURE0 + i;
        if (gl.hasMultitexture) {
            glcopyActiveTexture(job, job->activeUnit);
            glcopyAppendWords(&job->targetCommands, opActiveTexture, {job->activeUnit});
        }
        static const GLenum bindingNames[5] = {GL_TEXTURE_BINDING_1D, GL_TEXTURE_BINDING_2D,
                                               GL_TEXTURE_BINDING_3D,
                                               GL_TEXTURE_BINDING_RECTANGLE_ARB,
                                               GL_TEXTURE_BINDING_CUBE_MAP};
        bool present[5] = {gl.hasTextureObjects != 0, gl.hasTextureObjects != 0,
                           gl.hasTextureObjects && glVersion(job) >= gl1_2,
                           gl.hasTextureObjects && gl.hasTextureRectangle,
                           gl.hasTextureObjects && gl.hasCubeMap};
        for (int b = 0; b < 5; b++)
            job->textureBindings[b] = present[b] ? uint32_t(readInteger(job, bindingNames[b])) : 0;
        copyCapability(job, GL_TEXTURE_1D);
        copyCapability(job, GL_TEXTURE_2D);
        if (glVersion(job) >= gl1_2)
            copyCapability(job, GL_TEXTURE_3D);
        if (gl.hasCubeMap)
            copyCapability(job, GL_TEXTURE_CUBE_MAP);
        for (GLenum gen : {GL_TEXTURE_GEN_S, GL_TEXTURE_GEN_T, GL_TEXTURE_GEN_R, GL_TEXTURE_GEN_Q})
            copyCapability(job, gen);
        copyTextureEnvironment(job);
        // The share group's images, for a context without a share list (an
        // asynchronous snapshot's job reads a forwarding Head's). They bind
        // textures on the source and the target: both get the unit's own
        // bindings back below, a binding of none included.
        if (job->context && !job->context->shareListId && !job->texturesLater) {
            if (!glcopyTextureImages(job, job->context))
                return msgOutOfMemory(__FILE__, __LINE__);
            for (int b = 0; b < 5; b++) {
                if (!present[b])
                    continue;
                glcopyBindSourceTexture(job->sourceWriter, job->head, job->sourceTag,
                                        glxTextureTargets[b], job->textureBindings[b]);
                if (!job->textureBindings[b])
                    glcopyAppendWords(&job->targetCommands, opBindTexture,
                                      {glxTextureTargets[b], 0});
            }
        }
        for (int b = 0; b < 5; b++)
            if (present[b] && job->textureBindings[b])
                glcopyAppendWords(&job->targetCommands, opBindTexture,
                                  {glxTextureTargets[b], job->textureBindings[b]});
    }
    if (gl.hasMultitexture) {
        glcopyActiveTexture(job, job->savedActiveTexture);
        glcopyAppendWords(&job->targetCommands, opActiveTexture, {job->savedActiveTexture});
    }
    return NULL;
}

const char *copyMinmaxAndHistogram(GlCopyJob *job)
{
    if (!job->metaScreen->gl.hasImaging || !instanceOf(job))
        return NULL;
    for (GLenum table :
         {GL_COLOR_TABLE, GL_POST_CONVOLUTION_COLOR_TABLE, GL_POST_COLOR_MATRIX_COLOR_TABLE})
        if (!glcopyColorTable(job, table))
            return msgOutOfMemory(__FILE__, __LINE__);
    for (GLenum filter : {GL_CONVOLUTION_1D, GL_CONVOLUTION_2D, GL_SEPARABLE_2D})
        if (!glcopyConvolutionFilter(job, filter))
            return msgOutOfMemory(__FILE__, __LINE__);
    DglInstance *instance = instanceOf(job);
    uint32_t count = 0;
    int32_t sink = 0, format = GL_RGBA, width = 0;
    if (const uint8_t *v =
            dGLGetMinmaxParameteriv(instance, job->sourceTag, GL_MINMAX, GL_MINMAX_SINK, &count))
        memcpy(&sink, v, 4);
    if (const uint8_t *v =
            dGLGetMinmaxParameteriv(instance, job->sourceTag, GL_MINMAX, GL_MINMAX_FORMAT, &count))
        memcpy(&format, v, 4);
    if (sink || format != GL_RGBA) {
        Payload payload;
        payload.word(GL_MINMAX).word(uint32_t(format));
        uint8_t flag = sink != 0;
        payload.raw(&flag, 1).appendTo(&job->targetCommands, opMinmax);
    }
    sink = 0, format = GL_RGBA;
    if (const uint8_t *v = dGLGetHistogramParameteriv(instance, job->sourceTag, GL_HISTOGRAM,
                                                      GL_HISTOGRAM_WIDTH, &count))
        memcpy(&width, v, 4);
    if (const uint8_t *v = dGLGetHistogramParameteriv(instance, job->sourceTag, GL_HISTOGRAM,
                                                      GL_HISTOGRAM_FORMAT, &count))
        memcpy(&format, v, 4);
    if (const uint8_t *v = dGLGetHistogramParameteriv(instance, job->sourceTag, GL_HISTOGRAM,
                                                      GL_HISTOGRAM_SINK, &count))
        memcpy(&sink, v, 4);
    if (width || format != GL_RGBA || sink) {
        Payload payload;
        payload.word(GL_HISTOGRAM).word(uint32_t(width)).word(uint32_t(format));
        uint8_t flag = sink != 0;
        payload.raw(&flag, 1).appendTo(&job->targetCommands, opHistogram);
    }
    return NULL;
}

const char *copyClipPlanes(GlCopyJob *job)
{
    uint32_t planes = featureCount(job->metaScreen->gl.features.clipPlanes, 6 + 26);
    for (uint32_t i = planes; i-- > 0;) {
        uint32_t count = 0;
        const uint8_t *equation = querySource(job, Query::ClipPlane, GL_CLIP_PLANE0 + i, 0, &count);
        if (!equation) {
            logOutOfMemory(__FILE__, __LINE__);
            continue;
        }
        static const uint8_t zeros[32] = {};
        if (memcmp(equation, zeros, 32) == 0)
            continue;
        Payload()
            .raw(equation, 32)
            .word(GL_CLIP_PLANE0 + i)
            .appendTo(&job->targetCommands, opClipPlane);
    }
    return NULL;
}

const char *copySampleCoverage(GlCopyJob *job)
{
    if (glVersion(job) < gl1_3 || !instanceOf(job))
        return NULL;
    uint32_t count = 0;
    float value = 1;
    if (const uint8_t *v =
            dGLGetFloatv(instanceOf(job), job->sourceTag, GL_SAMPLE_COVERAGE_VALUE, &count))
        memcpy(&value, v, 4);
    bool invert = readInteger(job, GL_SAMPLE_COVERAGE_INVERT) != 0;
    if (value != 1.0f || invert) {
        uint8_t flag = invert;
        Payload().real(value).raw(&flag, 1).appendTo(&job->targetCommands, opSampleCoverage);
    }
    return NULL;
}

const char *copyDrawBuffer(GlCopyJob *job)
{
    bool doubleBuffered =
        job->context && job->context->config && job->context->config->glDoubleBuffer;
    glcopyAppendWords(&job->targetCommands, opDrawBuffer,
                      {uint32_t(doubleBuffered ? GL_BACK : GL_FRONT)});
    glcopyAppendWords(&job->targetCommands, opClear,
                      {GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT |
                       GL_ACCUM_BUFFER_BIT});
    int32_t buffer = readInteger(job, GL_DRAW_BUFFER);
    if (buffer != GL_NONE)
        glcopyAppendWords(&job->targetCommands, opDrawBuffer, {uint32_t(buffer)});
    if (glVersion(job) < gl2_0)
        return NULL;
    uint32_t n = featureCount(job->metaScreen->gl.features.drawBuffers, 16);
    if (n == 0)
        return NULL;
    uint32_t buffers[16];
    for (uint32_t i = n; i-- > 0;) {
        uint32_t value = uint32_t(readInteger(job, GL_DRAW_BUFFER0 + i));
        buffers[i] = value == GL_FRONT ? GL_FRONT_LEFT : value == GL_BACK ? GL_BACK_LEFT : value;
    }
    Payload().word(n).raw(buffers, 4 * n).appendTo(&job->targetCommands, opDrawBuffers);
    return NULL;
}

const char *copyCapabilities(GlCopyJob *job)
{
    const GlxScreenGl &gl = job->metaScreen->gl;
    uint32_t lights = featureCount(gl.features.lights, 8);
    uint32_t planes = featureCount(gl.features.clipPlanes, 32);
    logStep("Copying GL capabilities (%u light sources, %u clip planes) ...", lights, planes);
    for (GLenum cap : {GL_ALPHA_TEST, GL_AUTO_NORMAL, GL_BLEND})
        copyCapability(job, cap);
    for (uint32_t i = planes; i-- > 0;)
        copyCapability(job, GL_CLIP_PLANE0 + i);
    for (GLenum cap : {GL_COLOR_MATERIAL, GL_CULL_FACE, GL_DEPTH_TEST, GL_DITHER, GL_FOG})
        copyCapability(job, cap);
    for (uint32_t i = lights; i-- > 0;)
        copyCapability(job, GL_LIGHT0 + i);
    for (GLenum cap : {GL_LIGHTING, GL_LINE_SMOOTH, GL_LINE_STIPPLE})
        copyCapability(job, cap);
    for (GLenum cap = GL_MAP1_COLOR_4; cap <= GL_MAP1_VERTEX_4; cap++)
        copyCapability(job, cap);
    for (GLenum cap = GL_MAP2_COLOR_4; cap <= GL_MAP2_VERTEX_4; cap++)
        copyCapability(job, cap);
    for (GLenum cap : {GL_NORMALIZE, GL_POINT_SMOOTH, GL_POLYGON_SMOOTH, GL_POLYGON_STIPPLE,
                       GL_SCISSOR_TEST, GL_STENCIL_TEST})
        copyCapability(job, cap);
    uint32_t version = glVersion(job);
    if (version >= gl1_1)
        for (GLenum cap : {GL_POLYGON_OFFSET_FILL, GL_POLYGON_OFFSET_LINE, GL_POLYGON_OFFSET_POINT,
                           GL_INDEX_LOGIC_OP, GL_COLOR_LOGIC_OP})
            copyCapability(job, cap);
    if (version >= gl1_2)
        copyCapability(job, GL_RESCALE_NORMAL);
    if (version >= gl1_3)
        for (GLenum cap : {GL_SAMPLE_ALPHA_TO_COVERAGE, GL_SAMPLE_ALPHA_TO_ONE, GL_SAMPLE_COVERAGE,
                           GL_MULTISAMPLE})
            copyCapability(job, cap);
    if (version >= gl1_4)
        copyCapability(job, GL_COLOR_SUM);
    if (version >= gl2_0)
        for (GLenum cap :
             {GL_VERTEX_PROGRAM_POINT_SIZE, GL_VERTEX_PROGRAM_TWO_SIDE, GL_POINT_SPRITE})
            copyCapability(job, cap);
    if (gl.hasImaging)
        for (GLenum cap :
             {GL_POST_COLOR_MATRIX_COLOR_TABLE, GL_POST_CONVOLUTION_COLOR_TABLE, GL_SEPARABLE_2D,
              GL_MINMAX, GL_HISTOGRAM, GL_COLOR_TABLE, GL_CONVOLUTION_1D, GL_CONVOLUTION_2D})
            copyCapability(job, cap);
    if (gl.hasVertexProgram)
        copyCapability(job, GL_VERTEX_PROGRAM_ARB);
    return NULL;
}

constexpr Part I(uint32_t pname)
{
    return Part{pname, Read::Integers};
}
constexpr Part F(uint32_t pname)
{
    return Part{pname, Read::Floats};
}
constexpr Part D(uint32_t pname)
{
    return Part{pname, Read::Doubles};
}
constexpr Part B(uint32_t pname)
{
    return Part{pname, Read::Booleans};
}

// A value item compared with its defaults.
constexpr StateItem value(uint16_t opcode, Part part, std::initializer_list<double> defaults,
                          HeadWord head = noHead, uint8_t condition = anyMode, uint16_t since = 0,
                          uint8_t writeCount = 0)
{
    StateItem item{opcode, head,       condition, since, {part, {}, {}}, uint8_t(defaults.size()),
                   {},     writeCount, NULL};
    uint32_t i = 0;
    for (double d : defaults)
        item.defaults[i++] = d;
    return item;
}

// An item written whatever it holds, its parts read in order.
constexpr StateItem always(uint16_t opcode, Part first, Part second = {}, Part third = {},
                           uint16_t since = 0)
{
    return StateItem{opcode, noHead, anyMode, since, {first, second, third}, 0, {}, 0, NULL};
}

constexpr StateItem step(Special *special)
{
    return StateItem{0, noHead, anyMode, 0, {}, 0, {}, 0, special};
}

constexpr double allOnes = -1;

// The order of the commands is the order a context needs them in: current
// values, clear values, per-fragment state, evaluators, fog, hints,
// lighting, rasterisation, pixels, textures, transformation, buffers and
// last the capabilities.
const StateItem stateItems[] = {
    value(opColor4dv, D(GL_CURRENT_COLOR), {1, 1, 1, 1}, noHead, rgbaOnly),
    value(opSecondaryColor3dv, D(GL_CURRENT_SECONDARY_COLOR), {0, 0, 0, 0}, noHead, rgbaOnly, gl1_3,
          3),
    value(opIndexdv, D(GL_CURRENT_INDEX), {1}, noHead, indexOnly),
    value(opNormal3dv, D(GL_CURRENT_NORMAL), {0, 0, 1}),
    value(opRasterPos4dv, D(GL_CURRENT_RASTER_POSITION), {0, 0, 0, 1}),
    value(opEdgeFlagv, B(GL_EDGE_FLAG), {1}),
    value(opClearAccum, F(GL_ACCUM_CLEAR_VALUE), {0, 0, 0, 0}),
    value(opClearColor, F(GL_COLOR_CLEAR_VALUE), {0, 0, 0, 0}, noHead, rgbaOnly),
    value(opClearIndex, F(GL_INDEX_CLEAR_VALUE), {0}, noHead, indexOnly),
    always(opAlphaFunc, I(GL_ALPHA_TEST_FUNC), F(GL_ALPHA_TEST_REF)),
    always(opBlendFunc, I(GL_BLEND_SRC), I(GL_BLEND_DST)),
    value(opBlendColor, F(GL_BLEND_COLOR), {0, 0, 0, 0}, noHead, imagingOnly),
    value(opLogicOp, I(GL_LOGIC_OP_MODE), {GL_COPY}),
    value(opColorMask, B(GL_COLOR_WRITEMASK), {1, 1, 1, 1}, noHead, rgbaOnly),
    value(opIndexMask, I(GL_INDEX_WRITEMASK), {allOnes}, noHead, indexOnly),
    value(opDepthFunc, I(GL_DEPTH_FUNC), {GL_LESS}),
    value(opClearDepth, D(GL_DEPTH_CLEAR_VALUE), {1}),
    value(opDepthMask, B(GL_DEPTH_WRITEMASK), {1}),
    step(copyEvaluatorGrids),
    value(opFogiv, I(GL_FOG_MODE), {GL_EXP}, pnameHead),
    value(opFogfv, F(GL_FOG_DENSITY), {1}, pnameHead),
    value(opFogfv, F(GL_FOG_START), {0}, pnameHead),
    value(opFogfv, F(GL_FOG_END), {1}, pnameHead),
    value(opFogfv, F(GL_FOG_COLOR), {0, 0, 0, 0}, pnameHead, rgbaOnly),
    value(opFogiv, I(GL_FOG_INDEX), {0}, pnameHead, indexOnly),
    value(opFogiv, I(GL_FOG_COORDINATE_SOURCE), {GL_FRAGMENT_DEPTH}, pnameHead, anyMode, gl1_4),
    value(opHint, I(GL_FOG_HINT), {GL_DONT_CARE}, pnameHead),
    value(opHint, I(GL_LINE_SMOOTH_HINT), {GL_DONT_CARE}, pnameHead),
    value(opHint, I(GL_PERSPECTIVE_CORRECTION_HINT), {GL_DONT_CARE}, pnameHead),
    value(opHint, I(GL_POINT_SMOOTH_HINT), {GL_DONT_CARE}, pnameHead),
    value(opHint, I(GL_POLYGON_SMOOTH_HINT), {GL_DONT_CARE}, pnameHead),
    value(opHint, I(GL_TEXTURE_COMPRESSION_HINT), {GL_DONT_CARE}, pnameHead, anyMode, gl1_3),
    value(opHint, I(GL_GENERATE_MIPMAP_HINT), {GL_DONT_CARE}, pnameHead, anyMode, gl1_4),
    value(opHint, I(GL_FRAGMENT_SHADER_DERIVATIVE_HINT), {GL_DONT_CARE}, pnameHead, anyMode, gl2_0),
    value(opShadeModel, I(GL_SHADE_MODEL), {GL_SMOOTH}),
    always(opColorMaterial, I(GL_COLOR_MATERIAL_FACE), I(GL_COLOR_MATERIAL_PARAMETER)),
    value(opLightModelfv, F(GL_LIGHT_MODEL_AMBIENT), {0.2, 0.2, 0.2, 1}, pnameHead),
    value(opLightModelfv, F(GL_LIGHT_MODEL_LOCAL_VIEWER), {0}, pnameHead),
    value(opLightModelfv, F(GL_LIGHT_MODEL_TWO_SIDE), {0}, pnameHead),
    value(opLightModelfv, F(GL_LIGHT_MODEL_COLOR_CONTROL), {GL_SINGLE_COLOR}, pnameHead, anyMode,
          gl1_2),
    step(copyLights),
    step(copyMaterials),
    step(copyLineStipple),
    value(opLineWidth, F(GL_LINE_WIDTH), {1}),
    value(opListBase, I(GL_LIST_BASE), {0}),
    always(opPixelZoom, F(GL_ZOOM_X), F(GL_ZOOM_Y)),
    step(copyReadBuffer),
    step(copyPixelMaps),
    value(opPointSize, F(GL_POINT_SIZE), {1}),
    value(opPointParameterfv, F(GL_POINT_SIZE_MIN), {0}, pnameHead, anyMode, gl1_4),
    value(opPointParameterfv, F(GL_POINT_SIZE_MAX), {1}, pnameHead, anyMode, gl1_4),
    value(opPointParameterfv, F(GL_POINT_FADE_THRESHOLD_SIZE), {1}, pnameHead, anyMode, gl1_4),
    value(opPointParameterfv, F(GL_POINT_DISTANCE_ATTENUATION), {1, 1, 1}, pnameHead, anyMode,
          gl1_4),
    value(opPointParameteriv, I(GL_POINT_SPRITE_COORD_ORIGIN), {GL_UPPER_LEFT}, pnameHead, anyMode,
          gl2_0),
    value(opCullFace, I(GL_CULL_FACE_MODE), {GL_BACK}),
    value(opFrontFace, I(GL_FRONT_FACE), {GL_CCW}),
    step(copyPolygonMode),
    always(opPolygonOffset, F(GL_POLYGON_OFFSET_FACTOR), F(GL_POLYGON_OFFSET_UNITS), {}, gl1_1),
    step(copyPolygonStipple),
    always(opScissor, I(GL_SCISSOR_BOX)),
    value(opClearStencil, I(GL_STENCIL_CLEAR_VALUE), {0}),
    always(opStencilFunc, I(GL_STENCIL_FUNC), I(GL_STENCIL_REF), I(GL_STENCIL_VALUE_MASK)),
    always(opStencilOp, I(GL_STENCIL_FAIL), I(GL_STENCIL_PASS_DEPTH_FAIL),
           I(GL_STENCIL_PASS_DEPTH_PASS)),
    value(opStencilMask, I(GL_STENCIL_WRITEMASK), {allOnes}),
    step(copyTextureUnits),
    value(opTexCoord4dv, D(GL_CURRENT_TEXTURE_COORDS), {0, 0, 0, 1}),
    step(copyMinmaxAndHistogram),
    value(opPixelTransferf, F(GL_MAP_COLOR), {0}, pnameHead),
    value(opPixelTransferf, F(GL_MAP_STENCIL), {0}, pnameHead),
    value(opPixelTransferf, F(GL_INDEX_SHIFT), {0}, pnameHead),
    value(opPixelTransferf, F(GL_INDEX_OFFSET), {0}, pnameHead),
    value(opPixelTransferf, F(GL_RED_SCALE), {1}, pnameHead),
    value(opPixelTransferf, F(GL_GREEN_SCALE), {1}, pnameHead),
    value(opPixelTransferf, F(GL_BLUE_SCALE), {1}, pnameHead),
    value(opPixelTransferf, F(GL_ALPHA_SCALE), {1}, pnameHead),
    value(opPixelTransferf, F(GL_DEPTH_SCALE), {1}, pnameHead),
    value(opPixelTransferf, F(GL_RED_BIAS), {0}, pnameHead),
    value(opPixelTransferf, F(GL_GREEN_BIAS), {0}, pnameHead),
    value(opPixelTransferf, F(GL_BLUE_BIAS), {0}, pnameHead),
    value(opPixelTransferf, F(GL_ALPHA_BIAS), {0}, pnameHead),
    value(opPixelTransferf, F(GL_DEPTH_BIAS), {0}, pnameHead),
    value(opPixelTransferf, F(GL_POST_COLOR_MATRIX_RED_SCALE), {1}, pnameHead, imagingOnly),
    value(opPixelTransferf, F(GL_POST_COLOR_MATRIX_GREEN_SCALE), {1}, pnameHead, imagingOnly),
    value(opPixelTransferf, F(GL_POST_COLOR_MATRIX_BLUE_SCALE), {1}, pnameHead, imagingOnly),
    value(opPixelTransferf, F(GL_POST_COLOR_MATRIX_ALPHA_SCALE), {1}, pnameHead, imagingOnly),
    value(opPixelTransferf, F(GL_POST_COLOR_MATRIX_RED_BIAS), {0}, pnameHead, imagingOnly),
    value(opPixelTransferf, F(GL_POST_COLOR_MATRIX_GREEN_BIAS), {0}, pnameHead, imagingOnly),
    value(opPixelTransferf, F(GL_POST_COLOR_MATRIX_BLUE_BIAS), {0}, pnameHead, imagingOnly),
    value(opPixelTransferf, F(GL_POST_COLOR_MATRIX_ALPHA_BIAS), {0}, pnameHead, imagingOnly),
    value(opPixelTransferf, F(GL_POST_CONVOLUTION_RED_SCALE), {1}, pnameHead, imagingOnly),
    value(opPixelTransferf, F(GL_POST_CONVOLUTION_GREEN_SCALE), {1}, pnameHead, imagingOnly),
    value(opPixelTransferf, F(GL_POST_CONVOLUTION_BLUE_SCALE), {1}, pnameHead, imagingOnly),
    value(opPixelTransferf, F(GL_POST_CONVOLUTION_ALPHA_SCALE), {1}, pnameHead, imagingOnly),
    value(opPixelTransferf, F(GL_POST_CONVOLUTION_RED_BIAS), {0}, pnameHead, imagingOnly),
    value(opPixelTransferf, F(GL_POST_CONVOLUTION_GREEN_BIAS), {0}, pnameHead, imagingOnly),
    value(opPixelTransferf, F(GL_POST_CONVOLUTION_BLUE_BIAS), {0}, pnameHead, imagingOnly),
    value(opPixelTransferf, F(GL_POST_CONVOLUTION_ALPHA_BIAS), {0}, pnameHead, imagingOnly),
    step(copyClipPlanes),
    value(opMatrixMode, I(GL_MATRIX_MODE), {GL_MODELVIEW}),
    value(opDepthRange, D(GL_DEPTH_RANGE), {0, 1}),
    always(opViewport, I(GL_VIEWPORT)),
    step(copySampleCoverage),
    step(copyDrawBuffer),
    step(copyCapabilities),
};

// ---- Pixel store, evaluators, matrices ----

// The pixel store values that differ from GL's initial ones. They are
// written after the render commands, whose image commands carry unpack
// modes of their own that the library keeps.
std::vector<std::pair<GLenum, int32_t>> readPixelStore(GlCopyJob *job)
{
    logStep("Copying GL pixel store and evaluator ...");
    struct Store {
        GLenum pname;
        int32_t initial;
    };
    static const Store stores[] = {
        {GL_PACK_SWAP_BYTES, 0},   {GL_PACK_LSB_FIRST, 0},     {GL_PACK_ROW_LENGTH, 0},
        {GL_PACK_IMAGE_HEIGHT, 0}, {GL_PACK_SKIP_ROWS, 0},     {GL_PACK_SKIP_PIXELS, 0},
        {GL_PACK_SKIP_IMAGES, 0},  {GL_PACK_ALIGNMENT, 4},     {GL_UNPACK_SWAP_BYTES, 0},
        {GL_UNPACK_LSB_FIRST, 0},  {GL_UNPACK_ROW_LENGTH, 0},  {GL_UNPACK_IMAGE_HEIGHT, 0},
        {GL_UNPACK_SKIP_ROWS, 0},  {GL_UNPACK_SKIP_PIXELS, 0}, {GL_UNPACK_SKIP_IMAGES, 0},
        {GL_UNPACK_ALIGNMENT, 4},
    };
    std::vector<std::pair<GLenum, int32_t>> differing;
    for (const Store &store : stores) {
        int32_t held = readInteger(job, store.pname);
        if (held != store.initial)
            differing.emplace_back(store.pname, held);
    }
    return differing;
}

// Components of one control point of an evaluator target.
uint32_t mapComponents(GLenum target)
{
    switch (target) {
    case GL_MAP1_INDEX:
    case GL_MAP2_INDEX:
    case GL_MAP1_TEXTURE_COORD_1:
    case GL_MAP2_TEXTURE_COORD_1: return 1;
    case GL_MAP1_TEXTURE_COORD_2:
    case GL_MAP2_TEXTURE_COORD_2: return 2;
    case GL_MAP1_VERTEX_3:
    case GL_MAP2_VERTEX_3:
    case GL_MAP1_NORMAL:
    case GL_MAP2_NORMAL:
    case GL_MAP1_TEXTURE_COORD_3:
    case GL_MAP2_TEXTURE_COORD_3: return 3;
    default: return 4;
    }
}

// The highest order GL lets a map have is far below this; an order above it
// is no map the library holds.
constexpr int32_t mapOrderLimit = 1024;

const char *copyEvaluatorMap(GlCopyJob *job, GLenum target, bool twoDimensional)
{
    uint32_t count = 0;
    double domain[4] = {0, 1, 0, 1};
    const uint8_t *v = querySource(job, Query::Mapdv, target, GL_DOMAIN, &count);
    if (!v)
        return missing(job);
    memcpy(domain, v, 8 * (count < 4 ? count : 4));
    int32_t order[2] = {1, 1};
    v = querySource(job, Query::Mapiv, target, GL_ORDER, &count);
    if (!v)
        return missing(job);
    memcpy(order, v, 4 * (count < 2 ? count : 2));
    uint32_t orders = twoDimensional ? 2 : 1;
    for (uint32_t i = 0; i < orders; i++)
        if (order[i] < 1 || order[i] > mapOrderLimit) {
            logStep("Evaluator map 0x%x of order %d left out", target, order[i]);
            return NULL;
        }
    uint64_t expected =
        uint64_t(order[0]) * (twoDimensional ? uint32_t(order[1]) : 1) * mapComponents(target);
    v = querySource(job, Query::Mapdv, target, GL_COEFF, &count);
    if (!v)
        return missing(job);
    if (count != expected) {
        logStep("Evaluator map 0x%x has %u coefficients, not %llu: left out", target, count,
                (unsigned long long)expected);
        return NULL;
    }
    Payload payload;
    payload.real64(domain[0]).real64(domain[1]);
    if (twoDimensional)
        payload.real64(domain[2]).real64(domain[3]);
    payload.word(target).word(uint32_t(order[0]));
    if (twoDimensional)
        payload.word(uint32_t(order[1]));
    payload.raw(v, 8 * size_t(count));
    payload.appendTo(&job->targetCommands, twoDimensional ? opMap2d : opMap1d);
    return NULL;
}

const char *copyEvaluatorMaps(GlCopyJob *job)
{
    for (GLenum target = GL_MAP1_COLOR_4; target <= GL_MAP1_VERTEX_4; target++)
        if (const char *message = copyEvaluatorMap(job, target, false))
            return message;
    static const GLenum maps2[] = {GL_MAP2_VERTEX_3,        GL_MAP2_VERTEX_4,
                                   GL_MAP2_INDEX,           GL_MAP2_COLOR_4,
                                   GL_MAP2_NORMAL,          GL_MAP2_TEXTURE_COORD_1,
                                   GL_MAP2_TEXTURE_COORD_2, GL_MAP2_TEXTURE_COORD_3,
                                   GL_MAP2_TEXTURE_COORD_4};
    for (GLenum target : maps2)
        if (const char *message = copyEvaluatorMap(job, target, true))
            return message;
    return NULL;
}

// GL's own stacks are 32 deep at least and rarely much more; a depth
// beyond this is no stack the library holds.
constexpr uint32_t stackDepthLimit = 1024;

const char *copyMatrices(GlCopyJob *job)
{
    logStep("Copying GL matrices ...");
    struct Stack {
        GLenum mode;
        GLenum pname;
        uint32_t depth;
    } stacks[3] = {
        {GL_MODELVIEW, GL_MODELVIEW_MATRIX, job->modelviewStackDepth},
        {GL_PROJECTION, GL_PROJECTION_MATRIX, job->projectionStackDepth},
        {GL_TEXTURE, GL_TEXTURE_MATRIX, job->textureStackDepth},
    };
    // The current mode comes last, so that the target ends in it.
    if (job->matrixMode == GL_MODELVIEW)
        std::swap(stacks[0], stacks[2]);
    else if (job->matrixMode == GL_PROJECTION)
        std::swap(stacks[1], stacks[2]);
    for (Stack &stack : stacks) {
        if (stack.depth == 0 || stack.depth > stackDepthLimit) {
            logStep("GL matrix stack 0x%x of depth %u left out", stack.mode, stack.depth);
            continue;
        }
        std::vector<double> matrices; // bottom first
        for (uint32_t level = 1; level <= stack.depth; level++) {
            uint32_t count = 0;
            const uint8_t *top = querySource(job, Query::Doubles, stack.pname, 0, &count);
            if (!top || count != 16)
                return top || job->sourceFault ? missing(job) : msgOutOfMemory(__FILE__, __LINE__);
            const auto *values = reinterpret_cast<const double *>(top);
            double matrix[16];
            memcpy(matrix, values, sizeof matrix);
            matrices.insert(matrices.begin(), matrix, matrix + 16);
            if (level < stack.depth) {
                glcopyAppendWords(&job->restoreCommands, opMatrixMode, {stack.mode});
                glxAppendCommand(&job->restoreCommands, opPopMatrix, NULL, 0);
                runOnSource(job, &job->restoreCommands);
            }
        }
        for (GlxCommandBuffer *buffer : {&job->restoreCommands, &job->targetCommands}) {
            glcopyAppendWords(buffer, opMatrixMode, {stack.mode});
            for (uint32_t level = 0; level < stack.depth; level++) {
                if (level)
                    glxAppendCommand(buffer, opPushMatrix, NULL, 0);
                glxAppendCommand(buffer, opLoadMatrixd, &matrices[16 * size_t(level)], 128);
            }
        }
    }
    // A mode outside the three (GL_COLOR) is not among the stacks.
    if (job->matrixMode != stacks[2].mode)
        for (GlxCommandBuffer *buffer : {&job->restoreCommands, &job->targetCommands})
            glcopyAppendWords(buffer, opMatrixMode, {job->matrixMode});
    return NULL;
}

} // namespace

// ---- Shared helpers ----

void glcopyFlushSource(GlCopyJob *job)
{
    if (job->head->dglInstance)
        dGLFlush(job->head->dglInstance, job->sourceTag);
    else
        glxiWriteRequest4(job->sourceWriter, singleFlush, job->sourceTag);
}

void glcopyActiveTexture(GlCopyJob *job, uint32_t unit)
{
    DglInstance *instance = job->head->dglInstance;
    if (!instance) {
        GlxCommandBuffer one{};
        glcopyAppendWords(&one, opActiveTexture, {unit});
        glxSendCommandBuffer(&one, job->client, job->head, NULL, job->sourceTag);
        glxFreeCommandBuffer(&one);
        return;
    }
    dGLEnter(instance, job->sourceTag);
    if (instance->entryPoints.glActiveTexture)
        instance->entryPoints.glActiveTexture(unit);
}

void glcopyQuerySetUp(GlCopyJob *job)
{
    job->renderMode = uint32_t(readInteger(job, GL_RENDER_MODE));
    job->rgbaMode = uint32_t(readInteger(job, GL_RGBA_MODE));
    job->matrixMode = uint32_t(readInteger(job, GL_MATRIX_MODE));
    job->attribStackDepth = uint32_t(readInteger(job, GL_ATTRIB_STACK_DEPTH));
    job->modelviewStackDepth = uint32_t(readInteger(job, GL_MODELVIEW_STACK_DEPTH));
    job->projectionStackDepth = uint32_t(readInteger(job, GL_PROJECTION_STACK_DEPTH));
    job->textureStackDepth = uint32_t(readInteger(job, GL_TEXTURE_STACK_DEPTH));
    job->nameStackDepth = uint32_t(readInteger(job, GL_NAME_STACK_DEPTH));
}

const char *glcopyContextState(GlCopyJob *job)
{
    logStep("Copying GL attrib stack (depth %u) ...", job->attribStackDepth);
    for (const StateItem &item : stateItems) {
        if (item.special) {
            if (const char *message = item.special(job))
                return message;
        } else if (conditionHolds(job, item)) {
            copyItem(job, item);
        }
        if (job->sourceFault)
            return job->sourceFault;
    }
    std::vector<std::pair<GLenum, int32_t>> pixelStore = readPixelStore(job);
    if (job->sourceFault)
        return job->sourceFault;
    if (const char *message = copyEvaluatorMaps(job))
        return message;
    if (const char *message = copyMatrices(job))
        return message;
    logStep("Flush and sync GL ...");
    glcopyFlushSource(job);
    if (!instanceOf(job))
        if (const char *message = xproxySyncLink(job->sourceLink))
            return message;
    runOnSource(job, &job->restoreCommands);
    glxiSendCommandBuffer(&job->targetCommands, job->targetWriter, job->targetTag);
    glxFreeCommandBuffer(&job->targetCommands);
    // Pixel store is client state in GLX: it travels as single requests.
    for (const auto &[pname, held] : pixelStore)
        if (!glxiWriteRequest12(job->targetWriter, singlePixelStorei, job->targetTag, pname,
                                uint32_t(held)))
            return msgOutOfMemory(__FILE__, __LINE__);
    return NULL;
}

void glcopyAppendWords(GlxCommandBuffer *buffer, uint16_t opcode,
                       std::initializer_list<uint32_t> words)
{
    uint64_t bytes = 4 * uint64_t(words.size());
    const GlxRenderRow *row = glxRenderRow(opcode);
    if (row && (row->part == glxPartNone ? bytes != row->fixed : bytes < row->fixed)) {
        logProblem("UNE", __FILE__, __LINE__);
        return;
    }
    Payload payload;
    for (uint32_t word : words)
        payload.word(word);
    payload.appendTo(buffer, opcode);
}
