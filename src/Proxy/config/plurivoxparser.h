// Proxy/config/plurivoxparser.h - the configuration language and the record it
// fills: ProxyConfig with its lists of head specifications (DisplaySpec) and
// meta-screen specifications (MetaScreenSpec).
//
// The command line becomes one text of the language (confParseCommandLine,
// Proxy/config/files.h); a token at the start of a statement that is no statement
// keyword names a further file, read in its place ("-" is standard input).
// Parsing runs once at start-up on the main thread and is not reentrant: the
// token expansion buffer and the comment target are static. A nested file
// finishes before its outer text goes on.
//
// Ownership: every text in the records is a heap copy owned by its record
// (NULL stands for "none"); the lists are intrusive and doubly linked, the
// first entry's previous link pointing at the tail. Start-up reads the record
// after confComplete and never frees it.
#pragma once
#include <cstdint>

#include "runtime/strings.h"

struct Head;       // the server model's record made from a DisplaySpec
struct MetaScreen; // the server model's record made from a MetaScreenSpec

// One "extensions" entry: a name written bare or with "+" is enabled.
struct ExtensionSpec {
    uint32_t enabled;
    char *name; // without its sign
};

// One "pixmapFormats" entry; a value counts only when its flag is set.
struct PixmapFormatSpec {
    uint32_t enabled;
    uint32_t depthGiven, bitsPerPixelGiven, scanlinePadGiven;
    uint32_t depth, bitsPerPixel, scanlinePad;
};

// One visual selection entry. The overlay values are those of the real
// display's SERVER_OVERLAY_VISUALS property.
struct VisualSpec {
    uint32_t enabled;
    uint32_t classGiven, depthGiven, bitsPerRgbGiven, layerGiven;
    uint32_t transparentTypeGiven, transparentValueGiven, bufferingGiven;
    uint32_t visualClass; // 0 StaticGray ... 5 DirectColor
    uint32_t depth, bitsPerRgb, layer, transparentType, transparentValue;
    uint32_t buffering; // 1 single, 2 double, 3 single on double-buffered
};

// The meta-screen change record, handed unchanged to the placement of the
// meta screens (scrApplyChange).
struct MetaScreenChange {
    uint32_t flags; // 0x10FF: every field below is to be applied
    uint32_t reserved1;
    char *name;
    int32_t width;          // 0: from the Heads
    int32_t height;         // 0: from the Heads
    int32_t placement;      // ConfPlacement
    int32_t referenceIndex; // -1 until completion resolves it
    int32_t offsetX;
    int32_t offsetY;
    uint32_t widthMM; // physical size, applied only under flags 0x400 and 0x800
    uint32_t heightMM;
    uint32_t lastWord; // 1
};

enum ConfPlacement {
    confPlaceNone,
    confPlaceSame,
    confPlaceWest,
    confPlaceEast,
    confPlaceNorth,
    confPlaceSouth,
    confPlaceNorthWest,
    confPlaceNorthEast,
    confPlaceSouthWest,
    confPlaceSouthEast,
};

// MetaScreenSpec::given.
enum : uint32_t {
    confMetaByScreen = 0x1,     // a "screen" statement created it
    confMetaByCompletion = 0x2, // completion created it for a head
    confMetaPlaced = 0x8,       // a placement keyword named a reference
    confMetaOffsetX = 0x10,     // also: completion resolved the reference
    confMetaOffsetY = 0x20,
    confMetaUnplaced = 0x40,
    confMetaVisuals = 0x100,
    confMetaDefaultVisual = 0x200,
};

struct MetaScreenSpec {
    MetaScreenSpec *next;
    MetaScreenSpec *previous; // the first entry's points at the tail
    int32_t index;            // position in the list, set by confComplete
    char *referenceName;
    MetaScreenSpec *reference; // resolved by confComplete
    VisualSpec *visuals;
    int32_t visualCount;
    VisualSpec defaultVisual;
    uint32_t given;
    MetaScreenChange change; // change.name is the meta screen's name
    char *placementFile;     // where the placement was written, for the
    int32_t placementLine;   // "Unknown meta screen" message
    MetaScreen *metaScreen;  // set by start-up
};

// DisplaySpec::given.
enum : uint32_t {
    confHeadByScreen = 0x1,
    confHeadLinked = 0x2,
    confHeadPlaced = 0x4,
    confHeadX = 0x200,
    confHeadY = 0x400,
    confHeadWidth = 0x800,
    confHeadHeight = 0x1000,
    confHeadBorderWidth = 0x2000,
    confHeadTags = 0x80000,
};

// DisplaySpec::tags.
enum : uint32_t {
    confTagOptimizedDraw = 0x20,
    confTagDefault = 0x400000,
    confTagAnyScreen = 0x10000000,
    confTagBuggyRandr = 0x20000000,
};

// DisplaySpec::emulateVisuals.
enum : uint16_t {
    confEmulatePseudoColor4 = 0x1,
    confEmulatePseudoColor8 = 0x2,
    confEmulateOnly = 0x2000,
};

// One head: a screen of the real display. The words that no statement sets
// are only carried for the display set-up.
struct DisplaySpec {
    DisplaySpec *next;
    DisplaySpec *previous; // the first entry's points at the tail
    int32_t index;
    char *display;        // defaults at completion to name
    char *connectionName; // display cut at its first "."
    char *metaScreenName; // defaults at completion to name
    int32_t screen;       // -1: see confComplete
    int32_t completedWord;
    MetaScreenSpec *metaScreen;
    uint32_t given;
    char *name; // as written after "screen"
    int32_t metaScreenIndex;
    int32_t entryWord; // 10 for entries of "screen" statements
    int32_t spareWords[2];
    int32_t x, y, width, height; // physical geometry
    int32_t borderWidth;         // -1: not set
    uint32_t tags;
    uint8_t spareBytes[2]; // 1
    double spareReals[2];  // 1.0
    uint16_t emulateVisuals;
    uint8_t emulateDoubleBuffer;
    int32_t directGL;
    char *glLibraries;       // ":"-separated GL library list
    uint64_t glMemoryLimit;  // glxVorn memoryLimit: bytes per client; 0: the default
    uint64_t glBeginTimeout; // glxVorn beginTimeout: ms; 0: the default
    uint32_t glLeftThreads;  // glxVorn leftThreads; 0: the default
    int32_t spareWord;
    uint64_t spareTimeouts[2]; // 20000 ms
    uint64_t spareValue;
    Head *head; // set by start-up
    char *comment;
};

struct ProxyConfig {
    char *logDestination;
    uint32_t logTypes;
    int32_t nice;
    int32_t numberOfThreads;
    char *displayName;       // the proxy's own display, ":0"
    uint64_t connectTimeout; // ms
    int32_t accessControl;
    char *authorization;
    ArgVector serverCommand;
    int32_t serverNice;
    char *serverAuthorization;
    uint32_t workarounds;
    int32_t metaScreenCount;
    int32_t vendorStringMode;  // 0 none, 1 same, 2 vendorString
    int32_t vendorReleaseMode; // 0 none, 1 same, 2 vendorReleaseNumber
    char *vendorString;
    uint32_t vendorReleaseNumber;
    char *glxVendorString; // NULL: the real display's vendor
    int32_t bell;
    uint8_t noReset;
    int32_t xdmcpMode; // 0 off, 1 broadcast, 2 indirect, 3 query
    int32_t xdmcpOnce;
    char *xdmcpHost;
    int32_t xdmcpPort;
    char *xdmcpDisplayClass;
    char *xdmcpDisplayID;
    char *xdmcpAuthorizationCookie;
    MetaScreenSpec *metaScreens; // MetaScreenSpec::next
    DisplaySpec *displays;       // DisplaySpec::next
    ExtensionSpec *extensions;
    int32_t extensionCount;
    PixmapFormatSpec *pixmapFormats;
    int32_t pixmapFormatCount;
    uint32_t listsGiven; // 1 extensions, 2 pixmap formats
    char *comment;       // comment lines before the first "screen"
};

// The process's configuration record.
extern ProxyConfig proxyConfig;

// ---- Parsing ----

// Defaults every field without freeing anything (release a filled record
// with confFreeConfig first) and makes this record the one that
// confParseText and confComplete fill; its comment text takes comment lines.
void confSetDefaults(ProxyConfig *config);
// Parses a NUL-terminated text, which it leaves unchanged, at a nesting depth
// (0: the command line). *fileName (heap text, the caller's) and *line name
// the position; on failure they name the innermost text's file and the
// failing token's line (the previous name is then freed). NULL or a message
// text. A file text may hold at most 4 MB, and so may the comment text that
// the lines of all texts gather for one target.
const char *confParseText(const char *text, int depth, char **fileName, int *line);
// Run after the whole configuration parsed: a default head ":1.0" when none
// was configured and wantDefault is set, numbering, linking of heads to meta
// screens, placement references. A failure names the placement's file and line
// in *fileName and *line and frees the lists and the record's named texts.
const char *confComplete(int wantDefault, char **fileName, int *line);

// Fill one entry from a value such as "-TrueColor:24" or "+24:32:"; NULL or
// the invalid-value message quoting the failing field.
const char *confParsePixmapFormat(PixmapFormatSpec *entry, const char *text);
const char *confParseVisual(VisualSpec *entry, const char *text);
// 1 with *kind for a direction word ("East", "left", "clone", ...), else 0.
int confParseDirection(const char *text, int *kind);

// ---- Entries ----

// Append a zeroed entry with its starting values; NULL when out of memory.
DisplaySpec *confNewDisplaySpec(DisplaySpec **list);
MetaScreenSpec *confNewMetaScreenSpec(MetaScreenSpec **list);
// An unlinked deep copy (all texts and arrays copied, head NULL); the caller
// replaces the display name and links it with confAppendDisplaySpec. NULL
// when out of memory.
DisplaySpec *confCopyDisplaySpec(const DisplaySpec *described);
void confAppendDisplaySpec(DisplaySpec **list, DisplaySpec *described);

// ---- Texts ----

// "none", "same", "West" ... "SouthEast" for kinds 0..9; "" otherwise.
const char *confDirectionName(int kind);
// "relativeTo", "sameAs", "westOf" ... "southEastOf" for kinds 0..9.
const char *confPlacementName(int kind);
// The workaround names of the mask separated by blanks, "none" when no bit
// has a name; a ring text.
const char *confWorkaroundNames(uint32_t mask);

// The index-th word that begins a statement (*entry false) or continues a
// screen entry (*entry true), in the reader's table order; NULL past the
// last. The manual's check walks them so that it names every one.
const char *confKeywordAt(int index, bool *entry);

// ---- Release ----

void confFreeMetaScreenSpecs(MetaScreenSpec **list);
void confFreeDisplaySpecs(DisplaySpec **list);
// Frees both lists, the arrays, the server command and every text.
void confFreeConfig(ProxyConfig *config);
void confFreeText(char *text); // NULL is fine
