// runtime/orders.h - the single-threaded event loop of Orders: every-pass
// callbacks, read and write watchers on descriptors, countdown timers, idle
// Orders and turns.
//
// Timers wait in a heap by deadline, so a pass costs the timers that are due,
// not all that exist: every destroyed window leaves one for seconds, and a
// burst of them must not slow the passes that serve other clients.
//
// Only the main thread touches the loop; there is no lock and callbacks never
// nest. The loop owns neither the descriptors nor the user data it is given.
// A callback may add or cancel any Order, its own included: cancelling only
// marks the Order (callback NULL) and a later pass frees the record, so an
// Order pointer must not be used once the pass that cancelled it is over. A
// fired countdown timer is cancelled by the loop itself: forget the pointer
// in its callback rather than cancelling it later.
//
// Time is counted in milliseconds on the loop clock (timeNowMs by default).
// A pass waits at most 3600000 ms when no timer or idle Order is nearer.
#pragma once
#include <cstddef>
#include <cstdint>

// Called with the Order's user data; the result is ignored by the loop.
typedef int OrderCallback(void *userData);

// One heap record per entry. The lists are intrusive and doubly linked; the
// head's prev is the list's tail.
struct Order {
    Order *next;
    Order *prev;
    OrderCallback *callback; // NULL once cancelled
    void *userData;
    int pollSlot;    // watchers: index in the poll set; others: -1
    int timerSlot;   // timers: index in the deadline heap, or below
                     // -1 when waiting to enter it or done; others: -1
    uint64_t time;   // timer: deadline on the loop's count of charged
                     // ms (ms left while waiting to enter the heap);
                     // idle: idle time that triggers; every-pass: all
                     // ones; 0 once cancelled
    uint64_t serial; // timers: creation order, which breaks deadline ties
};

// The poll set has two slots per descriptor the process may open (a read and
// a write watcher each), by RLIMIT_NOFILE when loopInit runs, and never fewer
// than this; a watcher added while all are in use fails.
constexpr int loopMinWatchers = 4096;
// The wait of a pass with nothing nearer: the time of the sentinel.
constexpr uint64_t loopMaxWaitMs = 3600000;

// Sizes and empties the poll set, drops a pending stop text and sets the
// nearest Order to the sentinel; called once at start-up, before any Order is
// added.
void loopInit();

// The add operations return NULL when the record cannot be allocated
// ("Out of memory" on the problem channel); watchers also when every poll
// slot is in use. A caller treats NULL as a failed set-up.

// Runs the callback at the start of every pass until cancelled.
Order *loopAddEveryPass(OrderCallback *callback, void *userData);
// The same, behind every other every-pass Order: added by one of them, it
// runs later in that same pass, before the pass waits; added elsewhere, at
// the start of the next pass. Work that must follow what the current one
// produced without a wait between them.
Order *loopAddEveryPassLast(OrderCallback *callback, void *userData);
// The callback runs in every pass in which poll reports any event on the
// descriptor: readiness, hang-up and error alike.
Order *loopAddReadWatcher(int fd, OrderCallback *callback, void *userData);
Order *loopAddWriteWatcher(int fd, OrderCallback *callback, void *userData);
// Fires only when the peer hung up or shut its sending side down, or on an
// error: for a descriptor whose input is left unread for a while.
Order *loopAddHangUpWatcher(int fd, OrderCallback *callback, void *userData);
// Fires once, ms after its creation as the loop counts time. A timer added
// after a pass has begun its wait is first counted down in the next pass.
// Timers due in the same pass fire by deadline, equal deadlines in the order
// of their creation.
Order *loopAddTimer(uint64_t ms, OrderCallback *callback, void *userData);
// Runs in every pass whose wait of at least ms ended without descriptor
// activity (or with a failed poll); stays until cancelled.
Order *loopAddIdle(uint64_t ms, OrderCallback *callback, void *userData);
// Fires once, in a later pass, after the watchers that the pass's poll finds
// ready (or its idle Orders): work that yields to whoever has input and goes
// on behind them. Turns fire one a pass, in the order they were added, and a
// pass with one to fire does not wait. Like a timer, a fired turn is
// cancelled by the loop itself.
Order *loopAddTurn(OrderCallback *callback, void *userData);

// Poll slots a new watcher could take now.
int loopFreeWatchers();
// Poll slots in all (after a limit of loopLimitWatchers).
int loopWatcherSlots();

// True when an active watcher waits for the descriptor to become readable.
bool loopHasReadWatcher(int fd);

// Marks the Order cancelled; a watcher's poll slot is free at once. NULL and
// an Order that is already cancelled are ignored.
void loopCancel(Order *order);

// Ends loopRun with the text: the next pass runs its every-pass callbacks up
// to the marker this leaves and returns the text; the rest of the current
// pass still runs.
void loopStop(const char *result);

// One pass waiting at most wait ms; the text of loopStop, or NULL.
const char *loopPass(uint64_t wait);
// Clears any pending stop text, then runs passes until loopStop.
const char *loopRun();
// Runs passes for ms on the loop clock; the stop text, or NULL when the time
// is over. A stop text posted before the call ends it too.
const char *loopRunFor(uint64_t ms);

// A timer's ms left (0 once fired or cancelled); any other Order's time.
uint64_t loopOrderTime(const Order *order);
// Timers that have yet to fire.
size_t loopTimerCount();

// Frees every Order and empties the poll set (at exit); loopInit may follow.
void loopFreeAll();

// The shared empty callback.
int loopNoop(void *userData);
// Frees the pointer unless NULL; returns 0. Used as a release callback.
int loopFreeData(void *pointer);

// Test seam: replaces timeNowMs as the loop clock; NULL puts timeNowMs back.
// Tests use it to drive time accounting (clock jumps, a still clock).
void loopSetClock(int64_t (*clock)());
// The loop clock now, in milliseconds (for time-outs kept outside Orders).
int64_t loopNowMs();
// The loop clock as first read since the pass began or its wait ended: one
// read serves all the records a pass stamps (a burst of requests), at the
// cost of lagging by the work of the pass so far. Outside a pass: loopNowMs.
int64_t loopPassMs();
// Test seam: at most n poll slots are used from now on, loopInit included,
// until a call with 0 lifts the limit; so tests fill the set with a few
// descriptors. Slots in use stay.
void loopLimitWatchers(int n);
