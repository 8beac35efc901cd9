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
        wirePut32(copy + 4, xproxyMapDrawable(xcoreCard32(request + 4),
                                              first ? first->heads : NULL));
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
    {0, "XPrintQueryVersion", "bbs", exact(4), extTapQuery,
     NULL, "bbsiss", extBlockReplyVersion},
    {1, "XPrintGetPrinterList", "bbsii", atLeast(12), extTapQuery, NULL, "bbsii", NULL},
    {2, "XPrintCreateContext", "bbsiii", atLeast(16), extTapState, NULL, NULL, NULL},
    {3, "XPrintSetContext", "bbsi", exact(8), extTapState, NULL, NULL, NULL},
    {4, "XPrintGetContext", "bbs", exact(4), extTapQuery, NULL, "bbsii", NULL},
    {5, "XPrintDestroyContext", "bbsi", exact(8), extTapState, NULL, NULL, NULL},
    {6, "XPrintGetContextScreen", "bbsi", exact(8), extTapQuery, NULL, "bbsii", NULL},
    {7, "XPrintStartJob", "bbs", exact(8), extTapState, NULL, NULL, NULL},
    {8, "XPrintEndJob", "bbs", exact(8), extTapState, NULL, NULL, NULL},
    {9, "XPrintStartDoc", "bbs", exact(8), extTapState, NULL, NULL, NULL},
    {10, "XPrintEndDoc", "bbs", exact(8), extTapState, NULL, NULL, NULL},
    {11, "XPrintPutDocumentData", "bbsiiss", atLeast(16), extTapState,
     putDocumentData, NULL, NULL},
    {12, "XPrintGetDocumentData", "bbsii", exact(12), extTapQuery, NULL, "bbsiiii", NULL},
    {13, "XPrintStartPage", "bbsi", exact(8), extTapState, startPage, NULL, NULL},
    {14, "XPrintEndPage", "bbs", exact(8), extTapState, NULL, NULL, NULL},
    {15, "XPrintSelectInput", "bbsii", exact(12), extTapState, NULL, NULL, NULL},
    {16, "XPrintInputSelected", "bbsi", exact(8), extTapQuery, NULL, "bbsiii", NULL},
    {17, "XPrintGetAttributes", "bbsi", exact(12), extTapQuery, NULL, "bbsii", NULL},
    {18, "XPrintSetAttributes", "bbsii", exact(16), extTapState, NULL, NULL, NULL},
    {19, "XPrintGetOneAttribute", "bbsii", exact(16), extTapQuery, NULL, "bbsii", NULL},
    {20, "XPrintRehashPrinterList", "bbs", exact(4), extTapState, NULL, NULL, NULL},
    {21, "XPrintGetPageDimensions", "bbsi", exact(8), extTapQuery, NULL, "bbsiS", NULL},
    {22, "XPrintQueryScreens", "bbs", exact(4), extTapQuery, NULL, "bbsI", NULL},
    {23, "XPrintSetImageResolution", "bbsiss", exact(12), extTapState, NULL, "bbsis", NULL},
    {24, "XPrintGetImageResolution", "bbsi", exact(8), extTapQuery, NULL, "bbsis", NULL},
};

const ExtEventRow xpEvents[] = {
    {"XPrintNotify", "bbsi", 0, NULL},
    {"XPrintAttributeNotify", "bbsi", 0, NULL},
};

// The bad value in hexadecimal.
const ExtErrorRow xpErrors[] = {
    {"XPrintBadContext", "XPrintBadContext", extValueHex},
    {"XPrintBadSequence", "XPrintBadSequence", extValueHex},
    {"XPrintBadResourceID", "XPrintBadResourceID", extValueHex},
};

const ExtensionBlock xpBlock = {
    "XpExtension", xpRequests, std::size(xpRequests), xpEvents, std::size(xpEvents),
    xpErrors, std::size(xpErrors), xpClose, &ExtensionSlots::xpRecord,
};

} // namespace

const char *xpInit(ExtensionRecord *slot)
{
    return extBlockInstall(slot, &xpBlock);
}
