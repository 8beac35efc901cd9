// Xext/glx/shadows_test.cpp - the shadow records of GL objects: shaders that
// outlive their deletion while programs hold them, sources of any number of
// strings, program strings, buffers, framebuffers and renderbuffers, the
// texture bindings, the copy guard, tags that find no context, the name
// maps, GLXDeleteBuffers from clients of both byte orders, and the round
// trip on the links of a client with two displays.
//
// The tags' context and its share group are the fixture's own heap records,
// released at the end of every test as a client's context is: under the
// sanitizer build, a record the release leaves behind is a leak there.
#include "Xext/glx/tagbed.h"

#include "Xext/glx/contexts.h"
#include "Xext/glx/shadows.h"

#include <X11/Xmd.h>
#include <GL/glxproto.h>
#include <unistd.h>

namespace {

constexpr uint32_t glVertexShader = 0x8B31, glFragmentShader = 0x8B30;
constexpr uint32_t glVertexProgramArb = 0x8620, glFragmentProgramArb = 0x8804;
constexpr uint32_t glArrayBuffer = 0x8892, glElementArrayBuffer = 0x8893;
constexpr uint32_t glFramebuffer = 0x8D40, glRenderbuffer = 0x8D41;
constexpr uint32_t glTexture2D = 0x0DE1, glTexture3 = 0x84C3, glRgba8 = 0x8058;

class GlxShadows : public GlxTagBed {
protected:
    void SetUp() override
    {
        GlxTagBed::SetUp();
        shared = static_cast<GlxContext *>(calloc(1, sizeof(GlxContext)));
        ASSERT_NE(shared, nullptr);
        ASSERT_EQ(glxShareGroupAttach(shared, nullptr), 1);
        shared->metaScreen = &screen;
        shared->contextId = contextId;
        groupOf = shared->shareGroup;
        bind(ownTag, client, shared, 0x51);
        bind(otherTag, &otherClient, shared, 0x52);
        currentClient = client;
    }
    void TearDown() override
    {
        proxyState->extensions.glx.copyInProgress = 0;
        for (uint32_t tag : {ownTag, otherTag})
            proxyState->extensions.glx.tags[tag].context = nullptr;
        currentClient = client;
        glxReleaseContext(shared);
        GlxTagBed::TearDown();
    }
    template <typename Record> static size_t count(const Record *list)
    {
        size_t n = 0;
        for (; list; list = list->next)
            n++;
        return n;
    }
    GlxProgram *program(uint32_t name) { return glxFindProgram(ownTag, name); }
    GlxShader *shader(uint32_t name) { return glxFindShader(ownTag, name); }

    GlxContext *shared = nullptr;
    GlxShareGroup *groupOf = nullptr;
};
BLOCKBED_BYTE_ORDERS(GlxShadows);

// A shader that two programs hold outlives its deletion until both let go,
// by detaching or by being deleted; a second deletion changes nothing.
TEST_P(GlxShadows, DeletedShaderLivesWhileProgramsHoldIt)
{
    glxShadowCreateProgram(ownTag, 1, 1);
    glxShadowCreateProgram(ownTag, 2, 2);
    glxShadowCreateShader(ownTag, 3, 3, glVertexShader);
    glxShadowAttachShader(ownTag, 1, 3);
    glxShadowAttachShader(ownTag, 2, 3);
    ASSERT_NE(shader(3), nullptr);
    EXPECT_EQ(shader(3)->references, 2);

    glxShadowDeleteShader(ownTag, 3);
    glxShadowDeleteShader(ownTag, 3);
    ASSERT_NE(shader(3), nullptr);
    EXPECT_TRUE(shader(3)->deleted);
    EXPECT_EQ(shader(3)->references, 2);

    glxShadowDetachShader(ownTag, 3, 1);
    ASSERT_NE(shader(3), nullptr) << "program 2 still holds it";
    EXPECT_EQ(count(program(1)->attachments), 0u);
    glxShadowDeleteProgram(ownTag, 2);
    EXPECT_EQ(shader(3), nullptr);
    EXPECT_EQ(program(2), nullptr);
    EXPECT_NE(program(1), nullptr);

    // Not deleted: the last program going leaves it.
    glxShadowCreateShader(ownTag, 4, 4, glFragmentShader);
    glxShadowAttachShader(ownTag, 1, 4);
    glxShadowDeleteProgram(ownTag, 1);
    ASSERT_NE(shader(4), nullptr);
    EXPECT_EQ(shader(4)->references, 0);
    glxShadowDeleteShader(ownTag, 4);
    EXPECT_EQ(groupOf->shaders, nullptr);
    EXPECT_TRUE(tagbed::problems.empty());
}

// However many programs hold a deleted shader, one or more, its record
// stays, held by their attachments, until the last of them lets go.
TEST_P(GlxShadows, ADeletedShaderStaysUntilItsLastHolderLetsGo)
{
    for (uint32_t holders : {1u, 2u}) {
        SCOPED_TRACE(holders);
        glxShadowCreateShader(ownTag, 9, 9, glVertexShader);
        for (uint32_t p = 1; p <= holders; p++) {
            glxShadowCreateProgram(ownTag, p, p);
            glxShadowAttachShader(ownTag, p, 9);
        }
        glxShadowDeleteShader(ownTag, 9);
        for (uint32_t p = 1; p <= holders; p++) {
            ASSERT_NE(shader(9), nullptr) << "program " << p << " still holds it";
            EXPECT_TRUE(shader(9)->deleted);
            ASSERT_NE(program(p)->attachments, nullptr);
            EXPECT_EQ(program(p)->attachments->shader, shader(9));
            glxShadowDetachShader(ownTag, 9, p);
        }
        EXPECT_EQ(shader(9), nullptr);
        for (uint32_t p = 1; p <= holders; p++)
            glxShadowDeleteProgram(ownTag, p);
    }
}

// A link keeps the type and source of every shader attached then, in order,
// so that they outlive the shaders; a new link replaces them.
TEST_P(GlxShadows, ALinkKeepsTheSourcesOfTheShadersAttachedThen)
{
    const uint32_t one[] = {3}, two[] = {2, 1};
    glxShadowCreateShader(ownTag, 3, 3, glVertexShader);
    glxShadowShaderSource(ownTag, 3, 1, "abc", one);
    glxShadowCreateShader(ownTag, 4, 4, glFragmentShader);
    glxShadowShaderSource(ownTag, 4, 2, "def", two);
    glxShadowCreateProgram(ownTag, 1, 1);
    glxShadowAttachShader(ownTag, 1, 3);
    glxShadowAttachShader(ownTag, 1, 4);
    glxShadowLinkProgram(ownTag, 1);
    for (uint32_t s : {3u, 4u}) {
        glxShadowDetachShader(ownTag, s, 1);
        glxShadowDeleteShader(ownTag, s);
    }
    EXPECT_EQ(groupOf->shaders, nullptr);
    GlxProgram *record = program(1);
    ASSERT_EQ(record->linkedCount, 2u);
    struct Kept {
        uint32_t type;
        std::vector<uint32_t> lengths;
        std::string source;
    } expected[] = {{glVertexShader, {3}, "abc"}, {glFragmentShader, {2, 1}, "def"}};
    for (uint32_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const GlxLinkedShader &l = record->linkedFrom[i];
        EXPECT_EQ(l.type, expected[i].type);
        ASSERT_EQ(l.stringCount, expected[i].lengths.size());
        EXPECT_EQ(std::vector<uint32_t>(l.stringLengths, l.stringLengths + l.stringCount),
                  expected[i].lengths);
        EXPECT_EQ(std::string(l.source, expected[i].source.size()), expected[i].source);
    }

    glxShadowCreateShader(ownTag, 5, 5, glVertexShader);
    glxShadowAttachShader(ownTag, 1, 5);
    glxShadowLinkProgram(ownTag, 1);
    ASSERT_EQ(record->linkedCount, 1u);
    EXPECT_EQ(record->linkedFrom[0].stringCount, 0u) << "a shader without source";
    glxShadowDeleteProgram(ownTag, 1);
    EXPECT_TRUE(tagbed::problems.empty());
}

// A 16-bit reference count cannot hold another attachment: the one past it
// is refused, so the shader never looks free while programs hold it.
TEST_P(GlxShadows, AttachmentsBeyondTheReferenceCountAreRefused)
{
    glxShadowCreateProgram(ownTag, 1, 1);
    glxShadowCreateShader(ownTag, 2, 2, glVertexShader);
    for (uint32_t i = 0; i < UINT16_MAX; i++)
        glxShadowAttachShader(ownTag, 1, 2);
    ASSERT_TRUE(tagbed::problems.empty());
    glxShadowAttachShader(ownTag, 1, 2);
    EXPECT_EQ(tagbed::problems, std::vector<std::string>{"UNE"});
    EXPECT_EQ(shader(2)->references, UINT16_MAX);
    EXPECT_EQ(count(program(1)->attachments), size_t(UINT16_MAX));

    glxShadowDeleteShader(ownTag, 2);
    glxShadowDetachShader(ownTag, 2, 1);
    ASSERT_NE(shader(2), nullptr) << "65534 attachments still hold it";
    glxShadowDeleteProgram(ownTag, 1);
    EXPECT_EQ(shader(2), nullptr);
}

// UseProgram marks programs without unmarking the others; 0 clears them all.
TEST_P(GlxShadows, UseProgramMarksUntilZero)
{
    glxShadowCreateProgram(ownTag, 5, 5);
    glxShadowCreateProgram(ownTag, 6, 6);
    glxShadowLinkProgram(ownTag, 6);
    glxShadowUseProgram(ownTag, 5);
    glxShadowUseProgram(ownTag, 6);
    EXPECT_TRUE(program(5)->inUse);
    EXPECT_TRUE(program(6)->inUse);
    EXPECT_FALSE(program(5)->linked);
    EXPECT_TRUE(program(6)->linked);
    glxShadowUseProgram(ownTag, 0);
    EXPECT_FALSE(program(5)->inUse);
    EXPECT_FALSE(program(6)->inUse);
}

// The record holds as many lengths as the source has strings, far past 50,
// and a new source replaces the old one whole.
TEST_P(GlxShadows, ShaderSourceOfAnyNumberOfStrings)
{
    glxShadowCreateShader(ownTag, 7, 7, glFragmentShader);
    std::string strings;
    std::vector<uint32_t> lengths;
    for (uint32_t i = 0; i < 300; i++) {
        std::string line = "// line " + std::to_string(i) + "\n";
        strings += line;
        lengths.push_back(uint32_t(line.size()));
    }
    glxShadowShaderSource(ownTag, 7, 300, strings.data(), lengths.data());
    glxShadowCompileShader(ownTag, 7);
    GlxShader *record = shader(7);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->compiled);
    ASSERT_EQ(record->stringCount, 300u);
    EXPECT_EQ(std::vector<uint32_t>(record->stringLengths, record->stringLengths + 300), lengths);
    EXPECT_EQ(std::string(record->source, strings.size()), strings);

    const uint32_t one = 4;
    glxShadowShaderSource(ownTag, 7, 1, "void", &one);
    EXPECT_EQ(record->stringCount, 1u);
    EXPECT_EQ(record->stringLengths[0], 4u);
    EXPECT_EQ(std::string(record->source, 4), "void");
    // No strings at all: an empty source, still a record to read.
    glxShadowShaderSource(ownTag, 7, 0, "", nullptr);
    EXPECT_EQ(record->stringCount, 0u);
    EXPECT_NE(record->source, nullptr);
}

// Every ProgramStringARB call adds a record for the program bound to its
// target; deleting the program takes only its first record.
TEST_P(GlxShadows, ProgramStringsPerCallAndFirstDeleted)
{
    glxShadowBindProgramARB(ownTag, glVertexProgramArb, 11);
    glxShadowBindProgramARB(ownTag, glFragmentProgramArb, 12);
    EXPECT_EQ(shared->boundVertexProgram, 11u);
    EXPECT_EQ(shared->boundFragmentProgram, 12u);
    glxShadowProgramStringARB(ownTag, glVertexProgramArb, 0x8875, 5, "first");
    glxShadowProgramStringARB(ownTag, glVertexProgramArb, 0x8875, 6, "second");
    glxShadowProgramStringARB(ownTag, glFragmentProgramArb, 0x8875, 4, "frag");
    ASSERT_EQ(count(groupOf->programStrings), 3u);
    EXPECT_EQ(groupOf->programStrings->program, 11u);
    EXPECT_EQ(groupOf->programStrings->prev->program, 12u);

    const uint32_t names[] = {11};
    glxShadowDeleteProgramsARB(ownTag, 1, names);
    ASSERT_EQ(count(groupOf->programStrings), 2u);
    GlxProgramString *left = groupOf->programStrings;
    EXPECT_EQ(left->program, 11u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(left->text), left->length), "second");
    EXPECT_TRUE(tagbed::problems.empty());

    // Another target: nothing bound, nothing recorded.
    glxShadowBindProgramARB(ownTag, 0x1234, 13);
    glxShadowProgramStringARB(ownTag, 0x1234, 0x8875, 4, "none");
    EXPECT_EQ(tagbed::problems, (std::vector<std::string>{"UNE", "UNE"}));
    EXPECT_EQ(count(groupOf->programStrings), 2u);
}

// Buffer 0 is no object; rebinding keeps one record with the last target;
// deleting names drops their records and ignores unknown ones.
TEST_P(GlxShadows, BufferRecordsFollowBindAndDelete)
{
    glxShadowBindBuffer(ownTag, glArrayBuffer, 0);
    EXPECT_EQ(groupOf->buffers, nullptr);
    glxShadowBindBuffer(ownTag, glArrayBuffer, 7);
    glxShadowBindBuffer(ownTag, glElementArrayBuffer, 7);
    glxShadowBindBuffer(ownTag, glArrayBuffer, 8);
    ASSERT_EQ(count(groupOf->buffers), 2u);
    EXPECT_EQ(glxFindBuffer(7, groupOf)->target, glElementArrayBuffer);
    const uint32_t names[] = {9, 7};
    glxShadowDeleteBuffers(ownTag, 2, names);
    EXPECT_EQ(glxFindBuffer(7, groupOf), nullptr);
    EXPECT_NE(glxFindBuffer(8, groupOf), nullptr);
}

// Framebuffers and renderbuffers: the context keeps what is bound (0 too),
// storage goes to the bound renderbuffer's record, a multisample storage for
// another target is refused.
TEST_P(GlxShadows, FramebufferAndRenderbufferRecords)
{
    glxShadowBindFramebuffer(ownTag, glFramebuffer, 3);
    glxShadowBindFramebuffer(ownTag, 0x8CA9, 3);
    EXPECT_EQ(shared->boundFramebuffer, 3u);
    ASSERT_NE(glxFindFramebuffer(3, groupOf), nullptr);
    EXPECT_EQ(glxFindFramebuffer(3, groupOf)->target, 0x8CA9u);
    glxShadowBindFramebuffer(ownTag, glFramebuffer, 0);
    EXPECT_EQ(shared->boundFramebuffer, 0u);
    EXPECT_EQ(count(groupOf->framebuffers), 1u);

    // No renderbuffer bound: storage lands nowhere.
    glxShadowRenderbufferStorage(ownTag, glRenderbuffer, glRgba8, 64, 32);
    glxShadowBindRenderbuffer(ownTag, glRenderbuffer, 4);
    GlxRenderbufferRecord *record = glxFindRenderbuffer(4, groupOf);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->width, 0u);
    glxShadowRenderbufferStorageMultisample(ownTag, glRenderbuffer, 4, glRgba8, 64, 32);
    EXPECT_EQ(record->samples, 4u);
    EXPECT_EQ(record->height, 32u);
    glxShadowRenderbufferStorage(ownTag, glRenderbuffer, glRgba8, 16, 8);
    EXPECT_EQ(record->samples, 0u);
    EXPECT_EQ(record->width, 16u);
    EXPECT_TRUE(tagbed::problems.empty());
    glxShadowRenderbufferStorageMultisample(ownTag, glFramebuffer, 2, glRgba8, 1, 1);
    EXPECT_EQ(tagbed::problems, std::vector<std::string>{"UNE"});
    EXPECT_EQ(record->width, 16u);

    const uint32_t names[] = {4, 3};
    glxShadowDeleteRenderbuffers(ownTag, names, 2);
    glxShadowDeleteFramebuffers(ownTag, names, 2);
    EXPECT_EQ(groupOf->renderbuffers, nullptr);
    EXPECT_EQ(groupOf->framebuffers, nullptr);
    EXPECT_EQ(shared->boundRenderbuffer, 4u) << "bound names stay";
}

// A binding sets the name's texture entry, registering the name first.
TEST_P(GlxShadows, TextureBindingsFillTheTable)
{
    glxShadowTextureBinding(ownTag, glTexture3, 2000, glTexture2D, 1);
    ASSERT_EQ(groupOf->textureCount, 2001u);
    EXPECT_EQ(groupOf->textures[2000].target, glTexture2D);
    EXPECT_EQ(groupOf->textures[2000].unit, glTexture3);
    EXPECT_EQ(groupOf->textures[2000].generateMipmap, 1);
    glxShadowTextureBinding(ownTag, glTexture3, 5, glTexture2D, 0);
    EXPECT_EQ(groupOf->textureCount, 2001u);
    EXPECT_EQ(groupOf->textures[5].target, glTexture2D);
    glxShadowTextureBinding(ownTag, glTexture3, glxTextureNameLimit, glTexture2D, 0);
    EXPECT_EQ(groupOf->textureCount, 2001u);
}

// While the state copy runs, shaders, programs, ARB programs and texture
// bindings record nothing; buffers, framebuffers and renderbuffers do.
TEST_P(GlxShadows, CopyInProgressGuardsOnlySomeRecords)
{
    glxShadowCreateProgram(ownTag, 1, 1);
    glxShadowCreateShader(ownTag, 2, 2, glVertexShader);
    glxShadowBindProgramARB(ownTag, glVertexProgramArb, 9);
    proxyState->extensions.glx.copyInProgress = 1;

    const uint32_t lengths[] = {3};
    const uint32_t nine[] = {9};
    glxShadowCreateProgram(ownTag, 3, 3);
    glxShadowCreateShader(ownTag, 4, 4, glVertexShader);
    glxShadowLinkProgram(ownTag, 1);
    glxShadowUseProgram(ownTag, 1);
    glxShadowShaderSource(ownTag, 2, 1, "abc", lengths);
    glxShadowCompileShader(ownTag, 2);
    glxShadowAttachShader(ownTag, 1, 2);
    glxShadowBindProgramARB(ownTag, glVertexProgramArb, 10);
    glxShadowProgramStringARB(ownTag, glVertexProgramArb, 0x8875, 3, "abc");
    glxShadowDeleteProgramsARB(ownTag, 1, nine);
    glxShadowTextureBinding(ownTag, glTexture3, 6, glTexture2D, 1);
    glxShadowDetachShader(ownTag, 2, 1);
    glxShadowDeleteShader(ownTag, 2);
    glxShadowDeleteProgram(ownTag, 1);

    EXPECT_EQ(count(groupOf->programs), 1u);
    EXPECT_EQ(count(groupOf->shaders), 1u);
    EXPECT_EQ(groupOf->programStrings, nullptr);
    EXPECT_FALSE(program(1)->linked);
    EXPECT_FALSE(program(1)->inUse);
    EXPECT_EQ(program(1)->attachments, nullptr);
    EXPECT_EQ(shader(2)->source, nullptr);
    EXPECT_FALSE(shader(2)->compiled);
    EXPECT_EQ(shared->boundVertexProgram, 9u);
    EXPECT_EQ(groupOf->textureCount, 1u);

    glxShadowBindBuffer(ownTag, glArrayBuffer, 7);
    glxShadowBindFramebuffer(ownTag, glFramebuffer, 8);
    glxShadowBindRenderbuffer(ownTag, glRenderbuffer, 9);
    EXPECT_NE(glxFindBuffer(7, groupOf), nullptr);
    EXPECT_NE(glxFindFramebuffer(8, groupOf), nullptr);
    EXPECT_NE(glxFindRenderbuffer(9, groupOf), nullptr);
}

// Another client's tag and a tag without a context find nothing to record
// in, though the first is bound to the very same context.
TEST_P(GlxShadows, TagsOfOthersOrWithoutContextRecordNothing)
{
    for (uint32_t tag : {otherTag, bareTag, 40000u}) {
        SCOPED_TRACE(tag);
        const uint32_t names[] = {1};
        glxShadowCreateProgram(tag, 1, 1);
        glxShadowCreateShader(tag, 2, 2, glVertexShader);
        glxShadowBindProgramARB(tag, glVertexProgramArb, 3);
        glxShadowBindBuffer(tag, glArrayBuffer, 4);
        glxShadowBindFramebuffer(tag, glFramebuffer, 5);
        glxShadowBindRenderbuffer(tag, glRenderbuffer, 6);
        glxShadowTextureBinding(tag, glTexture3, 7, glTexture2D, 0);
        glxShadowDeleteBuffers(tag, 1, names);
        EXPECT_EQ(groupOf->programs, nullptr);
        EXPECT_EQ(groupOf->shaders, nullptr);
        EXPECT_EQ(groupOf->buffers, nullptr);
        EXPECT_EQ(groupOf->framebuffers, nullptr);
        EXPECT_EQ(groupOf->renderbuffers, nullptr);
        EXPECT_EQ(groupOf->textureCount, 1u);
        EXPECT_EQ(shared->boundVertexProgram, 0u);
        EXPECT_EQ(shared->boundFramebuffer, 0u);
        EXPECT_EQ(shared->boundRenderbuffer, 0u);
        EXPECT_EQ(glxFindProgram(tag, 1), nullptr);
    }
}

// The maps turn a client's name into the library's: programs quietly give
// an unknown name back, shaders and object handles say it was unexpected.
TEST_P(GlxShadows, NameMapsTranslateClientNames)
{
    glxShadowCreateProgram(ownTag, 5, 905);
    glxShadowCreateShader(ownTag, 6, 906, glVertexShader);
    glxShadowCreateProgram(ownTag, 7, 7);
    const struct {
        const char *name;
        uint32_t (*map)(uint32_t, uint32_t);
        uint32_t in, out;
        bool logged;
    } cases[] = {
        {"program", glxMapProgramName, 5, 905, false},
        {"direct program", glxMapProgramName, 7, 7, false},
        {"unknown program", glxMapProgramName, 8, 8, false},
        {"a shader is no program", glxMapProgramName, 6, 6, false},
        {"shader", glxMapShaderName, 6, 906, false},
        {"unknown shader", glxMapShaderName, 5, 5, true},
        {"handle of a program", glxMapObjectHandle, 5, 905, false},
        {"handle of a shader", glxMapObjectHandle, 6, 906, false},
        {"unknown handle", glxMapObjectHandle, 9, 9, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tagbed::problems.clear();
        EXPECT_EQ(c.map(ownTag, c.in), c.out);
        EXPECT_EQ(tagbed::problems.size(), c.logged ? 1u : 0u);
    }
    EXPECT_EQ(glxMapProgramName(otherTag, 5), 5u) << "another client's tag maps nothing";
}

// GLXDeleteBuffers goes to the display as sent, then the records of its
// names go; a count beyond the request is refused and drops nothing.
TEST_P(GlxShadows, DeleteBuffersRequestDropsTheRecords)
{
    for (uint32_t name : {3u, 4u, 5u, 6u})
        glxShadowBindBuffer(ownTag, glArrayBuffer, name);
    ASSERT_TRUE(
        bed.sendFromClient(0, request(186).card32(ownTag).card32(2).card32(4).card32(6).done()));
    EXPECT_EQ(bed.displayReceived(0, 0),
              forwarded(186).card32(0x51).card32(2).card32(4).card32(6).done());
    EXPECT_EQ(glxFindBuffer(4, groupOf), nullptr);
    EXPECT_EQ(glxFindBuffer(6, groupOf), nullptr);
    EXPECT_EQ(count(groupOf->buffers), 2u);

    ASSERT_TRUE(bed.sendFromClient(0, request(186).card32(ownTag).card32(1000).card32(5).done()));
    expectRefused(16, 16, 186);
    EXPECT_NE(glxFindBuffer(5, groupOf), nullptr);
    EXPECT_NE(glxFindBuffer(3, groupOf), nullptr);

    // Another client's tag: refused, nothing dropped.
    ASSERT_TRUE(bed.sendFromClient(0, request(186).card32(otherTag).card32(1).card32(3).done()));
    expectRefused(uint8_t(firstError + GLXBadContextTag), otherTag, 186);
    EXPECT_NE(glxFindBuffer(3, groupOf), nullptr);
}

// ---- Display sync ----

std::vector<std::string> syncProblems;
LogWriteHook *syncSavedHook = nullptr;
void captureSyncProblems(LogChannel *channel, const char *file, int line, const char *message)
{
    if (channel == logProblemChannel)
        syncProblems.push_back(message);
    syncSavedHook(channel, file, line, message);
}

// One client with a link to each of two fake displays.
class GlxDisplaySync : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bed.ok()) << bed.error();
        ASSERT_EQ(bed.connect(), 0) << bed.error();
        client = bed.client(0);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(client->linkCount, 2u);
        for (int d = 0; d < 2; d++)
            bed.displayReceived(0, d);
        syncProblems.clear();
        savedChannels = logSaveChannels();
        logEnable(logProblemChannel);
        syncSavedHook = logWriteHook;
        logWriteHook = captureSyncProblems;
    }
    void TearDown() override
    {
        logWriteHook = syncSavedHook;
        logRestoreChannels(savedChannels);
    }
    Display *displayOf(int d) const { return client->links[d]->realDisplay->display; }
    // The round trip's answer (the name of atom 3), waiting on the display's
    // side before it is asked.
    void answerAhead(int d)
    {
        Bytes reply = xPacket(1, 0, uint16_t(client->links[d]->requestsSent + 1), 1);
        reply[8] = 3;
        memcpy(&reply[32], "ARC", 3);
        ASSERT_TRUE(FakeDisplay::writeAll(bed.displayFd(0, d), reply));
    }
    // Whether the display got the round trip's request, GetAtomName(3), alone.
    bool synced(int d) { return bed.displayReceived(0, d) == Bytes{17, 0, 2, 0, 3, 0, 0, 0}; }

    ClientBed bed{2};
    ProxyClient *client = nullptr;
    LogChannel *savedChannels = nullptr;
};

// The client's link to the named display makes the round trip; without such
// a link, or without a client, every link does.
TEST_F(GlxDisplaySync, RoundTripOnTheLinksThatReachTheDisplay)
{
    struct Case {
        const char *name;
        bool withClient;
        int display; // -1: one no link uses
        bool first, second;
    } cases[] = {
        {"the second display", true, 1, false, true},
        {"the first display", true, 0, true, false},
        {"a display of no link", true, -1, true, true},
        {"no client", false, 1, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.first)
            answerAhead(0);
        if (c.second)
            answerAhead(1);
        int other = 0;
        Display *display =
            c.display >= 0 ? displayOf(c.display) : reinterpret_cast<Display *>(&other);
        glxSyncClientDisplay(c.withClient ? client : NULL, display);
        EXPECT_EQ(synced(0), c.first);
        EXPECT_EQ(synced(1), c.second);
        EXPECT_TRUE(syncProblems.empty()) << syncProblems[0];
    }
}

// A round trip that fails is logged, and the caller goes on.
TEST_F(GlxDisplaySync, AFailedRoundTripIsLogged)
{
    close(bed.displayFd(0, 1));
    glxSyncClientDisplay(client, displayOf(1));
    ASSERT_EQ(syncProblems.size(), 1u);
    EXPECT_EQ(syncProblems[0].rfind("Broken connection to ", 0), 0u) << syncProblems[0];
}

} // namespace
