// Xext/glx/direct/directbudget_test.cpp - the clients' estimates of the library's
// memory, charged against an instance's limit with the system's GL library
// current in front of an Xvfb: what replaces, adds up, refuses and gives
// back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/xcore.h"
#include "Xext/glx/direct/directbudget.h"
#include "Xext/glx/direct/directqueries.h"
#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/directwork.h"
#include "Xext/glx/direct/renderbody.h"
#include "Xext/glx/glwindowsuite.h"

namespace {

constexpr uint64_t kib = 1024;

class DirectBudget : public GlWindowSuite {
protected:
    void SetUp() override
    {
        GlWindowSuite::SetUp();
        instance->memoryLimit = 1024 * kib;
        client.index = 5;
        other.index = 6;
        currentClient = &client;
        instance->entryPoints.glGenTextures(2, textures);
        bindTexture(GL_TEXTURE_2D, textures[0]);
    }
    void TearDown() override
    {
        currentClient = nullptr;
        GlWindowSuite::TearDown();
    }
    void bindTexture(GLenum target, GLuint name)
    {
        dGLMakeCurrent(instance, tag);
        instance->entryPoints.glBindTexture(target, name);
    }
    uint64_t charged(const ProxyClient &whose) { return dGLChargedMemory(instance, whose.index); }
    // A render command of two words, as a client sends it.
    void render(uint32_t opcode, uint32_t first, uint32_t second)
    {
        const uint32_t body[] = {first, second};
        dGLRenderCommand(instance, opcode, reinterpret_cast<const uint8_t *>(body), sizeof body);
    }
    void render(uint32_t opcode, std::vector<uint32_t> body)
    {
        dGLRenderCommand(instance, opcode, reinterpret_cast<const uint8_t *>(body.data()),
                         uint32_t(4 * body.size()));
    }
    // A glTexImage2D of side x side RGBA bytes with its pixels, as a client
    // sends it: a pixel head of 20 bytes, the arguments, the image.
    void texImage(uint32_t side)
    {
        std::vector<uint32_t> body = {0,        0,    0,    0, 4,       GL_TEXTURE_2D,   0,
                                      GL_RGBA8, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE};
        body.resize(body.size() + size_t(side) * side, 0x80808080u);
        render(110, std::move(body));
    }
    GLint width(GLint level)
    {
        return dGLGetTexLevelParameteriv(instance, tag, GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH);
    }
    // Whether the render command of one new name made one: it was charged.
    uint32_t madeByRender(uint32_t opcode)
    {
        uint64_t before = charged(client);
        render(opcode, std::vector<uint32_t>{0});
        return charged(client) > before;
    }
    static uint32_t word(const uint8_t *names, uint32_t i)
    {
        uint32_t name;
        memcpy(&name, names + 4 * i, 4);
        return name;
    }

    ProxyClient client{}, other{};
    GLuint textures[2] = {};
};

TEST_F(DirectBudget, EstimatesReplaceAddUpAndStopAtTheLimit)
{
    struct Row {
        GLenum target;
        GLint level;
        uint64_t bytes;
        bool taken;
        uint64_t total; // the client's after the row
    };
    const Row rows[] = {
        {GL_TEXTURE_2D, 0, 600 * kib, true, 600 * kib},
        {GL_TEXTURE_2D, 0, 500 * kib, true, 500 * kib}, // a new image of the level
        {GL_TEXTURE_2D, 1, 500 * kib, true, 1000 * kib},
        {GL_TEXTURE_2D, 2, 25 * kib, false, 1000 * kib}, // one past the limit
        {GL_TEXTURE_2D, 1, 524 * kib, true, 1024 * kib}, // exactly at it
        {GL_TEXTURE_2D, 1, 0, true, 500 * kib},
        {GL_PROXY_TEXTURE_2D, 0, 4096 * kib, true, 500 * kib}, // a proxy holds nothing
    };
    for (const Row &row : rows) {
        EXPECT_EQ(dGLChargeTexImage(instance, row.target, row.level, row.bytes), row.taken)
            << row.level << " " << row.bytes;
        EXPECT_EQ(charged(client), row.total) << row.level << " " << row.bytes;
        EXPECT_EQ(dGLGetError(instance, tag), GLenum(row.taken ? GL_NO_ERROR : GL_OUT_OF_MEMORY));
    }
    // Another client has a limit of its own.
    currentClient = &other;
    bindTexture(GL_TEXTURE_2D, textures[1]);
    EXPECT_TRUE(dGLChargeTexImage(instance, GL_TEXTURE_2D, 0, 1000 * kib));
    EXPECT_EQ(charged(other), 1000 * kib);
    EXPECT_EQ(charged(client), 500 * kib);
}

TEST_F(DirectBudget, FacesBuffersAndRenderbuffersAreObjectsOfTheirOwn)
{
    bindTexture(GL_TEXTURE_CUBE_MAP, textures[1]);
    for (GLenum face = GL_TEXTURE_CUBE_MAP_POSITIVE_X; face <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z;
         face++)
        EXPECT_TRUE(dGLChargeTexImage(instance, face, 0, 100 * kib));
    EXPECT_EQ(charged(client), 600 * kib);
    const DglEntryPoints &gl = instance->entryPoints;
    GLuint buffer = 0, renderbuffer = 0;
    gl.glGenBuffers(1, &buffer);
    EXPECT_TRUE(dGLChargeBufferData(instance, GL_ARRAY_BUFFER, 300 * kib)) << "none bound yet";
    EXPECT_EQ(charged(client), 600 * kib);
    gl.glBindBuffer(GL_ARRAY_BUFFER, buffer);
    EXPECT_TRUE(dGLChargeBufferData(instance, GL_ARRAY_BUFFER, 300 * kib));
    gl.glGenRenderbuffers(1, &renderbuffer);
    gl.glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
    EXPECT_FALSE(dGLChargeRenderbufferStorage(instance, GL_RENDERBUFFER, 200 * kib));
    EXPECT_TRUE(dGLChargeRenderbufferStorage(instance, GL_RENDERBUFFER, 124 * kib));
    EXPECT_EQ(charged(client), 1024 * kib);

    // A delete gives back the object's bytes only, by its kind.
    GLuint texture = textures[1], notABuffer = buffer == texture ? 0 : texture;
    dGLReleaseMemory(instance, DglMemoryKind::buffer, &notABuffer, 1);
    EXPECT_EQ(charged(client), 1024 * kib);
    dGLReleaseMemory(instance, DglMemoryKind::texture, &texture, 1);
    EXPECT_EQ(charged(client), 424 * kib);
    dGLReleaseMemory(instance, DglMemoryKind::buffer, &buffer, 1);
    EXPECT_EQ(charged(client), 124 * kib);
}

TEST_F(DirectBudget, AClientsExitAndTheEndOfAShareGroupGiveEverythingBack)
{
    EXPECT_TRUE(dGLChargeTexImage(instance, GL_TEXTURE_2D, 0, 700 * kib));
    currentClient = &other;
    EXPECT_TRUE(dGLChargeTexImage(instance, GL_TEXTURE_2D, 1, 100 * kib));
    dGLReleaseClientMemory(client.index);
    EXPECT_EQ(charged(client), 0u);
    EXPECT_EQ(charged(other), 100 * kib);

    // A second share group's objects go with its last context.
    uint32_t second = dGLCreateContext(instance, 0, visual.visualId, 0, nullptr, 0);
    uint32_t sharing = dGLCreateContext(instance, 0, visual.visualId, second, nullptr, 0);
    currentClient = nullptr; // bound by none: the window's buffers are charged to nobody
    uint32_t secondTag = dGLBindTag(instance, sharing, uint32_t(window), uint32_t(window), 3);
    currentClient = &other;
    dGLMakeCurrent(instance, secondTag);
    EXPECT_TRUE(dGLChargeTexImage(instance, GL_TEXTURE_2D, 0, 200 * kib));
    EXPECT_EQ(charged(other), 300 * kib);
    dGLDestroyContext(instance, second);
    EXPECT_EQ(charged(other), 300 * kib) << "the group lives on in the context sharing it";
    dGLDestroyContext(instance, sharing);
    EXPECT_EQ(charged(other), 100 * kib);
}

// Every name the library makes is charged by its kind, a generation past
// the limit is answered with zeros and the GL error, and a delete of several
// names gives back each one's charge with what was charged under it.
TEST_F(DirectBudget, NamesAreChargedAndEachDeletedNameGivesItsChargeBack)
{
    const uint64_t texture = dGLNameBytes(DglMemoryKind::texture),
                   buffer = dGLNameBytes(DglMemoryKind::buffer);
    const uint8_t *made = dGLGenTextures(instance, tag, 4);
    ASSERT_NE(made, nullptr);
    GLuint names[4];
    memcpy(names, made, sizeof names);
    EXPECT_EQ(charged(client), 4 * texture);
    for (GLuint name : names) {
        bindTexture(GL_TEXTURE_2D, name);
        EXPECT_TRUE(dGLChargeTexImage(instance, GL_TEXTURE_2D, 0, 10 * kib));
    }
    EXPECT_EQ(charged(client), 4 * texture + 40 * kib);
    // A fresh name bound is made by the bind, and charged there.
    render(4117, GL_TEXTURE_2D, 7777);
    EXPECT_EQ(charged(client), 5 * texture + 40 * kib);
    const GLuint gone[] = {names[0], names[2], names[3], 7777};
    dGLDeleteTextures(instance, tag, gone, 4);
    EXPECT_EQ(charged(client), texture + 10 * kib) << "each of the four names";

    const uint8_t *buffers = dGLGenBuffers(instance, tag, 3);
    ASSERT_NE(buffers, nullptr);
    GLuint held[3];
    memcpy(held, buffers, sizeof held);
    for (GLuint name : held) {
        render(290, GL_ARRAY_BUFFER, name);
        EXPECT_TRUE(dGLChargeBufferData(instance, GL_ARRAY_BUFFER, 20 * kib));
    }
    EXPECT_EQ(charged(client), texture + 10 * kib + 3 * (buffer + 20 * kib));
    dGLDeleteBuffers(instance, tag, 3, held);
    EXPECT_EQ(charged(client), texture + 10 * kib);
    EXPECT_EQ(dGLGetError(instance, tag), GLenum(GL_NO_ERROR));

    // Past the limit: nothing made, zeros answered, the GL error pending.
    uint32_t tooMany = uint32_t(1024 * kib / texture);
    const uint8_t *refused = dGLGenTextures(instance, tag, GLsizei(tooMany));
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(word(refused, 0), 0u);
    EXPECT_EQ(word(refused, tooMany - 1), 0u);
    EXPECT_EQ(charged(client), texture + 10 * kib);
    EXPECT_EQ(dGLGetError(instance, tag), GLenum(GL_OUT_OF_MEMORY));
    EXPECT_EQ(dGLGenLists(instance, tag, GLsizei(1024 * kib)), 0u);
    EXPECT_EQ(dGLGetError(instance, tag), GLenum(GL_OUT_OF_MEMORY));
}

// The levels GenerateMipmap makes are charged before the library makes them:
// past the limit none is made.
TEST_F(DirectBudget, GeneratedMipmapsAreChargedLevelByLevel)
{
    const DglEntryPoints &gl = instance->entryPoints;
    struct Case {
        GLuint texture;
        GLsizei side;
        uint64_t levels; // what the levels below the image add
        bool made;
    };
    // 128², 64², ... 1² texels of 4 bytes: 4 * 21845; then 200², ... past it.
    const Case cases[] = {{textures[0], 256, 4 * 21845, true}, {textures[1], 400, 0, false}};
    uint64_t before = 0;
    for (const Case &each : cases) {
        SCOPED_TRACE(each.side);
        bindTexture(GL_TEXTURE_2D, each.texture);
        uint64_t image = 4 * uint64_t(each.side) * uint64_t(each.side);
        ASSERT_TRUE(dGLChargeTexImage(instance, GL_TEXTURE_2D, 0, image));
        gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, each.side, each.side, 0, GL_RGBA,
                        GL_UNSIGNED_BYTE, nullptr);
        render(4325, GL_TEXTURE_2D, 0);
        EXPECT_EQ(charged(client), before + image + each.levels);
        EXPECT_EQ(dGLGetError(instance, tag), GLenum(each.made ? GL_NO_ERROR : GL_OUT_OF_MEMORY));
        EXPECT_EQ(dGLGetTexLevelParameteriv(instance, tag, GL_TEXTURE_2D, 1, GL_TEXTURE_WIDTH),
                  each.made ? each.side / 2 : 0);
        before = charged(client);
    }
}

// A name far up the space, bound, leaves the library no room above it: the
// next generation of its kind is refused at once rather than have the
// library walk every name below it.
TEST_F(DirectBudget, AGenerationAfterTheTopNameIsRefusedInsteadOfSearched)
{
    constexpr uint32_t top = 0xFFFFFFFFu;
    struct Case {
        const char *kind;
        std::function<void()> bind;
        std::function<uint32_t()> generate; // the first name made
    };
    const Case cases[] = {
        {"texture", [&] { render(4117, GL_TEXTURE_2D, top); },
         [&] { return word(dGLGenTextures(instance, tag, 2), 0); }},
        {"buffer", [&] { render(290, GL_ARRAY_BUFFER, top); },
         [&] { return word(dGLGenBuffers(instance, tag, 2), 0); }},
        {"query",
         [&] {
             render(231, GL_SAMPLES_PASSED, top);
             render(232, GL_SAMPLES_PASSED, 0);
         },
         [&] { return word(dGLGenQueries(instance, tag, 2), 0); }},
        {"list",
         [&] {
             dGLNewList(instance, tag, top, GL_COMPILE);
             dGLEndList(instance, tag);
         },
         [&] { return uint32_t(dGLGenLists(instance, tag, 2)); }},
        // The render forms make one name each, told by its charge.
        {"renderbuffer, in a render command", [&] { render(4316, GL_RENDERBUFFER, top); },
         [&] { return madeByRender(9900); }},
        {"framebuffer, in a render command", [&] { render(4319, GL_FRAMEBUFFER, top); },
         [&] { return madeByRender(9901); }},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.kind);
        EXPECT_NE(each.generate(), 0u) << "room above the names made so far";
        each.bind();
        EXPECT_EQ(dGLGetError(instance, tag), GLenum(GL_NO_ERROR));
        EXPECT_EQ(each.generate(), 0u);
        EXPECT_EQ(dGLGetError(instance, tag), GLenum(GL_OUT_OF_MEMORY));
    }
}

// The render commands that make a renderbuffer or framebuffer name charge
// it as the vendor form charges each name it makes; past the limit they are
// refused with the GL error before the library makes it.
TEST_F(DirectBudget, NamesMadeByRenderCommandsAreChargedAndStopAtTheLimit)
{
    const DglEntryPoints &gl = instance->entryPoints;
    struct Case {
        uint32_t opcode;
        DglMemoryKind kind;
        void (*generate)(GLsizei, GLuint *);
        uint32_t client;
    };
    const Case cases[] = {{9900, DglMemoryKind::renderbuffer, gl.glGenRenderbuffers, 7},
                          {9901, DglMemoryKind::framebuffer, gl.glGenFramebuffers, 8}};
    for (const Case &each : cases) {
        SCOPED_TRACE(each.opcode);
        ProxyClient maker{};
        maker.index = each.client;
        currentClient = &maker;
        const uint64_t bytes = dGLNameBytes(each.kind);
        const uint64_t room = instance->memoryLimit / bytes;
        GLuint before = 0, after = 0;
        dGLMakeCurrent(instance, tag);
        each.generate(1, &before);
        for (uint64_t i = 0; i < room + 3; i++)
            render(each.opcode, std::vector<uint32_t>{0});
        EXPECT_EQ(charged(maker), room * bytes);
        EXPECT_EQ(dGLGetError(instance, tag), GLenum(GL_OUT_OF_MEMORY));
        dGLMakeCurrent(instance, tag);
        each.generate(1, &after);
        EXPECT_EQ(after, before + room + 1) << "the library made the names that fit, no more";
    }
    currentClient = &client;
}

// A display list keeps a copy of what it compiled, charged to the list, and
// makes its texture images again each time it runs: each call charges them
// to the texture they go to (bound at the call, or by the list itself), so
// that calls for new textures stop at the limit like uploads do.
TEST_F(DirectBudget, ListsAreChargedForWhatTheyKeepAndTheImagesEachCallMakes)
{
    const uint64_t image = 4 * 32 * 32, name = dGLNameBytes(DglMemoryKind::texture);
    uint64_t before = charged(client);
    dGLNewList(instance, tag, 1, GL_COMPILE);
    texImage(32);
    dGLEndList(instance, tag);
    uint64_t list = charged(client) - before;
    EXPECT_GE(list, image) << "the list's copy of the pixels";
    EXPECT_LT(list, 2 * image) << "and nothing for the texture bound meanwhile";
    EXPECT_EQ(width(0), 0) << "compiled, not run";
    dGLNewList(instance, tag, 2, GL_COMPILE);
    render(1, 1, 0); // a list that calls list 1
    dGLEndList(instance, tag);
    dGLNewList(instance, tag, 3, GL_COMPILE);
    render(4117, GL_TEXTURE_2D, 500); // a list that fills a texture of its own
    texImage(32);
    dGLEndList(instance, tag);

    struct Case {
        const char *what;
        uint32_t list;
        uint32_t texture; // bound before the call; 0 the one bound before
        bool automatic;   // its GL_GENERATE_MIPMAP set first
        uint64_t growth;  // of the client's charge
    };
    const Case cases[] = {
        {"the image goes to the texture bound", 1, 100, false, name + image},
        {"the same texture again replaces it", 1, 0, false, 0},
        {"another texture holds one more", 1, 101, false, name + image},
        {"a list calling the list makes it too", 2, 102, false, name + image},
        {"the list's own texture gets it once", 3, 103, false, name + image},
        {"and only once", 3, 104, false, name},
        {"a texture that makes its mipmaps holds them too", 1, 105, true, name + 2 * image},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        before = charged(client);
        if (each.texture)
            render(4117, GL_TEXTURE_2D, each.texture);
        if (each.automatic)
            render(107, {GL_TEXTURE_2D, GL_GENERATE_MIPMAP, 1});
        render(1, each.list, 0);
        EXPECT_EQ(charged(client) - before, each.growth);
        EXPECT_EQ(dGLGetError(instance, tag), GLenum(GL_NO_ERROR));
    }

    // Calls for new textures, until the limit refuses one: that one runs
    // not at all.
    uint32_t texture = 200;
    for (; texture < 400; texture++) {
        render(4117, GL_TEXTURE_2D, texture);
        render(1, 2, 0);
        if (dGLGetError(instance, tag) == GL_OUT_OF_MEMORY)
            break;
        ASSERT_EQ(width(0), 32);
    }
    EXPECT_LT(texture, 400u);
    EXPECT_EQ(width(0), 0) << "the refused call made no image";
    EXPECT_LE(charged(client), 1024 * kib);
    EXPECT_GT(charged(client) + image + name, 1024 * kib);

    // The lists go: their copies with them.
    before = charged(client);
    dGLDeleteLists(instance, tag, 1, 3);
    EXPECT_GE(before - charged(client), 2 * image);
}

// A texture told to make its mipmaps by itself has the chain charged when
// told (from the image it has) and with each upload of its base image.
TEST_F(DirectBudget, AutomaticMipmapsAreChargedWithTheBaseImage)
{
    const uint64_t image = 4 * 32 * 32;
    uint64_t before = charged(client);
    texImage(32);
    EXPECT_EQ(charged(client) - before, image);
    render(107, {GL_TEXTURE_2D, GL_GENERATE_MIPMAP, 1});
    EXPECT_EQ(charged(client) - before, 2 * image) << "the chain of the image it has";
    texImage(32);
    EXPECT_EQ(charged(client) - before, 2 * image) << "the same image again";
    bindTexture(GL_TEXTURE_2D, textures[1]);
    render(105, {GL_TEXTURE_2D, GL_GENERATE_MIPMAP, 0x3f800000}); // 1.0f
    texImage(32);
    EXPECT_EQ(charged(client) - before, 4 * image);
    EXPECT_EQ(width(1), 16);
    // A chain that would pass the limit is not asked for.
    before = charged(client);
    texImage(384); // 576 KiB: the image would fit, not its chain
    EXPECT_EQ(dGLGetError(instance, tag), GLenum(GL_OUT_OF_MEMORY));
    EXPECT_EQ(charged(client), before);
    EXPECT_EQ(width(0), 32) << "the texture kept the image it had";
}

// The buffers of the drawables a context is bound to are charged to the
// client that binds them, once per drawable, and go with the last binding:
// a drawable past the limit is not bound. A window counts by the size the
// caller's model gives (the display's windows here are all 1 x 1, so that
// a charge read from the display would be a few bytes); a GLX pixmap by the
// size noted when it was made, whatever size a binding names.
TEST_F(DirectBudget, DrawablesAreChargedWhileAContextIsBoundToThem)
{
    auto makeWindow = [&]() {
        return uint32_t(
            XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0));
    };
    const uint32_t small = makeWindow(), large = makeWindow(), other = makeWindow();
    Pixmap pixmap =
        XCreatePixmap(display, DefaultRootWindow(display), 1, 1, DefaultDepth(display, 0));
    XSync(display, False);
    const uint32_t glxPixmap =
        dGLCreateGLXPixmap(instance, 0, visual.visualId, uint32_t(pixmap), {32, 32});
    ASSERT_NE(glxPixmap, 0u);
    uint32_t second = dGLCreateContext(instance, 0, visual.visualId, 0, nullptr, 0);
    ASSERT_NE(second, 0u);
    const uint64_t smallBytes = dGLDrawableBytes(128, 128);
    ASSERT_EQ(smallBytes, 192 * kib);
    const uint64_t otherBytes = dGLDrawableBytes(64, 64), pixmapBytes = dGLDrawableBytes(32, 32);
    const DglDrawableSize smallSize{128, 128}, largeSize{512, 512}, otherSize{64, 64};
    struct Case {
        const char *what;
        uint32_t context, draw, read;
        DglDrawableSize drawSize, readSize;
        bool bound;
        uint64_t total;
    };
    const Case cases[] = {
        {"a window's buffers", source, small, small, smallSize, smallSize, true, smallBytes},
        {"the same window for another context", second, small, small, smallSize, smallSize, true,
         smallBytes},
        {"a drawable past the limit", second, large, large, largeSize, largeSize, false,
         smallBytes},
        {"and as the one read only", second, small, large, smallSize, largeSize, false, smallBytes},
        {"a read drawable of its own", second, small, other, smallSize, otherSize, true,
         smallBytes + otherBytes},
        {"a GLX pixmap by its noted size", second, glxPixmap, glxPixmap, largeSize, largeSize, true,
         smallBytes + otherBytes + pixmapBytes},
    };
    std::vector<uint32_t> tags;
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        uint32_t bound = dGLBindTag(instance, each.context, each.draw, each.read, 9, each.drawSize,
                                    each.readSize);
        EXPECT_EQ(bound != 0, each.bound);
        EXPECT_EQ(charged(client), each.total);
        if (bound)
            tags.push_back(bound);
    }
    dGLDestroyTag(instance, tags[0]);
    EXPECT_EQ(charged(client), smallBytes + otherBytes + pixmapBytes) << "bound still";
    for (size_t i = 1; i < tags.size(); i++)
        dGLDestroyTag(instance, tags[i]);
    EXPECT_EQ(charged(client), 0u);
    dGLDestroyContext(instance, second);
    dGLDestroyGLXPixmap(instance, glxPixmap);
    XFreePixmap(display, pixmap);
}

// A window resized after a context was bound to it: the library gives it
// buffers of the new size at the next draw, so its charge follows, and so
// does what a vertex drawn to it is estimated to hold undrawn; a window no
// binding charged stays uncharged.
TEST_F(DirectBudget, AResizedWindowIsChargedAtItsNewSize)
{
    const uint32_t window =
        uint32_t(XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0));
    const uint32_t unbound =
        uint32_t(XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0));
    XSync(display, False);
    uint32_t bound = dGLBindTag(instance, source, window, window, 9, {64, 64}, {64, 64});
    ASSERT_NE(bound, 0u);
    struct Case {
        const char *what;
        uint32_t window, width, height;
        uint64_t charged, pixels; // the client's after, and the pixels a vertex is estimated for
        bool vertexFits;
    };
    const Case cases[] = {
        {"as bound", window, 64, 64, dGLDrawableBytes(64, 64), 64 * 64, true},
        {"larger", window, 256, 256, dGLDrawableBytes(256, 256), 256 * 256, true},
        {"smaller", window, 128, 16, dGLDrawableBytes(128, 16), 128 * 16, true},
        {"a window no binding charged", unbound, 256, 256, dGLDrawableBytes(128, 16), 128 * 16,
         true},
        // The library makes the buffers whatever the client holds; the
        // client's drawing is refused then.
        {"past the limit", window, 512, 512, dGLDrawableBytes(512, 512), 0, false},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        dGLResizeWindow(instance, each.window, each.width, each.height);
        EXPECT_EQ(charged(client), each.charged);
        dGLMakeCurrent(instance, bound);
        dGLWorkBeginRequest(instance);
        instance->tags[bound].queued = 0;
        EXPECT_EQ(dGLChargeQueuedVertices(instance, 1, false), each.vertexFits);
        EXPECT_EQ(instance->tags[bound].queued,
                  each.vertexFits ? dGLQueuedVertexBytes(each.pixels) : 0);
        EXPECT_EQ(dGLTakePendingError(instance), each.vertexFits ? GL_NO_ERROR : GL_OUT_OF_MEMORY);
    }
    instance->tags[bound].queued = 0;
    dGLDestroyTag(instance, bound);
    EXPECT_EQ(charged(client), 0u);
    XDestroyWindow(display, window);
    XDestroyWindow(display, unbound);
}

// A share group that another client keeps alive keeps the charges of a
// client that leaves, as that client's; they go with the group.
TEST_F(DirectBudget, AShareGroupsChargesPassToAClientThatStillHoldsIt)
{
    currentClient = &other;
    uint32_t keeper = dGLCreateContext(instance, 0, visual.visualId, source, nullptr, 0);
    ASSERT_NE(keeper, 0u);
    currentClient = &client;
    uint32_t alone = dGLCreateContext(instance, 0, visual.visualId, 0, nullptr, 0);
    uint32_t aloneTag = dGLBindTag(instance, alone, uint32_t(window), uint32_t(window), 4);
    dGLMakeCurrent(instance, tag);
    EXPECT_TRUE(dGLChargeTexImage(instance, GL_TEXTURE_2D, 0, 300 * kib));
    dGLMakeCurrent(instance, aloneTag);
    EXPECT_TRUE(dGLChargeTexImage(instance, GL_TEXTURE_2D, 0, 200 * kib));
    dGLReleaseClientMemory(client.index);
    EXPECT_EQ(charged(client), 0u);
    EXPECT_EQ(charged(other), 300 * kib) << "the group the other client holds";
    dGLDestroyContext(instance, alone);
    dGLDestroyContext(instance, keeper);
    EXPECT_EQ(charged(other), 300 * kib) << "the suite's context holds the group still";
}

} // namespace

// The library keeps each context's select or feedback vertex store after the
// context and its client are gone: the program counts one store per context
// for its whole life, and past the limit the modes are refused, the context
// left rendering.
TEST_F(DirectBudget, SelectAndFeedbackStoresAreCountedOncePerContextForTheProcess)
{
    dglGlobals.modeStores = 0;
    const uint8_t *buffer;
    uint32_t count;
    dGLSelectBuffer(instance, tag, 64);
    dGLFeedbackBuffer(instance, tag, 64, GL_2D);
    // Twice in the suite's context, in both modes: one store.
    for (GLenum mode : {GL_SELECT, GL_FEEDBACK, GL_SELECT}) {
        dGLRenderMode(instance, tag, mode, &buffer, &count);
        EXPECT_EQ(dGLQueryInteger(instance, GL_RENDER_MODE), GLint(mode));
        dGLRenderMode(instance, tag, GL_RENDER, &buffer, &count);
    }
    EXPECT_EQ(dglGlobals.modeStores, dglModeStoreBytes);
    EXPECT_EQ(dGLGetError(instance, tag), GLenum(GL_NO_ERROR));

    // Another context's store reaches the limit of 1 MiB; a third's would
    // pass it, even with the second gone, as the library still keeps it.
    uint32_t second = dGLCreateContext(instance, 0, visual.visualId, 0, nullptr, 0);
    currentClient = nullptr; // the window's buffers charged to nobody
    uint32_t secondTag = dGLBindTag(instance, second, uint32_t(window), uint32_t(window), 3);
    dGLSelectBuffer(instance, secondTag, 64);
    dGLRenderMode(instance, secondTag, GL_SELECT, &buffer, &count);
    EXPECT_EQ(dglGlobals.modeStores, 2 * dglModeStoreBytes);
    dGLRenderMode(instance, secondTag, GL_RENDER, &buffer, &count);
    dGLDestroyContext(instance, second);

    uint32_t third = dGLCreateContext(instance, 0, visual.visualId, 0, nullptr, 0);
    uint32_t thirdTag = dGLBindTag(instance, third, uint32_t(window), uint32_t(window), 4);
    currentClient = &client;
    dGLFeedbackBuffer(instance, thirdTag, 64, GL_2D);
    EXPECT_EQ(dGLRenderMode(instance, thirdTag, GL_FEEDBACK, &buffer, &count), 0);
    EXPECT_EQ(dGLQueryInteger(instance, GL_RENDER_MODE), GL_RENDER);
    EXPECT_EQ(dGLGetError(instance, thirdTag), GLenum(GL_OUT_OF_MEMORY));
    EXPECT_EQ(dglGlobals.modeStores, 2 * dglModeStoreBytes);
    // The suite's context, counted before, still may.
    dGLRenderMode(instance, tag, GL_SELECT, &buffer, &count);
    EXPECT_EQ(dGLQueryInteger(instance, GL_RENDER_MODE), GL_SELECT);
    dGLRenderMode(instance, tag, GL_RENDER, &buffer, &count);
    dGLDestroyContext(instance, third);
    dglGlobals.modeStores = 0;
}

// What the library was handed to draw and has not finished counts against
// the client's limit with what it holds: past it, the library finishes
// first where it may (not inside glBegin/glEnd, not on the main thread);
// what alone passes the limit is refused.
TEST_F(DirectBudget, DrawingNotYetFinishedCountsAgainstTheLimit)
{
    // What the library was measured to keep of a triangle over half of a
    // 1024 x 1024 window: each vertex may make one.
    EXPECT_GE(dGLQueuedVertexBytes(1024 * 1024), 3100u);
    EXPECT_GT(dGLQueuedVertexBytes(1024 * 1024), dGLQueuedVertexBytes(64 * 64));
    dGLMakeCurrent(instance, tag);
    // The suite's window is charged to nobody: a vertex costs the least.
    const uint64_t vertex = dGLQueuedVertexBytes(0), fit = 1024 * kib / vertex;
    instance->tags[tag].queued = 0;
    struct Case {
        const char *what;
        ProxyClient *who;
        uint64_t vertices;
        bool mayFinish, inBeginEnd;
        bool taken;
        uint64_t queued; // after it
    };
    const Case cases[] = {
        {"the program's own drawing", nullptr, 100 * fit, true, false, true, 0},
        {"as much as the limit", &client, fit, false, false, true, fit * vertex},
        {"more, where the library may not finish", &client, 1, false, false, false, fit * vertex},
        {"more, inside a primitive", &client, 1, true, true, false, fit * vertex},
        {"more, after a finish", &client, 2, true, false, true, 2 * vertex},
        {"what alone passes the limit", &client, fit + 1, true, false, false, 0},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        currentClient = each.who;
        dGLLane(instance).inBeginEnd = each.inBeginEnd;
        EXPECT_EQ(dGLChargeQueuedVertices(instance, each.vertices, each.mayFinish), each.taken);
        EXPECT_EQ(instance->tags[tag].queued, each.queued);
        EXPECT_EQ(dGLTakePendingError(instance), each.taken ? GL_NO_ERROR : GL_OUT_OF_MEMORY);
    }
    dGLLane(instance).inBeginEnd = 0;
    currentClient = &client;

    // What the client holds leaves less room; a list's call counts the
    // vertices of the lists it calls, along their nesting.
    auto compile = [&](uint32_t list,
                       std::vector<std::pair<uint32_t, std::vector<uint32_t>>> body) {
        dGLNewList(instance, tag, list, GL_COMPILE);
        for (const auto &[opcode, words] : body)
            render(opcode, words);
        dGLEndList(instance, tag);
    };
    compile(1, {{4, {GL_TRIANGLES}}, {66, {0, 0}}, {66, {0, 0}}, {66, {0, 0}}, {23, {}}});
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> calls(16, {1, {1}});
    compile(2, calls);
    // Room for 16 x 3 vertices and a little more, with an image (and the
    // lists' copies of their commands) held.
    texImage(256);
    const uint64_t held = charged(client);
    ASSERT_GE(held, 256 * kib);
    instance->tags[tag].queued = 1024 * kib - held - 50 * vertex;
    render(1, {2});
    EXPECT_EQ(dGLTakePendingError(instance), GL_NO_ERROR);
    EXPECT_EQ(instance->tags[tag].queued, 1024 * kib - held - 2 * vertex);
    render(1, {1});
    EXPECT_EQ(dGLTakePendingError(instance), GL_OUT_OF_MEMORY) << "the main thread waits not";
    dGLFinishTags(instance, dglEveryLane);
    EXPECT_EQ(instance->tags[tag].queued, 0u);
    render(1, {1});
    EXPECT_EQ(dGLTakePendingError(instance), GL_NO_ERROR);
    EXPECT_EQ(instance->tags[tag].queued, 3 * vertex);
    instance->tags[tag].queued = 0;
}

// Every way a command hands the library vertices to draw is counted before
// it runs: generic attribute 0 (which ends a vertex as glVertex does),
// glArrayElement, and draws from arrays - shipped, in buffers, by indices -
// by their count once their arrays were found to hold it. A draw only
// compiled into a list is counted when the list is called; one refused for
// its arrays counts nothing.
TEST_F(DirectBudget, EveryKindOfDrawCountsItsVerticesBeforeItRuns)
{
    const DglEntryPoints &gl = instance->entryPoints;
    GLuint buffers[2] = {};
    gl.glGenBuffers(2, buffers);
    // 16 vertices of two floats, and 6 indices of them.
    const std::vector<float> points(32, 0.5f);
    const uint32_t indices[6] = {0, 1, 2, 3, 4, 5};
    gl.glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    gl.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(4 * points.size()), points.data(), GL_STATIC_DRAW);
    gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
    gl.glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof indices, indices, GL_STATIC_DRAW);
    const uint32_t half = floatBits(0.5f);
    using Commands = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;
    struct Case {
        const char *what;
        Commands commands;
        uint64_t vertices;
        GLenum error;
    };
    const Case cases[] = {
        {"glVertexAttrib2fARB of attribute 0",
         {{4, {GL_POINTS}}, {4194, {0, half, half}}, {4194, {0, half, half}}, {23, {}}},
         2,
         GL_NO_ERROR},
        {"glVertexAttrib2fARB of attribute 1", {{4194, {1, half, half}}}, 0, GL_NO_ERROR},
        {"glVertexAttrib4fvNV of attribute 0",
         {{4, {GL_POINTS}}, {4272, {0, half, half, half, half}}, {23, {}}},
         1,
         GL_NO_ERROR},
        {"glVertexAttribs2fvNV of attributes 0 and 1",
         {{4, {GL_POINTS}}, {4207, {0, 2, half, half, half, half}}, {23, {}}},
         1,
         GL_NO_ERROR},
        {"glVertexAttribs2fvNV of attributes 1 and 2",
         {{4207, {1, 2, half, half, half, half}}},
         0,
         GL_NO_ERROR},
        {"glVertexAttribs2fvNV of no attribute", {{4207, {0, 0}}}, 0, GL_NO_ERROR},
        {"glArrayElement", {{294, {3}}}, 1, GL_NO_ERROR},
        {"glDrawArrays from a buffer", {{300, {GL_POINTS, 2, 9, 0}}}, 9, GL_NO_ERROR},
        {"glDrawArrays past the buffer", {{300, {GL_POINTS, 8, 9, 0}}}, 0, GL_INVALID_VALUE},
        {"glDrawArrays of a shipped array",
         {{300,
           {GL_POINTS, 0, 3, 1, GL_FLOAT, 2, GL_VERTEX_ARRAY, 0, 0, half, half, half, half, half,
            half}}},
         3,
         GL_NO_ERROR},
        {"glDrawElements", {{295, {0, 0, GL_POINTS, 6, GL_UNSIGNED_INT}}}, 6, GL_NO_ERROR},
        {"glDrawRangeElements",
         {{301, {0, 0, GL_POINTS, 0, 5, 5, GL_UNSIGNED_INT, 0}}},
         5,
         GL_NO_ERROR},
        {"compiled only",
         {{9101, {7, GL_COMPILE}}, {300, {GL_POINTS, 0, 9, 0}}, {9102, {}}},
         0,
         GL_NO_ERROR},
        {"the list called", {{1, {7}}}, 9, GL_NO_ERROR},
        {"compiled and drawn",
         {{9101, {8, GL_COMPILE_AND_EXECUTE}}, {300, {GL_POINTS, 0, 4, 0}}, {9102, {}}},
         4,
         GL_NO_ERROR},
        {"the core glDrawArrays",
         {{193,
           {4, 1, GL_POINTS, GL_FLOAT, 2, GL_VERTEX_ARRAY, half, half, half, half, half, half, half,
            half}}},
         4,
         GL_NO_ERROR},
    };
    // The vertices in the buffer, the only array switched on (a shipped
    // array leaves its pointer behind).
    auto arrays = [&] {
        dGLMakeCurrent(instance, tag);
        gl.glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
        gl.glVertexPointer(2, GL_FLOAT, 0, nullptr);
        gl.glEnableClientState(GL_VERTEX_ARRAY);
    };
    // The suite's window is charged to nobody: a vertex costs the least.
    const uint64_t vertex = dGLQueuedVertexBytes(0);
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        arrays();
        instance->tags[tag].queued = 0;
        for (const auto &[opcode, words] : each.commands) {
            if (opcode == 9101)
                dGLNewList(instance, tag, words[0], words[1]);
            else if (opcode == 9102)
                dGLEndList(instance, tag);
            else
                render(opcode, words);
        }
        EXPECT_EQ(instance->tags[tag].queued, each.vertices * vertex);
        EXPECT_EQ(dGLGetError(instance, tag), each.error);
    }

    // Past the room left the draw is refused, and draws nothing.
    const uint64_t room = 1024 * kib - charged(client);
    arrays();
    instance->tags[tag].queued = room - 8 * vertex;
    render(300, {GL_POINTS, 0, 9, 0});
    EXPECT_EQ(dGLTakePendingError(instance), GLenum(GL_OUT_OF_MEMORY))
        << "the main thread waits not";
    EXPECT_EQ(instance->tags[tag].queued, room - 8 * vertex);
    render(300, {GL_POINTS, 0, 8, 0});
    EXPECT_EQ(dGLTakePendingError(instance), GLenum(GL_NO_ERROR));
    EXPECT_EQ(instance->tags[tag].queued, room);
    instance->tags[tag].queued = 0;
    gl.glDisableClientState(GL_VERTEX_ARRAY);
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    gl.glDeleteBuffers(2, buffers);
}

// A client that leaves hands its charges in a share group to one that keeps
// the group alive: visitors coming one after another cannot each leave a
// whole limit behind, as the group holds a limit for each client in it.
TEST_F(DirectBudget, AShareGroupHoldsNoMoreThanALimitForEachClientInIt)
{
    currentClient = &other;
    uint32_t keeper = dGLCreateContext(instance, 0, visual.visualId, source, nullptr, 0);
    ASSERT_NE(keeper, 0u);
    struct Visit {
        uint32_t index;
        uint64_t asked;
        bool taken;
        uint64_t keeperHolds; // after the visitor left
    } visits[] = {
        {7, 900 * kib, true, 900 * kib},
        {8, 900 * kib, true, 1800 * kib},
        {9, 900 * kib, false, 1800 * kib}, // 2700 KiB would pass two limits
        {10, 200 * kib, true, 2000 * kib},
    };
    int32_t level = 0;
    for (const Visit &v : visits) {
        SCOPED_TRACE(v.index);
        ProxyClient visitor{};
        visitor.index = v.index;
        currentClient = &visitor;
        uint32_t context = dGLCreateContext(instance, 0, visual.visualId, source, nullptr, 0);
        currentClient = nullptr; // the window's buffers charged to nobody
        uint32_t visitTag = dGLBindTag(instance, context, uint32_t(window), uint32_t(window), 5);
        currentClient = &visitor;
        dGLMakeCurrent(instance, visitTag);
        EXPECT_EQ(dGLChargeTexImage(instance, GL_TEXTURE_2D, level++, v.asked), v.taken);
        dGLDestroyContext(instance, context);
        dGLReleaseClientMemory(visitor.index);
        EXPECT_EQ(charged(other), v.keeperHolds);
    }
    currentClient = &client;
    dGLDestroyContext(instance, keeper);
}
