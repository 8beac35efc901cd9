// Xext/glx/direct/instance.h - direct-rendering instances: the system's GL library
// loaded into the proxy for one display connection, with what every direct
// executor shares (scratch buffer, library contexts by handle, tag table).
//
// One DglInstance exists per pair (display connection, library list text);
// Heads of one display naming the same list share it and count as users
// (extraRefs). The bring-up probes the library with a 1x1 context under a
// crash guard and fills the caller's GlFeatures. The library is never
// unloaded: a reload after the instance's last GLX resource resets the
// instance's state and resolves the entries again.
//
// Handle numbers come from one counter for the process: the first is 1 and
// none is given twice. Main thread only, but for the jobs the GL threads
// (directthread.h, one per lane) run: each field of DglInstance says which
// thread owns it, and what a running request keeps is the running thread's
// own (DglLane).
#pragma once
#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <mutex>

#include "Xext/glx/direct/directwork.h"
#include "Xext/glx/direct/entrypoints.h"
#include "Xext/glx/negotiate.h"

struct DglThread;
struct LoadedLibrary;
struct Order;

constexpr uint32_t dglScratchStart = 0x4000;
constexpr uint32_t dglTagSlots = 256; // slot 0 is never used
constexpr uint32_t dglListTextSize = 4096;
constexpr uint32_t dglDefaultLeftThreads = 4;

// One binding of a library context to a draw and a read drawable.
struct DglTagSlot {
    GLXContext context; // NULL while the slot is free
    uint32_t draw;      // ids on the display
    uint32_t read;
    uint8_t fresh;    // bound, not yet made current
    uint32_t owner;   // the GlxTag number that bound it last
    uint32_t lane;    // its context's (DglContextHandle::lane)
    Display *display; // its context's (DglContextHandle::display)
    // What the library was handed on the binding since it last finished
    // (dGLChargeQueuedVertices): written by the thread it is current on,
    // whichever thread the finish ran on.
    uint64_t queued;
};

// The select and feedback blocks are the context's: the library keeps
// writing the one it was given while the context records, whoever else
// calls, so a block goes only when the library took its replacement or the
// context is destroyed.
struct DglContextHandle {
    DglContextHandle *next;
    DglContextHandle *prev;
    uint32_t handle;
    // Written once, by the thread that made the context (dGLSetContext);
    // NULL until then and when the library made none.
    GLXContext context;
    uint32_t group;  // the handle of its share group's first context
    uint32_t client; // index of the client that made it (directbudget)
    // The GL thread it runs on: the client that made its share group's first
    // context (by index), so that a client's contexts, and those sharing its
    // objects, take one thread, and one client's work holds no other.
    uint32_t lane;
    // The connection it was made on, its lane's (dGLLaneDisplay): the
    // library calls for it name that one. Written with the context.
    Display *display;
    GLenum pendingError;   // raised by the proxy, not the library; 0: none
    uint8_t *selectBuffer; // zeroed when given; NULL: none
    uint32_t selectSize;   // words
    uint8_t *feedbackBuffer;
    uint32_t feedbackSize;
    uint8_t modeStoreCharged; // dGLChargeModeStore counted its store
};

// What the executors keep while they run a request, one set per thread
// that runs them: the main thread's is the instance's own (DglInstance::lane),
// a GL thread's its lane's. dGLLane gives the calling thread's, so that two
// threads running requests of one instance never share one.
struct DglLane {
    // Whose context is current on this thread; 0: none.
    uint32_t currentTag;
    // The executors' results, until the next one.
    uint8_t *scratch;
    uint32_t scratchSize; // bytes the scratch holds (0 while it has none)
    // Written by the render executor between glBegin and glEnd; a GL
    // thread's stays set across requests while its client's primitive is
    // open, and only that thread reads or clears it.
    uint8_t inBeginEnd;
    // Client arrays switched on while a DrawArrays command runs: edge flag,
    // texture coordinate, color, index, normal, vertex, fog coordinate,
    // secondary color.
    uint8_t clientArrayOn[8];
    // Buffer names made (dGLGenBuffers).
    int32_t bufferCount;
    DglWork work; // what the request running may still spend (directwork)
};

// A lane's own connection to the display. The library keeps one renderer
// for each connection and screen, which draws one context's work at a time:
// lanes that shared a connection would wait for each other's frames after
// all.
struct DglLaneDisplay {
    DglLaneDisplay *next;
    uint32_t lane;
    Display *display;
};

struct DglBudget;

struct DglInstance {
    // Main thread: the list of instances.
    DglInstance *next;
    DglInstance *prev;
    // Main thread only: the executors' state while the main thread runs them;
    // a GL thread has its own (dGLLane).
    DglLane lane;
    // Set at bring-up; both threads call through it (Xlib takes its locks).
    Display *display; // the proxy's own Xlib connection
    // The lanes' connections (dGLLaneDisplay): the main thread changes the
    // list under dglRecordsLock, GL threads read it under that lock.
    DglLaneDisplay *laneDisplays;
    // Main thread only: users and library resources, counted by the GLX
    // handlers when they make or destroy them.
    uint16_t extraRefs; // users beyond the first
    uint32_t pbufferCount;
    uint32_t glxPixmapCount;
    uint32_t glxWindowCount;
    uint32_t tagCount; // highest tag slot in use; 0: none
    // Main thread, at bring-up and at a reload (which waits for an idle
    // thread): read by both.
    GlVersionCode glVersionCode; // the entries are resolved for it
    // The list is the main thread's, changed under dglRecordsLock (GL
    // threads walk it under that lock); a record goes only once its lane is
    // idle (dGLWhenLaneIdle); its pending error and select and feedback
    // blocks are its lane's holder's.
    DglContextHandle *contextHandles; // DglContextHandle::next
    // Charged by every thread that runs requests, under dglSharedLock.
    DglBudget *budget; // the clients' estimates (directbudget); NULL: none yet
    // Main thread at setup; read by both.
    uint64_t memoryLimit; // bytes per client; 0: dglDefaultMemoryLimit
    // Main thread at setup: busy threads of departed clients' lanes past
    // which new contexts are refused (dGLContextRoom); 0: the default.
    uint32_t leftThreads;
    uint8_t leftThreadsFull; // main thread: the refusal was logged
    // Main thread only: how long a primitive a lane holds open may keep the
    // others that need the lane waiting (directthread).
    uint32_t beginTimeout; // ms a client may stay between glBegin and glEnd
    // Clients that overstayed it lately (by index), whose open primitives
    // hold nobody until their time (loop clock, ms); a slot whose time passed
    // is free.
    struct {
        uint32_t client;
        int64_t until;
    } exclusiveDenied[16];
    // Raised by every thread that runs requests (std::atomic_ref): the
    // highest display list name made.
    uint32_t highestList;
    // The lists' costs (directwork; NULL until one is compiled), read and
    // changed by every thread that runs requests under dglSharedLock.
    DglLists *lists;
    // Main thread at bring-up; read by both.
    GlFeatures features; // of the last bring-up
    // Main thread only writes them (bindings change only while the thread is
    // idle; a tag going drops its jobs not yet begun); a job on the GL thread
    // reads the slot of its own tag.
    DglTagSlot tags[dglTagSlots];
    // Main thread only: the GL threads, one per lane (directthread), and what
    // became of them.
    DglThread *thread; // DglThread::next; NULL until a frame needs one
    // Its threads were let go of at a reset or exit: the instance closes, and
    // no thread is started for what is left of it.
    uint8_t threadFailed;
    // A thread could not be started, and the refusals of the requests that
    // needed one were logged; cleared once a thread is had again.
    uint8_t threadRefused;
    // A thread was let go of while the library worked for it (a reset or
    // exit does not wait): the record and what the library may still write
    // stay allocated.
    uint8_t threadLetGo;
    // Main thread at bring-up and at a reload (thread idle): read by both.
    LoadedLibrary *library; // NULL after a reload that failed
    DglEntryPoints entryPoints;
    char libraryList[dglListTextSize];
};

// What several threads that run requests change at once (the budget's
// charges, the lists' costs): held for the bookkeeping only, never across
// a library call that may take long.
extern std::recursive_mutex dglSharedLock;
// Held by the main thread while it changes the list of context records,
// and by a GL thread while it walks it.
extern std::mutex dglRecordsLock;

// The GL thread's lane while it runs a job; NULL on every other thread.
extern thread_local DglLane *dglThreadLane;
// The executors' state of the calling thread for the instance.
inline DglLane &dGLLane(DglInstance *instance)
{
    return dglThreadLane ? *dglThreadLane : instance->lane;
}
inline const DglLane &dGLLane(const DglInstance *instance)
{
    return dglThreadLane ? *dglThreadLane : instance->lane;
}

// Process-wide state of direct rendering; survives resets.
struct DglGlobals {
    DglInstance *instances; // DglInstance::next
    sigjmp_buf crashJump;   // the bring-up's crash guard
    uint32_t lastHandle;    // raised before each use
    // Bytes the library keeps for good of the contexts that drew in select
    // or feedback mode (dGLChargeModeStore); the library is never unloaded.
    std::atomic<uint64_t> modeStores;
};
extern DglGlobals dglGlobals;

// The bring-up of a Head's instance: NULL with *instanceOut set and features
// filled, or a message ("Display is remote", "No OpenGL capable visual
// available", "Out of memory (%s:%d)", the loader's, "Can't create direct
// rendering context using GL lib %s", "Can't make GLX context current", "GL
// lib has crashed"). *instanceOut is untouched on failure.
const char *dGLOpenInstance(const char *libraryList, GlVersionCode extensionGlxVersion,
                            Display *display, int screen, DglInstance **instanceOut,
                            GlFeatures *features);
// One user fewer; the last frees the instance (the library stays loaded and
// its contexts are not destroyed here). NULL is fine.
void dGLCloseInstance(DglInstance *instance);
int dGLHasInstances();
// Tells the user, on the note channel that a default configuration shows,
// who renders the GL of the proxy's display: the library's renderer (inside
// the program when its context is direct) and offeredVersion, the GL
// version the clients are given. The caller says it once per instance.
void dGLAnnounce(const DglInstance *instance, const char *offeredVersion);

// At least size bytes, contents not kept; NULL when the allocation failed
// (the instance then holds no buffer and a size of 0, so the next request
// tries again).
uint8_t *dGLGetScratch(DglInstance *instance, uint32_t size);
// A fresh buffer of dglScratchStart bytes.
void dGLResetScratch(DglInstance *instance);

// Resolves the library again once the instance holds no library context,
// pbuffer, GLX pixmap or GLX window; otherwise nothing.
void dGLReloadLibrary(DglInstance *instance);

// The first value glGetIntegerv writes, in whatever context is current.
int32_t dGLQueryInteger(DglInstance *instance, GLenum pname);
// The library's FBConfig of the screen with that GLX_FBCONFIG_ID, or NULL.
GLXFBConfig dGLFindFBConfig(DglInstance *instance, int screen, uint32_t fbconfigId);
// The screen's first FBConfig whose attribute (GLX_FBCONFIG_ID,
// GLX_VISUAL_ID, ...) has the value, or NULL.
// The configs are those of the connection given (NULL: the instance's).
GLXFBConfig dGLFindFBConfigBy(DglInstance *instance, int screen, int attribute, uint32_t value,
                              Display *on = NULL);

// The lane a new context of the current client goes to: that of the context
// it shares objects with (shareHandle, 0 for none), else the client's own.
uint32_t dGLNewContextLane(const DglInstance *instance, uint32_t shareHandle);
// The connection the lane's contexts are made on, opened at the lane's
// first use, on the lane's GL thread (on this one when the creation could
// not be handed over); the instance's own when none can be had, whose
// lanes then draw in turn.
Display *dGLLaneDisplay(DglInstance *instance, uint32_t lane);
// The connection a library drawable (a pbuffer, a GLX pixmap) was made on
// when the id lies in the range of one of the instance's connections; NULL
// for others (windows, made by clients on their own links).
Display *dGLMakerOfXid(const DglInstance *instance, uint32_t xid);
// That connection, or the instance's own for others.
Display *dGLDisplayOfXid(const DglInstance *instance, uint32_t xid);
// The lane's own connection out of the instance's list, for the caller to
// close where the library no longer works for it; NULL when it had none.
Display *dGLTakeLaneDisplay(DglInstance *instance, uint32_t lane);

// A new handle for a library context; 0 for NULL or when out of memory.
// shareHandle: the context it shares objects with, 0 for none; display: the
// connection it was made on (NULL: the instance's).
uint32_t dGLAddContext(DglInstance *instance, GLXContext context, uint32_t shareHandle = 0,
                       Display *display = NULL);
// The same for a context a lane's GL thread is still to make (context NULL
// and display NULL until it wrote them there: dGLSetContext), without
// waiting for any lane; 0 when out of memory.
uint32_t dGLAddPendingContext(DglInstance *instance, GLXContext context, uint32_t shareHandle,
                              Display *display);
// The library's context and the connection it was made on, written into the
// handle's record by the thread that made it.
void dGLSetContext(DglInstance *instance, uint32_t handle, GLXContext context, Display *display);
// NULL for a handle the instance does not know.
GLXContext dGLContextOfHandle(const DglInstance *instance, uint32_t handle);
// The record of the context current in the library (of the current tag);
// NULL with none.
DglContextHandle *dGLCurrentContext(DglInstance *instance);
// The record's blocks freed, the record unlinked and freed.
void dGLFreeContextHandle(DglInstance *instance, DglContextHandle *record);

// A GL error the proxy raises for the current context in place of a call it
// did not make: GLXGetError answers it before asking the library. The first
// one stays until it is answered, as the library keeps its own.
void dGLRaiseError(DglInstance *instance, GLenum error);
// The pending error of the current context, cleared; GL_NO_ERROR for none.
GLenum dGLTakePendingError(DglInstance *instance);

// The crash guard's signal handler: jumps back into the bring-up.
void dGLCrashHandler(int signal);
