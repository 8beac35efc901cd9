// e2e/replaywriter_e2e_test.cpp - the replay writer of the recording and
// state copy tests, against an Xvfb of its own: requests written in a
// source's ids (no source server needed) reach the target with every id
// they carry mapped, and a source client that goes takes its resources
// along on the target as the source server did, so that the next client of
// its id base makes them afresh.
#include <gtest/gtest.h>

#include "support/replaywriter.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/Xrender.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint32_t sourceRoot = 0x100, sourceColormap = 0x20;
constexpr uint32_t base = 0x200000; // one source client's ids

// A request in the host's order (the writer reads it so), built field by
// field and written whole into the writer.
struct Request {
    Bytes bytes;
    Request(uint8_t major, uint8_t data) : bytes{major, data, 0, 0} {}
    Request &u8(uint8_t v)
    {
        bytes.push_back(v);
        return *this;
    }
    Request &u16(uint16_t v)
    {
        bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8)});
        return *this;
    }
    Request &u32(uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            bytes.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    void into(ReplayWriter &replay)
    {
        while (bytes.size() % 4)
            bytes.push_back(0);
        uint8_t *at = replay.writer()->reserve(replay.writer()->user, bytes[0], bytes[1],
                                               uint32_t(bytes.size()));
        ASSERT_NE(at, nullptr);
        memcpy(at + 4, bytes.data() + 4, bytes.size() - 4);
    }
};

std::string errorsOf(const ReplayWriter &replay)
{
    std::string text;
    for (const ReplayedError &e : replay.errors())
        text += " " + std::to_string(e.code) + "/" + std::to_string(e.major) + "." +
                std::to_string(e.minor) + "@" + std::to_string(e.request);
    return text;
}

struct ReplayWriterE2e : ::testing::Test {
    Xvfb target;
    void SetUp() override { ASSERT_TRUE(target.ok()) << target.error(); }
    std::string replayOnTarget(ReplayWriter &writer)
    {
        return writer.replay(target.display(), 0, sourceRoot, sourceColormap,
                             [](uint32_t) { return std::string(); });
    }
};

// A glyph of 4x4 opaque pixels, advancing by 4.
void addGlyph(ReplayWriter &replay, uint32_t glyphSet, uint8_t render)
{
    Request r(render, 20); // AddGlyphs: one glyph, id 1
    r.u32(glyphSet).u32(1).u32(1);
    r.u16(4).u16(4).u16(0).u16(0).u16(4).u16(0);
    for (int i = 0; i < 16; i++)
        r.u8(0xFF);
    r.into(replay);
}

// Glyphs from two glyph sets in one CompositeGlyphs8, the second named in
// its item list, onto a picture whose clip mask a ChangePicture set and took
// away again: every picture, glyph set and pixmap of them reaches the
// target under its mapped id, and the glyphs show where they were drawn.
TEST_F(ReplayWriterE2e, RenderRequestsReachTheTargetWithEveryIdTheyCarryMapped)
{
    Display *display = XOpenDisplay(target.display().c_str());
    ASSERT_NE(display, nullptr);
    int event, error;
    ASSERT_TRUE(XRenderQueryExtension(display, &event, &error));
    int major = 0, firstEvent, firstError;
    ASSERT_TRUE(XQueryExtension(display, "RENDER", &major, &firstEvent, &firstError));
    uint32_t rgb = uint32_t(XRenderFindStandardFormat(display, PictStandardRGB24)->id);
    uint32_t a8 = uint32_t(XRenderFindStandardFormat(display, PictStandardA8)->id);
    XCloseDisplay(display);

    ReplayWriter replay;
    replay.renderMajor = uint8_t(major);
    const uint8_t render = uint8_t(major);
    const uint32_t pixmap = base | 1, picture = base | 2, mask = base | 3, firstSet = base | 4,
                   secondSet = base | 5, white = base | 6;
    Request(X_CreatePixmap, 24).u32(pixmap).u32(sourceRoot).u16(32).u16(16).into(replay);
    Request(render, 4).u32(picture).u32(pixmap).u32(rgb).u32(0).into(replay); // CreatePicture
    Request(X_CreatePixmap, 1).u32(mask).u32(sourceRoot).u16(32).u16(16).into(replay);
    Request(render, 5).u32(picture).u32(0x40).u32(mask).into(replay); // ChangePicture clip mask
    Request(render, 5).u32(picture).u32(0x40).u32(0).into(replay);
    Request black(render, 26); // FillRectangles, Src, opaque black
    black.u8(1).u8(0).u16(0).u32(picture);
    black.u16(0).u16(0).u16(0).u16(0xFFFF).u16(0).u16(0).u16(32).u16(16).into(replay);
    for (uint32_t set : {firstSet, secondSet}) {
        Request(render, 17).u32(set).u32(a8).into(replay); // CreateGlyphSet
        addGlyph(replay, set, render);
    }
    // CreateSolidFill: opaque white.
    Request(render, 33).u32(white).u16(0xFFFF).u16(0xFFFF).u16(0xFFFF).u16(0xFFFF).into(replay);
    Request glyphs(render, 23); // CompositeGlyphs8, Over
    glyphs.u8(3).u8(0).u16(0).u32(white).u32(picture).u32(0).u32(firstSet).u16(0).u16(0);
    glyphs.u8(1).u8(0).u16(0).u16(2).u16(6).u8(1).u8(0).u16(0);  // glyph 1 at 2,6
    glyphs.u8(255).u8(0).u16(0).u16(0).u16(0).u32(secondSet);    // the second set
    glyphs.u8(1).u8(0).u16(0).u16(10).u16(0).u8(1).u8(0).u16(0); // glyph 1, 10 further
    glyphs.into(replay);

    ASSERT_EQ(replayOnTarget(replay), "") << errorsOf(replay);
    xcb_connection_t *c = xcb_connect(target.display().c_str(), nullptr);
    xcb_get_image_reply_t *image =
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, replay.mapped(pixmap), 0, 0,
                                          32, 16, ~0u),
                            nullptr);
    ASSERT_NE(image, nullptr);
    const uint32_t *pixels = reinterpret_cast<const uint32_t *>(xcb_get_image_data(image));
    auto at = [&](int x, int y) { return pixels[32 * y + x] & 0xFFFFFF; };
    EXPECT_EQ(at(3, 7), 0xFFFFFFu) << "the first set's glyph";
    EXPECT_EQ(at(17, 7), 0xFFFFFFu) << "the second set's glyph";
    EXPECT_EQ(at(10, 7), 0u);
    EXPECT_EQ(at(3, 12), 0u);
    free(image);
    xcb_disconnect(c);
}

// A client draws its window and GC, goes, and the next client of the same
// id base makes both ids again: the first one's window goes with it unless
// its close-down mode retained it, and no id is refused.
TEST_F(ReplayWriterE2e, AClientThatGoesTakesItsResourcesAndFreesItsIdsForTheNext)
{
    struct Case {
        uint8_t mode;
        size_t windows; // on the target's root after the second client
    } cases[] = {{0, 1}, {1, 2}, {2, 2}};
    for (const Case &each : cases) {
        SCOPED_TRACE("close-down mode " + std::to_string(each.mode));
        ReplayWriter replay;
        replay.sourceIdMask = 0x1FFFFF;
        for (int client = 0; client < 2; client++) {
            Request window(1, 0); // CreateWindow, 20x20, InputOutput
            window.u32(base | 1).u32(sourceRoot).u16(0).u16(0).u16(20).u16(20).u16(0).u16(1);
            window.u32(0).u32(0).into(replay);
            Request(X_MapWindow, 0).u32(base | 1).into(replay);
            Request(X_CreateGC, 0).u32(base | 2).u32(base | 1).u32(0).into(replay);
            if (client == 0)
                replay.clientGone(base, each.mode);
        }
        ASSERT_EQ(replayOnTarget(replay), "") << errorsOf(replay);
        xcb_connection_t *c = xcb_connect(target.display().c_str(), nullptr);
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
        ASSERT_NE(tree, nullptr);
        std::vector<xcb_window_t> children(xcb_query_tree_children(tree),
                                           xcb_query_tree_children(tree) + tree->children_len);
        free(tree);
        EXPECT_EQ(children.size(), each.windows);
        EXPECT_NE(std::find(children.begin(), children.end(), replay.mapped(base | 1)),
                  children.end())
            << "the second client's window";
        // The retained windows go before the next case.
        xcb_kill_client(c, XCB_KILL_ALL_TEMPORARY);
        for (xcb_window_t child : children)
            xcb_destroy_window(c, child);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        xcb_disconnect(c);
    }
}

} // namespace
