// Xext/render/render_test.cpp - RENDER: the picture and glyph-set records (the
// display hears of a picture only at its last reference, alpha maps and
// clip masks are let go with it, glyph sets live while referenced), the
// state copy of pictures, and the block against a fake display for clients
// of both byte orders: the format table within its limits, the rewritten
// QueryPictFormats reply, the model the requests keep and the errors the
// proxy answers itself.
#include "Xext/blockbed.h"
#include "Xext/ext_records.h"

#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/buffers/doublebuf.h"
#include "Xext/buffers/mbuf.h"
#include "Xext/render/render.h"
#include "xhelpers/divede.h"
#include "xhelpers/region.h"

#include <cstdlib>
#include <iterator>

namespace {

constexpr uint8_t renderMajor = 139;

struct Written {
    uint8_t major;
    uint8_t minor;
    uint32_t length;
    uint32_t id;
};

class RenderRecords : public ExtRecords {
protected:
    void SetUp() override {
        ExtRecords::SetUp();
        savedClient = currentClient;
        render.major = renderMajor;
        proxyState->extensions.renderRecord = &render;
        link.writer.reserve = reserve;
        link.writer.user = this;
        client.index = 1;
        client.links = links;
        client.linkCount = 1;
        currentClient = &client;
    }
    void TearDown() override {
        currentClient = NULL;
        ExtRecords::TearDown();
        EXPECT_EQ(proxyState->zombiePixmaps, nullptr);
        currentClient = savedClient;
    }
    static uint8_t *reserve(void *user, uint8_t major, uint8_t minor, uint32_t length) {
        auto *self = static_cast<RenderRecords *>(user);
        self->storage.emplace_back(length);
        self->written.push_back({major, minor, length, 0});
        return self->storage.back().data();
    }
    // The id field of each written request, with its opcodes and length.
    std::vector<Written> requests() const {
        std::vector<Written> out = written;
        for (size_t i = 0; i < out.size(); i++)
            memcpy(&out[i].id, storage[i].data() + 4, 4);
        return out;
    }
    std::vector<uint32_t> freedPictures() const {
        std::vector<uint32_t> ids;
        for (const Written &w : requests()) {
            EXPECT_EQ(w.length, 8u);
            if (w.major == renderMajor && w.minor == 7)
                ids.push_back(w.id);
        }
        return ids;
    }
    std::vector<uint32_t> freedPixmaps() const {
        std::vector<uint32_t> ids;
        for (const Written &w : requests())
            if (w.major == 54)
                ids.push_back(w.id);
        return ids;
    }
    ProxyPixmap *newPixmap(uint32_t id, MetaScreen *screen = NULL) {
        auto *pixmap = static_cast<ProxyPixmap *>(calloc(1, sizeof(ProxyPixmap)));
        pixmap->id = id;
        pixmap->creator = &client;
        pixmap->screen = screen;
        EXPECT_EQ(resAdd(id, resKindPixmap, pixmap), 1);
        return pixmap;
    }
    // A picture as CreatePicture leaves it: on a pixmap (referenced) or a
    // window (at the tail of its list); neither makes a source picture.
    RenderPicture *newPicture(uint32_t id, ProxyPixmap *pixmap, ProxyWindow *window = NULL) {
        auto *picture = static_cast<RenderPicture *>(calloc(1, sizeof(RenderPicture)));
        picture->id = id;
        picture->graphicsExposures = picture->polyEdge = 1;
        picture->format = pixmap || window ? someFormat : NULL;
        picture->pixmap = pixmap;
        if (pixmap)
            resRefPixmap(pixmap, id);
        picture->window = window;
        if (window)
            append(window->pictures, picture);
        EXPECT_EQ(resAdd(id, resKindPicture, picture), 1);
        return picture;
    }
    static void setAlphaMap(RenderPicture *picture, RenderPicture *alphaMap) {
        picture->alphaMap = alphaMap;
        alphaMap->extraReferences++;
    }
    static void setClipMask(RenderPicture *picture, ProxyPixmap *mask) {
        picture->clipMask = mask;
        resRefPixmap(mask, picture->id);
    }
    static char *copyText(const char *text) {
        char *copy = static_cast<char *>(malloc(strlen(text) + 1));
        strcpy(copy, text);
        return copy;
    }

    ExtensionRecord render{};
    DisplayLink link{};
    DisplayLink *links[1] = {&link};
    ProxyClient client{};
    ProxyClient *savedClient = NULL;
    RenderPictFormat *const someFormat = reinterpret_cast<RenderPictFormat *>(&render);
    std::vector<Written> written;
    std::vector<std::vector<uint8_t>> storage;
};

TEST_F(RenderRecords, PixmapPictureFreedOnTheDisplayOnlyAtItsLastReference) {
    ProxyPixmap *pixmap = newPixmap(idOf(1));
    RenderPicture *picture = newPicture(idOf(2), pixmap);
    picture->extraReferences = 1; // another picture's alpha map
    picture->filterName = copyText("good");
    resRemove(pixmap->id, 0); // FreePixmap: the picture keeps it as a zombie
    ASSERT_EQ(proxyState->zombiePixmaps, pixmap);

    resRemove(picture->id, 0);
    EXPECT_EQ(resLookupAny(idOf(2)), nullptr);
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(picture->extraReferences, 0u);

    renderReleasePicture(picture);
    EXPECT_EQ(freedPictures(), std::vector<uint32_t>{idOf(2)});
    // The picture let go of its pixmap after telling the display.
    EXPECT_EQ(freedPixmaps(), std::vector<uint32_t>{idOf(1)});
    EXPECT_EQ(written.front().major, renderMajor);
    EXPECT_EQ(proxyState->zombiePixmaps, nullptr);
}

TEST_F(RenderRecords, AlphaMapsAreReleasedAlongTheChain) {
    // a uses b as alpha map, b uses c; c and b are on pixmaps with clip masks.
    struct Case {
        const char *name;
        std::vector<uint32_t> freedIdsFirst;  // ids of the chain freed before a's
        std::vector<uint32_t> expected;       // RenderFreePicture at a's removal
    } cases[] = {
        {"alpha maps still named by their ids", {}, {idOf(10)}},
        {"middle id freed", {idOf(11)}, {idOf(10), idOf(11)}},
        {"both ids freed", {idOf(12), idOf(11)}, {idOf(10), idOf(11), idOf(12)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        written.clear();
        storage.clear();
        ProxyPixmap *pixmap = newPixmap(idOf(1));
        ProxyPixmap *mask = newPixmap(idOf(2));
        RenderPicture *a = newPicture(idOf(10), pixmap);
        RenderPicture *b = newPicture(idOf(11), pixmap);
        RenderPicture *chainEnd = newPicture(idOf(12), pixmap);
        setAlphaMap(a, b);
        setAlphaMap(b, chainEnd);
        setClipMask(b, mask);
        setClipMask(chainEnd, mask);
        for (uint32_t id : c.freedIdsFirst)
            resRemove(id, 0);
        EXPECT_TRUE(written.empty());

        resRemove(a->id, 0);
        EXPECT_EQ(freedPictures(), c.expected);
        EXPECT_EQ(pixmap->references, 3 - c.expected.size());
        EXPECT_EQ(mask->references, 2 - (c.expected.size() - 1));
        resFreeClient(1);
        ASSERT_EQ(resInitRow(1), 1);
    }
}

TEST_F(RenderRecords, NothingGoesToTheDisplayWithoutClientLinkOrExtension) {
    struct Case {
        const char *name;
        bool current, link, extension;
    } cases[] = {
        {"no current client (close-down, reset)", false, true, true},
        {"current client without a link", true, false, true},
        {"RENDER no longer registered", true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        written.clear();
        storage.clear();
        ProxyPixmap *pixmap = newPixmap(idOf(1));
        newPicture(idOf(2), pixmap);
        resRemove(pixmap->id, 0);
        currentClient = c.current ? &client : NULL;
        client.linkCount = c.link ? 1 : 0;
        proxyState->extensions.renderRecord = c.extension ? &render : NULL;
        resRemove(idOf(2), 0);
        EXPECT_TRUE(freedPictures().empty());
        // The model lets go of the pixmap all the same.
        EXPECT_EQ(proxyState->zombiePixmaps, nullptr);
        currentClient = &client;
        client.linkCount = 1;
        proxyState->extensions.renderRecord = &render;
    }
}

TEST_F(RenderRecords, WindowPictureLeavesItsWindowsList) {
    struct Case {
        const char *name;
        uint32_t removed;
        std::vector<uint32_t> left;
    } cases[] = {
        {"head", idOf(1), {idOf(2), idOf(3)}},
        {"middle", idOf(2), {idOf(1), idOf(3)}},
        {"tail", idOf(3), {idOf(1), idOf(2)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        written.clear();
        storage.clear();
        for (uint32_t low = 1; low <= 3; low++)
            newPicture(idOf(low), NULL, &windows[0]);
        resRemove(c.removed, 0);
        EXPECT_EQ(listIds(windows[0].pictures, [](const RenderPicture *p) { return p->id; }),
                  c.left);
        EXPECT_EQ(freedPictures(), std::vector<uint32_t>{c.removed});
        resFreeClient(1);
        ASSERT_EQ(resInitRow(1), 1);
        EXPECT_EQ(windows[0].pictures, nullptr);
    }
}

TEST_F(RenderRecords, ScreenOfAPictureIsThatOfItsDrawable) {
    MetaScreen screens[2]{};
    windows[0].screen = &screens[0];
    newPicture(idOf(1), NULL, &windows[0]);
    newPicture(idOf(2), newPixmap(idOf(3), &screens[1]));
    newPicture(idOf(4), NULL); // a solid fill
    EXPECT_EQ(resScreenOfResource(idOf(1)), &screens[0]);
    EXPECT_EQ(resScreenOfResource(idOf(2)), &screens[1]);
    EXPECT_EQ(resScreenOfResource(idOf(4)), nullptr);
}

// A source picture has no drawable, yet ChangePicture may give it a clip
// mask and an alpha map: both are let go with it.
TEST_F(RenderRecords, SourcePictureLetsGoOfItsClipMaskAndAlphaMap) {
    ProxyPixmap *mask = newPixmap(idOf(1));
    ProxyPixmap *pixmap = newPixmap(idOf(2));
    RenderPicture *fill = newPicture(idOf(3), NULL);
    fill->creationRequest = static_cast<uint8_t *>(calloc(1, 16));
    fill->creationLayout = "bbsissss";
    RenderPicture *alpha = newPicture(idOf(4), pixmap);
    setClipMask(fill, mask);
    setAlphaMap(fill, alpha);
    resRemove(mask->id, 0);
    resRemove(alpha->id, 0);
    ASSERT_EQ(proxyState->zombiePixmaps, mask);

    resRemove(fill->id, 0);
    EXPECT_EQ(freedPictures(), (std::vector<uint32_t>{idOf(3), idOf(4)}));
    EXPECT_EQ(pixmap->references, 0u);
}

TEST_F(RenderRecords, GlyphSetLivesWhileReferenced) {
    MetaScreen screen{};
    auto *glyphSet = static_cast<RenderGlyphSet *>(calloc(1, sizeof(RenderGlyphSet)));
    glyphSet->screen = &screen;
    glyphSet->extraReferences = 1;
    for (uint32_t count = 1; count <= 2; count++) {
        auto *chunk = static_cast<RenderGlyphChunk *>(calloc(1, sizeof(RenderGlyphChunk) + 28));
        chunk->glyphCount = count;
        chunk->dataLength = 28;
        chunk->data = reinterpret_cast<uint8_t *>(chunk + 1);
        append(glyphSet->chunks, chunk);
    }
    ASSERT_EQ(resAdd(idOf(1), resKindGlyphSet, glyphSet), 1);
    ASSERT_EQ(resAdd(idOf(2), resKindGlyphSet, glyphSet), 1);
    EXPECT_EQ(resScreenOfResource(idOf(2)), &screen);

    resRemove(idOf(1), 0);
    EXPECT_EQ(glyphSet->extraReferences, 0u);
    EXPECT_EQ(listIds(glyphSet->chunks, [](const RenderGlyphChunk *c) { return c->glyphCount; }),
              (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(resScreenOfResource(idOf(2)), &screen);
    resRemove(idOf(2), 0); // the chunks and the record go (the sanitizer build checks)
    EXPECT_EQ(entriesOfKind(resKindGlyphSet), 0u);
    EXPECT_TRUE(written.empty());
}


// ---- State copy ----

TEST_F(RenderRecords, CopyMakesAlphaMapsFirstWithOnlyTheirAttributesThatDiffer) {
    RenderPictFormat format{};
    format.id = 0x33;
    ProxyPixmap *pixmap = newPixmap(idOf(1));
    ProxyPixmap *mask = newPixmap(idOf(2));
    // The user comes first in the table walk's order of ids only by chance:
    // a is made before its alpha map's id is looked at.
    RenderPicture *user = newPicture(idOf(3), pixmap);
    RenderPicture *alpha = newPicture(idOf(4), pixmap);
    RenderPicture *plain = newPicture(idOf(5), pixmap);
    user->format = alpha->format = plain->format = &format;
    setAlphaMap(user, alpha);
    user->alphaX = -2;
    user->graphicsExposures = 0;
    setClipMask(user, mask);
    alpha->clipRects = static_cast<RegionRect *>(calloc(2, sizeof(RegionRect)));
    alpha->clipRects[1] = RegionRect{3, 4, 5, 6};
    alpha->clipRectCount = 2;
    alpha->clipX = 7;
    alpha->hasTransform = 1;
    alpha->transform[0] = alpha->transform[4] = alpha->transform[8] = 0x10000;
    alpha->filterName = copyText("best");
    RenderPicture *fill = newPicture(idOf(6), NULL);
    const uint8_t solidFill[16] = {renderMajor, 33, 4, 0, 6, 0, 0x20, 0, 1, 0, 2, 0, 3, 0, 4, 0};
    fill->creationRequest = static_cast<uint8_t *>(malloc(16));
    memcpy(fill->creationRequest, solidFill, 16);
    fill->creationLayout = "bbsissss";

    ASSERT_EQ(renderCopyPictures(&link.writer, 0), 1);
    std::vector<std::pair<uint32_t, uint32_t>> made; // (minor, id)
    for (const Written &w : requests())
        made.push_back({w.minor, w.id});
    // Each picture's requests stay together; the user of an alpha map last.
    auto at = [&](uint32_t minor, uint32_t id) {
        return std::find(made.begin(), made.end(), std::make_pair(minor, id)) - made.begin();
    };
    ASSERT_EQ(made.size(), 7u);
    EXPECT_LT(at(4, idOf(4)), at(6, idOf(4)));
    EXPECT_EQ(at(28, idOf(4)), at(6, idOf(4)) + 1);
    EXPECT_EQ(at(30, idOf(4)), at(28, idOf(4)) + 1);
    EXPECT_LT(at(33, idOf(6)), 6);
    EXPECT_LT(at(4, idOf(5)), 6);
    EXPECT_EQ(at(4, idOf(3)), 6);

    auto words = [&](uint32_t minor, uint32_t id) {
        const std::vector<uint8_t> &bytes = storage[(size_t)at(minor, id)];
        std::vector<uint32_t> out(bytes.size() / 4 - 1);
        memcpy(out.data(), bytes.data() + 4, 4 * out.size());
        return out;
    };
    // id, drawable, format, mask, values in bit order.
    EXPECT_EQ(words(4, idOf(5)), (std::vector<uint32_t>{idOf(5), idOf(1), 0x33, 0}));
    EXPECT_EQ(words(4, idOf(3)), (std::vector<uint32_t>{idOf(3), idOf(1), 0x33, 0x2 | 0x4 | 0x40 | 0x80,
                                                        idOf(4), 0xFFFFFFFE, idOf(2), 0}));
    EXPECT_EQ(words(6, idOf(4)), (std::vector<uint32_t>{idOf(4), 7, 0, 0, 3 | 4 << 16, 5 | 6 << 16}));
    EXPECT_EQ(words(28, idOf(4)), (std::vector<uint32_t>{idOf(4), 0x10000, 0, 0, 0, 0x10000, 0, 0,
                                                         0, 0x10000}));
    EXPECT_EQ(words(30, idOf(4)), (std::vector<uint32_t>{idOf(4), 4, 0x74736562}));
    // The header is the writer's own.
    const std::vector<uint8_t> &copied = storage[(size_t)at(33, idOf(6))];
    EXPECT_EQ(std::vector<uint8_t>(copied.begin() + 4, copied.end()),
              std::vector<uint8_t>(solidFill + 4, solidFill + 16));

    // Without the extension nothing is written.
    written.clear();
    proxyState->extensions.renderRecord = NULL;
    EXPECT_EQ(renderCopyPictures(&link.writer, 0), 1);
    EXPECT_TRUE(written.empty());
}

// An alpha map whose id the client freed is in no entry of the table: the
// copy makes it before its user, under its old id while that is free.
TEST_F(RenderRecords, CopyMakesAnAlphaMapWithoutIdBeforeItsUser) {
    RenderPictFormat format{};
    format.id = 0x33;
    struct Case {
        const char *name;
        bool idTakenAgain;
    } cases[] = {{"its id free", false}, {"its id taken again", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        written.clear();
        storage.clear();
        ProxyPixmap *pixmap = newPixmap(idOf(1));
        RenderPicture *user = newPicture(idOf(2), pixmap);
        RenderPicture *alpha = newPicture(idOf(3), pixmap);
        user->format = alpha->format = &format;
        setAlphaMap(user, alpha);
        resRemove(alpha->id, 0);
        if (c.idTakenAgain)
            newPixmap(idOf(3));
        ASSERT_EQ(renderCopyPictures(&link.writer, 0), 1);
        std::vector<Written> made = requests();
        ASSERT_EQ(made.size(), 2u);
        EXPECT_EQ(made[1].id, idOf(2));
        uint32_t alphaValue = wireGet32(&storage[1][20]);
        EXPECT_EQ(made[0].id, alphaValue) << "the user names the alpha map as it was made";
        EXPECT_EQ(alphaValue == idOf(3), !c.idTakenAgain);
        resFreeClient(1);
        ASSERT_EQ(resInitRow(1), 1);
    }
}

// A picture on a back buffer or an image buffer is made again on that
// name while it lives; once the name is gone nothing can hold the copy.
TEST_F(RenderRecords, CopyMakesABuffersPictureOnlyWhileTheNameLives) {
    RenderPictFormat format{};
    format.id = 0x33;
    ProxyWindow window{};
    window.id = idOf(1);
    struct Case {
        const char *name;
        uint32_t kind;
        bool named;
    } cases[] = {
        {"back buffer", resKindDbeBackBuffer, true},
        {"image buffer", resKindMbufBuffer, true},
        {"name freed", resKindDbeBackBuffer, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        written.clear();
        storage.clear();
        if (c.kind == resKindDbeBackBuffer) {
            auto *buffer = static_cast<DbeBackBuffer *>(calloc(1, sizeof(DbeBackBuffer)));
            buffer->window = &window;
            buffer->name = idOf(2);
            append(proxyState->extensions.dbeBackBuffers, buffer);
            ASSERT_EQ(resAdd(idOf(2), c.kind, buffer), 1);
        } else {
            auto *buffer = static_cast<MbufImageBuffer *>(calloc(1, sizeof(MbufImageBuffer)));
            buffer->window = &window;
            buffer->id = idOf(2);
            append(window.multiBuffers, buffer);
            ASSERT_EQ(resAdd(idOf(2), c.kind, buffer), 1);
        }
        RenderPicture *picture = newPicture(idOf(3), NULL);
        picture->format = &format;
        picture->buffer = idOf(2);
        picture->repeat = 1;
        if (!c.named)
            resRemove(idOf(2), resKindNone);
        ASSERT_EQ(renderCopyPictures(&link.writer, 0), 1);
        if (c.named) {
            ASSERT_EQ(written.size(), 1u);
            EXPECT_EQ(written[0].minor, 4);
            std::vector<uint32_t> words(written[0].length / 4 - 1);
            memcpy(words.data(), storage[0].data() + 4, 4 * words.size());
            EXPECT_EQ(words, (std::vector<uint32_t>{idOf(3), idOf(2), 0x33, 0x1, 1}));
        } else {
            EXPECT_TRUE(written.empty());
        }
        resFreeClient(1);
        ASSERT_EQ(resInitRow(1), 1);
        EXPECT_EQ(proxyState->extensions.dbeBackBuffers, nullptr);
        EXPECT_EQ(window.multiBuffers, nullptr);
    }
}

// The second chunk came in BIG-REQUESTS form: one byte past the ordinary
// form's 262140, it is written whole all the same.
TEST_F(RenderRecords, CopyOfAGlyphSetAddsItsGlyphsInOrder) {
    RenderPictFormat format{};
    format.id = 0x37;
    auto *glyphSet = static_cast<RenderGlyphSet *>(calloc(1, sizeof(RenderGlyphSet)));
    glyphSet->format = &format;
    const uint32_t dataLengths[] = {20, 262144 - 12};
    for (uint32_t count = 1; count <= 2; count++) {
        uint32_t dataLength = dataLengths[count - 1];
        auto *chunk = static_cast<RenderGlyphChunk *>(calloc(1, sizeof(RenderGlyphChunk) + dataLength));
        chunk->glyphCount = count;
        chunk->dataLength = dataLength;
        chunk->data = reinterpret_cast<uint8_t *>(chunk + 1);
        chunk->data[0] = (uint8_t)(0xA0 + count);
        chunk->data[dataLength - 1] = (uint8_t)(0xB0 + count);
        append(glyphSet->chunks, chunk);
    }
    ASSERT_EQ(resAdd(idOf(1), resKindGlyphSet, glyphSet), 1);
    ASSERT_EQ(renderCopyGlyphSet(glyphSet, idOf(1), &client, &link.writer, 0), 1);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].minor, 17);
    EXPECT_EQ(written[0].length, 12u);
    for (uint32_t i = 1; i <= 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(written[i].minor, 20);
        ASSERT_EQ(written[i].length, 12 + dataLengths[i - 1]);
        EXPECT_EQ(wireGet32(&storage[i][4]), idOf(1));
        EXPECT_EQ(wireGet32(&storage[i][8]), i);
        EXPECT_EQ(storage[i][12], 0xA0 + i);
        EXPECT_EQ(storage[i].back(), 0xB0 + i);
    }
    EXPECT_EQ(wireGet32(&storage[0][8]), 0x37u);
}

// ---- The block against a fake display ----

std::vector<std::string> hints;
void captureHints(LogChannel *channel, const char *file, int line, const char *message)
{
    if (channel == logXhintChannel || channel == logStepChannel)
        hints.push_back(message);
    blockbed::captureLog(channel, file, line, message);
}

// The display's formats: one for the visual 0x21 and the display's visual
// 0x25 that the proxy offers as 0x91, three without visuals, one whose
// only visual the proxy does not offer, one of a screen no Head shows.
struct FakeFormat {
    uint32_t id;
    uint8_t depth, red, alpha;
    uint8_t screen;
    std::vector<uint32_t> visuals;
};
const FakeFormat displayFormats[] = {
    {0x30, 24, 8, 0, 0, {0x21, 0x25}},
    {0x31, 32, 8, 8, 0, {}},
    {0x32, 8, 0, 8, 0, {}},
    {0x33, 16, 5, 0, 0, {}},
    {0x34, 24, 8, 0, 0, {0x77}},
    {0x35, 24, 8, 0, 1, {0x40}},
};

const char *initWithFormats(ExtensionRecord *slot)
{
    RealDisplay *display = realDisplayList;
    auto *formats = static_cast<DisplayPictFormat *>(
        calloc(std::size(displayFormats), sizeof(DisplayPictFormat)));
    for (size_t i = 0; i < std::size(displayFormats); i++) {
        const FakeFormat &given = displayFormats[i];
        formats[i].id = given.id;
        formats[i].type = 1;
        formats[i].depth = given.depth;
        formats[i].redWidth = given.red;
        formats[i].alphaWidth = given.alpha;
        formats[i].screen = given.screen;
        std::copy(given.visuals.begin(), given.visuals.end(), formats[i].visuals);
    }
    visFreeRenderFormats(display->renderFormats);
    display->renderFormats = formats;
    display->renderFormatCount = (uint32_t)std::size(displayFormats);
    return renderInstall(slot);
}

class RenderBlock : public BlockBed {
protected:
    static constexpr uint32_t picture = 0x200010;
    static constexpr uint32_t other = 0x200011;
    static constexpr uint32_t third = 0x200012;

    void SetUp() override
    {
        unsetenv("maxPictureFormatDepth");
        unsetenv("maxPictureFormatBits");
        // The row of the proxy's own ids, where the formats are entered.
        if (!proxyState->resourceRows[0].buckets) {
            ASSERT_EQ(resInitRow(0), 1);
        }
        giveScreen();
        visuals[0].visualId = 0x21;
        visuals[0].depth = 24;
        visuals[1].visualId = 0x91;
        visuals[1].depth = 24;
        visuals[1].carrierVisualId = 0x25;
        screen.visuals = visuals;
        screen.visualCount = 2;
        head.realDisplay = realDisplayList;
        head.screen = 0;
        ASSERT_NO_FATAL_FAILURE(install(initWithFormats, "RENDER"));
        savedHintHook = logWriteHook;
        logWriteHook = captureHints;
        logEnable(logXhintChannel);
        logEnable(logStepChannel);
        hints.clear();
    }
    void TearDown() override
    {
        logWriteHook = savedHintHook;
        unsetenv("maxPictureFormatDepth");
        unsetenv("maxPictureFormatBits");
        BlockBed::TearDown();
    }
    // The table built anew, as a reset's init does.
    void reinstall()
    {
        uint8_t savedMajor = slot->major;
        extResetSlot(slot);
        slot->firstError = firstError;
        slot->version = 11;
        ASSERT_EQ(initWithFormats(slot), nullptr);
        ASSERT_EQ(slot->major, savedMajor);
    }
    std::vector<uint32_t> offered() const
    {
        std::vector<uint32_t> ids;
        const ExtensionSlots &slots = proxyState->extensions;
        for (uint32_t i = 0; i < slots.renderPictFormatCount; i++)
            ids.push_back(slots.renderPictFormats[i].id);
        return ids;
    }
    ProxyPixmap *newPixmap(uint32_t id, uint16_t depth)
    {
        auto *pixmap = static_cast<ProxyPixmap *>(calloc(1, sizeof(ProxyPixmap)));
        pixmap->id = id;
        pixmap->depth = depth;
        pixmap->width = pixmap->height = 8;
        pixmap->screen = &screen;
        pixmap->creator = client;
        EXPECT_EQ(resAdd(id, resKindPixmap, pixmap), 1);
        return pixmap;
    }
    RenderPicture *pictureOf(uint32_t id) const
    {
        return static_cast<RenderPicture *>(resLookup(id, resKindPicture));
    }
    // Sends the request; the requests the display got for it, each as
    // (minor, first word) of the block's major, core requests as (major
    // + 1000, first word).
    std::vector<std::pair<uint32_t, uint32_t>> send(const BedRequest &request)
    {
        EXPECT_TRUE(bed.sendFromClient(0, request.done()));
        Bytes got = bed.displayReceived(0, 0);
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (size_t at = 0; at + 8 <= got.size();) {
            uint32_t length = 4 * wireGet16(&got[at + 2]);
            out.push_back({got[at] == major ? got[at + 1] : got[at] + 1000u, wireGet32(&got[at + 4])});
            at += length ? length : got.size();
        }
        return out;
    }
    BedRequest createPicture(uint32_t id, uint32_t drawable, uint32_t format = 0x31) const
    {
        return request(4).card32(id).card32(drawable).card32(format);
    }

    VisualRecord visuals[2]{};
    LogWriteHook *savedHintHook = nullptr;
};

BLOCKBED_BYTE_ORDERS(RenderBlock);

typedef std::vector<std::pair<uint32_t, uint32_t>> Sent;

TEST_P(RenderBlock, FormatsAreThoseWithinTheLimitsThatTheScreensCanShow)
{
    struct Case {
        const char *name;
        const char *maxDepth, *maxBits;
        std::vector<uint32_t> offered;
    } cases[] = {
        {"no limits", NULL, NULL, {0x30, 0x31, 0x32, 0x33}},
        {"depth 24", "24", NULL, {0x30, 0x32, 0x33}},
        {"five red bits", NULL, "5", {0x32, 0x33}},
        {"both", "16", "8", {0x32, 0x33}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.maxDepth ? setenv("maxPictureFormatDepth", c.maxDepth, 1) : unsetenv("maxPictureFormatDepth");
        c.maxBits ? setenv("maxPictureFormatBits", c.maxBits, 1) : unsetenv("maxPictureFormatBits");
        hints.clear();
        ASSERT_NO_FATAL_FAILURE(reinstall());
        EXPECT_EQ(offered(), c.offered);
        for (uint32_t id = 0x30; id <= 0x35; id++)
            EXPECT_EQ(resLookup(id, resKindPictFormat) != nullptr,
                      std::count(c.offered.begin(), c.offered.end(), id) == 1) << id;
    }
    // The bound format names the proxy's visuals and its MetaScreen.
    unsetenv("maxPictureFormatDepth");
    unsetenv("maxPictureFormatBits");
    hints.clear();
    ASSERT_NO_FATAL_FAILURE(reinstall());
    const RenderPictFormat *bound = &proxyState->extensions.renderPictFormats[0];
    EXPECT_EQ(bound->visuals[0], 0x21u);
    EXPECT_EQ(bound->visuals[1], 0x91u);
    EXPECT_EQ(bound->visuals[2], 0u);
    EXPECT_EQ(renderFormatScreen(bound), &screen);
    EXPECT_EQ(resScreenOfResource(0x30), &screen);
    EXPECT_EQ(renderFormatScreen(&proxyState->extensions.renderPictFormats[2]), nullptr);
    EXPECT_EQ(bound->channels[0], 8);
    std::string display = realDisplayList->name;
    EXPECT_EQ(hints, (std::vector<std::string>{
                         "Display " + display + " does not support picture format #52 (no visual)",
                         "Display " + display + " does not support picture format #53 (no head)"}));

    // A format the limits removed is no format for the client.
    setenv("maxPictureFormatDepth", "24", 1);
    ASSERT_NO_FATAL_FAILURE(reinstall());
    newPixmap(0x200001, 32);
    ASSERT_TRUE(bed.sendFromClient(0, createPicture(picture, 0x200001, 0x31).card32(0).done()));
    expectRefused(firstError + 0, 0x31, 4);
    EXPECT_EQ(pictureOf(picture), nullptr);
}


TEST_P(RenderBlock, QueryPictFormatsListsTheOfferedFormatsWithTheProxysVisuals)
{
    ASSERT_TRUE(bed.sendFromClient(0, request(1).done()));
    ASSERT_EQ(bed.displayReceived(0, 0).size(), 4u);
    // Seven formats (0x36 the display's alone), two screens: the first with
    // depth 24 (visuals 0x21, 0x25 and 0x22, which the proxy does not
    // offer) and depth 32 without visuals, the second shown by no Head; a
    // subpixel order per screen.
    Bytes body;
    auto word = [&](uint32_t value) {
        body.resize(body.size() + 4);
        wirePut32(&body[body.size() - 4], value);
    };
    for (uint32_t id = 0x30; id <= 0x36; id++) {
        word(id);
        word(24 << 8 | 1);
        for (int i = 0; i < 4; i++)
            word(0xFF00 + id);
        word(0);
    }
    word(2), word(0x30);
    word(24 | 3 << 16), word(0), word(0x21), word(0x30), word(0x25), word(0x30), word(0x22), word(0x30);
    word(32), word(0);
    word(1), word(0x35);
    word(24 | 1 << 16), word(0), word(0x40), word(0x35);
    word(1), word(2);
    Bytes reply = xPacket(1, 0, displaySequence(), (uint32_t)body.size() / 4);
    wirePut32(&reply[8], 7);
    wirePut32(&reply[12], 2);
    wirePut32(&reply[16], 3);
    wirePut32(&reply[20], 4);
    wirePut32(&reply[24], 2);
    std::copy(body.begin(), body.end(), reply.begin() + 32);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
    Bytes got = bed.clientReceived(0);

    ASSERT_EQ(got.size(), 32u + 4 * 28 + 8 + 8 + 2 * 8 + 8 + 4);
    EXPECT_EQ(card16(got, 2), clientSequence());
    EXPECT_EQ(card32(got, 4), (got.size() - 32) / 4);
    EXPECT_EQ(card32(got, 8), 4u);
    EXPECT_EQ(card32(got, 12), 1u);
    EXPECT_EQ(card32(got, 16), 2u);
    EXPECT_EQ(card32(got, 20), 2u);
    EXPECT_EQ(card32(got, 24), 1u);
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(card32(got, 32 + 28 * i), 0x30 + i);
        EXPECT_EQ(card16(got, 32 + 28 * i + 8), 0xFF30 + i) << "a kept format as the display gave it";
    }
    size_t at = 32 + 4 * 28;
    EXPECT_EQ(card32(got, at), 2u);
    EXPECT_EQ(card32(got, at + 4), 0x30u);
    EXPECT_EQ(got[at + 8], 24);
    EXPECT_EQ(card16(got, at + 10), 2u);
    EXPECT_EQ(card32(got, at + 16), 0x21u);
    EXPECT_EQ(card32(got, at + 20), 0x30u);
    EXPECT_EQ(card32(got, at + 24), 0x91u);
    EXPECT_EQ(card32(got, at + 28), 0x30u);
    EXPECT_EQ(got[at + 32], 32);
    EXPECT_EQ(card16(got, at + 34), 0u);
    EXPECT_EQ(card32(got, at + 40), 1u);
}

TEST_P(RenderBlock, AnAlphaMapLeavesTheDisplayWithItsLastUser)
{
    struct Case {
        const char *name;
        uint8_t minor; // what lets go of the alpha map: FreePicture, or ChangePicture of it
        uint32_t alphaMap;
        Sent sent;
    } cases[] = {
        {"its user freed", 7, 0, {{7, picture}, {7, other}}},
        {"its user given none", 5, 0, {{5, picture}, {7, other}}},
        {"its user given another", 5, third, {{5, picture}, {7, other}}},
    };
    newPixmap(0x200001, 32);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(createPicture(picture, 0x200001).card32(0)), (Sent{{4, picture}}));
        EXPECT_EQ(send(createPicture(other, 0x200001).card32(0)), (Sent{{4, other}}));
        EXPECT_EQ(send(createPicture(third, 0x200001).card32(0)), (Sent{{4, third}}));
        EXPECT_EQ(send(request(5).card32(picture).card32(0x2).card32(other)), (Sent{{5, picture}}));
        EXPECT_EQ(pictureOf(picture)->alphaMap, pictureOf(other));
        EXPECT_TRUE(send(request(7).card32(other)).empty()) << "still the alpha map";
        EXPECT_EQ(pictureOf(other), nullptr);
        BedRequest last = request(c.minor).card32(picture);
        if (c.minor == 5)
            last.card32(0x2).card32(c.alphaMap);
        EXPECT_EQ(send(last), c.sent);
        // What is left goes for the next case.
        for (uint32_t id : {picture, third})
            if (pictureOf(id))
                send(request(7).card32(id));
        EXPECT_EQ(resLookup(0x200001, resKindPixmap) != nullptr, true);
        EXPECT_EQ(static_cast<ProxyPixmap *>(resLookup(0x200001, resKindPixmap))->references, 0);
    }
    // A picture that is not one, and a window's picture, are no alpha maps:
    // only logged, and the display answers.
    EXPECT_EQ(send(createPicture(picture, 0x200001).card32(0)), (Sent{{4, picture}}));
    hints.clear();
    EXPECT_EQ(send(request(5).card32(picture).card32(0x2).card32(0x200099)), (Sent{{5, picture}}));
    EXPECT_EQ(hints, std::vector<std::string>{"Invalid picture 0x200099 for alpha map"});
    EXPECT_EQ(pictureOf(picture)->alphaMap, nullptr);
    // Its own alpha map would hold it for ever.
    hints.clear();
    EXPECT_EQ(send(request(5).card32(picture).card32(0x2).card32(picture)), (Sent{{5, picture}}));
    EXPECT_EQ(hints, std::vector<std::string>{"Invalid picture 0x200010 for alpha map"});
    // FreePicture of what is no picture.
    ASSERT_TRUE(bed.sendFromClient(0, request(7).card32(0x200001).done()));
    expectRefused(firstError + 1, 0x200001, 7);
}

TEST_P(RenderBlock, AClipIsAMaskOrRectanglesNeverBoth)
{
    ProxyPixmap *drawable = newPixmap(0x200001, 32);
    ProxyPixmap *bitmap = newPixmap(0x200002, 1);
    ProxyPixmap *deep = newPixmap(0x200003, 8);
    (void)drawable;
    EXPECT_EQ(send(createPicture(picture, 0x200001).card32(0x40 | 0x10).card32(-3).card32(0x200002)),
              (Sent{{4, picture}}));
    RenderPicture *p = pictureOf(picture);
    EXPECT_EQ(p->clipMask, bitmap);
    EXPECT_EQ(p->clipX, -3);
    EXPECT_EQ(bitmap->references, 1);

    // Rectangles drop the mask.
    EXPECT_EQ(send(request(6).card32(picture).card16(1).card16(2).card16(0).card16(0).card16(4).card16(4)
                       .card16(10).card16(10).card16(2).card16(2)),
              (Sent{{6, picture}}));
    EXPECT_EQ(p->clipMask, nullptr);
    EXPECT_EQ(bitmap->references, 0);
    ASSERT_EQ(p->clipRectCount, 2u);
    EXPECT_EQ(p->clipRects[1].x, 10);
    EXPECT_EQ(p->clipRects[1].height, 2);
    EXPECT_EQ(p->clipX, 1);
    EXPECT_EQ(p->clipY, 2);

    // A mask of depth 8 is only logged: the rectangles stay, the display answers.
    hints.clear();
    EXPECT_EQ(send(request(5).card32(picture).card32(0x40).card32(0x200003)), (Sent{{5, picture}}));
    EXPECT_EQ(hints, std::vector<std::string>{"No bitmap 0x200003 for picture clip mask"});
    EXPECT_EQ(p->clipRectCount, 2u);
    EXPECT_EQ(deep->references, 0);

    // A bitmap frees the rectangles; None drops the bitmap.
    EXPECT_EQ(send(request(5).card32(picture).card32(0x40).card32(0x200002)), (Sent{{5, picture}}));
    EXPECT_EQ(p->clipRectCount, 0u);
    EXPECT_EQ(p->clipRects, nullptr);
    EXPECT_EQ(p->clipMask, bitmap);
    EXPECT_EQ(send(request(5).card32(picture).card32(0x40).card32(0)), (Sent{{5, picture}}));
    EXPECT_EQ(p->clipMask, nullptr);
    EXPECT_EQ(bitmap->references, 0);

    // Rectangles of half a rectangle are the client's fault.
    ASSERT_TRUE(bed.sendFromClient(0, request(6).card32(picture).card32(0).card32(0).done()));
    expectRefused(16, 16, 6);
}

TEST_P(RenderBlock, RequestsNoDisplayImplementsAreRefused)
{
    for (uint8_t minor : {3, 14, 15, 21}) {
        SCOPED_TRACE(minor);
        ASSERT_TRUE(bed.sendFromClient(0, request(minor).card32(0x200001).done()));
        expectRefused(17, minor, minor);
    }
}

TEST_P(RenderBlock, AReferencedGlyphSetIsASecondNameOfTheSameSet)
{
    const uint32_t set = 0x200020, alias = 0x200021;
    EXPECT_EQ(send(request(17).card32(set).card32(0x32)), (Sent{{17, set}}));
    auto *glyphSet = static_cast<RenderGlyphSet *>(resLookup(set, resKindGlyphSet));
    ASSERT_NE(glyphSet, nullptr);
    EXPECT_EQ(glyphSet->screen, nullptr) << "an A8 format is of no screen";
    EXPECT_EQ(send(request(18).card32(alias).card32(set)), (Sent{{18, alias}}));
    EXPECT_EQ(resLookup(alias, resKindGlyphSet), glyphSet);

    // One glyph of 1x1 (id, info, 4 bytes of image) through the second name.
    BedRequest add = request(20).card32(alias).card32(1).card32(7).card16(1).card16(1).card16(0)
                         .card16(0).card16(1).card16(0).card32(0xFF);
    EXPECT_EQ(send(add), (Sent{{20, alias}}));
    ASSERT_NE(glyphSet->chunks, nullptr);
    EXPECT_EQ(glyphSet->chunks->glyphCount, 1u);
    EXPECT_EQ(glyphSet->chunks->dataLength, 20u);
    EXPECT_EQ(wireGet32(glyphSet->chunks->data), 7u) << "stored in the proxy's order";
    EXPECT_EQ(wireGet16(glyphSet->chunks->data + 4), 1u);

    // A count past the data is refused before anything is read.
    ASSERT_TRUE(bed.sendFromClient(0, request(20).card32(set).card32(2).words(5, 0).done()));
    expectRefused(16, 32, 20);
    EXPECT_EQ(glyphSet->chunks->next, nullptr);

    EXPECT_EQ(send(request(19).card32(set)), (Sent{{19, set}}));
    EXPECT_EQ(resLookup(set, resKindGlyphSet), nullptr);
    EXPECT_EQ(resLookup(alias, resKindGlyphSet), glyphSet);
    EXPECT_EQ(send(request(19).card32(alias)), (Sent{{19, alias}}));
    EXPECT_EQ(resLookup(alias, resKindGlyphSet), nullptr);
    ASSERT_TRUE(bed.sendFromClient(0, request(18).card32(0x200022).card32(alias).done()));
    expectRefused(firstError + 3, alias, 18);
    ASSERT_TRUE(bed.sendFromClient(0, request(17).card32(0x200022).card32(0x34).done()));
    expectRefused(firstError + 0, 0x34, 17);
}

// The stops and colours of a gradient reach the display in the proxy's order
// whatever the client's, and the kept request is that too.
TEST_P(RenderBlock, GradientsReachTheDisplayInTheProxysOrder)
{
    auto linear = [&](BedRequest r, uint32_t stops) {
        r.card32(picture).card32(0).card32(0).card32(0x10000).card32(0).card32(stops);
        for (uint32_t i = 0; i < stops; i++)
            r.card32(i * 0x8000);
        for (uint32_t i = 0; i < stops; i++)
            r.card16(0x1234 * (i + 1)).card16(0x2345).card16(0x3456).card16(0xFF00);
        return r;
    };
    ASSERT_TRUE(bed.sendFromClient(0, linear(request(34), 3).done()));
    Bytes toDisplay = bed.displayReceived(0, 0);
    EXPECT_EQ(toDisplay, linear(forwarded(34), 3).done());
    RenderPicture *p = pictureOf(picture);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->creationRequest, nullptr);
    EXPECT_EQ(Bytes(p->creationRequest, p->creationRequest + toDisplay.size()), toDisplay);
    EXPECT_EQ(p->format, nullptr);

    // A count the length does not hold.
    Bytes shortOne = linear(request(34), 3).done();
    shortOne.resize(shortOne.size() - 8);
    wirePut16(&shortOne[2], (uint32_t)shortOne.size() / 4, msb);
    ASSERT_TRUE(bed.sendFromClient(0, shortOne));
    expectRefused(16, (uint32_t)shortOne.size(), 34);
}

TEST_P(RenderBlock, AnAnimatedCursorIsNoFrame)
{
    ProxyCursor *still = resNewCursor(0x200030, 0);
    ASSERT_NE(still, nullptr);
    ASSERT_NE(resNewCursor(0x200031, 2), nullptr);
    ASSERT_TRUE(bed.sendFromClient(
        0, request(31).card32(0x200032).card32(0x200030).card32(10).card32(0x200031).card32(10).done()));
    expectRefused(8, 0x200031, 31);
    EXPECT_EQ(resLookup(0x200032, resKindCursor), nullptr);
    ASSERT_TRUE(bed.sendFromClient(0, request(31).card32(0x200032).card32(0x200039).card32(1).done()));
    expectRefused(6, 0x200039, 31);
    EXPECT_EQ(send(request(31).card32(0x200032).card32(0x200030).card32(10).card32(0x200030).card32(20)),
              (Sent{{31, 0x200032}}));
    auto *animated = static_cast<ProxyCursor *>(resLookup(0x200032, resKindCursor));
    ASSERT_NE(animated, nullptr);
    EXPECT_EQ(animated->frameCount, 2u);
    EXPECT_EQ(animated->images[1].delay, 20u);
}

// The display's picture on a buffer holds the buffer's pixmap: it lives on
// after the name and the window went, until the client frees it.
TEST_P(RenderBlock, APictureOnABufferOutlivesTheBuffer)
{
    const uint32_t windowId = 0x200040, bufferId = 0x200041;
    for (uint32_t kind : {(uint32_t)resKindDbeBackBuffer, (uint32_t)resKindMbufBuffer}) {
        SCOPED_TRACE(kind);
        auto *window = static_cast<ProxyWindow *>(calloc(1, sizeof(ProxyWindow)));
        window->id = windowId;
        window->screen = &screen;
        ASSERT_EQ(resAdd(windowId, resKindWindow, window), 1);
        if (kind == resKindDbeBackBuffer) {
            auto *buffer = static_cast<DbeBackBuffer *>(calloc(1, sizeof(DbeBackBuffer)));
            buffer->window = window;
            buffer->name = bufferId;
            linkAppend(proxyState->extensions.dbeBackBuffers, buffer);
            ASSERT_EQ(resAdd(bufferId, kind, buffer), 1);
        } else {
            auto *buffer = static_cast<MbufImageBuffer *>(calloc(1, sizeof(MbufImageBuffer)));
            buffer->window = window;
            buffer->id = bufferId;
            linkAppend(window->multiBuffers, buffer);
            ASSERT_EQ(resAdd(bufferId, kind, buffer), 1);
        }
        ASSERT_TRUE(bed.sendFromClient(0, createPicture(picture, bufferId, 0x30).card32(0).done()));
        EXPECT_EQ(bed.displayReceived(0, 0),
                  BedRequest(false, major, 4).card32(picture).card32(bufferId).card32(0x30).card32(0)
                      .done());
        RenderPicture *made = pictureOf(picture);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->buffer, bufferId);
        EXPECT_EQ(resScreenOfResource(picture), &screen);
        EXPECT_EQ(window->pictures, nullptr);

        // The window's release, which takes its buffers and pictures.
        kind == resKindDbeBackBuffer ? dbeFreeWindowBackBuffers(window) : mbufFreeWindowBuffers(window);
        renderFreeWindowPictures(window);
        resRemoveKind(windowId, resKindWindow);
        free(window);
        EXPECT_EQ(resLookup(bufferId, kind), nullptr);
        EXPECT_EQ(pictureOf(picture), made);
        EXPECT_EQ(send(request(7).card32(picture)), (Sent{{7, picture}}));
        EXPECT_EQ(pictureOf(picture), nullptr);
    }
}

TEST_P(RenderBlock, APictureOnTheRootIsMadeOnTheHeadsWindow)
{
    ProxyWindow root{};
    root.id = proxyRoot;
    root.screen = &screen;
    ASSERT_EQ(resAdd(proxyRoot, resKindWindow, &root), 1);
    ASSERT_TRUE(bed.sendFromClient(0, createPicture(picture, proxyRoot, 0x30).card32(0x1).card32(1).done()));
    EXPECT_EQ(bed.displayReceived(0, 0),
              BedRequest(false, major, 4).card32(picture).card32(headRootWindow).card32(0x30).card32(1)
                  .card32(1).done());
    EXPECT_EQ(root.pictures, pictureOf(picture));
    EXPECT_EQ(pictureOf(picture)->repeat, 1);
    resRemoveKind(proxyRoot, resKindWindow);
    resRemove(picture, resKindNone);
    EXPECT_EQ(root.pictures, nullptr);
}

} // namespace
