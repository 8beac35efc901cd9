// Proxy/colormap.cpp - colormap records and their colour cells.
#include "Proxy/colormap.h"

#include <cstdlib>

#include "Proxy/xscreen.h"

namespace {

// Every occurrence goes: an installed list that named the id twice must not
// keep a dangling id of a freed colormap.
void uninstall(MetaScreen *screen, uint32_t id)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < screen->installedColormapCount; i++)
        if (screen->installedColormaps[i] != id)
            screen->installedColormaps[kept++] = screen->installedColormaps[i];
    screen->installedColormapCount = kept;
}

} // namespace

void resReleaseColormap(ProxyColormap *colormap)
{
    if (colormap->screen)
        uninstall(colormap->screen, colormap->id);
    free(colormap->cells);
    free(colormap);
}
