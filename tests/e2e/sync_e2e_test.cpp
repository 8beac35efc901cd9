// e2e/sync_e2e_test.cpp - SYNC through the program in front of Xvfb: a
// client of the SYNC library creates, sets, queries and awaits a counter
// and gets its alarm's event; counter ids are refused while taken and free
// again after their destroy; an extension the display lacks or the
// configuration disables is not offered; a reset gives back the same
// majors and bases.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "support/wirebytes.h"
#include "support/xrelay.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/sync.h>

#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

int xErrors = 0;
int countError(Display *, XErrorEvent *)
{
    xErrors++;
    return 0;
}

XSyncValue value(int v)
{
    XSyncValue result;
    XSyncIntToValue(&result, v);
    return result;
}

// The counter's value reaching at least `at`.
XSyncTrigger reaching(XSyncCounter counter, int at)
{
    XSyncTrigger trigger = {};
    trigger.counter = counter;
    trigger.value_type = XSyncAbsolute;
    trigger.wait_value = value(at);
    trigger.test_type = XSyncPositiveComparison;
    return trigger;
}

using Sync = ProgramFixture;

TEST_F(Sync, ACounterIsSetAwaitedAndRingsItsAlarm)
{
    Display *waiter = XOpenDisplay(proxy.c_str());
    Display *setter = XOpenDisplay(proxy.c_str());
    Display *direct = XOpenDisplay(real().c_str());
    ASSERT_TRUE(waiter && setter && direct) << run->log();
    XErrorHandler savedHandler = XSetErrorHandler(countError);
    xErrors = 0;

    // The program answers the version it serves, whatever the display's.
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    ASSERT_TRUE(XSyncQueryExtension(waiter, &eventBase, &errorBase));
    ASSERT_TRUE(XSyncInitialize(waiter, &major, &minor));
    EXPECT_EQ(major * 100 + minor, 300);
    ASSERT_TRUE(XSyncInitialize(direct, &major, &minor));
    EXPECT_EQ(major * 100 + minor, 301);
    ASSERT_TRUE(XSyncInitialize(setter, &major, &minor));

    XSyncCounter counter = XSyncCreateCounter(waiter, value(5));
    XSyncSetCounter(waiter, counter, value(10));
    XSyncValue now;
    ASSERT_TRUE(XSyncQueryCounter(waiter, counter, &now));
    EXPECT_EQ(XSyncValueLow32(now), 10u);

    XSyncAlarmAttributes attributes = {};
    attributes.trigger = reaching(counter, 20);
    attributes.delta = value(0);
    attributes.events = True;
    XSyncAlarm alarm = XSyncCreateAlarm(waiter,
                                        XSyncCACounter | XSyncCAValueType | XSyncCAValue |
                                            XSyncCATestType | XSyncCADelta | XSyncCAEvents,
                                        &attributes);
    XSyncWaitCondition condition = {};
    condition.trigger = reaching(counter, 20);
    condition.event_threshold = value(0);
    ASSERT_TRUE(XSyncAwait(waiter, &condition, 1));
    // The waiter's round trip comes back only once the counter reached 20,
    // which the other client does.
    std::future<void> awaited = std::async(std::launch::async, [waiter] { XSync(waiter, False); });
    XSyncSetCounter(setter, counter, value(20));
    XSync(setter, False);
    ASSERT_EQ(awaited.wait_for(std::chrono::seconds(20)), std::future_status::ready) << run->log();

    XEvent event = {};
    bool rang = ProxyRun::waitUntil(20000, [&] {
        while (XPending(waiter)) {
            XNextEvent(waiter, &event);
            if (event.type == eventBase + XSyncAlarmNotify)
                return true;
        }
        return false;
    });
    ASSERT_TRUE(rang) << run->log();
    const XSyncAlarmNotifyEvent *notify = (const XSyncAlarmNotifyEvent *)&event;
    EXPECT_EQ(notify->alarm, alarm);
    EXPECT_EQ(XSyncValueLow32(notify->counter_value), 20u);

    XSyncDestroyAlarm(waiter, alarm);
    XSyncDestroyCounter(waiter, counter);
    XSync(waiter, False);
    EXPECT_EQ(xErrors, 0) << run->log();
    XSetErrorHandler(savedHandler);
    XCloseDisplay(direct);
    XCloseDisplay(setter);
    XCloseDisplay(waiter);
}

// A raw client of the program; packets read whole.
struct Raw {
    RawClient raw;
    RawSetup setup;
    uint16_t sequence = 0;

    bool connect(const std::string &display)
    {
        return raw.connect(display) && rawSetup(raw.fd, false, &setup);
    }
    bool send(const Bytes &request)
    {
        sequence++;
        return raw.send(request);
    }
    Bytes next()
    {
        Bytes packet = raw.receive(32, 20000);
        if (packet.size() == 32 && packet[0] == 1) {
            uint32_t extra = le32(&packet[4]);
            Bytes rest = raw.receive(4 * (size_t)extra, 20000);
            packet.insert(packet.end(), rest.begin(), rest.end());
        }
        return packet;
    }
    // {major, first event, first error} of the extension; all 0 when absent.
    std::vector<int> codes(const std::string &name)
    {
        if (!send(RawRequest(false, X_QueryExtension)
                      .u16((uint32_t)name.size())
                      .u16(0)
                      .raw((const uint8_t *)name.data(), name.size())
                      .done()))
            return {-1, -1, -1};
        Bytes reply = next();
        if (reply.size() != 32 || reply[0] != 1)
            return {-1, -1, -1};
        return reply[8] ? std::vector<int>{reply[9], reply[10], reply[11]}
                        : std::vector<int>{0, 0, 0};
    }
    // The names ListExtensions gives.
    std::vector<std::string> listed()
    {
        std::vector<std::string> names;
        if (!send(RawRequest(false, X_ListExtensions).done()))
            return names;
        Bytes reply = next();
        for (size_t at = 32, n = 0; reply.size() > 32 && n < reply[1] && at < reply.size(); n++) {
            names.emplace_back((const char *)&reply[at + 1], reply[at]);
            at += 1 + reply[at];
        }
        return names;
    }
};

TEST_F(Sync, ACounterIdIsRefusedWhileTakenAndFreeAfterItsDestroy)
{
    Raw client;
    ASSERT_TRUE(client.connect(proxy));
    int sync = client.codes("SYNC")[0];
    ASSERT_GT(sync, 0) << run->log();
    uint32_t id = client.setup.base | 5;
    auto create = [&] { return RawRequest(false, (uint8_t)sync, 2).u32(id).u32(0).u32(7).done(); };
    ASSERT_TRUE(client.send(create()));
    ASSERT_TRUE(client.send(create()));
    uint16_t refused = client.sequence;
    ASSERT_TRUE(client.send(RawRequest(false, (uint8_t)sync, 6).u32(id).done()));
    ASSERT_TRUE(client.send(create()));
    // The counter made again holds the value of its new create.
    ASSERT_TRUE(client.send(RawRequest(false, (uint8_t)sync, 5).u32(id).done()));

    Bytes error = client.next();
    ASSERT_EQ(error.size(), 32u);
    EXPECT_EQ(error[0], 0);
    EXPECT_EQ(error[1], 14) << "BadIDChoice";
    EXPECT_EQ(le16(&error[2]), refused);
    EXPECT_EQ(le32(&error[4]), id);
    EXPECT_EQ(error[10], sync);
    Bytes reply = client.next();
    ASSERT_EQ(reply.size(), 32u);
    ASSERT_EQ(reply[0], 1) << "error " << (int)reply[1] << run->log();
    EXPECT_EQ(le16(&reply[2]), client.sequence);
    EXPECT_EQ(le32(&reply[12]), 7u);
}

// ---- Not offered ----

// The program in front of a display (the Xvfb or a relay before it).
struct Offered : ::testing::Test {
    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<XRelay> relay;
    std::unique_ptr<ProxyRun> run;
    std::string proxy;

    void start(const std::vector<std::string> &hidden,
               const std::vector<std::string> &configuration)
    {
        xvfb = std::make_unique<Xvfb>();
        ASSERT_TRUE(xvfb->ok()) << xvfb->error();
        std::string display = xvfb->display();
        if (!hidden.empty()) {
            RelayOptions options;
            options.hidden = hidden;
            relay = std::make_unique<XRelay>(display, options);
            ASSERT_TRUE(relay->ok()) << relay->error();
            display = relay->display();
        }
        std::vector<std::string> all = {"screen", "s0", "display", display + ".0"};
        all.insert(all.end(), configuration.begin(), configuration.end());
        run = std::make_unique<ProxyRun>(display, all);
        ASSERT_TRUE(run->waitFor("dpi")) << run->log();
        proxy = ":" + std::to_string(run->number());
    }
};

TEST_F(Offered, SyncThatTheDisplayLacksOrTheConfigurationDisablesIsNotOffered)
{
    // SYNC's major on this Xvfb, asked directly.
    Xvfb probe;
    ASSERT_TRUE(probe.ok()) << probe.error();
    Raw direct;
    ASSERT_TRUE(direct.connect(probe.display()));
    int syncMajor = direct.codes("SYNC")[0];
    ASSERT_GT(syncMajor, 0);

    struct Case {
        const char *name;
        std::vector<std::string> hidden, configuration;
    } cases[] = {
        {"the display lacks it", {"SYNC"}, {}},
        {"disabled in the configuration", {}, {"extensions", "-SYNC"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start(c.hidden, c.configuration);
        Raw client;
        ASSERT_TRUE(client.connect(proxy)) << run->log();
        std::vector<std::string> names = client.listed();
        EXPECT_NE(std::find(names.begin(), names.end(), "XC-MISC"), names.end()) << run->log();
        EXPECT_EQ(std::find(names.begin(), names.end(), "SYNC"), names.end());
        EXPECT_EQ(client.codes("SYNC"), (std::vector<int>{0, 0, 0}));
        ASSERT_TRUE(
            client.send(RawRequest(false, (uint8_t)syncMajor, 0).u8(3).u8(1).u16(0).done()));
        Bytes error = client.next();
        ASSERT_EQ(error.size(), 32u);
        EXPECT_EQ(error[0], 0);
        EXPECT_EQ(error[1], 1) << "BadRequest";
        EXPECT_EQ(le16(&error[2]), client.sequence);
        EXPECT_EQ(error[10], syncMajor);
        run.reset();
        relay.reset();
        xvfb.reset();
    }
}

TEST_F(Sync, AResetGivesBackTheSameMajorsAndBases)
{
    const char *names[] = {"BIG-REQUESTS", "SYNC", "XC-MISC"};
    std::map<std::string, std::vector<int>> before;
    Raw first;
    ASSERT_TRUE(first.connect(proxy));
    for (const char *name : names) {
        before[name] = first.codes(name);
        EXPECT_GT(before[name][0], 0) << name;
    }
    first.raw.close();
    session.reset();
    run->signal(SIGHUP);
    ASSERT_TRUE(ProxyRun::waitUntil(20000, [&] { return run->count("Init SYNC") >= 2; }))
        << run->log();
    Raw again;
    ASSERT_TRUE(ProxyRun::waitUntil(20000, [&] {
        again.raw.close();
        return again.connect(proxy);
    })) << run->log();
    for (const char *name : names)
        EXPECT_EQ(again.codes(name), before[name]) << name;
    // SYNC's bases are those of the display.
    Raw direct;
    ASSERT_TRUE(direct.connect(real()));
    EXPECT_EQ(direct.codes("SYNC"), before["SYNC"]);
}

} // namespace
