// Proxy/model/windowconfig.cpp - ConfigureWindow and CirculateWindow in the
// model: moves and resizes with the X11 gravity rules, the five stack modes
// and circulation, so that geometry and stacking stay what the real display
// now holds.
//
// The display answers the request itself, errors included; the model only
// follows what took effect, and leaves alone what another client's
// SubstructureRedirect turned into a request for that client.
#include "Proxy/model/window.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/model/resource.h"

#include <algorithm>

namespace {

constexpr uint8_t classInputOnly = 2;

// Value-mask bits of ConfigureWindow.
enum : uint32_t {
    cfgX = 0x1, cfgY = 0x2, cfgWidth = 0x4, cfgHeight = 0x8, cfgBorderWidth = 0x10,
    cfgSibling = 0x20, cfgStackMode = 0x40, cfgAll = 0x7F,
};

enum StackMode : uint32_t { stackAbove, stackBelow, stackTopIf, stackBottomIf, stackOpposite };

enum Change { changeNone, changeMove, changeResize };

constexpr int errValue = 2, errWindow = 3, errMatch = 8;

// What the request asks for, parsed from the value list.
struct Configuration {
    int32_t x;                 // outer position relative to the parent
    int32_t y;
    uint16_t width;
    uint16_t height;
    uint16_t borderWidth;
    ProxyWindow *sibling;
    uint32_t stackMode;
    Change change;
};

int placeStep(ProxyWindow *window, void *top)
{
    if (window != top) {
        window->absX = static_cast<int16_t>(window->parent->absX + window->relX);
        window->absY = static_cast<int16_t>(window->parent->absY + window->relY);
    }
    return winWalkDescend;
}

WinBox outerBox(const ProxyWindow *window)
{
    int32_t border = window->borderWidth;
    return WinBox{window->absX - border, window->absY - border,
                  window->absX + window->width + border, window->absY + window->height + border};
}

// A named sibling's outer box as the display tests it: clipped to the
// inside of every ancestor, so that a sibling lying outside its parent
// overlaps nothing. The search over all siblings (and circulation) takes
// the boxes unclipped.
WinBox clippedOuterBox(const ProxyWindow *window)
{
    WinBox box = outerBox(window);
    for (const ProxyWindow *ancestor = window->parent; ancestor; ancestor = ancestor->parent) {
        box.x1 = std::max(box.x1, (int32_t)ancestor->absX);
        box.y1 = std::max(box.y1, (int32_t)ancestor->absY);
        box.x2 = std::min(box.x2, (int32_t)ancestor->absX + ancestor->width);
        box.y2 = std::min(box.y2, (int32_t)ancestor->absY + ancestor->height);
    }
    return box;
}

// Shaped windows never count as overlapping.
bool overlaps(const ProxyWindow *window, const ProxyWindow *sibling, const WinBox *box,
              bool named = false)
{
    if (!sibling->mapped || window->boundingShape || sibling->boundingShape)
        return false;
    WinBox other = named ? clippedOuterBox(sibling) : outerBox(sibling);
    if (other.x1 >= other.x2 || other.y1 >= other.y2)
        return false;
    return box->x1 < other.x2 && other.x1 < box->x2 && box->y1 < other.y2 && other.y1 < box->y2;
}

bool liesAbove(const ProxyWindow *window, const ProxyWindow *sibling)
{
    for (const ProxyWindow *node = window->above; node; node = node->above)
        if (node == sibling)
            return true;
    return false;
}

// The sibling that lies directly below the window once it is at the top.
ProxyWindow *topPlace(ProxyWindow *window)
{
    ProxyWindow *top = window->parent->topChild;
    return top == window ? window->below : top;
}

// The stacking place (the sibling directly below the window afterwards,
// NULL for the bottom) that the stack mode gives for the new box.
ProxyWindow *stackPlace(ProxyWindow *window, const Configuration &config, const WinBox *box)
{
    ProxyWindow *sibling = config.sibling;
    ProxyWindow *unchanged = window->below;
    if (!window->above && !window->below)
        return unchanged; // an only child
    // The conditional modes test what is shown: an unmapped window, or an
    // unmapped sibling named, occludes nothing and stays where it is.
    if (config.stackMode >= stackTopIf && (!window->mapped || (sibling && !sibling->mapped)))
        return unchanged;
    bool above = sibling ? liesAbove(window, sibling) && overlaps(window, sibling, box, true)
                         : winOverlappedAbove(window, box);
    bool below = sibling ? liesAbove(sibling, window) && overlaps(window, sibling, box, true)
                         : winOverlappedBelow(window, box);
    switch (config.stackMode) {
    case stackAbove:
        return sibling ? sibling : topPlace(window);
    case stackBelow:
        if (!sibling)
            return NULL;
        return sibling->below == window ? unchanged : sibling->below;
    case stackTopIf:
        return above ? topPlace(window) : unchanged;
    case stackBottomIf:
        return below ? NULL : unchanged;
    default: // Opposite
        return above ? topPlace(window) : below ? NULL : unchanged;
    }
}

// Reads the value list; 0 or the error the display answers for it.
int parseConfiguration(ProxyWindow *window, uint32_t valueMask, const uint32_t *values,
                       Configuration *config)
{
    const uint32_t *value = values;
    if (valueMask & cfgX)
        config->x = static_cast<int16_t>(*value++);
    if (valueMask & cfgY)
        config->y = static_cast<int16_t>(*value++);
    if (valueMask & cfgWidth)
        config->width = static_cast<uint16_t>(*value++);
    if (valueMask & cfgHeight)
        config->height = static_cast<uint16_t>(*value++);
    if ((valueMask & (cfgX | cfgY | cfgWidth | cfgHeight)) &&
        (config->width == 0 || config->height == 0))
        return errValue;
    if (valueMask & cfgBorderWidth)
        config->borderWidth = static_cast<uint16_t>(*value++);
    if (valueMask & cfgSibling) {
        auto *sibling = static_cast<ProxyWindow *>(resLookupWindow(*value++));
        if (!sibling)
            return errWindow;
        if (sibling == window || sibling->parent != window->parent)
            return errMatch;
        config->sibling = sibling;
    }
    if (valueMask & cfgStackMode) {
        config->stackMode = *value++;
        if (config->stackMode > stackOpposite)
            return errValue;
    }
    if (valueMask & ~cfgAll)
        return errValue;
    config->change = valueMask & (cfgWidth | cfgHeight) ? changeResize
                     : valueMask & (cfgX | cfgY)        ? changeMove
                                                        : changeNone;
    return 0;
}

// Applies a configuration that differs from the window's state.
void applyConfiguration(ProxyWindow *window, uint32_t valueMask, const Configuration &config,
                        ProxyWindow *place)
{
    const ProxyWindow *parent = window->parent;
    int32_t oldX = window->absX - window->borderWidth - parent->absX;
    int32_t oldY = window->absY - window->borderWidth - parent->absY;
    if (valueMask & cfgBorderWidth) {
        if (config.change == changeNone) {
            // The outer corner stays: the inside shifts by the difference.
            winSetBorderWidth(window, config.borderWidth);
            winMove(window, oldX, oldY, place);
            return;
        }
        bool insideStays = config.change == changeMove &&
                           oldX + window->borderWidth == config.x + config.borderWidth &&
                           oldY + window->borderWidth == config.y + config.borderWidth;
        winSetBorderWidth(window, config.borderWidth);
        if (insideStays) {
            if (valueMask & cfgStackMode)
                winChangeStacking(window, place);
            return;
        }
    }
    if (config.change == changeMove)
        winMove(window, config.x, config.y, place);
    else if (config.change == changeResize)
        winMoveResize(window, config.x, config.y, config.width, config.height, place);
    else if (valueMask & cfgStackMode)
        winChangeStacking(window, place);
}

} // namespace

// ---- ConfigureWindow ----

int winConfigure(ProxyWindow *window, uint32_t valueMask, const uint32_t *values)
{
    if (window->windowClass == classInputOnly && (valueMask & cfgBorderWidth))
        return errMatch;
    if ((valueMask & cfgSibling) && !(valueMask & cfgStackMode))
        return errMatch;
    ProxyWindow *parent = window->parent;
    Configuration config{};
    config.x = parent ? window->absX - window->borderWidth - parent->absX : window->absX;
    config.y = parent ? window->absY - window->borderWidth - parent->absY : window->absY;
    config.width = window->width;
    config.height = window->height;
    config.borderWidth = window->borderWidth;
    if (int error = parseConfiguration(window, valueMask, values, &config))
        return error;
    if (!parent)
        return 0; // roots never change
    ProxyWindow *place = window->below;
    if (valueMask & cfgStackMode) {
        int32_t border = config.borderWidth;
        WinBox box{parent->absX + config.x, parent->absY + config.y,
                   parent->absX + config.x + config.width + 2 * border,
                   parent->absY + config.y + config.height + 2 * border};
        place = stackPlace(window, config, &box);
    }
    // The display sends the redirecting client a ConfigureRequest instead.
    if (!window->overrideRedirect && winOtherRedirects(parent, currentClient))
        return 0;
    if (config.change == changeResize && config.width == window->width &&
        config.height == window->height) {
        if (valueMask & (cfgX | cfgY))
            config.change = changeMove;
        else if (valueMask & (cfgBorderWidth | cfgStackMode))
            config.change = changeNone;
        else
            return 0;
    }
    int32_t oldX = window->absX - window->borderWidth - parent->absX;
    int32_t oldY = window->absY - window->borderWidth - parent->absY;
    if (config.change != changeResize && config.x == oldX && config.y == oldY &&
        config.borderWidth == window->borderWidth && place == window->below)
        return 0;
    applyConfiguration(window, valueMask, config, place);
    return 0;
}

// ---- CirculateWindow ----

void winCirculate(ProxyWindow *parent, uint32_t direction)
{
    // Other directions the display refuses with BadValue.
    if (direction > 1 || winOtherRedirects(parent, currentClient))
        return;
    if (direction == 0) {
        for (ProxyWindow *child = parent->bottomChild; child; child = child->above) {
            WinBox box = outerBox(child);
            if (child->mapped && winOverlappedAbove(child, &box)) {
                winChangeStacking(child, topPlace(child));
                return;
            }
        }
        return;
    }
    for (ProxyWindow *child = parent->topChild; child; child = child->below) {
        WinBox box = outerBox(child);
        if (child->mapped && winOverlappedBelow(child, &box)) {
            winChangeStacking(child, NULL);
            return;
        }
    }
}

// ---- Steps ----

void winMove(ProxyWindow *window, int32_t x, int32_t y, ProxyWindow *sibling)
{
    const ProxyWindow *parent = window->parent;
    int32_t oldAbsX = window->absX, oldAbsY = window->absY;
    window->relX = x + window->borderWidth;
    window->relY = y + window->borderWidth;
    window->absX = static_cast<int16_t>(parent->absX + window->relX);
    window->absY = static_cast<int16_t>(parent->absY + window->relY);
    winChangeStacking(window, sibling);
    winMoveChildren(window, window->absX - oldAbsX, window->absY - oldAbsY, 0, 0);
}

void winMoveResize(ProxyWindow *window, int32_t x, int32_t y, uint16_t width, uint16_t height,
                   ProxyWindow *sibling)
{
    if (window->drawable)
        for (ProxyWindow *child = window->topChild; child; child = child->below)
            if (child->winGravity == 0) // Unmap
                winUnmap(child, 1);
    const ProxyWindow *parent = window->parent;
    int32_t oldAbsX = window->absX, oldAbsY = window->absY;
    int32_t dw = width - window->width, dh = height - window->height;
    window->relX = x + window->borderWidth;
    window->relY = y + window->borderWidth;
    window->width = width;
    window->height = height;
    window->absX = static_cast<int16_t>(parent->absX + window->relX);
    window->absY = static_cast<int16_t>(parent->absY + window->relY);
    winMoveChildren(window, window->absX - oldAbsX, window->absY - oldAbsY, dw, dh);
    winChangeStacking(window, sibling);
}

void winSetBorderWidth(ProxyWindow *window, uint16_t width)
{
    window->borderWidth = width;
}

void winChangeStacking(ProxyWindow *window, ProxyWindow *sibling)
{
    winRestack(window, sibling);
}

void winMoveChildren(ProxyWindow *window, int32_t dx, int32_t dy, int32_t dw, int32_t dh)
{
    if (dw != 0 || dh != 0)
        for (ProxyWindow *child = window->topChild; child; child = child->below)
            if (child->winGravity > 1)
                winGravityOffset(child->winGravity, dx, dy, dw, dh, &child->relX, &child->relY);
    // Positions are stored both ways: every descendant's absolute one
    // follows from its relative one.
    winWalk(window, placeStep, window);
}

void winGravityOffset(uint8_t gravity, int32_t dx, int32_t dy, int32_t dw, int32_t dh,
                      int32_t *x, int32_t *y)
{
    // Halves truncate toward zero, as C division does.
    switch (gravity) {
    case 2: *x += dw / 2; break;                  // North
    case 3: *x += dw; break;                      // NorthEast
    case 4: *y += dh / 2; break;                  // West
    case 5: *x += dw / 2; *y += dh / 2; break;    // Center
    case 6: *x += dw; *y += dh / 2; break;        // East
    case 7: *y += dh; break;                      // SouthWest
    case 8: *x += dw / 2; *y += dh; break;        // South
    case 9: *x += dw; *y += dh; break;            // SouthEast
    case 10: *x -= dx; *y -= dy; break;           // Static: the screen place stays
    default: break;                               // Unmap, NorthWest, out of range
    }
}

int winOverlappedAbove(const ProxyWindow *window, const WinBox *box)
{
    for (const ProxyWindow *sibling = window->above; sibling; sibling = sibling->above)
        if (overlaps(window, sibling, box))
            return 1;
    return 0;
}

int winOverlappedBelow(const ProxyWindow *window, const WinBox *box)
{
    for (const ProxyWindow *sibling = window->below; sibling; sibling = sibling->below)
        if (overlaps(window, sibling, box))
            return 1;
    return 0;
}
