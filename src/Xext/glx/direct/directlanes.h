// Xext/glx/direct/directlanes.h - what the files of the GL threads share:
// a lane's thread (DglThread) and the jobs handed to it, the state the main
// thread keeps of them all, and the helpers each of directthread.cpp (the
// threads and their jobs), directwaits.cpp (what a request waits for) and
// directletgo.cpp (parking, stopping and letting go of threads) calls in
// the others. Nothing outside these files includes it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/direct/instance.h"
#include "runtime/logging.h"
#include "runtime/orders.h"

struct ProxyClient;

struct HeldEntry {
    LogChannel *channel;
    const char *sourceFile;
    int line;
    std::string text;
};

enum class JobKind : uint8_t { render, renderLarge, swap, release, finish, call, request };

// A reply or X error a request made on the GL thread, written by the main
// thread when the request's job ends.
struct HeldAnswer {
    uint8_t minor;     // of a reply
    uint8_t errorCode; // 0: a reply
    uint32_t badValue;
    const char *layout;
    std::vector<uint8_t> bytes;
};

struct Job {
    JobKind kind;
    uint32_t tag;
    uint32_t drawable;
    std::vector<uint8_t> commands;
    ProxyClient *owner; // compared with the live clients only, never followed
    uint32_t clientIndex;
    std::string clientName;
    std::vector<HeldEntry> held;
    std::function<void(DglInstance *)> work; // of a call
    // Of a request: its runner, the client's sequence number for it, and
    // what it answered.
    DglRequestRunner runner;
    uint16_t sequence;
    std::vector<HeldAnswer> answers;
    // The main thread's bookkeeping of what the library answered
    // (dGLAtJobEnd), run when the job ends there.
    std::vector<std::function<void()>> atEnd;
    // A request that may make or delete program and shader names the
    // shadows map (DglThread::namesInFlight).
    bool changesNames;
    // The lane's inBeginEnd once the job ran there; -1: it did not run.
    int8_t primitiveAfter;
};

// ProxyClient::glWaiting
constexpr uint8_t waitingForFrame = 1, frameRunning = 2, frameDoneWaiting = 3;
// Requests of one client the GL thread may hold at once: two frames (a
// GLXRender and its swap each), so that it draws the next while the main
// thread hears of the last, and no client queues more than that ahead of
// the others.
constexpr uint8_t framesAheadLimit = 4;

// On the GL thread: it is one, and the job it runs.
extern thread_local bool onGlThread;
extern thread_local Job *threadJob;
// Lanes whose GL thread runs a job the main thread has not settled.
extern uint32_t jobsRunning;
extern uint8_t hookedMajor;
// The library handle of a client's GLX context id; 0 for none.
extern uint32_t (*contextHandleOf)(uint32_t id);
extern uint32_t lastTicket;
// Threads let go of at a reset or exit while the library still worked for
// them: they end by themselves when it returns.
extern std::atomic<uint32_t> threadsLetGo;
// The lanes of clients that left are numbered apart from clients' indices.
constexpr uint32_t departedLanes = 0x80000000;
// The client whose snapshot waits for the lanes (drainBeforeSnapshot), by
// index; 0: none, and no lane is held for one.
extern uint32_t snapshotWaiter;
// The state copy's reads a snapshot waits for once the lanes drained
// (dGLSetSnapshotReads); NULL: the copy reads the library itself.
extern DglSnapshotReads snapshotReads;
// Lanes whose thread holds a client's primitive open (DglThread::open).
extern uint32_t lanesHeldOpen;

// A lane's GL thread: one per client that made a share group's first
// context (DglContextHandle::lane), so that what the library does for one
// client holds no other.
struct DglThread {
    DglThread *next = nullptr;       // DglInstance::thread
    DglInstance *instance = nullptr; // whose lane it is
    uint32_t laneKey = 0;            // DglContextHandle::lane
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake; // a job, or the stop
    std::condition_variable ran;  // a job ran
    std::deque<Job *> queue;      // under mutex: handed, not yet taken by the thread
    std::deque<Job *> done;       // under mutex: run, not yet ended here
    bool stop = false;            // under mutex
    bool letGo = false;           // under mutex: nobody waits for it any more
    uint32_t inFlight = 0;        // main thread: handed and not yet ended here
    // Main thread: the frames in flight are this client's (none: only calls).
    ProxyClient *framesOf = nullptr;
    // Main thread: the instance lost its last library resource while the
    // thread worked; it reloads once the thread is idle.
    bool reloadWhenIdle = false;
    // Main thread: dGLWhenIdle's work, run when inFlight is next 0.
    std::vector<std::function<void()>> whenIdle;
    Job release = {JobKind::release, 0, 0,  {}, nullptr, 0, {}, {}, {},
                   nullptr,          0, {}, {}, false,   -1};
    // The lane's drawing finished before an image of the display is read
    // (finishBeforeImage); finishAt: the jobs handed when it was; finished:
    // nothing reached the lane's library since, so a read waits for none.
    Job finish = {JobKind::finish, 0, 0, {}, nullptr, 0, {}, {}, {}, nullptr, 0, {}, {}, false, -1};
    bool finishInFlight = false;
    bool finished = false;
    uint32_t handed = 0;
    uint32_t finishAt = 0;
    // Main thread: held for a waiting snapshot, the lane takes no new work
    // (drainBeforeSnapshot).
    bool heldForSnapshot = false;
    // Main thread: the state copy read ahead on the lane (dGLReadForSnapshot):
    // held until the snapshot is taken, as what it read must still hold then.
    bool heldForCopy = false;
    // Main thread: the thread outlived its lane and waits, idle, for the
    // instance's next lane (laneKey then matches none).
    bool parked = false;
    // Main thread: requests handed that may make or delete the names the
    // shadows map (Job::changesNames), not yet ended here. A frame naming
    // programs or shaders maps them at its hand-over, so it follows none.
    uint32_t namesInFlight = 0;
    // The executors' state on the GL thread (its currentTag is the tag
    // current there); the main thread reads it only while the thread is idle.
    DglLane lane = {};
    // Main thread: the primitive a client left open on the lane, learnt when
    // the job that left it so ends here. Its client goes on drawing there;
    // the others' GLX requests that need the lane, and a snapshot, wait until
    // it ends, for beginTimeout at most (heldOpenFor).
    struct {
        uint32_t client = 0; // by index; 0: none is open
        uint32_t tag = 0;
        std::string name; // the client's, for the warning
        // Loop clock: since when its client holds the lane, and when its last
        // primitive there ended; lastClient: whose that was.
        int64_t since = 0;
        int64_t ended = 0;
        uint32_t lastClient = 0;
        Order *timer = nullptr; // armed once someone waits for the lane
    } open;
    int eventFd = -1;
    Order *watcher = nullptr;
};

// directthread.cpp: the threads, their jobs and what the main thread learns
// when those end.
int64_t beginTimeoutOf(const DglInstance *instance);
void closePrimitive(DglThread *thread);
bool heldOpenFor(const DglThread *thread, const ProxyClient *client);
void discard(DglThread *thread);
void resumeWaiters();
bool heldLaneWorks();
void endJob(DglThread *thread, Job *job);
void endJobs(DglThread *thread, bool wait);
DglThread *laneThread(const DglInstance *instance, uint32_t laneKey);
DglThread *tagThread(const DglInstance *instance, uint32_t tag);
DglThread *threadOf(DglInstance *instance, uint32_t laneKey);
bool hand(DglThread *thread, Job *job);
bool tagReady(const DglInstance *instance, uint32_t tag);
bool busyForOthers(const DglThread *thread, const ProxyClient *client);
DglThread *framesThread(const ProxyClient *client);
Job *newJob(JobKind kind, uint32_t tag);
bool handOver(DglInstance *instance, DglThread *thread, Job *job);
bool handCall(DglInstance *instance, DglThread *thread, std::function<void(DglInstance *)> work);
void takeFrom(DglThread *thread);

// directwaits.cpp: what a request waits for.
bool drawablesHeldElsewhere(DglInstance *instance, uint32_t tag, bool release);
void releaseSnapshotLanes();
