// Xext/glx/glcopy/glcopyprograms.cpp - shaders, programs and vertex programs of a
// share group on the state copy's target.
//
// Shaders and programs are rebuilt from their shadows as the client made
// them: created under the client's names, given their sources, compiled,
// attached and linked. A program links from the shaders of the client's
// last link, which the shadow keeps: the common client detaches and deletes
// them once linked, and a program linked from nothing would draw nothing.
// Every linked program then gets the values of its uniforms and the current
// values of its attributes, read from the library of a Head that renders GL
// inside the proxy (only there do the shadows exist); its attributes are
// bound where the source's link placed them before it links. Uniform
// locations are the source's: the target compiles the same sources, and
// its library places the variables alike.
//
// Each uniform type is written with the code of its own shape, so that a
// mat2x3 goes as six values per element and not as a mat2. An attribute
// holds one location per matrix column and per array element, each with
// four current values; the copy reads exactly those locations and writes
// each with its own command.
#include "Xext/glx/glcopy/glcopy.h"

#include <cstring>
#include <string>
#include <vector>

#include "Proxy/road/displaylink.h"
#include "Proxy/road/wire.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/byteswap.h"
#include "Xext/glx/direct/directqueries.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/render.h"
#include "Xext/glx/shadows.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/gldatatype.h"

namespace {

constexpr uint8_t minorVendorPrivate = 16;

// The proxy's own vendor codes the copy writes.
enum : uint32_t {
    vendorCreateShader = 90000,
    vendorShaderSource = 90001,
    vendorCompileShader = 90002,
    vendorLinkProgram = 90004,
    vendorCreateProgram = 90006,
    vendorAttachShader = 90009,
    vendorUseProgram = 90010,
    vendorUniform1fv = 90018,
    vendorUniform1iv = 90022,
    vendorUniform4iv = 90025,
    vendorDeleteShader = 90030,
    vendorDetachShader = 90031,
    vendorUniformMatrix2fv = 90052,
    vendorUniformMatrix3fv = 90053,
    vendorUniformMatrix4fv = 90054,
    vendorUniformMatrix2x3fv = 90067,
    vendorUniformMatrix3x2fv = 90068,
    vendorUniformMatrix2x4fv = 90069,
    vendorUniformMatrix4x2fv = 90070,
    vendorUniformMatrix3x4fv = 90071,
    vendorUniformMatrix4x3fv = 90072,
};

// Render opcodes.
enum : uint16_t {
    opBindAttribLocation = 265,
    opBindProgramARB = 4180,
    opVertexAttrib1fvARB = 4193,
    opProgramStringARB = 4217,
};

// GL's longest names are far shorter; the library cuts a longer one.
constexpr GLsizei variableNameRoom = 8192;

DglInstance *instanceOf(const GlCopyJob *job)
{
    return job->head->dglInstance;
}

// A GLXVendorPrivate of the code to the target under targetTag: words in
// the proxy's byte order (converted for a writer of the other), then bytes
// as they are (source text), padded to 4.
bool writeVendor(GlCopyJob *job, uint32_t code, const std::vector<uint32_t> &words,
                 const void *bytes = nullptr, uint32_t byteCount = 0)
{
    uint64_t length = 12 + 4 * uint64_t(words.size()) + ((uint64_t(byteCount) + 3) & ~3ull);
    if (length > UINT32_MAX)
        return false;
    uint8_t *request = glxiReserve(job->targetWriter, minorVendorPrivate, uint32_t(length));
    if (!request)
        return false;
    wirePut32(request + 4, code);
    wirePut32(request + 8, job->targetTag);
    for (size_t i = 0; i < words.size(); i++)
        wirePut32(request + 12 + 4 * i, words[i]);
    if (byteCount)
        memcpy(request + 12 + 4 * words.size(), bytes, byteCount);
    if (job->targetWriter->swapped)
        swapByLayout("I", request + 4, request + 12 + 4 * words.size());
    return true;
}

// One render command sent at once under targetTag, before whatever
// targetCommands still holds.
void sendCommand(GlCopyJob *job, uint16_t opcode, const std::vector<uint8_t> &parameters)
{
    GlxCommandBuffer buffer{};
    glxAppendCommand(&buffer, opcode, parameters.data(), uint32_t(parameters.size()));
    glxiSendCommandBuffer(&buffer, job->targetWriter, job->targetTag);
    glxFreeCommandBuffer(&buffer);
}

void putWord(std::vector<uint8_t> *bytes, uint32_t value)
{
    uint8_t raw[4];
    memcpy(raw, &value, 4);
    bytes->insert(bytes->end(), raw, raw + 4);
}

void padTo4(std::vector<uint8_t> *bytes)
{
    bytes->resize((bytes->size() + 3) & ~size_t(3), 0);
}

// The source's library, its tag current, for the reads no executor wraps.
const DglEntryPoints &currentLibrary(GlCopyJob *job)
{
    DglInstance *instance = instanceOf(job);
    return dGLEnter(instance, job->sourceTag);
}

// ---- Uniforms ----

struct UniformShape {
    GLenum type;
    uint32_t code;
    uint32_t components; // values per element
    bool integer;        // read with glGetUniformiv
    bool matrix;         // written with a transpose word
};

constexpr UniformShape uniformShapes[] = {
    {GL_FLOAT, vendorUniform1fv, 1, false, false},
    {GL_FLOAT_VEC2, vendorUniform1fv + 1, 2, false, false},
    {GL_FLOAT_VEC3, vendorUniform1fv + 2, 3, false, false},
    {GL_FLOAT_VEC4, vendorUniform1fv + 3, 4, false, false},
    {GL_INT, vendorUniform1iv, 1, true, false},
    {GL_BOOL, vendorUniform1iv, 1, true, false},
    {GL_SAMPLER_1D, vendorUniform1iv, 1, true, false},
    {GL_SAMPLER_2D, vendorUniform1iv, 1, true, false},
    {GL_SAMPLER_3D, vendorUniform1iv, 1, true, false},
    {GL_SAMPLER_CUBE, vendorUniform1iv, 1, true, false},
    {GL_SAMPLER_1D_SHADOW, vendorUniform1iv, 1, true, false},
    {GL_SAMPLER_2D_SHADOW, vendorUniform1iv, 1, true, false},
    {GL_SAMPLER_2D_RECT_ARB, vendorUniform1iv, 1, true, false},
    {GL_INT_VEC2, vendorUniform1iv + 1, 2, true, false},
    {GL_BOOL_VEC2, vendorUniform1iv + 1, 2, true, false},
    {GL_INT_VEC3, vendorUniform1iv + 2, 3, true, false},
    {GL_BOOL_VEC3, vendorUniform1iv + 2, 3, true, false},
    {GL_INT_VEC4, vendorUniform4iv, 4, true, false},
    {GL_BOOL_VEC4, vendorUniform4iv, 4, true, false},
    {GL_FLOAT_MAT2, vendorUniformMatrix2fv, 4, false, true},
    {GL_FLOAT_MAT3, vendorUniformMatrix3fv, 9, false, true},
    {GL_FLOAT_MAT4, vendorUniformMatrix4fv, 16, false, true},
    {GL_FLOAT_MAT2x3, vendorUniformMatrix2x3fv, 6, false, true},
    {GL_FLOAT_MAT3x2, vendorUniformMatrix3x2fv, 6, false, true},
    {GL_FLOAT_MAT2x4, vendorUniformMatrix2x4fv, 8, false, true},
    {GL_FLOAT_MAT4x2, vendorUniformMatrix4x2fv, 8, false, true},
    {GL_FLOAT_MAT3x4, vendorUniformMatrix3x4fv, 12, false, true},
    {GL_FLOAT_MAT4x3, vendorUniformMatrix4x3fv, 12, false, true},
};

// The shape of a type; a type without one is taken as GL_INT (false).
bool uniformShape(GLenum type, UniformShape *shape)
{
    for (const UniformShape &known : uniformShapes)
        if (known.type == type) {
            *shape = known;
            return true;
        }
    *shape = {type, vendorUniform1iv, 1, true, false};
    return false;
}

// Samplers whose value names a texture unit: one past the units would make
// the target's program invalid for drawing.
bool namesUnit(GLenum type)
{
    return type >= GL_SAMPLER_1D && type <= GL_SAMPLER_2D_SHADOW;
}

// The values of every element of a uniform: an array's elements each from
// their own location ("name[i]"), since one read gives one element only.
void readUniform(GlCopyJob *job, GLuint program, const std::string &name, GLint location,
                 GLint size, const UniformShape &shape, std::vector<uint32_t> *values)
{
    std::string base = name;
    if (base.size() > 3 && base.compare(base.size() - 3, 3, "[0]") == 0)
        base.resize(base.size() - 3);
    values->assign(size_t(size) * shape.components, 0);
    for (GLint element = 0; element < size; element++) {
        GLint at = location;
        if (element) {
            std::string elementName = base + "[" + std::to_string(element) + "]";
            at = dGLGetUniformLocation(instanceOf(job), job->sourceTag, program,
                                       elementName.c_str());
            if (at < 0)
                continue; // optimised away: left at 0
        }
        // A mat4 is the most one element holds.
        union {
            GLfloat f[16];
            GLint i[16];
        } one = {};
        const DglEntryPoints &gl = currentLibrary(job);
        if (shape.integer)
            gl.glGetUniformiv(program, at, one.i);
        else
            gl.glGetUniformfv(program, at, one.f);
        memcpy(values->data() + size_t(element) * shape.components, &one, 4 * shape.components);
    }
}

// The program's active uniforms (or attributes), from the last index down,
// each with a location passed to visit(variable, location, size, type);
// the first message visit returns ends the walk and is returned.
template <typename Visit>
const char *eachActiveVariable(GlCopyJob *job, GLuint program, bool uniforms, Visit visit)
{
    DglInstance *instance = instanceOf(job);
    GLint count = dGLGetProgramiv(instance, job->sourceTag, program,
                                  uniforms ? GL_ACTIVE_UNIFORMS : GL_ACTIVE_ATTRIBUTES);
    auto readActive = uniforms ? dGLGetActiveUniform : dGLGetActiveAttrib;
    auto locate = uniforms ? dGLGetUniformLocation : dGLGetAttribLocation;
    for (GLint index = count - 1; index >= 0; index--) {
        uint32_t length = 0;
        GLint size = 0;
        GLenum type = 0;
        const char *read = readActive(instance, job->sourceTag, program, GLuint(index),
                                      variableNameRoom, &length, &size, &type);
        if (!read)
            return msgOutOfMemory(__FILE__, __LINE__);
        std::string variable(read, length);
        GLint location = locate(instance, job->sourceTag, program, variable.c_str());
        if (location == -1)
            continue;
        if (const char *message = visit(variable, location, size, type))
            return message;
    }
    return NULL;
}

const char *copyUniforms(GlCopyJob *job, GlxProgram *program)
{
    GLuint name = program->displayName;
    int32_t units = job->metaScreen->gl.features.textureUnits;
    return eachActiveVariable(
        job, name, true,
        [&](const std::string &variable, GLint location, GLint size, GLenum type) -> const char * {
            if (size < 1)
                return NULL;
            UniformShape shape;
            if (!uniformShape(type, &shape))
                logEmit(logWarningChannel, __FILE__, __LINE__,
                        logFormat("GLX: Unknown uniform variable datatype %s",
                                  gltypeEnumName(type)));
            std::vector<uint32_t> values;
            readUniform(job, name, variable, location, size, shape, &values);
            if (namesUnit(type)) {
                int32_t unit = int32_t(values[0]);
                if (unit < 0 || unit >= units) {
                    logStep("Fixing %s value %d to 0...", gltypeEnumName(type), unit);
                    values[0] = 0;
                }
            }
            bool zero = true;
            for (uint32_t value : values)
                zero = zero && !value;
            if (zero)
                return NULL;
            std::vector<uint32_t> words = {uint32_t(location), uint32_t(size)};
            if (shape.matrix)
                words.push_back(0); // as GL keeps them: column after column
            words.insert(words.end(), values.begin(), values.end());
            if (!writeVendor(job, shape.code, words))
                return msgOutOfMemory(__FILE__, __LINE__);
            return NULL;
        });
}

// ---- Attributes ----

// Locations one element of an attribute takes (its columns) and the
// values each of them holds (its rows); false for a type no VertexAttrib
// command writes.
bool attributeShape(GLenum type, uint32_t *columns, uint32_t *rows)
{
    switch (type) {
    case GL_FLOAT:
        *columns = 1;
        *rows = 1;
        return true;
    case GL_FLOAT_VEC2:
        *columns = 1;
        *rows = 2;
        return true;
    case GL_FLOAT_VEC3:
        *columns = 1;
        *rows = 3;
        return true;
    case GL_FLOAT_VEC4:
        *columns = 1;
        *rows = 4;
        return true;
    case GL_FLOAT_MAT2:
        *columns = 2;
        *rows = 2;
        return true;
    case GL_FLOAT_MAT2x3:
        *columns = 2;
        *rows = 3;
        return true;
    case GL_FLOAT_MAT2x4:
        *columns = 2;
        *rows = 4;
        return true;
    case GL_FLOAT_MAT3:
        *columns = 3;
        *rows = 3;
        return true;
    case GL_FLOAT_MAT3x2:
        *columns = 3;
        *rows = 2;
        return true;
    case GL_FLOAT_MAT3x4:
        *columns = 3;
        *rows = 4;
        return true;
    case GL_FLOAT_MAT4:
        *columns = 4;
        *rows = 4;
        return true;
    case GL_FLOAT_MAT4x2:
        *columns = 4;
        *rows = 2;
        return true;
    case GL_FLOAT_MAT4x3:
        *columns = 4;
        *rows = 3;
        return true;
    }
    return false;
}

// The source's attribute locations bound on the target before its link, so
// that the target's program places them where the client's link left them
// (bound by the client or chosen by the library).
const char *bindAttributes(GlCopyJob *job, const GlxProgram *program)
{
    return eachActiveVariable(job, program->displayName, false,
                              [&](const std::string &variable, GLint location, GLint,
                                  GLenum) -> const char * {
                                  std::vector<uint8_t> binding;
                                  putWord(&binding, program->clientName);
                                  putWord(&binding, uint32_t(location));
                                  binding.insert(binding.end(), variable.begin(), variable.end());
                                  binding.push_back(0);
                                  padTo4(&binding);
                                  sendCommand(job, opBindAttribLocation, binding);
                                  return NULL;
                              });
}

// The current values of the locations the program's attributes take.
const char *copyAttributeValues(GlCopyJob *job, const GlxProgram *program)
{
    GLint locations = 0;
    currentLibrary(job).glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &locations);
    return eachActiveVariable(
        job, program->displayName, false,
        [&](const std::string &, GLint location, GLint size, GLenum type) -> const char * {
            uint32_t columns = 0, rows = 0;
            if (!attributeShape(type, &columns, &rows)) {
                logEmit(logWarningChannel, __FILE__, __LINE__,
                        logFormat("GLX: Unknown datatype %s - please advise",
                                  gltypeEnumName(type)));
                return NULL;
            }
            uint64_t taken = uint64_t(columns) * uint64_t(size < 1 ? 1 : size);
            for (uint64_t k = 0; k < taken; k++) {
                uint64_t at = uint64_t(location) + k;
                // Location 0 is the vertex itself: it has no current value.
                if (at == 0)
                    continue;
                if (at >= uint64_t(locations))
                    break;
                GLfloat current[4] = {0, 0, 0, 1};
                currentLibrary(job).glGetVertexAttribfv(GLuint(at), GL_CURRENT_VERTEX_ATTRIB,
                                                        current);
                std::vector<uint8_t> command;
                putWord(&command, uint32_t(at));
                for (uint32_t r = 0; r < rows; r++) {
                    uint32_t bits;
                    memcpy(&bits, &current[r], 4);
                    putWord(&command, bits);
                }
                sendCommand(job, uint16_t(opVertexAttrib1fvARB + rows - 1), command);
            }
            return NULL;
        });
}

// ---- Shaders and programs ----

template <typename Record> uint32_t countOf(const Record *first)
{
    uint32_t n = 0;
    for (; first; first = first->next)
        n++;
    return n;
}

// CreateShader and ShaderSource of a shader of the type with the strings.
bool writeShaderSource(GlCopyJob *job, uint32_t name, uint32_t type, uint32_t stringCount,
                       const uint32_t *lengths, const char *source)
{
    if (!writeVendor(job, vendorCreateShader, {name, type}))
        return false;
    if (!stringCount || !lengths)
        return true;
    std::vector<uint32_t> words = {name, stringCount};
    uint64_t total = 0;
    for (uint32_t i = 0; i < stringCount; i++) {
        words.push_back(lengths[i]);
        total += lengths[i];
    }
    return total <= UINT32_MAX &&
           writeVendor(job, vendorShaderSource, words, source, uint32_t(total));
}

const char *copyShader(GlCopyJob *job, const GlxShader *shader)
{
    if (!writeShaderSource(job, shader->clientName, shader->type, shader->stringCount,
                           shader->stringLengths, shader->source))
        return msgOutOfMemory(__FILE__, __LINE__);
    if (shader->compiled && !writeVendor(job, vendorCompileShader, {shader->clientName}))
        return msgOutOfMemory(__FILE__, __LINE__);
    return NULL;
}

bool sameSource(const GlxLinkedShader &linked, const GlxShader &shader)
{
    if (linked.type != shader.type || linked.stringCount != shader.stringCount)
        return false;
    uint64_t total = 0;
    for (uint32_t i = 0; i < linked.stringCount; i++) {
        if (linked.stringLengths[i] != shader.stringLengths[i])
            return false;
        total += linked.stringLengths[i];
    }
    return !total || memcmp(linked.source, shader.source, total) == 0;
}

// Whether the shaders attached now are those of the last link, in order,
// of the same sources, so that the program links from them; so too when
// the last link is not known (its record found no memory).
bool linksFromAttachments(const GlxProgram *program)
{
    if (!program->linkedFrom)
        return true;
    uint32_t i = 0;
    for (const GlxShaderAttachment *a = program->attachments; a; a = a->next, i++)
        if (i >= program->linkedCount || !sameSource(program->linkedFrom[i], *a->shader))
            return false;
    return i == program->linkedCount;
}

// A shader name of the client's that no shader or program of the group has.
uint32_t unusedName(const GlxShareGroup *group, uint32_t *next)
{
    for (;; (*next)++) {
        uint32_t name = *next;
        if (!name)
            continue;
        bool taken = false;
        for (const GlxShader *s = group->shaders; s && !taken; s = s->next)
            taken = s->clientName == name;
        for (const GlxProgram *p = group->programs; p && !taken; p = p->next)
            taken = p->clientName == name;
        if (!taken) {
            (*next)++;
            return name;
        }
    }
}

// Stand-ins for the shaders of the program's last link, of their types and
// sources, compiled and attached; their names are added to standIns.
bool attachStandIns(GlCopyJob *job, const GlxProgram *program, uint32_t *nextName,
                    std::vector<uint32_t> *standIns)
{
    for (uint32_t i = 0; i < program->linkedCount; i++) {
        const GlxLinkedShader &linked = program->linkedFrom[i];
        uint32_t name = unusedName(job->context->shareGroup, nextName);
        if (!writeShaderSource(job, name, linked.type, linked.stringCount, linked.stringLengths,
                               linked.source) ||
            !writeVendor(job, vendorCompileShader, {name}) ||
            !writeVendor(job, vendorAttachShader, {program->clientName, name}))
            return false;
        standIns->push_back(name);
    }
    return true;
}

// The program linked as the client's last link made it, then given what
// the client attached since. When the client has detached, deleted or
// changed the shaders of that link, stand-ins link in their place and go at
// once, detached and deleted as the client's went: the program then holds
// what the client's holds.
const char *createAndLink(GlCopyJob *job, const GlxProgram *program, uint32_t *nextName)
{
    const uint32_t p = program->clientName;
    if (!writeVendor(job, vendorCreateProgram, {p}))
        return msgOutOfMemory(__FILE__, __LINE__);
    bool standInsLink = program->linked && !linksFromAttachments(program);
    std::vector<uint32_t> standIns;
    if (standInsLink && !attachStandIns(job, program, nextName, &standIns))
        return msgOutOfMemory(__FILE__, __LINE__);
    if (!standInsLink)
        for (const GlxShaderAttachment *a = program->attachments; a; a = a->next)
            if (!writeVendor(job, vendorAttachShader, {p, a->shader->clientName}))
                return msgOutOfMemory(__FILE__, __LINE__);
    if (!program->linked)
        return NULL;
    if (instanceOf(job))
        if (const char *message = bindAttributes(job, program))
            return message;
    if (!writeVendor(job, vendorLinkProgram, {p}))
        return msgOutOfMemory(__FILE__, __LINE__);
    for (uint32_t name : standIns)
        if (!writeVendor(job, vendorDetachShader, {p, name}) ||
            !writeVendor(job, vendorDeleteShader, {name}))
            return msgOutOfMemory(__FILE__, __LINE__);
    if (standInsLink)
        for (const GlxShaderAttachment *a = program->attachments; a; a = a->next)
            if (!writeVendor(job, vendorAttachShader, {p, a->shader->clientName}))
                return msgOutOfMemory(__FILE__, __LINE__);
    return NULL;
}

const char *copyProgram(GlCopyJob *job, GlxProgram *program, uint32_t *nextName)
{
    if (const char *message = createAndLink(job, program, nextName))
        return message;
    if (!program->linked)
        return NULL;
    // Uniforms are set on the program in use: every linked program is used
    // for its own, whether the client uses it now or not.
    if (!writeVendor(job, vendorUseProgram, {program->clientName}))
        return msgOutOfMemory(__FILE__, __LINE__);
    // The values live in the library of a Head that renders GL itself.
    if (!instanceOf(job))
        return NULL;
    if (const char *message = copyUniforms(job, program))
        return message;
    return copyAttributeValues(job, program);
}

} // namespace

const char *glcopyShadersAndPrograms(GlCopyJob *job)
{
    GlxShareGroup *group = job->context->shareGroup;
    if (!group->shaders && !group->programs)
        return NULL;
    logStep("Copying %u GL shaders, %u programs ...", countOf(group->shaders),
            countOf(group->programs));
    for (const GlxShader *shader = group->shaders; shader; shader = shader->next)
        if (const char *message = copyShader(job, shader))
            return message;
    uint32_t nextName = 1;
    for (GlxProgram *program = group->programs; program; program = program->next)
        if (const char *message = copyProgram(job, program, &nextName))
            return message;
    if (group->programs) {
        if (!writeVendor(job, vendorUseProgram, {0}))
            return msgOutOfMemory(__FILE__, __LINE__);
        for (const GlxProgram *program = group->programs; program; program = program->next)
            if (program->inUse) {
                if (!writeVendor(job, vendorUseProgram, {program->clientName}))
                    return msgOutOfMemory(__FILE__, __LINE__);
                break;
            }
    }
    for (const GlxShader *shader = group->shaders; shader; shader = shader->next)
        if (shader->deleted && !writeVendor(job, vendorDeleteShader, {shader->clientName}))
            return msgOutOfMemory(__FILE__, __LINE__);
    return NULL;
}

const char *glcopyVertexPrograms(GlCopyJob *job)
{
    GlxShareGroup *group = job->context->shareGroup;
    if (!group->programStrings)
        return NULL;
    logStep("Copying %u GL vertex programs ...", countOf(group->programStrings));
    for (const GlxProgramString *s = group->programStrings; s; s = s->next) {
        std::vector<uint8_t> bind;
        putWord(&bind, s->target);
        putWord(&bind, s->program);
        glxAppendCommand(&job->targetCommands, opBindProgramARB, bind.data(),
                         uint32_t(bind.size()));
        std::vector<uint8_t> text;
        putWord(&text, s->target);
        putWord(&text, s->format);
        putWord(&text, s->length);
        text.insert(text.end(), s->text, s->text + s->length);
        padTo4(&text);
        glxAppendCommand(&job->targetCommands, opProgramStringARB, text.data(),
                         uint32_t(text.size()));
    }
    // Sent now, so that the programs are there whatever follows them; what
    // the later steps gather goes after.
    glxiSendCommandBuffer(&job->targetCommands, job->targetWriter, job->targetTag);
    glxFreeCommandBuffer(&job->targetCommands);
    return NULL;
}
