// Xext/plugin.cpp - the library loader over the system's dynamic loader.
#include "Xext/plugin.h"

#include "runtime/links.h"
#include "runtime/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <strings.h>

LoadedLibrary *loadedLibraries = NULL;

namespace {

bool startsWith(const char *text, size_t length, const char *prefix)
{
    size_t n = strlen(prefix);
    return length >= n && strncmp(text, prefix, n) == 0;
}

// The text from the entry's last '.' is ".so", in any case.
bool endsInSo(const char *entry, size_t length)
{
    const char *dot = NULL;
    for (size_t i = 0; i < length; i++)
        if (entry[i] == '.')
            dot = entry + i;
    return dot && entry + length - dot == 3 && strncasecmp(dot, ".so", 3) == 0;
}

// The name to open for an entry of length characters, cut to what the
// buffer holds (pluginPathMax characters and the end).
void formPath(const char *entry, size_t length, char *path)
{
    int n = (int)(length < pluginPathMax ? length : pluginPathMax);
    if (entry[0] == '/' || startsWith(entry, length, "lib") || endsInSo(entry, length))
        snprintf(path, pluginPathMax + 1, "%.*s", n, entry);
    else
        snprintf(path, pluginPathMax + 1, "lib%.*s.so", n, entry);
}

LoadedLibrary *findByPath(const char *path)
{
    for (LoadedLibrary *library = loadedLibraries; library; library = library->next)
        if (strcmp(library->path, path) == 0)
            return library;
    return NULL;
}

LoadedLibrary *findByHandle(void *handle)
{
    for (LoadedLibrary *library = loadedLibraries; library; library = library->next)
        if (library->handle == handle)
            return library;
    return NULL;
}

LoadedLibrary *oneMoreUser(LoadedLibrary *library)
{
    library->extraUsers++;
    return library;
}

// NULL and *library, or a message; a handle the list already holds under
// another name is closed again.
const char *openPath(const char *path, uint16_t flags, LoadedLibrary **library)
{
    int mode = (flags & pluginBindNow ? RTLD_NOW : RTLD_LAZY) |
               (flags & pluginGlobal ? RTLD_GLOBAL : RTLD_LOCAL);
    void *handle = dlopen(path, mode);
    if (!handle) {
        const char *reason = dlerror();
        return msgFormat("Can't open library '%s': %s", path, reason ? reason : "NULL");
    }
    if (LoadedLibrary *same = findByHandle(handle)) {
        // The loader counted this open too; the record counts its users.
        dlclose(handle);
        *library = oneMoreUser(same);
        return NULL;
    }
    LoadedLibrary *record = (LoadedLibrary *)memCalloc(1, sizeof(LoadedLibrary));
    if (!record) {
        dlclose(handle);
        return msgOutOfMemory(__FILE__, __LINE__);
    }
    record->handle = handle;
    record->flags = flags;
    snprintf(record->path, sizeof record->path, "%s", path);
    linkAppend(loadedLibraries, record);
    *library = record;
    return NULL;
}

} // namespace

void pluginEmptyFunction() {}

const char *pluginLoadLibrary(const char *list, uint16_t flags, LoadedLibrary **library)
{
    const char *message = "No library name given";
    char path[pluginPathMax + 1];
    for (const char *entry = list; *entry;) {
        size_t length = strcspn(entry, ":");
        const char *next = entry[length] ? entry + length + 1 : entry + length;
        if (length != 0) {
            formPath(entry, length, path);
            if (LoadedLibrary *open = findByPath(path)) {
                *library = oneMoreUser(open);
                return NULL;
            }
            message = openPath(path, flags, library);
            if (!message)
                return NULL;
        }
        entry = next;
    }
    return message;
}

const char *pluginResolveSymbol(LoadedLibrary *library, const char *name, void **symbol)
{
    dlerror(); // a missing symbol must not report an older failure
    *symbol = dlsym(library->handle, name);
    if (*symbol)
        return NULL;
    const char *reason = dlerror();
    *symbol = (void *)pluginEmptyFunction;
    return msgFormat("No %s() in %s (%s)", name, library->path, reason ? reason : "NULL");
}

const char *pluginReleaseLibrary(LoadedLibrary *library)
{
    if (library->extraUsers != 0) {
        library->extraUsers--;
        return NULL;
    }
    if (library->flags & pluginNeverClose)
        return NULL;
    if (const char *message = pluginCloseHandle(library->handle))
        return message;
    linkUnlink(loadedLibraries, library);
    free(library);
    return NULL;
}

const char *pluginLibraryPath(const LoadedLibrary *library)
{
    return library->path;
}

const char *pluginCloseHandle(void *handle)
{
    if (dlclose(handle) == 0)
        return NULL;
    const char *reason = dlerror();
    return msgFormat("%s", reason ? reason : "dlclose failed");
}
