// support/keeploaded.h - keeps every shared library now loaded in the
// process until it exits.
//
// The GL library loads its renderer's driver on a display's first use and
// unloads it when that display closes. What the driver itself never frees
// would then be reported at exit as leaks of an unknown module, which no
// suppression can name; kept loaded, its blocks stay reachable from the
// driver or are reported under the driver's own name.
#pragma once
#include <dlfcn.h>
#include <link.h>

inline void keepLoadedLibrariesLoaded()
{
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *) {
            // RTLD_NOLOAD takes no new library, only a reference that
            // RTLD_NODELETE makes permanent; the handle is never closed.
            if (info->dlpi_name && info->dlpi_name[0])
                dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}
