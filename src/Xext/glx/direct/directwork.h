// Xext/glx/direct/directwork.h - the work one render request may make the GL
// library of a direct Head do, where a few bytes of it would otherwise be
// unbounded: display lists called (the lists they call in turn, to any
// depth) and evaluated points.
//
// Work is counted in units: a call a list makes, a vertex a list replays,
// and a point evaluated times the order of the map it is evaluated on (the
// highest order among the maps enabled for it, 1 with none). A request may
// spend dglRequestWork of them, about what the commands of the largest
// request would cost sent one by one: a command whose work would pass what
// is left of it is not executed, and the current context gets
// GL_OUT_OF_MEMORY as its pending error (dGLRaiseError), as for a list the
// library could not run.
//
// A display list's cost is counted when it is made, along its nesting: its
// own commands, and for each call the cost of the list called. Each list's
// cost is kept per share group (DglContextHandle::group); a list made again,
// or made after a list that calls it, has the costs of all its callers
// counted again, and a list in a cycle of calls, or one that calls lists by
// names relative to a list base it does not set itself, costs more than any
// request may spend. A list the group does not hold costs nothing beyond its
// call; a deleted one leaves its callers' costs as they were. In a list, a
// point is counted at the highest order the library allows, the map being
// unknown until the list runs.
//
// The vertices a command hands the library to draw (a list's along its
// nesting, as its cost) are charged before it runs to what the library
// holds undrawn (dGLChargeQueuedVertices, directbudget): glVertex, generic
// attribute 0 (which ends a vertex as glVertex does), glArrayElement, a
// rectangle's four, evaluated points; a draw from arrays by its count, once
// its executor has found that its arrays hold it (dGLWorkDraw).
//
// The memory a list holds is charged as it compiles (directbudget): a copy
// of each command it keeps; and the texture images it makes each time it
// runs are noted with it, to be charged at each call, the lists it calls
// with theirs.
//
// Whoever runs the library uses these (the main thread, or the GL thread
// while frames are in flight; the two never at once, directthread.h).
#pragma once
#include <cstdint>
#include <functional>

struct DglInstance;
struct DglLists;

// The work units of one render request.
constexpr uint64_t dglRequestWork = uint64_t(1) << 22;

// The count of the thread running a request (DglLane; zeroed with it).
struct DglWork {
    uint64_t spent;    // by the request running
    uint64_t order[2]; // the enabled maps' highest, 1-D and 2-D, while ordersKnown
    uint8_t ordersKnown;
    // The estimate of a vertex for the request's drawable (0: not read
    // yet), charged by dGLChargeQueuedVertices (directbudget).
    uint64_t vertexBytes;
    // Vertices of the open primitive charged at its glBegin
    // (dGLWorkChargePrimitive), which its vertex commands use up.
    uint64_t prepaid;
};

// A GLXRender or GLXRenderLarge begins: the whole budget is left.
void dGLWorkBeginRequest(DglInstance *instance);
// Whether the command of opcode (its fixed part known to lie in its length
// bytes) may run: its work counted against what the request has left, and
// noted for the list the current context compiles. False (refused, the
// pending error raised and warned) when it would pass the request's budget.
bool dGLWorkAdmit(DglInstance *instance, uint32_t opcode, const uint8_t *body, uint32_t length);

// Before a glBegin on a GL thread, commands after it up to end: the
// vertices they give the primitive up to its glEnd (none when the request
// does not close it) are charged at once, the library finished first if
// need be, since nothing can be finished halfway through a primitive.
// A primitive larger than the client's room is charged vertex by vertex
// as before, and refused where it passes the room.
void dGLWorkChargePrimitive(DglInstance *instance, const uint8_t *commands, const uint8_t *end);

// After glNewList, glEndList and glDeleteLists on the current context.
void dGLWorkNewList(DglInstance *instance);
void dGLWorkEndList(DglInstance *instance);
void dGLWorkDeleteLists(DglInstance *instance, uint32_t first, uint32_t range);
// Before a library context's record goes: what it compiled is dropped, and
// the lists of its share group when it was the group's last context.
void dGLWorkForgetContext(DglInstance *instance, uint32_t handle, uint32_t group);
// Everything the instance counted, for its end or a reload.
void dGLFreeWork(DglInstance *instance);

// The current context compiles a list without running it (GL_COMPILE):
// what its commands hold is the list's, charged as it compiles.
bool dGLWorkCompilesOnly(DglInstance *instance);

// A draw from arrays of count vertices in mode, its arrays found to hold
// them, made by draw(first, n) for n vertices from the draw's first one:
// charged to what the library holds undrawn (dGLChargeQueuedVertices)
// unless the current context only compiles it. On a GL thread, outside
// glBegin/glEnd, a draw past the client's room is made in pieces of whole
// primitives (strips overlapping) with the library finished between them;
// loops, fans and polygons, and draws on the main thread, go whole or not
// at all. false after GL_OUT_OF_MEMORY: the rest is not drawn.
bool dGLWorkDraw(DglInstance *instance, uint32_t mode, int32_t count,
                 const std::function<void(int32_t first, int32_t count)> &draw);

// The cost a call of the list would spend on the current context (its call
// included); what the budget refuses.
uint64_t dGLListCallCost(DglInstance *instance, uint32_t list);
