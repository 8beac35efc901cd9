// Tests of the handlers of majors 93-119 against fake displays: KillClient's
// paths, the checks of CreateCursor and ChangeHosts, close-down modes and
// the rewritten replies. Requests the display answers for real (cursor
// images, the registry's extensions, xhost) are tested end to end.
#include <gtest/gtest.h>
#include "Proxy/access/access.h"
#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/model/resource.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xproto.h"
#include "support/wirebytes.h"

#include <X11/Xproto.h>

#include <cstring>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// An id of the row.
uint32_t idOf(uint32_t row, uint32_t low)
{
    return row << proxyState->idShift | low;
}

Bytes killClient(uint32_t id)
{
    Bytes bytes = blankRequest(X_KillClient, 0, 2);
    putLe32(bytes, 4, id);
    return bytes;
}

struct MiscBed : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(bed.ok()) << bed.error();
        ASSERT_EQ(bed.connect(), 0) << bed.error();
        client = bed.client(0);
        ASSERT_NE(client, nullptr);
        SetupReplyHandler *bedSetup = proxyState->setupReplyHandler;
        xcoreInit();
        proxyState->setupReplyHandler = bedSetup; // the bed has no screens to describe
        bed.displayReceived(0, 0);
        accessHostFilePattern = "/nonexistent/X%s.hosts";
        accessResetHosts("0");
        accessEnableLocalHost(); // as without an authorization file: the bed's clients are local
    }
    void TearDown() override
    {
        accessHostFilePattern = "/etc/X%s.hosts";
        accessResetHosts("0");
        currentClient = NULL;
        currentLink = NULL;
    }
    void useRow(uint32_t row)
    {
        if (!proxyState->resourceRows[row].bucketCount) {
            ASSERT_EQ(resInitRow(row), 1);
        }
    }
    // The error a refused request draws (the display sees only the
    // round-trip marker); an empty vector when nothing went to the display
    // and nothing came back.
    Bytes errorFor(const Bytes &bytes)
    {
        EXPECT_TRUE(bed.sendFromClient(0, bytes));
        Bytes toDisplay = bed.displayReceived(0, 0);
        if (toDisplay.empty())
            return bed.clientReceived(0);
        EXPECT_EQ(toDisplay.size(), 4u) << "only the round-trip marker";
        uint16_t marker = (uint16_t)client->links[0]->requestsSent;
        EXPECT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, marker)));
        return bed.clientReceived(0);
    }
    // A reply the proxy made waits for the marker after its request.
    Bytes answerAfterMarker()
    {
        Bytes toDisplay = bed.displayReceived(0, 0);
        EXPECT_EQ(toDisplay.size(), 4u) << "the round-trip marker";
        uint16_t marker = (uint16_t)client->links[0]->requestsSent;
        EXPECT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, marker)));
        return bed.clientReceived(0);
    }
    void expectError(const Bytes &bytes, uint8_t code, uint32_t badValue)
    {
        Bytes error = errorFor(bytes);
        ASSERT_EQ(error.size(), 32u);
        EXPECT_EQ(error[0], 0);
        EXPECT_EQ(error[1], code);
        EXPECT_EQ(le32(error.data() + 4), badValue);
        EXPECT_EQ(error[10], bytes[0]);
    }

    ClientBed bed{1};
    ProxyClient *client = nullptr;
};

TEST_F(MiscBed, KillClientOfTheProxysOwnOrUnknownIdsIsBadValueAndFreesNothing)
{
    useRow(0);
    ProxyCursor *own = resNewCursor(0x10, 0);
    ASSERT_NE(own, nullptr);
    uint32_t base = client->index << proxyState->idShift;
    ProxyCursor *mine = resNewCursor(base | 0x10, 0);
    ASSERT_NE(mine, nullptr);
    expectError(killClient(0x10), 2, 0x10);
    EXPECT_EQ(resLookup(0x10, resKindCursor), own) << "row 0 stays";
    expectError(killClient(base | 0x123), 2, base | 0x123);
    EXPECT_EQ(client->parser.state, 4) << "the client serves on";
    EXPECT_EQ(resLookup(base | 0x10, resKindCursor), mine);
    resRemove(0x10, 0);
}

TEST_F(MiscBed, KillClientFreesTheRowOfAGoneClientAndEndsAConnectedOne)
{
    // A row whose client is gone (retained): its resources go, no error.
    useRow(7);
    ASSERT_NE(resNewCursor(idOf(7, 0x1), 0), nullptr);
    EXPECT_TRUE(errorFor(killClient(idOf(7, 0x1))).empty());
    EXPECT_EQ(resLookup(idOf(7, 0x1), resKindCursor), nullptr);

    // AllTemporary frees the rows kept by RetainTemporary, and only those.
    useRow(7);
    useRow(8);
    ASSERT_NE(resNewCursor(idOf(7, 0x2), 0), nullptr);
    ASSERT_NE(resNewCursor(idOf(8, 0x2), 0), nullptr);
    proxyState->resourceRows[7].state = resRowRetainedTemporary;
    EXPECT_TRUE(errorFor(killClient(0)).empty());
    EXPECT_EQ(resLookup(idOf(7, 0x2), resKindCursor), nullptr);
    EXPECT_NE(resLookup(idOf(8, 0x2), resKindCursor), nullptr);
    resFreeClient(8);

    // Another connected client is ended.
    ASSERT_EQ(bed.connect(), 1) << "connect: " << bed.error();
    ProxyClient *other = bed.client(1);
    ASSERT_NE(other, nullptr);
    uint32_t otherId = (other->index << proxyState->idShift) | 5;
    ASSERT_NE(resNewCursor(otherId, 0), nullptr);
    EXPECT_TRUE(errorFor(killClient(otherId)).empty());
    EXPECT_EQ(bed.client(1), nullptr);
    EXPECT_EQ(resLookup(otherId, resKindCursor), nullptr);

    // The client's own id ends the client itself after this request.
    uint32_t ownId = (client->index << proxyState->idShift) | 5;
    ASSERT_NE(resNewCursor(ownId, 0), nullptr);
    EXPECT_TRUE(bed.sendFromClient(0, killClient(ownId)));
    EXPECT_EQ(bed.client(0), nullptr);
}

TEST_F(MiscBed, CreateCursorChecksItsPixmapsAndHotSpot)
{
    ProxyPixmap source = {}, mask = {}, deep = {};
    source.id = idOf(client->index, 0x20);
    source.width = 16;
    source.height = 8;
    source.depth = 1;
    mask = source;
    mask.id = idOf(client->index, 0x21);
    mask.width = 15;
    deep = source;
    deep.id = idOf(client->index, 0x22);
    deep.depth = 8;
    for (ProxyPixmap *pixmap : {&source, &mask, &deep})
        ASSERT_EQ(resAdd(pixmap->id, resKindPixmap, pixmap), 1);
    struct Case {
        const char *name;
        uint32_t source, mask;
        uint16_t x, y;
        uint8_t code;
        uint32_t badValue;
    } cases[] = {
        {"no such source", idOf(client->index, 0x99), 0, 0, 0, 4, idOf(client->index, 0x99)},
        {"source of depth 8", deep.id, 0, 0, 0, 8, 0},
        {"hot spot one beyond the width", source.id, 0, 17, 0, 8, 0},
        {"hot spot one beyond the height", source.id, 0, 0, 9, 8, 0},
        {"no such mask", source.id, idOf(client->index, 0x98), 16, 8, 4, idOf(client->index, 0x98)},
        {"mask of another size", source.id, mask.id, 0, 0, 8, 0},
        {"id of another client", source.id, 0, 16, 8, 14, idOf(client->index + 1, 0x30)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = blankRequest(X_CreateCursor, 0, 8);
        putLe32(bytes, 4, c.code == 14 ? idOf(client->index + 1, 0x30) : idOf(client->index, 0x30));
        putLe32(bytes, 8, c.source);
        putLe32(bytes, 12, c.mask);
        putLe16(bytes, 28, c.x);
        putLe16(bytes, 30, c.y);
        expectError(bytes, c.code, c.badValue);
        EXPECT_EQ(resLookup(idOf(client->index, 0x30), resKindCursor), nullptr);
    }
    for (ProxyPixmap *pixmap : {&source, &mask, &deep})
        resRemove(pixmap->id, resKindPixmap);
}

TEST_F(MiscBed, ChangeHostsAndModesAnswerTheirBadValues)
{
    struct Case {
        const char *name;
        uint8_t mode, family;
        uint16_t addressLength;
        uint8_t code;
        uint32_t badValue;
    } cases[] = {
        {"Internet address of 6 bytes", 0, 0, 6, 2, 6},
        {"family 3", 0, 3, 4, 2, 3},
        {"delete of family 3", 1, 3, 4, 2, 3},
        {"mode 2", 2, 0, 4, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = blankRequest(X_ChangeHosts, c.mode, 2 + (c.addressLength + 3) / 4);
        bytes[4] = c.family;
        putLe16(bytes, 6, c.addressLength);
        expectError(bytes, c.code, c.badValue);
    }
    // A count that disagrees with the length is BadLength.
    Bytes longer = blankRequest(X_ChangeHosts, 0, 3);
    putLe16(longer, 6, 8);
    expectError(longer, 16, 12);
    for (AccessHost *host = accessHosts; host; host = host->next)
        EXPECT_NE(host->family, 3) << "no refused entry is kept";

    // Accepted changes stay in the proxy: nothing reaches the display.
    Bytes insert = blankRequest(X_ChangeHosts, 0, 3);
    putLe16(insert, 6, 4);
    memcpy(insert.data() + 8, "\x0a\x0b\x0c\x0d", 4);
    EXPECT_TRUE(errorFor(insert).empty());
    ASSERT_NE(accessHosts, nullptr);
    EXPECT_EQ(memcmp(accessHosts->address, "\x0a\x0b\x0c\x0d", 4), 0);

    expectError(blankRequest(X_SetAccessControl, 2, 1), 2, 2);
    EXPECT_TRUE(errorFor(blankRequest(X_SetAccessControl, 0, 1)).empty());
    EXPECT_EQ(accessEnabled, 0);
    expectError(blankRequest(X_SetCloseDownMode, 3, 1), 2, 3);
    EXPECT_TRUE(errorFor(blankRequest(X_SetCloseDownMode, 2, 1)).empty());
    EXPECT_EQ(client->closeDownMode, 2);
    client->closeDownMode = 0;
}

TEST_F(MiscBed, RewrittenReplies)
{
    // GetKeyboardMapping: a reply with no keysyms per keycode has no
    // keycodes (no division by zero).
    Bytes get = blankRequest(X_GetKeyboardMapping, 0, 2);
    get[4] = 8;
    get[5] = 3;
    ASSERT_TRUE(bed.sendFromClient(0, get));
    ASSERT_EQ(bed.displayReceived(0, 0).size(), 8u);
    Bytes reply = xPacket(1, 0, (uint16_t)client->links[0]->requestsSent);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
    Bytes answer = answerAfterMarker();
    ASSERT_EQ(answer.size(), 32u);
    EXPECT_EQ(answer[1], 0);
    EXPECT_EQ(le32(answer.data() + 4), 0u);

    // QueryExtension of a name the proxy does not serve answers absent,
    // whatever the display said.
    Bytes query = blankRequest(X_QueryExtension, 0, 4);
    putLe16(query, 4, 6);
    memcpy(query.data() + 8, "XFIXES", 6);
    ASSERT_TRUE(bed.sendFromClient(0, query));
    ASSERT_EQ(bed.displayReceived(0, 0).size(), 16u);
    reply = xPacket(1, 0, (uint16_t)client->links[0]->requestsSent);
    reply[8] = 1;
    reply[9] = 140;
    reply[10] = 90;
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
    answer = bed.clientReceived(0);
    ASSERT_EQ(answer.size(), 32u);
    EXPECT_EQ(le32(answer.data() + 8), 0u);
    EXPECT_EQ(answer[2] | answer[3] << 8, (int)client->requestCount);
}

} // namespace
