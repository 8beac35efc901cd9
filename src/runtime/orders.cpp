// runtime/orders.cpp - the event loop: intrusive lists of Orders, a heap of
// timers by deadline, a flat poll set; the nearest timer or idle Order bounds
// each wait, and a pass with a turn to run does not wait at all.
#include "runtime/orders.h"

#include <cstdlib>
#include <poll.h>
#include <sys/resource.h>

#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/timeval.h"

namespace {

// Time accounting never charges more than this beyond the nearest's time, so
// a clock that jumps (either way) cannot expire every timer at once.
constexpr uint64_t clockJumpAllowance = 20000;

// Order::timerSlot of timers outside the heap.
constexpr int timerEntering = -2; // on LoopState::entering, time holds ms
constexpr int timerDone = -3;     // fired or cancelled, on LoopState::done

struct LoopState {
    Order *everyPass;  // Order::next, newest first
    Order *watchers;   // Order::next, newest first
    Order *idles;      // Order::next, ascending time, creation order on ties
    // Timers by (time, serial): the earliest deadline at 0, children of i at
    // 2i+1 and 2i+2. Only active timers are in it.
    Order **heap;
    size_t heapCount;
    size_t heapCapacity;
    // Timers added while a pass waits or counts: they start counting with the
    // next pass, so their deadline is set once this pass has charged its time.
    Order *entering;   // Order::next, oldest first
    size_t enteringCount;
    uint64_t enteringNearest; // smallest ms on entering since it was last empty
    bool counting;     // from a pass's wait to the end of its timers
    Order *done;       // fired or cancelled timers and fired turns, freed by the next pass
    Order *turns;      // Order::next, oldest first
    Order *dueTurn;    // the oldest turn when this pass polled: the pass runs it
    uint64_t charged;  // ms charged by all time accountings so far
    uint64_t serial;   // the next timer's Order::serial
    int64_t clock;     // loop clock at the last time accounting
    int slotCount;     // highest used slot plus one
    int slotHint;      // no free slot lies below it
    int slotsInUse;
    int slotLimit;     // slots that may be used: the capacity, or a test's limit
    int testLimit;     // loopLimitWatchers; 0: none
    int slotCapacity;
    int slotsTouched;  // highest slotCount since the set was made: beyond it all is zero
    pollfd *slots;
    const char *result;
    int64_t passClock; // loopPassMs's read, while passClockRead
    bool passClockRead; // since the pass began or its wait ended
    bool inPass;       // loopPass is running
};

// Never on a list; only its time is read.
// The set for the smallest size; a larger one is allocated (and its pages
// are touched only as far as slots are used).
pollfd minimumSlots[loopMinWatchers];

// Past the largest descriptor table the kernel allows, two slots a descriptor.
constexpr int maximumSlots = 2 << 20;

// Free slots hold descriptor -1, which poll skips: a stale descriptor (0 after
// standard input was closed, say) would report POLLNVAL in every pass and the
// loop would never wait.
LoopState loop = {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, 0, loopMaxWaitMs, false, nullptr,
                  nullptr, nullptr, 0, 0, 0, 0, 0, 0, loopMinWatchers, 0, loopMinWatchers, 0,
                  minimumSlots, nullptr, 0, false, false};

int64_t (*loopClock)() = timeNowMs;

// ---- Intrusive lists: the head's prev is the tail ----

void listPushHead(Order *&head, Order *order) {
    order->next = head;
    order->prev = head ? head->prev : order;
    if (head)
        head->prev = order;
    head = order;
}

void listAppend(Order *&head, Order *order) {
    if (!head) {
        listPushHead(head, order);
        return;
    }
    Order *tail = head->prev;
    order->next = nullptr;
    order->prev = tail;
    tail->next = order;
    head->prev = order;
}

void listInsertBefore(Order *&head, Order *before, Order *order) {
    if (before == head) {
        listPushHead(head, order);
        return;
    }
    order->next = before;
    order->prev = before->prev;
    before->prev->next = order;
    before->prev = order;
}

void listUnlink(Order *&head, Order *order) {
    if (order == head)
        head = order->next;
    else
        order->prev->next = order->next;
    if (order->next)
        order->next->prev = order->prev;
    else if (head)
        head->prev = order->prev;
}

// Unlinks and frees; returns the Order that followed it.
Order *listDrop(Order *&head, Order *order) {
    Order *next = order->next;
    listUnlink(head, order);
    free(order);
    return next;
}

void listFree(Order *&head) {
    for (Order *order = head; order;) {
        Order *next = order->next;
        free(order);
        order = next;
    }
    head = nullptr;
}

// ---- Records and poll slots ----

Order *newOrder(OrderCallback *callback, void *userData, uint64_t time) {
    Order *order = static_cast<Order *>(memAlloc(sizeof(Order)));
    if (!order) {
        logOutOfMemory(__FILE__, __LINE__);
        return nullptr;
    }
    *order = {nullptr, nullptr, callback, userData, -1, -1, time, 0};
    return order;
}

// ---- The timer heap ----

bool firesBefore(const Order *a, const Order *b) {
    return a->time < b->time || (a->time == b->time && a->serial < b->serial);
}

void heapPlace(size_t slot, Order *order) {
    loop.heap[slot] = order;
    order->timerSlot = static_cast<int>(slot);
}

void heapSiftUp(size_t slot, Order *order) {
    while (slot > 0) {
        size_t parent = (slot - 1) / 2;
        if (!firesBefore(order, loop.heap[parent]))
            break;
        heapPlace(slot, loop.heap[parent]);
        slot = parent;
    }
    heapPlace(slot, order);
}

void heapSiftDown(size_t slot, Order *order) {
    for (;;) {
        size_t child = 2 * slot + 1;
        if (child >= loop.heapCount)
            break;
        if (child + 1 < loop.heapCount && firesBefore(loop.heap[child + 1], loop.heap[child]))
            child++;
        if (!firesBefore(loop.heap[child], order))
            break;
        heapPlace(slot, loop.heap[child]);
        slot = child;
    }
    heapPlace(slot, order);
}

// Room is made when the timer is added (heapReserve), so entering the heap
// cannot fail.
void heapPush(Order *order) {
    heapSiftUp(loop.heapCount++, order);
}

void heapRemove(Order *order) {
    size_t slot = static_cast<size_t>(order->timerSlot);
    Order *last = loop.heap[--loop.heapCount];
    if (last != order) {
        if (slot > 0 && firesBefore(last, loop.heap[(slot - 1) / 2]))
            heapSiftUp(slot, last);
        else
            heapSiftDown(slot, last);
    }
}

// Room for every active timer and one more.
bool heapReserve() {
    size_t wanted = loop.heapCount + loop.enteringCount + 1;
    if (wanted <= loop.heapCapacity)
        return true;
    size_t capacity = loop.heapCapacity ? 2 * loop.heapCapacity : 64;
    while (capacity < wanted)
        capacity *= 2;
    void *grown = memRealloc(loop.heap, capacity * sizeof(Order *));
    if (!grown) {
        logOutOfMemory(__FILE__, __LINE__);
        return false;
    }
    loop.heap = static_cast<Order **>(grown);
    loop.heapCapacity = capacity;
    return true;
}

// Takes the timer out of the heap or the entering list onto the done list.
void retireTimer(Order *order) {
    if (order->timerSlot >= 0) {
        heapRemove(order);
    } else {
        listUnlink(loop.entering, order);
        loop.enteringCount--;
    }
    order->timerSlot = timerDone;
    order->time = 0;
    listPushHead(loop.done, order);
}

// Deadlines of the timers added while this pass waited or counted: from the
// time charged so far, which they did not wait.
void admitEnteringTimers() {
    while (Order *order = loop.entering) {
        listUnlink(loop.entering, order);
        order->time += loop.charged;
        heapPush(order);
    }
    loop.enteringCount = 0;
    loop.enteringNearest = loopMaxWaitMs;
}

// The wait that the nearest timer or idle Order allows, at most the sentinel's
// loopMaxWaitMs.
uint64_t nearestTime() {
    uint64_t nearest = loopMaxWaitMs;
    if (loop.heapCount) {
        uint64_t deadline = loop.heap[0]->time;
        uint64_t left = deadline > loop.charged ? deadline - loop.charged : 0;
        if (left < nearest)
            nearest = left;
    }
    if (loop.enteringNearest < nearest)
        nearest = loop.enteringNearest;
    for (Order *idle = loop.idles; idle && idle->time < nearest; idle = idle->next)
        if (idle->callback)
            return idle->time;
    return nearest;
}

void clearSlot(int slot) {
    loop.slots[slot] = {-1, 0, 0};
}

// The first free slot at or after the hint, or -1 when the set is full.
int findFreeSlot() {
    if (loop.slotsInUse >= loop.slotLimit)
        return -1;
    for (int slot = loop.slotHint; slot < loop.slotLimit; slot++)
        if (loop.slots[slot].events == 0)
            return slot;
    return -1;
}

int wantedSlots() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return loopMinWatchers;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= (rlim_t)maximumSlots / 2)
        return maximumSlots;
    int wanted = 2 * (int)limit.rlim_cur;
    return wanted > loopMinWatchers ? wanted : loopMinWatchers;
}

// A fresh set of the wanted size; the smallest one when memory is short.
void sizeSlots() {
    int wanted = wantedSlots();
    if (wanted == loop.slotCapacity)
        return;
    if (loop.slots != minimumSlots)
        free(loop.slots);
    loop.slots = minimumSlots;
    loop.slotCapacity = loopMinWatchers;
    loop.slotsTouched = loopMinWatchers;
    if (wanted > loopMinWatchers) {
        if (pollfd *slots = static_cast<pollfd *>(memCalloc((size_t)wanted, sizeof(pollfd)))) {
            loop.slots = slots;
            loop.slotCapacity = wanted;
            loop.slotsTouched = 0;
        }
    }
}

Order *addWatcher(int fd, short events, OrderCallback *callback, void *userData) {
    int slot = findFreeSlot();
    if (slot < 0) {
        logProblem(msgFormat("No free poll slot for fd %d", fd), __FILE__, __LINE__);
        return nullptr;
    }
    Order *order = newOrder(callback, userData, 0);
    if (!order)
        return nullptr;
    loop.slots[slot] = {fd, events, 0};
    loop.slotsInUse++;
    if (slot == loop.slotCount)
        loop.slotCount++;
    if (loop.slotCount > loop.slotsTouched)
        loop.slotsTouched = loop.slotCount;
    loop.slotHint = slot;
    order->pollSlot = slot;
    listPushHead(loop.watchers, order);
    return order;
}

void releaseSlot(int slot) {
    clearSlot(slot);
    loop.slotsInUse--;
    if (slot < loop.slotHint) {
        loop.slotHint = slot;
        return;
    }
    while (loop.slotCount > 0 && loop.slots[loop.slotCount - 1].events == 0)
        loop.slotCount--;
}

// ---- The parts of a pass, in the order loopPass runs them ----

// Every-pass Orders. Freeing a cancelled one is where a posted stop text
// ends the pass (loopStop leaves such a marker); returns that text.
const char *runEveryPass() {
    for (Order *order = loop.everyPass; order;) {
        if (order->callback) {
            order->callback(order->userData);
            order = order->next;
            continue;
        }
        order = listDrop(loop.everyPass, order);
        if (loop.result)
            return loop.result;
    }
    return nullptr;
}

void dropCancelledWatchers() {
    for (Order *order = loop.watchers; order;)
        order = order->callback ? order->next : listDrop(loop.watchers, order);
}

// After a poll that reported activity. Orders added meanwhile sit at the
// head, behind the walk, and their slots carry no events of this poll.
void runWatchers() {
    for (Order *order = loop.watchers; order;) {
        if (!order->callback) {
            order = listDrop(loop.watchers, order);
            continue;
        }
        if (loop.slots[order->pollSlot].revents)
            order->callback(order->userData);
        order = order->next;
    }
}

// After a wait of `waited` ms without activity (or a failed poll). An idle
// Order that cancelled itself is freed at once.
void runIdles(uint64_t waited) {
    for (Order *order = loop.idles; order;) {
        if (!order->callback) {
            order = listDrop(loop.idles, order);
            continue;
        }
        if (order->time <= waited) {
            order->callback(order->userData);
            if (!order->callback) {
                order = listDrop(loop.idles, order);
                continue;
            }
        }
        order = order->next;
    }
    dropCancelledWatchers();
}

// Fires the timers whose deadline the charged time has reached. A fired
// timer is cancelled before its callback runs, so the callback may cancel it
// again harmlessly; the record stays until the next pass.
void runTimers() {
    while (loop.heapCount && loop.heap[0]->time <= loop.charged) {
        Order *order = loop.heap[0];
        OrderCallback *callback = order->callback;
        void *userData = order->userData;
        retireTimer(order);
        order->callback = nullptr;
        callback(userData);
    }
}

// The oldest turn that is not cancelled, once those before it are freed.
Order *oldestTurn() {
    while (loop.turns && !loop.turns->callback)
        listDrop(loop.turns, loop.turns);
    return loop.turns;
}

// One turn a pass: between two of them the poll finds whoever has input.
// The fired turn waits on the done list, so that a callback later in the
// pass may still cancel it.
void runTurn() {
    Order *order = loop.dueTurn;
    loop.dueTurn = nullptr;
    if (!order)
        return;
    listUnlink(loop.turns, order);
    listPushHead(loop.done, order);
    OrderCallback *callback = order->callback;
    if (!callback)
        return;
    order->callback = nullptr;
    order->time = 0;
    callback(order->userData);
}

// The time charged to this pass; 0 when the clock did not move.
uint64_t accountTime() {
    int64_t now = loopClock();
    uint64_t elapsed = static_cast<uint64_t>(now) - static_cast<uint64_t>(loop.clock);
    if (elapsed == 0)
        return 0;
    loop.clock = now;
    uint64_t cap = nearestTime() + clockJumpAllowance;
    return elapsed < cap ? elapsed : cap;
}

} // namespace

void loopInit() {
    loop.result = nullptr;
    loop.enteringNearest = loopMaxWaitMs;
    loop.clock = loopClock();
    sizeSlots();
    // Slots never used are all zero: free, and beyond slotCount never polled.
    for (int slot = 0; slot < loop.slotsTouched; slot++)
        clearSlot(slot);
    loop.slotCount = 0;
    loop.slotHint = 0;
    loop.slotsInUse = 0;
    loopLimitWatchers(loop.testLimit);
}

int loopFreeWatchers() {
    return loop.slotsInUse < loop.slotLimit ? loop.slotLimit - loop.slotsInUse : 0;
}

int loopWatcherSlots() {
    return loop.slotLimit;
}

void loopLimitWatchers(int n) {
    loop.testLimit = n > 0 ? n : 0;
    loop.slotLimit = n > 0 && n < loop.slotCapacity ? n : loop.slotCapacity;
}

Order *loopAddEveryPass(OrderCallback *callback, void *userData) {
    Order *order = newOrder(callback, userData, UINT64_MAX);
    if (order)
        listPushHead(loop.everyPass, order);
    return order;
}

Order *loopAddEveryPassLast(OrderCallback *callback, void *userData) {
    Order *order = newOrder(callback, userData, UINT64_MAX);
    if (order)
        listAppend(loop.everyPass, order);
    return order;
}

Order *loopAddReadWatcher(int fd, OrderCallback *callback, void *userData) {
    return addWatcher(fd, POLLIN, callback, userData);
}

Order *loopAddWriteWatcher(int fd, OrderCallback *callback, void *userData) {
    return addWatcher(fd, POLLOUT, callback, userData);
}

Order *loopAddHangUpWatcher(int fd, OrderCallback *callback, void *userData) {
    return addWatcher(fd, POLLRDHUP, callback, userData);
}

Order *loopAddTimer(uint64_t ms, OrderCallback *callback, void *userData) {
    if (!heapReserve())
        return nullptr;
    Order *order = newOrder(callback, userData, ms);
    if (!order)
        return nullptr;
    order->serial = loop.serial++;
    if (loop.counting) {
        order->timerSlot = timerEntering;
        listAppend(loop.entering, order);
        loop.enteringCount++;
        if (ms < loop.enteringNearest)
            loop.enteringNearest = ms;
        return order;
    }
    order->time = loop.charged + ms;
    heapPush(order);
    return order;
}

Order *loopAddTurn(OrderCallback *callback, void *userData) {
    Order *order = newOrder(callback, userData, UINT64_MAX);
    if (order)
        listAppend(loop.turns, order);
    return order;
}

size_t loopTimerCount() {
    return loop.heapCount + loop.enteringCount;
}

Order *loopAddIdle(uint64_t ms, OrderCallback *callback, void *userData) {
    Order *order = newOrder(callback, userData, ms);
    if (!order)
        return nullptr;
    Order *later = loop.idles;
    while (later && later->time <= ms)
        later = later->next;
    if (later)
        listInsertBefore(loop.idles, later, order);
    else
        listAppend(loop.idles, order);
    return order;
}

bool loopHasReadWatcher(int fd) {
    for (int slot = 0; slot < loop.slotCount; slot++)
        if (loop.slots[slot].fd == fd && (loop.slots[slot].events & POLLIN))
            return true;
    return false;
}

void loopCancel(Order *order) {
    // A second cancel must not clear a slot that a new watcher has taken since.
    if (!order || !order->callback)
        return;
    order->callback = nullptr;
    if (order->pollSlot >= 0) {
        releaseSlot(order->pollSlot);
        return;
    }
    if (order->timerSlot != -1) {
        retireTimer(order);
        return;
    }
    order->time = 0;
}

void loopStop(const char *result) {
    loop.result = result;
    loopCancel(loopAddEveryPass(loopNoop, nullptr));
}

const char *loopPass(uint64_t wait) {
    // Timers that fired or were cancelled in an earlier pass.
    listFree(loop.done);
    loop.passClockRead = false;
    loop.inPass = true;
    if (const char *result = runEveryPass()) {
        loop.inPass = false;
        return result;
    }
    uint64_t nearest = nearestTime();
    uint64_t waited = wait < nearest ? wait : nearest;
    // A turn added from here on is for a later pass.
    loop.dueTurn = oldestTurn();
    if (loop.dueTurn)
        waited = 0;
    loop.counting = true;
    int ready = poll(loop.slots, loop.slotCount, static_cast<int>(waited));
    loop.passClockRead = false;
    if (ready > 0)
        runWatchers();
    else
        runIdles(waited);
    runTurn();
    if (uint64_t elapsed = accountTime()) {
        loop.charged += elapsed;
        runTimers();
    }
    loop.counting = false;
    admitEnteringTimers();
    loop.inPass = false;
    return nullptr;
}

const char *loopRun() {
    loop.result = nullptr;
    const char *result;
    while (!(result = loopPass(loopMaxWaitMs))) {
    }
    return result;
}

const char *loopRunFor(uint64_t ms) {
    int64_t end = loop.clock + static_cast<int64_t>(ms);
    while (loop.clock < end)
        if (const char *result = loopPass(static_cast<uint64_t>(end - loop.clock)))
            return result;
    return nullptr;
}

uint64_t loopOrderTime(const Order *order) {
    if (order->timerSlot < 0)
        return order->time;
    return order->time > loop.charged ? order->time - loop.charged : 0;
}

void loopFreeAll() {
    listFree(loop.everyPass);
    listFree(loop.watchers);
    listFree(loop.idles);
    for (size_t slot = 0; slot < loop.heapCount; slot++)
        free(loop.heap[slot]);
    loop.heapCount = 0;
    free(loop.heap);
    loop.heap = nullptr;
    loop.heapCapacity = 0;
    listFree(loop.entering);
    loop.enteringCount = 0;
    loop.enteringNearest = loopMaxWaitMs;
    listFree(loop.done);
    listFree(loop.turns);
    loop.dueTurn = nullptr;
    for (int slot = 0; slot < loop.slotCount; slot++)
        clearSlot(slot);
    loop.slotCount = 0;
    loop.slotHint = 0;
    loop.slotsInUse = 0;
}

int loopNoop(void *) {
    return 0;
}

int loopFreeData(void *pointer) {
    free(pointer);
    return 0;
}

int64_t loopNowMs() {
    return loopClock();
}

int64_t loopPassMs() {
    if (!loop.inPass)
        return loopClock();
    if (!loop.passClockRead) {
        loop.passClock = loopClock();
        loop.passClockRead = true;
    }
    return loop.passClock;
}

void loopSetClock(int64_t (*clock)()) {
    loopClock = clock ? clock : timeNowMs;
}
