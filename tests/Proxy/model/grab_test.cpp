// Proxy/model/grab_test.cpp - freeing a passive grab: its place in the client's
// list and the cursor reference of a button grab.
#include <gtest/gtest.h>

#include "Proxy/model/grab.h"

#include <cstdlib>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/model/resource.h"
#include "runtime/links.h"

namespace {

// Appends at the tail, as a list whose head's prev is the tail.
PassiveGrab *addGrab(ProxyClient *client, uint8_t detail, ProxyCursor *cursor)
{
    auto *grab = static_cast<PassiveGrab *>(calloc(1, sizeof(PassiveGrab)));
    grab->detail = detail;
    grab->cursor = cursor;
    linkAppend(client->passiveGrabs, grab);
    return grab;
}

// The details in list order; the back links and the head's prev checked.
std::vector<uint8_t> details(const ProxyClient &client)
{
    std::vector<uint8_t> out;
    PassiveGrab *last = NULL;
    for (PassiveGrab *grab = client.passiveGrabs; grab; grab = grab->next) {
        if (last) {
            EXPECT_EQ(grab->prev, last);
        }
        out.push_back(grab->detail);
        last = grab;
    }
    if (client.passiveGrabs) {
        EXPECT_EQ(client.passiveGrabs->prev, last);
    }
    return out;
}

TEST(PassiveGrabs, FreedGrabLeavesItsClientsList)
{
    struct Case {
        const char *name;
        size_t freed;
        std::vector<uint8_t> left;
    } cases[] = {
        {"head", 0, {2, 3}},
        {"middle", 1, {1, 3}},
        {"tail", 2, {1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProxyClient client{};
        PassiveGrab *grabs[] = {addGrab(&client, 1, NULL), addGrab(&client, 2, NULL),
                                addGrab(&client, 3, NULL)};
        xcoreFreePassiveGrab(grabs[c.freed], &client);
        EXPECT_EQ(details(client), c.left);
        while (client.passiveGrabs)
            xcoreFreePassiveGrab(client.passiveGrabs, &client);
    }
}

TEST(PassiveGrabs, ButtonGrabDropsItsCursorReferenceKeyGrabHasNone)
{
    ProxyClient client{};
    ProxyCursor cursor{};
    cursor.references = 2; // its id, then two grabs
    addGrab(&client, 1, &cursor);
    addGrab(&client, 2, &cursor);
    // A key grab's marker is no cursor: touching it would crash.
    addGrab(&client, 3, passiveGrabKeyMarker);
    while (client.passiveGrabs)
        xcoreFreePassiveGrab(client.passiveGrabs, &client);
    EXPECT_EQ(cursor.references, 0);
}

} // namespace
