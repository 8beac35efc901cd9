// Xext/glx/direct/entrypoints.cpp - the resolution order of the GL library's
// entries and the pass that fills an instance's table from it.
#include "Xext/glx/direct/entrypoints.h"

#include <cstddef>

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
    instance->currentTag = 0;
    // X errors raised inside the library's own Xlib reach the proxy's handler.
    void *setHandler = NULL;
    if (!pluginResolveSymbol(library, "XSetErrorHandler", &setHandler))
        reinterpret_cast<XErrorHandler (*)(XErrorHandler)>(setHandler)(xtgtErrorHandler);
    return NULL;
}
