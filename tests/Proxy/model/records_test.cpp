// Tests of the model's records as the resource table sees them: the
// MetaScreen of a resource by kind, the visual of a drawable, and the
// look-up of a MetaScreen's visuals.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Proxy/model/gc.h"
#include "Proxy/model/colormap.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/buffers/doublebuf.h"
#include "Xext/buffers/mbuf.h"
#include "runtime/links.h"

namespace {

constexpr uint32_t shift = 21;

constexpr uint32_t idOf(uint32_t row, uint32_t low)
{
    return row << shift | low;
}

template <typename T> T *zeroed()
{
    return static_cast<T *>(calloc(1, sizeof(T)));
}

// Two MetaScreens with three visuals each, a window on each, and one record
// of every drawable-like kind, all on the second screen unless a case says
// otherwise: the first screen is what look-ups fall back to.
class ModelRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedShift = proxyState->idShift;
        savedMask = proxyState->idMask;
        savedScreens = proxyState->metaScreens;
        savedScreenCount = proxyState->metaScreenCount;
        proxyState->idShift = shift;
        proxyState->idMask = (1u << shift) - 1;
        ASSERT_EQ(resInitRow(1), 1);
        screens[0].next = &screens[1];
        screens[0].prev = &screens[1];
        screens[1].prev = &screens[0];
        proxyState->metaScreens = &screens[0];
        proxyState->metaScreenCount = 2;
        for (int s = 0; s < 2; s++) {
            screens[s].visuals = visuals[s];
            screens[s].visualCount = 3;
            windows[s].screen = &screens[s];
            windows[s].visual = &visuals[s][1];
            windows[s].id = idOf(1, 1 + s);
            ASSERT_EQ(resAdd(windows[s].id, resKindWindow, &windows[s]), 1);
        }
    }
    void TearDown() override
    {
        // The windows are this fixture's own, not the model's to release.
        for (ProxyWindow &window : windows)
            resRemove(window.id, resKindWindow);
        resFreeAll();
        EXPECT_EQ(proxyState->extensions.dbeBackBuffers, nullptr);
        EXPECT_EQ(proxyState->extensions.mbufBufferCount, 0u);
        proxyState->idShift = savedShift;
        proxyState->idMask = savedMask;
        proxyState->metaScreens = savedScreens;
        proxyState->metaScreenCount = savedScreenCount;
    }

    DbeBackBuffer *addBackBuffer(uint32_t name, ProxyWindow *window)
    {
        auto *buffer = zeroed<DbeBackBuffer>();
        buffer->name = name;
        buffer->window = window;
        linkAppend(proxyState->extensions.dbeBackBuffers, buffer);
        EXPECT_EQ(resAdd(name, resKindDbeBackBuffer, buffer), 1);
        return buffer;
    }
    MbufImageBuffer *addImageBuffer(uint32_t id, ProxyWindow *window)
    {
        auto *buffer = zeroed<MbufImageBuffer>();
        buffer->id = id;
        buffer->window = window;
        linkAppend(window->multiBuffers, buffer);
        proxyState->extensions.mbufBufferCount++;
        EXPECT_EQ(resAdd(id, resKindMbufBuffer, buffer), 1);
        return buffer;
    }

    MetaScreen screens[2]{};
    VisualRecord visuals[2][3]{};
    ProxyWindow windows[2]{};
    uint32_t savedShift = 0, savedMask = 0, savedScreenCount = 0;
    MetaScreen *savedScreens = NULL;
};

TEST_F(ModelRecords, ScreenOfResourceByKind)
{
    auto *pixmap = zeroed<ProxyPixmap>();
    pixmap->screen = &screens[1];
    ASSERT_EQ(resAdd(idOf(1, 10), resKindPixmap, pixmap), 1);
    auto *gc = zeroed<ProxyGC>();
    gc->screen = &screens[1];
    ASSERT_EQ(resAdd(idOf(1, 11), resKindGC, gc), 1);
    auto *colormap = zeroed<ProxyColormap>();
    colormap->screen = &screens[1];
    ASSERT_EQ(resAdd(idOf(1, 12), resKindColormap, colormap), 1);
    ASSERT_EQ(resAdd(idOf(1, 13), resKindVisual, &visuals[1][2]), 1);
    VisualRecord loose{};
    ASSERT_EQ(resAdd(idOf(1, 14), resKindVisual, &loose), 1);
    addBackBuffer(idOf(1, 15), &windows[1]);
    addImageBuffer(idOf(1, 16), &windows[1]);
    ASSERT_NE(resNewCursor(idOf(1, 17), 0), nullptr);

    struct Case {
        const char *name;
        uint32_t id;
        MetaScreen *expected;
    } cases[] = {
        {"window", windows[1].id, &screens[1]},
        {"window of the first screen", windows[0].id, &screens[0]},
        {"pixmap", idOf(1, 10), &screens[1]},
        {"GC", idOf(1, 11), &screens[1]},
        {"colormap", idOf(1, 12), &screens[1]},
        {"visual in the second screen's array", idOf(1, 13), &screens[1]},
        {"visual in no screen's array", idOf(1, 14), nullptr},
        {"back buffer", idOf(1, 15), &screens[1]},
        {"image buffer", idOf(1, 16), &screens[1]},
        {"cursor", idOf(1, 17), nullptr},
        {"unknown id", idOf(1, 99), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resScreenOfResource(c.id), c.expected);
    }
    // With two screens the drawable's own decides, and NULL falls back to the first.
    EXPECT_EQ(resScreenOfDrawable(idOf(1, 16)), &screens[1]);
    EXPECT_EQ(resScreenOfDrawable(idOf(1, 14)), &screens[0]);
}

TEST_F(ModelRecords, DrawableVisualByKind)
{
    auto *pixmap = zeroed<ProxyPixmap>();
    pixmap->visual = &visuals[1][2];
    ASSERT_EQ(resAdd(idOf(1, 10), resKindPixmap, pixmap), 1);
    auto *depthOnePixmap = zeroed<ProxyPixmap>(); // no visual at its depth
    ASSERT_EQ(resAdd(idOf(1, 11), resKindPixmap, depthOnePixmap), 1);
    auto *gc = zeroed<ProxyGC>();
    gc->visual = &visuals[1][0];
    ASSERT_EQ(resAdd(idOf(1, 12), resKindGC, gc), 1);
    auto *colormap = zeroed<ProxyColormap>();
    colormap->visual = &visuals[1][0];
    ASSERT_EQ(resAdd(idOf(1, 13), resKindColormap, colormap), 1);
    addBackBuffer(idOf(1, 14), &windows[0]);
    addImageBuffer(idOf(1, 15), &windows[1]);
    // A later entry of another kind under a window's id must not hide the window.
    ASSERT_EQ(resAdd(windows[1].id, resKindHead, NULL), 1);

    struct Case {
        const char *name;
        uint32_t id;
        VisualRecord *expected;
    } cases[] = {
        {"window", windows[0].id, &visuals[0][1]},
        {"window with a newer entry of another kind", windows[1].id, &visuals[1][1]},
        {"pixmap", idOf(1, 10), &visuals[1][2]},
        {"pixmap without visual", idOf(1, 11), nullptr},
        {"GC", idOf(1, 12), nullptr},
        {"colormap", idOf(1, 13), nullptr},
        {"back buffer: its window's", idOf(1, 14), &visuals[0][1]},
        {"image buffer: its window's", idOf(1, 15), &visuals[1][1]},
        {"unknown id", idOf(1, 99), nullptr},
        {"row out of use", idOf(5, 1), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(xprotoDrawableVisual(c.id), c.expected);
    }
}

TEST(ScreenVisuals, FindByIdDirectlyOrFromTheEnd)
{
    VisualRecord consecutive[3]{}, scattered[4]{};
    for (uint32_t i = 0; i < 3; i++)
        consecutive[i].visualId = 0x21 + i;
    const uint32_t scatteredIds[] = {0x21, 0x30, 0x22, 0x30};
    for (uint32_t i = 0; i < 4; i++)
        scattered[i].visualId = scatteredIds[i];
    MetaScreen straight{}, mixed{}, empty{};
    straight.visuals = consecutive;
    straight.visualCount = 3;
    straight.visualIdsConsecutive = 1;
    mixed.visuals = scattered;
    mixed.visualCount = 4;
    empty.visualIdsConsecutive = 1;

    struct Case {
        const char *name;
        const MetaScreen *screen;
        uint32_t id;
        VisualRecord *expected;
    } cases[] = {
        {"consecutive, first", &straight, 0x21, &consecutive[0]},
        {"consecutive, last", &straight, 0x23, &consecutive[2]},
        {"consecutive, just past the end", &straight, 0x24, nullptr},
        {"consecutive, below the first", &straight, 0x20, nullptr},
        {"scattered", &mixed, 0x22, &scattered[2]},
        {"scattered, twice: the later one", &mixed, 0x30, &scattered[3]},
        {"scattered, absent", &mixed, 0x23, nullptr},
        {"no visuals", &empty, 0x21, nullptr},
        {"no screen", nullptr, 0x21, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scrFindVisual(c.screen, c.id), c.expected);
    }
}

} // namespace
