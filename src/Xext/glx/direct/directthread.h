// Xext/glx/direct/directthread.h - the GL threads of a direct instance: the
// library draws a client's frames and answers its GL singles there, so that
// a request, which may cost the library anything from a millisecond to
// whatever the client queued before it, holds neither the main thread nor
// the clients it serves meanwhile.
//
// An instance has one thread per lane: the client that made a share
// group's first context (DglContextHandle::lane). A client's contexts, and
// every context sharing objects with them, run on its lane; a client that
// uses another's context runs on that one's. What follows says "the
// thread" for the lane's: another client's GLX request waits only for a
// lane it needs (its tag's, or that of a context it names) while that lane
// works for someone else; one that needs none does not wait, and a
// library call the main thread still makes waits only for the lanes it
// touches (dGLSettle and dGLTakeLibrary leave a lane busy for another
// client alone; dGLTakeTag waits for the tag's). A lane's contexts are made
// on a display connection of its own (dGLLaneDisplay): the library's
// renderer is one per connection and screen and draws one context's work at
// a time, so lanes sharing a connection would wait for each other there.
//
// What is handed over is what nothing but the instance and the library take
// part in: a GLXRender (or the command of a GLXRenderLarge) whose commands
// are all ones the library executes by itself (dGLRenderDetachable, glBegin
// and glEnd among them; the
// object commands' names mapped before, what the shadows learn of them
// done when the job ends), a
// GLXSwapBuffers (the recordings that flush at a swap are flushed when it
// ran), and the GL singles of dGLSingleDetachable, whose replies and X
// errors are held there and written by the main thread, with the request's
// sequence number, when the job ends (dGLDetachRequest); the library's
// part of a client's new context, pbuffer or GLX pixmap, on the lane it
// belongs to (dGLDetachCreation); and a binding's first frame, the client's
// link synchronised here as it is handed over. The main thread
// copies the request and goes on: the client may send further frames and
// singles, which queue behind (two frames ahead at most, then it is not
// read), while anything else it sends waits in its input until they ran
// (ProxyClient::glFramesAhead, glWaiting), so its answers keep its order;
// every other client's GLX request waits until the queue is empty, so the
// library sees one client's requests at a time in the order the main thread
// took them, as before. A request of that client follows its frames only
// when the thread is known to take it (xprotoRequestWaits asks before the
// handler runs, also of a request read into a block of its own), so that no
// handler meets the library on the main thread while the thread works; a
// frame that names programs or shaders, only while no request that may
// make or delete such names is in flight. The
// destruction of library contexts, tags' bindings, pbuffers and GLX pixmaps
// is handed to the thread as well (dGLDefer), behind whatever runs there: a
// client that leaves while the library works long for it is let go of at
// once. Everything else of direct rendering stays on the main thread, which
// reaches it only while the thread is idle: every function of direct/ first
// ends the jobs in flight (dGLSettle, then at once), and one that makes a
// context current takes the library back from the GL thread
// (dGLTakeLibrary). A context is current on one thread at a time: the
// instance's currentTag counts for the thread that holds the library, the
// other sees 0. A reset or exit does not wait for a thread the library
// still works for after a short grace: it is let go of (dGLLetGoOfThreads).
//
// On the GL thread the log entries and answers are held and written by the
// main thread when the job has ended there, and the client is named from
// what the main thread copied; the instance belongs to the GL thread while
// jobs are in flight (instance.h says field by field), but for the tags,
// which only the main thread changes. The main thread learns that the queue
// ran empty through an event descriptor in its loop.
//
// A primitive a frame leaves open (glBegin without its glEnd) stays open on
// the lane's thread, in its state; the client's next frames follow it there.
// When the frame's job ends, the main thread learns that the lane holds it,
// for which client and tag: the other clients' GLX requests that need the
// lane then wait in their input, and so does a snapshot, until the primitive
// ends - at most the instance's beginTimeout from its client's first
// glBegin, counted once someone waits. Past it the primitive is ended there
// (glEnd on its tag, a warning logged), those waiting are read again, and
// the client is denied (dGLDenyHold): its open primitives hold nobody for a
// while. X requests and recording tools are never held by one.
#pragma once
#include <cstdint>
#include <functional>

struct DglInstance;
struct DglThread;
struct ProxyClient;

// Hands the GLXRender commands from start up to end (the one command of a
// GLXRenderLarge when large) for the tag to the GL thread, behind the
// current client's frames there; false when they must run here (and while
// the state copy runs). When the lane's thread cannot be started or no job
// can be had, the request is answered BadAlloc and true comes back: nothing
// runs here for want of a thread. The program and shader names among them are mapped
// here (dGLMapRenderNames), once the requests handed before that may make
// or delete such names have ended.
bool dGLDetachRender(DglInstance *instance, uint32_t tag, const uint8_t *start, const uint8_t *end,
                     bool large);
// After a render request for the tag ran here (a binding's first use) and
// left a primitive open: the primitive goes on on the tag's lane's thread,
// which then holds it as if a frame there had left it open, and the
// client's next frames follow it there. It stays here while that lane works
// or the client's frames are elsewhere.
void dGLCarryPrimitive(DglInstance *instance, uint32_t tag);
// The same for a GLXSwapBuffers of the drawable (an id on the display),
// answered BadAlloc the same way.
bool dGLDetachSwap(DglInstance *instance, uint32_t tag, uint32_t drawable);

// Runs a request for the tag (the instance's) on the library of the
// instance, on whichever thread holds it; its replies and errors go through glxiReply* and
// glxiSendError.
using DglRequestRunner = void (*)(DglInstance *instance, uint32_t tag, const uint8_t *request,
                                  uint32_t length);
// The GL singles whose runner touches nothing but the library and the
// instance, so that they may run on the GL thread.
bool dGLSingleDetachable(uint8_t minor);
// Main-thread bookkeeping of what the library just answered (names learned
// for the shadows): run when the running job ends on the main thread, before
// its answers are written, while its client lives, as that client's
// (currentClient); at once off a job.
void dGLAtJobEnd(std::function<void()> work);
// Hands the current client's request (the whole of it, copied) for the tag
// to the GL thread, behind its frames there, as a frame goes; what the
// runner answers there is written to the client when the job ends here,
// with the request's sequence number. false when it must run here; the
// request answered BadAlloc instead (true) as dGLDetachRender's.
bool dGLDetachRequest(DglInstance *instance, uint32_t tag, const uint8_t *request, uint32_t length,
                      DglRequestRunner runner);

// Hands the library's part of the current client's creation request (the
// whole of it, copied) to the lane's GL thread, started when the lane has
// none, behind what runs there: the client's later requests wait in its
// input until it ran, as behind a frame, and another client's that name the
// new context wait for the lane (visitRequestLanes). When work returns false
// there, the client is answered the X error (0: none) with the request's
// sequence number when the job ends. here when it must run on this thread:
// on a GL thread, or while the state copy runs; refused when the lane's
// thread cannot be started or no job can be had: the caller answers
// BadAlloc, and runs nothing here.
enum class DglHandOver : uint8_t { here, handed, refused };
DglHandOver dGLDetachCreation(DglInstance *instance, uint32_t lane, const uint8_t *request,
                              uint32_t length, uint8_t error,
                              std::function<bool(DglInstance *)> work);

// Waits for the requests on the instance's lanes that hold nobody else's
// work and ends them here (their log entries written); at once when none is
// there or on a GL thread. Another client's busy lane is not waited for:
// the current request needs none (xprotoRequestWaits held it until then).
void dGLSettle(DglInstance *instance);
// dGLSettle, then the lanes' threads not working for others release their
// current contexts, so that this thread may make one current.
void dGLTakeLibrary(DglInstance *instance);
// dGLTakeLibrary, and the tag's lane waited for and its context released
// there whoever it works for (the caller's request waited until it was
// free).
void dGLTakeTag(DglInstance *instance, uint32_t tag);
// At a reload: one idle thread waits, its context released, for the
// instance's next lane; the others end (dGLStopThread). A thread the
// library has run on keeps some of what the library made for it until it
// ends, so a new one for every client that came and went would add it up.
void dGLParkThreads(DglInstance *instance);
// Ends the instance's thread, its context released; before the instance
// goes. A thread whose work does not end within a tenth of a second is let
// go of instead (dGLLetGoOfThreads).
void dGLStopThread(DglInstance *instance);

// On the main thread: one of the instance's lanes holds work not yet ended
// here. Whatever would wait for the library then must not run here.
bool dGLBusy(const DglInstance *instance);
// The lane's drawing may be unfinished and nothing draws on it: it has no
// thread, or its thread is idle, holds no primitive open and ran no finish
// since it last drew.
bool dGLLaneNeedsFinish(const DglInstance *instance, uint32_t lane);
// Hands a library call to the lane's GL thread (DglContextHandle::lane),
// behind what runs there,
// and returns at once (a destroy, which may wait for the library's own
// rasterisers and, behind a client's long frame, for that frame): the main
// thread lets go of its current context first. It is no client's frame:
// the GLX requests that need the lane wait until it ran, as for frames.
// false when it may run here: the lane is idle and holds no primitive open
// (or has no thread), out of memory, or on a GL thread already. What work reads of the instance is
// the GL thread's until then; the main thread has done the bookkeeping before.
bool dGLDefer(DglInstance *instance, uint32_t lane, std::function<void(DglInstance *)> work);
// The state copy's reads for a snapshot: called on the main thread when a
// client's request that takes one has waited until every lane drained and
// finished; true when reads were handed to lanes (dGLReadForSnapshot),
// whose end the request then waits for in its input as for frames, false
// when the snapshot may be taken now (nothing to read, or read already for
// this request). NULL, the default: the copy reads the library itself.
using DglSnapshotReads = bool (*)(ProxyClient *client);
void dGLSetSnapshotReads(DglSnapshotReads reads);
// Hands a read of the state copy to the lane's GL thread (started when it
// has none), behind what runs there; the main thread's context is let go of
// first when it is one of that lane's. The lane takes no new work until the
// snapshot is taken or its client leaves: what was read still holds when
// the copy writes it. work touches nothing of the main thread's; what it
// read is the main thread's once the lane is idle. false when it could not
// be handed (no thread, out of memory): the caller reads nothing there.
bool dGLReadForSnapshot(DglInstance *instance, uint32_t lane,
                        std::function<void(DglInstance *)> work);
// The lane of a busy thread whose tags bind the drawable (an id on the
// display), for its destroy; UINT32_MAX when none is busy.
uint32_t dGLDrawableLane(const DglInstance *instance, uint32_t drawable);
// The frames for the tag that the GL thread has not begun are dropped (its
// client leaves, or the tag goes).
void dGLDropFrames(DglInstance *instance, uint32_t tag);
// The library reload the instance's last resource asked for, once the GL
// thread is idle.
void dGLReloadWhenIdle(DglInstance *instance);
// Main-thread work on what the lanes' frames read (the drawables' charges):
// at once while every lane is idle, else once they all were, in the order
// given. A thread that is stopped first drops it: the instance's records go
// with the instance then.
void dGLWhenIdle(DglInstance *instance, std::function<void()> work);
// The same once the lane is idle: the lane's own context records.
void dGLWhenLaneIdle(DglInstance *instance, uint32_t lane, std::function<void()> work);
// At a reset or exit: every GL thread whose work does not end within a
// tenth of a second is let go of (it ends by itself when the library
// returns; its instance stays allocated, its queued work is dropped); true
// while such a thread may still run, when the process must not run its
// library's destructors on the way out.
bool dGLLetGoOfThreads();

// A client left, its GL resources gone: its lane ends once nothing of it is
// left and its thread is idle - its thread stopped, its connection closed.
// Until then it is a lane of no client, whose busy thread counts against
// the instance's leftThreads.
void dGLEndClientLane(uint32_t client);
// The lane ends if it is a departed client's and nothing of it is left.
void dGLEndLaneIfUnused(DglInstance *instance, uint32_t lane);
// Whether a new context may be made: the current client's lane has a
// thread (started now when it has none), and fewer threads than
// leftThreads work for clients that left. Past it, or without a thread,
// logged once until there is room again.
bool dGLContextRoom(DglInstance *instance);

// Faults the hand-over meets as if the system refused them, for tests: no
// GL thread can be started (its event descriptor fails), no job can be
// allocated. Main thread only.
struct DglHandOverFaults {
    bool noThread;
    bool noJob;
};
extern DglHandOverFaults dglHandOverFaults;

// True on a GL thread.
bool dGLOnThread();
// The client whose request runs: the copy on the GL thread, currentClient's
// on the main thread.
const char *dGLClientName();
uint32_t dGLClientIndex();

// The hooks of the request path while instances exist: a GLX request waits
// in its client's input while a frame runs (xprotoRequestWaits), and one
// that reaches its handler all the same waits for the frame
// (extBeforeRequest). contextHandle gives the library handle of a client's
// GLX context id (0 for none), so that a request naming a context waits
// for that context's lane.
void dGLInstallRequestHooks(uint8_t glxMajor, uint32_t (*contextHandle)(uint32_t id));
void dGLRemoveRequestHooks();
