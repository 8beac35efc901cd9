// Xext/forwarded/xpext.cpp - the XpExtension block. No id in a reply is translated
// back: screens and contexts reach the client as the display names them.
#include "Xext/forwarded/xpext.h"

#include "Proxy/road/displaylink.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/wire.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/extblock.h"

#include <iterator>

namespace {

void xpClose()
{
    proxyState->extensions.xpRecord = NULL;
}

// The document's drawable is mapped on the first Head without a look-up:
// a print context renders on a screen of its own.
void putDocumentData(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    uint8_t *copy = xcoreForward(request, length);
    MetaScreen *first = proxyState->metaScreens;
    if (copy)
        wirePut32(copy + 4,
                  xproxyMapDrawable(xcoreCard32(request + 4), first ? first->heads : NULL));
}

// A MetaScreen's root becomes the proxy's root window on its first Head.
void startPage(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        wirePut32(copy + 4, resToDisplayId(xcoreCard32(request + 4), resKindWindow));
}

const ExtRequestRow xpRequests[] = {
    {.minor = 0,
     .name = "XPrintQueryVersion",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapQuery,
     .replyLayout = "bbsiss",
     .replyFix = extBlockReplyVersion},
    {.minor = 1,
     .name = "XPrintGetPrinterList",
     .layout = "bbsii",
     .length = atLeast(12),
     .tap = extTapQuery,
     .replyLayout = "bbsii"},
    {.minor = 2,
     .name = "XPrintCreateContext",
     .layout = "bbsiii",
     .length = atLeast(16),
     .tap = extTapState},
    {.minor = 3,
     .name = "XPrintSetContext",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapState},
    {.minor = 4,
     .name = "XPrintGetContext",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapQuery,
     .replyLayout = "bbsii"},
    {.minor = 5,
     .name = "XPrintDestroyContext",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapState},
    {.minor = 6,
     .name = "XPrintGetContextScreen",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsii"},
    {.minor = 7, .name = "XPrintStartJob", .layout = "bbs", .length = exact(8), .tap = extTapState},
    {.minor = 8, .name = "XPrintEndJob", .layout = "bbs", .length = exact(8), .tap = extTapState},
    {.minor = 9, .name = "XPrintStartDoc", .layout = "bbs", .length = exact(8), .tap = extTapState},
    {.minor = 10, .name = "XPrintEndDoc", .layout = "bbs", .length = exact(8), .tap = extTapState},
    {.minor = 11,
     .name = "XPrintPutDocumentData",
     .layout = "bbsiiss",
     .length = atLeast(16),
     .tap = extTapState,
     .handler = putDocumentData},
    {.minor = 12,
     .name = "XPrintGetDocumentData",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapQuery,
     .replyLayout = "bbsiiii"},
    {.minor = 13,
     .name = "XPrintStartPage",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapState,
     .handler = startPage},
    {.minor = 14, .name = "XPrintEndPage", .layout = "bbs", .length = exact(8), .tap = extTapState},
    {.minor = 15,
     .name = "XPrintSelectInput",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapState},
    {.minor = 16,
     .name = "XPrintInputSelected",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsiii"},
    {.minor = 17,
     .name = "XPrintGetAttributes",
     .layout = "bbsi",
     .length = exact(12),
     .tap = extTapQuery,
     .replyLayout = "bbsii"},
    {.minor = 18,
     .name = "XPrintSetAttributes",
     .layout = "bbsii",
     .length = exact(16),
     .tap = extTapState},
    {.minor = 19,
     .name = "XPrintGetOneAttribute",
     .layout = "bbsii",
     .length = exact(16),
     .tap = extTapQuery,
     .replyLayout = "bbsii"},
    {.minor = 20,
     .name = "XPrintRehashPrinterList",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapState},
    {.minor = 21,
     .name = "XPrintGetPageDimensions",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsiS"},
    {.minor = 22,
     .name = "XPrintQueryScreens",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapQuery,
     .replyLayout = "bbsI"},
    {.minor = 23,
     .name = "XPrintSetImageResolution",
     .layout = "bbsiss",
     .length = exact(12),
     .tap = extTapState,
     .replyLayout = "bbsis"},
    {.minor = 24,
     .name = "XPrintGetImageResolution",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsis"},
};

const ExtEventRow xpEvents[] = {
    {.name = "XPrintNotify", .layout = "bbsi", .code = 0},
    {.name = "XPrintAttributeNotify", .layout = "bbsi", .code = 1},
};

// The bad value in hexadecimal.
const ExtErrorRow xpErrors[] = {
    {.name = "XPrintBadContext", .logText = "XPrintBadContext", .style = extValueHex, .code = 0},
    {.name = "XPrintBadSequence", .logText = "XPrintBadSequence", .style = extValueHex, .code = 1},
    {.name = "XPrintBadResourceID",
     .logText = "XPrintBadResourceID",
     .style = extValueHex,
     .code = 2},
};

const ExtensionBlock xpBlock = {
    "XpExtension",
    xpRequests,
    std::size(xpRequests),
    xpEvents,
    std::size(xpEvents),
    xpErrors,
    std::size(xpErrors),
    xpClose,
    &ExtensionSlots::xpRecord,
};

} // namespace

const char *xpInit(ExtensionRecord *slot)
{
    return extBlockInstall(slot, &xpBlock);
}
