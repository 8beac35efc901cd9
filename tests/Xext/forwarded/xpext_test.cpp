// Xext/forwarded/xpext_test.cpp - the XpExtension block against a fake display, which
// no server of the tests offers: the page's window and the document's
// drawable translated toward the display, the version the proxy
// registered, and its errors logged in hexadecimal.
#include "Xext/forwarded/xpext.h"

#include "Xext/blockbed.h"

namespace {

struct XpBlock : BlockBed {
    void SetUp() override
    {
        install(xpInit, "XpExtension");
        giveScreen();
    }
};
BLOCKBED_BYTE_ORDERS(XpBlock);

TEST_P(XpBlock, APrintOnTheRootGoesToTheHeadsRoot)
{
    struct Case {
        const char *name;
        BedRequest sent, expected;
    } cases[] = {
        {"XPrintStartPage on the root", request(13).card32(proxyRoot),
         forwarded(13).card32(headRootWindow)},
        {"XPrintStartPage on a window", request(13).card32(0x200004),
         forwarded(13).card32(0x200004)},
        {"XPrintPutDocumentData on the root, its data as sent",
         request(11)
             .card32(proxyRoot)
             .card32(4)
             .card16(0)
             .card16(0)
             .card8('a')
             .card8('b')
             .card8('c')
             .card8('d'),
         forwarded(11)
             .card32(headRootWindow)
             .card32(4)
             .card16(0)
             .card16(0)
             .card8('a')
             .card8('b')
             .card8('c')
             .card8('d')},
        {"XPrintSetContext, a context is no window", request(3).card32(proxyRoot),
         forwarded(3).card32(proxyRoot)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.sent.done()));
        EXPECT_EQ(bed.displayReceived(0, 0), c.expected.done());
    }
    ASSERT_TRUE(bed.sendFromClient(0, request(13).card32(proxyRoot).card32(0).done()));
    expectRefused(16, 12, 13);
}

TEST_P(XpBlock, RepliesCarryTheRegisteredVersionAndTheDisplaysIds)
{
    Bytes got = roundTrip(request(0).done(), {1, 0, 9, 0});
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(card16(got, 8), 1u);
    EXPECT_EQ(card16(got, 10), 0u);

    // XPrintQueryScreens: the display's roots, words from byte 4 on.
    got = roundTrip(request(22).done(), {1, 0, 0, 0}, 1);
    ASSERT_EQ(got.size(), 36u);
    EXPECT_EQ(card32(got, 8), 1u);
}

TEST_P(XpBlock, ErrorsAreLoggedInHexadecimal)
{
    const char *names[] = {"XPrintBadContext", "XPrintBadSequence", "XPrintBadResourceID"};
    for (uint8_t number : {0, 1, 2}) {
        ASSERT_TRUE(bed.sendFromClient(0, request(14).card32(0).done()));
        Bytes got = relayDisplayError(firstError + number, 0x200010, 14);
        ASSERT_EQ(got.size(), 32u);
        EXPECT_EQ(got[1], firstError + number);
        EXPECT_EQ(card16(got, 2), clientSequence());
        ASSERT_EQ(blockbed::xErrorLines.size(), 1u);
        std::string text = std::string("X error ") + names[number] + " 0x200010 in XPrintEndPage";
        EXPECT_EQ(blockbed::xErrorLines[0].rfind(text, 0), 0u) << blockbed::xErrorLines[0];
        EXPECT_STREQ(proxyState->errorNames[firstError + number], names[number]);
    }
}

TEST(XpBlockClose, TheCloseHookClearsTheRecordPointer)
{
    xcoreInit();
    extResetAll();
    ExtensionRecord *slot = &proxyState->extensionRecords[140];
    ASSERT_EQ(xpInit(slot), nullptr);
    EXPECT_EQ(proxyState->extensions.xpRecord, slot);
    EXPECT_EQ(slot->eventCount, 2);
    EXPECT_EQ(slot->errorCount, 3);
    extResetSlot(slot);
    EXPECT_EQ(proxyState->extensions.xpRecord, nullptr);
    extResetAll();
}

} // namespace
