// Xext/render_test.cpp - RENDER picture and glyph-set records: the
// display hears of a picture only at its last reference, alpha maps and
// clip masks are let go with it, and glyph sets live while referenced.
#include "Xext/ext_records.h"

#include <cstring>

#include "Proxy/clientconnection.h"
#include "Proxy/displaylink.h"
#include "Proxy/xscreen.h"
#include "Xext/render.h"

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

} // namespace
