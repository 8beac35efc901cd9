// Event loop: time accounting on a driven clock, idle Orders, turns, watchers
// and their poll slots, and the way loopStop ends a run.
#include "runtime/orders.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

int64_t fakeNow;
int64_t fakeClock() {
    return fakeNow;
}

// Callbacks append their tag to one shared trace.
std::string trace;
int tag(void *userData) {
    trace += static_cast<const char *>(userData);
    return 0;
}

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        EXPECT_EQ(0, pipe(fds));
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int end) {
        if (fds[end] >= 0)
            close(fds[end]);
        fds[end] = -1;
    }
    void fill() {
        EXPECT_EQ(1, write(fds[1], "x", 1));
    }
    int readEnd() const {
        return fds[0];
    }
};

class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        trace.clear();
        fakeNow = 1000000;
        loopSetClock(fakeClock);
        loopFreeAll();
        loopInit();
    }
    void TearDown() override {
        loopLimitWatchers(0);
        loopFreeAll();
        loopSetClock(nullptr);
    }
    // One pass that does not wait, with the clock moved on by ms during it.
    const char *passAfter(int64_t ms) {
        fakeNow += ms;
        return loopPass(0);
    }
};

TEST_F(LoopTest, TimersCountDownFireOnceAndTiesFireTogether) {
    Order *a = loopAddTimer(100, tag, (void *)"a");
    loopAddTimer(100, tag, (void *)"b");
    loopAddTimer(250, tag, (void *)"c");
    struct Step {
        int64_t advance;
        const char *traceAfter;
        int64_t aLeft; // -1 once a may already be freed
    } steps[] = {
        {0, "", 100},  // a still clock touches nothing
        {60, "", 40},
        {40, "ab", 0}, // equal times fire in one pass (oldest first); fired is cancelled
        {100, "ab", -1},
        {50, "abc", -1},
        {1000, "abc", -1}, // fired timers never fire again
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(testing::Message() << "after +" << step.advance << " ms");
        EXPECT_EQ(nullptr, passAfter(step.advance));
        EXPECT_EQ(step.traceAfter, trace);
        if (step.aLeft >= 0) {
            EXPECT_EQ(static_cast<uint64_t>(step.aLeft), loopOrderTime(a));
        }
    }
}

// Timers live in a heap: whatever the order of creation and cancellation,
// those due in a pass fire by deadline, ties by creation, and the rest keep
// their time. A model of the same timers checks every pass.
TEST_F(LoopTest, DueTimersFireByDeadlineWhateverTheOrderOfCreationAndCancels) {
    struct Entry {
        uint64_t deadline;
        bool cancelled;
        Order *order;
    };
    static std::vector<int> fired;
    std::vector<Entry> model;
    unsigned seed = 12345;
    auto next = [&seed](unsigned range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % range;
    };
    uint64_t now = 0;
    for (int i = 0; i < 2000; i++) {
        uint64_t ms = next(4) == 0 ? 500 : next(1000); // many equal deadlines
        Order *order = loopAddTimer(ms, [](void *index) {
            fired.push_back(static_cast<int>(reinterpret_cast<intptr_t>(index)));
            return 0;
        }, reinterpret_cast<void *>(static_cast<intptr_t>(i)));
        model.push_back({now + ms, false, order});
        if (i % 7 == 3) { // cancel one of the timers still waiting
            Entry &victim = model[next(static_cast<unsigned>(model.size()))];
            if (!victim.cancelled && victim.deadline > now) {
                loopCancel(victim.order);
                victim.cancelled = true;
            }
        }
        if (i % 50 == 49) {
            uint64_t step = 1 + next(120);
            fired.clear();
            passAfter(static_cast<int64_t>(step));
            now += step;
            std::vector<int> expected;
            for (size_t k = 0; k < model.size(); k++)
                if (!model[k].cancelled && model[k].deadline <= now)
                    expected.push_back(static_cast<int>(k));
            std::stable_sort(expected.begin(), expected.end(), [&](int x, int y) {
                return model[x].deadline < model[y].deadline;
            });
            ASSERT_EQ(expected, fired) << "pass ending at " << now;
            for (Entry &entry : model) {
                if (entry.deadline <= now)
                    entry.cancelled = true; // fired or gone: no longer touched
                else if (!entry.cancelled) {
                    ASSERT_EQ(entry.deadline - now, loopOrderTime(entry.order));
                }
            }
        }
    }
    fired.clear();
}

// Timer callbacks that cancel a timer due in the same pass, cancel one that
// is not due, cancel themselves, and add timers (a 0 ms one included): added
// ones wait for the next pass.
Order *dueLater;
Order *notDue;
Order *cancellingSelf;
int cancelOthers(void *) {
    trace += "x";
    loopCancel(dueLater);
    loopCancel(notDue);
    loopCancel(cancellingSelf); // not yet fired: dropped with the others
    return 0;
}
int cancelOwnAndAdd(void *) {
    trace += "s";
    loopCancel(cancellingSelf); // already fired: ignored
    loopAddTimer(0, tag, (void *)"0");
    loopAddTimer(20, tag, (void *)"2");
    return 0;
}

TEST_F(LoopTest, TimerCallbacksAddAndCancelTimers) {
    struct Case {
        const char *name;
        bool selfFirst; // the self-cancelling timer fires before the canceller
        const char *afterFirst;
        const char *afterAll;
    } cases[] = {
        {"canceller first", false, "x", "x"},
        {"adder first", true, "sx", "sx02"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        loopFreeAll();
        loopInit();
        trace.clear();
        cancellingSelf = loopAddTimer(c.selfFirst ? 5 : 15, cancelOwnAndAdd, nullptr);
        loopAddTimer(10, cancelOthers, nullptr);
        dueLater = loopAddTimer(10, tag, (void *)"D"); // same deadline, created after
        notDue = loopAddTimer(100, tag, (void *)"N");
        passAfter(20);
        EXPECT_EQ(c.afterFirst, trace);
        passAfter(1); // the 0 ms timer of this pass's callbacks
        passAfter(20);
        passAfter(200);
        EXPECT_EQ(c.afterAll, trace);
        EXPECT_EQ(0u, loopTimerCount());
    }
}

TEST_F(LoopTest, ZeroTimerNeedsTheClockToMoveAndDoesNotBlockTheWait) {
    loopAddTimer(0, tag, (void *)"z");
    auto before = std::chrono::steady_clock::now();
    loopPass(5000); // the 0 ms timer is the nearest: the poll must not wait
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2500));
    EXPECT_EQ("", trace);
    passAfter(1);
    EXPECT_EQ("z", trace);
}

int addTimerFromCallback(void *userData) {
    trace += "w";
    fakeNow += 100; // the pass that runs this callback accounts 100 ms
    loopAddTimer(10, tag, userData);
    return 0;
}

TEST_F(LoopTest, TimerAddedInsideAPassIsCountedFromTheNextPass) {
    Pipe pipe;
    pipe.fill();
    Order *watcher = loopAddReadWatcher(pipe.readEnd(), addTimerFromCallback, (void *)"t");
    loopPass(0);
    loopCancel(watcher);
    EXPECT_EQ("w", trace);
    passAfter(9);
    EXPECT_EQ("w", trace);
    passAfter(1);
    EXPECT_EQ("wt", trace);
}

TEST_F(LoopTest, ClockJumpsAreCappedAtNearestPlusTwentySeconds) {
    struct Case {
        const char *name;
        int64_t jump;
        bool cancelNearest;
        uint64_t farLeft; // ms left on the 500000 ms timer afterwards
    } cases[] = {
        {"forward hour", 3600000, false, 500000 - 21000},
        {"backward hour", -3600000, false, 500000 - 21000},
        {"small step", 700, false, 500000 - 700},
        // The cancelled nearest no longer bounds the cap: the far one does.
        {"nearest cancelled", 3600000, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        loopFreeAll();
        loopInit();
        Order *nearest = loopAddTimer(1000, loopNoop, nullptr);
        Order *far = loopAddTimer(500000, loopNoop, nullptr);
        if (c.cancelNearest)
            loopCancel(nearest);
        passAfter(c.jump);
        EXPECT_EQ(c.farLeft, loopOrderTime(far));
    }
}

TEST_F(LoopTest, IdleOrdersRunByTimeThenCreationAfterAFruitlessWait) {
    loopSetClock(nullptr); // idle Orders need real waits
    loopInit();
    Order *b = loopAddIdle(10, tag, (void *)"b");
    loopAddIdle(20, tag, (void *)"a"); // not nearest: sorted behind b
    loopAddIdle(20, tag, (void *)"c"); // equal time: behind a
    Order *d = loopAddIdle(10, tag, (void *)"d");
    loopPass(5); // waited less than any idle time
    EXPECT_EQ("", trace);
    loopPass(1000); // waits 10 ms: only the 10 ms Orders qualify
    EXPECT_EQ("bd", trace);
    loopCancel(b);
    loopCancel(d);
    trace.clear();
    loopPass(1000); // the nearest is now a 20 ms Order
    EXPECT_EQ("ac", trace);
}

TEST_F(LoopTest, IdleOrderDoesNotRunWhileDescriptorsAreActive) {
    loopSetClock(nullptr);
    loopInit();
    Pipe pipe;
    pipe.fill();
    loopAddIdle(30, tag, (void *)"i");
    Order *watcher = loopAddReadWatcher(pipe.readEnd(), tag, (void *)"r");
    for (int pass = 0; pass < 5; pass++)
        loopPass(1000);
    EXPECT_EQ("rrrrr", trace);
    loopCancel(watcher);
    loopPass(1000);
    EXPECT_EQ("rrrrri", trace);
}

// Input waiting unread does not wake a hang-up watcher; the peer's
// shutdown of its sending side and its close do, also over unread input.
TEST_F(LoopTest, HangUpWatcherSeesOnlyThePeerLeaving) {
    for (bool closeIt : {false, true}) {
        SCOPED_TRACE(closeIt ? "closed" : "shut down");
        trace.clear();
        int pair[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        Order *watcher = loopAddHangUpWatcher(pair[0], tag, (void *)"h");
        ASSERT_EQ(1, write(pair[1], "x", 1));
        loopPass(0);
        EXPECT_EQ("", trace);
        if (closeIt)
            close(pair[1]);
        else
            shutdown(pair[1], SHUT_WR);
        loopPass(0);
        EXPECT_EQ("h", trace);
        loopCancel(watcher);
        close(pair[0]);
        if (!closeIt)
            close(pair[1]);
    }
}

Order *selfCancelling;
int cancelSelfAndWatchAgain(void *userData) {
    trace += "old";
    loopCancel(selfCancelling);
    EXPECT_FALSE(loopHasReadWatcher(*static_cast<int *>(userData)));
    loopAddReadWatcher(*static_cast<int *>(userData), tag, (void *)"new");
    EXPECT_TRUE(loopHasReadWatcher(*static_cast<int *>(userData)));
    return 0;
}

TEST_F(LoopTest, CancelledWatcherSlotIsTakenAgainInTheSameCallback) {
    Pipe pipe;
    pipe.fill();
    int fd = pipe.readEnd();
    selfCancelling = loopAddReadWatcher(fd, cancelSelfAndWatchAgain, &fd);
    loopPass(0);
    EXPECT_EQ("old", trace); // the new watcher's slot has no events of this poll
    loopCancel(selfCancelling); // already cancelled: must not free the new slot
    EXPECT_TRUE(loopHasReadWatcher(fd));
    loopPass(0);
    EXPECT_EQ("oldnew", trace);
}

TEST_F(LoopTest, FreedSlotDoesNotWakeThePollOnAClosedDescriptor) {
    loopSetClock(nullptr);
    loopInit();
    Pipe stale, quiet;
    // Slot 0 is freed while slot 1 stays, so slot 0 remains inside the set.
    Order *first = loopAddReadWatcher(stale.readEnd(), tag, (void *)"stale");
    loopAddReadWatcher(quiet.readEnd(), tag, (void *)"quiet");
    loopCancel(first);
    stale.closeEnd(0);
    int savedStdin = dup(0); // -1 when standard input is closed already
    close(0); // a slot left at descriptor 0 would now report POLLNVAL
    loopAddIdle(20, tag, (void *)"idle");
    loopPass(1000);
    if (savedStdin >= 0) {
        dup2(savedStdin, 0);
        close(savedStdin);
    }
    EXPECT_EQ("idle", trace);
}

TEST_F(LoopTest, FullPollSetRefusesAWatcherUntilASlotIsFree) {
    std::vector<Order *> watchers;
    EXPECT_EQ(loopFreeWatchers(), loopWatcherSlots());
    loopLimitWatchers(loopMinWatchers);
    for (int i = 0; i < loopMinWatchers; i++) {
        Order *watcher = loopAddWriteWatcher(1, loopNoop, nullptr);
        ASSERT_NE(nullptr, watcher) << "watcher " << i;
        watchers.push_back(watcher);
    }
    EXPECT_EQ(nullptr, loopAddReadWatcher(1, loopNoop, nullptr));
    EXPECT_FALSE(loopHasReadWatcher(1));
    EXPECT_EQ(0, loopFreeWatchers());
    loopCancel(watchers[1234]);
    EXPECT_EQ(1, loopFreeWatchers());
    EXPECT_NE(nullptr, loopAddReadWatcher(1, loopNoop, nullptr));
    EXPECT_TRUE(loopHasReadWatcher(1));
    EXPECT_EQ(nullptr, loopAddReadWatcher(1, loopNoop, nullptr));
    loopLimitWatchers(0);
    EXPECT_NE(nullptr, loopAddReadWatcher(1, loopNoop, nullptr));
}

// Two slots for every descriptor the process may open, never fewer than
// loopMinWatchers; a table that large is only touched as far as it is used.
TEST_F(LoopTest, PollSetIsSizedFromTheDescriptorLimit) {
    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    struct Case {
        rlim_t soft;
        int slots;
    };
    for (Case c : {Case{100, loopMinWatchers}, Case{2048, loopMinWatchers}, Case{3000, 6000}}) {
        if (c.soft > saved.rlim_max)
            continue;
        SCOPED_TRACE(c.soft);
        rlimit lowered = saved;
        lowered.rlim_cur = c.soft;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
        loopFreeAll();
        loopInit();
        EXPECT_EQ(c.slots, loopWatcherSlots());
        std::vector<Order *> watchers;
        for (int i = 0; i < c.slots; i++)
            watchers.push_back(loopAddReadWatcher(1, loopNoop, nullptr));
        EXPECT_NE(nullptr, watchers.back());
        EXPECT_EQ(nullptr, loopAddReadWatcher(1, loopNoop, nullptr));
    }
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    loopFreeAll();
    loopInit();
}

// ---- loopStop ----

int stopRun(void *) {
    trace += "S";
    fakeNow += 5; // lets the 0 ms timer fire in this pass
    loopStop("stopped");
    return 0;
}

int addEveryPassAfterStop(void *) {
    trace += "W";
    loopAddEveryPass(tag, (void *)"n");
    return 0;
}

TEST_F(LoopTest, StopInAWatcherLetsTheRestOfThePassRun) {
    Pipe first, second;
    first.fill();
    second.fill();
    Order *every = loopAddEveryPass(tag, (void *)"e");
    // Watchers run newest first: the stopping one, then the other one.
    loopAddReadWatcher(first.readEnd(), addEveryPassAfterStop, nullptr);
    loopAddReadWatcher(second.readEnd(), stopRun, nullptr);
    loopAddTimer(0, tag, (void *)"T");
    EXPECT_EQ(nullptr, loopPass(0)); // e, S, W, T: the whole pass runs
    EXPECT_EQ("eSWT", trace);
    // The Order added after the stop runs, then the stop marker ends the pass
    // before the older every-pass Order.
    EXPECT_STREQ("stopped", loopPass(0));
    EXPECT_EQ("eSWTn", trace);
    loopCancel(every);
}

int cancelOwnEveryPass(void *userData) {
    trace += "c";
    loopCancel(*static_cast<Order **>(userData));
    return 0;
}

TEST_F(LoopTest, EveryPassOrderCancellingItselfRunsOnce) {
    Order *self = nullptr;
    self = loopAddEveryPass(cancelOwnEveryPass, &self);
    loopAddEveryPass(tag, (void *)"e");
    for (int pass = 0; pass < 3; pass++)
        EXPECT_EQ(nullptr, loopPass(0));
    EXPECT_EQ("ecee", trace);
}

// Tags "L" once: the Order cancels itself.
Order *lastOrder = nullptr;
int tagLastOnce(void *) {
    trace += "L";
    loopCancel(lastOrder);
    return 0;
}

int addLast(void *userData) {
    trace += static_cast<const char *>(userData);
    lastOrder = loopAddEveryPassLast(tagLastOnce, nullptr);
    return 0;
}

TEST_F(LoopTest, LastEveryPassOrderRunsBehindTheOthersInTheSamePassOrTheNext) {
    Order *every = loopAddEveryPass(tag, (void *)"e");
    Order *adder = loopAddEveryPass(addLast, (void *)"A");
    // Added during the walk: reached by it, behind the older Order.
    EXPECT_EQ(nullptr, loopPass(0));
    EXPECT_EQ("AeL", trace);
    loopCancel(adder);
    // Added by a watcher: the next pass starts with the others, then it.
    Pipe pipe;
    pipe.fill();
    Order *watcher = loopAddReadWatcher(pipe.readEnd(), addLast, (void *)"W");
    EXPECT_EQ(nullptr, loopPass(0));
    loopCancel(watcher);
    EXPECT_EQ(nullptr, loopPass(0));
    EXPECT_EQ(nullptr, loopPass(0));
    EXPECT_EQ("AeLeWeLe", trace);
    loopCancel(every);
}

// A turn whose callback adds another; a watcher that cancels a due turn.
int turnAgain(void *userData) {
    trace += "T";
    loopAddTurn(tag, userData);
    return 0;
}
Order *turnToCancel;
int cancelTurn(void *) {
    trace += "w";
    loopCancel(turnToCancel);
    return 0;
}

// Turns run behind the ready watchers, one a pass, oldest first, each once,
// without the poll waiting and without the clock moving (which a 0 ms timer
// needs); one added by a turn queues behind the others.
TEST_F(LoopTest, TurnsRunOneAPassBehindTheReadyWatchersAndTheWaitIsSkipped) {
    Pipe pipe;
    pipe.fill();
    Order *watcher = loopAddReadWatcher(pipe.readEnd(), cancelTurn, nullptr);
    loopAddTurn(turnAgain, (void *)"n");
    loopAddTurn(tag, (void *)"a");
    turnToCancel = loopAddTurn(tag, (void *)"x");
    loopAddTurn(tag, (void *)"b");
    EXPECT_EQ(nullptr, loopPass(5000));
    EXPECT_EQ("wT", trace);
    loopCancel(watcher);
    auto before = std::chrono::steady_clock::now();
    for (const char *expected : {"wTa", "wTab", "wTabn"}) {
        EXPECT_EQ(nullptr, loopPass(5000));
        EXPECT_EQ(expected, trace);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2500));
    EXPECT_EQ(nullptr, loopPass(0));
    EXPECT_EQ("wTabn", trace);
}

// Each stamp is the pass clock, the clock moved on by 5 ms after it.
std::vector<int64_t> stamps;
int stampTwice(void *) {
    for (int i = 0; i < 2; i++) {
        stamps.push_back(loopPassMs());
        fakeNow += 5;
    }
    return 0;
}

TEST_F(LoopTest, PassClockIsReadOncePerPassAfterTheWaitAndFollowsTheClockOutside) {
    Pipe pipe;
    pipe.fill();
    loopAddEveryPass(stampTwice, nullptr);
    Order *watcher = loopAddReadWatcher(pipe.readEnd(), stampTwice, nullptr);
    fakeNow = 2000;
    EXPECT_EQ(nullptr, loopPass(0));
    // Before the wait one read, after it another: the wait may be long.
    EXPECT_EQ((std::vector<int64_t>{2000, 2000, 2010, 2010}), stamps);
    loopCancel(watcher);
    stamps.clear();
    EXPECT_EQ(nullptr, loopPass(0));
    EXPECT_EQ((std::vector<int64_t>{2020, 2020}), stamps);
    EXPECT_EQ(2030, loopPassMs());
    fakeNow = 2040;
    EXPECT_EQ(2040, loopPassMs());
}

TEST_F(LoopTest, RunForEndsWhenItsTimeIsUpOrOnStop) {
    loopAddTimer(30, tag, (void *)"t");
    loopAddEveryPass([](void *) { fakeNow += 10; return 0; }, nullptr);
    EXPECT_EQ(nullptr, loopRunFor(50));
    EXPECT_EQ("t", trace);
    loopStop("early");
    EXPECT_STREQ("early", loopRunFor(1000));
}

TEST(LoopFreeData, FreesAndAcceptsNull) {
    EXPECT_EQ(0, loopFreeData(malloc(16)));
    EXPECT_EQ(0, loopFreeData(nullptr));
}

} // namespace
