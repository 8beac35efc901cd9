// Proxy/extregistry_test.cpp - the extension registry: which names are
// served, the majors and the event and error bases it hands out, inits that
// fail, slots given back to the core defaults, the registry's texts, and the
// start of a real display's extensions.
// gtest before Xlib, whose None macro it cannot take.
#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include "Proxy/road/displaylink.h"
#include "Proxy/extregistry.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/xcore.h"
#include "Proxy/xproxy.h"
#include "runtime/logging.h"
#include "support/xvfb.h"
#include "xhelpers/divede.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<std::string> logged;
void captureLog(LogChannel *, const char *, int, const char *message)
{
    logged.push_back(message);
}

bool wasLogged(const std::string &line)
{
    return std::find(logged.begin(), logged.end(), line) != logged.end();
}

// A config list of extension entries, e.g. {"-XKEYBOARD", "+RANDR"}.
struct Entries {
    std::vector<std::string> names;
    std::vector<ExtensionSpec> specs;
    explicit Entries(std::vector<const char *> list)
    {
        for (const char *entry : list)
            names.push_back(entry + 1);
        for (size_t i = 0; i < list.size(); i++)
            specs.push_back({list[i][0] == '+', names[i].data()});
    }
};

struct RegistryTest : ::testing::Test {
    void SetUp() override
    {
        if (!logWarningChannel) {
            static char program[] = "registry-test";
            static char *argv[] = {program, NULL};
            logInit(1, argv, "0", "0");
        }
        xcoreInit();
        extResetAll();
        savedChannels = logSaveChannels();
        for (LogChannel *channel : {logStepChannel, logNoteChannel, logWarningChannel,
                                    logXhintChannel, logProblemChannel})
            logEnable(channel);
        savedHook = logWriteHook;
        logWriteHook = captureLog;
        logged.clear();
        savedExtensions = proxyConfig.extensions;
        savedCount = proxyConfig.extensionCount;
        savedWorkarounds = proxyConfig.workarounds;
        useEntries(defaults);
        proxyConfig.workarounds = 0;
    }
    void TearDown() override
    {
        extResetAll();
        for (auto &[known, init] : plugged)
            known->init = init;
        logWriteHook = savedHook;
        logRestoreChannels(savedChannels);
        proxyConfig.extensions = savedExtensions;
        proxyConfig.extensionCount = savedCount;
        proxyConfig.workarounds = savedWorkarounds;
    }
    void useEntries(Entries &entries)
    {
        proxyConfig.extensions = entries.specs.data();
        proxyConfig.extensionCount = (int32_t)entries.specs.size();
    }
    // Replaces the init of a known name until the test ends.
    void plug(const char *name, ExtensionInit *init)
    {
        KnownExtension *known = extKnownExtension(name);
        ASSERT_NE(known, nullptr) << name;
        plugged.push_back({known, known->init});
        known->init = init;
    }
    ExtensionRecord *slot(uint32_t major) { return &proxyState->extensionRecords[major]; }

    Entries defaults{{"-XKEYBOARD", "-RANDR"}};
    std::vector<std::pair<KnownExtension *, ExtensionInit *>> plugged;
    LogChannel *savedChannels = nullptr;
    LogWriteHook *savedHook = nullptr;
    ExtensionSpec *savedExtensions = nullptr;
    int32_t savedCount = 0;
    uint32_t savedWorkarounds = 0;
};

// An init as the extensions write theirs: register, then count the codes.
const char *registerCodes(ExtensionRecord *slot, const char *name, uint32_t events,
                          uint32_t errors)
{
    if (const char *message = extRegister(slot, name, events, errors))
        return message;
    slot->eventCount = (uint8_t)events;
    slot->errorCount = (uint8_t)errors;
    return NULL;
}

const char *trellInitForTest(ExtensionRecord *slot)
{
    return registerCodes(slot, "QUORVANTIC TRELL", 1, 0);
}

const char *multimediaInitForTest(ExtensionRecord *slot)
{
    return registerCodes(slot, "QUORVANTIC MULTIMEDIA", 1, 0);
}

TEST_F(RegistryTest, ConfiguredEntriesDecideWhatIsDisabled)
{
    Entries none{std::vector<const char *>{}}, reenabled{{"-XKEYBOARD", "-RANDR", "+randr"}}, onlyShape{{"+SHAPE"}};
    struct Case {
        const char *name;
        Entries *entries;
        const char *extension;
        int disabled;
    };
    const Case cases[] = {
        {"defaults disable RANDR", &defaults, "RANDR", 1},
        {"compared without case", &defaults, "xkeyboard", 1},
        {"an unnamed one is enabled", &defaults, "SHAPE", 0},
        {"no entries disable nothing", &none, "RANDR", 0},
        {"the last entry decides", &reenabled, "RANDR", 0},
        {"an enabling first entry disables the rest", &onlyShape, "RENDER", 1},
        {"and enables its own", &onlyShape, "SHAPE", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        useEntries(*c.entries);
        EXPECT_EQ(extIsDisabled(c.extension), c.disabled);
    }
}

TEST_F(RegistryTest, ADisabledExtensionIsNeitherServedNorListed)
{
    EXPECT_EQ(xproxyInitExtension("RANDR", 0, 140, 89, 147), nullptr);
    EXPECT_EQ(slot(140)->firstEvent, 0);
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(extFindByName("RANDR", 5), nullptr);
    uint8_t names[extListBufferSize];
    uint32_t length = 99;
    EXPECT_EQ(extListNames(names, &length), 0u);
    EXPECT_EQ(length, 0u);
}

TEST_F(RegistryTest, OwnExtensionsTakeFreeMajorsAndEventBases)
{
    plug("QUORVANTIC MULTIMEDIA", multimediaInitForTest);
    plug("QUORVANTIC TRELL", trellInitForTest);
    uint8_t first = xmainAllocMajor();
    ASSERT_EQ(first, 128);
    ExtensionRecord *multimedia = xproxyInitExtension("QUORVANTIC MULTIMEDIA", 0, first, 0, 0);
    uint8_t second = xmainAllocMajor();
    ASSERT_EQ(second, 129);
    ExtensionRecord *trell = xproxyInitExtension("QUORVANTIC TRELL", 0, second, 0, 0);
    ASSERT_EQ(multimedia, slot(128));
    ASSERT_EQ(trell, slot(129));
    // The first run blocks the code behind it as well.
    EXPECT_EQ(multimedia->firstEvent, 36);
    EXPECT_EQ(trell->firstEvent, 38);
    EXPECT_EQ(trell->major, 129);
    EXPECT_EQ(trell->version, 8 * 64 + 5);
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "Init QUORVANTIC MULTIMEDIA 1.0 (op=128 ev=0 err=0) ...",
                          "Init QUORVANTIC TRELL 8.5 (op=129 ev=0 err=0) ..."}));
    // A named slot is returned as it is.
    EXPECT_EQ(xproxyInitExtension("XTEST", 0, 129, 0, 0), trell);
    EXPECT_STREQ(trell->name, "QUORVANTIC TRELL");
}

TEST_F(RegistryTest, RegisteredNamesAreFoundListedAndDescribed)
{
    plug("QUORVANTIC MULTIMEDIA", multimediaInitForTest);
    plug("QUORVANTIC TRELL", trellInitForTest);
    xproxyInitExtension("QUORVANTIC TRELL", 0, 200, 0, 0);
    xproxyInitExtension("QUORVANTIC MULTIMEDIA", 64 + 3, 150, 0, 0);

    EXPECT_EQ(extFindByName("QUORVANTIC TRELL", 16), slot(200));
    EXPECT_EQ(extFindByName("QUORVANTIC TRELLX", 16), slot(200)); // length bytes only
    EXPECT_EQ(extFindByName("QUORVANTIC TREL", 15), nullptr);
    EXPECT_EQ(extFindByName("quorvantic trell", 16), nullptr);
    EXPECT_EQ(extFindByNameNoCase("quorvantic trell"), slot(200));

    uint8_t names[extListBufferSize];
    uint32_t length = 0;
    EXPECT_EQ(extListNames(names, &length), 2u);
    const std::string expected = std::string("\x15QUORVANTIC MULTIMEDIA") + "\x10QUORVANTIC TRELL";
    EXPECT_EQ(std::string((const char *)names, length), expected);

    EXPECT_STREQ(extDescribeAll(), "QUORVANTIC MULTIMEDIA 1.3, QUORVANTIC TRELL 8.5");
    EXPECT_STREQ(extDescribe(slot(200)), "#200");
    slot(200)->errorsSent = 2;
    slot(200)->eventsShown = 7;
    slot(200)->emulated = 1;
    EXPECT_STREQ(extDescribe(slot(200)), "#200, 2 err, 7 ev, emu");
    extResetAll();
    EXPECT_STREQ(extDescribeAll(), "");
}

TEST_F(RegistryTest, EventAndErrorBasesRunOutAtTheirBounds)
{
    struct Case {
        const char *name;
        bool events;
        uint8_t occupiedFirst, occupiedCount; // of another named slot
        uint8_t given;                        // the display's base, 0: none
        uint32_t asked;
        uint8_t base;
        const char *message;
    };
    const Case cases[] = {
        {"errors 253 and 254 free", false, 128, 124, 0, 2, 253, NULL},
        {"only 254 and 255 free", false, 128, 125, 0, 2, 0, "X extension error base exhausted"},
        {"one error in 254", false, 128, 125, 0, 1, 254, NULL},
        {"events up to 255", true, 36, 217, 0, 2, 254, NULL},
        {"no events left", true, 36, 219, 0, 1, 0, "X extension event base exhausted"},
        {"a base from the display stays", false, 128, 125, 150, 2, 150, NULL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        extResetAll();
        ExtensionRecord *other = slot(130);
        other->name = "other";
        (c.events ? other->firstEvent : other->firstError) = c.occupiedFirst;
        (c.events ? other->eventCount : other->errorCount) = c.occupiedCount;
        ExtensionRecord *asking = slot(131);
        (c.events ? asking->firstEvent : asking->firstError) = c.given;
        const char *message = extRegister(asking, "asking", c.events ? c.asked : 0,
                                          c.events ? 0 : c.asked);
        EXPECT_STREQ(message, c.message);
        EXPECT_EQ(c.events ? asking->firstEvent : asking->firstError, c.base);
        EXPECT_STREQ(asking->name, "asking");
        EXPECT_EQ(asking->major, 131);
    }
}

TEST_F(RegistryTest, OpcodesRunOut)
{
    for (uint32_t major = 128; major < 256; major++)
        slot(major)->name = "taken";
    EXPECT_EQ(xmainAllocMajor(), 0);
    EXPECT_EQ(logged, std::vector<std::string>{"X extension opcodes exhausted"});
    // Nothing is started on the 0 an exhausted allocator hands out.
    EXPECT_EQ(xproxyInitExtension("XTEST", 0, 0, 0, 0), nullptr);
    EXPECT_EQ(proxyState->extensionRecords[0].name, nullptr);
}

int closeHookRuns = 0;
void closeHookForTest()
{
    closeHookRuns++;
}
int requestForTest(uint8_t *, uint32_t)
{
    return 0;
}
int replyForTest(uint8_t *, uint32_t)
{
    return 0;
}

const char *shapeInitForTest(ExtensionRecord *slot)
{
    if (const char *message = registerCodes(slot, "SHAPE", 1, 0))
        return message;
    for (uint32_t minor : {0u, 1u, 255u}) {
        proxyState->requestHandlers[slot->major + 256 * minor] = requestForTest;
        proxyState->replyHandlers[slot->major + 256 * minor] = replyForTest;
        proxyState->extensionRequestNames[(slot->major - 128) * 256 + minor] = "ShapeTest";
    }
    slot->closeHook = closeHookForTest;
    proxyState->extensions.shapeRecord = slot;
    return NULL;
}

const char *failingShapeInit(ExtensionRecord *slot)
{
    if (const char *message = shapeInitForTest(slot))
        return message;
    return "the display's SHAPE is too old";
}

TEST_F(RegistryTest, AResetGivesTheMajorBackToTheCoreDefaults)
{
    plug("SHAPE", shapeInitForTest);
    closeHookRuns = 0;
    proxyState->extensionsStarted = 1;
    ExtensionRecord *shape = xproxyInitExtension("SHAPE", 0, 140, 64, 0);
    ASSERT_STREQ(shape->name, "SHAPE");
    EXPECT_EQ(shape->firstEvent, 64);
    EXPECT_EQ(proxyState->requestHandlers[140 + 256], requestForTest);

    extResetAll();
    EXPECT_EQ(closeHookRuns, 1);
    for (uint32_t minor = 0; minor < 256; minor++) {
        ASSERT_EQ(proxyState->requestHandlers[140 + 256 * minor], xcoreUnsupportedRequest);
        ASSERT_EQ(proxyState->replyHandlers[140 + 256 * minor], xcoreUnsupportedReply);
        ASSERT_EQ(proxyState->extensionRequestNames[12 * 256 + minor], nullptr);
    }
    EXPECT_EQ(shape->name, nullptr);
    EXPECT_EQ(shape->firstEvent, 0);
    EXPECT_EQ(shape->closeHook, nullptr);
    EXPECT_EQ(proxyState->extensions.shapeRecord, nullptr);
    EXPECT_EQ(proxyState->extensionsStarted, 0);
}

TEST_F(RegistryTest, AFailedInitIsLoggedAndDroppedUnlessSimulated)
{
    plug("SHAPE", failingShapeInit);
    plug("RENDER", nullptr);
    struct Case {
        const char *name;
        const char *extension;
        uint32_t workarounds;
        std::vector<std::string> lines;
        const char *keptName; // NULL: the slot was reset
        uint8_t keptEvent;
        int closeHookRuns;
    };
    const Case cases[] = {
        {"an init that fails", "SHAPE", 0,
         {"Init SHAPE 1.1 (op=140 ev=64 err=0) ...", "SHAPE: the display's SHAPE is too old"},
         NULL, 0, 1},
        {"kept as far as it got", "SHAPE", 0x200,
         {"Init SHAPE 1.1 (op=140 ev=64 err=0) ...", "SHAPE: the display's SHAPE is too old"},
         "SHAPE", 64, 0},
        {"an init not built yet", "RENDER", 0,
         {"Init RENDER 0.11 (op=140 ev=64 err=0) ...", "RENDER: Not built yet"}, NULL, 0, 0},
        {"simulated without a name", "RENDER", 0x200,
         {"Init RENDER 0.11 (op=140 ev=64 err=0) ...", "RENDER: Not built yet"}, NULL, 64, 0},
        {"a name the proxy does not know", "XFIXES", 0, {}, NULL, 0, 0},
        {"its bases stay simulated", "XFIXES", 0x200, {}, NULL, 64, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        extResetAll();
        closeHookRuns = 0;
        logged.clear();
        proxyConfig.workarounds = c.workarounds;
        EXPECT_EQ(xproxyInitExtension(c.extension, 0, 140, 64, 0), slot(140));
        EXPECT_EQ(logged, c.lines);
        EXPECT_STREQ(slot(140)->name, c.keptName);
        EXPECT_EQ(slot(140)->firstEvent, c.keptEvent);
        EXPECT_EQ(closeHookRuns, c.closeHookRuns);
    }
}

// ---- A real display ----

const char *shapeOnDisplayInit(ExtensionRecord *slot)
{
    return registerCodes(slot, "SHAPE", 1, 0);
}

// A display on an Xvfb of its own, in the process's list of real displays
// until the test ends; the registry is reset before it goes.
struct ListedDisplay {
    explicit ListedDisplay(const XvfbOptions &options = XvfbOptions()) : xvfb(options)
    {
        if (!xvfb.ok() || !(display = XOpenDisplay(xvfb.display().c_str())))
            return;
        real = (RealDisplay *)calloc(1, sizeof(RealDisplay));
        real->display = display;
        snprintf(real->name, sizeof real->name, "%s", xvfb.display().c_str());
        xproxyAppendRealDisplay(real);
    }
    ~ListedDisplay()
    {
        extResetAll();
        if (real) {
            xproxyUnlinkRealDisplay(real);
            free(real);
        }
        if (display)
            XCloseDisplay(display);
    }
    bool ok() const { return real != nullptr; }

    Xvfb xvfb;
    Display *display = nullptr;
    RealDisplay *real = nullptr;
};

TEST_F(RegistryTest, TheDisplaysExtensionsAreStartedOncePerRun)
{
    ListedDisplay bed;
    ASSERT_TRUE(bed.ok()) << bed.xvfb.error();
    Display *display = bed.display;
    plug("SHAPE", shapeOnDisplayInit);

    int count = 0;
    char **listed = XListExtensions(display, &count);
    std::vector<std::string> names(listed, listed + count);
    XFreeExtensionList(listed);
    ASSERT_NE(std::find(names.begin(), names.end(), "SHAPE"), names.end());

    EXPECT_EQ(xmainInitExtensions(), nullptr);
    EXPECT_EQ(proxyState->extensionsStarted, 1);
    // The display's extensions whose init is built stay, on the display's
    // majors; the others are dropped again.
    std::set<int> keptMajors;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        int major, event, error;
        ASSERT_TRUE(XQueryExtension(display, name.c_str(), &major, &event, &error));
        KnownExtension *known = extKnownExtension(name.c_str());
        bool disabled = name == "RANDR" || name == "XKEYBOARD";
        EXPECT_EQ(wasLogged("Extension " + name + " disabled ..."), disabled);
        if (known == NULL || disabled)
            continue;
        char line[200];
        snprintf(line, sizeof line, "Init %s %u.%u (op=%d ev=%d err=%d) ...", name.c_str(),
                 known->version / 64, known->version % 64, major, event, error);
        EXPECT_TRUE(wasLogged(line));
        EXPECT_EQ(wasLogged(name + ": Not built yet"), known->init == NULL);
        if (known->init != NULL) {
            keptMajors.insert(major);
            ExtensionRecord *slot = extFindByName(name.c_str(), (uint32_t)name.size());
            ASSERT_NE(slot, nullptr);
            EXPECT_EQ(slot->major, major);
        }
    }

    // The plugged init stays, on the display's major and event base.
    int shapeMajor, shapeEvent, shapeError;
    ASSERT_TRUE(XQueryExtension(display, "SHAPE", &shapeMajor, &shapeEvent, &shapeError));
    uint8_t list[extListBufferSize];
    uint32_t length = 0;
    EXPECT_EQ(extListNames(list, &length), keptMajors.size());
    ExtensionRecord *shape = extFindByName("SHAPE", 5);
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->major, shapeMajor);
    EXPECT_EQ(shape->firstEvent, shapeEvent);
    // The own extensions ask for majors of their own; DOUBLE-BUFFER and
    // XTEST do not, as the display has them. Each of them is dropped again,
    // so all get the same first free major.
    int firstFree = 128;
    while (keptMajors.count(firstFree))
        firstFree++;
    std::string op = "(op=" + std::to_string(firstFree) + " ev=0 err=0) ...";
    EXPECT_TRUE(wasLogged("Init QUORVANTIC MULTIMEDIA 1.0 " + op));
    EXPECT_TRUE(wasLogged("Init QUORVANTIC TRELL 8.5 " + op));
    EXPECT_FALSE(wasLogged("Init DOUBLE-BUFFER 1.0 " + op));
    // The display's XTEST is served forwarded: none is emulated beside it.
    EXPECT_FALSE(wasLogged("Init XTEST 2.2 " + op));
    EXPECT_EQ(xtestEmulated, 0);

    logged.clear();
    EXPECT_EQ(xmainInitExtensions(), nullptr);
    EXPECT_TRUE(logged.empty());
}

TEST_F(RegistryTest, XtestIsNotEmulatedWithoutABackEnd)
{
    XvfbOptions options;
    options.extraArgs = {"-extension", "XTEST"};
    ListedDisplay bed(options);
    ASSERT_TRUE(bed.ok()) << bed.xvfb.error();

    EXPECT_EQ(xmainInitExtensions(), nullptr);
    EXPECT_TRUE(wasLogged("Unsupported extension XTEST (version 2.2 or higher), XTestExtension1 "
                          "or XTRAP on display " + bed.xvfb.display()));
    EXPECT_EQ(xtestEmulated, 0);
    EXPECT_EQ(extFindByName("XTEST", 5), nullptr);
}

// Only names to enable that no handlers serve are warned of; a name is
// one word, so a list given as one quoted word is one unknown name.
TEST_F(RegistryTest, AnUnknownExtensionToEnableIsWarnedOf)
{
    Entries entries{{"-XKEYBOARD", "-RANDR", "-NO-SUCH-ONE", "+shape", "+NO-SUCH-EXTENSION",
                     "+SHAPE +RANDR"}};
    useEntries(entries);

    extWarnUnknownConfigured();
    std::vector<std::string> warned;
    for (const std::string &line : logged)
        if (line.rfind("Extension '", 0) == 0)
            warned.push_back(line);
    EXPECT_EQ(warned, (std::vector<std::string>{
                          "Extension 'NO-SUCH-EXTENSION' of the configuration is unknown: not offered",
                          "Extension 'SHAPE +RANDR' of the configuration is unknown: not offered"}));
}

// A failed init is worth a note on the terminal; an extension this build
// lacks only shows among the progress lines.
std::vector<std::pair<LogChannel *, std::string>> loggedOn;
void captureChannel(LogChannel *channel, const char *, int, const char *message)
{
    loggedOn.push_back({channel, message});
}

TEST_F(RegistryTest, AnExtensionNotBuiltYetIsProgressNotANote)
{
    plug("SHAPE", failingShapeInit);
    plug("RENDER", nullptr);
    logWriteHook = captureChannel;
    loggedOn.clear();
    xproxyInitExtension("SHAPE", 0, 140, 64, 0);
    xproxyInitExtension("RENDER", 0, 141, 70, 0);
    using Entry = std::pair<LogChannel *, std::string>;
    EXPECT_EQ(loggedOn, (std::vector<Entry>{
                            {logStepChannel, "Init SHAPE 1.1 (op=140 ev=64 err=0) ..."},
                            {logNoteChannel, "SHAPE: the display's SHAPE is too old"},
                            {logStepChannel, "Init RENDER 0.11 (op=141 ev=70 err=0) ..."},
                            {logStepChannel, "RENDER: Not built yet"},
                        }));
}

// A reset talks to the server the start found: what failed then fails
// again, and the user heard of it at the start.
TEST_F(RegistryTest, AFailureAtAResetIsProgressNotANoteAgain)
{
    plug("SHAPE", failingShapeInit);
    logWriteHook = captureChannel;
    using Entry = std::pair<LogChannel *, std::string>;
    for (uint16_t resets : {0, 1, 2}) {
        SCOPED_TRACE(resets);
        loggedOn.clear();
        extResetAll();
        uint16_t saved = resetCount;
        resetCount = resets;
        xproxyInitExtension("SHAPE", 0, 140, 64, 0);
        resetCount = saved;
        LogChannel *expected = resets == 0 ? logNoteChannel : logStepChannel;
        EXPECT_EQ(loggedOn, (std::vector<Entry>{
                                {logStepChannel, "Init SHAPE 1.1 (op=140 ev=64 err=0) ..."},
                                {expected, "SHAPE: the display's SHAPE is too old"},
                            }));
    }
}

} // namespace
