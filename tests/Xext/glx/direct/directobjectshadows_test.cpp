// Xext/glx/direct/directobjectshadows_test.cpp - what the share group's shadows
// learn from the object render commands run on a direct Head, and the
// client's program and shader names turned into the library's on the way.
// The commands run on a watched stub instance (directobjects_test.cpp), as
// the model's headers and the GL headers cannot meet in one file.
#include "Xext/glx/tagbed.h"

#include <cstring>
#include <string>
#include <vector>

#include "Xext/glx/contexts.h"
#include "Xext/glx/shadows.h"

std::vector<std::string> directObjectsRunOnStub(uint32_t owner, uint32_t opcode,
                                                const std::vector<uint8_t> &body);
std::vector<uint8_t> directObjectsMappedOnStub(uint32_t owner, uint32_t opcode,
                                               const std::vector<uint8_t> &body);

namespace {

constexpr uint32_t glFramebuffer = 0x8D40, glRenderbuffer = 0x8D41, glRgba8 = 0x8058;
constexpr uint32_t glArrayBuffer = 0x8892, glVertexProgramArb = 0x8620;
constexpr uint32_t glFragmentShader = 0x8B30;

std::vector<uint8_t> words(std::initializer_list<uint32_t> values, const std::string &tail = "")
{
    std::vector<uint8_t> body(4 * values.size());
    size_t at = 0;
    for (uint32_t value : values) {
        memcpy(body.data() + at, &value, 4);
        at += 4;
    }
    body.insert(body.end(), tail.begin(), tail.end());
    return body;
}

class DirectObjectShadows : public GlxTagBed {
protected:
    void SetUp() override
    {
        GlxTagBed::SetUp();
        shared = static_cast<GlxContext *>(calloc(1, sizeof(GlxContext)));
        ASSERT_NE(shared, nullptr);
        ASSERT_EQ(glxShareGroupAttach(shared, nullptr), 1);
        shared->metaScreen = &screen;
        shared->contextId = contextId;
        group = shared->shareGroup;
        bind(ownTag, client, shared, 0x51);
        currentClient = client;
    }
    void TearDown() override
    {
        proxyState->extensions.glx.tags[ownTag].context = nullptr;
        currentClient = client;
        glxReleaseContext(shared);
        GlxTagBed::TearDown();
    }
    std::vector<std::string> run(uint32_t opcode, const std::vector<uint8_t> &body)
    {
        return directObjectsRunOnStub(ownTag, opcode, body);
    }

    GlxContext *shared = nullptr;
    GlxShareGroup *group = nullptr;
};
BLOCKBED_BYTE_ORDERS(DirectObjectShadows);

// Framebuffers and renderbuffers bound, given storage and deleted by the
// commands: the share group's records follow, by either opcode of a bind.
TEST_P(DirectObjectShadows, FramebuffersAndRenderbuffersAreRecorded)
{
    run(4319, words({glFramebuffer, 21}));
    run(4316, words({glRenderbuffer, 22}));
    run(4318, words({glRenderbuffer, glRgba8, 16, 8}));
    run(235, words({glRenderbuffer, 23}));
    run(4331, words({glRenderbuffer, 4, glRgba8, 32, 2}));
    run(236, words({glFramebuffer, 24}));

    GlxFramebufferRecord *framebuffer = glxFindFramebuffer(21, group);
    ASSERT_NE(framebuffer, nullptr);
    EXPECT_EQ(framebuffer->target, glFramebuffer);
    EXPECT_NE(glxFindFramebuffer(24, group), nullptr);
    GlxRenderbufferRecord *first = glxFindRenderbuffer(22, group);
    GlxRenderbufferRecord *second = glxFindRenderbuffer(23, group);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->internalFormat, glRgba8);
    EXPECT_EQ(first->width, 16u);
    EXPECT_EQ(first->height, 8u);
    EXPECT_EQ(second->samples, 4u);
    EXPECT_EQ(second->width, 32u);

    run(4320, words({2, 21, 24}));
    run(4317, words({1, 22}));
    EXPECT_EQ(glxFindFramebuffer(21, group), nullptr);
    EXPECT_EQ(glxFindFramebuffer(24, group), nullptr);
    EXPECT_EQ(glxFindRenderbuffer(22, group), nullptr);
    EXPECT_NE(glxFindRenderbuffer(23, group), nullptr);
    EXPECT_TRUE(tagbed::problems.empty());
}

// A program built from the client's names: the library gets its own, the
// shadows record the source (the second string starting 5 bytes after the
// first, at body offset 21), the compile, the attachment, the link and the
// use.
TEST_P(DirectObjectShadows, AProgramBuiltUnderTheClientsNames)
{
    glxShadowCreateProgram(ownTag, 5, 9);
    glxShadowCreateShader(ownTag, 6, 11, glFragmentShader);
    EXPECT_EQ(run(253, words({6, 2, 5, 7}, "firstsecond!")),
              std::vector<std::string>{"glShaderSource:11"});
    run(240, words({6}));
    EXPECT_EQ(run(241, words({5, 6})), std::vector<std::string>{"glAttachShader:9,11"});
    run(242, words({5}));
    EXPECT_EQ(run(243, words({5})), std::vector<std::string>{"glUseProgram:9"});

    GlxShader *shader = glxFindShader(ownTag, 11);
    ASSERT_NE(shader, nullptr);
    ASSERT_EQ(shader->stringCount, 2u);
    EXPECT_EQ(shader->stringLengths[1], 7u);
    EXPECT_EQ(std::string(shader->source, 12), "firstsecond!");
    EXPECT_TRUE(shader->compiled);
    GlxProgram *program = glxFindProgram(ownTag, 9);
    ASSERT_NE(program, nullptr);
    ASSERT_NE(program->attachments, nullptr);
    EXPECT_EQ(program->attachments->shader, shader);
    EXPECT_TRUE(program->linked);
    EXPECT_TRUE(program->inUse);
}

// DeleteObjectARB takes a program's or a shader's handle: the library
// deletes the object the client's name stands for, and the shadows forget
// the name with it, so that the name made again by the client maps to the
// new object; a shader still attached is only flagged.
TEST_P(DirectObjectShadows, AnObjectDeletedByItsHandleIsForgotten)
{
    struct Case {
        const char *what;
        bool program, attached;
    };
    const Case cases[] = {
        {"a program", true, false},
        {"a shader", false, false},
        {"a shader attached to a program", false, true},
    };
    constexpr uint32_t clientName = 5, first = 9, second = 12, holder = 20, holderClient = 6;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto make = [&](uint32_t library) {
            if (c.program)
                glxShadowCreateProgram(ownTag, clientName, library);
            else
                glxShadowCreateShader(ownTag, clientName, library, glFragmentShader);
        };
        auto map = [&] {
            return c.program ? glxMapProgramName(ownTag, clientName)
                             : glxMapShaderName(ownTag, clientName);
        };
        make(first);
        if (c.attached) {
            glxShadowCreateProgram(ownTag, holderClient, holder);
            glxShadowAttachShader(ownTag, holder, first);
        }
        EXPECT_EQ(directObjectsMappedOnStub(ownTag, 238, words({clientName})), words({first}))
            << "mapped so for the GL thread";
        EXPECT_EQ(run(238, words({clientName})),
                  std::vector<std::string>{"glDeleteObjectARB:" + std::to_string(first)});
        if (c.attached) {
            const GlxShader *flagged = glxFindShader(ownTag, first);
            ASSERT_NE(flagged, nullptr) << "still attached";
            EXPECT_TRUE(flagged->deleted);
            glxShadowDeleteProgram(ownTag, holder);
            EXPECT_EQ(glxFindShader(ownTag, first), nullptr) << "gone with its last program";
        }
        EXPECT_EQ(glxFindProgram(ownTag, first), nullptr);
        EXPECT_EQ(glxFindShader(ownTag, first), nullptr);
        make(second);
        EXPECT_EQ(map(), second) << "the name made again is the new object";
        glxShareGroupFreeShadows(group);
    }
    EXPECT_TRUE(tagbed::problems.empty());
}

// Buffers and ARB programs bound, and a program's text.
TEST_P(DirectObjectShadows, BuffersAndArbProgramsAreRecorded)
{
    run(290, words({glArrayBuffer, 13}));
    GlxBufferRecord *buffer = glxFindBuffer(13, group);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->target, glArrayBuffer);

    run(4180, words({glVertexProgramArb, 14}));
    run(4217, words({glVertexProgramArb, 0x8875, 5}, "!!ARB"));
    ASSERT_NE(group->programStrings, nullptr);
    EXPECT_EQ(group->programStrings->program, 14u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(group->programStrings->text),
                          group->programStrings->length),
              "!!ARB");
}

} // namespace
