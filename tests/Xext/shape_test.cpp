// Xext/shape_test.cpp - SHAPE against a fake display: window ids toward the
// display, a rectangle list that is not whole refused, the model's shapes
// after the changes the display applies and unchanged after those it
// refuses, ShapeNotify's time, the version, and the state copy's writer.
// The bed first: it brings gtest before Xlib.
#include "Xext/blockbed.h"

#include "Xext/shape.h"

#include "Proxy/model/window.h"
#include "Xext/capturewriter.h"
#include "xhelpers/region.h"

namespace {

// The init asks every display for its version through Xlib, which the
// bed's fake displays cannot answer: it sees none.
const char *initWithoutDisplays(ExtensionRecord *slot)
{
    RealDisplay *saved = realDisplayList;
    realDisplayList = NULL;
    const char *message = shapeInit(slot);
    realDisplayList = saved;
    return message;
}

struct Shape : BlockBed {
    void SetUp() override
    {
        install(initWithoutDisplays, "SHAPE");
        giveScreen();
        ASSERT_NO_FATAL_FAILURE(giveRoot());
    }
    // A window of the client under the root, 40x30 at 5,5 with the border.
    ProxyWindow *create(uint32_t low, uint16_t border, ProxyWindow *parent = nullptr)
    {
        currentClient = client;
        ProxyWindow *window = winCreate(client->links[0]->resourceBase | low,
                                        parent ? parent : root, 5, 5, 40, 30, border, 1, 24);
        currentClient = NULL;
        EXPECT_NE(window, nullptr);
        EXPECT_EQ(resAdd(window->id, resKindWindow, window), 1);
        return window;
    }
    BedRequest rectangles(BedRequest r, uint8_t op, uint8_t kind, uint8_t ordering,
                          uint32_t window, int16_t x, int16_t y, std::vector<RegionRect> list)
    {
        r.card8(op).card8(kind).card8(ordering).card8(0).card32(window).card16((uint16_t)x)
            .card16((uint16_t)y);
        for (const RegionRect &rect : list)
            r.card16((uint16_t)rect.x).card16((uint16_t)rect.y).card16(rect.width)
                .card16(rect.height);
        return r;
    }
    void send(const BedRequest &sent)
    {
        ASSERT_TRUE(bed.sendFromClient(0, sent.done()));
        bed.displayReceived(0, 0);
    }
    // The shape as "x,y wxh" boxes, "none" without one.
    static std::string shapeText(const Region *region)
    {
        if (!region)
            return "none";
        std::string text;
        for (uint32_t i = 0; i < rgnBoxCount(region) && !rgnIsEmpty(region); i++) {
            RegionRect r = rgnGetRect(region, i);
            text += (text.empty() ? "" : " ") + std::to_string(r.x) + "," + std::to_string(r.y) +
                    " " + std::to_string(r.width) + "x" + std::to_string(r.height);
        }
        return text.empty() ? "empty" : text;
    }

};
BLOCKBED_BYTE_ORDERS(Shape);

TEST_P(Shape, WindowIdsBecomeTheDisplaysAndAListNotWholeIsRefused)
{
    const uint32_t window = 0x200010, source = 0x200011;
    struct Case {
        const char *name;
        BedRequest sent, expected;
    } cases[] = {
        {"rectangles on the root", rectangles(request(1), 0, 0, 0, proxyRoot, 1, 2, {{1, 2, 3, 4}}),
         rectangles(forwarded(1), 0, 0, 0, headRootWindow, 1, 2, {{1, 2, 3, 4}})},
        {"mask: the pixmap stays", request(2).card8(0).card8(1).card16(0).card32(window)
             .card16(3).card16(4).card32(0x200055),
         forwarded(2).card8(0).card8(1).card16(0).card32(window).card16(3).card16(4)
             .card32(0x200055)},
        {"combine: both windows", request(3).card8(1).card8(0).card8(2).card8(0).card32(window)
             .card16(0).card16(0).card32(proxyRoot),
         forwarded(3).card8(1).card8(0).card8(2).card8(0).card32(window).card16(0).card16(0)
             .card32(headRootWindow)},
        {"offset", request(4).card8(2).card8(0).card16(0).card32(proxyRoot).card16(1).card16(2),
         forwarded(4).card8(2).card8(0).card16(0).card32(headRootWindow).card16(1).card16(2)},
        {"select input", request(6).card32(proxyRoot).card8(1).card8(0).card16(0),
         forwarded(6).card32(headRootWindow).card8(1).card8(0).card16(0)},
        {"get rectangles", request(8).card32(source).card8(2).card8(0).card16(0),
         forwarded(8).card32(source).card8(2).card8(0).card16(0)},
    };
    client->recordTypes[recordDrawing] = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.sent.done()));
        EXPECT_EQ(bed.displayReceived(0, 0), c.expected.done());
    }
    EXPECT_EQ(blockbed::taps(), 4) << "the four shape changes are drawing";

    // 20 bytes: a rectangle cut in half.
    ProxyWindow *w = create(0x20, 0);
    BedRequest cut = rectangles(request(1), 0, 0, 0, w->id, 0, 0, {}).card32(0x00040004);
    ASSERT_TRUE(bed.sendFromClient(0, cut.done()));
    expectRefused(16, 20, 1);
    EXPECT_EQ(w->boundingShape, nullptr);
}

TEST_P(Shape, TheModelTakesTheChangesAsTheDisplayAppliesThem)
{
    ProxyWindow *plain = create(0x30, 0), *bordered = create(0x31, 2), *other = create(0x32, 1);
    struct Case {
        const char *name;
        BedRequest sent;
        ProxyWindow *window;
        Region *ProxyWindow::*kind;
        const char *shape;
    } cases[] = {
        {"union into none stays none", rectangles(request(1), 1, 0, 0, bordered->id, 0, 0, {{-9, -9, 80, 80}}),
         bordered, &ProxyWindow::boundingShape, "none"},
        {"subtract from none: the outer box", rectangles(request(1), 3, 0, 0, bordered->id, 0, 0, {{-2, -2, 44, 10}}),
         bordered, &ProxyWindow::boundingShape, "-2,8 44x24"},
        {"subtract from no clip: the inside", rectangles(request(1), 3, 1, 0, bordered->id, 0, 0, {{0, 0, 40, 10}}),
         bordered, &ProxyWindow::clipShape, "0,10 40x20"},
        {"invert none: empty", rectangles(request(1), 4, 2, 0, plain->id, 0, 0, {{1, 1, 5, 5}}),
         plain, &ProxyWindow::inputShape, "empty"},
        {"intersect into none: the rectangles, moved", rectangles(request(1), 2, 0, 0, plain->id, 3, 4, {{10, 0, 5, 5}, {0, 0, 5, 5}}),
         plain, &ProxyWindow::boundingShape, "3,4 5x5 13,4 5x5"},
        {"union", rectangles(request(1), 1, 0, 0, plain->id, 0, 0, {{8, 4, 5, 5}}),
         plain, &ProxyWindow::boundingShape, "3,4 15x5"},
        {"invert", rectangles(request(1), 4, 0, 0, plain->id, 0, 0, {{0, 4, 20, 1}}),
         plain, &ProxyWindow::boundingShape, "0,4 3x1 18,4 2x1"},
        {"a broken banded promise is refused", rectangles(request(1), 0, 0, 3, plain->id, 0, 0, {{5, 5, 1, 1}, {0, 0, 1, 1}}),
         plain, &ProxyWindow::boundingShape, "0,4 3x1 18,4 2x1"},
        {"bands that abut, rectangles that abut in a band", rectangles(request(1), 0, 0, 3, plain->id, 0, 0, {{0, 0, 2, 1}, {2, 0, 3, 1}, {0, 1, 1, 1}}),
         plain, &ProxyWindow::boundingShape, "0,0 5x1 0,1 1x1"},
        {"a kept banded promise", rectangles(request(1), 0, 0, 3, plain->id, 0, 0, {{0, 0, 1, 1}, {5, 0, 1, 1}}),
         plain, &ProxyWindow::boundingShape, "0,0 1x1 5,0 1x1"},
        {"a bad operation is refused", rectangles(request(1), 5, 0, 0, plain->id, 0, 0, {{0, 0, 9, 9}}),
         plain, &ProxyWindow::boundingShape, "0,0 1x1 5,0 1x1"},
        {"offset", request(4).card8(0).card8(0).card16(0).card32(plain->id).card16(2).card16((uint16_t)-1),
         plain, &ProxyWindow::boundingShape, "2,-1 1x1 7,-1 1x1"},
        {"offset of none stays none", request(4).card8(1).card8(0).card16(0).card32(other->id).card16(2).card16(2),
         other, &ProxyWindow::clipShape, "none"},
        {"combine of a bounding shape, moved", request(3).card8(0).card8(1).card8(0).card8(0)
             .card32(other->id).card16(1).card16(1).card32(bordered->id),
         other, &ProxyWindow::clipShape, "-1,9 44x24"},
        {"combine of an input shape", request(3).card8(0).card8(2).card8(2).card8(0)
             .card32(other->id).card16(0).card16(0).card32(plain->id),
         other, &ProxyWindow::inputShape, "empty"},
        {"mask of None takes the shape away", request(2).card8(0).card8(1).card16(0).card32(other->id)
             .card16(0).card16(0).card32(0),
         other, &ProxyWindow::clipShape, "none"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(send(c.sent));
        EXPECT_EQ(shapeText(c.window->*c.kind), c.shape);
    }
    // A kind above 2 goes on to the display, the model is left alone.
    ASSERT_NO_FATAL_FAILURE(send(rectangles(request(1), 0, 3, 0, plain->id, 0, 0, {{0, 0, 1, 1}})));
    EXPECT_EQ(shapeText(plain->boundingShape), "2,-1 1x1 7,-1 1x1");
    EXPECT_EQ(shapeText(plain->clipShape), "none");

    // A window of another MetaScreen keeps the destination's shape.
    MetaScreen elsewhere{};
    other->screen = &elsewhere;
    ASSERT_NO_FATAL_FAILURE(send(request(3).card8(0).card8(0).card8(0).card8(0).card32(plain->id)
                                     .card16(0).card16(0).card32(other->id)));
    other->screen = &screen;
    EXPECT_EQ(shapeText(plain->boundingShape), "2,-1 1x1 7,-1 1x1");
}

TEST_P(Shape, TheShapeOfAWindowMovesItsChildrenWithIt)
{
    ProxyWindow *parent = create(0x40, 3);
    ProxyWindow *child = create(0x41, 0, parent);
    int32_t childX = child->absX;
    parent->absX += 7; // as a move leaves it until the children follow
    ASSERT_NO_FATAL_FAILURE(send(rectangles(request(1), 0, 0, 0, parent->id, 0, 0, {{0, 0, 5, 5}})));
    EXPECT_EQ(child->absX, childX + 7);
}

TEST_P(Shape, NotifyNotesTheDisplaysTimeUnlessSent)
{
    proxyState->serverTime = 100;
    struct Case {
        uint8_t type;
        uint32_t time, serverTime;
    } cases[] = {{firstEvent, 5000, 5000}, {(uint8_t)(0x80 | firstEvent), 9000, 5000}};
    for (const Case &c : cases) {
        Bytes event = xPacket(c.type, 0, displaySequence());
        wirePut32(&event[4], 0x200010);
        wirePut32(&event[16], c.time);
        event[20] = 1;
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, event));
        Bytes got = bed.clientReceived(0);
        ASSERT_EQ(got.size(), 32u);
        EXPECT_EQ(got[0], c.type);
        EXPECT_EQ(card32(got, 4), 0x200010u);
        EXPECT_EQ(card32(got, 16), c.time);
        EXPECT_EQ(proxyState->serverTime, c.serverTime);
    }
}

TEST_P(Shape, QueryVersionAnswersTheRegisteredVersion)
{
    slot->version = 1 * 64 + 0;
    Bytes reply = roundTrip(request(0).done(), {0, 0, 0, 0, 1, 0, 1, 0});
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(card16(reply, 2), clientSequence());
    EXPECT_EQ(card16(reply, 8), 1u);
    EXPECT_EQ(card16(reply, 10), 0u);
}

TEST_P(Shape, TheStateCopysRequestCarriesEveryField)
{
    CapturedRequests out;
    RegionRect rects[] = {{-1, 2, 3, 4}, {5, -6, 7, 8}};
    ASSERT_EQ(shapeWriteRectangles(&out.writer, 0x200077, 2, -3, 9, rects, 2, 1, 3), 1);
    ASSERT_EQ(out.requests.size(), 1u);
    BedRequest expected = forwarded(1);
    expected.card8(1).card8(2).card8(3).card8(0).card32(0x200077).card16((uint16_t)-3).card16(9)
        .card16((uint16_t)-1).card16(2).card16(3).card16(4).card16(5).card16((uint16_t)-6)
        .card16(7).card16(8);
    EXPECT_EQ(out.requests[0], expected.done());
    out.room = 1;
    EXPECT_EQ(shapeWriteRectangles(&out.writer, 0x200077, 0, 0, 0, rects, 1, 0, 0), 0);
}

} // namespace
