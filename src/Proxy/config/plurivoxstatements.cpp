// Proxy/config/plurivoxstatements.cpp - the statements and screen entries of
// the configuration language: their handlers, which fill the record, and the
// keyword table that names them.
#include "Proxy/config/plurivoxinternal.h"

#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/units.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <iterator>
#include <string>

using namespace plurivox;

namespace {

// ---- Statement handlers ----

const char *setOnOff(const Token &token, const char *statement, int32_t *field)
{
    if (!isWord(token, wordOn) && !isWord(token, wordOff))
        return invalidValue(token.text, statement);
    *field = isWord(token, wordOn);
    return NULL;
}

const char *onOffStatement(Parser &parser, const Token &token, Step *)
{
    return setOnOff(token, parser.active->statement, &(record->*parser.active->integer));
}

const char *noResetStatement(Parser &, const Token &token, Step *)
{
    int32_t value = 0;
    const char *failure = setOnOff(token, "noReset", &value);
    if (failure == NULL)
        record->noReset = uint8_t(value);
    return failure;
}

const char *textStatement(Parser &parser, const Token &token, Step *)
{
    return replaceText(&(record->*parser.active->text), token.text);
}

// Where the name has the form "[host]:number[.screen]", both numbers must be
// whole decimals and the display number must fit the listener's 16 bits;
// another text is left for the listener to refuse with its own message.
bool displayNumbersFit(const char *name)
{
    const char *colon = strrchr(name, ':');
    if (colon == NULL || !isdigit((unsigned char)colon[1]))
        return true;
    std::string display(colon + 1), screen = "0";
    size_t dot = display.find('.');
    if (dot != std::string::npos) {
        screen = display.substr(dot + 1);
        display.resize(dot);
    }
    uint64_t number, screenNumber;
    return readMagnitude(display.c_str(), 10, &number) && number <= UINT16_MAX &&
           readMagnitude(screen.c_str(), 10, &screenNumber) && screenNumber <= INT32_MAX;
}

const char *connectionStatement(Parser &, const Token &token, Step *)
{
    if (!displayNumbersFit(token.text))
        return invalidValue(token.text, "connection");
    return replaceText(&record->displayName, token.text);
}

// "none" or "off" (the keywords) stand for no file.
const char *fileStatement(Parser &parser, const Token &token, Step *)
{
    bool none = isWord(token, wordNone) || isWord(token, wordOff);
    return replaceText(&(record->*parser.active->text), none ? NULL : token.text);
}

const char *glxVendorStatement(Parser &, const Token &token, Step *)
{
    return replaceText(&record->glxVendorString, textIs(token, "same") ? NULL : token.text);
}

const char *integerStatement(Parser &parser, const Token &token, Step *)
{
    const Keyword *keyword = parser.active;
    int64_t value;
    if (!readInteger(token.text, keyword->minimum, keyword->maximum, &value))
        return invalidValue(token.text, keyword->statement);
    record->*keyword->integer = int32_t(value);
    return NULL;
}

const char *timeoutStatement(Parser &, const Token &token, Step *)
{
    uint64_t ms;
    if (!timeParse(token.text, &ms))
        return invalidValue(token.text, "connectTimeout");
    record->connectTimeout = ms;
    return NULL;
}

const char *vendorReleaseStatement(Parser &, const Token &token, Step *)
{
    if (textIs(token, "same") || textIs(token, "none")) {
        record->vendorReleaseMode = textIs(token, "same");
        return NULL;
    }
    int64_t value;
    if (!readInteger(token.text, 0, UINT32_MAX, &value))
        return invalidValue(token.text, "vendorReleaseNumber");
    record->vendorReleaseNumber = uint32_t(value);
    record->vendorReleaseMode = 2;
    return NULL;
}

const char *vendorStringStatement(Parser &, const Token &token, Step *)
{
    bool named = textIs(token, "same") || textIs(token, "none");
    const char *failure = replaceText(&record->vendorString, named ? NULL : token.text);
    if (failure == NULL)
        record->vendorStringMode = named ? textIs(token, "same") : 2;
    return failure;
}

const char *extensionsStatement(Parser &, const Token &token, Step *step)
{
    if (isWord(token, wordNone)) {
        for (int i = 0; i < record->extensionCount; i++)
            free(record->extensions[i].name);
        free(record->extensions);
        record->extensions = NULL;
        record->extensionCount = 0;
        record->listsGiven |= 1;
        *step = stepDone;
        return NULL;
    }
    if (token.keyword != NULL) {
        *step = stepReject;
        return NULL;
    }
    bool signedName = token.text[0] == '+' || token.text[0] == '-';
    ExtensionSpec entry = {token.text[0] != '-', memStrdup(token.text + signedName)};
    if (entry.name == NULL || !arrayAppend(&record->extensions, &record->extensionCount, entry)) {
        free(entry.name);
        return logOutOfMemory(__FILE__, __LINE__);
    }
    record->listsGiven |= 1;
    return NULL;
}

const char *pixmapFormatsStatement(Parser &, const Token &token, Step *step)
{
    if (isWord(token, wordNone)) {
        free(record->pixmapFormats);
        record->pixmapFormats = NULL;
        record->pixmapFormatCount = 0;
        record->listsGiven |= 2;
        *step = stepDone;
        return NULL;
    }
    if (token.keyword != NULL) {
        *step = stepReject;
        return NULL;
    }
    PixmapFormatSpec entry;
    const char *failure = confParsePixmapFormat(&entry, token.text);
    if (failure != NULL)
        return failure;
    if (!arrayAppend(&record->pixmapFormats, &record->pixmapFormatCount, entry))
        return logOutOfMemory(__FILE__, __LINE__);
    record->listsGiven |= 2;
    return NULL;
}

struct NamedBits {
    const char *word;
    uint32_t bits;
};

const NamedBits logTypeWords[] = {
    {"all", 0xFFFFFFFF},     {"XError", 0x1},  {"XErrors", 0x1},          {"X11Errors", 0x1},
    {"ProtocolErrors", 0x1}, {"Errors", 0x1},  {"ExtensionDetails", 0x4}, {"ClientNames", 0x20},
    {"XHints", 0x80},        {"Hints", 0x80},  {"XClients", 0x100},       {"Clients", 0x100},
    {"progress", 0x200},     {"steps", 0x200}, {"verbose", 0x280},        {"RANDR", 0x400},
};

struct Workaround {
    uint32_t bit;
    const char *word;   // NULL: no statement word
    const char *listed; // NULL: not listed by confWorkaroundNames
};

const Workaround workaroundTable[] = {
    {0x1, NULL, "ActiveDrawInWindow"},
    {0x2, NULL, "MapDiscardExpose"},
    {0x4, "ForgetBitGravity", "ForgetBitGravity"},
    {0x8, "RefreshBitGravity", "RefreshBitGravity"},
    {0x10, "ExposeInsteadOfGraphicsExpose", "ExposeInsteadOfGraphicsExpose"},
    {0x20, "ExposeAfterGraphicsExpose", "ExposeAfterGraphicsExpose"},
    {0x40, "ExposeBeforeGraphicsExpose", "ExposeBeforeGraphicsExpose"},
    {0x80, NULL, "FixPointerCoordinates"},
    {0x100, NULL, "BogusSunKeyboard"},
    {0x200, "SimulateAllExtensions", "SimulateAllExtensions"},
    {0x400, NULL, "AbsoluteInputDeviceMode"},
    {0x800, "GLX13", "GLX13"},
    {0x1000, NULL, "WMIgnoresMoveWindow"},
    {0x2000, NULL, "WMIncludesDecoration"},
    {0x4000, "NoNoXKB", NULL},
    {0x8000, "MotionCompression", "MotionCompression"},
    {0x10000, "SelectScreenChangeEvents", "SelectScreenChangeEvents"},
    {0x20000, NULL, "RANDREmulation"},
    {0x40000, NULL, "BadSequenceNumbers"},
    {0x80000, NULL, "NoGLXCopyContext"},
    {0x100000, NULL, "NoGLXDestroyPbuffer"},
};

// A "+" or "-" prefix sets or clears the word's bits; false when the word
// is not known.
bool applySignedWord(const char *text, const NamedBits *words, size_t count, uint32_t *mask)
{
    char sign = text[0] == '+' || text[0] == '-' ? text[0] : '+';
    const char *word = text + (text[0] == '+' || text[0] == '-');
    for (size_t i = 0; i < count; i++) {
        if (strcasecmp(word, words[i].word) != 0)
            continue;
        *mask = sign == '-' ? *mask & ~words[i].bits : *mask | words[i].bits;
        return true;
    }
    return false;
}

const char *logTypesStatement(Parser &, const Token &token, Step *step)
{
    if (isWord(token, wordNone))
        record->logTypes = 0;
    else if (!applySignedWord(token.text, logTypeWords, std::size(logTypeWords), &record->logTypes))
        *step = stepReject;
    return NULL;
}

const char *workaroundsStatement(Parser &, const Token &token, Step *step)
{
    if (textIs(token, "none")) {
        record->workarounds = 0;
        return NULL;
    }
    NamedBits words[std::size(workaroundTable)];
    size_t count = 0;
    for (const Workaround &row : workaroundTable)
        if (row.word != NULL)
            words[count++] = NamedBits{row.word, row.bit};
    if (!applySignedWord(token.text, words, count, &record->workarounds))
        *step = stepReject;
    return NULL;
}

const char *xdmcpModeStatement(Parser &, const Token &token, Step *step)
{
    if (isWord(token, wordOff)) {
        record->xdmcpMode = 0;
        record->xdmcpOnce = 0;
    } else if (isWord(token, wordBroadcast)) {
        record->xdmcpMode = 1;
    } else if (isWord(token, wordIndirect)) {
        record->xdmcpMode = 2;
    } else if (isWord(token, wordQuery)) {
        record->xdmcpMode = 3;
    } else if (isWord(token, wordOnce)) {
        record->xdmcpOnce = 1;
    } else {
        *step = stepReject;
    }
    return NULL;
}

const char *serverCommandStatement(Parser &, const Token &token, Step *)
{
    if (!strArgvAppend(&record->serverCommand.count, &record->serverCommand.strings, token.text))
        return logOutOfMemory(__FILE__, __LINE__);
    return NULL;
}

const char *setStatement(Parser &parser, const Token &token, Step *step)
{
    if (parser.taken == 0) {
        // The environment cannot hold such a name; setenv would only say EINVAL.
        if (token.text[0] == '\0' || strchr(token.text, '=') != NULL)
            return msgFormat("Invalid variable name '%s' for statement set", token.text);
        parser.pendingName = token.text;
        return NULL;
    }
    *step = stepDone;
    if (setenv(parser.pendingName.c_str(), token.text, 1) != 0)
        return logOutOfMemory(__FILE__, __LINE__);
    return NULL;
}

const char *sourceStatement(Parser &parser, const Token &token, Step *)
{
    return readFile(parser, token.text);
}

// ---- Screen entries ----

DisplaySpec *findDisplaySpec(DisplaySpec *list, const char *name)
{
    for (DisplaySpec *described = list; described != NULL; described = described->next)
        if (described->name != NULL && strcasecmp(described->name, name) == 0)
            return described;
    return NULL;
}

} // namespace

namespace plurivox {

MetaScreenSpec *findMetaScreenSpec(MetaScreenSpec *list, const char *name)
{
    for (MetaScreenSpec *described = list; described != NULL; described = described->next)
        if (described->change.name != NULL && strcasecmp(described->change.name, name) == 0)
            return described;
    return NULL;
}

// Appends a meta screen of that name. The first one ever and those that
// completion adds are unplaced; a later "screen" goes east of its predecessor
// unless told otherwise.
MetaScreenSpec *addMetaScreen(ProxyConfig *config, const char *name, uint32_t given)
{
    MetaScreenSpec *meta = confNewMetaScreenSpec(&config->metaScreens);
    if (meta == NULL)
        return NULL;
    if ((meta->change.name = memStrdup(name)) == NULL)
        return NULL;
    meta->given = given;
    meta->change.placement = config->metaScreenCount == 0 || given == confMetaByCompletion
                                 ? confPlaceNone
                                 : confPlaceEast;
    config->metaScreenCount++;
    return meta;
}

} // namespace plurivox

namespace {

const char *screenStatement(Parser &parser, const Token &token, Step *)
{
    DisplaySpec *head = findDisplaySpec(record->displays, token.text);
    if (head == NULL) {
        if ((head = confNewDisplaySpec(&record->displays)) == NULL ||
            (head->name = memStrdup(token.text)) == NULL)
            return logOutOfMemory(__FILE__, __LINE__);
        head->given |= confHeadByScreen;
        head->entryWord = 10;
    }
    MetaScreenSpec *meta = findMetaScreenSpec(record->metaScreens, token.text);
    if (meta == NULL &&
        (meta = addMetaScreen(record, token.text, confMetaByScreen | confMetaPlaced)) == NULL)
        return logOutOfMemory(__FILE__, __LINE__);
    parser.head = head;
    parser.meta = meta;
    parser.inEntry = true;
    commentEntry = head;
    return NULL;
}

const char *displayEntry(Parser &parser, const Token &token, Step *)
{
    return replaceText(&parser.head->display, token.text);
}

const char *geometryEntry(Parser &parser, const Token &token, Step *)
{
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    int mask = XParseGeometry(token.text, &x, &y, &width, &height);
    if (mask == NoValue || (mask & (XNegative | YNegative)) || x < 0 || y < 0)
        return invalidValue(token.text, "physical geometry");
    DisplaySpec *head = parser.head;
    const struct {
        int bit;
        uint32_t flag;
        int32_t *field;
        int32_t value;
    } parts[] = {
        {XValue, confHeadX, &head->x, x},
        {YValue, confHeadY, &head->y, y},
        {WidthValue, confHeadWidth, &head->width, int32_t(width)},
        {HeightValue, confHeadHeight, &head->height, int32_t(height)},
    };
    for (const auto &part : parts) {
        if (mask & part.bit) {
            *part.field = part.value;
            head->given |= part.flag;
        }
    }
    return NULL;
}

// displayX, displayY, displayWidth, displayHeight and borderWidth: the row's
// arg is the given flag that also picks the field.
const char *headIntegerEntry(Parser &parser, const Token &token, Step *)
{
    DisplaySpec *head = parser.head;
    const Keyword *keyword = parser.active;
    uint32_t flag = uint32_t(keyword->arg);
    int32_t *field = flag == confHeadX        ? &head->x
                     : flag == confHeadY      ? &head->y
                     : flag == confHeadWidth  ? &head->width
                     : flag == confHeadHeight ? &head->height
                                              : &head->borderWidth;
    int64_t value;
    if (!readInteger(token.text, keyword->minimum, keyword->maximum, &value))
        return invalidValue(token.text, keyword->statement);
    *field = int32_t(value);
    head->given |= flag;
    return NULL;
}

const char *doubleBufferEntry(Parser &parser, const Token &token, Step *step)
{
    *step = stepDone;
    if (textIs(token, "on") || textIs(token, "off"))
        parser.head->emulateDoubleBuffer = textIs(token, "on");
    else
        *step = stepReject;
    return NULL;
}

const char *emulateVisualEntry(Parser &parser, const Token &token, Step *step)
{
    uint16_t &mask = parser.head->emulateVisuals;
    if (textIs(token, "none"))
        mask = 0;
    else if (textIs(token, "PseudoColor4") || textIs(token, "PseudoColor:4"))
        mask |= confEmulatePseudoColor4;
    else if (textIs(token, "PseudoColor8") || textIs(token, "PseudoColor:8"))
        mask |= confEmulatePseudoColor8;
    else if (textIs(token, "only"))
        mask |= confEmulateOnly;
    else
        *step = stepReject;
    return NULL;
}

const char *directGlEntry(Parser &parser, const Token &token, Step *step)
{
    if (parser.wantPath) {
        parser.wantPath = false;
        return replaceText(&parser.head->glLibraries, token.text);
    }
    if (const char *word = parser.wantGlValue) {
        parser.wantGlValue = NULL;
        if (strcmp(word, "leftThreads") == 0) {
            int64_t count;
            if (!readInteger(token.text, 1, 1024, &count))
                return invalidValue(token.text, "glxVorn leftThreads");
            parser.head->glLeftThreads = uint32_t(count);
            return NULL;
        }
        // A limit of 0 would refuse every image; a time-out of 0 no wait.
        uint64_t value = 0;
        bool memory = strcmp(word, "memoryLimit") == 0;
        if (!(memory ? unitParseSize(token.text, &value) : timeParse(token.text, &value)) ||
            value == 0 || (!memory && value > UINT32_MAX))
            return invalidValue(token.text, msgFormat("glxVorn %s", word));
        (memory ? parser.head->glMemoryLimit : parser.head->glBeginTimeout) = value;
        return NULL;
    }
    if (textIs(token, "on") || textIs(token, "off"))
        parser.head->directGL = textIs(token, "on");
    else if (textIs(token, "libraryPath") || textIs(token, "searchPath"))
        parser.wantPath = true;
    else if (textIs(token, "memoryLimit"))
        parser.wantGlValue = "memoryLimit";
    else if (textIs(token, "beginTimeout"))
        parser.wantGlValue = "beginTimeout";
    else if (textIs(token, "leftThreads"))
        parser.wantGlValue = "leftThreads";
    else
        *step = stepReject;
    return NULL;
}

const NamedBits tagWords[] = {
    {"optimizedDraw", confTagOptimizedDraw},
    {"anyScreen", confTagAnyScreen},
    {"buggyRANDR", confTagBuggyRandr},
};

const char *tagsEntry(Parser &parser, const Token &token, Step *step)
{
    DisplaySpec *head = parser.head;
    if (isWord(token, wordNone))
        head->tags = 0;
    else if (!applySignedWord(token.text, tagWords, std::size(tagWords), &head->tags)) {
        *step = stepReject;
        return NULL;
    }
    head->given |= confHeadTags;
    return NULL;
}

const char *visualsEntry(Parser &parser, const Token &token, Step *step)
{
    MetaScreenSpec *meta = parser.meta;
    if (isWord(token, wordNone)) {
        free(meta->visuals);
        meta->visuals = NULL;
        meta->visualCount = 0;
        meta->given |= confMetaVisuals;
        *step = stepDone;
        return NULL;
    }
    if (token.keyword != NULL) {
        *step = stepReject;
        return NULL;
    }
    VisualSpec entry;
    const char *failure = confParseVisual(&entry, token.text);
    if (failure != NULL)
        return failure;
    if (!arrayAppend(&meta->visuals, &meta->visualCount, entry))
        return logOutOfMemory(__FILE__, __LINE__);
    meta->given |= confMetaVisuals;
    return NULL;
}

const char *defaultVisualEntry(Parser &parser, const Token &token, Step *)
{
    const char *failure = confParseVisual(&parser.meta->defaultVisual, token.text);
    if (failure == NULL)
        parser.meta->given |= confMetaDefaultVisual;
    return failure;
}

const char *directionEntry(Parser &parser, const Token &token, Step *)
{
    int kind;
    if (!confParseDirection(token.text, &kind))
        return invalidValue(token.text, "direction");
    parser.meta->change.placement = kind;
    parser.head->given |= confHeadPlaced;
    return NULL;
}

// "westOf" and friends: a meta-screen name, then up to two offsets. The row's
// arg is the placement kind, -1 for "relativeTo".
const char *placementEntry(Parser &parser, const Token &token, Step *step)
{
    MetaScreenSpec *meta = parser.meta;
    if (parser.taken > 0) {
        int32_t offset;
        if (!readOffset(token.text, &offset)) {
            *step = stepReject;
            return NULL;
        }
        *(parser.taken == 1 ? &meta->change.offsetX : &meta->change.offsetY) = offset;
        meta->given |= parser.taken == 1 ? confMetaOffsetX : confMetaOffsetY;
        if (parser.taken == 2)
            *step = stepDone;
        return NULL;
    }
    if (replaceText(&meta->referenceName, token.text) != NULL ||
        replaceText(&meta->placementFile, *parser.fileName) != NULL)
        return logOutOfMemory(__FILE__, __LINE__);
    if (parser.active->arg >= 0)
        meta->change.placement = parser.active->arg;
    meta->placementLine = parser.statementLine;
    meta->given |= confMetaPlaced;
    parser.head->given |= confHeadPlaced;
    return NULL;
}

const char *offsetEntry(Parser &parser, const Token &token, Step *)
{
    bool isX = parser.active->arg == 0;
    MetaScreenChange &change = parser.meta->change;
    int64_t value;
    if (!readInteger(token.text, INT32_MIN, INT32_MAX, &value))
        return invalidValue(token.text, parser.active->statement);
    *(isX ? &change.offsetX : &change.offsetY) = int32_t(value);
    parser.meta->given |= isX ? confMetaOffsetX : confMetaOffsetY;
    return NULL;
}

// ---- Keywords ----

constexpr Keyword statement(const char *word, RowKind kind, Handler *handler,
                            const char *name = NULL, char *ProxyConfig::*text = NULL,
                            int32_t ProxyConfig::*integer = NULL, int64_t minimum = INT32_MIN,
                            int64_t maximum = INT32_MAX)
{
    return Keyword{word, groupStatement, kind, wordOther, handler, name,
                   text, integer,        0,    minimum,   maximum};
}

constexpr Keyword entry(const char *word, RowKind kind, Handler *handler, int32_t arg = 0,
                        const char *name = NULL, int64_t minimum = INT32_MIN,
                        int64_t maximum = INT32_MAX)
{
    return Keyword{word, groupEntry, kind, wordOther, handler, name,
                   NULL, NULL,       arg,  minimum,   maximum};
}

constexpr Keyword word(const char *text, WordId id, Group group = groupWord)
{
    return Keyword{text, group, rowValue, id, NULL, NULL, NULL, NULL, 0, 0, 0};
}

const Keyword keywords[] = {
    statement("accessControl", rowValue, onOffStatement, "accessControl", NULL,
              &ProxyConfig::accessControl),
    statement("authorization", rowValue, fileStatement, NULL, &ProxyConfig::authorization),
    statement("bell", rowValue, onOffStatement, "bell", NULL, &ProxyConfig::bell),
    statement("connection", rowValue, connectionStatement, NULL, &ProxyConfig::displayName),
    statement("connectTimeout", rowValue, timeoutStatement),
    statement("extensions", rowList, extensionsStatement),
    statement("glxVendorString", rowValue, glxVendorStatement),
    statement("log", rowValue, textStatement, NULL, &ProxyConfig::logDestination),
    statement("logDestination", rowValue, textStatement, NULL, &ProxyConfig::logDestination),
    statement("logTypes", rowList, logTypesStatement),
    statement("nice", rowValue, integerStatement, "nice", NULL, &ProxyConfig::nice),
    statement("noReset", rowValue, noResetStatement),
    // The thread pool needs a worker.
    statement("numberOfThreads", rowValue, integerStatement, "numberOfThreads", NULL,
              &ProxyConfig::numberOfThreads, 1),
    statement("pixmapFormats", rowList, pixmapFormatsStatement),
    statement("screen", rowValue, screenStatement),
    statement("serverAuthorization", rowValue, fileStatement, NULL,
              &ProxyConfig::serverAuthorization),
    statement("serverCommand", rowCommand, serverCommandStatement),
    statement("serverNice", rowValue, integerStatement, "serverNice", NULL,
              &ProxyConfig::serverNice),
    statement("set", rowList, setStatement),
    statement("source", rowValue, sourceStatement),
    word("stop", wordStop, groupStatement),
    statement("vendorReleaseNumber", rowValue, vendorReleaseStatement),
    statement("vendorString", rowValue, vendorStringStatement),
    statement("workaround", rowList, workaroundsStatement),
    statement("workarounds", rowList, workaroundsStatement),
    statement("xdmcpAuthorizationCookie", rowValue, textStatement, NULL,
              &ProxyConfig::xdmcpAuthorizationCookie),
    statement("xdmcpDisplayClass", rowValue, textStatement, NULL, &ProxyConfig::xdmcpDisplayClass),
    statement("xdmcpDisplayID", rowValue, textStatement, NULL, &ProxyConfig::xdmcpDisplayID),
    statement("xdmcpHost", rowValue, textStatement, NULL, &ProxyConfig::xdmcpHost),
    statement("xdmcpMode", rowList, xdmcpModeStatement),
    statement("xdmcpPort", rowValue, integerStatement, "xdmcpPort", NULL, &ProxyConfig::xdmcpPort,
              1, UINT16_MAX),

    entry("borderWidth", rowValue, headIntegerEntry, confHeadBorderWidth, "screen borderWidth"),
    entry("defaultVisual", rowValue, defaultVisualEntry),
    entry("direction", rowValue, directionEntry),
    entry("directGL", rowList, directGlEntry),
    entry("directGLX", rowList, directGlEntry),
    entry("display", rowValue, displayEntry),
    entry("displayGeometry", rowValue, geometryEntry),
    entry("displayHeight", rowValue, headIntegerEntry, confHeadHeight, "convert physicalHeight", 0),
    entry("displayWidth", rowValue, headIntegerEntry, confHeadWidth, "convert physicalWidth"),
    entry("displayX", rowValue, headIntegerEntry, confHeadX, "convert physicalX"),
    entry("displayY", rowValue, headIntegerEntry, confHeadY, "convert physicalY"),
    entry("eastOf", rowList, placementEntry, confPlaceEast),
    entry("emulateDoubleBuffer", rowList, doubleBufferEntry),
    entry("emulateVisual", rowList, emulateVisualEntry),
    entry("emulateVisuals", rowList, emulateVisualEntry),
    entry("glxVorn", rowList, directGlEntry),
    entry("northEastOf", rowList, placementEntry, confPlaceNorthEast),
    entry("northOf", rowList, placementEntry, confPlaceNorth),
    entry("northWestOf", rowList, placementEntry, confPlaceNorthWest),
    entry("offsetX", rowValue, offsetEntry, 0, "screen offsetX"),
    entry("offsetY", rowValue, offsetEntry, 1, "screen offsetY"),
    entry("relativeTo", rowList, placementEntry, -1),
    entry("sameAs", rowList, placementEntry, confPlaceSame),
    entry("southEastOf", rowList, placementEntry, confPlaceSouthEast),
    entry("southOf", rowList, placementEntry, confPlaceSouth),
    entry("southWestOf", rowList, placementEntry, confPlaceSouthWest),
    entry("tags", rowList, tagsEntry),
    entry("visual", rowList, visualsEntry),
    entry("visuals", rowList, visualsEntry),
    entry("westOf", rowList, placementEntry, confPlaceWest),

    word("broadcast", wordBroadcast),
    word("indirect", wordIndirect),
    word("none", wordNone),
    word("off", wordOff),
    word("on", wordOn),
    word("once", wordOnce),
    word("query", wordQuery),

    word("control", wordOther, groupReserved),
    word("height", wordOther, groupReserved),
    word("lock", wordOther, groupReserved),
    word("mod1", wordOther, groupReserved),
    word("mod2", wordOther, groupReserved),
    word("mod3", wordOther, groupReserved),
    word("mod4", wordOther, groupReserved),
    word("mod5", wordOther, groupReserved),
    word("selectionSync", wordOther, groupReserved),
    word("shift", wordOther, groupReserved),
    word("width", wordOther, groupReserved),
};
static_assert(std::size(keywords) == 79);

} // namespace

namespace plurivox {

const Keyword *findKeyword(const char *text)
{
    for (const Keyword &keyword : keywords)
        if (strcasecmp(keyword.word, text) == 0)
            return &keyword;
    return NULL;
}

} // namespace plurivox

const char *confKeywordAt(int index, bool *entry)
{
    for (const Keyword &keyword : keywords) {
        if (keyword.group != groupStatement && keyword.group != groupEntry)
            continue;
        if (index-- == 0) {
            *entry = keyword.group == groupEntry;
            return keyword.word;
        }
    }
    return NULL;
}

const char *confWorkaroundNames(uint32_t mask)
{
    char *buffer = msgRingAlloc(512);
    strcpy(buffer, " none");
    char *end = buffer;
    for (const Workaround &row : workaroundTable)
        if ((mask & row.bit) && row.listed != NULL)
            end = strAppendFormat(end, buffer + 512, " %s", row.listed);
    return buffer + 1;
}
