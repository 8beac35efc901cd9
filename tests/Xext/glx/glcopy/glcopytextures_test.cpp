// Xext/glx/glcopy/glcopytextures_test.cpp - the texture images of the state copy
// as an asynchronous job asks a forwarding Head for them: the queries a
// writer receives, and the commands the replies of a stand-in display write
// for the target (only the names in use, each to its own target, every face
// of a cube map, levels of a size the display cannot hold left out, the same
// level answered twice copied once, a texture deleted meanwhile left out);
// and, on an instance whose imaging entries are stand-ins, the colour table
// and the convolution filter with all four components of their parameters.
#include "Xext/glx/glcopybed.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Proxy/model/resource.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/wire.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/xcore.h"
#include "Xext/glx/glcopy/glcopy.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/render.h"
#include "Xext/glx/stubinstance.h"

namespace {

constexpr uint8_t glxMajor = 150;
constexpr uint8_t minorRender = 1, singleGetTexImage = 135, singleGetTexParameterfv = 136,
                  singleGetTexParameteriv = 137, singleGetTexLevelParameteriv = 139;
constexpr uint16_t opTexParameterfv = 106, opTexParameteriv = 108, opTexImage2D = 110,
                   opColorTable = 2053, opColorTableParameterfv = 2054,
                   opConvolutionFilter2D = 4102, opConvolutionParameterfv = 4104,
                   opBindTexture = 4117;
constexpr uint32_t contextId = 0x200001, sourceTag = 9;

// (target, texture) of every BindTexture of the list.
std::vector<std::pair<uint32_t, uint32_t>> bindings(const std::vector<Command> &commands)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const Command &c : commands)
        if (c.opcode == opBindTexture && c.words.size() == 2)
            out.push_back({c.words[0], c.words[1]});
    return out;
}

// A display's answers to the copy's queries about the textures bound by the
// BindTexture commands it ran: the level sizes and formats of each texture's
// faces, MIN_FILTER GL_NEAREST (not GL's initial value), the rest initial.
struct StandInDisplay {
    // (name, target or face, level) -> (internal format, width, height)
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::tuple<uint32_t, uint32_t, uint32_t>>
        levels;
    std::set<uint32_t> refusedImages;   // names whose GetTexImage gets an error
    std::map<uint32_t, uint32_t> bound; // target -> name

    void run(const std::vector<Command> &commands)
    {
        for (const Command &c : commands)
            if (c.opcode == opBindTexture)
                bound[c.words[0]] = c.words[1];
    }
    uint32_t boundTo(uint32_t target) const
    {
        bool face =
            target >= GL_TEXTURE_CUBE_MAP_POSITIVE_X && target <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z;
        auto found = bound.find(face ? GL_TEXTURE_CUBE_MAP : target);
        return found == bound.end() ? 0 : found->second;
    }
    // The image bytes of a level: from its name, face and level on.
    static uint8_t pixel(uint32_t name, uint32_t target, uint32_t level, uint32_t i)
    {
        return uint8_t(16 * name + target + 4 * level + i);
    }

    Bytes reply(const Bytes &request) const
    {
        uint32_t target = wireGet32(&request[8]), level = wireGet32(&request[12]);
        uint32_t name = boundTo(target);
        Bytes reply(32, 0);
        reply[0] = 1;
        auto found = levels.find({name, target, level});
        auto [format, width, height] = found == levels.end()
                                           ? std::tuple<uint32_t, uint32_t, uint32_t>{0, 0, 0}
                                           : found->second;
        switch (request[1]) {
        case singleGetTexLevelParameteriv: {
            uint32_t pname = wireGet32(&request[16]);
            uint32_t value = pname == GL_TEXTURE_INTERNAL_FORMAT ? format
                             : pname == GL_TEXTURE_WIDTH         ? width
                             : pname == GL_TEXTURE_HEIGHT        ? height
                                                                 : 0;
            wirePut32(&reply[12], 1);
            wirePut32(&reply[16], value);
            break;
        }
        case singleGetTexImage: {
            if (refusedImages.count(name)) {
                reply[0] = 0;
                break;
            }
            wirePut32(&reply[16], width);
            wirePut32(&reply[20], height);
            wirePut32(&reply[24], 1);
            // Room for the widest pixel asked for (four floats).
            for (uint32_t i = 0; i < 16 * width * height; i++)
                reply.push_back(pixel(name, target, level, i));
            wirePut32(&reply[4], uint32_t((reply.size() - 32) / 4));
            break;
        }
        case singleGetTexParameteriv:
        case singleGetTexParameterfv: {
            // The parameter's target at 8, its pname at 12.
            uint32_t pname = wireGet32(&request[12]);
            static const std::map<uint32_t, uint32_t> integers = {
                {GL_TEXTURE_MIN_FILTER, GL_NEAREST},  {GL_TEXTURE_MAG_FILTER, GL_LINEAR},
                {GL_TEXTURE_WRAP_S, GL_REPEAT},       {GL_TEXTURE_WRAP_T, GL_REPEAT},
                {GL_TEXTURE_WRAP_R, GL_REPEAT},       {GL_TEXTURE_MIN_LOD, uint32_t(-1000)},
                {GL_TEXTURE_MAX_LOD, 1000},           {GL_TEXTURE_BASE_LEVEL, 0},
                {GL_TEXTURE_MAX_LEVEL, 1000},         {GL_TEXTURE_COMPARE_MODE, GL_NONE},
                {GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL}, {GL_DEPTH_TEXTURE_MODE, GL_LUMINANCE},
            };
            wirePut32(&reply[12], 1);
            if (request[1] == singleGetTexParameteriv) {
                EXPECT_TRUE(integers.count(pname)) << "integer parameter " << pname;
                wirePut32(&reply[16], integers.count(pname) ? integers.at(pname) : 0);
            } else if (pname == GL_TEXTURE_BORDER_COLOR) {
                wirePut32(&reply[12], 4);
                wirePut32(&reply[4], 4);
                reply.resize(48, 0);
            } else {
                float initial = 1.0f; // priority, anisotropy
                memcpy(&reply[16], &initial, 4);
            }
            break;
        }
        default: ADD_FAILURE() << "single " << int(request[1]) << " not expected";
        }
        return reply;
    }
};

class GlCopyTextures : public ::testing::Test {
protected:
    void SetUp() override
    {
        GlxGlobals &glx = proxyState->extensions.glx;
        savedMajor = glx.major;
        glx.major = glxMajor;
        savedShift = proxyState->idShift;
        savedMask = proxyState->idMask;
        proxyState->idShift = 20; // client 2's ids: 0x200000 up
        proxyState->idMask = 0xFFFFF;
        client.index = 2;
        ASSERT_EQ(resInitRow(client.index), 1);
        ASSERT_EQ(resAdd(contextId, resKindGlxContext, &context), 1);

        strcpy(head.name, "test:0.0");
        head.metaScreen = &screen;
        screen.heads = &head;
        screen.headCount = 1;
        screen.gl.glVersionCode = 129;
        screen.gl.hasTextureObjects = 1;
        screen.gl.hasCubeMap = 1;
        screen.gl.features.textureLevels = 2;
        group.textures = entries;
        context.metaScreen = &screen;
        context.shareGroup = &group;
        context.contextId = contextId;

        link.writer = kept.writer;
        job.head = &head;
        job.metaScreen = &screen;
        job.sourceLink = &link;
        job.sourceWriter = &link.writer;
        job.sourceTag = sourceTag;
        job.copyContext = 0x300001; // an asynchronous job: the link answers later
        job.context = &context;
        job.contextId = contextId;
        job.activeUnit = GL_TEXTURE0;
        job.lastLevelUnit = -1;
    }
    void TearDown() override
    {
        glcopyForgetTextureReads(&job);
        // Callbacks the test left unanswered let go of their data.
        while (OrderedReplyCallback *first = link.orderedFirst) {
            link.orderedFirst = first->next;
            if (first->drop)
                first->drop(first->user);
            free(first);
        }
        glxFreeCommandBuffer(&job.targetCommands);
        resRemoveKind(contextId, resKindGlxContext);
        resFreeClient(client.index);
        proxyState->idShift = savedShift;
        proxyState->idMask = savedMask;
        proxyState->extensions.glx.major = savedMajor;
    }

    void use(uint32_t name, uint32_t target)
    {
        entries[name] = GlxTextureEntry{target, GL_TEXTURE0, 0};
        if (group.textureCount <= name)
            group.textureCount = name + 1;
    }

    // The singles written since from, each with its queued callback, answered
    // in order by the display; before() runs ahead of each answer.
    void answer(size_t from, const std::function<void(const Bytes &)> &before = {})
    {
        for (size_t i = from; i < kept.requests.size(); i++) {
            Bytes request = kept.requests[i]; // answering writes more
            if (request[1] == minorRender)
                display.run(commandsIn(request.data() + 8, request.data() + request.size()));
            if (request[1] < 101)
                continue;
            OrderedReplyCallback *first = link.orderedFirst;
            ASSERT_NE(first, nullptr) << "a callback for single " << int(request[1]);
            if (before)
                before(request);
            Bytes reply = display.reply(request);
            link.orderedFirst = first->next;
            if (!link.orderedFirst)
                link.orderedLast = nullptr;
            first->callback(&link, reply.data(), first->user);
            free(first);
        }
        EXPECT_EQ(link.orderedFirst, nullptr) << "every query answered";
    }

    // The singles of one minor written to the source: their words after the
    // tag.
    std::vector<std::vector<uint32_t>> singles(uint8_t minor) const
    {
        std::vector<std::vector<uint32_t>> out;
        for (const Bytes &r : kept.requests)
            if (r[0] == glxMajor && r[1] == minor) {
                std::vector<uint32_t> words;
                for (size_t at = 8; at + 4 <= r.size(); at += 4)
                    words.push_back(wireGet32(&r[at]));
                out.push_back(words);
            }
        return out;
    }
    // The BindTexture commands sent to the source.
    std::vector<std::pair<uint32_t, uint32_t>> sourceBindings() const
    {
        std::vector<Command> commands;
        for (const Bytes &r : kept.requests)
            if (r[0] == glxMajor && r[1] == minorRender) {
                EXPECT_EQ(wireGet32(&r[4]), sourceTag);
                std::vector<Command> more = commandsIn(r.data() + 8, r.data() + r.size());
                commands.insert(commands.end(), more.begin(), more.end());
            }
        return bindings(commands);
    }
    // (target, level, width, height) of every TexImage2D for the target.
    std::vector<std::vector<uint32_t>> images() const
    {
        std::vector<std::vector<uint32_t>> out;
        for (const Command &c : commandsOf(job.targetCommands))
            if (c.opcode == opTexImage2D)
                out.push_back({c.words[5], c.words[6], c.words[8], c.words[9]});
        return out;
    }

    ProxyClient client{};
    Head head{};
    MetaScreen screen{};
    GlxTextureEntry entries[8] = {};
    GlxShareGroup group{};
    GlxContext context{};
    KeptRequests kept;
    DisplayLink link{};
    GlCopyJob job{};
    StandInDisplay display;
    uint8_t savedMajor = 0;
    uint32_t savedShift = 0, savedMask = 0;
};

// A free name and names in use: only those in use are bound, each to its
// own target; a cube map is asked face by face, and each face's levels are
// written under the face.
TEST_F(GlCopyTextures, OnlyNamesInUseAreBoundToTheirOwnTargetAndEveryCubeFaceIsCopied)
{
    use(2, GL_TEXTURE_2D);
    use(3, GL_TEXTURE_CUBE_MAP);
    entries[4] = GlxTextureEntry{0, GL_TEXTURE0, 0}; // generated, never bound
    group.textureCount = 5;
    display.levels[{2, GL_TEXTURE_2D, 0}] = {GL_RGBA8, 4, 2};
    for (uint32_t f = 0; f < 6; f++)
        display.levels[{3, GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, 0}] = {GL_RGBA8, 2, 2};

    ASSERT_EQ(glcopyTextureImages(&job, &context), 1);
    using Binding = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(sourceBindings(),
              (std::vector<Binding>{{GL_TEXTURE_2D, 2}, {GL_TEXTURE_CUBE_MAP, 3}}));
    std::vector<uint32_t> asked; // the targets of the level queries
    for (const auto &words : singles(singleGetTexLevelParameteriv))
        asked.push_back(words[0]);
    std::vector<uint32_t> expected;
    for (uint32_t target :
         std::initializer_list<uint32_t>{GL_TEXTURE_2D, GL_TEXTURE_CUBE_MAP_POSITIVE_X,
                                         GL_TEXTURE_CUBE_MAP_NEGATIVE_X,
                                         GL_TEXTURE_CUBE_MAP_POSITIVE_Y,
                                         GL_TEXTURE_CUBE_MAP_NEGATIVE_Y,
                                         GL_TEXTURE_CUBE_MAP_POSITIVE_Z,
                                         GL_TEXTURE_CUBE_MAP_NEGATIVE_Z})
        expected.insert(expected.end(), 4, target); // format and size of 2 levels
    EXPECT_EQ(asked, expected);

    ASSERT_NO_FATAL_FAILURE(answer(0));
    std::vector<std::vector<uint32_t>> written = images();
    ASSERT_EQ(written.size(), 7u);
    EXPECT_EQ(written[0], (std::vector<uint32_t>{GL_TEXTURE_2D, 0, 4, 2}));
    for (uint32_t f = 0; f < 6; f++)
        EXPECT_EQ(written[1 + f],
                  (std::vector<uint32_t>{GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, 0, 2, 2}));
    // Each image under its own texture; the parameters (MIN_FILTER differs)
    // once per texture.
    for (auto [target, name] : bindings(commandsOf(job.targetCommands)))
        EXPECT_EQ(target, name == 2 ? GLenum(GL_TEXTURE_2D) : GLenum(GL_TEXTURE_CUBE_MAP));
    std::vector<std::vector<uint32_t>> parameters;
    for (const Command &c : commandsOf(job.targetCommands))
        if (c.opcode == opTexParameteriv || c.opcode == opTexParameterfv)
            parameters.push_back(c.words);
    EXPECT_EQ(parameters,
              (std::vector<std::vector<uint32_t>>{{GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                                                   GL_NEAREST},
                                                  {GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER,
                                                   GL_NEAREST}}));
}

// Levels of size 0 or beyond what a display can hold are not asked for;
// those that are carry the bytes the display gave.
TEST_F(GlCopyTextures, LevelsOfSizeZeroOrBeyondTheLimitAreNotCopied)
{
    struct Case {
        uint32_t name;
        uint32_t height;
        bool copied;
    };
    const Case cases[] = {{2, 0, false}, {3, 1, true}, {4, 65536, true}, {5, 65537, false}};
    for (const Case &c : cases) {
        use(c.name, GL_TEXTURE_2D);
        display.levels[{c.name, GL_TEXTURE_2D, 0}] = {GL_RGBA8, 1, c.height};
    }
    ASSERT_EQ(glcopyTextureImages(&job, &context), 1);
    ASSERT_NO_FATAL_FAILURE(answer(0));
    EXPECT_EQ(singles(singleGetTexImage).size(), 2u);
    std::vector<Command> commands = commandsOf(job.targetCommands);
    uint32_t name = 0;
    std::map<uint32_t, std::vector<uint32_t>> written; // name -> its image's words
    for (const Command &command : commands) {
        if (command.opcode == opBindTexture)
            name = command.words[1];
        if (command.opcode == opTexImage2D)
            written[name] = command.words;
    }
    for (const Case &c : cases) {
        SCOPED_TRACE("height " + std::to_string(c.height));
        ASSERT_EQ(written.count(c.name), c.copied ? 1u : 0u);
        if (!c.copied)
            continue;
        const std::vector<uint32_t> &w = written[c.name];
        ASSERT_EQ(w.size(), 13u + c.height); // one RGBA pixel a row
        EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + 13),
                  (std::vector<uint32_t>{0, 0, 0, 0, 4, GL_TEXTURE_2D, 0, GL_RGBA8, 1, c.height, 0,
                                         GL_RGBA, GL_UNSIGNED_BYTE}));
        uint8_t last[4];
        wirePut32(last, w.back());
        EXPECT_EQ(last[3], StandInDisplay::pixel(c.name, GL_TEXTURE_2D, 0, 4 * c.height - 1));
    }
}

// Each level is asked for and re-sent in a format its internal format takes
// back: depths as depth components, floats as floats, the rest as the
// format table says.
TEST_F(GlCopyTextures, DepthAndFloatLevelsAreReadAndWrittenInAFormatTheyTakeBack)
{
    struct Case {
        uint32_t internalFormat;
        uint32_t format, type;
    };
    const Case cases[] = {
        {GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT},
        {GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT},
        {GL_RGBA32F_ARB, GL_RGBA, GL_FLOAT},
        {GL_LUMINANCE16F_ARB, GL_LUMINANCE, GL_FLOAT},
        {GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE},
    };
    uint32_t name = 1;
    for (const Case &c : cases) {
        use(name, GL_TEXTURE_2D);
        display.levels[{name, GL_TEXTURE_2D, 0}] = {c.internalFormat, 2, 2};
        name++;
    }
    ASSERT_EQ(glcopyTextureImages(&job, &context), 1);
    ASSERT_NO_FATAL_FAILURE(answer(0));
    std::vector<std::vector<uint32_t>> asked = singles(singleGetTexImage);
    std::vector<Command> written;
    for (const Command &c : commandsOf(job.targetCommands))
        if (c.opcode == opTexImage2D)
            written.push_back(c);
    ASSERT_EQ(asked.size(), std::size(cases));
    ASSERT_EQ(written.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(asked[i][2], cases[i].format);
        EXPECT_EQ(asked[i][3], cases[i].type);
        EXPECT_EQ(written[i].words[7], cases[i].internalFormat);
        EXPECT_EQ(written[i].words[11], cases[i].format);
        EXPECT_EQ(written[i].words[12], cases[i].type);
    }
}

// The same level answered twice in a row is copied once; the same level of
// another unit is another level.
TEST_F(GlCopyTextures, TheSameLevelAnsweredTwiceIsCopiedOnce)
{
    use(2, GL_TEXTURE_2D);
    display.levels[{2, GL_TEXTURE_2D, 0}] = {GL_RGBA8, 2, 2};
    for (uint32_t unit : {GL_TEXTURE0, GL_TEXTURE0, GL_TEXTURE1}) {
        job.activeUnit = unit;
        size_t from = kept.requests.size();
        ASSERT_EQ(glcopyTextureImages(&job, &context), 1);
        ASSERT_NO_FATAL_FAILURE(answer(from));
    }
    EXPECT_EQ(images().size(), 2u) << "units 0 and 1, not unit 0 again";
}

// A texture deleted while its queries are in flight, and an image the display
// refuses: the copy of that texture (of that image) ends, the others go on.
TEST_F(GlCopyTextures, ATextureDeletedDuringTheCopyEndsOnlyItsOwnCopy)
{
    use(2, GL_TEXTURE_2D);
    use(3, GL_TEXTURE_CUBE_MAP);
    use(4, GL_TEXTURE_1D);
    display.levels[{2, GL_TEXTURE_2D, 0}] = {GL_RGBA8, 2, 2};
    display.levels[{4, GL_TEXTURE_1D, 0}] = {GL_RGBA8, 2, 1};
    for (uint32_t f = 0; f < 6; f++)
        display.levels[{3, GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, 0}] = {GL_RGBA8, 2, 2};
    display.refusedImages.insert(4);
    ASSERT_EQ(glcopyTextureImages(&job, &context), 1);
    ASSERT_NO_FATAL_FAILURE(answer(0, [&](const Bytes &request) {
        // The client deletes texture 2 once its image is asked for.
        if (request[1] == singleGetTexImage && wireGet32(&request[8]) == GL_TEXTURE_2D)
            entries[2].target = 0;
    }));
    std::vector<std::vector<uint32_t>> written = images();
    ASSERT_EQ(written.size(), 6u) << "the six faces only";
    for (const auto &image : written)
        EXPECT_NE(image[0], uint32_t(GL_TEXTURE_2D));
    // Texture 4 keeps its parameters (its image alone was refused); nothing
    // of texture 2 reaches the target.
    for (auto [target, name] : bindings(commandsOf(job.targetCommands)))
        EXPECT_NE(name, 2u) << "target " << target;
}

// Replies that come after the job let go find nothing to write to.
TEST_F(GlCopyTextures, RepliesAfterTheJobEndedWriteNothing)
{
    use(2, GL_TEXTURE_2D);
    display.levels[{2, GL_TEXTURE_2D, 0}] = {GL_RGBA8, 2, 2};
    ASSERT_EQ(glcopyTextureImages(&job, &context), 1);
    glcopyForgetTextureReads(&job);
    ASSERT_NO_FATAL_FAILURE(answer(0));
    EXPECT_EQ(job.targetCommands.first, nullptr);
    EXPECT_TRUE(singles(singleGetTexImage).empty());
}

// ---- Colour tables and convolution filters ----

std::vector<Command> imagingCommands;

class GlCopyImaging : public ::testing::Test {
protected:
    void SetUp() override
    {
        instance = stubInstance();
        DglEntryPoints &gl = instance->entryPoints;
        gl.glGetIntegerv = [](GLenum pname, GLint *value) {
            *value = pname == GL_PACK_ALIGNMENT ? 4 : 0;
        };
        head.dglInstance = instance.get();
        strcpy(head.name, "test:0.0");
        screen.heads = &head;
        screen.gl.glVersionCode = 129;
        job.head = &head;
        job.metaScreen = &screen;
        job.sourceTag = 1;
    }
    void TearDown() override
    {
        glxFreeCommandBuffer(&job.targetCommands);
        free(dGLLane(instance.get()).scratch); // the stand-in has no close of its own
    }
    std::unique_ptr<DglInstance> instance;
    Head head{};
    MetaScreen screen{};
    GlCopyJob job{};
};

std::vector<uint32_t> floatWords(std::initializer_list<float> values)
{
    std::vector<uint32_t> out;
    for (float f : values) {
        uint32_t w;
        memcpy(&w, &f, 4);
        out.push_back(w);
    }
    return out;
}

// Scale and bias go with all four components when any differs; a table of
// width 0 writes only them; a table with a width follows in its format.
TEST_F(GlCopyImaging, AColourTableCopiesAllFourComponentsOfScaleAndBiasThenItsTable)
{
    struct Case {
        const char *name;
        float scale[4];
        float bias[4];
        int width;
    };
    static const Case cases[] = {
        {"initial, empty", {1, 1, 1, 1}, {0, 0, 0, 0}, 0},
        {"last scale component", {1, 1, 1, 0.5f}, {0, 0, 0, 0}, 0},
        {"third bias component, a table", {1, 1, 1, 1}, {0, 0, 0.25f, 0}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        static const Case *current;
        current = &c;
        DglEntryPoints &gl = instance->entryPoints;
        gl.glGetColorTableParameterfv = [](GLenum, GLenum pname, GLfloat *values) {
            memcpy(values, pname == GL_COLOR_TABLE_SCALE ? current->scale : current->bias, 16);
        };
        gl.glGetColorTableParameteriv = [](GLenum, GLenum pname, GLint *value) {
            *value = pname == GL_COLOR_TABLE_WIDTH    ? current->width
                     : pname == GL_COLOR_TABLE_FORMAT ? GL_RGB8
                                                      : 0;
        };
        gl.glGetColorTable = [](GLenum, GLenum, GLenum, void *out) {
            for (int i = 0; i < 3 * current->width; i++)
                static_cast<uint8_t *>(out)[i] = uint8_t(10 + i);
        };
        glxFreeCommandBuffer(&job.targetCommands);
        ASSERT_EQ(glcopyColorTable(&job, GL_COLOR_TABLE), 1);
        std::vector<Command> commands = commandsOf(job.targetCommands);
        std::vector<Command> expected;
        static const float ones[4] = {1, 1, 1, 1}, zeros[4] = {0, 0, 0, 0};
        if (memcmp(c.scale, ones, 16)) {
            std::vector<uint32_t> w = {GL_COLOR_TABLE, GL_COLOR_TABLE_SCALE};
            for (uint32_t v : floatWords({c.scale[0], c.scale[1], c.scale[2], c.scale[3]}))
                w.push_back(v);
            expected.push_back({opColorTableParameterfv, w});
        }
        if (memcmp(c.bias, zeros, 16)) {
            std::vector<uint32_t> w = {GL_COLOR_TABLE, GL_COLOR_TABLE_BIAS};
            for (uint32_t v : floatWords({c.bias[0], c.bias[1], c.bias[2], c.bias[3]}))
                w.push_back(v);
            expected.push_back({opColorTableParameterfv, w});
        }
        if (c.width) // 3 RGB pixels: 9 bytes, padded to 12
            expected.push_back({opColorTable,
                                {0, 0, 0, 0, 4, GL_COLOR_TABLE, GL_RGB8, 3, GL_RGB,
                                 GL_UNSIGNED_BYTE, 0x0D0C0B0A, 0x11100F0E, 0x00000012}});
        ASSERT_EQ(commands.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            EXPECT_EQ(commands[i].opcode, expected[i].opcode);
            EXPECT_EQ(commands[i].words, expected[i].words);
        }
    }
}

// The filter's parameters are compared over all their values; the filter
// follows with its 44-byte head.
TEST_F(GlCopyImaging, AConvolutionFilterCopiesItsChangedParametersAndItsImage)
{
    DglEntryPoints &gl = instance->entryPoints;
    gl.glGetConvolutionParameterfv = [](GLenum, GLenum pname, GLfloat *values) {
        static const float scale[4] = {1, 1, 2, 1}, bias[4] = {0, 0, 0, 0}, color[4] = {0, 0, 0, 0};
        if (pname == GL_CONVOLUTION_BORDER_MODE)
            values[0] = float(GL_REDUCE);
        else
            memcpy(values,
                   pname == GL_CONVOLUTION_FILTER_SCALE  ? scale
                   : pname == GL_CONVOLUTION_FILTER_BIAS ? bias
                                                         : color,
                   16);
    };
    gl.glGetConvolutionParameteriv = [](GLenum, GLenum pname, GLint *value) {
        *value = pname == GL_CONVOLUTION_WIDTH    ? 2
                 : pname == GL_CONVOLUTION_HEIGHT ? 1
                 : pname == GL_CONVOLUTION_FORMAT ? GL_RGBA8
                                                  : 0;
    };
    gl.glGetConvolutionFilter = [](GLenum, GLenum, GLenum, void *out) {
        for (int i = 0; i < 8; i++)
            static_cast<uint8_t *>(out)[i] = uint8_t(1 + i);
    };
    ASSERT_EQ(glcopyConvolutionFilter(&job, GL_CONVOLUTION_2D), 1);
    std::vector<Command> commands = commandsOf(job.targetCommands);
    ASSERT_EQ(commands.size(), 2u);
    std::vector<uint32_t> scale = {GL_CONVOLUTION_2D, GL_CONVOLUTION_FILTER_SCALE};
    for (uint32_t v : floatWords({1, 1, 2, 1}))
        scale.push_back(v);
    EXPECT_EQ(commands[0].opcode, opConvolutionParameterfv);
    EXPECT_EQ(commands[0].words, scale);
    EXPECT_EQ(commands[1].opcode, opConvolutionFilter2D);
    EXPECT_EQ(commands[1].words,
              (std::vector<uint32_t>{0, 0, 0, 0, 4, GL_CONVOLUTION_2D, GL_RGBA8, 2, 1, GL_RGBA,
                                     GL_UNSIGNED_BYTE, 0x04030201, 0x08070605}));
}

} // namespace
