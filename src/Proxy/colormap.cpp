// Proxy/colormap.cpp - colormap records and their colour cells.
#include "Proxy/colormap.h"

#include <cstdlib>

#include "Proxy/clientconnection.h"
#include "Proxy/resource.h"
#include "Proxy/xcore.h"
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

// Keeps the order of the entries that stay.
void dropClientEntries(ProxyColormap *colormap, const ProxyClient *client)
{
    constexpr uint8_t allocAll = 1;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < colormap->cellCount; i++) {
        ColorCellEntry entry = colormap->cells[i];
        if (entry.owner == client) {
            if (entry.readOnly || colormap->allocMode != allocAll)
                continue;
            entry.owner = NULL;
        }
        colormap->cells[kept++] = entry;
    }
    colormap->cellCount = kept;
    if (kept == 0) {
        free(colormap->cells);
        colormap->cells = NULL;
    }
}

} // namespace

void resReleaseColormap(ProxyColormap *colormap)
{
    if (colormap->screen)
        uninstall(colormap->screen, colormap->id);
    free(colormap->cells);
    free(colormap);
}

void resFreeClientCells(const ProxyClient *client)
{
    for (uint32_t index = resRowCount; index-- > 0;) {
        if (client->index != 0 && index == client->index)
            continue;
        const ResourceRow &row = proxyState->resourceRows[index];
        for (int32_t b = 0; b < row.bucketCount; b++)
            for (ResourceEntry *entry = row.buckets[b]; entry; entry = entry->next)
                if (entry->kind == resKindColormap)
                    dropClientEntries(static_cast<ProxyColormap *>(entry->object), client);
    }
}
