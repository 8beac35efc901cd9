// Xext/trell/screenshot_test.cpp - a screenshot whose client's link closes
// before the display answered lets go of its image and of the pieces it
// asked for (LeakSanitizer checks the process at its end), and a complete
// one is still taken after it.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <thread>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/model/window.h"
#include "Xext/trell/requests.h"
#include "support/xvfb.h"

namespace {

// A mapped window of a colour, so that the screen's tree has pieces to ask.
xcb_connection_t *clientWithWindow(const std::string &display)
{
    xcb_connection_t *c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c))
        return c;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t window = xcb_generate_id(c);
    uint32_t background = 0x3366cc;
    xcb_create_window(c, screen->root_depth, window, screen->root, 20, 20, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                      &background);
    xcb_map_window(c, window);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return c;
}

TEST(TrellScreenshotRoad, AFetchWhoseLinkClosesFirstLetsGoOfItsImage)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    PassRoad road(xvfb.display());
    ASSERT_TRUE(road.ok()) << road.error();
    passUseModelHandlers();
    xcb_connection_t *gone = clientWithWindow(road.display());
    ASSERT_FALSE(xcb_connection_has_error(gone));
    xcb_connection_t *kept = clientWithWindow(road.display());
    ASSERT_FALSE(xcb_connection_has_error(kept));

    const char *message = "not called";
    size_t pending = 0;
    road.call([&] {
        ProxyClient *client = clientList;
        message = trellRequestScreenshots(client);
        pending = client->linkCount ? (client->links[0]->orderedFirst != nullptr) : 0;
        // Before any answer was read: the client goes, and its link with it.
        xproxyStopClient(client, "test", 0);
    });
    EXPECT_EQ(message, nullptr) << message;
    EXPECT_EQ(pending, 1u) << "the pieces were asked for";

    // The other client's screenshot still completes.
    road.call([&] { message = trellScreenshot(clientList); });
    EXPECT_EQ(message, nullptr) << message;
    xcb_disconnect(gone);
    xcb_disconnect(kept);
    road.stop();
}

} // namespace
