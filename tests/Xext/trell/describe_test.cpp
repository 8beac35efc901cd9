// Xext/trell/describe_test.cpp - the description taps: each visual, font,
// atom, picture format and XVideo port once per recording file and again
// after a new file, the predefined atoms never, fonts under further ids as
// aliases, a font's glyph table, a Recording that ends on the way leaving the others described,
// and the questions a state copy asks of a Recording's writer.
#include "Xext/trell/streambed.h"

#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wire.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/render/render.h"
#include "Xext/trell/describe.h"
#include "Xext/forwarded/xvideo.h"
#include "xhelpers/xfont.h"
#include "xhelpers/ximage.h"

#include <map>
#include <sstream>

namespace {

constexpr uint32_t formatId = 0x25;
constexpr uint32_t port = 0x50;

// A StreamBed with one MetaScreen, one of its visuals, a font, a RENDER
// format on the screen and an XVideo adaptor of four ports there.
struct DescribeBed : StreamBed {
    MetaScreen screen{};
    MetaScreen *savedScreens;
    XvPortRange *savedRanges;
    VisualRecord visual{};
    ProxyFont font{};
    char fontName[8] = "fixed";
    RenderPictFormat format{};
    XvPortRange range{};
    ExtensionRecord *savedRender;
    ExtensionRecord *savedXv;
    ExtensionRecord savedSlots[2];

    DescribeBed() : StreamBed(false)
    {
        savedScreens = proxyState->metaScreens;
        savedRanges = proxyState->extensions.xvPortRanges;
        savedRender = proxyState->extensions.renderRecord;
        savedXv = proxyState->extensions.xvRecord;
        savedSlots[0] = proxyState->extensionRecords[151];
        savedSlots[1] = proxyState->extensionRecords[152];
        screen.prev = &screen;
        proxyState->metaScreens = &screen;
        visual.visualId = 0x21;
        visual.visualClass = 4;
        visual.depth = 24;
        visual.renderFormat = formatId;
        font.serial = 1;
        font.firstId = 0x200001;
        font.name = fontName;
        font.glyphImage = ximgCreateImage(ximgBitmapFormat(), 8, 8);
        format.id = formatId;
        format.type = 1;
        format.depth = 32;
        format.bound = 1;
        format.visuals[0] = 0x21;
        EXPECT_EQ(resInitRow(0), 1);
        EXPECT_EQ(resAdd(formatId, resKindPictFormat, &format), 1);
        range.screen = &screen;
        range.adaptorIndex = 1;
        range.basePort = port;
        range.portCount = 4;
        range.type = 0x11;
        range.prev = &range;
        proxyState->extensions.xvPortRanges = &range;
        registerExtension(151, "RENDER", 0 * 64 + 11, 0, 140);
        registerExtension(152, "XVideo", 2 * 64 + 2, 90, 150);
        proxyState->extensions.renderRecord = &proxyState->extensionRecords[151];
        proxyState->extensions.xvRecord = &proxyState->extensionRecords[152];
    }
    ~DescribeBed()
    {
        font.glyphImage->f.destroy_image(font.glyphImage);
        resRemoveKind(formatId, resKindPictFormat);
        proxyState->metaScreens = savedScreens;
        proxyState->extensions.xvPortRanges = savedRanges;
        proxyState->extensions.renderRecord = savedRender;
        proxyState->extensions.xvRecord = savedXv;
        proxyState->extensionRecords[151] = savedSlots[0];
        proxyState->extensionRecords[152] = savedSlots[1];
    }
    // A Recording of drawing on screen 0.
    Recording *recording()
    {
        Recording *r = trellNewRecording(tool, 0, 0);
        r->kinds[kindDrawingMembers] = 1;
        r->recordedScreens[0] = 1;
        r->recordedScreenCount = 1;
        return r;
    }
    // Every description once, and each a second time.
    void describeAll()
    {
        for (int twice = 0; twice < 2; twice++) {
            trellEnsureVisual(&visual);
            trellRecordFont(&font, font.firstId, nullptr);
            trellRecordAtomName(100, "WM_PROTOCOLS_X", nullptr);
            trellRecordPictFormat(formatId, nullptr);
            trellDescribeXvPort(port + 2);
        }
    }
};

// The listing's meta lines without their variable parts, counted.
std::map<std::string, int> metaCounts(const RecordStream &stream)
{
    ListingOptions options;
    options.blocks = false;
    options.times = false;
    std::istringstream listing(recordStreamListing(stream, bedTrellMajor, options));
    std::map<std::string, int> counts;
    for (std::string line; std::getline(listing, line);)
        counts[line]++;
    return counts;
}

const char *const visualLine = "visual 0x21 screen 0 class 4 depth 24";
const char *const fontLine = "font 0x200001 serial 1 \"fixed\"";
const char *const atomLine = "atom 100 \"WM_PROTOCOLS_X\"";
const char *const formatLine = "picture format 0x25 type 1 depth 32";
const char *const portLine = "XVideo port 0x52 screen 0 adaptor 1 ports 0x50+4 type 0x11";

TEST(TrellDescriptions, EachItemIsDescribedOncePerFileAndAgainInANewOne)
{
    DescribeBed bed;
    Recording *recording = bed.recording();
    bed.describeAll();
    trellResetDescriptions(recording);
    bed.describeAll();
    trellEndRecording(recording, "done", stopOrderly);
    std::map<std::string, int> counts = metaCounts(bed.decode());
    for (const char *line : {visualLine, fontLine, atomLine, formatLine, portLine}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(counts[line], 2);
    }
    // The extensions are described before their first item in each file.
    EXPECT_EQ(counts["extension major 0x97 event 0 error 140 version 0x0b \"RENDER\""], 2);
    EXPECT_EQ(counts["extension major 0x98 event 90 error 150 version 0x22 \"XVideo\""], 2);
}

TEST(TrellDescriptions, ARecordingOfAnotherScreenOrWithoutDrawingGetsNoScreenItems)
{
    DescribeBed bed;
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    recording->recordedScreens[1] = 1;
    bed.describeAll();
    trellEndRecording(recording, "done", stopOrderly);
    std::map<std::string, int> counts = metaCounts(bed.decode());
    EXPECT_EQ(counts[visualLine], 0);
    EXPECT_EQ(counts[fontLine], 0);
    EXPECT_EQ(counts[portLine], 0);
    // Atoms and formats go to every Recording; a format's visuals only to
    // one that records its screen.
    EXPECT_EQ(counts[atomLine], 1);
    EXPECT_EQ(counts[formatLine], 1);
}

TEST(TrellDescriptions, PredefinedAtomsAreNeverDescribedAndARepeatOnlyOnce)
{
    DescribeBed bed;
    Recording *recording = bed.recording();
    const struct {
        uint32_t atom;
        const char *name;
    } uses[] = {{1, "PRIMARY"}, {68, "WM_TRANSIENT_FOR"},
                {69, "A"},      {69, "A"},
                {70, "B"},      {69, "A"},
                {70, "B"},      {70, "B"}};
    for (const auto &use : uses)
        trellRecordAtomName(use.atom, use.name, nullptr);
    trellEndRecording(recording, "done", stopOrderly);
    std::map<std::string, int> counts = metaCounts(bed.decode());
    EXPECT_EQ(counts["atom 1 \"PRIMARY\""], 0);
    EXPECT_EQ(counts["atom 68 \"WM_TRANSIENT_FOR\""], 0);
    EXPECT_EQ(counts["atom 69 \"A\""], 2);
    EXPECT_EQ(counts["atom 70 \"B\""], 2);
}

TEST(TrellDescriptions, AFontUnderAFurtherIdIsAnAliasUntilTheIdIsFreed)
{
    DescribeBed bed;
    Recording *recording = bed.recording();
    trellRecordFont(&bed.font, 0x200001, nullptr);
    trellRecordFont(&bed.font, 0x400007, nullptr);
    trellRecordFont(&bed.font, 0x400007, nullptr);
    // The second id is closed and a third client reuses that id for it.
    trellForgetFontId(0x400007);
    trellRecordFont(&bed.font, 0x400007, nullptr);
    // The font itself goes; a new font of the same serial is new.
    trellForgetFontId(1);
    trellForgetFontId(0x200001);
    trellRecordFont(&bed.font, 0x200001, nullptr);
    trellEndRecording(recording, "done", stopOrderly);
    std::map<std::string, int> counts = metaCounts(bed.decode());
    EXPECT_EQ(counts[fontLine], 2);
    EXPECT_EQ(counts["font alias 0x400007 serial 1"], 2);
}

// A font with its glyphs: a glyph table of 8 bytes for each cell of the
// byte1 x byte2 range, between the glyph image and the name.
TEST(TrellDescriptions, AFontCarriesAGlyphTableOfEveryCellOfItsRange)
{
    DescribeBed bed;
    XFontStruct info{};
    info.min_byte1 = 1;
    info.max_byte1 = 2;
    info.min_char_or_byte2 = 0x20;
    info.max_char_or_byte2 = 0x22;
    GlyphCell cells[6];
    for (int16_t i = 0; i < 6; i++)
        cells[i] = GlyphCell{i, (int16_t)(10 + i), (int16_t)(20 + i), (int16_t)(30 + i)};
    bed.font.info = &info;
    bed.font.glyphCells = cells;
    Recording *recording = bed.recording();
    trellRecordFont(&bed.font, bed.font.firstId, nullptr);
    bed.font.info = nullptr;
    bed.font.glyphCells = nullptr;
    trellEndRecording(recording, "done", stopOrderly);
    const StreamEntry *font = nullptr;
    RecordStream stream = bed.decode();
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &e : block.entries)
            font = e.data == metaFont ? &e : font;
    ASSERT_NE(font, nullptr);
    const uint8_t *b = font->bytes.data();
    uint32_t packed = wireGet32(b + 12), image = wireGet32(b + 16), table = wireGet32(b + 24);
    EXPECT_EQ(table, 6u * 8);
    ASSERT_EQ(font->bytes.size(), wirePad4(32 + packed + image + table + sizeof "fixed"));
    const uint8_t *at = b + 32 + packed + image;
    for (int i = 0; i < 6; i++, at += 8) {
        SCOPED_TRACE(i);
        EXPECT_EQ(wireGet16(at), (uint32_t)i);
        EXPECT_EQ(wireGet16(at + 6), 30u + i);
    }
    EXPECT_STREQ((const char *)at, "fixed");
}

TEST(TrellDescriptions, ARecordingThatEndsOnTheWayLeavesTheOthersDescribed)
{
    DescribeBed bed;
    Recording *first = bed.recording();
    Recording *second = bed.recording();
    // The first Recording's next entry cannot be reserved.
    trellFailingReservation = 1;
    trellEnsureVisual(&bed.visual);
    trellFailingReservation = 0;
    EXPECT_TRUE(first->ended);
    EXPECT_FALSE(second->ended);
    EXPECT_TRUE(trellVisualDescribed(second, 0, 0x21));
    EXPECT_EQ(trellEnsureVisualIn(&bed.visual, first), 0);
    trellEndRecording(second, "done", stopOrderly);
}

TEST(TrellDescriptions, AWriterOfNoRecordingCoversEverythingAndGetsNoDescriptions)
{
    DescribeBed bed;
    Recording *recording = bed.recording();
    RequestWriter other{};
    ProxyWindow root{};
    root.screen = &bed.screen;
    root.creator = bed.client(2, "xterm", 1);
    EXPECT_EQ(trellWriterCoversWindow(&root, &other), 1);
    EXPECT_EQ(trellWriterCoversClientScreen(nullptr, nullptr, &other), 1);
    // A state copy to another writer describes nothing to the Recordings;
    // one to a Recording's own writer describes to that Recording.
    for (RequestWriter *writer : {&other, &recording->writer}) {
        EXPECT_EQ(trellEnsureVisualForWriter(&bed.visual, writer), 1);
        trellRecordFont(&bed.font, bed.font.firstId, writer);
        trellRecordAtomName(100, "WM_PROTOCOLS_X", writer);
        trellRecordPictFormat(formatId, writer);
        if (writer == &other) {
            EXPECT_FALSE(trellVisualDescribed(recording, 0, 0x21));
            EXPECT_EQ(recording->described, nullptr) << "nothing was described";
        }
    }
    trellEndRecording(recording, "done", stopOrderly);
    std::map<std::string, int> counts = metaCounts(bed.decode());
    for (const char *line : {visualLine, fontLine, atomLine, formatLine}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(counts[line], 1);
    }
}

TEST(TrellDescriptions, ARecordingsWriterCoversWhatItsMembershipsTake)
{
    DescribeBed bed;
    Recording *recording = bed.recording();
    MetaScreen other{};
    other.screenNumber = 1;
    ProxyWindow root{}, top{}, child{}, elsewhere{};
    root.screen = &bed.screen;
    top.parent = &root;
    top.screen = &bed.screen;
    child.parent = &top;
    child.screen = &bed.screen;
    elsewhere.parent = &root;
    elsewhere.screen = &bed.screen;
    ProxyClient *filtered = bed.client(2, "xterm", 1);
    ProxyClient *whole = bed.client(3, "xlogo", 1);
    ProxyClient *windowless = bed.client(4, "xprop", 1);
    ProxyClient *stranger = bed.client(5, "xev", 1);
    ASSERT_TRUE(trellAddMembership(filtered, &top, trellTypeDrawing, recording));
    ASSERT_TRUE(trellAddMembership(whole, nullptr, trellTypeDrawing, recording));
    ASSERT_TRUE(trellAddMembership(windowless, trellNoWindows, trellTypeState, recording));
    RequestWriter *writer = &recording->writer;

    const struct {
        const char *name;
        ProxyWindow *window;
        ProxyClient *owner;
        int covered;
    } windows[] = {
        {"the filter window", &top, filtered, 1},
        {"its child", &child, filtered, 1},
        {"a window beside it", &elsewhere, filtered, 0},
        {"any window of a client without filter", &elsewhere, whole, 1},
        {"a window of a client that records none", &top, windowless, 0},
        {"a window of a client not recorded", &top, stranger, 0},
        {"the root of a recorded screen", &root, nullptr, 1},
    };
    for (const auto &c : windows) {
        SCOPED_TRACE(c.name);
        c.window->creator = c.owner;
        EXPECT_EQ(trellWriterCoversWindow(c.window, writer), c.covered);
    }
    root.screen = &other;
    EXPECT_EQ(trellWriterCoversWindow(&root, writer), 0) << "the root of a screen not recorded";

    const struct {
        const char *name;
        ProxyClient *client;
        MetaScreen *screen;
        int covered;
    } clients[] = {
        {"a filter on the screen", filtered, &bed.screen, 1},
        {"a filter on another screen", filtered, &other, 0},
        {"a filter, any screen", filtered, nullptr, 1},
        {"no filter", whole, &other, 1},
        {"nothing bound to windows", windowless, &bed.screen, 0},
        {"not recorded", stranger, nullptr, 0},
        {"no client, a recorded screen", nullptr, &bed.screen, 1},
        {"no client, another screen", nullptr, &other, 0},
    };
    for (const auto &c : clients) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trellWriterCoversClientScreen(c.client, c.screen, writer), c.covered);
    }
    for (ProxyClient *c : {filtered, whole, windowless})
        trellRemoveMemberships(c, recording);
    trellEndRecording(recording, "done", stopOrderly);
}

} // namespace
