// Proxy/config/plurivoxparser.cpp - the configuration language.
//
// A text is read token by token without being changed: each raw token is
// copied out, so that the levels of a "source" cycle can share one text.
// Each token is expanded into one static buffer, evaluated
// when it is an integer expression, and classified as a keyword or a value.
// The parser of one text is a small state machine: at the start of a
// statement, inside a "screen" entry, or in the middle of a statement whose
// handler takes the next token. A list handler that finds a token that does
// not fit rejects it, and the token is read again where the list began.
//
// This file drives the parse, completes the record and owns its lists;
// plurivoxreader.cpp reads texts into tokens and plurivoxstatements.cpp
// holds the statements with their keyword table.
#include "Proxy/config/plurivoxparser.h"

#include "Proxy/config/files.h"
#include "Proxy/config/plurivoxinternal.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/process.h"

#include <X11/Xauth.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <iterator>
#include <string>

using namespace plurivox;

ProxyConfig proxyConfig;

// The display set-up reads these entries as arrays of 32-bit words.
static_assert(sizeof(PixmapFormatSpec) == 7 * 4 && sizeof(VisualSpec) == 15 * 4);

namespace plurivox {

// The record being filled and the entry whose comment takes comment lines
// (NULL: the record's own comment).
ProxyConfig *record = &proxyConfig;
DisplaySpec *commentEntry;

} // namespace plurivox

namespace {

const char makerVendor[] = "Quorvantic";
const char defaultGlLibraries[] = "libGL:libGL.so.1";

// What each statement takes, by the name its invalid-value message gives,
// so that a wrong value tells the user what to write instead.
const char acceptedOnOff[] = "accepted: on, off";
const char acceptedInteger[] =
    "accepted: a decimal integer, or hexadecimal after 0x, or octal after 0";
const char acceptedLogTypes[] =
    "accepted: all, none, XErrors, ExtensionDetails, ClientNames, XHints, XClients, progress, "
    "verbose, RANDR, each also with + or -";
const char acceptedWorkarounds[] =
    "accepted: none, ForgetBitGravity, RefreshBitGravity, ExposeInsteadOfGraphicsExpose, "
    "ExposeAfterGraphicsExpose, ExposeBeforeGraphicsExpose, SimulateAllExtensions, GLX13, NoNoXKB, "
    "MotionCompression, SelectScreenChangeEvents, each also with + or -";
const char acceptedExtensions[] = "accepted: none or extension names, each also with + or -";
const char acceptedGl[] =
    "accepted: on, off, libraryPath LIBRARIES, memoryLimit SIZE, beginTimeout DURATION, "
    "leftThreads COUNT";
const char acceptedVisuals[] =
    "accepted: none or visuals CLASS:DEPTH:BITS:LAYER:TYPE:VALUE:BUFFERING";
const char acceptedEmulation[] = "accepted: none, PseudoColor4, PseudoColor8, only";
const char acceptedPlacement[] = "accepted: a meta screen's name, then up to two integer offsets";

const struct {
    const char *statement;
    const char *accepted;
} acceptedValues[] = {
    {"accessControl", acceptedOnOff},
    {"bell", acceptedOnOff},
    {"noReset", acceptedOnOff},
    {"emulateDoubleBuffer", acceptedOnOff},
    {"nice", acceptedInteger},
    {"serverNice", acceptedInteger},
    {"numberOfThreads", "accepted: an integer from 1"},
    {"xdmcpPort", "accepted: an integer from 1 to 65535"},
    {"connectTimeout", "accepted: a duration: seconds such as 20, or 1:30, 500ms, 2min"},
    {"vendorReleaseNumber", "accepted: same, none or an integer from 0 to 4294967295"},
    {"connection", "accepted: a display name such as :1 or host:1, display number up to 65535"},
    {"logTypes", acceptedLogTypes},
    {"workaround", acceptedWorkarounds},
    {"workarounds", acceptedWorkarounds},
    {"xdmcpMode", "accepted: off, broadcast, indirect, query, once"},
    {"extensions", acceptedExtensions},
    {"pixmapFormats", "accepted: none or pixmap formats DEPTH:BITSPERPIXEL:SCANLINEPAD"},
    {"pixmapFormat", "accepted: DEPTH:BITSPERPIXEL:SCANLINEPAD, each an unsigned number or empty, "
                     "with + or - before"},
    {"visual",
     "accepted: CLASS:DEPTH:BITS:LAYER:TYPE:VALUE:BUFFERING with CLASS one of StaticGray, "
     "GrayScale, StaticColor, PseudoColor, TrueColor, DirectColor, the numbers unsigned, "
     "each field may be empty"},
    {"visuals", acceptedVisuals},
    {"tags", "accepted: none, optimizedDraw, anyScreen, buggyRANDR, each also with + or -"},
    {"emulateVisual", acceptedEmulation},
    {"emulateVisuals", acceptedEmulation},
    {"glxVorn", acceptedGl},
    {"directGL", acceptedGl},
    {"directGLX", acceptedGl},
    {"glxVorn memoryLimit", "accepted: a size above 0 such as 512M or 2G"},
    {"glxVorn beginTimeout", "accepted: a duration above 0 such as 3 or 500ms"},
    {"glxVorn leftThreads", "accepted: a count from 1 to 1024"},
    {"direction",
     "accepted: none, same, West, East, North, South, NorthWest, NorthEast, SouthWest, "
     "SouthEast"},
    {"physical geometry", "displayGeometry accepts WIDTHxHEIGHT+X+Y, each part optional, X and Y "
                          "not negative"},
    {"convert physicalX", "displayX accepts an integer"},
    {"convert physicalY", "displayY accepts an integer"},
    {"convert physicalWidth", "displayWidth accepts an integer"},
    {"convert physicalHeight", "displayHeight accepts an integer from 0"},
    {"screen borderWidth", "borderWidth accepts an integer"},
    {"screen offsetX", "offsetX accepts an integer"},
    {"screen offsetY", "offsetY accepts an integer"},
    {"relativeTo", acceptedPlacement},
    {"sameAs", acceptedPlacement},
    {"westOf", acceptedPlacement},
    {"eastOf", acceptedPlacement},
    {"northOf", acceptedPlacement},
    {"southOf", acceptedPlacement},
    {"northWestOf", acceptedPlacement},
    {"northEastOf", acceptedPlacement},
    {"southWestOf", acceptedPlacement},
    {"southEastOf", acceptedPlacement},
};

} // namespace

namespace plurivox {

const char *invalidValue(const char *value, const char *statement)
{
    for (const auto &row : acceptedValues)
        if (strcmp(row.statement, statement) == 0)
            return msgFormat("Invalid value '%s' for statement %s (%s)", value, statement,
                             row.accepted);
    return msgFormat("Invalid value '%s' for statement %s", value, statement);
}

bool isWord(const Token &token, WordId id)
{
    return token.keyword != NULL && token.keyword->id == id;
}

bool textIs(const Token &token, const char *word)
{
    return strcasecmp(token.text, word) == 0;
}

// Replaces a heap text by a copy of value (NULL: none).
const char *replaceText(char **field, const char *value)
{
    char *copy = NULL;
    if (value != NULL && (copy = memStrdup(value)) == NULL)
        return logOutOfMemory(__FILE__, __LINE__);
    free(*field);
    *field = copy;
    return NULL;
}

} // namespace plurivox

namespace {

// ---- The statement machine ----

const char *continueStatement(Parser &parser, const Token &token)
{
    Step step = parser.active->kind == rowValue ? stepDone : stepMore;
    const char *failure = parser.active->handler(parser, token, &step);
    if (step == stepReject) {
        parser.held = token;
        parser.hasHeld = true;
        parser.rejectedBy = parser.active;
    }
    if (step == stepMore && failure == NULL)
        parser.taken++;
    else
        parser.active = NULL;
    return failure;
}

// Inside an entry its keywords continue it; anything else ends it and starts
// a statement, and what is no statement keyword names a file.
const char *startStatement(Parser &parser, const Token &token)
{
    const Keyword *keyword = token.keyword;
    const Keyword *rejectedBy = parser.rejectedBy;
    parser.rejectedBy = NULL;
    bool entryKeyword = keyword != NULL && keyword->group == groupEntry;
    if (!(parser.inEntry && entryKeyword)) {
        parser.inEntry = false;
        if (keyword == NULL || keyword->group != groupStatement) {
            // A screen's word in front of any screen (or after another
            // statement ended the entry) is far likelier a slip than the
            // name of a file.
            if (entryKeyword && !fileOpens(token.text))
                return msgFormat("'%s' belongs to a screen: write it after a screen statement "
                                 "(screen NAME ... %s ...)",
                                 token.text, keyword->word);
            if (rejectedBy != NULL && !fileOpens(token.text))
                return invalidValue(token.text, rejectedBy->word);
            return readFile(parser, token.text);
        }
    }
    parser.active = keyword;
    parser.taken = 0;
    parser.statementLine = token.line;
    parser.wantPath = false;
    parser.wantGlValue = NULL;
    if (keyword->kind == rowCommand)
        parser.commandMode = true;
    return NULL;
}

// ---- Completion ----

const char *linkHeads(ProxyConfig *config)
{
    int index = 0;
    for (DisplaySpec *head = config->displays; head != NULL; head = head->next) {
        head->index = index++;
        if (head->metaScreenName == NULL && (head->metaScreenName = memStrdup(head->name)) == NULL)
            return logOutOfMemory(__FILE__, __LINE__);
        MetaScreenSpec *meta = findMetaScreenSpec(config->metaScreens, head->metaScreenName);
        if (meta == NULL) {
            if ((meta = addMetaScreen(config, head->metaScreenName, confMetaByCompletion)) == NULL)
                return logOutOfMemory(__FILE__, __LINE__);
            meta->index = meta == config->metaScreens ? 0 : meta->previous->index + 1;
        }
        head->metaScreen = meta;
        head->metaScreenIndex = meta->index;
        head->given |= confHeadLinked;
    }
    return NULL;
}

// NULL, or the "Unknown meta screen" message with *failed naming the entry.
const char *resolvePlacements(ProxyConfig *config, MetaScreenSpec **failed)
{
    for (MetaScreenSpec *meta = config->metaScreens; meta != NULL; meta = meta->next) {
        MetaScreenChange &change = meta->change;
        if (change.placement == confPlaceNone) {
            meta->given |= confMetaPlaced | confMetaOffsetY | confMetaUnplaced;
            change.offsetX = change.offsetY = 0;
            continue;
        }
        MetaScreenSpec *reference = meta->previous; // the first one's is the last
        if (meta->referenceName != NULL &&
            (reference = findMetaScreenSpec(config->metaScreens, meta->referenceName)) == NULL) {
            *failed = meta;
            return msgFormat("Unknown meta screen '%s'", meta->referenceName);
        }
        meta->reference = reference;
        change.referenceIndex = reference->index;
        meta->given |= confMetaOffsetX;
    }
    return NULL;
}

const char *finishHeads(ProxyConfig *config)
{
    for (DisplaySpec *head = config->displays; head != NULL; head = head->next) {
        if (head->screen == -1) {
            head->given |= confHeadPlaced | 0x10 | 0x20;
            head->entryWord = 0;
            head->spareWords[0] = head->spareWords[1] = 0;
        }
        head->completedWord = 0;
        if (head->display == NULL && (head->display = memStrdup(head->name)) == NULL)
            return logOutOfMemory(__FILE__, __LINE__);
        free(head->connectionName);
        head->connectionName = strDupN(head->display, strcspn(head->display, "."));
        if (head->connectionName == NULL)
            return logOutOfMemory(__FILE__, __LINE__);
    }
    return NULL;
}

void dropCompletedRecord(ProxyConfig *config)
{
    confFreeMetaScreenSpecs(&config->metaScreens);
    confFreeDisplaySpecs(&config->displays);
    char **texts[] = {
        &config->displayName,
        &config->authorization,
        &config->serverAuthorization,
        &config->xdmcpHost,
        &config->xdmcpDisplayClass,
        &config->xdmcpDisplayID,
        &config->xdmcpAuthorizationCookie,
        &config->comment,
    };
    for (char **text : texts) {
        free(*text);
        *text = NULL;
    }
}

const char *completeRecord(ProxyConfig *config, int wantDefault, MetaScreenSpec **failed)
{
    if (config->displays == NULL && wantDefault) {
        DisplaySpec *head = confNewDisplaySpec(&config->displays);
        if (head == NULL || (head->name = memStrdup(":1.0")) == NULL)
            return logOutOfMemory(__FILE__, __LINE__);
        head->given |= confHeadLinked;
    }
    int index = 0;
    for (MetaScreenSpec *meta = config->metaScreens; meta != NULL; meta = meta->next)
        meta->index = index++;
    const char *failure = linkHeads(config);
    if (failure == NULL)
        failure = resolvePlacements(config, failed);
    if (failure == NULL)
        failure = finishHeads(config);
    return failure;
}

// ---- Value forms ----

// Splits an entry value into its sign and up to count fields.
bool splitFields(const char *text, std::string *fields, int count)
{
    bool enabled = text[0] != '-';
    if (text[0] == '+' || text[0] == '-')
        text++;
    for (int i = 0; i < count; i++) {
        size_t length = strcspn(text, ":");
        fields[i].assign(text, length);
        text += length;
        if (*text == ':')
            text++;
    }
    return enabled;
}

// An empty field is not given; another must be an unsigned decimal of 32 bits.
bool readField(const std::string &field, uint32_t *given, uint32_t *value)
{
    *given = 0;
    if (field.empty())
        return true;
    uint64_t number;
    if (!readMagnitude(field.c_str(), 10, &number) || number > UINT32_MAX)
        return false;
    *value = uint32_t(number);
    *given = 1;
    return true;
}

const struct {
    const char *word;
    uint32_t value;
} visualClasses[] = {
    {"StaticGray", 0},  {"StaticGrey", 0},  {"GrayScale", 1}, {"GreyScale", 1},
    {"StaticColor", 2}, {"PseudoColor", 3}, {"TrueColor", 4}, {"DirectColor", 5},
};

const char *const bufferingWords[] = {"singleBuffered", "doubleBuffered", "singleOnDoubleBuffered"};

bool readVisualClass(const std::string &field, VisualSpec *entry)
{
    if (field.empty())
        return true;
    for (const auto &row : visualClasses) {
        if (strcasecmp(field.c_str(), row.word) == 0) {
            entry->classGiven = 1;
            entry->visualClass = row.value;
            return true;
        }
    }
    return false;
}

const char *const directionWords[] = {"none",  "same",      "West",      "East",      "North",
                                      "South", "NorthWest", "NorthEast", "SouthWest", "SouthEast"};
const char *const placementWords[] = {"relativeTo",  "sameAs",     "westOf",      "eastOf",
                                      "northOf",     "southOf",    "northWestOf", "northEastOf",
                                      "southWestOf", "southEastOf"};

// The authority file libXau would consult ($XAUTHORITY, else
// $HOME/.Xauthority); a heap copy, NULL when there is none.
char *authorityFileName()
{
    const char *name = XauFileName();
    return name != NULL ? memStrdup(name) : NULL;
}

const char *kindName(const char *const *names, int kind)
{
    if (kind < 0 || kind > confPlaceSouthEast) {
        logProblem("UNE", __FILE__, __LINE__);
        return "";
    }
    return names[kind];
}

} // namespace

// ---- Public interface ----

void confSetDefaults(ProxyConfig *config)
{
    *config = ProxyConfig{};
    config->logDestination = memStrdup(filesLogPath());
    config->numberOfThreads = procCpuCount();
    config->displayName = memStrdup(":0");
    config->connectTimeout = 20000;
    config->accessControl = 1;
    config->serverAuthorization = authorityFileName();
    config->glxVendorString = memStrdup(makerVendor);
    config->bell = 1;
    config->xdmcpHost = memStrdup("localhost");
    config->xdmcpPort = 177;
    for (const char *name : {"XKEYBOARD", "RANDR"}) {
        ExtensionSpec entry = {0, memStrdup(name)};
        if (entry.name == NULL || !arrayAppend(&config->extensions, &config->extensionCount, entry))
            free(entry.name);
    }
    record = config;
    commentEntry = NULL;
    gathered.clear();
}

const char *confParseText(const char *text, int depth, char **fileName, int *line)
{
    Parser parser{};
    parser.position = text;
    parser.lineStart = true;
    parser.depth = depth;
    parser.fileName = fileName;
    parser.line = line;
    for (;;) {
        Token token;
        const char *failure = nextToken(parser, &token);
        if (failure != NULL)
            return failure;
        if (token.end)
            return NULL; // a statement without its values is dropped
        failure = parser.active != NULL ? continueStatement(parser, token)
                                        : startStatement(parser, token);
        if (failure != NULL) {
            if (!parser.nestedFailure)
                *line = token.line;
            return failure;
        }
    }
}

const char *confComplete(int wantDefault, char **fileName, int *line)
{
    MetaScreenSpec *failed = NULL;
    const char *failure = completeRecord(record, wantDefault, &failed);
    if (failure == NULL)
        return NULL;
    if (failed != NULL) {
        char *placementFile = memStrdup(failed->placementFile ? failed->placementFile : "");
        if (placementFile != NULL) {
            free(*fileName);
            *fileName = placementFile;
        }
        *line = failed->placementLine;
    }
    dropCompletedRecord(record);
    commentEntry = NULL;
    gathered.clear();
    return failure;
}

const char *confParsePixmapFormat(PixmapFormatSpec *entry, const char *text)
{
    std::string fields[3];
    *entry = PixmapFormatSpec{};
    entry->enabled = splitFields(text, fields, 3);
    uint32_t *given[] = {&entry->depthGiven, &entry->bitsPerPixelGiven, &entry->scanlinePadGiven};
    uint32_t *values[] = {&entry->depth, &entry->bitsPerPixel, &entry->scanlinePad};
    for (int i = 0; i < 3; i++)
        if (!readField(fields[i], given[i], values[i]))
            return invalidValue(fields[i].c_str(), "pixmapFormat");
    return NULL;
}

const char *confParseVisual(VisualSpec *entry, const char *text)
{
    std::string fields[7];
    *entry = VisualSpec{};
    entry->enabled = splitFields(text, fields, 7);
    if (!readVisualClass(fields[0], entry))
        return invalidValue(fields[0].c_str(), "visual");
    uint32_t *given[] = {&entry->depthGiven, &entry->bitsPerRgbGiven, &entry->layerGiven,
                         &entry->transparentTypeGiven, &entry->transparentValueGiven};
    uint32_t *values[] = {&entry->depth, &entry->bitsPerRgb, &entry->layer, &entry->transparentType,
                          &entry->transparentValue};
    for (int i = 0; i < 5; i++)
        if (!readField(fields[i + 1], given[i], values[i]))
            return invalidValue(fields[i + 1].c_str(), "visual");
    for (uint32_t i = 0; i < std::size(bufferingWords); i++) {
        if (strcasecmp(fields[6].c_str(), bufferingWords[i]) == 0) {
            entry->bufferingGiven = 1;
            entry->buffering = i + 1;
        }
    }
    return NULL;
}

int confParseDirection(const char *text, int *kind)
{
    static const struct {
        const char *word;
        int kind;
    } words[] = {
        {"none", 0},      {"same", 1},      {"clone", 1}, {"West", 2},      {"left", 2},
        {"East", 3},      {"right", 3},     {"North", 4}, {"up", 4},        {"above", 4},
        {"South", 5},     {"down", 5},      {"below", 5}, {"NorthWest", 6}, {"NorthEast", 7},
        {"SouthWest", 8}, {"SouthEast", 9},
    };
    for (const auto &row : words) {
        if (strcasecmp(text, row.word) == 0) {
            *kind = row.kind;
            return 1;
        }
    }
    return 0;
}

DisplaySpec *confNewDisplaySpec(DisplaySpec **list)
{
    DisplaySpec *described = (DisplaySpec *)memCalloc(1, sizeof(DisplaySpec));
    if (described == NULL)
        return NULL;
    if ((described->glLibraries = memStrdup(defaultGlLibraries)) == NULL) {
        free(described);
        return NULL;
    }
    described->screen = -1;
    described->borderWidth = -1;
    described->tags = confTagDefault;
    described->spareBytes[0] = described->spareBytes[1] = 1;
    described->spareReals[0] = described->spareReals[1] = 1.0;
    described->spareTimeouts[0] = described->spareTimeouts[1] = 20000;
    listAppend(list, described);
    return described;
}

MetaScreenSpec *confNewMetaScreenSpec(MetaScreenSpec **list)
{
    MetaScreenSpec *described = (MetaScreenSpec *)memCalloc(1, sizeof(MetaScreenSpec));
    if (described == NULL)
        return NULL;
    described->change.flags = 0x10FF;
    described->change.referenceIndex = -1;
    described->change.lastWord = 1;
    listAppend(list, described);
    return described;
}

DisplaySpec *confCopyDisplaySpec(const DisplaySpec *described)
{
    DisplaySpec *copy = (DisplaySpec *)memAlloc(sizeof(DisplaySpec));
    if (copy == NULL)
        return NULL;
    *copy = *described;
    copy->next = copy->previous = NULL;
    copy->head = NULL;
    // Own copies throughout: freeing either list must not free the other's
    // texts. Each text is cleared before it is copied, so that a failure
    // leaves nothing of the original for the cleanup to free.
    char **texts[] = {&copy->display, &copy->connectionName, &copy->metaScreenName,
                      &copy->name,    &copy->glLibraries,    &copy->comment};
    for (char **text : texts)
        *text = NULL;
    const char *sources[] = {described->display,        described->connectionName,
                             described->metaScreenName, described->name,
                             described->glLibraries,    described->comment};
    for (size_t i = 0; i < std::size(texts); i++) {
        if (sources[i] != NULL && (*texts[i] = memStrdup(sources[i])) == NULL) {
            confFreeDisplaySpecs(&copy);
            return NULL;
        }
    }
    return copy;
}

void confAppendDisplaySpec(DisplaySpec **list, DisplaySpec *described)
{
    listAppend(list, described);
}

const char *confDirectionName(int kind)
{
    return kindName(directionWords, kind);
}

const char *confPlacementName(int kind)
{
    return kindName(placementWords, kind);
}

void confFreeMetaScreenSpecs(MetaScreenSpec **list)
{
    for (MetaScreenSpec *described = *list, *next; described != NULL; described = next) {
        next = described->next;
        free(described->referenceName);
        free(described->visuals);
        free(described->change.name);
        free(described->placementFile);
        free(described);
    }
    *list = NULL;
}

void confFreeDisplaySpecs(DisplaySpec **list)
{
    for (DisplaySpec *described = *list, *next; described != NULL; described = next) {
        next = described->next;
        if (commentEntry == described)
            commentEntry = NULL;
        gathered.erase(&described->comment);
        char *texts[] = {described->display, described->connectionName, described->metaScreenName,
                         described->name,    described->glLibraries,    described->comment};
        for (char *text : texts)
            free(text);
        free(described);
    }
    *list = NULL;
}

void confFreeConfig(ProxyConfig *config)
{
    confFreeMetaScreenSpecs(&config->metaScreens);
    confFreeDisplaySpecs(&config->displays);
    for (int i = 0; i < config->extensionCount; i++)
        free(config->extensions[i].name);
    free(config->extensions);
    free(config->pixmapFormats);
    strArgvFree(config->serverCommand.count, config->serverCommand.strings);
    char *texts[] = {
        config->logDestination, config->displayName,
        config->authorization,  config->serverAuthorization,
        config->vendorString,   config->glxVendorString,
        config->xdmcpHost,      config->xdmcpDisplayClass,
        config->xdmcpDisplayID, config->xdmcpAuthorizationCookie,
        config->comment,
    };
    for (char *text : texts)
        free(text);
    *config = ProxyConfig{};
    gathered.clear();
}

void confFreeText(char *text)
{
    free(text);
}
