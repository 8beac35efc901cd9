// Xext/plugin.h - the loader of the shared libraries that direct rendering
// opens at run time (a GL library from a list such as "libGL:libGL.so.1").
//
// One opened library is shared by all its users: loading a list whose entry
// is already open, or that the system's loader resolves to an open library
// under another name, counts one more user of the same record, and the
// library is closed when its last user releases it (never, when it was
// opened with pluginNeverClose). A symbol that is missing resolves to an
// empty function, so that a caller may go on and call it without crashing.
//
// Failures are message texts (NULL: success), logged nowhere here. The list
// is process-wide and survives resets. Main thread only: the list has no
// lock.
#pragma once
#include <cstdint>

// Flags of pluginLoadLibrary, kept in the record.
enum : uint16_t {
    pluginBindNow = 1,    // every symbol resolved at load (else lazily)
    pluginGlobal = 2,     // symbols visible to libraries loaded later (else local)
    pluginNeverClose = 4, // stays loaded after its last release
};

// The longest library name: a longer list entry is cut to it.
constexpr uint32_t pluginPathMax = 4095;

struct LoadedLibrary {
    LoadedLibrary *next;
    LoadedLibrary *prev; // the head's prev is the tail
    void *handle;        // from the system's loader
    uint16_t flags;
    uint16_t extraUsers;          // users beyond the first
    char path[pluginPathMax + 1]; // the name that was opened
};

// Every open library, in load order; LoadedLibrary::next.
extern LoadedLibrary *loadedLibraries;

// Opens the first loadable entry of a colon-separated list. An entry that
// starts with '/' or "lib", or ends in ".so" (any case), is opened as it is;
// any other becomes "lib" + entry + ".so". NULL and *library, or the message
// of the last entry that failed ("No library name given" for an empty list).
const char *pluginLoadLibrary(const char *list, uint16_t flags, LoadedLibrary **library);
// NULL and the symbol; or the message "No NAME() in PATH (...)" and
// pluginEmptyFunction in *symbol.
const char *pluginResolveSymbol(LoadedLibrary *library, const char *name, void **symbol);
// One user fewer; the last one closes and frees the record (not with
// pluginNeverClose). A failed close returns the loader's text and leaves the
// record listed.
const char *pluginReleaseLibrary(LoadedLibrary *library);
const char *pluginLibraryPath(const LoadedLibrary *library);
// Closes a handle of the system's loader: NULL or the loader's text.
const char *pluginCloseHandle(void *handle);
// Does nothing: what a missing symbol resolves to.
void pluginEmptyFunction();
