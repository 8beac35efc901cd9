// Xext/glx/glcopy/glcopyprograms_test.cpp - shaders and programs of a share group
// written by the state copy, with the system's GL library in front of an
// Xvfb as the source: the requests a writer keeps are read back word by
// word. Programs are compiled and linked in the library, their shadows
// made by hand as direct rendering would leave them.
#include "Xext/glx/glcopysourcesuite.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Xext/glx/shadows.h"
#include "Xext/plugin.h"
#include "support/logcapture.h"

namespace {

constexpr uint8_t glxMajor = 150;
constexpr uint8_t minorRender = 1, minorVendorPrivate = 16;
constexpr uint32_t targetTag = 7;

// One request the copy wrote, as the words after its header.
struct Written {
    uint8_t minor;
    uint32_t code;               // vendor code, or render opcode
    std::vector<uint32_t> words; // the body (vendor) or parameters (render)
};

// Vendor requests and every render command kept, in order.
std::vector<Written> writtenIn(const KeptRequests &kept)
{
    std::vector<Written> out;
    for (const auto &r : kept.requests) {
        EXPECT_EQ(wireGet32(&r[r[1] == minorRender ? 4 : 8]), targetTag);
        if (r[1] == minorVendorPrivate) {
            Written w{r[1], wireGet32(&r[4]), {}};
            for (size_t at = 12; at + 4 <= r.size(); at += 4)
                w.words.push_back(wireGet32(&r[at]));
            out.push_back(w);
        } else if (r[1] == minorRender) {
            for (const Command &c : commandsIn(&r[8], r.data() + r.size()))
                out.push_back(Written{r[1], c.opcode, c.words});
        }
    }
    return out;
}

uint32_t bitsOf(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, 4);
    return bits;
}

const char *const vertexSource = "#version 120\n"
                                 "attribute vec4 position;\n"
                                 "attribute vec2 offset;\n"
                                 "attribute mat2x3 shear;\n"
                                 "uniform mat2x3 warp;\n"
                                 "varying vec3 bent;\n"
                                 "void main() {\n"
                                 "  bent = warp * position.xy + shear * offset;\n"
                                 "  gl_Position = position;\n"
                                 "}\n";
const char *const fragmentSource =
    "#version 120\n"
    "uniform vec4 tint;\n"
    "uniform vec4 unset;\n"
    "uniform sampler2D image;\n"
    "uniform float weights[3];\n"
    "varying vec3 bent;\n"
    "void main() {\n"
    "  gl_FragColor = tint + unset + texture2D(image, bent.xy) + vec4(bent, 0)\n"
    "                 + vec4(weights[0], weights[1], weights[2], 0);\n"
    "}\n";

// What glGetUniformiv answers for a sampler, in place of the library: GL
// refuses to store a unit it has not, but a display may hold one.
GLint forcedSampler = 0;
void forcedGetUniformiv(GLuint, GLint, GLint *values)
{
    values[0] = forcedSampler;
}

class GlCopyPrograms : public GlCopySourceSuite {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(openSource({GLX_RGBA}, 16));
        giveHead();
        screen.gl.features.textureUnits = 2;
        context.metaScreen = &screen;
        context.shareGroup = &group;
        job.client = &client;
        job.metaScreen = &screen;
        job.head = &head;
        job.sourceTag = sourceTag;
        job.targetWriter = &kept.writer;
        job.targetTag = targetTag;
        job.context = &context;
        savedMajor = proxyState->extensions.glx.major;
        proxyState->extensions.glx.major = glxMajor;
    }
    void TearDown() override
    {
        proxyState->extensions.glx.major = savedMajor;
        for (GlxProgram *p = group.programs; p;) {
            GlxProgram *next = p->next;
            glxProgramForgetLink(p);
            for (GlxShaderAttachment *a = p->attachments; a;) {
                GlxShaderAttachment *after = a->next;
                delete a;
                a = after;
            }
            delete p;
            p = next;
        }
        for (GlxShader *s = group.shaders; s;) {
            GlxShader *next = s->next;
            delete[] s->stringLengths;
            delete s;
            s = next;
        }
        GlCopySourceSuite::TearDown();
    }

    template <typename Record> static void append(Record **list, Record *record)
    {
        if (!*list) {
            *list = record;
            record->prev = record;
            return;
        }
        Record *last = (*list)->prev;
        last->next = record;
        record->prev = last;
        (*list)->prev = record;
    }

    // A compiled shader of the library and its shadow under the same name.
    GlxShader *shader(GLenum type, const char *text)
    {
        GLuint name = gl().glCreateShader(type);
        gl().glShaderSource(name, 1, &text, nullptr);
        gl().glCompileShader(name);
        GLint compiled = 0;
        gl().glGetShaderiv(name, GL_COMPILE_STATUS, &compiled);
        EXPECT_EQ(compiled, 1) << text;
        auto *record = new GlxShader{};
        record->clientName = record->displayName = name;
        record->type = type;
        record->compiled = 1;
        record->stringCount = 1;
        record->stringLengths = new uint32_t[1]{uint32_t(strlen(text))};
        record->source = const_cast<char *>(text);
        append(&group.shaders, record);
        return record;
    }

    // A linked program of the shaders; attributes bound as given first.
    GlxProgram *program(std::vector<GlxShader *> shaders,
                        std::vector<std::pair<GLuint, const char *>> bindings = {})
    {
        GLuint name = gl().glCreateProgram();
        auto *record = new GlxProgram{};
        record->clientName = record->displayName = name;
        for (GlxShader *s : shaders) {
            gl().glAttachShader(name, s->displayName);
            auto *a = new GlxShaderAttachment{};
            a->shader = s;
            append(&record->attachments, a);
        }
        for (auto [location, attribute] : bindings)
            gl().glBindAttribLocation(name, location, attribute);
        gl().glLinkProgram(name);
        GLint linked = 0;
        gl().glGetProgramiv(name, GL_LINK_STATUS, &linked);
        EXPECT_EQ(linked, 1);
        record->linked = 1;
        append(&group.programs, record);
        return record;
    }

    // The program's record of its last link, from shaders of these sources.
    static void keepLink(GlxProgram *p, std::vector<std::pair<GLenum, const char *>> sources)
    {
        p->linkedCount = uint32_t(sources.size());
        p->linkedFrom =
            static_cast<GlxLinkedShader *>(calloc(sources.size(), sizeof(GlxLinkedShader)));
        for (size_t i = 0; i < sources.size(); i++) {
            GlxLinkedShader &l = p->linkedFrom[i];
            uint32_t length = uint32_t(strlen(sources[i].second));
            l.type = sources[i].first;
            l.stringCount = 1;
            l.stringLengths = static_cast<uint32_t *>(malloc(4));
            l.stringLengths[0] = length;
            l.source = static_cast<char *>(malloc(length));
            memcpy(l.source, sources[i].second, length);
        }
    }

    // A program linked from shaders of the drawing sources, which the client
    // then detached and deleted: the library's program holds none, and no
    // shadow is left of them; the program's record keeps its link.
    GlxProgram *programWithoutShaders()
    {
        const std::vector<std::pair<GLenum, const char *>> sources =
            {{GL_VERTEX_SHADER, vertexSource}, {GL_FRAGMENT_SHADER, fragmentSource}};
        GLuint name = gl().glCreateProgram();
        std::vector<GLuint> shaders;
        for (auto [type, text] : sources) {
            GLuint s = gl().glCreateShader(type);
            gl().glShaderSource(s, 1, &text, nullptr);
            gl().glCompileShader(s);
            gl().glAttachShader(name, s);
            shaders.push_back(s);
        }
        gl().glLinkProgram(name);
        GLint linked = 0;
        gl().glGetProgramiv(name, GL_LINK_STATUS, &linked);
        EXPECT_EQ(linked, 1);
        for (GLuint s : shaders) {
            gl().glDetachShader(name, s);
            gl().glDeleteShader(s);
        }
        auto *record = new GlxProgram{};
        record->clientName = record->displayName = name;
        record->linked = 1;
        keepLink(record, sources);
        append(&group.programs, record);
        return record;
    }

    GlxProgram *drawingProgram(std::vector<std::pair<GLuint, const char *>> bindings = {})
    {
        return program({shader(GL_VERTEX_SHADER, vertexSource),
                        shader(GL_FRAGMENT_SHADER, fragmentSource)},
                       bindings);
    }

    void use(GlxProgram *p)
    {
        gl().glUseProgram(p->displayName);
        p->inUse = 1;
    }

    GLint uniform(GlxProgram *p, const char *name)
    {
        return gl().glGetUniformLocation(p->displayName, name);
    }

    std::vector<Written> copied()
    {
        EXPECT_EQ(glcopyShadersAndPrograms(&job), nullptr);
        return writtenIn(kept);
    }

    static std::vector<const Written *> withCode(const std::vector<Written> &all, uint32_t code,
                                                 uint32_t firstWord)
    {
        std::vector<const Written *> out;
        for (const Written &w : all)
            if (w.code == code && !w.words.empty() && w.words[0] == firstWord)
                out.push_back(&w);
        return out;
    }

    GlCopyJob job{};
    KeptRequests kept;
    uint8_t savedMajor = 0;
};

// Each uniform of the program in use with the code of its type and its own
// element size; one left at zero is not written at all.
TEST_F(GlCopyPrograms, UniformsAreWrittenByTheirOwnShapeAndZeroOnesNotAtAll)
{
    GlxProgram *p = drawingProgram();
    use(p);
    const GLfloat warp[6] = {1.5f, -2, 3, 0.25f, 5, -6};
    const GLfloat tint[4] = {0.5f, 0.25f, 0.125f, 1};
    gl().glUniformMatrix2x3fv(uniform(p, "warp"), 1, GL_FALSE, warp);
    gl().glUniform4fv(uniform(p, "tint"), 1, tint);
    gl().glUniform1i(uniform(p, "image"), 1);
    const GLfloat weights[3] = {0, 2.5f, 0.5f};
    gl().glUniform1fv(uniform(p, "weights"), 3, weights);
    std::vector<Written> all = copied();

    struct Case {
        const char *name;
        uint32_t code;
        uint32_t count;
        std::vector<uint32_t> values; // after location and count (and transpose)
    } cases[] = {
        {"warp",
         90067,
         1,
         {0, bitsOf(1.5f), bitsOf(-2), bitsOf(3), bitsOf(0.25f), bitsOf(5), bitsOf(-6)}},
        {"tint", 90021, 1, {bitsOf(0.5f), bitsOf(0.25f), bitsOf(0.125f), bitsOf(1)}},
        {"image", 90022, 1, {1}},
        // Every element, each read from its own location.
        {"weights", 90018, 3, {0, bitsOf(2.5f), bitsOf(0.5f)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GLint location = uniform(p, c.name);
        ASSERT_GE(location, 0);
        std::vector<const Written *> found = withCode(all, c.code, uint32_t(location));
        ASSERT_EQ(found.size(), 1u);
        std::vector<uint32_t> expected = {uint32_t(location), c.count};
        expected.insert(expected.end(), c.values.begin(), c.values.end());
        EXPECT_EQ(found[0]->words, expected);
    }
    GLint unset = uniform(p, "unset");
    ASSERT_GE(unset, 0);
    for (const Written &w : all) {
        bool uniformCode = (w.code >= 90018 && w.code <= 90025) ||
                           (w.code >= 90052 && w.code <= 90054) ||
                           (w.code >= 90067 && w.code <= 90072);
        EXPECT_FALSE(uniformCode && w.words[0] == uint32_t(unset)) << "code " << w.code;
    }
}

// Every uniform type the copy knows goes with the code of its shape and as
// many values as one element of it holds.
TEST_F(GlCopyPrograms, EveryUniformTypeGoesWithItsCodeAndItsOwnValueCount)
{
    GlxProgram *p =
        program({shader(GL_VERTEX_SHADER,
                        "#version 120\n"
                        "uniform float f1; uniform vec2 f2; uniform vec3 f3; uniform vec4 f4;\n"
                        "uniform int i1; uniform ivec2 i2; uniform ivec3 i3; uniform ivec4 i4;\n"
                        "uniform bool b1; uniform bvec2 b2; uniform bvec3 b3; uniform bvec4 b4;\n"
                        "uniform mat2 m2; uniform mat3 m3; uniform mat4 m4;\n"
                        "uniform mat2x3 m23; uniform mat3x2 m32; uniform mat2x4 m24;\n"
                        "uniform mat4x2 m42; uniform mat3x4 m34; uniform mat4x3 m43;\n"
                        "void main() {\n"
                        "  float s = f1 + f2.y + f3.z + f4.w + float(i1 + i2.y + i3.z + i4.w)\n"
                        "    + float(b1) + float(b2.y) + float(b3.z) + float(b4.w)\n"
                        "    + m2[1][1] + m3[2][2] + m4[3][3] + m23[1][2] + m32[2][1]\n"
                        "    + m24[1][3] + m42[3][1] + m34[2][3] + m43[3][2];\n"
                        "  gl_Position = vec4(s);\n"
                        "}\n"),
                 shader(GL_FRAGMENT_SHADER,
                        "#version 120\n"
                        "#extension GL_ARB_texture_rectangle : enable\n"
                        "uniform sampler1D s1; uniform sampler2D s2; uniform sampler3D s3;\n"
                        "uniform samplerCube sc; uniform sampler1DShadow s1s;\n"
                        "uniform sampler2DShadow s2s; uniform sampler2DRect sr;\n"
                        "void main() {\n"
                        "  gl_FragColor = texture1D(s1, 0.5) + texture2D(s2, vec2(0.5))\n"
                        "    + texture3D(s3, vec3(0.5)) + textureCube(sc, vec3(1.0))\n"
                        "    + shadow1D(s1s, vec3(0.5)) + shadow2D(s2s, vec3(0.5))\n"
                        "    + texture2DRect(sr, vec2(0.5));\n"
                        "}\n")});
    use(p);
    enum Kind { floats, ints, bools, matrix };
    struct Case {
        const char *name;
        uint32_t code;
        uint32_t components;
        Kind kind;
    } cases[] = {
        {"f1", 90018, 1, floats},   {"f2", 90019, 2, floats},  {"f3", 90020, 3, floats},
        {"f4", 90021, 4, floats},   {"i1", 90022, 1, ints},    {"i2", 90023, 2, ints},
        {"i3", 90024, 3, ints},     {"i4", 90025, 4, ints},    {"b1", 90022, 1, bools},
        {"b2", 90023, 2, bools},    {"b3", 90024, 3, bools},   {"b4", 90025, 4, bools},
        {"s1", 90022, 1, bools},    {"s2", 90022, 1, bools},   {"s3", 90022, 1, bools},
        {"sc", 90022, 1, bools},    {"s1s", 90022, 1, bools},  {"s2s", 90022, 1, bools},
        {"sr", 90022, 1, bools},    {"m2", 90052, 4, matrix},  {"m3", 90053, 9, matrix},
        {"m4", 90054, 16, matrix},  {"m23", 90067, 6, matrix}, {"m32", 90068, 6, matrix},
        {"m24", 90069, 8, matrix},  {"m42", 90070, 8, matrix}, {"m34", 90071, 12, matrix},
        {"m43", 90072, 12, matrix},
    };
    const DglEntryPoints &e = gl();
    using FloatSet = void (*)(GLint, GLsizei, const GLfloat *);
    using IntSet = void (*)(GLint, GLsizei, const GLint *);
    using MatrixSet = void (*)(GLint, GLsizei, GLboolean, const GLfloat *);
    const FloatSet floatSets[] = {e.glUniform1fv, e.glUniform2fv, e.glUniform3fv, e.glUniform4fv};
    const IntSet intSets[] = {e.glUniform1iv, e.glUniform2iv, e.glUniform3iv, e.glUniform4iv};
    const MatrixSet matrixSets[] = {e.glUniformMatrix2fv,   e.glUniformMatrix3fv,
                                    e.glUniformMatrix4fv,   e.glUniformMatrix2x3fv,
                                    e.glUniformMatrix3x2fv, e.glUniformMatrix2x4fv,
                                    e.glUniformMatrix4x2fv, e.glUniformMatrix3x4fv,
                                    e.glUniformMatrix4x3fv};
    std::vector<std::vector<uint32_t>> expected;
    for (const Case &c : cases) {
        GLint at = uniform(p, c.name);
        ASSERT_GE(at, 0) << c.name;
        std::vector<GLfloat> f;
        std::vector<GLint> i;
        std::vector<uint32_t> words = {c.code, uint32_t(at), 1};
        if (c.kind == matrix)
            words.push_back(0);
        for (uint32_t k = 0; k < c.components; k++) {
            f.push_back(1.5f + float(k));
            i.push_back(c.kind == ints ? GLint(k) + 2 : 1);
            words.push_back(c.kind == floats || c.kind == matrix ? bitsOf(f.back())
                                                                 : uint32_t(i.back()));
        }
        if (c.kind == floats)
            floatSets[c.components - 1](at, 1, f.data());
        else if (c.kind == matrix)
            matrixSets[c.code <= 90054 ? c.code - 90052 : c.code - 90067 + 3](at, 1, GL_FALSE,
                                                                              f.data());
        else
            intSets[c.components - 1](at, 1, i.data());
        expected.push_back(words);
    }
    std::vector<Written> all = copied();
    std::vector<std::vector<uint32_t>> uniforms;
    for (const Written &w : all)
        if ((w.code >= 90018 && w.code <= 90025) || (w.code >= 90052 && w.code <= 90054) ||
            (w.code >= 90067 && w.code <= 90072)) {
            uniforms.push_back(w.words);
            uniforms.back().insert(uniforms.back().begin(), w.code);
        }
    std::sort(uniforms.begin(), uniforms.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(uniforms, expected);
}

// A program whose shaders the client detached and deleted once it was
// linked links from stand-ins of the link's sources, which go again at
// once; one whose shaders are still those of its link links from them.
TEST_F(GlCopyPrograms, AProgramLinksFromTheShadersOfItsLastLinkEvenWhenTheyWent)
{
    GlxShader *other = shader(GL_VERTEX_SHADER, vertexSource); // a name stand-ins avoid
    GlxProgram *bare = programWithoutShaders();
    GlxShader *vertex = shader(GL_VERTEX_SHADER, vertexSource);
    GlxShader *fragment = shader(GL_FRAGMENT_SHADER, fragmentSource);
    GlxProgram *kept = program({vertex, fragment});
    keepLink(kept, {{GL_VERTEX_SHADER, vertexSource}, {GL_FRAGMENT_SHADER, fragmentSource}});
    gl().glUseProgram(bare->displayName);
    const GLfloat tint[4] = {0, 0.5f, 0, 1};
    gl().glUniform4fv(uniform(bare, "tint"), 1, tint);
    gl().glUseProgram(0);
    std::vector<Written> all = copied();

    // Stand-ins: created, given the link's source, compiled and attached;
    // after the link detached and deleted.
    std::vector<std::vector<uint32_t>> objects;
    std::vector<uint32_t> standIns;
    const uint32_t b = bare->clientName, k = kept->clientName;
    for (const Written &w : all) {
        if (w.code == 90000 && w.words[0] != other->clientName &&
            w.words[0] != vertex->clientName && w.words[0] != fragment->clientName)
            standIns.push_back(w.words[0]);
        static const std::set<uint32_t> objectCodes = {90002, 90004, 90006, 90009,
                                                       90010, 90030, 90031};
        if (!objectCodes.count(w.code) && w.code != 265)
            continue;
        if (w.code == 265) {
            objects.push_back({265, w.words[0]});
            continue;
        }
        objects.push_back(w.words);
        objects.back().insert(objects.back().begin(), w.code);
    }
    ASSERT_EQ(standIns.size(), 2u) << "one for each shader of the link, no more";
    const uint32_t t1 = standIns[0], t2 = standIns[1];
    for (uint32_t name : standIns)
        for (const GlxShader *s = group.shaders; s; s = s->next)
            EXPECT_NE(name, s->clientName) << "a stand-in takes no name in use";
    EXPECT_NE(t1, b);
    EXPECT_NE(t2, b);
    EXPECT_NE(t1, k);
    EXPECT_NE(t2, k);
    const uint32_t o = other->clientName, v = vertex->clientName, f = fragment->clientName;
    // Each program binds its active attributes where the source placed them
    // before it links.
    GLint attributes = 0;
    gl().glGetProgramiv(bare->displayName, GL_ACTIVE_ATTRIBUTES, &attributes);
    ASSERT_GT(attributes, 0);
    auto bindings = [&](uint32_t program) {
        return std::vector<std::vector<uint32_t>>(size_t(attributes), {265, program});
    };
    std::vector<std::vector<uint32_t>> expected = {{90002, o},  {90002, v},    {90002, f},
                                                   {90006, b},  {90002, t1},   {90009, b, t1},
                                                   {90002, t2}, {90009, b, t2}};
    for (const auto &w : bindings(b))
        expected.push_back(w);
    for (std::vector<uint32_t> w : {std::vector<uint32_t>{90004, b},
                                    {90031, b, t1},
                                    {90030, t1},
                                    {90031, b, t2},
                                    {90030, t2},
                                    {90010, b},
                                    {90006, k},
                                    {90009, k, v},
                                    {90009, k, f}})
        expected.push_back(w);
    for (const auto &w : bindings(k))
        expected.push_back(w);
    for (std::vector<uint32_t> w : {std::vector<uint32_t>{90004, k}, {90010, k}, {90010, 0}})
        expected.push_back(w);
    EXPECT_EQ(objects, expected);
    // The stand-ins' sources are the link's.
    for (auto [name, text] : {std::pair{t1, vertexSource}, {t2, fragmentSource}}) {
        std::vector<const Written *> source = withCode(all, 90001, name);
        ASSERT_EQ(source.size(), 1u);
        EXPECT_EQ(source[0]->words[2], uint32_t(strlen(text)));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(source[0]->words.data() + 3),
                              strlen(text)),
                  text);
    }
    // The program no longer in use still gets its uniforms.
    std::vector<const Written *> set = withCode(all, 90021, uint32_t(uniform(bare, "tint")));
    ASSERT_EQ(set.size(), 1u) << "the other program's is 0";
    EXPECT_EQ(set[0]->words, (std::vector<uint32_t>{uint32_t(uniform(bare, "tint")), 1, 0,
                                                    bitsOf(0.5f), 0, bitsOf(1)}));
}

// A sampler naming a unit the screen has not is set to unit 0, and told.
TEST_F(GlCopyPrograms, ASamplerBeyondTheUnitsIsFixedToUnitZero)
{
    GlxProgram *p = drawingProgram();
    use(p);
    const GLint image = uniform(p, "image");
    ASSERT_GE(image, 0);
    const auto real = instance->entryPoints.glGetUniformiv;
    instance->entryPoints.glGetUniformiv = forcedGetUniformiv;
    struct Case {
        GLint value;
        const char *told; // NULL: kept
    } cases[] = {
        {-1, "Fixing SAMPLER_2D value -1 to 0..."},
        {2, "Fixing SAMPLER_2D value 2 to 0..."}, // the screen has units 0 and 1
        {1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        kept.requests.clear();
        forcedSampler = c.value;
        LogCapture capture("glcopyprograms_test", {&logStepChannel}, true);
        std::vector<Written> all = copied();
        std::vector<const Written *> found = withCode(all, 90022, uint32_t(image));
        bool told = false;
        for (const std::string &line : LogCapture::lines())
            told = told || (c.told && line.find(c.told) != std::string::npos);
        if (c.told) {
            EXPECT_TRUE(told) << ::testing::PrintToString(LogCapture::lines());
            EXPECT_TRUE(found.empty()) << "unit 0 is the default: nothing to write";
        } else {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0]->words, (std::vector<uint32_t>{uint32_t(image), 1, 1}));
        }
    }
    instance->entryPoints.glGetUniformiv = real;
}

// Every active attribute gets its binding; its current values go by
// location, one command per matrix column with as many values as a column
// has, and none for location 0, which is the vertex itself.
TEST_F(GlCopyPrograms, AttributesAreBoundAndGetTheirCurrentValuesColumnByColumn)
{
    GlxProgram *p = drawingProgram({{0, "position"}, {3, "offset"}, {5, "shear"}});
    use(p);
    const GLfloat current[][4] = {{9, 9, 9, 9}, {0.5f, 1.5f, 7, 7}, {1, 2, 3, 8}, {4, 5, 6, 8}};
    const GLuint at[] = {0, 3, 5, 6};
    for (int i = 0; i < 4; i++)
        gl().glVertexAttrib4fvARB(at[i], current[i]);
    std::vector<Written> all = copied();

    for (auto [location, name] : {std::pair{0u, "position"}, {3u, "offset"}, {5u, "shear"}}) {
        SCOPED_TRACE(name);
        std::vector<const Written *> binding = withCode(all, 265, p->clientName);
        bool found = false;
        for (const Written *w : binding) {
            std::string text(reinterpret_cast<const char *>(w->words.data() + 2),
                             4 * (w->words.size() - 2));
            found = found || (w->words[1] == location && text.c_str() == std::string(name));
        }
        EXPECT_TRUE(found);
    }
    std::vector<std::vector<uint32_t>> values;
    for (const Written &w : all)
        if (w.code >= 4193 && w.code <= 4196) {
            values.push_back(w.words);
            values.back().insert(values.back().begin(), w.code);
        }
    // The attributes' indices count down; their columns go up.
    std::vector<std::vector<uint32_t>> expected = {
        {4195, 5, bitsOf(1), bitsOf(2), bitsOf(3)},
        {4195, 6, bitsOf(4), bitsOf(5), bitsOf(6)},
        {4194, 3, bitsOf(0.5f), bitsOf(1.5f)},
    };
    std::sort(values.begin(), values.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(values, expected);
}

// Types no command of the copy knows: a uniform is told and written as an
// int; an attribute is told and keeps only its binding.
TEST_F(GlCopyPrograms, UnknownTypesAreToldAndPassedOverAsTheyCan)
{
    GlxProgram *p =
        program({shader(GL_VERTEX_SHADER, "#version 130\n"
                                          "in int count;\n"
                                          "uniform uint step;\n"
                                          "void main() {\n"
                                          "  gl_Position = vec4(float(count) * float(step));\n"
                                          "}\n")},
                {{2, "count"}});
    use(p);
    void (*uniform1ui)(GLint, GLuint) = nullptr;
    ASSERT_EQ(pluginResolveSymbol(instance->library, "glUniform1ui",
                                  reinterpret_cast<void **>(&uniform1ui)),
              nullptr);
    gl();
    uniform1ui(uniform(p, "step"), 7);
    LogCapture capture("glcopyprograms_test", {&logWarningChannel}, true);
    std::vector<Written> all = copied();
    EXPECT_EQ(LogCapture::lines(),
              (std::vector<std::string>{"GLX: Unknown uniform variable datatype UNSIGNED_INT",
                                        "GLX: Unknown datatype INT - please advise"}));
    std::vector<const Written *> step = withCode(all, 90022, uint32_t(uniform(p, "step")));
    ASSERT_EQ(step.size(), 1u);
    EXPECT_EQ(step[0]->words, (std::vector<uint32_t>{uint32_t(uniform(p, "step")), 1, 7}));
    EXPECT_EQ(withCode(all, 265, p->clientName).size(), 1u);
    for (const Written &w : all)
        EXPECT_FALSE(w.code >= 4193 && w.code <= 4196) << "a current value of " << w.words[0];
}

// Programs in list order, each created, given its shaders and linked, and
// used at once for its uniforms; the one in use is used again at the end
// after a use of none. A shader deleted while attached is deleted last.
TEST_F(GlCopyPrograms, TheProgramInUseIsUsedDuringItsCopyAndAgainAtTheEnd)
{
    GlxShader *vertex = shader(GL_VERTEX_SHADER, vertexSource);
    GlxShader *fragment = shader(GL_FRAGMENT_SHADER, fragmentSource);
    GlxProgram *first = program({vertex, fragment});
    GlxProgram *second = program({vertex, fragment});
    use(second);
    const GLfloat tint[4] = {1, 0, 0, 1};
    gl().glUniform4fv(uniform(second, "tint"), 1, tint);
    vertex->deleted = 1;
    std::vector<Written> all = copied();

    std::vector<std::vector<uint32_t>> objects;
    for (const Written &w : all)
        if (w.code != 90001 && w.code >= 90000 && w.code <= 90030 &&
            !(w.code >= 90018 && w.code <= 90025)) {
            objects.push_back(w.words);
            objects.back().insert(objects.back().begin(), w.code);
        }
    const uint32_t v = vertex->clientName, f = fragment->clientName, a = first->clientName,
                   b = second->clientName;
    EXPECT_EQ(objects, (std::vector<std::vector<uint32_t>>{{90000, v, GL_VERTEX_SHADER},
                                                           {90002, v},
                                                           {90000, f, GL_FRAGMENT_SHADER},
                                                           {90002, f},
                                                           {90006, a},
                                                           {90009, a, v},
                                                           {90009, a, f},
                                                           {90004, a},
                                                           {90010, a},
                                                           {90006, b},
                                                           {90009, b, v},
                                                           {90009, b, f},
                                                           {90004, b},
                                                           {90010, b},
                                                           {90010, 0},
                                                           {90010, b},
                                                           {90030, v}}));
    // The uniform comes between the first use of the second program and
    // the use of none.
    size_t firstUse = 0, tintAt = 0, none = 0;
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i].code == 90010 && all[i].words[0] == b && !firstUse)
            firstUse = i + 1;
        if (all[i].code == 90021)
            tintAt = i + 1;
        if (all[i].code == 90010 && all[i].words[0] == 0)
            none = i + 1;
    }
    EXPECT_LT(firstUse, tintAt);
    EXPECT_LT(tintAt, none);
    // The source text as the shadow holds it.
    std::vector<const Written *> source = withCode(all, 90001, v);
    ASSERT_EQ(source.size(), 1u);
    ASSERT_GE(source[0]->words.size(), 3u);
    EXPECT_EQ(source[0]->words[1], 1u);
    EXPECT_EQ(source[0]->words[2], uint32_t(strlen(vertexSource)));
    std::string text(reinterpret_cast<const char *>(source[0]->words.data() + 3),
                     strlen(vertexSource));
    EXPECT_EQ(text, vertexSource);
}

// For a target of the other byte order every word is converted, the
// source text is not.
TEST_F(GlCopyPrograms, ATargetOfTheOtherByteOrderGetsWordsConvertedAndTextAsItIs)
{
    GlxShader *vertex = shader(GL_VERTEX_SHADER, vertexSource);
    kept.writer.swapped = 1;
    ASSERT_EQ(glcopyShadersAndPrograms(&job), nullptr);
    ASSERT_EQ(kept.requests.size(), 3u) << "create, source, compile";
    const std::vector<uint8_t> &source = kept.requests[1];
    const uint32_t length = uint32_t(strlen(vertexSource));
    ASSERT_EQ(source.size(), 24 + ((length + 3) & ~3u));
    auto swapped = [&](size_t at) { return __builtin_bswap32(wireGet32(&source[at])); };
    EXPECT_EQ(swapped(4), 90001u);
    EXPECT_EQ(swapped(8), targetTag);
    EXPECT_EQ(swapped(12), vertex->clientName);
    EXPECT_EQ(swapped(16), 1u);
    EXPECT_EQ(swapped(20), length);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&source[24]), length), vertexSource);
}

// Each vertex program string is bound and loaded, in record order.
TEST_F(GlCopyPrograms, VertexProgramsAreBoundAndGivenTheirText)
{
    const std::string texts[] = {"!!ARBvp1.0\nEND\n", "!!ARBvp1.0\nMOV result.color, 1;\nEND\n"};
    for (uint32_t i = 0; i < 2; i++) {
        auto *record =
            static_cast<GlxProgramString *>(calloc(1, sizeof(GlxProgramString) + texts[i].size()));
        record->program = 4 + i;
        record->target = GL_VERTEX_PROGRAM_ARB;
        record->format = GL_PROGRAM_FORMAT_ASCII_ARB;
        record->length = uint32_t(texts[i].size());
        memcpy(record->text, texts[i].data(), texts[i].size());
        append(&group.programStrings, record);
    }
    ASSERT_EQ(glcopyVertexPrograms(&job), nullptr);
    EXPECT_EQ(job.targetCommands.first, nullptr) << "sent";
    for (GlxProgramString *r = group.programStrings; r;) {
        GlxProgramString *next = r->next;
        free(r);
        r = next;
    }
    group.programStrings = nullptr;

    std::vector<Written> all = writtenIn(kept);
    ASSERT_EQ(all.size(), 4u);
    for (uint32_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all[2 * i].code, 4180u);
        EXPECT_EQ(all[2 * i].words, (std::vector<uint32_t>{GL_VERTEX_PROGRAM_ARB, 4 + i}));
        const Written &text = all[2 * i + 1];
        EXPECT_EQ(text.code, 4217u);
        ASSERT_EQ(text.words.size(), 3 + (texts[i].size() + 3) / 4);
        EXPECT_EQ(text.words[0], uint32_t(GL_VERTEX_PROGRAM_ARB));
        EXPECT_EQ(text.words[1], uint32_t(GL_PROGRAM_FORMAT_ASCII_ARB));
        EXPECT_EQ(text.words[2], uint32_t(texts[i].size()));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&text.words[3]), texts[i].size()),
                  texts[i]);
    }
}

// A target writer without room ends the copy of the context at once, with a
// message.
TEST_F(GlCopyPrograms, AWriterWithoutRoomEndsTheCopy)
{
    GlxProgram *p = drawingProgram();
    use(p);
    for (int room : {0, 1, 6}) {
        SCOPED_TRACE(room);
        static int left, asked;
        left = room;
        asked = 0;
        RequestWriter full{0, 0,
                           [](void *user, uint8_t major, uint8_t minor, uint32_t length) {
                               asked++;
                               return left-- > 0 ? KeptRequests::reserve(user, major, minor, length)
                                                 : nullptr;
                           },
                           &kept};
        job.targetWriter = &full;
        kept.requests.clear();
        const char *message = glcopyShadersAndPrograms(&job);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(std::string(message).rfind("Out of memory (Xext/glx/glcopy/glcopyprograms.cpp:",
                                             0),
                  0u)
            << message;
        EXPECT_EQ(kept.requests.size(), size_t(room));
        EXPECT_EQ(asked, room + 1) << "nothing more is tried";
    }
}

// A group without shaders, programs or vertex programs writes nothing.
TEST_F(GlCopyPrograms, AGroupWithoutObjectsWritesNothing)
{
    EXPECT_EQ(glcopyShadersAndPrograms(&job), nullptr);
    EXPECT_EQ(glcopyVertexPrograms(&job), nullptr);
    EXPECT_TRUE(kept.requests.empty());
    EXPECT_EQ(job.targetCommands.first, nullptr);
}

} // namespace
