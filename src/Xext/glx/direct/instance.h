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
// none is given twice. Main thread only, but for the jobs the GL thread
// (directthread.h) runs: each field of DglInstance says which thread owns
// it. "The library's holder" is the GL thread while it has jobs in flight
// (dGLBusy) and the main thread otherwise; the main thread touches such a
// field only once the thread is idle (dGLSettle, dGLWhenIdle).
#pragma once
#include <atomic>
#include <csetjmp>
#include <cstdint>

#include "Xext/glx/direct/directwork.h"
#include "Xext/glx/direct/entrypoints.h"
#include "Xext/glx/negotiate.h"

struct DglThread;
struct LoadedLibrary;
struct Order;

constexpr uint32_t dglScratchStart = 0x4000;
constexpr uint32_t dglTagSlots = 256; // slot 0 is never used
constexpr uint32_t dglListTextSize = 4096;

// One binding of a library context to a draw and a read drawable.
struct DglTagSlot {
    GLXContext context; // NULL while the slot is free
    uint32_t draw;      // ids on the display
    uint32_t read;
    uint8_t fresh;  // bound, not yet made current
    uint32_t owner; // the GlxTag number that bound it last
};

// The select and feedback blocks are the context's: the library keeps
// writing the one it was given while the context records, whoever else
// calls, so a block goes only when the library took its replacement or the
// context is destroyed.
struct DglContextHandle {
    DglContextHandle *next;
    DglContextHandle *prev;
    uint32_t handle;
    GLXContext context;
    uint32_t group;        // the handle of its share group's first context
    uint32_t client;       // index of the client that made it (directbudget)
    GLenum pendingError;   // raised by the proxy, not the library; 0: none
    uint8_t *selectBuffer; // zeroed when given; NULL: none
    uint32_t selectSize;   // words
    uint8_t *feedbackBuffer;
    uint32_t feedbackSize;
    uint8_t modeStoreCharged; // dGLChargeModeStore counted its store
};

struct DglBudget;

struct DglInstance {
    // Main thread: the list of instances.
    DglInstance *next;
    DglInstance *prev;
    // The library's holder: whose context is current on its thread; 0: none.
    // A job on the GL thread sees the thread's own (directthread keeps it).
    uint32_t currentTag;
    // Set at bring-up; both threads call through it (Xlib takes its locks).
    Display *display; // the proxy's own Xlib connection
    // The library's holder: the executors' results, until the next one.
    uint8_t *scratch;
    uint32_t scratchSize; // bytes the scratch holds (0 while it has none)
    // The library's holder: written by the render executor on either thread.
    uint8_t inBeginEnd;
    // Main thread only: the exclusive service (directtags).
    uint8_t exclusiveHeld; // this instance holds a grab of dGLBeginExclusive
    uint32_t exclusiveTag; // the tag that was current when it took the grab
    // The library's holder. Client arrays switched on while a DrawArrays
    // command runs: edge flag, texture coordinate, color, index, normal,
    // vertex, fog coordinate, secondary color.
    uint8_t clientArrayOn[8];
    // Main thread only: users and library resources, counted by the GLX
    // handlers when they make or destroy them.
    uint16_t extraRefs; // users beyond the first
    uint32_t pbufferCount;
    uint32_t glxPixmapCount;
    uint32_t glxWindowCount;
    uint32_t tagCount; // highest tag slot in use; 0: none
    // The library's holder: buffer names made (dGLGenBuffers).
    int32_t bufferCount;
    // Main thread, at bring-up and at a reload (which waits for an idle
    // thread): read by both.
    GlVersionCode glVersionCode; // the entries are resolved for it
    // The list is the main thread's, changed only while the thread is idle
    // (dGLWhenIdle); a record's pending error and select and feedback
    // blocks are the library's holder's.
    DglContextHandle *contextHandles; // DglContextHandle::next
    // The library's holder charges; the main thread hands a leaving client's
    // charges on only while the thread is idle (dGLWhenIdle).
    DglBudget *budget; // the clients' estimates (directbudget); NULL: none yet
    // Main thread at setup; read by both.
    uint64_t memoryLimit; // bytes per client; 0: dglDefaultMemoryLimit
    // Main thread only: the exclusive service's time-out.
    uint32_t beginTimeout; // ms a client may stay between glBegin and glEnd
    Order *beginTimer;     // the loop's timer that ends it; NULL: none
    // Clients that overstayed the service lately (by index), not served
    // alone until their time (loop clock, ms); a slot whose time passed is free.
    struct {
        uint32_t client;
        int64_t until;
    } exclusiveDenied[16];
    // The library's holder: list names and the work a request may still make.
    uint32_t highestList; // the highest display list name made
    DglWork work;         // what the request running may still spend (directwork)
    // Main thread at bring-up; read by both.
    GlFeatures features; // of the last bring-up
    // Main thread only writes them (bindings change only while the thread is
    // idle; a tag going drops its jobs not yet begun); a job on the GL thread
    // reads the slot of its own tag.
    DglTagSlot tags[dglTagSlots];
    // Main thread only: the GL thread and what became of it.
    DglThread *thread;    // the GL thread (directthread); NULL until a frame needs it
    uint8_t threadFailed; // none could be had: everything runs here
    // Main thread only: nothing reached the library since a finish of every
    // tag ran on the GL thread for an image read (directthread).
    uint8_t finished;
    // Its thread was let go of while the library worked for it (a reset or
    // exit does not wait): the record and what the library may still write
    // stay allocated.
    uint8_t threadLetGo;
    // Main thread at bring-up and at a reload (thread idle): read by both.
    LoadedLibrary *library; // NULL after a reload that failed
    DglEntryPoints entryPoints;
    char libraryList[dglListTextSize];
};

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
GLXFBConfig dGLFindFBConfigBy(DglInstance *instance, int screen, int attribute, uint32_t value);

// A new handle for a library context; 0 for NULL or when out of memory.
// shareHandle: the context it shares objects with, 0 for none.
uint32_t dGLAddContext(DglInstance *instance, GLXContext context, uint32_t shareHandle = 0);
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
