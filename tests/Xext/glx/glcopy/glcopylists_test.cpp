// Xext/glx/glcopy/glcopylists_test.cpp - the objects of a share group written by
// the state copy through a writer that keeps the requests: display lists
// with the fonts of glyph lists opened and closed around runs of one font;
// with the system's GL library in front of an Xvfb, buffers with their
// bytes and the source's bindings put back, renderbuffers and framebuffers
// with their attachments (none for an empty one); and nothing of it for a
// context created with a share list.
#include "Xext/glx/glcopysourcesuite.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Proxy/model/resource.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/shadows.h"

namespace {

constexpr uint8_t glxMajor = 150;
constexpr uint8_t minorRender = 1, minorUseXFont = 12, minorVendorPrivate = 16, singleNewList = 101,
                  singleEndList = 102;
constexpr uint8_t coreOpenFont = 45, coreCloseFont = 46;
constexpr uint32_t contextId = 0x200001, windowId = 0x200002, targetTag = 1;

typedef std::vector<uint32_t> Words;

// Every render command of the GLXRender requests kept: opcode, then the
// words.
std::vector<Words> renderCommands(const KeptRequests &kept)
{
    std::vector<Words> out;
    for (const auto &r : kept.requests) {
        if (r[0] != glxMajor || r[1] != minorRender)
            continue;
        for (const Command &c : commandsIn(&r[8], r.data() + r.size())) {
            out.push_back(Words{c.opcode});
            out.back().insert(out.back().end(), c.words.begin(), c.words.end());
        }
    }
    return out;
}

// Vendor-private requests kept: code, then the words after the tag.
std::vector<Words> vendorPrivate(const KeptRequests &kept)
{
    std::vector<Words> out;
    for (const auto &r : kept.requests) {
        if (r[0] != glxMajor || r[1] != minorVendorPrivate)
            continue;
        Words request{wireGet32(&r[4])};
        for (size_t at = 12; at + 4 <= r.size(); at += 4)
            request.push_back(wireGet32(&r[at]));
        out.push_back(request);
    }
    return out;
}

class GlCopyLists : public GlCopySourceSuite {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(openSource({GLX_RGBA, GLX_DEPTH_SIZE, 16}, 32));
        giveHead();
        screen.gl.glVersionCode = 129; // GL 2.1: every buffer binding is put back
        giveContext(contextId);
        giveTag(glxMajor, windowId);
        copy.writer = &kept.writer;

        job.client = &client;
        job.metaScreen = &screen;
        job.head = &head;
        job.sourceTag = sourceTag;
        job.lastLevelUnit = -1;
        job.targetWriter = &kept.writer;
        job.targetTag = targetTag;
        job.contextId = contextId;
        job.context = &context;
    }
    void TearDown() override
    {
        for (GlxDisplayList &list : lists)
            glxFreeCommandBuffer(&list.commands);
        GlCopySourceSuite::TearDown();
    }

    int32_t integer(GLenum pname)
    {
        uint32_t count = 0;
        int32_t value = -1;
        if (const uint8_t *values = dGLGetIntegerv(instance, sourceTag, pname, &count))
            memcpy(&value, values, 4);
        return value;
    }

    // The group's lists, in the order given (the group keeps them by number).
    void setLists(std::vector<GlxDisplayList> given)
    {
        lists = std::move(given);
        for (size_t i = 0; i < lists.size(); i++) {
            lists[i].next = i + 1 < lists.size() ? &lists[i + 1] : nullptr;
            lists[i].prev = i ? &lists[i - 1] : &lists.back();
        }
        group.displayLists = lists.empty() ? nullptr : &lists[0];
    }

    KeptRequests kept;
    StateCopy copy{};
    GlCopyJob job{};
    std::vector<GlxDisplayList> lists;
};

// The requests of the lists as text; the copy's font ids as F1, F2 ... in
// the order they first appear, so that a reused id shows.
std::vector<std::string> listRequests(const KeptRequests &kept)
{
    std::map<uint32_t, std::string> fonts;
    auto font = [&](uint32_t id) {
        if (!fonts.count(id))
            fonts[id] = "F" + std::to_string(fonts.size() + 1);
        return fonts[id];
    };
    std::vector<std::string> out;
    for (const auto &r : kept.requests) {
        auto w = [&](size_t at) { return std::to_string(wireGet32(&r[at])); };
        if (r[0] == coreOpenFont)
            out.push_back("OpenFont " + font(wireGet32(&r[4])) + " " +
                          std::string(r.begin() + 12, r.begin() + 12 + wireGet16(&r[8])));
        else if (r[0] == coreCloseFont)
            out.push_back("CloseFont " + font(wireGet32(&r[4])));
        else if (r[0] != glxMajor)
            out.push_back("core " + std::to_string(r[0]));
        else if (r[1] == minorUseXFont)
            out.push_back("UseXFont " + w(4) + " " + font(wireGet32(&r[8])) + " " + w(12) + " " +
                          w(16) + " " + w(20));
        else if (r[1] == singleNewList)
            out.push_back("NewList " + w(4) + " " + w(8) + " " + w(12));
        else if (r[1] == singleEndList)
            out.push_back("EndList " + w(4));
        else if (r[1] == minorRender)
            out.push_back("Render " + w(4) + " op " + std::to_string(wireGet16(&r[10])));
        else
            out.push_back("glx " + std::to_string(r[1]));
    }
    return out;
}

// Glyph lists of fonts A, A, B, then A again after a compiled list: one
// fresh id per run of a font, the previous one closed first, the last
// closed after the last list.
TEST_F(GlCopyLists, GlyphListsShareAFontIdPerRunOfOneFontAndCloseItBeforeTheNext)
{
    char nameA[] = "fixed", nameB[] = "cursor";
    ProxyFont fontA{}, fontB{};
    fontA.name = nameA;
    fontB.name = nameB;
    GlxCommandBuffer captured{};
    float color[3] = {1, 0, 0};
    glxAppendCommand(&captured, 8, color, sizeof color);
    GlxDisplayList compiled{};
    compiled.number = 30;
    compiled.commands = captured;
    auto glyph = [](uint32_t number, ProxyFont *font, uint32_t glyph) {
        GlxDisplayList list{};
        list.number = number;
        list.font = font;
        list.glyph = glyph;
        return list;
    };
    setLists({glyph(10, &fontA, 65), glyph(11, &fontA, 66), glyph(12, &fontB, 4), compiled,
              glyph(40, &fontA, 70)});

    uint32_t savedShift = proxyState->idShift, savedMask = proxyState->idMask;
    proxyState->idShift = 20; // client 2's ids: 0x200000 up
    proxyState->idMask = 0xFFFFF;
    const char *message = glcopyGroupObjects(&job);
    proxyState->idShift = savedShift;
    proxyState->idMask = savedMask;
    ASSERT_EQ(message, nullptr);
    const std::string tag = std::to_string(targetTag);
    EXPECT_EQ(listRequests(kept), (std::vector<std::string>{
                                      "OpenFont F1 fixed",
                                      "UseXFont " + tag + " F1 65 1 10",
                                      "UseXFont " + tag + " F1 66 1 11",
                                      "CloseFont F1",
                                      "OpenFont F2 cursor",
                                      "UseXFont " + tag + " F2 4 1 12",
                                      "NewList " + tag + " 30 " + std::to_string(GL_COMPILE),
                                      "Render " + tag + " op 8",
                                      "EndList " + tag,
                                      "CloseFont F2",
                                      "OpenFont F3 fixed",
                                      "UseXFont " + tag + " F3 70 1 40",
                                      "CloseFont F3",
                                  }));
}

// On a Head that forwards GL the lists come from the proxy's records as on
// any Head; buffers, renderbuffers and framebuffers, which only the library
// could describe, are left out.
TEST_F(GlCopyLists, AForwardingHeadGetsTheListsAndNoObjectsOfTheLibrary)
{
    GlxDisplayList compiled{};
    compiled.number = 7;
    setLists({compiled});
    GlxBufferRecord buffer{nullptr, nullptr, 4, GL_ARRAY_BUFFER};
    buffer.prev = &buffer;
    GlxRenderbufferRecord renderbuffer{nullptr, nullptr, 6, 0, GL_RGBA8, 8, 4};
    renderbuffer.prev = &renderbuffer;
    GlxFramebufferRecord framebuffer{nullptr, nullptr, 5, GL_FRAMEBUFFER};
    framebuffer.prev = &framebuffer;
    group.buffers = &buffer;
    group.renderbuffers = &renderbuffer;
    group.framebuffers = &framebuffer;
    head.dglInstance = nullptr;
    const char *message = glcopyGroupObjects(&job);
    head.dglInstance = instance;
    group = GlxShareGroup{};
    ASSERT_EQ(message, nullptr);
    const std::string tag = std::to_string(targetTag);
    EXPECT_EQ(listRequests(kept),
              (std::vector<std::string>{"NewList " + tag + " 7 " + std::to_string(GL_COMPILE),
                                        "EndList " + tag}));
}

// Buffers, a renderbuffer and framebuffers of the source: the buffers'
// bytes and the source's bindings afterwards; one framebuffer without
// attachments (its name and binding only), one with a renderbuffer, a
// texture level of the group and a texture the group does not know.
TEST_F(GlCopyLists, BuffersRenderbuffersAndFramebuffersAreWrittenFromTheLibrary)
{
    const DglEntryPoints &e = gl();
    ASSERT_NE(e.glGenFramebuffers, nullptr);
    GLuint buffers[2], renderbuffer, textures[2], framebuffers[2];
    e.glGenBuffers(2, buffers);
    const uint8_t arrayBytes[6] = {1, 2, 3, 4, 5, 6};
    const uint8_t elementBytes[4] = {9, 8, 7, 6};
    e.glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    e.glBufferData(GL_ARRAY_BUFFER, sizeof arrayBytes, arrayBytes, GL_STATIC_DRAW);
    e.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
    e.glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof elementBytes, elementBytes, GL_DYNAMIC_DRAW);
    e.glBindBuffer(GL_ARRAY_BUFFER, buffers[1]); // a binding the copy must put back
    e.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    e.glGenRenderbuffers(1, &renderbuffer);
    e.glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
    e.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 8, 4);
    e.glGenTextures(2, textures);
    for (GLuint texture : textures) {
        e.glBindTexture(GL_TEXTURE_2D, texture);
        e.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        e.glTexImage2D(GL_TEXTURE_2D, 1, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    e.glGenFramebuffers(2, framebuffers);
    e.glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[1]);
    e.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                                renderbuffer);
    e.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, textures[0], 1);
    e.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT2, GL_TEXTURE_2D, textures[1], 0);
    e.glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[0]);
    e.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    ASSERT_EQ(e.glGetError(), GLenum(GL_NO_ERROR));
    ASSERT_GE(screen.gl.features.colorAttachments, 3);

    GlxBufferRecord bufferRecords[2] = {{&bufferRecords[1], nullptr, buffers[0], GL_ARRAY_BUFFER},
                                        {nullptr, &bufferRecords[0], buffers[1],
                                         GL_ELEMENT_ARRAY_BUFFER}};
    bufferRecords[0].prev = &bufferRecords[1];
    GlxRenderbufferRecord renderbufferRecord{nullptr, nullptr, renderbuffer, 0, GL_RGBA8, 8, 4};
    renderbufferRecord.prev = &renderbufferRecord;
    GlxFramebufferRecord framebufferRecords[2] = {{&framebufferRecords[1], nullptr, framebuffers[0],
                                                   GL_FRAMEBUFFER},
                                                  {nullptr, &framebufferRecords[0], framebuffers[1],
                                                   GL_FRAMEBUFFER}};
    framebufferRecords[0].prev = &framebufferRecords[1];
    // The group knows the first texture only.
    std::vector<GlxTextureEntry> textureTable(textures[0] + 1);
    textureTable[textures[0]].target = GL_TEXTURE_2D;
    group.textures = textureTable.data();
    group.textureCount = uint32_t(textureTable.size());
    group.buffers = bufferRecords;
    group.renderbuffers = &renderbufferRecord;
    group.framebuffers = framebufferRecords;
    context.boundRenderbuffer = renderbuffer;

    ASSERT_EQ(glcopyGroupObjects(&job), nullptr);
    group = GlxShareGroup{};

    std::vector<Words> vendor = vendorPrivate(kept);
    auto data = [](uint32_t target, uint32_t usage, const uint8_t *bytes, uint32_t size) {
        Words request{90056, target, size, usage, size};
        uint8_t padded[8] = {};
        memcpy(padded, bytes, size);
        for (uint32_t at = 0; at < size; at += 4)
            request.push_back(wireGet32(padded + at));
        return request;
    };
    std::vector<Words> expectedVendor = {
        {90055, GL_ARRAY_BUFFER, buffers[0]},
        data(GL_ARRAY_BUFFER, GL_STATIC_DRAW, arrayBytes, sizeof arrayBytes),
        {90055, GL_ELEMENT_ARRAY_BUFFER, buffers[1]},
        data(GL_ELEMENT_ARRAY_BUFFER, GL_DYNAMIC_DRAW, elementBytes, sizeof elementBytes),
        {90055, GL_ARRAY_BUFFER, buffers[1]},
        {90055, GL_ELEMENT_ARRAY_BUFFER, 0},
        {90055, GL_PIXEL_PACK_BUFFER, 0},
        {90055, GL_PIXEL_UNPACK_BUFFER, 0},
    };
    EXPECT_EQ(vendor, expectedVendor);
    EXPECT_EQ(integer(GL_ARRAY_BUFFER_BINDING), int32_t(buffers[1])) << "the source's binding";
    EXPECT_EQ(integer(GL_ELEMENT_ARRAY_BUFFER_BINDING), 0);

    std::vector<Words> commands = renderCommands(kept);
    std::vector<Words> expectedCommands = {
        {9900, renderbuffer},
        {4316, GL_RENDERBUFFER, renderbuffer},
        {4318, GL_RENDERBUFFER, GL_RGBA8, 8, 4},
        {4316, GL_RENDERBUFFER, renderbuffer},
        {9901, framebuffers[0]},
        {4319, GL_FRAMEBUFFER, framebuffers[0]},
        {9901, framebuffers[1]},
        {4319, GL_FRAMEBUFFER, framebuffers[1]},
        {4324, GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer},
        {4322, GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, textures[0], 1},
        {4319, GL_FRAMEBUFFER, 0},
    };
    ASSERT_GT(commands.size(), expectedCommands.size());
    EXPECT_EQ(std::vector<Words>(commands.begin(), commands.begin() + expectedCommands.size()),
              expectedCommands);
    EXPECT_EQ(commands[expectedCommands.size()].front(), 171u) << "ReadBuffer follows";
    EXPECT_EQ(integer(GL_FRAMEBUFFER_BINDING), 0) << "the source's framebuffer binding";

    e.glDeleteFramebuffers(2, framebuffers);
    e.glDeleteTextures(2, textures);
    e.glDeleteRenderbuffers(1, &renderbuffer);
    e.glDeleteBuffers(2, buffers);
}

// Records of a buffer and a framebuffer the library no longer has (deleted
// while a snapshot went on): those items are passed over, the copy goes on
// with the rest.
TEST_F(GlCopyLists, ObjectsTheLibraryNoLongerHasArePassedOver)
{
    const DglEntryPoints &e = gl();
    GLuint buffers[2], framebuffers[2];
    e.glGenBuffers(2, buffers);
    e.glGenFramebuffers(2, framebuffers);
    for (int i = 0; i < 2; i++) {
        e.glBindBuffer(GL_ARRAY_BUFFER, buffers[i]);
        e.glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[i]);
    }
    e.glBindBuffer(GL_ARRAY_BUFFER, 0);
    e.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    e.glDeleteBuffers(1, &buffers[0]);
    e.glDeleteFramebuffers(1, &framebuffers[0]);
    GlxBufferRecord bufferRecords[2] = {{&bufferRecords[1], nullptr, buffers[0], GL_ARRAY_BUFFER},
                                        {nullptr, &bufferRecords[0], buffers[1], GL_ARRAY_BUFFER}};
    bufferRecords[0].prev = &bufferRecords[1];
    GlxFramebufferRecord framebufferRecords[2] = {{&framebufferRecords[1], nullptr, framebuffers[0],
                                                   GL_FRAMEBUFFER},
                                                  {nullptr, &framebufferRecords[0], framebuffers[1],
                                                   GL_FRAMEBUFFER}};
    framebufferRecords[0].prev = &framebufferRecords[1];
    group.buffers = bufferRecords;
    group.framebuffers = framebufferRecords;

    ASSERT_EQ(glcopyGroupObjects(&job), nullptr);
    group = GlxShareGroup{};
    std::vector<Words> stores;
    for (const Words &request : vendorPrivate(kept))
        if (request[0] == 90056)
            stores.push_back(Words(request.begin(), request.begin() + 2));
    EXPECT_EQ(stores, (std::vector<Words>{{90056, GL_ARRAY_BUFFER}})) << "the second buffer's";
    std::vector<Words> names;
    for (const Words &command : renderCommands(kept))
        if (command[0] == 9901)
            names.push_back(command);
    EXPECT_EQ(names, (std::vector<Words>{{9901, framebuffers[1]}}));
    e.glDeleteBuffers(1, &buffers[1]);
    e.glDeleteFramebuffers(1, &framebuffers[1]);
}

// A context created with a share list finds its group's objects made by
// the context it shares with: its copy writes no list and no framebuffer,
// where the same context without a share list writes both.
TEST_F(GlCopyLists, OnlyAContextWithoutAShareListWritesTheGroupsObjects)
{
    GLuint framebuffer = 0;
    gl().glGenFramebuffers(1, &framebuffer);
    gl().glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    gl().glBindFramebuffer(GL_FRAMEBUFFER, 0);
    GlxFramebufferRecord record{nullptr, nullptr, framebuffer, GL_FRAMEBUFFER};
    record.prev = &record;
    GlxDisplayList compiled{};
    compiled.number = 3;
    setLists({compiled});
    group.framebuffers = &record;

    for (uint32_t shareList : {0u, 0x200009u}) {
        SCOPED_TRACE(shareList ? "with a share list" : "without");
        kept.requests.clear();
        context.shareListId = shareList;
        ASSERT_EQ(glcopyContext(&context, &client, &copy), nullptr);
        size_t newLists = 0, framebufferNames = 0;
        for (const auto &r : kept.requests)
            newLists += r[0] == glxMajor && r[1] == singleNewList;
        for (const Words &command : renderCommands(kept))
            framebufferNames += command.front() == 9901;
        EXPECT_EQ(newLists, shareList ? 0u : 1u);
        EXPECT_EQ(framebufferNames, shareList ? 0u : 1u);
    }
    group = GlxShareGroup{};
    gl().glDeleteFramebuffers(1, &framebuffer);
}

} // namespace
