// Xext/glx/direct/directthread.h - the GL thread of a direct instance: the
// library draws a client's frames there, so that a frame, which costs the
// library a millisecond or more, holds neither the main thread nor the
// clients it serves meanwhile.
//
// Only two requests are handed over, and only when nothing but the instance
// and the library takes part in them: a GLXRender (or the command of a
// GLXRenderLarge) whose commands are all ones the library executes by
// itself (dGLRenderDetachable), and a GLXSwapBuffers while no recording
// waits for the frame. The main thread copies the commands and goes on: the
// client may send further frames, which queue behind (two frames ahead at
// most, then it is not read), while anything else it sends waits in its
// input until its frames ran (ProxyClient::glFramesAhead, glWaiting); every
// other client's GLX request waits until the queue is empty, so the library
// sees one client's requests at a time in the order the main thread took
// them, as before. Everything else of direct rendering stays on the main
// thread: every function of direct/ first waits for the frames in flight
// (dGLSettle), and one that makes a context current takes the library back
// from the GL thread (dGLTakeLibrary). A context is current on one thread at
// a time: the instance's currentTag counts for the thread that holds the
// library, the other sees 0.
//
// On the GL thread the log entries are held and written by the main thread
// when the frame has ended there, the scratch buffer is not used, and the client is
// named from what the main thread copied; the instance belongs to the GL
// thread while frames are in flight, but for the tags and the exclusive
// service, which only the main thread changes. The main thread learns that
// the queue ran empty through an event descriptor in its loop.
#pragma once
#include <cstdint>

struct DglInstance;
struct DglThread;
struct ProxyClient;

// Hands the GLXRender commands from start up to end (the one command of a
// GLXRenderLarge when large) for the tag to the GL thread, behind the
// current client's frames there; false when they must run here.
bool dGLDetachRender(DglInstance *instance, uint32_t tag, const uint8_t *start, const uint8_t *end,
                     bool large);
// The same for a GLXSwapBuffers of the drawable (an id on the display).
bool dGLDetachSwap(DglInstance *instance, uint32_t tag, uint32_t drawable);

// Waits for the requests on the instance's GL thread and ends them here
// (their log entries written); at once when none is there or on the GL
// thread.
void dGLSettle(DglInstance *instance);
// dGLSettle, then the GL thread releases its current context, so that this
// thread may make one current.
void dGLTakeLibrary(DglInstance *instance);
// Ends the instance's thread, its context released; before the instance goes.
void dGLStopThread(DglInstance *instance);

// True on a GL thread.
bool dGLOnThread();
// The client whose request runs: the copy on the GL thread, currentClient's
// on the main thread.
const char *dGLClientName();
uint32_t dGLClientIndex();

// The hooks of the request path while instances exist: a GLX request waits
// in its client's input while a frame runs (xprotoRequestWaits), and one
// that reaches its handler all the same waits for the frame
// (extBeforeRequest).
void dGLInstallRequestHooks(uint8_t glxMajor);
void dGLRemoveRequestHooks();
