// Xext/glx/direct/entrypoints.h - the table of GL and GLX functions through which
// direct rendering calls the system's GL library, and the pass that opens the
// library and fills it.
//
// Every entry is typed as the library's function, so callers call it as
// they would the library. A name the library lacks holds a stub of the same
// type that does nothing and returns 0 or NULL: a caller that reads a result
// from a missing function reads "nothing", never what was left in a
// register. Every entry can thus be called at any time after a pass.
//
// The pass (dGLLoadLibrary) resolves the names of entrynames.h in their
// order; each name's class says whether its absence fails the load, lowers
// the GL version served for the rest of the pass, is logged, or is ignored.
// The version is a local of the pass: the instance keeps the one it was made
// for. The library is opened never to be closed: the proxy's Xlib connection
// outlives it otherwise, and a close of that connection after the library
// went away crashes inside the library's close hooks.
//
// Main thread only.
#pragma once
#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#ifndef GLX_GLXEXT_PROTOTYPES
#define GLX_GLXEXT_PROTOTYPES 1
#endif
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <GL/glxext.h>

#include <cstdint>
#include <type_traits>

#include "runtime/units.h"

struct DglInstance;

// What a missing name means for the load.
enum DglEntryClass : uint8_t {
    dglRequired,  // GL 1.0
    dglSince,     // a later GL version
    dglExtension, // logged with the extension's name
    dglUnchecked, // the program's own hooks
};

struct DglEntryPoints {
// The argument names the member: it cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define DGL_ENTRY(name, entryClass, version, extension) decltype(&::name) name;
#define DGL_HOOK(name, entryClass, version, extension) void (*name)();
// NOLINTEND(bugprone-macro-parentheses)
#include "Xext/glx/direct/entrynames.h"
#undef DGL_ENTRY
#undef DGL_HOOK
};

// A function of an entry's own type that does nothing and returns 0, NULL
// or nothing: what a missing name holds, and a stand-in for tests.
// For an entry: DglZeroStub<decltype(DglEntryPoints::name)>::call.
template <typename F> struct DglZeroStub;

template <typename R, typename... A> struct DglZeroStub<R (*)(A...)> {
    static R call(A...)
    {
        if constexpr (!std::is_void_v<R>)
            return R{};
    }
};

// One name of the resolution order.
struct DglEntryRow {
    const char *name;
    DglEntryClass entryClass;
    GlVersionCode version; // dglRequired: 1.0; dglSince: the first version with it
    const char *extension; // dglExtension only
    uint32_t offset;       // of the entry in DglEntryPoints
    void (*stub)();        // what a miss stores: typed as the entry, returns 0
};

// The 612 rows in resolution order.
extern const DglEntryRow dglEntryRows[];
extern const uint32_t dglEntryRowCount;

// Opens the first library of the colon-separated list (never to be closed)
// and fills the instance's library and entryPoints; currentTag becomes 0, and
// the library's Xlib gets the proxy's error handler. NULL, or the loader's
// message ("No library name given", "Can't open library '%s': %s"), or
// "No %s() in %s (%s)" for a required or versioned name missing while the
// version served is above the name's (the library is released again and
// instance->library is NULL then).
const char *dGLLoadLibrary(const char *libraryList, GlVersionCode glVersionCode,
                           DglInstance *instance);
