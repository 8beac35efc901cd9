// Proxy/main.cpp - the program entry: start-up in its fixed order, then the
// run cycle. Every failure of start-up ends the process with status 1.
#include "Proxy/road/bigread.h"
#include "Proxy/road/clientconnection.h"
#include "Proxy/screens/displayadjust.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/extregistry.h"
#include "Proxy/config/files.h"
#include "Proxy/access/localserver.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/xproxy.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/process.h"
#include "runtime/system.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char missingVariable[] =
    "Environment variable %s not set - Be sure to start the wrapper script";

// An exit signal that cut a start-up wait short ends the process as it
// would end a run.
[[noreturn]] void fail(const char *message)
{
    if (exitMessage != NULL)
        xproxyExit(exitMessage, 0);
    xproxyExit(message, 1);
}

[[noreturn]] void failOutOfMemory(int line)
{
    fail(msgOutOfMemory(__FILE__, line));
}

void setChannel(LogChannel *channel, bool on)
{
    if (on)
        logEnable(channel);
    else
        channel->activeTemplate = NULL;
}

// Log-type bits of the configuration (see "logTypes").
enum : uint32_t {
    logTypeErrors = 0x1,
    logTypeHints = 0x80,
    logTypeClients = 0x100,
    logTypeProgress = 0x200,
    logTypeOnlyAll = 0x2 | 0x8 | 0x40, // bits no word but "all" sets
};

void applyLogTypes(uint32_t types)
{
    logXErrors = types & logTypeErrors;
    setChannel(logXerrorChannel, logXErrors);
    logClients = types & logTypeClients;
    if (logClients)
        logEnable(logXclientChannel);
    if (types & logTypeHints)
        logEnable(logXhintChannel);
    if (types & logTypeProgress)
        logEnable(logStepChannel);
    logAccessGranted = (types & logTypeOnlyAll) == logTypeOnlyAll;
}

// gcc names AddressSanitizer with a macro; clang before 16 only answers
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ORT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORT_SANITIZED 1
#endif
#endif

// The optional features of this build, for the start message.
const char *optionsText()
{
#if defined(ORT_SANITIZED)
    return "sanitizers";
#elif !defined(NDEBUG)
    return "debug";
#else
    return "none";
#endif
}

void checkEnvironment()
{
    if (filesHomeDir() == NULL)
        fail(msgFormat(missingVariable, "*_HOME"));
    if (filesEtcDir() == NULL)
        fail(msgFormat(missingVariable, "*_ETC"));
}

void startListening()
{
    if (proxyConfig.serverCommand.count > 0)
        if (const char *message =
                xproxyStartLocalServer(proxyConfig.serverCommand, proxyConfig.serverNice))
            fail(message);
    procRaiseLimits();
    if (const char *message = xproxyListen(proxyConfig.displayName, proxyConfig.accessControl))
        fail(message);
    if (proxyConfig.nice != 0)
        procSetPriority(getpid(), proxyConfig.nice);
    xproxySetAuthorizationFile(proxyConfig.authorization);
    xproxySetServerAuthorization(proxyConfig.serverAuthorization);
}

void createMetaScreens()
{
    for (MetaScreenSpec *described = proxyConfig.metaScreens; described != NULL;
         described = described->next) {
        MetaScreen *screen = scrNew();
        if (screen == NULL || (screen->name = memStrdup(
                                   described->change.name ? described->change.name : "")) == NULL)
            failOutOfMemory(__LINE__);
        described->metaScreen = screen;
        if (described->given & confMetaVisuals) {
            screen->visualListGiven = 1;
            if (described->visualCount > 0) {
                screen->visualSpecs = static_cast<VisualSpec *>(
                    memDup(described->visuals, sizeof(VisualSpec) * described->visualCount));
                if (screen->visualSpecs == NULL)
                    failOutOfMemory(__LINE__);
            }
            screen->visualSpecCount = described->visualCount;
        }
        if (described->given & confMetaDefaultVisual) {
            screen->defaultVisualGiven = 1;
            screen->defaultVisualSpec = described->defaultVisual;
        }
    }
}

// A further screen of the display found through "anyScreen": its own head
// entry and meta screen, placed East of the walked one's screen.
void appendScreenOf(const DisplaySpec *described, const Head *head)
{
    char name[600];
    snprintf(name, sizeof name, "%s.%d", head->realDisplay->name, head->screen + 1);
    logStep("Found additional head %s...", name);
    DisplaySpec *copy = confCopyDisplaySpec(described);
    MetaScreenSpec *screenSpec = copy ? confNewMetaScreenSpec(&proxyConfig.metaScreens) : NULL;
    MetaScreen *screen = screenSpec ? scrNew() : NULL;
    char *names[3] = {memStrdup(name), memStrdup(name), memStrdup(name)};
    if (screen == NULL || !names[0] || !names[1] || !names[2] ||
        (screen->name = memStrdup(name)) == NULL)
        failOutOfMemory(__LINE__);
    confFreeText(copy->display);
    copy->display = names[0];
    confFreeText(copy->metaScreenName);
    copy->metaScreenName = names[1];
    copy->metaScreen = screenSpec;
    copy->metaScreenIndex = proxyConfig.metaScreenCount;
    screenSpec->index = proxyConfig.metaScreenCount++;
    screenSpec->change.name = names[2];
    screenSpec->change.placement = confPlaceEast;
    // Completion linked every head to its meta screen, and createMetaScreens
    // gave each meta screen its MetaScreen.
    // NOLINTNEXTLINE(clang-analyzer-core.NullDereference)
    screenSpec->change.referenceIndex = described->metaScreen->metaScreen->screenNumber;
    screenSpec->metaScreen = screen;
    confAppendDisplaySpec(&proxyConfig.displays, copy);
}

void initHead(DisplaySpec *described)
{
    const char *message = NULL;
    MetaScreen *screen = described->metaScreen ? described->metaScreen->metaScreen : NULL;
    Head *head = mainInitHead(described->display, screen, NULL, proxyConfig.connectTimeout,
                              described->borderWidth, described->emulateVisuals, &message);
    if (head == NULL)
        fail(message);
    described->head = head;
    if (described->emulateDoubleBuffer && head->realDisplay != NULL)
        head->realDisplay->emulateDoubleBuffer = 1;
    if (described->directGL && described->glLibraries != NULL &&
        (head->glLibraries = memStrdup(described->glLibraries)) == NULL)
        failOutOfMemory(__LINE__);
    head->glMemoryLimit = described->glMemoryLimit;
    head->glBeginTimeout = described->glBeginTimeout;
    head->glLeftThreads = described->glLeftThreads;
    if ((described->tags & confTagAnyScreen) && head->realDisplay != NULL &&
        head->display != NULL && head->screen + 1 < ScreenCount(head->display))
        appendScreenOf(described, head);
}

// Every MetaScreen needs a Head, and every screen of the real display must be one.
void checkScreens()
{
    for (MetaScreen *screen = proxyState->metaScreens; screen != NULL; screen = screen->next)
        if (screen->headCount == 0)
            fail(msgFormat("No screens specified for %s", scrName(screen)));
    for (MetaScreen *screen = proxyState->metaScreens; screen != NULL; screen = screen->next)
        for (Head *head = screen->heads; head != NULL; head = head->next) {
            if (head->realDisplay == NULL || head->display == NULL)
                continue;
            int onDisplay = 0;
            for (MetaScreen *other = proxyState->metaScreens; other != NULL; other = other->next)
                for (Head *peer = other->heads; peer != NULL; peer = peer->next)
                    onDisplay += peer->realDisplay == head->realDisplay;
            if (onDisplay != ScreenCount(head->display))
                fail(msgFormat("Unspecified screen on %s found - Make sure all %d screens are "
                               "specified in your configuration",
                               head->realDisplay->name, ScreenCount(head->display)));
        }
}

void setVendor()
{
    Display *first = realDisplayList ? realDisplayList->display : NULL;
    const char *vendor = proxyConfig.vendorString ? proxyConfig.vendorString : "";
    if (proxyConfig.vendorStringMode == 1 && first != NULL)
        vendor = ServerVendor(first);
    else if (proxyConfig.vendorStringMode == 0)
        vendor = msgFormat("%s %s", "Quorvantic", filesProductName());
    strCopyBounded(vendorText, vendor, sizeof vendorText);
    if (proxyConfig.vendorReleaseMode == 1 && first != NULL)
        vendorRelease = static_cast<uint32_t>(VendorRelease(first));
    else if (proxyConfig.vendorReleaseMode == 0)
        vendorRelease = 81;
    else
        vendorRelease = proxyConfig.vendorReleaseNumber;
}

void startDisplays()
{
    mainInitServerValues();
    if (!resInitRow(0))
        failOutOfMemory(__LINE__);
    createMetaScreens();
    // Specifications appended by "anyScreen" are walked too.
    for (DisplaySpec *described = proxyConfig.displays; described != NULL;
         described = described->next)
        initHead(described);
    checkScreens();
    const char *message = mainAdjustDisplays(0);
    if (message == NULL)
        message = mainCreateRootWindows(1);
    if (message == NULL)
        message = xmainInitExtensions();
    if (message != NULL)
        fail(message);
    setVendor();
}

void startXdmcp()
{
    if (proxyConfig.xdmcpMode == 0)
        return;
    if (const char *message =
            xproxyStartXdmcp(proxyConfig.xdmcpMode, proxyConfig.xdmcpHost, proxyConfig.xdmcpPort,
                             proxyConfig.xdmcpOnce, proxyConfig.xdmcpAuthorizationCookie,
                             proxyConfig.xdmcpDisplayClass, proxyConfig.xdmcpDisplayID))
        fail(message);
}

void reportScreens()
{
    for (MetaScreen *screen = proxyState->metaScreens; screen != NULL; screen = screen->next) {
        logStep("%s: %s", scrName(screen), scrDescribe(screen));
        for (Head *head = screen->heads; head != NULL; head = head->next)
            logStep("  %s: %s", scrHeadName(head), scrDescribeHead(head));
    }
}

} // namespace

int main(int argc, char **argv)
{
    static char lang[] = "LANG=C";
    putenv(lang);
    memTuneForLargeBlocks();
    if (logInit(argc, argv, filesVersionString(), filesRevisionString()))
        filesVersionReport();
    if (argc == 2 && filesIsHelpArgument(argv[1]))
        filesUsage();
    const char *failure = confParseCommandLine(argc - 1, argv + 1, 1);
    // Also after a failure: it is logged where the configuration asked.
    if (proxyConfig.logDestination != NULL)
        logSetDestination(proxyConfig.logDestination);
    if (failure != NULL)
        fail(failure);
    checkEnvironment();
    applyLogTypes(proxyConfig.logTypes);
    noReset = proxyConfig.noReset;
    resetDelay = 2;
    noBell = !proxyConfig.bell;
    if (const char *message = xproxyInit())
        fail(message);
    bigReadOn = true;
    logStep("Starting %s (options %s) on %s as %s...", logProgramName(), optionsText(),
            proxyConfig.displayName, logCommandLine());
    if (proxyConfig.workarounds != 0)
        logEmit(logNoteChannel, __FILE__, __LINE__,
                logFormat("Enabling workarounds %s ...",
                          confWorkaroundNames(proxyConfig.workarounds)));
    extWarnUnknownConfigured();
    proxyState->metaScreens = NULL;
    proxyState->metaScreenCount = 0;
    realDisplayList = NULL;
    realDisplayCount = 0;
    startListening();
    startDisplays();
    startXdmcp();
    if (readySignalWanted) {
        logStep("Sending ready signal to parent process %d...", int(getppid()));
        procKill(SIGUSR1, getppid());
    }
    reportScreens();
    xproxyRunCycle();
}
