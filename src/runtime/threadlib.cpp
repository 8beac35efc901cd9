// The thread pool: its manager and workers, tasks and their ordered results.
//
// Lock order, outermost first; no path takes two of them the other way round:
//   pool-list mutex > a pool's worker list > a worker's wake mutex >
//       {queue mutexes, management mutex}
//   queue mutex > task-ready mutex > task counts mutex
//   result lock > task result list > task sequence mutex
// The pool's counts mutex and state mutex are innermost and taken alone or
// last. Nobody joins a thread while holding any mutex: a worker is unlinked
// under the worker list's mutex and joined after everything is released, so
// a worker on its way out (or a job asking for its thread's name) can always
// get the locks it needs, and stopping a pool always ends.
//
// No wake-up is lost: the manager and the workers wait on a predicate
// (managementSignalled, the worker's state) set under the mutex of the
// condition, and a job's end is broadcast under the task-ready mutex, which a
// finishing owner holds from reading the pending count to its wait.
#include "runtime/threadlib.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "runtime/links.h"
#include "runtime/memory.h"

ThreadPool *thrPool;

static ThreadPool *poolList; // ThreadPool::next
static pthread_mutex_t poolListMutex = PTHREAD_MUTEX_INITIALIZER;
// The PoolWorker record of the calling thread, for its thread name.
static thread_local PoolWorker *currentWorker;

namespace {

// Holds a mutex for the rest of the scope.
struct Hold {
    pthread_mutex_t *mutex;
    explicit Hold(pthread_mutex_t *m) : mutex(m) { pthread_mutex_lock(mutex); }
    ~Hold() { pthread_mutex_unlock(mutex); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
};

} // namespace

// ---- Back-pressure limit ----

double thrFactorOf(const char *text)
{
    if (!text)
        return 1;
    char *end;
    double factor = strtod(text, &end);
    if (end == text || !std::isfinite(factor) || factor < 0)
        return 1;
    return factor;
}

uint32_t thrLimitFor(uint32_t workerCount, double factor)
{
    double limit = std::trunc(workerCount * factor);
    if (!(limit >= 1))
        return 1;
    return limit >= (double)UINT32_MAX ? UINT32_MAX : (uint32_t)limit;
}

// ---- Pool records ----

// The mutexes and conditions of a pool, made in this order and undone in the
// reverse one; each failure has its own text.
static const int poolPrimitiveCount = 8;
static const char *const poolPrimitiveFailures[poolPrimitiveCount] = {
    "Could not create management state mutex: %s",
    "Could not create management condition: %s",
    "Could not create management signal mutex: %s",
    "Could not create task ready condition: %s",
    "Could not create task ready mutex: %s",
    "Could not initialize mutex attribs: %s",
    "Could not set mutex attribs: %s",
    "Could not create temp mutex list mutex: %s",
};

static int makePoolPrimitive(ThreadPool *pool, int step)
{
    switch (step) {
    case 0: return pthread_mutex_init(&pool->stateMutex, nullptr);
    case 1: return pthread_cond_init(&pool->managementCondition, nullptr);
    case 2: return pthread_mutex_init(&pool->managementMutex, nullptr);
    case 3: return pthread_cond_init(&pool->taskReadyCondition, nullptr);
    case 4: return pthread_mutex_init(&pool->taskReadyMutex, nullptr);
    case 5: return pthread_mutexattr_init(&pool->countsAttributes);
    case 6: return pthread_mutexattr_settype(&pool->countsAttributes, PTHREAD_MUTEX_RECURSIVE);
    default: return pthread_mutex_init(&pool->countsMutex, &pool->countsAttributes);
    }
}

// Frees what exists of a pool whose first `made` primitives were made; its
// manager and workers are gone.
static void destroyPool(ThreadPool *pool, int made)
{
    for (LockedList *queue : pool->queues)
        lockedListFree(queue);
    lockedListFree(pool->workers);
    if (made > 7)
        pthread_mutex_destroy(&pool->countsMutex);
    if (made > 5)
        pthread_mutexattr_destroy(&pool->countsAttributes);
    if (made > 4)
        pthread_mutex_destroy(&pool->taskReadyMutex);
    if (made > 3)
        pthread_cond_destroy(&pool->taskReadyCondition);
    if (made > 2)
        pthread_mutex_destroy(&pool->managementMutex);
    if (made > 1)
        pthread_cond_destroy(&pool->managementCondition);
    if (made > 0)
        pthread_mutex_destroy(&pool->stateMutex);
    free(pool);
}

static const char *createPoolLists(ThreadPool *pool)
{
    for (LockedList *&queue : pool->queues)
        if (!(queue = lockedListCreate()))
            return "Could not create task pool";
    pool->workers = lockedListCreate();
    return pool->workers ? nullptr : "Could not create thread pool";
}

static bool poolStopping(ThreadPool *pool)
{
    Hold hold(&pool->stateMutex);
    return pool->state == thrPoolStopping;
}

static void signalManager(ThreadPool *pool)
{
    Hold hold(&pool->managementMutex);
    pool->managementSignalled = true;
    pthread_cond_signal(&pool->managementCondition);
}

static void waitForManagementSignal(ThreadPool *pool)
{
    Hold hold(&pool->managementMutex);
    while (!pool->managementSignalled)
        pthread_cond_wait(&pool->managementCondition, &pool->managementMutex);
    pool->managementSignalled = false;
}

// ---- Jobs leaving a task ----

// Counts jobs of the task as ended (and, for dropped ones, as posted) and
// tells the owners waiting in thrTaskFinish or thrTaskWaitReady. The task may
// be freed as soon as its counts mutex is released: it is not touched after.
static void jobsEnded(PoolTask *task, ThreadPool *pool, uint32_t jobs, uint32_t unposted)
{
    {
        Hold counts(&task->countsMutex);
        task->pending -= jobs;
        task->unposted -= unposted;
    }
    Hold ready(&pool->taskReadyMutex);
    pthread_cond_broadcast(&pool->taskReadyCondition);
}

// Takes the queued jobs of the task (of every task for NULL) out of the
// queues; they never run and never post.
static void dropQueuedJobs(ThreadPool *pool, PoolTask *task)
{
    for (LockedList *queue : pool->queues) {
        Hold hold(&queue->mutex);
        for (uint32_t n = queue->count; n > 0; n--) {
            LockedListNode *node = lockedListPop(queue);
            PoolJob *job = (PoolJob *)node->payload;
            if (task && job->task != task) {
                lockedListAppend(node, queue);
                continue;
            }
            jobsEnded(job->task, pool, 1, 1);
            free(job);
            free(node);
        }
    }
}

// ---- Workers ----

static LockedListNode *takeJob(ThreadPool *pool)
{
    for (int priority = 3; priority >= 0; priority--) {
        LockedList *queue = pool->queues[priority];
        Hold hold(&queue->mutex);
        if (LockedListNode *node = lockedListPop(queue))
            return node;
    }
    return nullptr;
}

static void runJob(PoolWorker *worker, LockedListNode *node)
{
    PoolJob *job = (PoolJob *)node->payload;
    job->callback(job->userData, job);
    worker->running = nullptr;
    PoolTask *task = job->task;
    free(job);
    free(node);
    jobsEnded(task, worker->pool, 1, 0);
}

// Busy: runs jobs until the queues are empty, then turns idle and tells the
// manager, which sets it busy again when jobs wait. Stop ends it, after the
// job it is running. Once the pool is being freed it starts no queued job:
// the manager may be slow to tell it to stop, and those jobs are dropped.
static void *workerMain(void *argument)
{
    PoolWorker *worker = (PoolWorker *)argument;
    currentWorker = worker;
    pthread_mutex_lock(&worker->wakeMutex);
    while (worker->state != thrWorkerStop) {
        if (worker->state == thrWorkerIdle) {
            pthread_cond_wait(&worker->wakeCondition, &worker->wakeMutex);
            continue;
        }
        LockedListNode *node = poolStopping(worker->pool) ? nullptr : takeJob(worker->pool);
        if (node) {
            worker->running = node;
            pthread_mutex_unlock(&worker->wakeMutex);
            runJob(worker, node);
            pthread_mutex_lock(&worker->wakeMutex);
            continue;
        }
        worker->state = thrWorkerIdle;
        signalManager(worker->pool);
    }
    pthread_mutex_unlock(&worker->wakeMutex);
    return nullptr;
}

static void freeWorker(PoolWorker *worker)
{
    pthread_cond_destroy(&worker->wakeCondition);
    pthread_mutex_destroy(&worker->wakeMutex);
    free(worker);
}

static PoolWorker *newWorker(ThreadPool *pool)
{
    PoolWorker *worker = (PoolWorker *)memCalloc(1, sizeof *worker);
    if (!worker)
        return nullptr;
    if (pthread_cond_init(&worker->wakeCondition, nullptr) != 0) {
        free(worker);
        return nullptr;
    }
    if (pthread_mutex_init(&worker->wakeMutex, nullptr) != 0) {
        pthread_cond_destroy(&worker->wakeCondition);
        free(worker);
        return nullptr;
    }
    worker->pool = pool;
    worker->state = thrWorkerBusy;
    return worker;
}

static void countWorkers(ThreadPool *pool, int change)
{
    Hold hold(&pool->countsMutex);
    pool->workerCount += change;
    pool->limit = thrLimitFor(pool->workerCount, pool->factor);
}

// False when the worker could not be made; the manager tries again the next
// time it wakes.
static bool startWorker(ThreadPool *pool)
{
    PoolWorker *worker = newWorker(pool);
    LockedListNode *node = (LockedListNode *)memAlloc(sizeof *node);
    if (!worker || !node) {
        if (worker)
            freeWorker(worker);
        free(node);
        return false;
    }
    // Listed and counted before it can run a job, so that the job finds its
    // thread's name and a stop never counts it before it was counted.
    Hold hold(&pool->workers->mutex);
    if (pthread_create(&worker->thread, nullptr, workerMain, worker) != 0) {
        freeWorker(worker);
        free(node);
        return false;
    }
    node->payload = worker;
    lockedListAppend(node, pool->workers);
    countWorkers(pool, 1);
    return true;
}

static void finishStoppedWorker(ThreadPool *pool, PoolWorker *worker)
{
    pthread_join(worker->thread, nullptr);
    freeWorker(worker);
    countWorkers(pool, -1);
}

// Caller holds the worker list's mutex; the worker leaves after its job.
static void markStopped(PoolWorker *worker)
{
    Hold wake(&worker->wakeMutex);
    worker->state = thrWorkerStop;
    pthread_cond_signal(&worker->wakeCondition);
}

static bool isIdle(PoolWorker *worker)
{
    Hold wake(&worker->wakeMutex);
    return worker->state == thrWorkerIdle && worker->kind == 0;
}

// Unlinks the first idle worker and joins it with no mutex held.
static bool stopIdleWorker(ThreadPool *pool)
{
    PoolWorker *worker = nullptr;
    {
        Hold hold(&pool->workers->mutex);
        LockedListNode *node = pool->workers->head;
        while (node && !isIdle((PoolWorker *)node->payload))
            node = node->next;
        if (!node)
            return false;
        worker = (PoolWorker *)node->payload;
        markStopped(worker);
        lockedListUnlink(node, pool->workers);
        free(node);
    }
    finishStoppedWorker(pool, worker);
    return true;
}

// Every worker is told to stop before the first is joined, so that none of
// them starts another queued job meanwhile.
static void stopAllWorkers(ThreadPool *pool)
{
    LockedListNode *stopping = nullptr;
    LockedListNode **end = &stopping;
    {
        Hold hold(&pool->workers->mutex);
        while (LockedListNode *node = lockedListPop(pool->workers)) {
            markStopped((PoolWorker *)node->payload);
            *end = node;
            end = &node->next;
        }
    }
    while (LockedListNode *node = stopping) {
        stopping = node->next;
        finishStoppedWorker(pool, (PoolWorker *)node->payload);
        free(node);
    }
}

// ---- Manager ----

// -1 below target, 1 above, 0 at target.
static int compareWithTarget(ThreadPool *pool)
{
    Hold hold(&pool->countsMutex);
    if (pool->workerCount == pool->targetCount)
        return 0;
    return pool->workerCount < pool->targetCount ? -1 : 1;
}

static void adjustWorkers(ThreadPool *pool)
{
    while (compareWithTarget(pool) < 0 && startWorker(pool)) {
    }
    while (compareWithTarget(pool) > 0 && stopIdleWorker(pool)) {
    }
}

// At most one idle worker per queued job; busy workers take queued jobs on
// their own before they turn idle.
static void wakeIdleWorkers(ThreadPool *pool)
{
    Hold hold(&pool->workers->mutex);
    uint32_t queued = thrPoolQueuedJobs(pool);
    for (LockedListNode *node = pool->workers->head; node && queued; node = node->next) {
        PoolWorker *worker = (PoolWorker *)node->payload;
        Hold wake(&worker->wakeMutex);
        if (worker->state != thrWorkerIdle)
            continue;
        worker->state = thrWorkerBusy;
        pthread_cond_signal(&worker->wakeCondition);
        queued--;
    }
}

static void *managerMain(void *argument)
{
    ThreadPool *pool = (ThreadPool *)argument;
    while (!poolStopping(pool)) {
        adjustWorkers(pool);
        wakeIdleWorkers(pool);
        waitForManagementSignal(pool);
    }
    {
        Hold hold(&pool->countsMutex);
        pool->targetCount = 0;
        pool->targetCount2 = 0;
    }
    stopAllWorkers(pool);
    return nullptr;
}

// ---- Pools ----

const char *thrPoolCreate(uint32_t n, uint32_t secondTarget, ThreadPool **poolOut)
{
    *poolOut = nullptr;
    ThreadPool *pool = (ThreadPool *)memCalloc(1, sizeof *pool);
    if (!pool)
        return msgOutOfMemory(__FILE__, __LINE__);
    pool->targetCount = n;
    pool->targetCount2 = secondTarget;
    pool->factor = thrFactorOf(getenv("QVTthreadFactor"));
    pool->limit = thrLimitFor(0, pool->factor);
    pool->state = thrPoolRunning;
    pool->creator = pthread_self();
    for (int made = 0; made < poolPrimitiveCount; made++) {
        if (int error = makePoolPrimitive(pool, made)) {
            destroyPool(pool, made);
            return msgFormat(poolPrimitiveFailures[made], msgErrno(error));
        }
    }
    const char *failure = createPoolLists(pool);
    int error = failure ? 0 : pthread_create(&pool->manager, nullptr, managerMain, pool);
    if (error)
        failure = msgFormat("Could not create management thread: %s", msgErrno(error));
    if (failure) {
        destroyPool(pool, poolPrimitiveCount);
        return failure;
    }
    Hold hold(&poolListMutex);
    linkAppend(poolList, pool);
    *poolOut = pool;
    return nullptr;
}

const char *thrPoolSetThreads(uint32_t n)
{
    if (!thrPool)
        return thrPoolCreate(n, 0, &thrPool);
    uint32_t target, secondTarget;
    {
        Hold hold(&thrPool->countsMutex);
        target = thrPool->targetCount;
        secondTarget = thrPool->targetCount2;
    }
    if (n != target)
        thrPoolSetTargets(thrPool, n, secondTarget);
    return nullptr;
}

void thrPoolSetTargets(ThreadPool *pool, uint32_t n, uint32_t secondTarget)
{
    {
        Hold hold(&pool->countsMutex);
        pool->targetCount = n;
        pool->targetCount2 = secondTarget;
    }
    signalManager(pool);
}

uint32_t thrPoolThreadCount(ThreadPool *pool)
{
    Hold hold(&pool->countsMutex);
    return pool->targetCount;
}

uint32_t thrPoolLimit(ThreadPool *pool)
{
    Hold hold(&pool->countsMutex);
    return pool->limit;
}

uint32_t thrPoolBusyWorkers(ThreadPool *pool)
{
    Hold hold(&pool->workers->mutex);
    uint32_t busy = 0;
    for (LockedListNode *node = pool->workers->head; node; node = node->next) {
        PoolWorker *worker = (PoolWorker *)node->payload;
        Hold wake(&worker->wakeMutex);
        busy += worker->state != thrWorkerIdle;
    }
    return busy;
}

uint32_t thrPoolQueuedJobs(ThreadPool *pool)
{
    uint32_t queued = 0;
    for (LockedList *queue : pool->queues) {
        Hold hold(&queue->mutex);
        queued += queue->count;
    }
    return queued;
}

bool thrPoolStopIdleWorker(ThreadPool *pool)
{
    return stopIdleWorker(pool);
}

void thrPoolFree(ThreadPool *pool)
{
    if (!pool)
        return;
    {
        Hold hold(&pool->stateMutex);
        pool->state = thrPoolStopping;
    }
    signalManager(pool);
    pthread_join(pool->manager, nullptr);
    dropQueuedJobs(pool, nullptr);
    {
        Hold hold(&poolListMutex);
        linkUnlink(poolList, pool);
    }
    if (thrPool == pool)
        thrPool = nullptr;
    destroyPool(pool, poolPrimitiveCount);
}

int thrPoolNoop()
{
    return 0;
}

// ---- Threads ----

// The thread's position in the pool's worker list, from 0; -1 when absent.
static int workerPosition(ThreadPool *pool, pthread_t thread)
{
    Hold hold(&pool->workers->mutex);
    int position = 0;
    for (LockedListNode *node = pool->workers->head; node; node = node->next, position++)
        if (pthread_equal(((PoolWorker *)node->payload)->thread, thread))
            return position;
    return -1;
}

ThreadPool *thrPoolOfThread(pthread_t thread)
{
    Hold hold(&poolListMutex);
    for (ThreadPool *pool = poolList; pool; pool = pool->next) {
        if (pthread_equal(pool->creator, thread) || pthread_equal(pool->manager, thread) ||
            workerPosition(pool, thread) >= 0)
            return pool;
    }
    return nullptr;
}

uint32_t thrThreadIndex()
{
    pthread_t self = pthread_self();
    Hold hold(&poolListMutex);
    for (ThreadPool *pool = poolList; pool; pool = pool->next) {
        if (pthread_equal(pool->creator, self))
            return 1;
        if (pthread_equal(pool->manager, self))
            return 2;
        int position = workerPosition(pool, self);
        if (position >= 0)
            return 3 + position;
    }
    return (uint32_t)gettid();
}

static const size_t threadNameSize = 100;

// A worker names its job while it runs one. Its position is read without
// waiting: a busy worker list gives the thread id instead.
static void describeWorker(char *name, PoolWorker *worker)
{
    LockedList *workers = worker->pool->workers;
    if (pthread_mutex_trylock(&workers->mutex) != 0) {
        snprintf(name, threadNameSize, "worker thread #%u", (unsigned)gettid());
        return;
    }
    unsigned position = 1;
    LockedListNode *node = workers->head;
    for (; node && node->payload != worker; node = node->next)
        position++;
    pthread_mutex_unlock(&workers->mutex);
    if (!node)
        snprintf(name, threadNameSize, "worker thread #%u", (unsigned)gettid());
    else if (worker->running) {
        PoolJob *job = (PoolJob *)worker->running->payload;
        snprintf(name, threadNameSize, "sub task #%llu of '%s' (thread #%u)",
                 (unsigned long long)job->sequence, job->task->name, position);
    } else
        snprintf(name, threadNameSize, "worker thread #%u ", position);
}

const char *thrThreadName()
{
    char *name = msgRingAlloc(threadNameSize);
    if (currentWorker) {
        describeWorker(name, currentWorker);
        return name;
    }
    pthread_t self = pthread_self();
    unsigned id = (unsigned)gettid();
    Hold hold(&poolListMutex);
    unsigned pools = 0;
    bool creator = false;
    for (ThreadPool *pool = poolList; pool; pool = pool->next, pools++) {
        if (pthread_equal(pool->manager, self)) {
            snprintf(name, threadNameSize, "manager thread #%u", id);
            return name;
        }
        creator = creator || pthread_equal(pool->creator, self);
    }
    if (pools == 0 || (creator && pools == 1))
        snprintf(name, threadNameSize, "main thread");
    else
        snprintf(name, threadNameSize, creator ? "parent thread #%u" : "thread #%u", id);
    return name;
}

const char *thrInitRecursiveMutex(pthread_mutex_t *mutex)
{
    pthread_mutexattr_t attributes;
    int error = pthread_mutexattr_init(&attributes);
    if (!error) {
        error = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        if (!error)
            error = pthread_mutex_init(mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    return error ? msgFormat("Could not create recursive mutex: %s", msgErrno(error)) : nullptr;
}

// ---- Tasks ----

// 0x1 and 0x2 are looked at first (0x2 wins), then 0x4 before 0x8.
static int priorityOf(uint32_t flags)
{
    if (flags & thrFlagPriority1)
        return 1;
    if (flags & thrFlagPriority0)
        return 0;
    if (flags & thrFlagPriority2)
        return 2;
    return flags & thrFlagPriority3 ? 3 : 0;
}

static const int taskPrimitiveCount = 5;

static int makeTaskPrimitive(PoolTask *task, int step)
{
    switch (step) {
    case 0: return pthread_mutexattr_init(&task->sequenceAttributes);
    case 1: return pthread_mutexattr_settype(&task->sequenceAttributes, PTHREAD_MUTEX_RECURSIVE);
    case 2: return pthread_mutex_init(&task->sequenceMutex, &task->sequenceAttributes);
    case 3: return pthread_mutex_init(&task->countsMutex, nullptr);
    default: return sem_init(&task->resultLock, 0, 1) == 0 ? 0 : errno;
    }
}

// Frees what exists of a task whose first `made` primitives were made,
// together with the records of results nobody took.
static void destroyTask(PoolTask *task, int made)
{
    if (task->results) {
        while (LockedListNode *node = lockedListPop(task->results)) {
            free(node->payload);
            free(node);
        }
        lockedListFree(task->results);
    }
    if (made > 4)
        sem_destroy(&task->resultLock);
    if (made > 3)
        pthread_mutex_destroy(&task->countsMutex);
    if (made > 2)
        pthread_mutex_destroy(&task->sequenceMutex);
    if (made > 0)
        pthread_mutexattr_destroy(&task->sequenceAttributes);
    free(task);
}

const char *thrTaskCreate(ThreadPool *pool, const char *name, uint32_t flags, PoolTask **taskOut)
{
    *taskOut = nullptr;
    PoolTask *task = (PoolTask *)memCalloc(1, sizeof *task);
    if (!task)
        return msgOutOfMemory(__FILE__, __LINE__);
    task->name = name;
    task->pool = pool;
    task->onWorkers = (flags & thrFlagOnWorkers) && pool && thrPoolThreadCount(pool) != 0;
    task->inOrder = flags & thrFlagInOrder;
    task->hasResultLock = flags & thrFlagResultLock;
    task->priority = priorityOf(flags);
    for (int made = 0; made < taskPrimitiveCount; made++) {
        if (int error = makeTaskPrimitive(task, made)) {
            destroyTask(task, made);
            return msgFormat("Can not create task '%s': %s", name, msgErrno(error));
        }
    }
    task->results = lockedListCreate();
    if (!task->results) {
        destroyTask(task, taskPrimitiveCount);
        return msgOutOfMemory(__FILE__, __LINE__);
    }
    *taskOut = task;
    return nullptr;
}

// The job is counted before anyone can run it, so pending never drops below
// the jobs still to run; sequence numbers follow submission.
static void countSubmission(PoolTask *task, PoolJob *job)
{
    {
        Hold counts(&task->countsMutex);
        task->pending++;
        task->unposted++;
    }
    Hold sequence(&task->sequenceMutex);
    job->sequence = task->nextJobSequence++;
}

const char *thrTaskSubmit(PoolTask *task, PoolJobCallback *callback, void *userData)
{
    if (!task->onWorkers) {
        PoolJob job = {callback, userData, 0, task};
        countSubmission(task, &job);
        callback(userData, &job);
        Hold counts(&task->countsMutex);
        task->pending--;
        return nullptr;
    }
    // Both records exist before anything is counted: a failure leaves no
    // gap in the sequence numbers that ordered results would wait on.
    PoolJob *job = (PoolJob *)memAlloc(sizeof *job);
    LockedListNode *node = (LockedListNode *)memAlloc(sizeof *node);
    if (!job || !node) {
        free(job);
        free(node);
        return msgOutOfMemory(__FILE__, __LINE__);
    }
    *job = {callback, userData, 0, task};
    node->payload = job;
    countSubmission(task, job);
    LockedList *queue = task->pool->queues[task->priority];
    {
        Hold hold(&queue->mutex);
        lockedListAppend(node, queue);
    }
    signalManager(task->pool);
    return nullptr;
}

const char *thrJobSubmit(PoolJob *job, PoolJobCallback *callback, void *userData)
{
    return thrTaskSubmit(job->task, callback, userData);
}

uint32_t thrTaskPending(PoolTask *task)
{
    Hold hold(&task->countsMutex);
    return task->pending;
}

uint32_t thrTaskReadyCount(PoolTask *task)
{
    Hold hold(&task->results->mutex);
    return task->results->count;
}

bool thrTaskBusy(PoolTask *task)
{
    uint32_t limit = task->pool ? thrPoolLimit(task->pool) : 1;
    return thrTaskPending(task) > limit || thrTaskReadyCount(task) > limit;
}

void thrTaskWaitReady(PoolTask *task)
{
    if (!task->onWorkers)
        return;
    ThreadPool *pool = task->pool;
    if (pthread_mutex_trylock(&pool->taskReadyMutex) != 0)
        return;
    if (thrTaskPending(task) > 0)
        pthread_cond_wait(&pool->taskReadyCondition, &pool->taskReadyMutex);
    pthread_mutex_unlock(&pool->taskReadyMutex);
}

// ---- Results ----

// How far a sequence number lies behind the next one expected; unsigned, so
// that 0 after 2^64 - 1 counts as the next.
static uint64_t distance(const PoolTask *task, uint64_t sequence)
{
    return sequence - task->nextResultSequence;
}

static uint64_t sequenceOf(const LockedListNode *node)
{
    return ((const PoolResult *)node->payload)->sequence;
}

// Caller holds the result list's and the sequence mutex.
static const char *insertResult(PoolTask *task, PoolResult *record)
{
    LockedList *list = task->results;
    uint64_t own = distance(task, record->sequence);
    if (!task->inOrder || !list->tail || distance(task, sequenceOf(list->tail)) < own)
        return queuePushTail(record, list);
    LockedListNode *previous = nullptr;
    for (LockedListNode *node = list->head; node && distance(task, sequenceOf(node)) < own;
         node = node->next)
        previous = node;
    return queueInsertAfter(record, previous, list);
}

// The run of results at the head that the consumer may take now.
static uint32_t readyCount(const PoolTask *task)
{
    if (!task->inOrder)
        return task->results->count;
    uint32_t ready = 0;
    uint64_t expected = task->nextResultSequence;
    for (LockedListNode *node = task->results->head; node && sequenceOf(node) == expected;
         node = node->next, expected++)
        ready++;
    return ready;
}

const char *thrJobPostResult(PoolJob *job, void *result, int *stateOut)
{
    PoolTask *task = job->task;
    PoolResult *record = (PoolResult *)memAlloc(sizeof *record);
    if (!record)
        return msgOutOfMemory(__FILE__, __LINE__);
    *record = {result, job->sequence};
    uint32_t ready;
    {
        Hold list(&task->results->mutex);
        Hold sequence(&task->sequenceMutex);
        if (const char *failure = insertResult(task, record)) {
            free(record);
            return failure;
        }
        ready = readyCount(task);
    }
    uint32_t unposted;
    {
        Hold counts(&task->countsMutex);
        unposted = task->unposted--;
    }
    if (stateOut)
        *stateOut = unposted == 1 ? 2 : ready ? 1 : 0;
    return nullptr;
}

// Moves the results that may be taken (all of them when finishing) into a new
// batch; NULL, with nothing taken, when out of memory.
static PoolResults *takeResults(PoolTask *task, bool everything)
{
    LockedList *list = task->results;
    Hold hold(&list->mutex);
    Hold sequence(&task->sequenceMutex);
    PoolResults *batch = (PoolResults *)memCalloc(1, sizeof *batch);
    void **array = (void **)memAlloc(sizeof(void *) * (list->count ? list->count : 1));
    if (!batch || !array) {
        free(batch);
        free(array);
        return nullptr;
    }
    batch->results = array;
    while (LockedListNode *node = list->head) {
        PoolResult *record = (PoolResult *)node->payload;
        if (task->inOrder && !everything && record->sequence != task->nextResultSequence)
            break;
        lockedListPop(list);
        batch->results[batch->count++] = record->result;
        task->nextResultSequence++;
        free(record);
        free(node);
    }
    return batch;
}

static void waitForResultLock(PoolTask *task)
{
    if (task->hasResultLock)
        while (sem_wait(&task->resultLock) != 0 && errno == EINTR) {
        }
}

// Caller holds the result lock when the task has one; it stays held with the
// batch and is released here when there is none.
static PoolResults *takeHoldingLock(PoolTask *task)
{
    PoolResults *batch = takeResults(task, false);
    if (batch)
        batch->task = task;
    else if (task->hasResultLock)
        sem_post(&task->resultLock);
    return batch;
}

PoolResults *thrTaskTakeResults(PoolTask *task)
{
    waitForResultLock(task);
    PoolResults *batch = takeHoldingLock(task);
    if (batch && batch->count == 0) {
        thrResultsFree(batch);
        return nullptr;
    }
    return batch;
}

PoolResults *thrJobTakeResults(PoolJob *job)
{
    PoolTask *task = job->task;
    waitForResultLock(task);
    return takeHoldingLock(task);
}

PoolResults *thrTaskTryResults(PoolTask *task, const char **messageOut)
{
    *messageOut = nullptr;
    if (task->hasResultLock && sem_trywait(&task->resultLock) != 0)
        return nullptr;
    PoolResults *batch = takeHoldingLock(task);
    if (!batch) {
        *messageOut = msgOutOfMemory(__FILE__, __LINE__);
        return nullptr;
    }
    if (batch->count == 0) {
        thrResultsFree(batch);
        return nullptr;
    }
    return batch;
}

PoolResults *thrJobTryResults(PoolJob *job, const char **messageOut)
{
    return thrTaskTryResults(job->task, messageOut);
}

void thrResultsFree(PoolResults *results)
{
    if (!results)
        return;
    if (results->task && results->task->hasResultLock)
        sem_post(&results->task->resultLock);
    free(results->results);
    free(results);
}

// ---- End of a task ----

PoolResults *thrTaskFinish(PoolTask *task)
{
    if (!task)
        return nullptr;
    // With nothing pending the pool is not touched: a task whose pool was
    // freed (its jobs are gone) can still be finished.
    if (task->onWorkers && thrTaskPending(task) > 0) {
        ThreadPool *pool = task->pool;
        Hold hold(&pool->taskReadyMutex);
        while (thrTaskPending(task) > 0)
            pthread_cond_wait(&pool->taskReadyCondition, &pool->taskReadyMutex);
    }
    PoolResults *rest = takeResults(task, true);
    destroyTask(task, taskPrimitiveCount);
    return rest;
}

PoolResults *thrTaskCancel(PoolTask *task)
{
    if (task && task->onWorkers)
        dropQueuedJobs(task->pool, task);
    return thrTaskFinish(task);
}
