// Tests of the proxy core's display utilities.
#include <gtest/gtest.h>

#include "Proxy/misc.h"

#include "Proxy/xcore.h"

namespace {

// The server time only moves forward, by signed difference, so it survives
// the 32-bit wrap; CurrentTime (0) never moves it.
TEST(ServerTime, OnlyNewerDisplayTimeStampsAdvanceIt)
{
    struct Case {
        const char *name;
        uint32_t before, stamp, after;
    } cases[] = {
        {"newer", 0x1000, 0x1001, 0x1001},
        {"older", 0x1000, 0x0FFF, 0x1000},
        {"CurrentTime", 0x1000, 0, 0x1000},
        {"newer across the wrap", 0xFFFFFFF0, 0x10, 0x10},
        {"older across the wrap", 0x10, 0xFFFFFFF0, 0x10},
    };
    uint32_t saved = proxyState->serverTime;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        proxyState->serverTime = c.before;
        EXPECT_EQ(mainNoteServerTime(c.stamp, nullptr), c.stamp);
        EXPECT_EQ(proxyState->serverTime, c.after);
    }
    proxyState->serverTime = saved;
}

} // namespace
