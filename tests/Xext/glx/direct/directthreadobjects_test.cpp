// Xext/glx/direct/directthreadobjects_test.cpp - object commands on the GL
// thread: their names mapped before the hand-over, what the shadows learn
// when the job ends, and a client's own GLX pixmap bound as a texture behind
// its frames.
#include <gtest/gtest.h>

#include "Xext/glx/direct/directthreadsuite.h"

namespace {

constexpr uint16_t shaderSource = 253, compileShader = 240, attachShader = 241, linkProgram = 242,
                   useProgram = 243, bindBuffer = 290, arrayPointer = 291, enableArray = 292,
                   bufferData = 298;
// The client's names of its programs and shaders lie this far above the
// library's, so that a name the library gets unmapped is none of its own.
constexpr uint32_t clientNameOffset = 100;
// The two strings of the fragment shader every frame here draws with.
const std::string sourceHead = "void main() {",
                  sourceTail = " gl_FragColor = vec4(0.2, 0.6, 1.0, 1.0); }";

// The client's GLX tag 1 binds the instance's tag (its context in the
// suite's share group), as the GLX layer has it, so that the shadows map
// and learn the client's names.
class DirectThreadObjects : public DirectThread {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(DirectThread::SetUp());
        giveContext(0x600001);
        GlxGlobals &glx = proxyState->extensions.glx;
        savedGlx = glx;
        glxTags[clientTag].owner = &client;
        glxTags[clientTag].context = &context;
        glxTags[clientTag].displayTag = tag;
        glx.tags = glxTags;
        glx.tagCount = 2;
        instance->tags[tag].owner = clientTag;
    }
    void TearDown() override
    {
        if (instance) {
            dGLSettle(instance);
            instance->tags[tag].owner = 0;
        }
        proxyState->extensions.glx = savedGlx;
        glxShareGroupFreeShadows(&group);
        DirectThread::TearDown();
    }
    // A shader and a program made in the library here, which the shadows
    // know under the client's names.
    struct Objects {
        uint32_t shader, program;
    };
    Objects makeObjects()
    {
        const DglEntryPoints &gl = instance->entryPoints;
        dGLMakeCurrent(instance, tag);
        Objects made{gl.glCreateShader(GL_FRAGMENT_SHADER), gl.glCreateProgram()};
        glxShadowCreateShader(clientTag, made.shader + clientNameOffset, made.shader,
                              GL_FRAGMENT_SHADER);
        glxShadowCreateProgram(clientTag, made.program + clientNameOffset, made.program);
        return made;
    }
    // The words of a ShaderSource of the strings.
    static std::vector<uint32_t> source(uint32_t shader, const std::vector<std::string> &strings)
    {
        std::vector<uint32_t> words = {shader, uint32_t(strings.size())};
        std::string text;
        for (const std::string &each : strings) {
            words.push_back(uint32_t(each.size()));
            text += each;
        }
        text.resize((text.size() + 3) / 4 * 4, '\0');
        for (size_t at = 0; at < text.size(); at += 4) {
            uint32_t word;
            memcpy(&word, text.data() + at, 4);
            words.push_back(word);
        }
        return words;
    }
    // A frame that fills a buffer with a square over the whole window,
    // builds a program of the shader (the client's names) and draws the
    // square from the buffer with it.
    static Body frame(uint32_t shader, uint32_t program, uint32_t buffer)
    {
        Body body;
        body.command(clearColor, {f(0), f(0), f(0), f(1)})
            .command(clear, {GL_COLOR_BUFFER_BIT})
            .command(bindBuffer, {GL_ARRAY_BUFFER, buffer})
            .command(bufferData, {32, 0, GL_ARRAY_BUFFER, GL_STATIC_DRAW, 0, f(-1), f(-1), f(1),
                                  f(-1), f(-1), f(1), f(1), f(1)})
            .command(shaderSource, source(shader, {sourceHead, sourceTail}))
            .command(compileShader, {shader})
            .command(attachShader, {program, shader})
            .command(linkProgram, {program})
            .command(useProgram, {program})
            .command(arrayPointer, {0, 0, GL_VERTEX_ARRAY, 0, 2, GL_FLOAT, 0, 0})
            .command(enableArray, {GL_VERTEX_ARRAY, 0})
            .command(drawShipped, {GL_TRIANGLE_STRIP, 0, 4, 0});
        return body;
    }
    // What the shadows know of the objects: the shader's source, compiled,
    // the program linked from it and in use, and the buffer bound.
    struct Learned {
        std::string source;
        uint32_t strings;
        bool compiled, linked, attached, inUse, bufferBound;
        bool operator==(const Learned &) const = default;
        friend std::ostream &operator<<(std::ostream &out, const Learned &known)
        {
            return out << "{\"" << known.source << "\" in " << known.strings << " strings"
                       << (known.compiled ? ", compiled" : "") << (known.linked ? ", linked" : "")
                       << (known.attached ? ", attached" : "") << (known.inUse ? ", in use" : "")
                       << (known.bufferBound ? ", buffer bound" : "") << "}";
        }
    };
    Learned learned(const Objects &objects, uint32_t buffer)
    {
        Learned known{};
        const GlxShader *shader = glxFindShader(clientTag, objects.shader);
        const GlxProgram *program = glxFindProgram(clientTag, objects.program);
        if (!shader || !program)
            return known;
        known.strings = shader->stringCount;
        uint64_t total = 0;
        for (uint32_t i = 0; i < shader->stringCount; i++)
            total += shader->stringLengths[i];
        if (shader->source)
            known.source.assign(shader->source, total);
        known.compiled = shader->compiled;
        known.linked = program->linked;
        known.attached = program->attachments && program->attachments->shader == shader;
        known.inUse = program->inUse;
        const GlxBufferRecord *record = glxFindBuffer(buffer, &group);
        known.bufferBound = record && record->target == GL_ARRAY_BUFFER;
        return known;
    }

    GlxTag glxTags[2] = {};
    GlxGlobals savedGlx{};
};

const std::vector<uint8_t> drawnColour = {51, 153, 255};

} // namespace

// A frame of buffers, shaders and programs goes to the GL thread: the
// client's names reach the library as its own, the picture is the one the
// same frame gives here, and the shadows learn of it only when its job
// ends here - not while it runs, nor once it ran there. A context another
// client makes meanwhile changes the context records the frame's charges
// walk.
TEST_F(DirectThreadObjects, ObjectCommandsRunThereAndTheShadowsLearnWhenTheJobEnds)
{
    constexpr uint32_t hereBuffer = 7, thereBuffer = 8;
    const Objects here = makeObjects(), there = makeObjects();
    const Learned all = {sourceHead + sourceTail, 2, true, true, true, true, true};

    // Here, as the main thread runs a frame it may not hand over.
    Body hereFrame =
        frame(here.shader + clientNameOffset, here.program + clientNameOffset, hereBuffer);
    dGLRunRender(instance, tag, hereFrame.begin(), hereFrame.end());
    ASSERT_EQ(instance->thread, nullptr);
    EXPECT_EQ(learned(here, hereBuffer), all) << "learned at once here";
    const std::vector<uint8_t> drawnHere = middle();
    ASSERT_EQ(drawnHere.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_NEAR(drawnHere[i], drawnColour[i], 2) << "drawn by the program, component " << i;
    // Back to the fixed pipeline: a program not used there draws white.
    const DglEntryPoints &gl = instance->entryPoints;
    gl.glUseProgram(0);
    gl.glDisableClientState(GL_VERTEX_ARRAY);
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);

    // A name mapped twice, or not at all, is one the shadows do not know.
    LogCapture log("directthread_test", {&logProblemChannel, &logWarningChannel}, true);
    Body thereFrame =
        frame(there.shader + clientNameOffset, there.program + clientNameOffset, thereBuffer);
    dGLRender(instance, tag, thereFrame.begin(), thereFrame.end());
    ASSERT_NE(instance->thread, nullptr);
    ASSERT_EQ(client.glFramesAhead, 1u) << "handed to the GL thread";
    uint32_t strangers = strangersContext();
    EXPECT_NE(strangers, 0u);
    // A call behind the frame on its lane says when the frame ran there
    // (its signal outlives the test should the wait give up).
    struct Signal {
        std::mutex mutex;
        std::condition_variable ran;
        bool set = false;
    };
    auto signal = std::make_shared<Signal>();
    ASSERT_TRUE(dGLDefer(instance, instance->tags[tag].lane, [signal](DglInstance *) {
        std::lock_guard<std::mutex> lock(signal->mutex);
        signal->set = true;
        signal->ran.notify_one();
    }));
    {
        std::unique_lock<std::mutex> lock(signal->mutex);
        ASSERT_TRUE(signal->ran.wait_for(lock, std::chrono::seconds(60),
                                         [&signal] { return signal->set; }));
    }
    EXPECT_EQ(learned(there, thereBuffer), Learned{}) << "ran there, not yet ended here";
    for (int pass = 0; pass < 3000 && dGLBusy(instance); pass++)
        loopPass(20);
    ASSERT_FALSE(dGLBusy(instance));
    EXPECT_EQ(learned(there, thereBuffer), all);
    EXPECT_EQ(middle(), drawnHere);
    EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{});
    if (strangers)
        dGLDestroyContext(instance, strangers);
}

namespace {

// A vendor-private request run as the GLX layer's runner does.
void runVendorCode(DglInstance *instance, uint32_t tag, const uint8_t *request, uint32_t length)
{
    uint32_t code;
    memcpy(&code, request + 4, 4);
    dGLVendorPrivate(instance, tag, code, request + 12, request + length);
}

} // namespace

// A request that makes a shader under the client's name is on the GL
// thread: a frame naming programs or shaders does not follow it there but
// waits in its client's input (one naming none follows), and handed all the
// same it maps its names only once that request ended here, by the shader
// the request made.
TEST_F(DirectThreadObjects, AFrameMapsItsNamesOnlyAfterTheRequestsThatMayMakeThem)
{
    constexpr uint8_t glxMajor = 150;
    constexpr uint32_t createShader = 90000, clientShader = 200;
    // A second shader, made here before (making it would end the request):
    // the frame gives it two strings after the first's one, and each
    // command's lengths are its own when the shadows learn them.
    const Objects second = makeObjects();
    dGLInstallRequestHooks(glxMajor, NULL);
    std::vector<uint8_t> create = {glxMajor, X_GLXVendorPrivate, 5, 0};
    for (uint32_t word : {createShader, clientTag, clientShader, uint32_t(GL_FRAGMENT_SHADER)})
        create.insert(create.end(), {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16),
                                     uint8_t(word >> 24)});
    ASSERT_TRUE(
        dGLDetachRequest(instance, tag, create.data(), uint32_t(create.size()), runVendorCode));
    ASSERT_EQ(client.glFramesAhead, 1u);

    auto render = [](const Body &body) {
        std::vector<uint8_t> bytes = {glxMajor, X_GLXRender, 0, 0, clientTag, 0, 0, 0};
        bytes.insert(bytes.end(), body.begin(), body.end());
        bytes[2] = uint8_t(bytes.size() / 4);
        return bytes;
    };
    Body naming, plain;
    naming.command(compileShader, {clientShader});
    plain.command(clear, {GL_COLOR_BUFFER_BIT});
    const std::vector<uint8_t> namingRequest = render(naming), plainRequest = render(plain);
    EXPECT_TRUE(xprotoRequestWaits(&client, namingRequest.data(), uint32_t(namingRequest.size())))
        << "a frame naming a shader";
    client.glWaiting = 0;
    EXPECT_FALSE(xprotoRequestWaits(&client, plainRequest.data(), uint32_t(plainRequest.size())))
        << "a frame naming none";

    Body frame;
    frame.command(shaderSource, source(clientShader, {sourceHead}))
        .command(shaderSource, source(second.shader + clientNameOffset, {sourceHead, sourceTail}));
    dGLRender(instance, tag, frame.begin(), frame.end());
    EXPECT_EQ(client.glFramesAhead, 1u) << "the request ended here, the frame handed over";
    dGLSettle(instance);
    dGLRemoveRequestHooks();

    uint32_t library = glxMapShaderName(clientTag, clientShader);
    ASSERT_NE(library, clientShader) << "the shadows know the shader the request made";
    auto sources = [](uint32_t shader) {
        std::vector<std::string> strings;
        const GlxShader *record = glxFindShader(clientTag, shader);
        for (uint32_t i = 0, at = 0; record && i < record->stringCount; i++) {
            strings.emplace_back(record->source + at, record->stringLengths[i]);
            at += record->stringLengths[i];
        }
        return strings;
    };
    EXPECT_EQ(sources(library), std::vector<std::string>{sourceHead});
    EXPECT_EQ(sources(second.shader), (std::vector<std::string>{sourceHead, sourceTail}));
    GLint length = 0;
    dGLMakeCurrent(instance, tag);
    instance->entryPoints.glGetShaderiv(library, GL_SHADER_SOURCE_LENGTH, &length);
    EXPECT_EQ(length, GLint(sourceHead.size() + 1)) << "the library's shader has the source";
}

// The state copy runs its own commands on the client's context here: the
// shadows, which learn nothing of them while it runs, would learn of them
// when a job ended after it.
TEST_F(DirectThreadObjects, TheStateCopysCommandsRunHere)
{
    const Objects objects = makeObjects();
    Body use;
    use.command(useProgram, {objects.program + clientNameOffset});
    proxyState->extensions.glx.copyInProgress = 1;
    dGLRender(instance, tag, use.begin(), use.end());
    proxyState->extensions.glx.copyInProgress = 0;
    EXPECT_EQ(client.glFramesAhead, 0u);
    EXPECT_FALSE(dGLBusy(instance));
    dGLSettle(instance);
    const GlxProgram *program = glxFindProgram(clientTag, objects.program);
    ASSERT_NE(program, nullptr);
    EXPECT_FALSE(program->inUse);
}

namespace {

// What the last vendor code run by runVendorCodeNoted answered (on the GL
// thread).
std::atomic<int> vendorAnswer{-1};

void runVendorCodeNoted(DglInstance *instance, uint32_t tag, const uint8_t *request,
                        uint32_t length)
{
    uint32_t code;
    memcpy(&code, request + 4, 4);
    vendorAnswer = dGLVendorPrivate(instance, tag, code, request + 12, request + length);
}

} // namespace

// A client binds its own GLX pixmap as a texture behind its frames, on its
// lane's thread: the square drawn with it shows the pixmap. A GLX pixmap
// made on another lane's connection, unknown on this one's, is refused.
TEST_F(DirectThreadObjects, AClientsOwnGlxPixmapIsBoundAsATextureBehindItsFrames)
{
    constexpr uint8_t glxMajor = 150;
    constexpr uint16_t texCoord2f = 54, vertex2f = 66;
    constexpr uint32_t bindTexImage = 1330, frontLeft = 0x20DE;
    // A pixmap of the window's depth filled with the colour of drawnColour,
    // and one of another colour.
    auto filled = [this](unsigned long pixel) {
        Pixmap pixmap = XCreatePixmap(display, window, side, side, visual.depth);
        GC gc = XCreateGC(display, pixmap, 0, nullptr);
        XSetForeground(display, gc, pixel);
        XFillRectangle(display, pixmap, gc, 0, 0, side, side);
        XFreeGC(display, gc);
        XSync(display, False);
        return pixmap;
    };
    const Pixmap own = filled(0x3399FF), others = filled(0xFF0000);
    // Its own is made on the connection of the tag's lane, the other's on
    // the connection of the client's own lane, which differs.
    client.index = instance->tags[tag].lane;
    const uint32_t ownGlx =
        dGLCreateGLXPixmap(instance, 0, visual.visualId, uint32_t(own), {side, side});
    client.index = 5;
    ASSERT_NE(instance->tags[tag].lane, client.index);
    const uint32_t othersGlx =
        dGLCreateGLXPixmap(instance, 0, visual.visualId, uint32_t(others), {side, side});
    ASSERT_NE(ownGlx, 0u);
    ASSERT_NE(othersGlx, 0u);

    // A GLX pixmap made without texture attributes binds as a rectangle
    // texture: coordinates in texels.
    dGLMakeCurrent(instance, tag);
    const DglEntryPoints &gl = instance->entryPoints;
    GLuint texture = 0;
    gl.glGenTextures(1, &texture);
    gl.glBindTexture(GL_TEXTURE_RECTANGLE_ARB, texture);
    gl.glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.glEnable(GL_TEXTURE_RECTANGLE_ARB);

    dGLInstallRequestHooks(glxMajor, NULL);
    auto bind = [&](uint32_t glxPixmap) {
        std::vector<uint8_t> request = {glxMajor, X_GLXVendorPrivate, 6, 0};
        for (uint32_t word : {bindTexImage, clientTag, glxPixmap, frontLeft, 0u})
            request.insert(request.end(), {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16),
                                           uint8_t(word >> 24)});
        return request;
    };
    Body black;
    black.command(clearColor, {f(0), f(0), f(0), f(1)}).command(clear, {GL_COLOR_BUFFER_BIT});
    struct Case {
        uint32_t glxPixmap;
        int answer;
    };
    const Case cases[] = {{othersGlx, dglVendorBadMatch}, {ownGlx, dglVendorDone}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.glxPixmap == ownGlx ? "its own pixmap" : "another lane's pixmap");
        dGLRender(instance, tag, black.begin(), black.end());
        ASSERT_EQ(client.glFramesAhead, 1u) << "a frame on the lane";
        const std::vector<uint8_t> request = bind(c.glxPixmap);
        EXPECT_FALSE(xprotoRequestWaits(&client, request.data(), uint32_t(request.size())))
            << "follows the frame";
        client.glWaiting = 0;
        vendorAnswer = -1;
        ASSERT_TRUE(dGLDetachRequest(instance, tag, request.data(), uint32_t(request.size()),
                                     runVendorCodeNoted));
        EXPECT_EQ(client.glFramesAhead, 2u);
        dGLSettle(instance);
        EXPECT_EQ(vendorAnswer, c.answer);
    }

    Body square;
    square.command(begin, {GL_QUADS});
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (const auto &corner : corners)
        square.command(texCoord2f, {f((corner[0] + 1) * side / 2), f((corner[1] + 1) * side / 2)})
            .command(vertex2f, {f(corner[0]), f(corner[1])});
    square.command(end, {});
    dGLRender(instance, tag, square.begin(), square.end());
    ASSERT_EQ(client.glFramesAhead, 1u);
    dGLSettle(instance);
    const std::vector<uint8_t> drawn = middle();
    ASSERT_EQ(drawn.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_NEAR(drawn[i], drawnColour[i], 2) << "the pixmap's colour, component " << i;

    dGLRemoveRequestHooks();
    dGLDestroyGLXPixmap(instance, ownGlx);
    dGLDestroyGLXPixmap(instance, othersGlx);
    dGLMakeCurrent(instance, tag);
    gl.glDisable(GL_TEXTURE_RECTANGLE_ARB);
    gl.glDeleteTextures(1, &texture);
    XFreePixmap(display, own);
    XFreePixmap(display, others);
}
