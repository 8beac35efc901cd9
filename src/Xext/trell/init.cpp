// Xext/trell/init.cpp - the Trell extension's init: the thread pool and the
// multimedia profiles on the first server generation, the registration with
// its requests, the stream's buffer limit, the identity texts, and the auto
// recording that QVTREC asks for.
#include "Xext/trell/requests.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Proxy/road/displaylink.h"
#include "Proxy/extregistry.h"
#include "Proxy/config/files.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/xproxy.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/recording.h"
#include "Xext/trell/stream.h"
#include "encoding/multimedia.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/process.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "runtime/threadlib.h"
#include "runtime/units.h"

#include <X11/Xlib.h>

TrellIdentity trellIdentity;

namespace {

bool libraryStarted;
// The multimedia library's answer of the first generation, kept for the
// later ones.
const char *libraryFailure;

const char *startLibraries()
{
    if (libraryStarted)
        return libraryFailure;
    libraryStarted = true;
    uint32_t threads = proxyConfig.numberOfThreads > 0 ? (uint32_t)proxyConfig.numberOfThreads : 0;
    logStep("Init thread pool with %u thread(s) ...", threads);
    // The pool's creator is the main thread to it. Without workers an
    // Encoder encodes inline: a pool of none would hold its jobs for good.
    if (const char *message = threads ? thrPoolSetThreads(threads) : NULL) {
        libraryFailure = memStrdup(message);
        return libraryFailure;
    }
    logStep("Init multimedia library ...");
    libraryFailure = mmLoadProfiles();
    return libraryFailure;
}

void readBufferLimit()
{
    const char *text = getenv("recordBufferFullSize");
    uint64_t bytes = 0;
    if (text && unitParseSize(text, &bytes))
        recordBufferFullSizeValue = bytes;
}

// Starts the recording tool QVTREC names; NULL or a message.
const char *startAutoRecording()
{
    const char *value = getenv("QVTREC");
    if (!value)
        return NULL;
    static char command[3 * filesPathSize];
    if (const char *message = trellAutoRecordingCommand(value, command, sizeof command))
        return message;
    logStep("Starting auto recording: %s", command);
    ArgVector argv = {0, NULL};
    for (char *word = strtok(command, " \t\n"); word; word = strtok(NULL, " \t\n"))
        if (!strArgvAppend(&argv.count, &argv.strings, word)) {
            strArgvFree(argv.count, argv.strings);
            return msgOutOfMemory(__FILE__, __LINE__);
        }
    pid_t child = argv.count ? procSpawn(argv) : 0;
    strArgvFree(argv.count, argv.strings);
    return child ? NULL : "Out of processes";
}

} // namespace

void trellForgetLibraryStart()
{
    libraryStarted = false;
    libraryFailure = NULL;
}

void trellBuildIdentity()
{
    snprintf(trellIdentity.hostDisplay, sizeof trellIdentity.hostDisplay, "%s:%u", hostName(),
             (unsigned)proxyDisplayNumber);
    snprintf(trellIdentity.platform, sizeof trellIdentity.platform, "%s %s", hostPlatform(),
             hostKernelRelease());
    snprintf(trellIdentity.program, sizeof trellIdentity.program, "%s %s (%s)", logProgramName(),
             filesVersionString(), filesRevisionString());
    Display *display = realDisplayList ? realDisplayList->display : NULL;
    snprintf(trellIdentity.vendor, sizeof trellIdentity.vendor, "%s v%d",
             display ? ServerVendor(display) : "", display ? VendorRelease(display) : 0);
}

const char *trellAutoRecordingCommand(const char *value, char *buffer, size_t size)
{
    if (value[0]) {
        snprintf(buffer, size, "%s", value);
        return NULL;
    }
    char tool[filesPathSize], file[filesPathSize];
    if (const char *message = filesResolvePath("ortrellxtool", filesKindBin, tool))
        return message;
    if (const char *message = filesResolvePath("record.trell", filesKindVar, file))
        return message;
    char display[16];
    snprintf(display, sizeof display, ":%u", (unsigned)proxyDisplayNumber);
    snprintf(buffer, size,
             "%s recordSettings asyncSnapshots on globalTypes all +trace fromDisplay %s toFile "
             "%s overwriteProtection off insertSnapshots exactlyAfter 15min hotkey GUI none "
             "start record noGUI",
             tool, display, file);
    return NULL;
}

static void trellClose() {}

const char *trellInit(ExtensionRecord *slot)
{
    if (const char *message = startLibraries())
        return message;
    if (const char *message = extRegister(slot, "QUORVANTIC TRELL", 1, 0))
        return message;
    slot->eventCount = 1; // reserved; never sent
    slot->closeHook = trellClose;
    trellStoreRequests(slot);
    trellMajorOpcode = slot->major;
    readBufferLimit();
    trellBuildIdentity();
    return startAutoRecording();
}
