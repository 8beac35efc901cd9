// runtime/threadlib.h - the process-wide ThreadPool: a manager thread that
// keeps the number of worker threads at a target, workers that run the jobs
// of named PoolTasks from four priority queues, back-pressure for producers,
// and results handed back in submission order for tasks that ask for it.
//
// How a task is used (the owner is one thread, usually the main thread):
//
//     PoolTask *task;
//     thrTaskCreate(thrPool, "Threaded Encoder",
//                   thrFlagPriority1 | thrFlagOnWorkers | thrFlagInOrder, &task);
//     while (thrTaskBusy(task))             // back-pressure
//         thrTaskWaitReady(task);
//     thrTaskSubmit(task, encodeOne, block); // encodeOne(block, job) runs on a
//                                            // worker and ends with
//                                            // thrJobPostResult(job, out, &state)
//     PoolResults *ready = thrTaskTakeResults(task); // in submission order
//     ...use ready->results[0 .. count-1], then thrResultsFree(ready)
//     PoolResults *rest = thrTaskFinish(task);       // waits for running jobs
//
// A job may also take the results itself (thrJobTakeResults or, without
// waiting, thrJobTryResults) when its post reports that results are ready.
//
// Ownership: the pool never owns user data or result pointers; it hands them
// back. Jobs and result records are its own. Texts: NULL is success, anything
// else a message in the temporary string ring.
//
// Threads: every function may be called from any thread unless noted. Job
// callbacks run with no pool or task mutex held, so they may submit follow-up
// jobs, post results and take results. thrPoolSetThreads and thrPool belong
// to the main thread. Never free a pool from one of its own threads.
#pragma once
#include <cstdint>
#include <pthread.h>
#include <semaphore.h>

#include "runtime/queue.h"

struct PoolJob;
struct PoolTask;

// Called as callback(userData, job) on a worker, or at once inside
// thrTaskSubmit for an inline task. It posts its result with job.
typedef void PoolJobCallback(void *userData, PoolJob *job);

// ---- Task flags ----

constexpr uint32_t thrFlagPriority0 = 0x01;
constexpr uint32_t thrFlagPriority1 = 0x02;
constexpr uint32_t thrFlagPriority2 = 0x04;
constexpr uint32_t thrFlagPriority3 = 0x08; // served first
// Run jobs on workers; without it, or while the pool's target thread count is
// 0 when the task is created, every job runs inline in thrTaskSubmit.
constexpr uint32_t thrFlagOnWorkers = 0x10;
constexpr uint32_t thrFlagInOrder = 0x20;    // results in submission order
constexpr uint32_t thrFlagResultLock = 0x40; // one consumer of results at a time

constexpr int thrWorkerBusy = 0;
constexpr int thrWorkerIdle = 1;
constexpr int thrWorkerStop = 2;
constexpr int thrPoolRunning = 0;
constexpr int thrPoolStopping = 2;

// ---- Records ----

struct ThreadPool {
    ThreadPool *next;      // process-wide pool list (pool-list mutex)
    ThreadPool *prev;      // the head's prev is the tail
    LockedList *workers;   // PoolWorker payloads, in creation order
    LockedList *queues[4]; // PoolJob payloads by priority; queue 3 first
    // Counts, targets and limit are guarded by countsMutex. The second kind
    // of worker is never created: its count and target stay 0.
    uint32_t workerCount;
    uint32_t targetCount;
    uint32_t workerCount2;
    uint32_t targetCount2;
    uint32_t limit;              // back-pressure: thrLimitFor(workerCount, factor)
    pthread_mutex_t countsMutex; // recursive
    pthread_mutexattr_t countsAttributes;
    pthread_t manager;
    int state; // thrPoolRunning or thrPoolStopping, under stateMutex
    pthread_mutex_t stateMutex;
    // Submitters and workers that go idle set managementSignalled under
    // managementMutex and signal managementCondition.
    pthread_cond_t managementCondition;
    pthread_mutex_t managementMutex;
    bool managementSignalled;
    // Broadcast after every job a worker finishes.
    pthread_cond_t taskReadyCondition;
    pthread_mutex_t taskReadyMutex;
    pthread_t creator;
    double factor; // thrFactorOf(QVTthreadFactor) at creation
};

struct PoolWorker {
    pthread_t thread;
    int kind; // 0 for every worker the manager creates
    ThreadPool *pool;
    int state; // thrWorkerBusy, thrWorkerIdle or thrWorkerStop, under wakeMutex
    pthread_cond_t wakeCondition;
    pthread_mutex_t wakeMutex;
    LockedListNode *running; // the job node being run; read by its own thread
};

struct PoolTask {
    const char *name; // owned by the caller, must outlive the task
    ThreadPool *pool;
    bool onWorkers;
    bool inOrder;
    bool hasResultLock;
    int priority;                  // queue index 0..3
    uint64_t nextJobSequence;      // under sequenceMutex
    uint64_t nextResultSequence;   // under results->mutex and sequenceMutex
    pthread_mutex_t sequenceMutex; // recursive
    pthread_mutexattr_t sequenceAttributes;
    uint32_t pending;  // submitted, not finished running (countsMutex)
    uint32_t unposted; // submitted, result not posted yet (countsMutex)
    pthread_mutex_t countsMutex;
    LockedList *results; // PoolResult payloads, by sequence for inOrder tasks
    // A semaphore of one: taken with a batch of results and given back by
    // thrResultsFree, on whichever thread frees the batch.
    sem_t resultLock;
};

// A heap record for a queued job; on the submitter's stack for inline ones.
struct PoolJob {
    PoolJobCallback *callback;
    void *userData;
    uint64_t sequence; // the task's submission count before this job
    PoolTask *task;
};

// One posted result waiting in a task's result list.
struct PoolResult {
    void *result;
    uint64_t sequence;
};

// A batch of taken results, freed with thrResultsFree (not the results).
struct PoolResults {
    void **results;
    uint32_t count;
    PoolTask *task; // NULL: freeing releases no result lock
};

// ---- The process-wide pool ----

// NULL until the first thrPoolSetThreads; lives until the process ends.
extern ThreadPool *thrPool;

// Creates thrPool with target n on the first call (its creation's message, or
// NULL); later calls only change the target. Main thread only.
const char *thrPoolSetThreads(uint32_t n);

// ---- Pools ----

// Creates a pool and its manager, which then starts the workers, and links it
// into the pool list. Reads QVTthreadFactor once. On failure everything made
// is undone and *poolOut is NULL.
const char *thrPoolCreate(uint32_t n, uint32_t secondTarget, ThreadPool **poolOut);
// New targets; the manager adds workers, or stops idle ones (busy workers
// stay until they are idle and the manager runs again).
void thrPoolSetTargets(ThreadPool *pool, uint32_t n, uint32_t secondTarget);
uint32_t thrPoolThreadCount(ThreadPool *pool); // the target
uint32_t thrPoolLimit(ThreadPool *pool);       // the back-pressure limit
uint32_t thrPoolBusyWorkers(ThreadPool *pool); // workers not idle
uint32_t thrPoolQueuedJobs(ThreadPool *pool);  // jobs waiting in the queues
// Stops (joins and frees) the first idle worker; false when none is idle.
bool thrPoolStopIdleWorker(ThreadPool *pool);
// Stops the manager and every worker (a running job finishes first), drops
// the jobs still queued (never run, their user data not touched), unlinks
// and frees the pool. Its tasks may be finished before or after, never while
// it runs; nothing else may be done with them after. NULL is fine. Never from
// one of the pool's own threads.
void thrPoolFree(ThreadPool *pool);
int thrPoolNoop();

// The factor of a QVTthreadFactor text (strtod); 1 when the text is NULL,
// unreadable, negative or not finite.
double thrFactorOf(const char *text);
// workerCount x factor, truncated, within 1..UINT32_MAX: never a limit that
// keeps producers waiting for good.
uint32_t thrLimitFor(uint32_t workerCount, double factor);

// ---- Threads ----

// The pool whose creator, manager or worker the thread is; NULL otherwise.
ThreadPool *thrPoolOfThread(pthread_t thread);
// 1 for a pool's creator, 2 for its manager, 3 + list position (from 0) for a
// worker, else the calling thread's kernel id.
uint32_t thrThreadIndex();
// The calling thread for log lines ("main thread", "manager thread #N",
// "sub task #S of 'name' (thread #P)", ...), in a 100-byte ring slice.
const char *thrThreadName();
// NULL or the text of the failure.
const char *thrInitRecursiveMutex(pthread_mutex_t *mutex);

// ---- Tasks ----

// Priority: 0x2 wins over 0x1, then 0x4 over 0x8; none gives 0. The pool may
// be NULL (every job runs inline). Failures: "Out of memory (file:line)",
// "Can not create task '<name>': <error>".
const char *thrTaskCreate(ThreadPool *pool, const char *name, uint32_t flags, PoolTask **taskOut);
// Queues a job (or runs it at once for an inline task). On failure nothing is
// queued and no count or sequence number is used up.
const char *thrTaskSubmit(PoolTask *task, PoolJobCallback *callback, void *userData);
// The same for the task of a running job (follow-up jobs).
const char *thrJobSubmit(PoolJob *job, PoolJobCallback *callback, void *userData);
uint32_t thrTaskPending(PoolTask *task);
uint32_t thrTaskReadyCount(PoolTask *task); // results in the list, ready or not
// Back-pressure: pending or the results in the list exceed the pool's limit
// (1 for a task without a pool).
bool thrTaskBusy(PoolTask *task);
// Waits once for a job of the pool to finish, if the task has pending jobs
// and the task-ready mutex is free at once; else returns at once.
void thrTaskWaitReady(PoolTask *task);

// ---- Results ----

// Posts job's result. *stateOut: 2 when this was the task's last unposted
// result, else 1 when results are ready to be taken, else 0 (stateOut may be
// NULL). On "Out of memory" the result is not posted (and stays the caller's).
const char *thrJobPostResult(PoolJob *job, void *result, int *stateOut);
// The ready results in order; NULL when none are ready (or out of memory).
// With the result lock, waits for it and holds it until thrResultsFree: a
// holder that takes again before freeing waits for itself.
PoolResults *thrTaskTakeResults(PoolTask *task);
// As thrTaskTakeResults, but a batch of count 0 when none are ready (still
// holding the result lock); NULL only when out of memory.
PoolResults *thrJobTakeResults(PoolJob *job);
// As thrJobTakeResults without waiting: NULL with *messageOut NULL when the
// result lock is held elsewhere or nothing is ready (the lock is not kept);
// NULL with "Out of memory (file:line)" when memory runs out.
PoolResults *thrJobTryResults(PoolJob *job, const char **messageOut);
// The same for a task.
PoolResults *thrTaskTryResults(PoolTask *task, const char **messageOut);
// Releases the result lock taken with the batch, frees the batch. NULL is fine.
void thrResultsFree(PoolResults *results);

// ---- End of a task ----

// Waits until no job of the task is pending, frees the task and hands back
// every result still in its list, ready ones first and then, in sequence
// order, those waiting behind a missing one: the caller frees them and the
// batch (thrResultsFree releases no lock). NULL only when out of memory.
PoolResults *thrTaskFinish(PoolTask *task);
// Drops the task's queued jobs (their callbacks never run and their user data
// stays the caller's), then thrTaskFinish.
PoolResults *thrTaskCancel(PoolTask *task);
