// Xext/glx/glcopy/glcopystate_test.cpp - the copy of one context's GL state on a
// Head that renders GL inside the proxy, with the system's GL library in
// front of an Xvfb: a context given non-default state is copied through a
// writer that keeps the requests, the requests are run on a second, fresh
// context, and both then answer glGet alike; the first context is left as
// it was. Also: a context no tag binds, a context in selection mode, and a
// pbuffer's pixels.
#include "Xext/glx/glcopysourcesuite.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Proxy/model/resource.h"
#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/glcopy/glcopy.h"
#include "Xext/glx/render.h"
#include "Xext/glx/tags.h"
#include "Xext/glx/indirect/rendertable.h"
#include "runtime/logging.h"
#include "runtime/orders.h"
#include "support/logcapture.h"

namespace {

constexpr uint8_t glxMajor = 150;
constexpr uint8_t minorRender = 1, minorCreateContext = 3, minorDestroyContext = 4,
                  minorMakeCurrent = 5, minorCreatePbuffer = 27, minorPixelStorei = 110;
constexpr uint32_t contextId = 0x200001, windowId = 0x200002;

// The minors of the GLX requests kept, in order.
std::vector<uint8_t> minorsOf(const KeptRequests &kept)
{
    std::vector<uint8_t> out;
    for (const auto &r : kept.requests)
        if (r[0] == glxMajor)
            out.push_back(r[1]);
    return out;
}

// What a context answers, to compare two contexts by.
struct Answers {
    std::vector<std::string> lines;
    bool operator==(const Answers &other) const { return lines == other.lines; }
};

std::ostream &operator<<(std::ostream &out, const Answers &answers)
{
    for (const std::string &line : answers.lines)
        out << "\n  " << line;
    return out;
}

std::string hexOf(const uint8_t *bytes, uint32_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint32_t i = 0; i < length; i++)
        text += std::string{digits[bytes[i] >> 4], digits[bytes[i] & 15]};
    return text;
}

class GlCopyState : public GlCopySourceSuite {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(openSource({GLX_RGBA, GLX_DEPTH_SIZE, 16}, 32));
        giveHead();
        screen.gl.glVersionCode = instance->glVersionCode;
        screen.gl.hasMultitexture = 1;
        screen.gl.hasTextureObjects = 1;
        screen.gl.features.textureUnits = 2;

        replayed = dGLCreateContext(instance, 0, visual.visualId, 0, nullptr, 0);
        ASSERT_NE(replayed, 0u);
        replayedTag = dGLBindTag(instance, replayed, uint32_t(window), uint32_t(window), 0);
        ASSERT_NE(replayedTag, 0u);

        giveContext(contextId);
        giveTag(glxMajor, windowId);
        copy.writer = &kept.writer;
    }
    void TearDown() override
    {
        if (instance && replayed)
            dGLDestroyContext(instance, replayed);
        GlCopySourceSuite::TearDown();
    }

    // The kept render commands and pixel store requests run on the second
    // context.
    void replay()
    {
        for (const auto &request : kept.requests) {
            if (request[0] != glxMajor)
                continue;
            if (request[1] == minorRender)
                dGLRender(instance, replayedTag, request.data() + 8,
                          request.data() + request.size());
            else if (request[1] == minorPixelStorei)
                dGLPixelStorei(instance, replayedTag, wireGet32(&request[8]),
                               int32_t(wireGet32(&request[12])));
        }
    }

    // The state the test sets, as the context answers it: single values,
    // lights, materials, the stipple, the pixel store, and every level of
    // the three matrix stacks (popped on the way: read it last).
    Answers answers(uint32_t tag)
    {
        Answers out;
        auto line = [&](const std::string &what, const uint8_t *values, uint32_t count,
                        uint32_t size) {
            out.lines.push_back(what + " " + (values ? hexOf(values, count * size) : "none"));
        };
        static const GLenum pnames[] = {GL_FOG_MODE,
                                        GL_FOG_DENSITY,
                                        GL_FOG_START,
                                        GL_FOG_END,
                                        GL_FOG_COLOR,
                                        GL_FOG,
                                        GL_LIGHTING,
                                        GL_LIGHT0,
                                        GL_LIGHT1,
                                        GL_LIGHT_MODEL_AMBIENT,
                                        GL_LIGHT_MODEL_TWO_SIDE,
                                        GL_BLEND,
                                        GL_BLEND_SRC,
                                        GL_BLEND_DST,
                                        GL_POLYGON_STIPPLE,
                                        GL_CURRENT_COLOR,
                                        GL_COLOR_CLEAR_VALUE,
                                        GL_DEPTH_FUNC,
                                        GL_DEPTH_TEST,
                                        GL_LINE_WIDTH,
                                        GL_CULL_FACE_MODE,
                                        GL_SHADE_MODEL,
                                        GL_MATRIX_MODE,
                                        GL_MODELVIEW_STACK_DEPTH,
                                        GL_PROJECTION_STACK_DEPTH,
                                        GL_TEXTURE_STACK_DEPTH,
                                        GL_UNPACK_ALIGNMENT,
                                        GL_PACK_ROW_LENGTH,
                                        GL_POLYGON_MODE,
                                        GL_LINE_STIPPLE_PATTERN,
                                        GL_LINE_STIPPLE_REPEAT,
                                        GL_ALPHA_TEST_FUNC,
                                        GL_ALPHA_TEST_REF,
                                        GL_SCISSOR_BOX,
                                        GL_VIEWPORT,
                                        GL_CLIP_PLANE0,
                                        GL_COLOR_MATERIAL,
                                        GL_MAP1_GRID_SEGMENTS,
                                        GL_ACTIVE_TEXTURE};
        for (GLenum pname : pnames) {
            uint32_t count = 0;
            const uint8_t *values = dGLGetDoublev(instance, tag, pname, &count);
            line("get 0x" + std::to_string(pname), values, count, 8);
        }
        for (GLenum light : {GL_LIGHT0, GL_LIGHT1})
            for (GLenum pname : {GL_AMBIENT, GL_DIFFUSE, GL_SPECULAR, GL_POSITION,
                                 GL_SPOT_DIRECTION, GL_SPOT_CUTOFF, GL_LINEAR_ATTENUATION}) {
                uint32_t count = 0;
                const uint8_t *values = dGLGetLightfv(instance, tag, light, pname, &count);
                line("light " + std::to_string(light) + "/" + std::to_string(pname), values, count,
                     4);
            }
        for (GLenum pname : {GL_AMBIENT, GL_DIFFUSE, GL_SHININESS}) {
            uint32_t count = 0;
            const uint8_t *values = dGLGetMaterialfv(instance, tag, GL_BACK, pname, &count);
            line("material " + std::to_string(pname), values, count, 4);
        }
        uint32_t activeCount = 0;
        int32_t active = 0;
        memcpy(&active, dGLGetIntegerv(instance, tag, GL_ACTIVE_TEXTURE, &activeCount), 4);
        for (GLenum unit : {GL_TEXTURE1, GL_TEXTURE0}) {
            dGLMakeCurrent(instance, tag);
            instance->entryPoints.glActiveTexture(unit);
            uint32_t count = 0;
            const uint8_t *binding = dGLGetIntegerv(instance, tag, GL_TEXTURE_BINDING_2D, &count);
            line("unit " + std::to_string(unit) + " binding", binding, count, 4);
            uint8_t on = dGLIsEnabled(instance, tag, GL_TEXTURE_2D);
            line("unit " + std::to_string(unit) + " enabled", &on, 1, 1);
            const uint8_t *mode =
                dGLGetTexEnviv(instance, tag, GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &count);
            line("unit " + std::to_string(unit) + " mode", mode, count, 4);
        }
        dGLMakeCurrent(instance, tag);
        instance->entryPoints.glActiveTexture(GLenum(active));
        line("plane", dGLGetClipPlane(instance, tag, GL_CLIP_PLANE0), 32, 1);
        line("stipple", dGLGetPolygonStipple(instance, tag, 0), 128, 1);
        for (auto [mode, pname, depth] :
             {std::tuple{GL_MODELVIEW, GL_MODELVIEW_MATRIX, GL_MODELVIEW_STACK_DEPTH},
              std::tuple{GL_PROJECTION, GL_PROJECTION_MATRIX, GL_PROJECTION_STACK_DEPTH}}) {
            uint32_t count = 0;
            int32_t levels = 0;
            memcpy(&levels, dGLGetIntegerv(instance, tag, depth, &count), 4);
            for (int32_t level = levels; level >= 1; level--) {
                const uint8_t *matrix = dGLGetDoublev(instance, tag, pname, &count);
                line("matrix " + std::to_string(mode) + " level " + std::to_string(level), matrix,
                     count, 8);
                dGLMakeCurrent(instance, tag);
                instance->entryPoints.glMatrixMode(mode);
                instance->entryPoints.glPopMatrix();
            }
        }
        return out;
    }

    // Fog, two lights, blending, a modelview stack of depth 3 under
    // projection mode, a stipple, textures bound on two units with the
    // second active, and more, as a client would leave them.
    void giveState()
    {
        const DglEntryPoints &e = gl();
        for (GLenum mode : {GL_PROJECTION, GL_MODELVIEW}) {
            e.glMatrixMode(mode);
            e.glLoadIdentity();
        }
        e.glFogi(GL_FOG_MODE, GL_LINEAR);
        e.glFogf(GL_FOG_START, 2.5f);
        e.glFogf(GL_FOG_END, 40.0f);
        const GLfloat fogColor[] = {0.25f, 0.5f, 0.75f, 1.0f};
        e.glFogfv(GL_FOG_COLOR, fogColor);
        e.glEnable(GL_FOG);
        e.glEnable(GL_LIGHTING);
        e.glEnable(GL_LIGHT1);
        e.glDisable(GL_DITHER);
        const GLfloat diffuse[] = {0.9f, 0.1f, 0.2f, 1.0f};
        e.glLightfv(GL_LIGHT1, GL_DIFFUSE, diffuse);
        const GLfloat position[] = {1.0f, 2.0f, 3.0f, 1.0f};
        e.glLightfv(GL_LIGHT1, GL_POSITION, position);
        e.glLightf(GL_LIGHT1, GL_SPOT_CUTOFF, 45.0f);
        e.glLightf(GL_LIGHT0, GL_LINEAR_ATTENUATION, 0.5f);
        const GLfloat ambient[] = {0.1f, 0.2f, 0.3f, 1.0f};
        e.glLightModelfv(GL_LIGHT_MODEL_AMBIENT, ambient);
        e.glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, 1);
        const GLfloat backDiffuse[] = {0.3f, 0.6f, 0.9f, 1.0f};
        e.glMaterialfv(GL_BACK, GL_DIFFUSE, backDiffuse);
        e.glMaterialf(GL_BACK, GL_SHININESS, 12.0f);
        e.glEnable(GL_BLEND);
        e.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        e.glColor3f(0.5f, 0.25f, 0.125f);
        e.glClearColor(0.1f, 0.2f, 0.3f, 0.4f);
        e.glDepthFunc(GL_LEQUAL);
        e.glEnable(GL_DEPTH_TEST);
        e.glLineWidth(3.0f);
        e.glCullFace(GL_FRONT);
        e.glShadeModel(GL_FLAT);
        e.glPolygonMode(GL_BACK, GL_LINE);
        e.glLineStipple(3, 0x0F0F);
        e.glAlphaFunc(GL_GREATER, 0.5f);
        e.glScissor(1, 2, 10, 20);
        e.glViewport(2, 3, 20, 25);
        e.glEnable(GL_COLOR_MATERIAL);
        e.glMapGrid1d(7, 0.0, 2.0);
        const GLdouble plane[] = {1.0, -1.0, 0.5, 2.0};
        e.glClipPlane(GL_CLIP_PLANE0, plane);
        e.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        e.glPixelStorei(GL_PACK_ROW_LENGTH, 9);
        GLubyte stipple[128];
        for (int i = 0; i < 128; i++)
            stipple[i] = GLubyte(i % 3 ? 0xAA : 0x55);
        e.glPolygonStipple(stipple);
        e.glEnable(GL_POLYGON_STIPPLE);
        e.glActiveTexture(GL_TEXTURE1);
        e.glBindTexture(GL_TEXTURE_2D, 5);
        e.glEnable(GL_TEXTURE_2D);
        e.glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_DECAL);
        e.glActiveTexture(GL_TEXTURE0);
        e.glBindTexture(GL_TEXTURE_2D, 3);
        e.glMatrixMode(GL_MODELVIEW);
        e.glTranslated(1, 2, 3);
        e.glPushMatrix();
        e.glRotated(30, 0, 0, 1);
        e.glPushMatrix();
        e.glScaled(2, 3, 4);
        e.glMatrixMode(GL_PROJECTION);
        e.glOrtho(-1, 1, -2, 2, -3, 3);
        e.glPushMatrix();
        e.glFrustum(-1, 1, -1, 1, 1, 10);
        e.glActiveTexture(GL_TEXTURE1);
    }

    uint32_t replayed = 0, replayedTag = 0;
    KeptRequests kept;
    StateCopy copy{};
};

TEST_F(GlCopyState, AReplayedCopyAnswersAsTheOriginalAndTheOriginalKeepsItsState)
{
    giveState();
    Answers expected = answers(sourceTag);
    giveState(); // again: answers() popped the stacks
    ASSERT_NE(answers(replayedTag), expected) << "a fresh context differs from the original";

    ASSERT_EQ(glcopyContext(&context, &client, &copy), nullptr);
    replay();
    EXPECT_EQ(answers(replayedTag), expected);
    EXPECT_EQ(answers(sourceTag), expected) << "the original's state as it was";

    std::vector<uint8_t> minors = minorsOf(kept);
    ASSERT_FALSE(minors.empty());
    EXPECT_EQ(minors.front(), 3) << "GLXCreateContext first";
    EXPECT_EQ(minors.back(), 142) << "a Flush ends the context";
}

// A context no tag binds is read on a 1x1 window of its visual through a
// binding of the copy's own, and written under a tag of the copy's own on a
// 1x1 window of the target; both go again at its end.
TEST_F(GlCopyState, AContextNoTagBindsIsCopiedThroughTemporaryTagsAndWindows)
{
    giveState();
    Answers expected = answers(sourceTag);
    giveState();
    dGLDestroyTag(instance, sourceTag); // the client's binding: gone
    GlxGlobals &glx = proxyState->extensions.glx;
    memset(&glx.tags[1], 0, sizeof(GlxTag));
    glx.tagCount = 1;
    head.rootWindow = uint32_t(DefaultRootWindow(display));
    auto boundSlots = [&] {
        int bound = 0;
        for (const DglTagSlot &slot : instance->tags)
            bound += slot.context != nullptr;
        return bound;
    };
    int slotsBefore = boundSlots();

    ASSERT_EQ(glcopyContext(&context, &client, &copy), nullptr);
    EXPECT_EQ(glx.tagCount, 1u) << "the copy's tag went again";
    EXPECT_EQ(boundSlots(), slotsBefore) << "the copy's binding went again";
    // On the target: the scratch window and its colormap first, the tag's
    // release and the window's destruction last.
    std::vector<std::string> kinds;
    for (const auto &r : kept.requests)
        kinds.push_back((r[0] == glxMajor ? "glx " : "core ") +
                        std::to_string(r[0] == glxMajor ? r[1] : r[0]));
    ASSERT_GE(kinds.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 4),
              (std::vector<std::string>{"glx 3", "core 78", "core 1", "core 79"}));
    EXPECT_EQ(std::vector<std::string>(kinds.end() - 3, kinds.end()),
              (std::vector<std::string>{"glx 142", "glx 5", "core 4"}));
    uint32_t window = wireGet32(&kept.requests[2][4]);
    EXPECT_EQ(wireGet32(&kept.requests.back()[4]), window);

    sourceTag = dGLBindTag(instance, source, uint32_t(this->window), uint32_t(this->window), 1);
    replay();
    EXPECT_EQ(answers(replayedTag), expected);
}

// A context in selection mode with two names pushed: the target is put
// into it and given two names; the pushes follow the state.
TEST_F(GlCopyState, ASelectingContextSelectsOnItsCopyWithItsNameStackDepth)
{
    dGLSelectBuffer(instance, sourceTag, 64);
    const uint8_t *buffer = nullptr;
    uint32_t count = 0;
    dGLRenderMode(instance, sourceTag, GL_SELECT, &buffer, &count);
    const DglEntryPoints &e = gl();
    e.glInitNames();
    e.glPushName(7);
    e.glPushName(9);
    ASSERT_EQ(glcopyContext(&context, &client, &copy), nullptr);
    int renderMode = -1;
    size_t pushes = 0;
    for (size_t i = 0; i < kept.requests.size(); i++) {
        const auto &r = kept.requests[i];
        if (r[0] == glxMajor && r[1] == 107 && wireGet32(&r[8]) == GL_SELECT)
            renderMode = int(i);
        if (r[0] == glxMajor && r[1] == minorRender && renderMode >= 0)
            for (size_t at = 8; at + 8 <= r.size() && wireGet16(&r[at]) >= 4;
                 at += wireGet16(&r[at])) {
                if (wireGet16(&r[at + 2]) == 125 && wireGet32(&r[at + 4]) == 0)
                    pushes++;
            }
    }
    EXPECT_GE(renderMode, 0) << "RenderMode GL_SELECT";
    EXPECT_EQ(pushes, 2u);
    dGLRenderMode(instance, sourceTag, GL_RENDER, &buffer, &count);
}

// The library's pixel reads and context makings, wrapped while it lives:
// how many ran on this thread and how many on another.
struct PixelReads {
    explicit PixelReads(DglInstance *on) : instance(on), saved(on->entryPoints)
    {
        main = std::this_thread::get_id();
        real = saved;
        here = elsewhere = 0;
        DglEntryPoints &gl = instance->entryPoints;
        gl.glReadPixels = [](GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,
                             GLenum type, void *pixels) {
            note();
            real.glReadPixels(x, y, width, height, format, type, pixels);
        };
        gl.glXCreateContext = [](Display *d, XVisualInfo *v, GLXContext s, Bool direct) {
            note();
            bool refused = refuseElsewhere && std::this_thread::get_id() != main;
            return refused ? GLXContext(NULL) : real.glXCreateContext(d, v, s, direct);
        };
    }
    ~PixelReads()
    {
        instance->entryPoints = saved;
        refuseElsewhere = false;
    }
    static void note() { (std::this_thread::get_id() == main ? here : elsewhere)++; }
    DglInstance *instance;
    DglEntryPoints saved;
    static inline DglEntryPoints real = {};
    static inline std::thread::id main;
    static inline std::atomic<int> here{0}, elsewhere{0};
    // The library makes no context on another thread.
    static inline std::atomic<bool> refuseElsewhere{false};
};

// How the copy gets the pbuffer's pixels: it reads them itself; they were
// read before on the GL thread of the lane that made the pbuffer, as a
// snapshot's request has them read; or the request took them once while
// it was read in parts, the pbuffer was drawn again meanwhile, and they
// are read again when the rest of it came.
enum class PixelsRead { here, ahead, againAfterAPart, againAfterTheClientLeft };

class GlCopyPbuffer : public GlCopyState, public ::testing::WithParamInterface<PixelsRead> {
protected:
    static constexpr uint32_t width = 16, height = 8, pbufferId = 0x200010;

    void SetUp() override
    {
        loopInit();
        client.index = 2; // every context and pbuffer is made on its lane
        client.next = nullptr;
        client.prev = &client;
        client.requestCount = 7;
        clientList = &client;
        currentClient = &client;
        ASSERT_NO_FATAL_FAILURE(GlCopyState::SetUp());
        GLXFBConfig config = dGLFindFBConfigBy(instance, 0, GLX_VISUAL_ID, visual.visualId);
        ASSERT_NE(config, nullptr);
        int fbconfigId = 0;
        instance->entryPoints.glXGetFBConfigAttrib(display, config, GLX_FBCONFIG_ID, &fbconfigId);
        original = dGLCreatePbuffer(instance, 0, uint32_t(fbconfigId), width, height, 0, 1);
        copied = dGLCreatePbuffer(instance, 0, uint32_t(fbconfigId), width, height, 0, 1);
        ASSERT_NE(original, 0u);
        ASSERT_NE(copied, 0u);
    }
    void TearDown() override
    {
        if (instance) {
            dGLDestroyPbuffer(instance, original);
            dGLDestroyPbuffer(instance, copied);
        }
        currentClient = nullptr;
        clientList = nullptr;
        GlCopyState::TearDown();
        loopFreeAll();
    }
    // Blue with a corner of the colour given at the origin and a green one
    // at the far end.
    void draw(float red, float green)
    {
        uint32_t drawTag = dGLBindTag(instance, source, original, original, 1);
        dGLMakeCurrent(instance, drawTag);
        const DglEntryPoints &e = instance->entryPoints;
        e.glViewport(0, 0, width, height);
        e.glDisable(GL_SCISSOR_TEST);
        e.glClearColor(0, 0, 1, 1);
        e.glClear(GL_COLOR_BUFFER_BIT);
        e.glEnable(GL_SCISSOR_TEST);
        e.glScissor(0, 0, 5, 3);
        e.glClearColor(red, green, 0, 1);
        e.glClear(GL_COLOR_BUFFER_BIT);
        e.glScissor(9, 4, 7, 4);
        e.glClearColor(0, 1, 0, 1);
        e.glClear(GL_COLOR_BUFFER_BIT);
        e.glFinish();
        dGLDestroyTag(instance, drawTag);
    }
    // The snapshot's reads handed to the lanes, run there and ended here.
    void readAhead()
    {
        EXPECT_TRUE(glcopyReadBeforeSnapshot(&client)) << "handed to the lane";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (dGLBusy(instance) && std::chrono::steady_clock::now() < deadline)
            loopPass(20);
        EXPECT_FALSE(dGLBusy(instance));
    }
    std::vector<uint8_t> pixelsOf(uint32_t pbuffer)
    {
        uint32_t tag = dGLBindTag(instance, source, pbuffer, pbuffer, 1);
        uint32_t count = 0, elementSize = 0;
        const uint8_t *image = dGLReadPixels(instance, tag, 0, 0, width, height, GL_RGB,
                                             GL_UNSIGNED_BYTE, 0, 0, &count, &elementSize);
        std::vector<uint8_t> pixels;
        if (image)
            pixels.assign(image, image + count * elementSize);
        dGLDestroyTag(instance, tag);
        return pixels;
    }
    // The original pbuffer in the model as client 2's (ids 0x200000 up),
    // with GLX recorded: what the copy walks.
    void enterPbuffer()
    {
        record = GlxPbuffer{&screen,          &visual, pbufferId, 0,       uint16_t(width),
                            uint16_t(height), 0,       1,         original};
        savedRecord = proxyState->extensions.glx.record;
        proxyState->extensions.glx.record = &glxRecord;
        savedShift = proxyState->idShift;
        savedMask = proxyState->idMask;
        proxyState->idShift = 20;
        proxyState->idMask = 0xFFFFF;
        ASSERT_EQ(resInitRow(client.index), 1);
        ASSERT_EQ(resAdd(pbufferId, resKindGlxPbuffer, &record), 1);
    }
    void leavePbuffer()
    {
        resRemoveKind(pbufferId, resKindGlxPbuffer);
        resFreeClient(client.index);
        proxyState->idShift = savedShift;
        proxyState->idMask = savedMask;
        proxyState->extensions.glx.record = savedRecord;
    }
    uint32_t original = 0, copied = 0;
    GlxPbuffer record{};
    ExtensionRecord glxRecord{};
    ExtensionRecord *savedRecord = nullptr;
    uint32_t savedShift = 0, savedMask = 0;
};

INSTANTIATE_TEST_SUITE_P(Pixels, GlCopyPbuffer,
                         ::testing::Values(PixelsRead::here, PixelsRead::ahead,
                                           PixelsRead::againAfterAPart,
                                           PixelsRead::againAfterTheClientLeft),
                         [](const ::testing::TestParamInfo<PixelsRead> &info) {
                             switch (info.param) {
                             case PixelsRead::here: return std::string("ReadByTheCopy");
                             case PixelsRead::ahead: return std::string("ReadAhead");
                             case PixelsRead::againAfterAPart:
                                 return std::string("ReadAgainAfterAPart");
                             default: return std::string("ReadAgainAfterTheClientLeft");
                             }
                         });

// A pbuffer the proxy renders, with a pattern drawn into it: the copy
// creates it on the target and draws its pixels there through a context of
// its own, which it lets go again; the pixels drawn from the copy equal the
// original's as it is when the copy is made. Read ahead, the copy calls the
// library for none of it.
TEST_P(GlCopyPbuffer, APbuffersPixelsAreDrawnIntoItsCopy)
{
    const PixelsRead how = GetParam();
    draw(1, 0);
    ASSERT_NO_FATAL_FAILURE(enterPbuffer());
    if (how == PixelsRead::againAfterAPart) {
        readAhead();
        EXPECT_FALSE(glcopyReadBeforeSnapshot(&client)) << "the first part goes on with them";
        draw(1, 1); // a yellow corner while the rest of the request comes
    }
    if (how == PixelsRead::againAfterTheClientLeft) {
        // Its slot, pointer and request count come again with the next client.
        readAhead();
        glxClientGoneHook(client.index);
        draw(1, 1);
    }
    const char *message = nullptr;
    {
        PixelReads reads(instance);
        if (how != PixelsRead::here) {
            readAhead();
            EXPECT_FALSE(glcopyReadBeforeSnapshot(&client)) << "the request goes on";
        }
        message = glcopyPbuffersAndContexts(&copy);
        if (how == PixelsRead::here) {
            EXPECT_EQ(PixelReads::here, 2);
        } else {
            EXPECT_EQ(PixelReads::here, 0) << "the copy read the library";
            EXPECT_EQ(PixelReads::elsewhere, 2) << "a context made and the pixels read there";
        }
    }
    leavePbuffer();
    ASSERT_EQ(message, nullptr);

    std::vector<uint8_t> minors = minorsOf(kept);
    EXPECT_EQ(minors, (std::vector<uint8_t>{minorCreatePbuffer, minorCreateContext, minorRender,
                                            minorMakeCurrent, minorDestroyContext}));
    const std::vector<uint8_t> &create = kept.requests.at(0);
    ASSERT_EQ(create.size(), 52u);
    std::vector<uint32_t> fields;
    for (size_t at = 4; at < 52; at += 4)
        fields.push_back(wireGet32(&create[at]));
    EXPECT_EQ(fields, (std::vector<uint32_t>{0, visual.visualId, pbufferId, 4, GLX_PBUFFER_WIDTH,
                                             width, GLX_PBUFFER_HEIGHT, height, GLX_LARGEST_PBUFFER,
                                             0, GLX_PRESERVED_CONTENTS, 1}));

    // The drawing request run on a context bound to the second pbuffer.
    uint32_t replayTag = dGLBindTag(instance, replayed, copied, copied, 0);
    for (const auto &request : kept.requests)
        if (request[0] == glxMajor && request[1] == minorRender)
            dGLRender(instance, replayTag, request.data() + 8, request.data() + request.size());
    std::vector<uint8_t> expected = pixelsOf(original);
    ASSERT_EQ(expected.size(), 16u * 8u * 3u);
    EXPECT_EQ(expected[0], 0xFF) << "the corner was drawn";
    bool yellow = how == PixelsRead::againAfterAPart || how == PixelsRead::againAfterTheClientLeft;
    EXPECT_EQ(expected[1], yellow ? 0xFF : 0x00);
    EXPECT_EQ(pixelsOf(copied), expected);
    dGLDestroyTag(instance, replayTag);
}

// The lane could not read the pbuffer: it is created on the target without
// its pixels, with a warning, and the copy goes on.
TEST_F(GlCopyPbuffer, APbufferItsLaneCouldNotReadIsCopiedWithoutItsPixels)
{
    LogCapture log("glcopystate_test", {&logWarningChannel}, true);
    draw(1, 0);
    ASSERT_NO_FATAL_FAILURE(enterPbuffer());
    const char *message = nullptr;
    {
        PixelReads reads(instance);
        PixelReads::refuseElsewhere = true;
        readAhead();
        EXPECT_FALSE(glcopyReadBeforeSnapshot(&client));
        message = glcopyPbuffersAndContexts(&copy);
        EXPECT_EQ(PixelReads::here, 0) << "nor read here instead";
    }
    leavePbuffer();
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(minorsOf(kept), (std::vector<uint8_t>{minorCreatePbuffer}));
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_NE(LogCapture::lines()[0].find("Pixels of GLX pbuffer 0x200010 on test:0.0 not read"),
              std::string::npos)
        << LogCapture::lines()[0];
}

} // namespace

// The copy's commands are sized by the render table: one that disagrees with
// its row is a writer's fault and reaches no buffer.
TEST(GlCopyCommands, AreWrittenOnlyAtTheSizeTheirRowGives)
{
    struct Case {
        const char *what;
        uint16_t opcode;
        std::initializer_list<uint32_t> words;
        bool written;
    } cases[] = {
        {"the fixed size", glxRenderOpcode("glCullFace"), {GL_BACK}, true},
        {"a word too many", glxRenderOpcode("glCullFace"), {GL_BACK, 0}, false},
        {"a word short", glxRenderOpcode("glColor4dv"), {0, 0, 0, 0, 0, 0, 0}, false},
        {"a vector of the pname's length",
         glxRenderOpcode("glFogfv"),
         {GL_FOG_COLOR, 0, 0, 0, 0},
         true},
        {"the proxy's own name command", 9900, {1}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GlxCommandBuffer buffer{};
        glcopyAppendWords(&buffer, c.opcode, c.words);
        EXPECT_EQ(buffer.first != nullptr, c.written);
        glxFreeCommandBuffer(&buffer);
    }
}
