// Proxy/requests/corerows_test.cpp - every core request row against the
// protocol headers: its fixed size and length rule against sz_x...Req, its
// swap layout against the header's struct, field by field.
//
// The rows' own tests take a row's numbers as given; a wrong size or a layout
// that swaps two byte fields as one short passes them. Here the truth is
// X11/Xproto.h: the offsets and widths the compiler gives the request's
// struct, and the protocol's unit of what follows the fixed part.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/xcore.h"

#include <X11/Xproto.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

struct HeaderField {
    uint32_t offset;
    uint32_t width;
    const char *name;
};

// What follows the fixed part, in the protocol's unit.
enum Tail {
    none,       // nothing: the request is of fixed size
    bytes,      // STRING8, CHAR2B, text items, image data, keycodes
    words32,    // values, atoms, pixels, keysyms
    byHandler,  // converted by the handler once a count is known (ChangeProperty)
    points,     // xPoint
    rectangles, // xRectangle
    segments,   // xSegment
    arcs,       // xArc
    colorItems, // xColorItem
};

HeaderField field(size_t offset, size_t width, const char *name)
{
    return {uint32_t(offset), uint32_t(width), name};
}

struct TailItem {
    uint32_t size;
    std::vector<HeaderField> fields;
};

#define F(T, f) field(offsetof(T, f), sizeof(((T *)0)->f), #f)

TailItem tailItem(Tail tail)
{
    switch (tail) {
    case none:
    case byHandler: return {0, {}};
    case bytes: return {1, {{0, 1, "byte"}}};
    case words32: return {4, {{0, 4, "word"}}};
    case points: return {sz_xPoint, {F(xPoint, x), F(xPoint, y)}};
    case rectangles:
        return {sz_xRectangle,
                {F(xRectangle, x), F(xRectangle, y), F(xRectangle, width), F(xRectangle, height)}};
    case segments:
        return {sz_xSegment, {F(xSegment, x1), F(xSegment, y1), F(xSegment, x2), F(xSegment, y2)}};
    case arcs:
        return {sz_xArc,
                {F(xArc, x), F(xArc, y), F(xArc, width), F(xArc, height), F(xArc, angle1),
                 F(xArc, angle2)}};
    case colorItems:
        return {sz_xColorItem,
                {F(xColorItem, pixel), F(xColorItem, red), F(xColorItem, green),
                 F(xColorItem, blue), F(xColorItem, flags), F(xColorItem, pad)}};
    }
    return {0, {}};
}

#undef F
#define F(f) field(offsetof(T, f), sizeof(((T *)0)->f), #f)

// The fields of the struct a core major's fixed part is laid out by.
std::vector<HeaderField> headerFields(uint8_t major)
{
    switch (major) {
    case X_CreateWindow: {
        using T = xCreateWindowReq;
        return {F(reqType), F(depth),  F(length),      F(wid),     F(parent), F(x),   F(y),
                F(width),   F(height), F(borderWidth), F(c_class), F(visual), F(mask)};
    }
    case X_ChangeWindowAttributes: {
        using T = xChangeWindowAttributesReq;
        return {F(reqType), F(pad), F(length), F(window), F(valueMask)};
    }
    case X_GetWindowAttributes:
    case X_DestroyWindow:
    case X_DestroySubwindows:
    case X_MapWindow:
    case X_MapSubwindows:
    case X_UnmapWindow:
    case X_UnmapSubwindows:
    case X_GetGeometry:
    case X_QueryTree:
    case X_GetAtomName:
    case X_ListProperties:
    case X_GetSelectionOwner:
    case X_UngrabPointer:
    case X_UngrabKeyboard:
    case X_QueryPointer:
    case X_CloseFont:
    case X_QueryFont:
    case X_FreePixmap:
    case X_FreeGC:
    case X_FreeColormap:
    case X_InstallColormap:
    case X_UninstallColormap:
    case X_ListInstalledColormaps:
    case X_FreeCursor:
    case X_KillClient: {
        using T = xResourceReq;
        return {F(reqType), F(pad), F(length), F(id)};
    }
    case X_ChangeSaveSet: {
        using T = xChangeSaveSetReq;
        return {F(reqType), F(mode), F(length), F(window)};
    }
    case X_ReparentWindow: {
        using T = xReparentWindowReq;
        return {F(reqType), F(pad), F(length), F(window), F(parent), F(x), F(y)};
    }
    case X_ConfigureWindow: {
        using T = xConfigureWindowReq;
        return {F(reqType), F(pad), F(length), F(window), F(mask), F(pad2)};
    }
    case X_CirculateWindow: {
        using T = xCirculateWindowReq;
        return {F(reqType), F(direction), F(length), F(window)};
    }
    case X_InternAtom: {
        using T = xInternAtomReq;
        return {F(reqType), F(onlyIfExists), F(length), F(nbytes), F(pad)};
    }
    case X_ChangeProperty: {
        using T = xChangePropertyReq;
        return {F(reqType), F(mode),   F(length), F(window), F(property),
                F(type),    F(format), F(pad),    F(nUnits)};
    }
    case X_DeleteProperty: {
        using T = xDeletePropertyReq;
        return {F(reqType), F(pad), F(length), F(window), F(property)};
    }
    case X_GetProperty: {
        using T = xGetPropertyReq;
        return {F(reqType),  F(c_delete), F(length),     F(window),
                F(property), F(type),     F(longOffset), F(longLength)};
    }
    case X_SetSelectionOwner: {
        using T = xSetSelectionOwnerReq;
        return {F(reqType), F(pad), F(length), F(window), F(selection), F(time)};
    }
    case X_ConvertSelection: {
        using T = xConvertSelectionReq;
        return {F(reqType),   F(pad),    F(length),   F(requestor),
                F(selection), F(target), F(property), F(time)};
    }
    case X_SendEvent: {
        using T = xSendEventReq;
        return {F(reqType), F(propagate), F(length), F(destination), F(eventMask), F(event)};
    }
    case X_GrabPointer: {
        using T = xGrabPointerReq;
        return {F(reqType),     F(ownerEvents),  F(length),    F(grabWindow), F(eventMask),
                F(pointerMode), F(keyboardMode), F(confineTo), F(cursor),     F(time)};
    }
    case X_GrabButton: {
        using T = xGrabButtonReq;
        return {F(reqType),   F(ownerEvents), F(length),       F(grabWindow),
                F(eventMask), F(pointerMode), F(keyboardMode), F(confineTo),
                F(cursor),    F(button),      F(pad),          F(modifiers)};
    }
    case X_UngrabButton: {
        using T = xUngrabButtonReq;
        return {F(reqType), F(button), F(length), F(grabWindow), F(modifiers), F(pad)};
    }
    case X_ChangeActivePointerGrab: {
        using T = xChangeActivePointerGrabReq;
        return {F(reqType), F(pad), F(length), F(cursor), F(time), F(eventMask), F(pad2)};
    }
    case X_GrabKeyboard: {
        using T = xGrabKeyboardReq;
        return {F(reqType), F(ownerEvents), F(length),       F(grabWindow),
                F(time),    F(pointerMode), F(keyboardMode), F(pad)};
    }
    case X_GrabKey: {
        using T = xGrabKeyReq;
        return {F(reqType),     F(ownerEvents),  F(length), F(grabWindow), F(modifiers), F(key),
                F(pointerMode), F(keyboardMode), F(pad1),   F(pad2),       F(pad3)};
    }
    case X_UngrabKey: {
        using T = xUngrabKeyReq;
        return {F(reqType), F(key), F(length), F(grabWindow), F(modifiers), F(pad)};
    }
    case X_AllowEvents: {
        using T = xAllowEventsReq;
        return {F(reqType), F(mode), F(length), F(time)};
    }
    case X_GrabServer:
    case X_UngrabServer:
    case X_GetInputFocus:
    case X_QueryKeymap:
    case X_GetFontPath:
    case X_ListExtensions:
    case X_GetKeyboardControl:
    case X_GetPointerControl:
    case X_GetScreenSaver:
    case X_GetPointerMapping:
    case X_GetModifierMapping:
    case X_NoOperation: {
        using T = xReq;
        return {F(reqType), F(data), F(length)};
    }
    case X_GetMotionEvents: {
        using T = xGetMotionEventsReq;
        return {F(reqType), F(pad), F(length), F(window), F(start), F(stop)};
    }
    case X_TranslateCoords: {
        using T = xTranslateCoordsReq;
        return {F(reqType), F(pad), F(length), F(srcWid), F(dstWid), F(srcX), F(srcY)};
    }
    case X_WarpPointer: {
        using T = xWarpPointerReq;
        return {F(reqType), F(pad),      F(length),    F(srcWid), F(dstWid), F(srcX),
                F(srcY),    F(srcWidth), F(srcHeight), F(dstX),   F(dstY)};
    }
    case X_SetInputFocus: {
        using T = xSetInputFocusReq;
        return {F(reqType), F(revertTo), F(length), F(focus), F(time)};
    }
    case X_OpenFont: {
        using T = xOpenFontReq;
        return {F(reqType), F(pad), F(length), F(fid), F(nbytes), F(pad1), F(pad2)};
    }
    case X_QueryTextExtents: {
        using T = xQueryTextExtentsReq;
        return {F(reqType), F(oddLength), F(length), F(fid)};
    }
    case X_ListFonts: {
        using T = xListFontsReq;
        return {F(reqType), F(pad), F(length), F(maxNames), F(nbytes)};
    }
    case X_ListFontsWithInfo: {
        using T = xListFontsWithInfoReq;
        return {F(reqType), F(pad), F(length), F(maxNames), F(nbytes)};
    }
    case X_SetFontPath: {
        using T = xSetFontPathReq;
        return {F(reqType), F(pad), F(length), F(nFonts), F(pad1), F(pad2)};
    }
    case X_CreatePixmap: {
        using T = xCreatePixmapReq;
        return {F(reqType), F(depth), F(length), F(pid), F(drawable), F(width), F(height)};
    }
    case X_CreateGC: {
        using T = xCreateGCReq;
        return {F(reqType), F(pad), F(length), F(gc), F(drawable), F(mask)};
    }
    case X_ChangeGC: {
        using T = xChangeGCReq;
        return {F(reqType), F(pad), F(length), F(gc), F(mask)};
    }
    case X_CopyGC: {
        using T = xCopyGCReq;
        return {F(reqType), F(pad), F(length), F(srcGC), F(dstGC), F(mask)};
    }
    case X_SetDashes: {
        using T = xSetDashesReq;
        return {F(reqType), F(pad), F(length), F(gc), F(dashOffset), F(nDashes)};
    }
    case X_SetClipRectangles: {
        using T = xSetClipRectanglesReq;
        return {F(reqType), F(ordering), F(length), F(gc), F(xOrigin), F(yOrigin)};
    }
    case X_ClearArea: {
        using T = xClearAreaReq;
        return {F(reqType), F(exposures), F(length), F(window), F(x), F(y), F(width), F(height)};
    }
    case X_CopyArea: {
        using T = xCopyAreaReq;
        return {F(reqType), F(pad),  F(length), F(srcDrawable), F(dstDrawable), F(gc),
                F(srcX),    F(srcY), F(dstX),   F(dstY),        F(width),       F(height)};
    }
    case X_CopyPlane: {
        using T = xCopyPlaneReq;
        return {F(reqType), F(pad),  F(length), F(srcDrawable), F(dstDrawable), F(gc),      F(srcX),
                F(srcY),    F(dstX), F(dstY),   F(width),       F(height),      F(bitPlane)};
    }
    case X_PolyPoint: {
        using T = xPolyPointReq;
        return {F(reqType), F(coordMode), F(length), F(drawable), F(gc)};
    }
    case X_PolyLine: {
        using T = xPolyLineReq;
        return {F(reqType), F(coordMode), F(length), F(drawable), F(gc)};
    }
    case X_PolySegment: {
        using T = xPolySegmentReq;
        return {F(reqType), F(pad), F(length), F(drawable), F(gc)};
    }
    case X_PolyRectangle: {
        using T = xPolyRectangleReq;
        return {F(reqType), F(pad), F(length), F(drawable), F(gc)};
    }
    case X_PolyArc: {
        using T = xPolyArcReq;
        return {F(reqType), F(pad), F(length), F(drawable), F(gc)};
    }
    case X_FillPoly: {
        using T = xFillPolyReq;
        return {F(reqType), F(pad), F(length), F(drawable), F(gc), F(shape), F(coordMode), F(pad1)};
    }
    case X_PolyFillRectangle: {
        using T = xPolyFillRectangleReq;
        return {F(reqType), F(pad), F(length), F(drawable), F(gc)};
    }
    case X_PolyFillArc: {
        using T = xPolyFillArcReq;
        return {F(reqType), F(pad), F(length), F(drawable), F(gc)};
    }
    case X_PutImage: {
        using T = xPutImageReq;
        return {F(reqType), F(format), F(length), F(drawable), F(gc),    F(width),
                F(height),  F(dstX),   F(dstY),   F(leftPad),  F(depth), F(pad)};
    }
    case X_GetImage: {
        using T = xGetImageReq;
        return {F(reqType), F(format), F(length), F(drawable), F(x),
                F(y),       F(width),  F(height), F(planeMask)};
    }
    case X_PolyText8: {
        using T = xPolyText8Req;
        return {F(reqType), F(pad), F(length), F(drawable), F(gc), F(x), F(y)};
    }
    case X_PolyText16: {
        using T = xPolyText16Req;
        return {F(reqType), F(pad), F(length), F(drawable), F(gc), F(x), F(y)};
    }
    case X_ImageText8: {
        using T = xImageText8Req;
        return {F(reqType), F(nChars), F(length), F(drawable), F(gc), F(x), F(y)};
    }
    case X_ImageText16: {
        using T = xImageText16Req;
        return {F(reqType), F(nChars), F(length), F(drawable), F(gc), F(x), F(y)};
    }
    case X_CreateColormap: {
        using T = xCreateColormapReq;
        return {F(reqType), F(alloc), F(length), F(mid), F(window), F(visual)};
    }
    case X_CopyColormapAndFree: {
        using T = xCopyColormapAndFreeReq;
        return {F(reqType), F(pad), F(length), F(mid), F(srcCmap)};
    }
    case X_AllocColor: {
        using T = xAllocColorReq;
        return {F(reqType), F(pad), F(length), F(cmap), F(red), F(green), F(blue), F(pad2)};
    }
    case X_AllocNamedColor: {
        using T = xAllocNamedColorReq;
        return {F(reqType), F(pad), F(length), F(cmap), F(nbytes), F(pad1), F(pad2)};
    }
    case X_AllocColorCells: {
        using T = xAllocColorCellsReq;
        return {F(reqType), F(contiguous), F(length), F(cmap), F(colors), F(planes)};
    }
    case X_AllocColorPlanes: {
        using T = xAllocColorPlanesReq;
        return {F(reqType), F(contiguous), F(length), F(cmap),
                F(colors),  F(red),        F(green),  F(blue)};
    }
    case X_FreeColors: {
        using T = xFreeColorsReq;
        return {F(reqType), F(pad), F(length), F(cmap), F(planeMask)};
    }
    case X_StoreColors: {
        using T = xStoreColorsReq;
        return {F(reqType), F(pad), F(length), F(cmap)};
    }
    case X_StoreNamedColor: {
        using T = xStoreNamedColorReq;
        return {F(reqType), F(flags), F(length), F(cmap), F(pixel), F(nbytes), F(pad1), F(pad2)};
    }
    case X_QueryColors: {
        using T = xQueryColorsReq;
        return {F(reqType), F(pad), F(length), F(cmap)};
    }
    case X_LookupColor: {
        using T = xLookupColorReq;
        return {F(reqType), F(pad), F(length), F(cmap), F(nbytes), F(pad1), F(pad2)};
    }
    case X_CreateCursor: {
        using T = xCreateCursorReq;
        return {F(reqType),   F(pad),      F(length),    F(cid),      F(source),
                F(mask),      F(foreRed),  F(foreGreen), F(foreBlue), F(backRed),
                F(backGreen), F(backBlue), F(x),         F(y)};
    }
    case X_CreateGlyphCursor: {
        using T = xCreateGlyphCursorReq;
        return {F(reqType),  F(pad),        F(length),    F(cid),     F(source),
                F(mask),     F(sourceChar), F(maskChar),  F(foreRed), F(foreGreen),
                F(foreBlue), F(backRed),    F(backGreen), F(backBlue)};
    }
    case X_RecolorCursor: {
        using T = xRecolorCursorReq;
        return {F(reqType),   F(pad),      F(length),  F(cursor),    F(foreRed),
                F(foreGreen), F(foreBlue), F(backRed), F(backGreen), F(backBlue)};
    }
    case X_QueryBestSize: {
        using T = xQueryBestSizeReq;
        return {F(reqType), F(c_class), F(length), F(drawable), F(width), F(height)};
    }
    case X_QueryExtension: {
        using T = xQueryExtensionReq;
        return {F(reqType), F(pad), F(length), F(nbytes), F(pad1), F(pad2)};
    }
    case X_ChangeKeyboardMapping: {
        using T = xChangeKeyboardMappingReq;
        return {F(reqType), F(keyCodes), F(length), F(firstKeyCode), F(keySymsPerKeyCode), F(pad1)};
    }
    case X_GetKeyboardMapping: {
        using T = xGetKeyboardMappingReq;
        return {F(reqType), F(pad), F(length), F(firstKeyCode), F(count), F(pad1)};
    }
    case X_ChangeKeyboardControl: {
        using T = xChangeKeyboardControlReq;
        return {F(reqType), F(pad), F(length), F(mask)};
    }
    case X_Bell: {
        using T = xBellReq;
        return {F(reqType), F(percent), F(length)};
    }
    case X_ChangePointerControl: {
        using T = xChangePointerControlReq;
        return {F(reqType),    F(pad),       F(length),  F(accelNum),
                F(accelDenum), F(threshold), F(doAccel), F(doThresh)};
    }
    case X_SetScreenSaver: {
        using T = xSetScreenSaverReq;
        return {F(reqType),  F(pad),         F(length),      F(timeout),
                F(interval), F(preferBlank), F(allowExpose), F(pad2)};
    }
    case X_ChangeHosts: {
        using T = xChangeHostsReq;
        return {F(reqType), F(mode), F(length), F(hostFamily), F(pad), F(hostLength)};
    }
    case X_ListHosts: {
        using T = xListHostsReq;
        return {F(reqType), F(pad), F(length)};
    }
    case X_SetAccessControl: {
        using T = xSetAccessControlReq;
        return {F(reqType), F(mode), F(length)};
    }
    case X_SetCloseDownMode: {
        using T = xSetCloseDownModeReq;
        return {F(reqType), F(mode), F(length)};
    }
    case X_RotateProperties: {
        using T = xRotatePropertiesReq;
        return {F(reqType), F(pad), F(length), F(window), F(nAtoms), F(nPositions)};
    }
    case X_ForceScreenSaver: {
        using T = xForceScreenSaverReq;
        return {F(reqType), F(mode), F(length)};
    }
    case X_SetPointerMapping: {
        using T = xSetPointerMappingReq;
        return {F(reqType), F(nElts), F(length)};
    }
    case X_SetModifierMapping: {
        using T = xSetModifierMappingReq;
        return {F(reqType), F(numKeyPerModifier), F(length)};
    }
    }
    return {};
}

#undef F

struct HeaderRequest {
    uint8_t major;
    uint32_t size; // sz_x...Req: the fixed part
    Tail tail;
};

const HeaderRequest headerRequests[] = {
    {X_CreateWindow, sz_xCreateWindowReq, words32},
    {X_ChangeWindowAttributes, sz_xChangeWindowAttributesReq, words32},
    {X_GetWindowAttributes, sz_xResourceReq, none},
    {X_DestroyWindow, sz_xResourceReq, none},
    {X_DestroySubwindows, sz_xResourceReq, none},
    {X_ChangeSaveSet, sz_xChangeSaveSetReq, none},
    {X_ReparentWindow, sz_xReparentWindowReq, none},
    {X_MapWindow, sz_xResourceReq, none},
    {X_MapSubwindows, sz_xResourceReq, none},
    {X_UnmapWindow, sz_xResourceReq, none},
    {X_UnmapSubwindows, sz_xResourceReq, none},
    {X_ConfigureWindow, sz_xConfigureWindowReq, words32},
    {X_CirculateWindow, sz_xCirculateWindowReq, none},
    {X_GetGeometry, sz_xResourceReq, none},
    {X_QueryTree, sz_xResourceReq, none},
    {X_InternAtom, sz_xInternAtomReq, bytes},
    {X_GetAtomName, sz_xResourceReq, none},
    {X_ChangeProperty, sz_xChangePropertyReq, byHandler},
    {X_DeleteProperty, sz_xDeletePropertyReq, none},
    {X_GetProperty, sz_xGetPropertyReq, none},
    {X_ListProperties, sz_xResourceReq, none},
    {X_SetSelectionOwner, sz_xSetSelectionOwnerReq, none},
    {X_GetSelectionOwner, sz_xResourceReq, none},
    {X_ConvertSelection, sz_xConvertSelectionReq, none},
    {X_SendEvent, sz_xSendEventReq, none},
    {X_GrabPointer, sz_xGrabPointerReq, none},
    {X_UngrabPointer, sz_xResourceReq, none},
    {X_GrabButton, sz_xGrabButtonReq, none},
    {X_UngrabButton, sz_xUngrabButtonReq, none},
    {X_ChangeActivePointerGrab, sz_xChangeActivePointerGrabReq, none},
    {X_GrabKeyboard, sz_xGrabKeyboardReq, none},
    {X_UngrabKeyboard, sz_xResourceReq, none},
    {X_GrabKey, sz_xGrabKeyReq, none},
    {X_UngrabKey, sz_xUngrabKeyReq, none},
    {X_AllowEvents, sz_xAllowEventsReq, none},
    {X_GrabServer, sz_xReq, none},
    {X_UngrabServer, sz_xReq, none},
    {X_QueryPointer, sz_xResourceReq, none},
    {X_GetMotionEvents, sz_xGetMotionEventsReq, none},
    {X_TranslateCoords, sz_xTranslateCoordsReq, none},
    {X_WarpPointer, sz_xWarpPointerReq, none},
    {X_SetInputFocus, sz_xSetInputFocusReq, none},
    {X_GetInputFocus, sz_xReq, none},
    {X_QueryKeymap, sz_xReq, none},
    {X_OpenFont, sz_xOpenFontReq, bytes},
    {X_CloseFont, sz_xResourceReq, none},
    {X_QueryFont, sz_xResourceReq, none},
    {X_QueryTextExtents, sz_xQueryTextExtentsReq, bytes},
    {X_ListFonts, sz_xListFontsReq, bytes},
    {X_ListFontsWithInfo, sz_xListFontsWithInfoReq, bytes},
    {X_SetFontPath, sz_xSetFontPathReq, bytes},
    {X_GetFontPath, sz_xReq, none},
    {X_CreatePixmap, sz_xCreatePixmapReq, none},
    {X_FreePixmap, sz_xResourceReq, none},
    {X_CreateGC, sz_xCreateGCReq, words32},
    {X_ChangeGC, sz_xChangeGCReq, words32},
    {X_CopyGC, sz_xCopyGCReq, none},
    {X_SetDashes, sz_xSetDashesReq, bytes},
    {X_SetClipRectangles, sz_xSetClipRectanglesReq, rectangles},
    {X_FreeGC, sz_xResourceReq, none},
    {X_ClearArea, sz_xClearAreaReq, none},
    {X_CopyArea, sz_xCopyAreaReq, none},
    {X_CopyPlane, sz_xCopyPlaneReq, none},
    {X_PolyPoint, sz_xPolyPointReq, points},
    {X_PolyLine, sz_xPolyLineReq, points},
    {X_PolySegment, sz_xPolySegmentReq, segments},
    {X_PolyRectangle, sz_xPolyRectangleReq, rectangles},
    {X_PolyArc, sz_xPolyArcReq, arcs},
    {X_FillPoly, sz_xFillPolyReq, points},
    {X_PolyFillRectangle, sz_xPolyFillRectangleReq, rectangles},
    {X_PolyFillArc, sz_xPolyFillArcReq, arcs},
    {X_PutImage, sz_xPutImageReq, bytes},
    {X_GetImage, sz_xGetImageReq, none},
    {X_PolyText8, sz_xPolyText8Req, bytes},
    {X_PolyText16, sz_xPolyText16Req, bytes},
    {X_ImageText8, sz_xImageText8Req, bytes},
    {X_ImageText16, sz_xImageText16Req, bytes},
    {X_CreateColormap, sz_xCreateColormapReq, none},
    {X_FreeColormap, sz_xResourceReq, none},
    {X_CopyColormapAndFree, sz_xCopyColormapAndFreeReq, none},
    {X_InstallColormap, sz_xResourceReq, none},
    {X_UninstallColormap, sz_xResourceReq, none},
    {X_ListInstalledColormaps, sz_xResourceReq, none},
    {X_AllocColor, sz_xAllocColorReq, none},
    {X_AllocNamedColor, sz_xAllocNamedColorReq, bytes},
    {X_AllocColorCells, sz_xAllocColorCellsReq, none},
    {X_AllocColorPlanes, sz_xAllocColorPlanesReq, none},
    {X_FreeColors, sz_xFreeColorsReq, words32},
    {X_StoreColors, sz_xStoreColorsReq, colorItems},
    {X_StoreNamedColor, sz_xStoreNamedColorReq, bytes},
    {X_QueryColors, sz_xQueryColorsReq, words32},
    {X_LookupColor, sz_xLookupColorReq, bytes},
    {X_CreateCursor, sz_xCreateCursorReq, none},
    {X_CreateGlyphCursor, sz_xCreateGlyphCursorReq, none},
    {X_FreeCursor, sz_xResourceReq, none},
    {X_RecolorCursor, sz_xRecolorCursorReq, none},
    {X_QueryBestSize, sz_xQueryBestSizeReq, none},
    {X_QueryExtension, sz_xQueryExtensionReq, bytes},
    {X_ListExtensions, sz_xReq, none},
    {X_ChangeKeyboardMapping, sz_xChangeKeyboardMappingReq, words32},
    {X_GetKeyboardMapping, sz_xGetKeyboardMappingReq, none},
    {X_ChangeKeyboardControl, sz_xChangeKeyboardControlReq, words32},
    {X_GetKeyboardControl, sz_xReq, none},
    {X_Bell, sz_xBellReq, none},
    {X_ChangePointerControl, sz_xChangePointerControlReq, none},
    {X_GetPointerControl, sz_xReq, none},
    {X_SetScreenSaver, sz_xSetScreenSaverReq, none},
    {X_GetScreenSaver, sz_xReq, none},
    {X_ChangeHosts, sz_xChangeHostsReq, bytes},
    {X_ListHosts, sz_xListHostsReq, none},
    {X_SetAccessControl, sz_xSetAccessControlReq, none},
    {X_SetCloseDownMode, sz_xSetCloseDownModeReq, none},
    {X_KillClient, sz_xResourceReq, none},
    {X_RotateProperties, sz_xRotatePropertiesReq, words32},
    {X_ForceScreenSaver, sz_xForceScreenSaverReq, none},
    {X_SetPointerMapping, sz_xSetPointerMappingReq, bytes},
    {X_GetPointerMapping, sz_xReq, none},
    {X_SetModifierMapping, sz_xSetModifierMappingReq, bytes},
    {X_GetModifierMapping, sz_xReq, none},
    {X_NoOperation, sz_xReq, bytes},
};

// Every core major has a row whose fixed size is the header's, exact where
// nothing follows the fixed part and a minimum where a list does; a row that
// asks whole 8-byte items has items of 8 bytes.
TEST(CoreRowsAgainstHeaders, SizesAndLengthRulesAreTheHeaders)
{
    xcoreInit();
    bool listed[256] = {};
    for (const HeaderRequest &h : headerRequests) {
        const CoreRequestRow *row = proxyState->coreRows[h.major];
        ASSERT_NE(row, nullptr) << "major " << (int)h.major;
        SCOPED_TRACE(row->name);
        listed[h.major] = true;
        EXPECT_EQ(row->length.bytes, h.size);
        EXPECT_EQ(row->length.rule == lengthExact, h.tail == none);
        if (row->length.rule == lengthListOf8) {
            EXPECT_EQ(tailItem(h.tail).size, 8u);
        }
    }
    for (uint32_t major = 0; major < 256; major++)
        EXPECT_EQ(proxyState->coreRows[major] != nullptr, listed[major]) << "major " << major;
}

// Writes one field: bytes counted up from `first` in the proxy's order,
// reversed for a client of the other order; a pad stays zero.
void putField(Bytes &lsb, Bytes &msb, uint32_t at, const HeaderField &field)
{
    if (!strncmp(field.name, "pad", 3))
        return;
    bool scalar = field.width == 2 || field.width == 4;
    for (uint32_t k = 0; k < field.width; k++) {
        uint8_t value = (uint8_t)(0x11 + at + field.offset + k);
        lsb[at + field.offset + k] = value;
        msb[at + field.offset + (scalar ? field.width - 1 - k : k)] = value;
    }
}

// Each row's layout, applied as a request of the other byte order arrives,
// turns every field of the header's struct, and of two items of the list
// behind it, into the proxy's order at its own width: a layout that swaps two
// byte fields as one short, skips a field or reaches into the handler's part
// leaves a byte out of place.
TEST(CoreRowsAgainstHeaders, EveryLayoutConvertsEachFieldAtItsWidth)
{
    ClientBed bed{1};
    ASSERT_TRUE(bed.ok()) << bed.error();
    ASSERT_EQ(bed.connect(), 0) << bed.error();
    xcoreInit();
    currentClient = bed.client(0);
    ASSERT_NE(currentClient, nullptr);
    currentClient->parser.swapped = 1;
    for (const HeaderRequest &h : headerRequests) {
        const CoreRequestRow *row = proxyState->coreRows[h.major];
        ASSERT_NE(row, nullptr);
        SCOPED_TRACE(std::string(row->name) + " \"" + row->layout + "\"");
        TailItem item = tailItem(h.tail);
        uint32_t items = !item.size ? 0 : item.size >= 8 ? 2 : 16 / item.size;
        uint32_t size = h.size + items * item.size;
        size += (4 - size % 4) % 4;
        Bytes lsb(size), msb(size);
        for (const HeaderField &field : headerFields(h.major))
            putField(lsb, msb, 0, field);
        for (uint32_t i = 0; i < items; i++)
            for (const HeaderField &field : item.fields)
                putField(lsb, msb, h.size + i * item.size, field);
        lsb[0] = msb[0] = h.major;
        uint32_t errors = currentClient->errorCount;
        ASSERT_TRUE(xcoreBeginRow(msb.data(), size, row->length, row->layout));
        EXPECT_EQ(currentClient->errorCount, errors);
        for (uint32_t k = 0; k < size; k++)
            EXPECT_EQ(msb[k], lsb[k]) << "byte " << k;
    }
    currentClient = NULL;
}

} // namespace
