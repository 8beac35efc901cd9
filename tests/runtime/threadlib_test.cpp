#include "runtime/threadlib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using std::chrono::milliseconds;
using Values = std::vector<intptr_t>;

// How long a test waits for what it expects: long enough for any load on
// the machine, so that only a fault runs out of it.
constexpr std::chrono::seconds patience(60);

// Polls until done() holds; false once the patience is spent.
bool waitFor(const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// Runs body on a thread of its own; false when it has not ended within the
// patience (the thread is then left behind, so a hang fails instead of
// blocking the whole test program).
bool endsInTime(std::function<void()> body)
{
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    std::thread([body, ended] {
        body();
        ended->set_value();
    }).detach();
    return done.wait_for(patience) == std::future_status::ready;
}

// Jobs wait at a gate until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;

    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex);
        waiting++;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool reached(int jobs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, patience, [&] { return waiting >= jobs; });
    }
};

uint32_t workerCount(ThreadPool *pool)
{
    pthread_mutex_lock(&pool->countsMutex);
    uint32_t count = pool->workerCount;
    pthread_mutex_unlock(&pool->countsMutex);
    return count;
}

uint32_t limitOf(ThreadPool *pool)
{
    pthread_mutex_lock(&pool->countsMutex);
    uint32_t limit = pool->limit;
    pthread_mutex_unlock(&pool->countsMutex);
    return limit;
}

// A pool with n workers running and idle.
ThreadPool *startedPool(uint32_t n)
{
    ThreadPool *pool = nullptr;
    EXPECT_EQ(nullptr, thrPoolCreate(n, 0, &pool));
    if (pool) {
        EXPECT_TRUE(
            waitFor([&] { return workerCount(pool) == n && thrPoolBusyWorkers(pool) == 0; }));
    }
    return pool;
}

// The results of a batch, which is freed.
Values takeAll(PoolResults *batch)
{
    Values values;
    if (!batch)
        return values;
    for (uint32_t i = 0; i < batch->count; i++)
        values.push_back((intptr_t)batch->results[i]);
    thrResultsFree(batch);
    return values;
}

void passGateAndPost(void *userData, PoolJob *job)
{
    ((Gate *)userData)->pass();
    thrJobPostResult(job, (void *)(intptr_t)(job->sequence + 100), nullptr);
}

// ---- Back-pressure limit ----

TEST(ThreadPoolLimit, FactorTimesWorkersNeverBelowOne)
{
    struct Case {
        uint32_t workers;
        const char *factor;
        uint32_t limit;
    };
    const Case cases[] = {
        {3, "2.5", 7},       {3, nullptr, 3}, {4, nullptr, 4}, {0, nullptr, 1},
        {3, "-1", 3},        {3, "abc", 3},   {3, "", 3},      {3, "nan", 3},
        {3, "inf", 3},       {3, "0", 1},     {5, "0.1", 1},   {2, "1e30", UINT32_MAX},
        {4, "1.5 extra", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.factor ? c.factor : "unset");
        EXPECT_EQ(c.limit, thrLimitFor(c.workers, thrFactorOf(c.factor)));
    }
}

TEST(ThreadPoolLimit, PoolReadsQVTthreadFactor)
{
    setenv("QVTthreadFactor", "2.5", 1);
    ThreadPool *pool = startedPool(3);
    unsetenv("QVTthreadFactor");
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(7u, limitOf(pool));
    thrPoolFree(pool);
}

// ---- Tasks: priority, inline or workers ----

struct Recorder {
    std::mutex mutex;
    std::vector<std::string> order;
    void add(const char *name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(name);
    }
};
Recorder recorder;

void recordTaskName(void *, PoolJob *job)
{
    recorder.add(job->task->name);
    thrJobPostResult(job, nullptr, nullptr);
}

TEST(ThreadPoolTask, FlagsChooseThePriorityAndQueue3IsServedFirst)
{
    struct Case {
        uint32_t flags;
        int priority;
    };
    const Case cases[] = {{0x3, 1}, {0xC, 2}, {0x0, 0}, {0x1, 0}, {0x8, 3},
                          {0x4, 2}, {0xA, 1}, {0x5, 0}, {0x70, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        PoolTask *task = nullptr;
        ASSERT_EQ(nullptr, thrTaskCreate(nullptr, "flags", c.flags, &task));
        EXPECT_EQ(c.priority, task->priority);
        EXPECT_EQ((c.flags & 0x20) != 0, task->inOrder);
        EXPECT_EQ((c.flags & 0x40) != 0, task->hasResultLock);
        thrResultsFree(thrTaskFinish(task));
    }

    // One worker, held at a gate, while jobs of three priorities queue up.
    ThreadPool *pool = startedPool(1);
    ASSERT_NE(nullptr, pool);
    Gate gate;
    PoolTask *blocker, *low, *middle, *high;
    ASSERT_EQ(nullptr, thrTaskCreate(pool, "blocker", 0x10, &blocker));
    ASSERT_EQ(nullptr, thrTaskCreate(pool, "low", 0x10 | 0x1, &low));
    ASSERT_EQ(nullptr, thrTaskCreate(pool, "middle", 0x10 | 0xC, &middle));
    ASSERT_EQ(nullptr, thrTaskCreate(pool, "high", 0x10 | 0x8, &high));
    ASSERT_EQ(nullptr, thrTaskSubmit(blocker, passGateAndPost, &gate));
    ASSERT_TRUE(gate.reached(1));
    recorder.order.clear();
    for (PoolTask *task : {low, middle, high, low, high, middle})
        ASSERT_EQ(nullptr, thrTaskSubmit(task, recordTaskName, nullptr));
    EXPECT_EQ(6u, thrPoolQueuedJobs(pool));
    gate.release();
    for (PoolTask *task : {blocker, low, middle, high})
        thrResultsFree(thrTaskFinish(task));
    EXPECT_EQ(std::vector<std::string>({"high", "high", "middle", "middle", "low", "low"}),
              recorder.order);
    thrPoolFree(pool);
}

struct RanOn {
    std::atomic<bool> ran{false};
    pthread_t thread;
};

void noteThread(void *userData, PoolJob *job)
{
    RanOn *ranOn = (RanOn *)userData;
    ranOn->thread = pthread_self();
    ranOn->ran = true;
    thrJobPostResult(job, nullptr, nullptr);
}

TEST(ThreadPoolTask, InlineUnlessOnWorkersOfAPoolWithThreads)
{
    struct Case {
        const char *name;
        int poolTarget; // -1: no pool
        uint32_t flags;
        bool inlined;
    };
    const Case cases[] = {
        {"no pool yet", -1, 0x10, true},
        {"pool with target 0", 0, 0x10, true},
        {"without flag 0x10", 2, 0x02, true},
        {"on workers", 2, 0x10, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ThreadPool *pool = nullptr;
        if (c.poolTarget >= 0) {
            ASSERT_EQ(nullptr, thrPoolCreate(c.poolTarget, 0, &pool));
        }
        PoolTask *task = nullptr;
        ASSERT_EQ(nullptr, thrTaskCreate(pool, c.name, c.flags, &task));
        EXPECT_EQ(!c.inlined, task->onWorkers);
        RanOn ranOn;
        ASSERT_EQ(nullptr, thrTaskSubmit(task, noteThread, &ranOn));
        if (c.inlined) {
            ASSERT_TRUE(ranOn.ran); // before thrTaskSubmit returned
            EXPECT_EQ(0u, thrTaskPending(task));
        }
        thrResultsFree(thrTaskFinish(task));
        EXPECT_TRUE(ranOn.ran);
        EXPECT_EQ(c.inlined, pthread_equal(pthread_self(), ranOn.thread) != 0);
        thrPoolFree(pool);
    }
}

// ---- Ordered results ----

struct Staged {
    Gate gates[3];
    std::mutex mutex;
    std::condition_variable changed;
    int states[3] = {-1, -1, -1};
};
struct StagedJob {
    Staged *staged;
    int index;
};

void postWhenReleased(void *userData, PoolJob *job)
{
    StagedJob *own = (StagedJob *)userData;
    own->staged->gates[own->index].pass();
    int state = -1;
    EXPECT_EQ(nullptr, thrJobPostResult(job, (void *)(intptr_t)(100 + own->index), &state));
    std::lock_guard<std::mutex> lock(own->staged->mutex);
    own->staged->states[own->index] = state;
    own->staged->changed.notify_all();
}

TEST(ThreadPoolResults, JobsFinishing201ComeOutBySubmission)
{
    struct Step {
        int finishing;
        int state;
        Values taken;
    };
    struct Case {
        const char *name;
        uint32_t flags;
        Step steps[3];
    };
    const Case cases[] = {
        {"in order", 0x30, {{2, 0, {}}, {0, 1, {100}}, {1, 2, {101, 102}}}},
        {"as posted", 0x10, {{2, 1, {102}}, {0, 1, {100}}, {1, 2, {101}}}},
    };
    ThreadPool *pool = startedPool(3);
    ASSERT_NE(nullptr, pool);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Staged staged;
        StagedJob jobs[3] = {{&staged, 0}, {&staged, 1}, {&staged, 2}};
        PoolTask *task = nullptr;
        ASSERT_EQ(nullptr, thrTaskCreate(pool, c.name, c.flags, &task));
        for (StagedJob &job : jobs)
            ASSERT_EQ(nullptr, thrTaskSubmit(task, postWhenReleased, &job));
        for (const Step &step : c.steps) {
            SCOPED_TRACE(step.finishing);
            staged.gates[step.finishing].release();
            std::unique_lock<std::mutex> lock(staged.mutex);
            ASSERT_TRUE(staged.changed.wait_for(lock, patience, [&] {
                return staged.states[step.finishing] >= 0;
            }));
            EXPECT_EQ(step.state, staged.states[step.finishing]);
            lock.unlock();
            EXPECT_EQ(step.taken, takeAll(thrTaskTakeResults(task)));
        }
        EXPECT_EQ(Values{}, takeAll(thrTaskFinish(task)));
    }
    thrPoolFree(pool);
}

void postUnlessFirst(void *, PoolJob *job)
{
    if (job->sequence != 0)
        thrJobPostResult(job, (void *)(intptr_t)(100 + job->sequence), nullptr);
}

TEST(ThreadPoolResults, FinishHandsBackResultsBehindAMissingOne)
{
    PoolTask *task = nullptr;
    ASSERT_EQ(nullptr, thrTaskCreate(nullptr, "gap", 0x20, &task));
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(nullptr, thrTaskSubmit(task, postUnlessFirst, nullptr));
    EXPECT_EQ(2u, thrTaskReadyCount(task));
    EXPECT_EQ(nullptr, thrTaskTakeResults(task)); // 1 and 2 wait for 0
    PoolResults *rest = thrTaskFinish(task);
    ASSERT_NE(nullptr, rest);
    EXPECT_EQ(nullptr, rest->task); // freeing it releases no lock
    EXPECT_EQ(Values({101, 102}), takeAll(rest));
}

void postSequence(void *, PoolJob *job)
{
    thrJobPostResult(job, (void *)(intptr_t)job->sequence, nullptr);
}

TEST(ThreadPoolResults, BusyPastTheLimitOfPendingJobsOrWaitingResults)
{
    ThreadPool *pool = startedPool(4);
    ASSERT_NE(nullptr, pool);
    ASSERT_EQ(4u, limitOf(pool));
    Gate gate;
    PoolTask *task = nullptr;
    ASSERT_EQ(nullptr, thrTaskCreate(pool, "busy", 0x10, &task));
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(nullptr, thrTaskSubmit(task, passGateAndPost, &gate));
    EXPECT_EQ(4u, thrTaskPending(task));
    EXPECT_FALSE(thrTaskBusy(task));
    ASSERT_EQ(nullptr, thrTaskSubmit(task, passGateAndPost, &gate));
    EXPECT_TRUE(thrTaskBusy(task));
    gate.release();
    ASSERT_TRUE(waitFor([&] { return thrTaskPending(task) == 0; }));
    EXPECT_EQ(5u, takeAll(thrTaskFinish(task)).size());
    thrPoolFree(pool);

    // Without a pool the limit is 1: a second waiting result makes it busy.
    ASSERT_EQ(nullptr, thrTaskCreate(nullptr, "results", 0x20, &task));
    ASSERT_EQ(nullptr, thrTaskSubmit(task, postSequence, nullptr));
    EXPECT_FALSE(thrTaskBusy(task));
    ASSERT_EQ(nullptr, thrTaskSubmit(task, postSequence, nullptr));
    EXPECT_TRUE(thrTaskBusy(task));
    EXPECT_EQ(Values({0, 1}), takeAll(thrTaskTakeResults(task)));
    EXPECT_FALSE(thrTaskBusy(task));
    thrResultsFree(thrTaskFinish(task));
}

// ---- The result lock ----

struct TryOutcome {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    PoolResults *batch = nullptr;
    const char *message = "not called";
    double seconds = 0;
};

void postThenTry(void *userData, PoolJob *job)
{
    TryOutcome *outcome = (TryOutcome *)userData;
    thrJobPostResult(job, (void *)(intptr_t)(100 + job->sequence), nullptr);
    auto start = std::chrono::steady_clock::now();
    const char *message = "not set";
    PoolResults *batch = thrJobTryResults(job, &message);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::lock_guard<std::mutex> lock(outcome->mutex);
    outcome->batch = batch;
    outcome->message = message;
    outcome->seconds = took.count();
    outcome->done = true;
    outcome->changed.notify_all();
}

void takeNothing(void *userData, PoolJob *job)
{
    PoolResults *batch = thrJobTakeResults(job); // nothing ready: count 0
    *(uint32_t *)userData = batch ? batch->count : 99;
    thrResultsFree(batch);
}

bool waitDone(TryOutcome &outcome)
{
    std::unique_lock<std::mutex> lock(outcome.mutex);
    return outcome.changed.wait_for(lock, patience, [&] { return outcome.done; });
}

TEST(ThreadPoolResults, TryResultsDoesNotWaitForAHeldResultLock)
{
    ThreadPool *pool = startedPool(2);
    ASSERT_NE(nullptr, pool);
    PoolTask *task = nullptr;
    ASSERT_EQ(nullptr, thrTaskCreate(pool, "locked", 0x70, &task));
    ASSERT_EQ(nullptr, thrTaskSubmit(task, postSequence, nullptr));
    ASSERT_TRUE(waitFor([&] { return thrTaskPending(task) == 0; }));
    PoolResults *held = thrTaskTakeResults(task); // keeps the result lock
    ASSERT_NE(nullptr, held);

    TryOutcome blocked;
    ASSERT_EQ(nullptr, thrTaskSubmit(task, postThenTry, &blocked));
    bool ended = waitDone(blocked);
    EXPECT_EQ(Values({0}), takeAll(held)); // releases the lock in any case
    ASSERT_TRUE(ended || waitDone(blocked));
    EXPECT_TRUE(ended) << "thrJobTryResults waited for the lock";
    EXPECT_EQ(nullptr, blocked.batch);
    EXPECT_EQ(nullptr, blocked.message);
    EXPECT_LT(blocked.seconds, 1.0);

    // The lock was not kept: the next try takes both waiting results.
    TryOutcome open;
    ASSERT_EQ(nullptr, thrTaskSubmit(task, postThenTry, &open));
    ASSERT_TRUE(waitDone(open));
    EXPECT_EQ(nullptr, open.message);
    EXPECT_EQ(Values({101, 102}), takeAll(open.batch));

    uint32_t count = 42;
    ASSERT_EQ(nullptr, thrTaskSubmit(task, takeNothing, &count));
    thrResultsFree(thrTaskFinish(task));
    EXPECT_EQ(0u, count);
    thrPoolFree(pool);
}

// ---- Workers and the target ----

TEST(ThreadPoolWorkers, LoweringTheTargetStopsOnlyIdleWorkers)
{
    ASSERT_EQ(nullptr, thrPool);
    ASSERT_EQ(nullptr, thrPoolSetThreads(4));
    ThreadPool *pool = thrPool;
    ASSERT_NE(nullptr, pool);
    ASSERT_TRUE(waitFor([&] { return workerCount(pool) == 4 && thrPoolBusyWorkers(pool) == 0; }));

    Gate gate;
    PoolTask *task = nullptr;
    ASSERT_EQ(nullptr, thrTaskCreate(pool, "held", 0x10, &task));
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(nullptr, thrTaskSubmit(task, passGateAndPost, &gate));
    ASSERT_TRUE(gate.reached(2));
    ASSERT_TRUE(waitFor([&] { return thrPoolBusyWorkers(pool) == 2; }));

    ASSERT_EQ(nullptr, thrPoolSetThreads(1));
    EXPECT_EQ(1u, thrPoolThreadCount(pool));
    EXPECT_TRUE(waitFor([&] { return workerCount(pool) == 2; }));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(2u, workerCount(pool)); // the busy ones stay
    EXPECT_EQ(2u, thrPoolBusyWorkers(pool));

    gate.release();
    EXPECT_TRUE(waitFor([&] { return workerCount(pool) == 1; }));
    EXPECT_EQ(2u, takeAll(thrTaskFinish(task)).size());

    ASSERT_EQ(nullptr, thrPoolSetThreads(3)); // and back up
    EXPECT_TRUE(waitFor([&] { return workerCount(pool) == 3; }));
    thrPoolFree(pool);
    EXPECT_EQ(nullptr, thrPool);
}

struct Names {
    std::string name;
    uint32_t index;
    ThreadPool *pool;
};

void noteNames(void *userData, PoolJob *job)
{
    Names *names = (Names *)userData;
    // While the manager holds the worker list the name falls back to
    // "worker thread #<id>"; the position shows once the list is free.
    names->name = thrThreadName();
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (names->name.rfind("worker thread #", 0) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
        names->name = thrThreadName();
    }
    names->index = thrThreadIndex();
    names->pool = thrPoolOfThread(pthread_self());
    thrJobPostResult(job, nullptr, nullptr);
}

Names foreignThreadNames()
{
    Names names;
    std::thread([&] {
        names.name = thrThreadName();
        names.index = thrThreadIndex();
        names.pool = thrPoolOfThread(pthread_self());
    }).join();
    return names;
}

TEST(ThreadPoolWorkers, ThreadNamesAndIndexes)
{
    std::string tid = std::to_string(gettid());
    EXPECT_EQ("main thread", std::string(thrThreadName()));
    EXPECT_EQ((uint32_t)gettid(), thrThreadIndex());

    ThreadPool *pool = startedPool(1);
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ("main thread", std::string(thrThreadName()));
    EXPECT_EQ(1u, thrThreadIndex());
    EXPECT_EQ(pool, thrPoolOfThread(pthread_self()));
    EXPECT_EQ(pool, thrPoolOfThread(pool->manager));

    PoolTask *task = nullptr;
    ASSERT_EQ(nullptr, thrTaskCreate(pool, "names", 0x10, &task));
    Names first, second;
    ASSERT_EQ(nullptr, thrTaskSubmit(task, noteNames, &first));
    ASSERT_EQ(nullptr, thrTaskSubmit(task, noteNames, &second));
    thrResultsFree(thrTaskFinish(task));
    EXPECT_EQ("sub task #0 of 'names' (thread #1)", first.name);
    EXPECT_EQ("sub task #1 of 'names' (thread #1)", second.name);
    EXPECT_EQ(3u, first.index);
    EXPECT_EQ(pool, first.pool);

    Names foreign = foreignThreadNames();
    EXPECT_EQ("thread #" + std::to_string(foreign.index), foreign.name);
    EXPECT_GT(foreign.index, 3u);
    EXPECT_EQ(nullptr, foreign.pool);

    ThreadPool *secondPool = startedPool(1);
    ASSERT_NE(nullptr, secondPool);
    EXPECT_EQ("parent thread #" + tid, std::string(thrThreadName()));
    thrPoolFree(secondPool);
    thrPoolFree(pool);
    EXPECT_EQ("main thread", std::string(foreignThreadNames().name));
}

// ---- Many jobs, follow-up jobs ----

std::vector<int> jobMicroseconds;

void sleepAndPost(void *userData, PoolJob *job)
{
    intptr_t index = (intptr_t)userData;
    usleep(jobMicroseconds[index]);
    thrJobPostResult(job, userData, nullptr);
}

TEST(ThreadPoolResults, TenThousandJobsOfRandomLengthComeBackInOrder)
{
    const int jobs = 10000;
    std::mt19937 random(20);
    jobMicroseconds.resize(jobs);
    for (int &microseconds : jobMicroseconds)
        microseconds = random() % 300;

    ThreadPool *pool = startedPool(8);
    ASSERT_NE(nullptr, pool);
    PoolTask *task = nullptr;
    ASSERT_EQ(nullptr, thrTaskCreate(pool, "many", 0x32, &task));
    Values taken;
    auto collect = [&] {
        while (PoolResults *batch = thrTaskTakeResults(task))
            for (intptr_t value : takeAll(batch))
                taken.push_back(value);
    };
    uint32_t mostPending = 0;
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (intptr_t i = 0; i < jobs; i++) {
        while (thrTaskBusy(task)) {
            collect();
            thrTaskWaitReady(task);
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stuck at job " << i;
        }
        ASSERT_EQ(nullptr, thrTaskSubmit(task, sleepAndPost, (void *)i));
        mostPending = std::max(mostPending, thrTaskPending(task));
    }
    collect();
    for (intptr_t value : takeAll(thrTaskFinish(task)))
        taken.push_back(value);
    thrPoolFree(pool);

    ASSERT_EQ((size_t)jobs, taken.size());
    for (intptr_t i = 0; i < jobs; i++)
        ASSERT_EQ(i, taken[i]);
    EXPECT_LE(mostPending, 9u); // the limit (8) and the job just submitted
}

void submitFollowUp(void *, PoolJob *job)
{
    if (job->sequence < 5) {
        EXPECT_EQ(nullptr, thrJobSubmit(job, submitFollowUp, nullptr));
    }
    std::this_thread::sleep_for(milliseconds(2));
    thrJobPostResult(job, (void *)(intptr_t)job->sequence, nullptr);
}

TEST(ThreadPoolResults, FollowUpJobsAreWaitedForAndOrdered)
{
    ThreadPool *pool = startedPool(2);
    ASSERT_NE(nullptr, pool);
    PoolTask *task = nullptr;
    ASSERT_EQ(nullptr, thrTaskCreate(pool, "chain", 0x30, &task));
    ASSERT_EQ(nullptr, thrTaskSubmit(task, submitFollowUp, nullptr));
    EXPECT_EQ(Values({0, 1, 2, 3, 4, 5}), takeAll(thrTaskFinish(task)));
    thrPoolFree(pool);
}

// ---- Ends: cancel and free ----

TEST(ThreadPoolEnd, CancelDropsQueuedJobsAndEnds)
{
    ThreadPool *pool = startedPool(1);
    ASSERT_NE(nullptr, pool);
    Gate gate;
    PoolTask *task = nullptr, *other = nullptr;
    ASSERT_EQ(nullptr, thrTaskCreate(pool, "cancelled", 0x30, &task));
    ASSERT_EQ(nullptr, thrTaskCreate(pool, "other", 0x10, &other));
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(nullptr, thrTaskSubmit(task, passGateAndPost, &gate));
    ASSERT_EQ(nullptr, thrTaskSubmit(other, postSequence, nullptr));
    ASSERT_TRUE(gate.reached(1)); // job 0 runs, 49 wait behind it

    PoolResults *rest = nullptr;
    std::atomic<bool> cancelled{false};
    ASSERT_TRUE(endsInTime([&] {
        std::thread releaser([&] {
            waitFor([&] { return thrPoolQueuedJobs(pool) <= 1; });
            gate.release();
        });
        rest = thrTaskCancel(task);
        cancelled = true;
        releaser.join();
    }));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(Values({100}), takeAll(rest));               // only the job that was running
    EXPECT_EQ(Values({0}), takeAll(thrTaskFinish(other))); // other tasks' jobs stay
    thrPoolFree(pool);
}

TEST(ThreadPoolEnd, FreeEndsWithJobsRunningAndQueued)
{
    ThreadPool *pool = startedPool(2);
    ASSERT_NE(nullptr, pool);
    Gate gate;
    PoolTask *task = nullptr;
    ASSERT_EQ(nullptr, thrTaskCreate(pool, "abandoned", 0x30, &task));
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(nullptr, thrTaskSubmit(task, passGateAndPost, &gate));
    ASSERT_TRUE(gate.reached(2));
    ASSERT_TRUE(endsInTime([&] {
        // Opened only once the free has begun, however late it is
        // scheduled: jobs let go earlier would rightly take queued ones.
        std::thread releaser([&] {
            waitFor([&] {
                pthread_mutex_lock(&pool->stateMutex);
                bool stopping = pool->state == thrPoolStopping;
                pthread_mutex_unlock(&pool->stateMutex);
                return stopping;
            });
            gate.release();
        });
        thrPoolFree(pool);
        releaser.join();
    }));
    // The running jobs finished, the queued ones were dropped, and the task
    // can still be finished.
    EXPECT_EQ(0u, thrTaskPending(task));
    EXPECT_EQ(Values({100, 101}), takeAll(thrTaskFinish(task)));
}

std::atomic<uint32_t> indexSum;

void askThreadIndex(void *, PoolJob *job)
{
    usleep(200);
    indexSum += thrThreadIndex();
    thrJobPostResult(job, nullptr, nullptr);
}

TEST(ThreadPoolEnd, FreeRightAfterSubmittingEndsEveryTime)
{
    // Workers still in a job when the manager stops them, which then look up
    // their index or run out of jobs, must never hold the stop up.
    ASSERT_TRUE(endsInTime([] {
        for (int round = 0; round < 30; round++) {
            ThreadPool *pool = startedPool(4);
            ASSERT_NE(nullptr, pool);
            PoolTask *task = nullptr;
            ASSERT_EQ(nullptr, thrTaskCreate(pool, "short", 0x10, &task));
            for (int i = 0; i < 50; i++)
                ASSERT_EQ(nullptr, thrTaskSubmit(task, askThreadIndex, nullptr));
            thrPoolFree(pool);
            thrResultsFree(thrTaskFinish(task));
        }
    }));
}

TEST(ThreadPoolEnd, RecursiveMutex)
{
    pthread_mutex_t mutex;
    ASSERT_EQ(nullptr, thrInitRecursiveMutex(&mutex));
    ASSERT_EQ(0, pthread_mutex_lock(&mutex));
    EXPECT_EQ(0, pthread_mutex_trylock(&mutex));
    pthread_mutex_unlock(&mutex);
    pthread_mutex_unlock(&mutex);
    pthread_mutex_destroy(&mutex);
    EXPECT_EQ(0, thrPoolNoop());
}

} // namespace
