// Xext/glx/direct/entrypoints.cpp - the resolution order of the GL library's
// entries and the pass that fills an instance's table from it.
#include "Xext/glx/direct/entrypoints.h"

#include <cstddef>
#include <cstdlib>

#include "Xext/glx/direct/instance.h"
#include "Xext/plugin.h"
#include "runtime/logging.h"
#include "xhelpers/xtarget.h"

namespace {

template <typename F> void (*zeroStub())()
{
    return reinterpret_cast<void (*)()>(&DglZeroStub<F>::call);
}

void **entrySlot(DglEntryPoints *entries, const DglEntryRow &row)
{
    return reinterpret_cast<void **>(reinterpret_cast<uint8_t *>(entries) + row.offset);
}

// A client's variables for its own GL library, which the program's library
// reads too: set in the shell that starts the program, the first would make
// its contexts indirect (GL sent on to a display that may have no GLX, or
// whose indirect renderer draws nothing). The program renders its GL
// directly whatever its clients want for themselves, so they go before the
// library reads them, and say so where the user looks.
constexpr const char *clientGlVariables[] = {"LIBGL_ALWAYS_INDIRECT"};

void dropClientGlVariables()
{
    for (const char *name : clientGlVariables) {
        const char *value = getenv(name);
        if (!value)
            continue;
        logEmit(logNoteChannel, __FILE__, __LINE__,
                logFormat("GL: %s=%s removed from the program's environment: it is for GL "
                          "clients, and the program renders its own GL directly",
                          name, value));
        unsetenv(name);
    }
}

// The library's shader cache writes on a thread of the lowest priority. The
// process's exit waits for every thread to end, and on a busy machine that
// one is scheduled seconds late: an exit on SIGTERM would wait for it. The
// program's contexts compile their shaders anew instead, unless the user
// asked for the cache.
void noLowestPriorityThreads()
{
    if (!getenv("MESA_SHADER_CACHE_DISABLE"))
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
}

} // namespace

const DglEntryRow dglEntryRows[] = {
#define DGL_ENTRY(name, entryClass, version, extension)                                            \
    {#name,                                                                                        \
     entryClass,                                                                                   \
     version,                                                                                      \
     extension,                                                                                    \
     offsetof(DglEntryPoints, name),                                                               \
     zeroStub<decltype(DglEntryPoints::name)>()},
#define DGL_HOOK DGL_ENTRY
#include "Xext/glx/direct/entrynames.h"
#undef DGL_ENTRY
#undef DGL_HOOK
};

const uint32_t dglEntryRowCount = sizeof dglEntryRows / sizeof dglEntryRows[0];

static_assert(sizeof dglEntryRows / sizeof dglEntryRows[0] == 612);
static_assert(sizeof(DglEntryPoints) == 612 * sizeof(void (*)()));

const char *dGLLoadLibrary(const char *libraryList, GlVersionCode glVersionCode,
                           DglInstance *instance)
{
    dropClientGlVariables();
    noLowestPriorityThreads();
    logStep("GLXvorn: Loading %s ...", libraryList);
    LoadedLibrary *library = NULL;
    if (const char *message = pluginLoadLibrary(libraryList, pluginNeverClose, &library))
        return message;
    instance->library = library;
    const char *path = pluginLibraryPath(library);
    logStep("GLXvorn: Resolving functions of %s ...", path);
    GlVersionCode served = glVersionCode;
    for (const DglEntryRow &row : dglEntryRows) {
        void **slot = entrySlot(&instance->entryPoints, row);
        const char *miss = pluginResolveSymbol(library, row.name, slot);
        if (!miss)
            continue;
        *slot = reinterpret_cast<void *>(row.stub);
        switch (row.entryClass) {
        case dglRequired:
        case dglSince:
            // Required names are GL 1.0's, the floor: their miss never lowers.
            if (row.entryClass == dglSince && served == row.version) {
                logStep("GLXvorn: No %s(), downgrading to GL %s ...", row.name,
                        unitVersionText(row.version - 1));
                served = row.version - 1;
            } else if (served > row.version) {
                pluginReleaseLibrary(library);
                instance->library = NULL;
                return miss;
            }
            break;
        case dglExtension: logStep("GLXvorn: No %s() for %s ...", row.name, row.extension); break;
        case dglUnchecked: break;
        }
    }
    dGLLane(instance).currentTag = 0;
    // X errors raised inside the library's own Xlib reach the proxy's handler.
    void *setHandler = NULL;
    if (!pluginResolveSymbol(library, "XSetErrorHandler", &setHandler))
        reinterpret_cast<XErrorHandler (*)(XErrorHandler)>(setHandler)(xtgtErrorHandler);
    return NULL;
}
