// Xext/glx/direct/vendordirect_test.cpp - vendor-private commands on a direct Head
// whose library is a table of stubs, from clients of both byte orders: the
// library sees its own shader and program names only, the shadows follow,
// replies are the proxy's own, byte for byte; codes the library does not
// serve, or under the other request, are answered with
// GLXUnsupportedPrivateRequest; bodies shorter than what they name are
// refused on every Head, and the executor reads nothing past a body held
// in a buffer of exactly its size (ASan).
#include "Xext/glx/tagbed.h"

#include <atomic>
#include <string>

#include "Proxy/model/resource.h"
#include "Xext/glx/contexts.h"
#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/direct/directvendor.h"
#include "Xext/glx/shadows.h"
#include "Xext/glx/vendorstubs.h"
#include "support/waitfor.h"

namespace {

constexpr uint8_t vendorPrivate = 16, vendorPrivateWithReply = 17;
constexpr uint32_t clientShader = 5, clientProgram = 9;
// GL's numbers, whose header cannot meet the model's.
constexpr uint32_t glFragmentShader = 0x8B30, glCompileStatus = 0x8B81, glArrayBuffer = 0x8892,
                   glReadOnly = 0x88B8, glStaticDraw = 0x88E4;
VendorLibrary &lib = vendorLib;

class GlxVendorDirect : public GlxTagBed {
protected:
    void SetUp() override
    {
        GlxTagBed::SetUp();
        // The client's tag 1 is the library's tag 0x51, current already.
        instance = vendorStubInstance(0x51, ownTag);
        head.dglInstance = instance;
    }
    void TearDown() override
    {
        glxShareGroupFreeShadows(&group);
        head.dglInstance = nullptr;
        vendorStubFree(instance);
        GlxTagBed::TearDown();
    }
    BedRequest vendor(uint8_t minor, uint32_t code, uint32_t tag = ownTag) const
    {
        return request(minor).card32(code).card32(tag);
    }
    // A request whose answer the proxy made: nothing reached the display.
    Bytes answer(const Bytes &sent)
    {
        if (!bed.sendFromClient(0, sent))
            return {0xEE};
        EXPECT_EQ(bed.displayReceived(0, 0).size(), 4u) << "nothing forwarded but the marker";
        answerMarker();
        return bed.clientReceived(0);
    }
    // A command without a reply: neither the display nor the client gets
    // anything; what the client got otherwise.
    Bytes silent(const Bytes &sent)
    {
        if (!bed.sendFromClient(0, sent))
            return {0xEE};
        EXPECT_EQ(bed.displayReceived(0, 0), Bytes{}) << "nothing forwarded";
        return bed.clientReceived(0);
    }
    // The request's reply is the head (its length and words from offset 8)
    // and data as the client must read them.
    void expectReply(const Bytes &sent, uint32_t length, std::initializer_list<uint32_t> words,
                     const Bytes &data = {})
    {
        Bytes got = answer(sent);
        EXPECT_EQ(got, reply(length, words, data)) << "code " << wireGet32(&sent[4], msb);
    }
    // A reply head as the client must read it: sequence, length and the
    // words from offset 8, then data.
    Bytes reply(uint32_t length, std::initializer_list<uint32_t> words, const Bytes &data = {})
    {
        BedRequest r(msb, 1, 0);
        r.bytes.resize(2);
        r.card16(clientSequence()).card32(length);
        for (uint32_t w : words)
            r.card32(w);
        while (r.bytes.size() < 32)
            r.bytes.push_back(0);
        r.bytes.insert(r.bytes.end(), data.begin(), data.end());
        return r.bytes;
    }
    static void text(BedRequest &r, const std::string &s)
    {
        r.bytes.insert(r.bytes.end(), s.begin(), s.end());
        while (r.bytes.size() % 4)
            r.bytes.push_back(0);
    }
    GlxShader *shadowShader() { return group.shaders; }

    DglInstance *instance = nullptr;
};
BLOCKBED_BYTE_ORDERS(GlxVendorDirect);

TEST_P(GlxVendorDirect, AShaderProgramIsMadeWithTheLibrarysNames)
{
    auto none = [&](const Bytes &sent) { EXPECT_EQ(silent(sent), Bytes{}); };
    none(vendor(vendorPrivate, 90000).card32(clientShader).card32(glFragmentShader).done());
    BedRequest source = vendor(vendorPrivate, 90001).card32(clientShader).card32(2).card32(3)
                            .card32(4);
    text(source, "abcdefg");
    none(source.done());
    none(vendor(vendorPrivate, 90002).card32(clientShader).done());
    none(vendor(vendorPrivate, 90006).card32(clientProgram).done());
    none(vendor(vendorPrivate, 90009).card32(clientProgram).card32(clientShader).done());
    none(vendor(vendorPrivate, 90004).card32(clientProgram).done());
    none(vendor(vendorPrivate, 90010).card32(clientProgram).done());

    expectReply(vendor(vendorPrivateWithReply, 90003).card32(clientShader)
                         .card32(glCompileStatus).done(), 0, {1, 1, 1});
    // The byte at 16 stays as it is; at 8 it is the reply's 32-bit result.
    expectReply(vendor(vendorPrivateWithReply, 90042).card32(clientProgram).done(), 0,
                {1, 1, msb ? 0x01000000u : 1u});

    EXPECT_EQ(lib.source, "abcdefg");
    EXPECT_EQ(lib.names, (std::vector<uint32_t>{vendorLibShader, vendorLibShader, vendorLibProgram,
                                                vendorLibShader, vendorLibProgram, vendorLibProgram,
                                                vendorLibShader, vendorLibProgram}))
        << "the client's names never reach the library";
    GlxShader *shader = shadowShader();
    ASSERT_NE(shader, nullptr);
    EXPECT_EQ(shader->clientName, clientShader);
    EXPECT_EQ(shader->displayName, vendorLibShader);
    EXPECT_EQ(shader->compiled, 1);
    ASSERT_EQ(shader->stringCount, 2u);
    EXPECT_EQ(std::string(shader->source, 7), "abcdefg");
    ASSERT_NE(group.programs, nullptr);
    EXPECT_EQ(group.programs->linked, 1);
    EXPECT_EQ(group.programs->inUse, 1);
    ASSERT_NE(group.programs->attachments, nullptr);
    EXPECT_EQ(group.programs->attachments->shader, shader);

    // DeleteObjectARB takes either by the client's name; the shadows forget
    // what the library deleted.
    lib.names.clear();
    none(vendor(vendorPrivate, 90073).card32(clientProgram).done());
    EXPECT_EQ(group.programs, nullptr);
    none(vendor(vendorPrivate, 90073).card32(clientShader).done());
    EXPECT_EQ(shadowShader(), nullptr);
    EXPECT_EQ(lib.names, (std::vector<uint32_t>{vendorLibProgram, vendorLibShader}));
}

// The commands the GL thread has run, each counted once its library calls
// returned there.
std::atomic<int> jobsRun{0};

void runCounted(DglInstance *instance, uint32_t tag, const uint8_t *request, uint32_t length)
{
    uint32_t code;
    memcpy(&code, request + 4, 4);
    dGLVendorPrivate(instance, tag, code, request + 12, request + length);
    jobsRun++;
}

// A command that makes or changes shaders runs as a job on the GL thread:
// the client's names are the library's before the hand-over, and the
// shadows learn what the library made, and keep what the body brought,
// only when the job has ended here - not while the job runs there.
TEST_P(GlxVendorDirect, ShadowsLearnWhatAJobMadeWhenItEndsHere)
{
    constexpr uint32_t libraryTag = 0x51;
    vendorStubTagInUse(instance, libraryTag);
    currentClient = client;
    jobsRun = 0;
    // Its job ends here while another client is served, which needs the
    // tag's lane.
    auto settle = [&] {
        currentClient = &otherClient;
        dGLTakeTag(instance, libraryTag);
        currentClient = client;
    };
    // A request of the proxy's order: code, tag, body, then text.
    auto handOver = [&](std::initializer_list<uint32_t> words, const std::string &tail = "") {
        std::vector<uint8_t> request(4);
        request[1] = vendorPrivate;
        for (uint32_t word : words)
            request.insert(request.end(), reinterpret_cast<const uint8_t *>(&word),
                           reinterpret_cast<const uint8_t *>(&word) + 4);
        request.insert(request.end(), tail.begin(), tail.end());
        request.resize((request.size() + 3) / 4 * 4);
        uint32_t code = *words.begin();
        dGLVendorMapNames(instance, libraryTag, code, request.data() + 12,
                          request.data() + request.size());
        return dGLDetachRequest(instance, libraryTag, request.data(), uint32_t(request.size()),
                                runCounted);
    };

    ASSERT_TRUE(handOver({90000, ownTag, clientShader, glFragmentShader}))
        << "CreateShader went to the GL thread";
    ASSERT_TRUE(waitFor(60000, [] { return jobsRun == 1; }));
    EXPECT_EQ(shadowShader(), nullptr) << "the library made it; its job has not ended here";
    settle();
    GlxShader *shader = shadowShader();
    ASSERT_NE(shader, nullptr);
    EXPECT_EQ(shader->clientName, clientShader);
    EXPECT_EQ(shader->displayName, vendorLibShader);

    ASSERT_TRUE(handOver({90001, ownTag, clientShader, 2, 3, 4}, "abcdefg"));
    ASSERT_TRUE(waitFor(60000, [] { return jobsRun == 2; }));
    EXPECT_EQ(shader->stringCount, 0u) << "the source is kept when the job has ended here";
    settle();
    EXPECT_EQ(lib.names, std::vector<uint32_t>{vendorLibShader})
        << "the library got its own name, mapped before the hand-over";
    ASSERT_EQ(shader->stringCount, 2u);
    EXPECT_EQ(std::string(shader->source, 7), "abcdefg") << "read from the job's request";
}

// Under VendorPrivateWithReply, a command that makes a shader or a program
// goes to a Recording of the client's drawing, which a replay needs (even
// where the library refuses it under that request); a query goes only to
// one of its queries.
TEST_P(GlxVendorDirect, CommandsThatMakeObjectsAreRecordedAsDrawing)
{
    client->recordTypes[recordDrawing] = 1;
    struct Case {
        const char *name;
        Bytes request;
        int recorded;
    } cases[] = {
        {"CreateShader", vendor(vendorPrivateWithReply, 90000).card32(clientShader)
                             .card32(glFragmentShader).done(), 1},
        {"CreateProgram", vendor(vendorPrivateWithReply, 90006).card32(clientProgram).done(), 1},
        {"GetShaderiv", vendor(vendorPrivateWithReply, 90003).card32(clientShader)
                            .card32(glCompileStatus).done(), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int before = blockbed::taps();
        ASSERT_TRUE(bed.sendFromClient(0, c.request));
        bed.displayReceived(0, 0);
        bed.clientReceived(0);
        EXPECT_EQ(blockbed::taps(), before + c.recorded);
    }
}

// Replies of the proxy's own layouts, with the data padded to 4 bytes.
TEST_P(GlxVendorDirect, TextAndNameRepliesAreThePrivateLayouts)
{
    lib.source = "void main(){}";
    lib.log = "0:1 oops";
    Bytes sourceData(16, 0), logData(8, 0);
    memcpy(sourceData.data(), lib.source.data(), 13);
    memcpy(logData.data(), lib.log, 8);
    expectReply(vendor(vendorPrivateWithReply, 90035).card32(clientShader).card32(64)
                         .done(), 4, {0, 13}, sourceData);
    // A buffer of 5 bytes takes four of the text and its NUL.
    expectReply(vendor(vendorPrivateWithReply, 90035).card32(clientShader).card32(5)
                         .done(), 1, {0, 4}, Bytes{'v', 'o', 'i', 'd'});
    expectReply(vendor(vendorPrivateWithReply, 90015).card32(clientShader).card32(100)
                         .done(), 2, {8}, logData);
    Bytes names;
    for (uint32_t name : {40u, 41u, 42u}) {
        BedRequest word(msb, 0, 0);
        word.bytes.clear();
        word.card32(name);
        names.insert(names.end(), word.bytes.begin(), word.bytes.end());
    }
    expectReply(vendor(vendorPrivateWithReply, 90059).card32(3).done(), 3, {0, 3}, names);
}

// A vec4 set and read back in four values; a location no active uniform
// has answers none, told on the Xhint channel.
TEST_P(GlxVendorDirect, AUniformReadsBackAsManyValuesAsItsTypeHolds)
{
    const float values[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    BedRequest set = vendor(vendorPrivate, 90047).card32(7);
    uint32_t bits[4];
    memcpy(bits, values, 16);
    for (uint32_t b : bits)
        set.card32(b);
    EXPECT_EQ(silent(set.done()), Bytes{});
    ASSERT_EQ(lib.uniform4.size(), 5u);
    EXPECT_EQ(lib.uniform4[0], 7u);

    BedRequest data(msb, 0, 0);
    data.bytes.clear();
    for (uint32_t b : bits)
        data.card32(b);
    expectReply(vendor(vendorPrivateWithReply, 90036).card32(clientProgram).card32(7)
                         .done(), 4, {0, 4}, data.bytes);
    expectReply(vendor(vendorPrivateWithReply, 90036).card32(clientProgram).card32(3)
                         .done(), 1, {0, 1}, Bytes(4, 0));
    tagbed::hints.clear();
    expectReply(vendor(vendorPrivateWithReply, 90036).card32(clientProgram).card32(9)
                         .done(), 0, {0, 0});
    EXPECT_EQ(tagbed::hints, std::vector<std::string>{"GLXvorn: No uniform with location 9 found"});
}

// The mapped bytes as long as the buffer is; none when mapping fails.
TEST_P(GlxVendorDirect, AMappedBufferAnswersItsBytes)
{
    Bytes bytes(lib.mapped, lib.mapped + 100);
    expectReply(vendor(vendorPrivateWithReply, 90064).card32(glArrayBuffer)
                         .card32(glReadOnly).done(), 25, {0, 100}, bytes);
    lib.mapFails = true;
    expectReply(vendor(vendorPrivateWithReply, 90064).card32(glArrayBuffer)
                         .card32(glReadOnly).done(), 0, {0, 0});
}

// A mapped range answers its own bytes, read where the library mapped them,
// whether the map or a later GetBufferPointerv asks.
TEST_P(GlxVendorDirect, AMappedRangeAnswersOnlyItsBytes)
{
    constexpr uint32_t glBufferMapPointer = 0x88BD, glMapReadBit = 1;
    Bytes range(lib.mapped + 40, lib.mapped + 60);
    expectReply(vendor(vendorPrivateWithReply, 90078).card32(glArrayBuffer).card32(40)
                         .card32(20).card32(glMapReadBit).done(), 5, {0, 20}, range);
    expectReply(vendor(vendorPrivateWithReply, 90061).card32(glArrayBuffer)
                         .card32(glBufferMapPointer).done(), 5, {0, 20}, range);
    expectReply(vendor(vendorPrivateWithReply, 90078).card32(glArrayBuffer).card32(96)
                         .card32(8).card32(glMapReadBit).done(), 0, {0, 0});
}

// A generic attribute's pointer: an offset into its buffer is answered as it
// is; an address in the proxy only as whether there is one.
TEST_P(GlxVendorDirect, AnAttributePointerShowsNoAddress)
{
    constexpr uint32_t glVertexAttribArrayPointer = 0x8645;
    int array = 0;
    const struct {
        void *pointer;
        uint32_t buffer, answer;
    } cases[] = {
        {reinterpret_cast<void *>(24), 3, 24},
        {&array, 0, 1},
        {nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        lib.attribPointer = c.pointer;
        lib.attribBuffer = c.buffer;
        expectReply(vendor(vendorPrivateWithReply, 90041).card32(2)
                             .card32(glVertexAttribArrayPointer).done(), 0,
                    {c.answer, 1, c.answer});
    }
}

// BindTexImageEXT hands the library the pairs it was sent and None after
// them, and the GLX pixmap by the library's id for it, as ReleaseTexImageEXT
// does; deleting a buffer takes it out of the share group's shadow.
TEST_P(GlxVendorDirect, TexImageListsAndDeletedBuffersAreWhole)
{
    constexpr uint32_t glxTextureFormat = 0x20D5, glxTextureFormatRgba = 0x20DA,
                       glxTextureTarget = 0x20D6, glxTexture2d = 0x20DC;
    constexpr uint32_t libraryPixmap = 0x1200007;
    const uint32_t clientPixmap = resNewId(client);
    auto *pixmap = static_cast<GlxDrawable *>(calloc(1, sizeof(GlxDrawable)));
    ASSERT_NE(pixmap, nullptr);
    pixmap->glxDrawableId = clientPixmap;
    pixmap->directHandle = libraryPixmap;
    ASSERT_EQ(resAdd(clientPixmap, resKindGlxDrawable, pixmap), 1);
    EXPECT_EQ(silent(vendor(vendorPrivate, 1330).card32(clientPixmap).card32(0x20DE).card32(2)
                         .card32(glxTextureFormat).card32(glxTextureFormatRgba)
                         .card32(glxTextureTarget).card32(glxTexture2d).done()),
              Bytes{});
    EXPECT_EQ(lib.texImageList, (std::vector<int>{int(glxTextureFormat), int(glxTextureFormatRgba),
                                                  int(glxTextureTarget), int(glxTexture2d), 0}));
    EXPECT_EQ(lib.texImageDrawable, libraryPixmap);
    lib.texImageDrawable = 0;
    EXPECT_EQ(silent(vendor(vendorPrivate, 1331).card32(clientPixmap).card32(0x20DE).done()),
              Bytes{});
    EXPECT_EQ(lib.texImageDrawable, libraryPixmap);
    resRemoveKind(clientPixmap, resKindGlxDrawable);
    free(pixmap);

    EXPECT_EQ(silent(vendor(vendorPrivate, 90055).card32(glArrayBuffer).card32(7).done()),
              Bytes{});
    ASSERT_NE(group.buffers, nullptr);
    EXPECT_EQ(group.buffers->name, 7u);
    EXPECT_EQ(silent(vendor(vendorPrivate, 90058).card32(1).card32(7).done()), Bytes{});
    EXPECT_EQ(group.buffers, nullptr) << "the shadow forgets the deleted buffer";
}

// The texture-object codes run on the library, and its names join and
// leave the tag's share group.
TEST_P(GlxVendorDirect, TextureCodesRunOnTheLibrary)
{
    Bytes names;
    for (uint32_t name : {60u, 61u}) {
        BedRequest word(msb, 0, 0);
        word.bytes.clear();
        word.card32(name);
        names.insert(names.end(), word.bytes.begin(), word.bytes.end());
    }
    expectReply(vendor(vendorPrivateWithReply, 13).card32(2).done(), 2, {0, 2}, names);
    EXPECT_EQ(group.textureCount, 62u) << "60 and 61 registered";
    expectReply(vendor(vendorPrivateWithReply, 14).card32(60).done(), 0, {1, 1, 1});
    expectReply(vendor(vendorPrivateWithReply, 14).card32(61).done(), 0, {0, 1, 0});
    expectReply(vendor(vendorPrivateWithReply, 11).card32(2).card32(60).card32(61).done(), 1,
                {0, 2}, Bytes{1, 0, 0, 0});
    EXPECT_EQ(silent(vendor(vendorPrivate, 12).card32(2).card32(60).card32(61).done()), Bytes{});
    EXPECT_EQ(lib.deletedTextures, (std::vector<uint32_t>{60, 61}));
    EXPECT_EQ(group.textureCount, 60u) << "both released";
}

// A code the library does not serve, or one under the request of the
// other answer form, is refused: no client waits for a reply that never
// comes, nor gets one it does not read.
TEST_P(GlxVendorDirect, CodesTheLibraryCannotAnswerAreUnsupported)
{
    const struct {
        const char *name;
        uint8_t minor;
        uint32_t code;
        int words;
    } cases[] = {
        {"an unknown code without reply", vendorPrivate, 90080, 1},
        {"an unknown code with reply", vendorPrivateWithReply, 90080, 1},
        {"a code far outside", vendorPrivateWithReply, 123456, 0},
        {"a query sent without reply", vendorPrivate, 90003, 2},
        {"a command sent with reply", vendorPrivateWithReply, 90002, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lib.calls = 0;
        ASSERT_TRUE(bed.sendFromClient(0, vendor(c.minor, c.code).words(c.words, 5).done()));
        expectRefused(firstError + 8, c.code, c.minor);
        EXPECT_EQ(lib.calls, 0);
    }
}

// A result the client sizes is refused when negative (BadValue) or more than
// the proxy holds (BadAlloc); nothing reaches the library.
TEST_P(GlxVendorDirect, ResultSizesAreBounded)
{
    const struct {
        const char *name;
        Bytes sent;
        uint8_t code;
    } cases[] = {
        {"GenBuffers of -1", vendor(vendorPrivateWithReply, 90059).card32(0xFFFFFFFF).done(), 2},
        {"GetShaderSource into -4 bytes",
         vendor(vendorPrivateWithReply, 90035).card32(clientShader).card32(0xFFFFFFFC).done(), 2},
        {"GenBuffers of 2^28", vendor(vendorPrivateWithReply, 90059).card32(1u << 28).done(), 11},
        {"GetShaderInfoLog of 1 GB",
         vendor(vendorPrivateWithReply, 90015).card32(clientShader).card32(1u << 30).done(), 11},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lib.calls = 0;
        ASSERT_TRUE(bed.sendFromClient(0, c.sent));
        expectRefused(c.code, 0, vendorPrivateWithReply);
        EXPECT_EQ(lib.calls, 0);
    }
}

// The client library's hints reach the log with their texts.
TEST_P(GlxVendorDirect, ClientHintsAreLogged)
{
    const struct {
        uint32_t kind;
        const char *text, *line;
    } cases[] = {
        {0, "glFoo", "GLXvorn: Unimplemented function: glFoo"},
        {1, "cube maps", "GLXvorn: Missing feature: cube maps"},
        {3, "1.2.3", "GLXvorn: version 1.2.3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        blockbed::xErrorLines.clear();
        BedRequest hint = vendor(vendorPrivate, 90066).card32(c.kind).card32(0);
        text(hint, std::string(c.text) + '\0');
        EXPECT_EQ(silent(hint.done()), Bytes{});
        EXPECT_EQ(blockbed::xErrorLines, std::vector<std::string>{c.line});
    }
}

// Bodies shorter than what their words name: BadLength on either Head,
// nothing executed, nothing forwarded.
TEST_P(GlxVendorDirect, ShortBodiesAreRefusedOnEveryHead)
{
    auto withText = [&](BedRequest r, const std::string &s) {
        r.bytes.insert(r.bytes.end(), s.begin(), s.end());
        return r.done();
    };
    const struct {
        const char *name;
        Bytes sent;
    } cases[] = {
        {"glCreateShader without its type", vendor(vendorPrivate, 90000).card32(5).done()},
        {"glShaderSource, lengths past the body",
         withText(vendor(vendorPrivate, 90001).card32(5).card32(1).card32(9), "abcd")},
        {"glShaderSource, a count past the body",
         vendor(vendorPrivate, 90001).card32(5).card32(0x40000000).done()},
        {"glBufferData, a large size with data",
         vendor(vendorPrivate, 90056).card32(glArrayBuffer).card32(0x100000)
             .card32(glStaticDraw).card32(1).card32(0).done()},
        {"glBufferSubData past the body",
         vendor(vendorPrivate, 90057).card32(glArrayBuffer).card32(0).card32(8).card32(1)
             .done()},
        {"glUniform4fv, two vectors said, one sent",
         vendor(vendorPrivate, 90021).card32(7).card32(2).words(4, 0).done()},
        {"glUniformMatrix4fv, one matrix said, half sent",
         vendor(vendorPrivate, 90054).card32(7).card32(1).card32(0).words(8, 0).done()},
        {"glDeleteBuffers, three names said, one sent",
         vendor(vendorPrivate, 90058).card32(3).card32(1).done()},
        {"glGetUniformLocation, a name without its NUL",
         withText(vendor(vendorPrivateWithReply, 90012).card32(9).card32(0), "tint")},
        {"client hint, no text", vendor(vendorPrivate, 90066).card32(2).card32(0).done()},
        {"glGetShaderiv without its pname",
         vendor(vendorPrivateWithReply, 90003).card32(5).done()},
        {"glMapBufferRange of three words",
         vendor(vendorPrivateWithReply, 90078).words(3, 0).done()},
        {"AreProgramsResidentNV, a count past the body",
         vendor(vendorPrivateWithReply, 1293).card32(2).card32(1).done()},
    };
    for (bool direct : {true, false}) {
        head.dglInstance = direct ? instance : nullptr;
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (direct ? ", direct" : ", forwarded"));
            lib.calls = 0;
            lib.names.clear();
            ASSERT_TRUE(bed.sendFromClient(0, c.sent));
            expectRefused(16, uint32_t(c.sent.size()), c.sent[1]);
            EXPECT_EQ(lib.calls, 0);
        }
    }
    EXPECT_TRUE(lib.source.empty());
}

// The same commands forwarded whole on a Head without the library, under
// the display's tag.
TEST_P(GlxVendorDirect, PrivateCodesReachAnIndirectDisplayWithItsTag)
{
    head.dglInstance = nullptr;
    BedRequest sent = vendor(vendorPrivateWithReply, 90012).card32(9).card32(0);
    text(sent, "pos");
    Bytes bytes = sent.done();
    ASSERT_TRUE(bed.sendFromClient(0, bytes));
    BedRequest expected = forwarded(vendorPrivateWithReply).card32(90012).card32(0x51).card32(9)
                              .card32(0);
    text(expected, "pos");
    EXPECT_EQ(bed.displayReceived(0, 0), expected.done());
}

// The body checks on a body held in exactly its bytes: each short body is
// refused, each whole one executed, and ASan sees no read past either.
TEST(VendorBodies, NothingIsReadPastABodyOfItsExactSize)
{
    DglInstance *instance = vendorStubInstance(1, 0);
    ProxyClient client{};
    currentClient = &client;
    struct Case {
        uint32_t code;
        std::vector<uint32_t> words;
        const char *tail;
        bool nul; // the tail is a string passed on
    };
    const Case cases[] = {
        {90001, {5, 2, 3, 4}, "abcdefg", false},
        {90005, {9, 1, 0}, "pos", true},
        {90012, {9, 0}, "tint", true},
        {90014, {9, 0}, "pos", true},
        {90021, {7, 2, 1, 2, 3, 4, 5, 6, 7, 8}, "", false},
        {90053, {7, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "", false},
        {90056, {glArrayBuffer, 8, glStaticDraw, 1, 0, 0}, "", false},
        {90057, {glArrayBuffer, 0, 8, 0, 0}, "", false},
        {90058, {3, 1, 2, 3}, "", false},
        {90066, {3, 0}, "1.0", true},
        {1294, {2, 1, 2}, "", false},
        {1310, {1, 5}, "named", false},
        {1330, {1, 2, 1, 1, 2}, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        std::vector<uint8_t> whole(4 * c.words.size());
        memcpy(whole.data(), c.words.data(), whole.size());
        whole.insert(whole.end(), c.tail, c.tail + strlen(c.tail));
        if (c.nul)
            whole.push_back(0);
        for (size_t size = 0; size <= whole.size(); size++) {
            // A fresh allocation of exactly size bytes for each cut.
            std::unique_ptr<uint8_t[]> body(new uint8_t[size ? size : 1]);
            memcpy(body.get(), whole.data(), size);
            bool fits = dGLVendorBodyFits(c.code, body.get(), body.get() + size);
            EXPECT_EQ(fits, size == whole.size()) << size;
            if (dGLVendorReplies(c.code) == 0) {
                EXPECT_EQ(dGLVendorPrivate(instance, 1, c.code, body.get(), body.get() + size),
                          fits ? dglVendorDone : dglVendorBadLength)
                    << size;
            }
        }
    }
    vendorStubFree(instance);
    currentClient = nullptr;
}

} // namespace
