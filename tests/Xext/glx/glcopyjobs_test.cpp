// Xext/glx/glcopyjobs_test.cpp - the GLX objects of the state copy as a
// writer receives them, for a client of either byte order on a forwarding
// Head: the client's GLXClientInfo, its GLX pixmap, its pbuffer as one
// 52-byte GLXCreatePbuffer, then its contexts, those created with a share
// list after all the others. (Their state is read through a display that
// answers: the e2e tests of the copy.)
#include "Xext/glx/glvisualbed.h"

#include <X11/Xmd.h>
#include <GL/glxproto.h>
#include <GL/glxtokens.h>

#include <cstring>
#include <string>
#include <vector>

#include "Proxy/model/resource.h"
#include "Xext/glx/glcopy.h"
#include "Xext/glx/tags.h"

namespace {

// Every request written to it, whole, in the proxy's byte order.
struct KeptRequests {
    RequestWriter writer{0, 0, reserve, this};
    std::vector<Bytes> requests;
    static uint8_t *reserve(void *user, uint8_t major, uint8_t minor, uint32_t length)
    {
        auto *self = static_cast<KeptRequests *>(user);
        Bytes request(length);
        request[0] = major;
        request[1] = minor;
        wirePut16(&request[2], uint16_t(length / 4));
        self->requests.push_back(std::move(request));
        return self->requests.back().data();
    }
};

class GlCopyObjects : public GlxVisualBed {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(installGlx14(4, 32)); }
    void TearDown() override
    {
        currentClient = client;
        glxReleaseClient(client);
        resFreeClient(client->index);
        resInitRow(client->index);
        currentClient = NULL;
        BlockBed::TearDown();
    }
    uint32_t ours(uint32_t low) const { return client->links[0]->resourceBase | low; }
    void send(const BedRequest &r)
    {
        ASSERT_TRUE(bed.sendFromClient(0, r.done()));
        bed.displayReceived(0, 0);
    }
    void createContext(uint32_t id, uint32_t shareList)
    {
        send(request(X_GLXCreateContext).card32(id).card32(glVisual).card32(0).card32(shareList)
                 .card8(0).card8(0).card16(0));
        ASSERT_NE(resLookup(id, resKindGlxContext), nullptr);
    }
};
BLOCKBED_BYTE_ORDERS(GlCopyObjects);

TEST_P(GlCopyObjects, ClientInfoPixmapsPbuffersThenContextsWithoutAShareListFirst)
{
    BedRequest info = request(X_GLXClientInfo).card32(1).card32(3).card32(5);
    for (char c : std::string("GL_X\0\0\0\0", 8))
        info.card8(uint8_t(c));
    send(info);
    const uint32_t pixmap = ours(0x21), pbuffer = ours(0x22);
    send(request(X_GLXCreateGLXPixmap).card32(0).card32(glVisual).card32(ours(0x60))
             .card32(pixmap));
    send(request(X_GLXCreatePbuffer).card32(0).card32(glVisual).card32(pbuffer).card32(2)
             .card32(GLX_PBUFFER_WIDTH).card32(40).card32(GLX_PRESERVED_CONTENTS).card32(0));
    // The shared one first in the table, so that the order comes from the
    // share list alone.
    const uint32_t first = ours(0x31), shared = ours(0x32), last = ours(0x33);
    createContext(first, 0);
    createContext(shared, first);
    createContext(last, 0);

    KeptRequests kept;
    StateCopy copy{};
    copy.writer = &kept.writer;
    ASSERT_EQ(glcopyClientInfoAndPixmaps(&copy), nullptr);
    auto *drawable = static_cast<GlxDrawable *>(resLookup(pixmap, resKindGlxDrawable));
    ASSERT_NE(drawable, nullptr);
    ASSERT_EQ(glcopyGlxPixmap(drawable, pixmap, client, &kept.writer), 1);
    // The contexts' state would be read through the client's link, which
    // this display never answers: without it they are created alone.
    uint32_t links = client->linkCount;
    client->linkCount = 0;
    const char *message = glcopyPbuffersAndContexts(&copy);
    client->linkCount = links;
    ASSERT_EQ(message, nullptr);

    std::vector<std::vector<uint32_t>> written;
    for (const Bytes &r : kept.requests) {
        ASSERT_EQ(r[0], major);
        std::vector<uint32_t> words{r[1]};
        for (size_t at = 4; at + 4 <= r.size(); at += 4)
            words.push_back(wireGet32(&r[at]));
        written.push_back(words);
    }
    uint32_t gl = 'G' | 'L' << 8 | '_' << 16 | 'X' << 24;
    std::vector<std::vector<uint32_t>> expected = {
        {X_GLXClientInfo, 1, 3, 5, gl, 0},
        {X_GLXCreateGLXPixmap, 0, glVisual, ours(0x60), pixmap},
        {X_GLXCreatePbuffer, 0, glVisual, pbuffer, 4, GLX_PBUFFER_WIDTH, 40, GLX_PBUFFER_HEIGHT,
         0, GLX_LARGEST_PBUFFER, 0, GLX_PRESERVED_CONTENTS, 0},
    };
    ASSERT_GE(written.size(), 6u);
    EXPECT_EQ(std::vector<std::vector<uint32_t>>(written.begin(), written.begin() + 3), expected);
    EXPECT_EQ(kept.requests[2].size(), 52u);
    // Both contexts without a share list, in either order, then the shared
    // one naming its share list; none is direct.
    std::vector<uint32_t> ids;
    for (size_t i = 3; i < 6; i++) {
        ASSERT_EQ(written[i].size(), 6u);
        EXPECT_EQ(written[i][0], uint32_t(X_GLXCreateContext));
        EXPECT_EQ(written[i][2], glVisual);
        EXPECT_EQ(written[i][5] & 0xFF, 0u) << "indirect";
        ids.push_back(written[i][1]);
        EXPECT_EQ(written[i][4], written[i][1] == shared ? first : 0u);
    }
    EXPECT_EQ(ids[2], shared);
    EXPECT_EQ(written.size(), 6u);
}

} // namespace
