// Xext/trell/requests.cpp - the Trell extension's fourteen requests: the
// shared steps (length, swap, recorder tap, the request counter of the
// tool's protocol library), then one handler per request in minor order,
// and the rows that name them at the end.
#include "Xext/trell/requests.h"

#include <X11/X.h>
#include <cstring>
#include <iterator>
#include <string>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/extregistry.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/road/wire.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xmain.h"
#include "Proxy/screens/xpointer.h"
#include "Proxy/road/xproto.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/byteswap.h"
#include "Xext/extblock.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/flow.h"
#include "Xext/trell/input.h"
#include "Xext/trell/mmstreams.h"
#include "Xext/trell/recording.h"
#include "Xext/trell/remote.h"
#include "Xext/trell/startrequest.h"
#include "Xext/trell/stream.h"
#include "encoding/encode.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"
#include "runtime/threadlib.h"
#include "xhelpers/divede.h"

const uint8_t trellDefaultKey[16] = {'C', 'P', 'H', 'A', 'M', 'B', 'U', 'X',
                                     ' ', 'J', 'X', 'O', 'F', 'G', 'F', 0};

namespace {

enum : uint8_t {
    minorSyncRecordTime = 0,
    minorStartRecording = trellMinorStartRecording,
    minorStartRemoteControl = 2,
    minorRemotePointerMove = 3,
    minorRemoteButtonHit = 4,
    minorRemoteKeyHit = 5,
    minorStopRemoteControl = 6,
    minorForceWindowRedraw = 7,
    minorStopRecording = 9,
    minorQueryExtension = 12,
    minorDecrementSequenceNumber = 14,
    minorSuspendRecording = 15,
    minorEnableSnapshotFeedback = 17,
    minorChangeRecording = trellMinorChangeRecording,
};

constexpr uint32_t protocolMajor = 8;
constexpr uint32_t protocolMinor = 50;
constexpr uint32_t startFixedBytes = trellStartFixedBytes;
constexpr uint32_t selectionBytes = trellSelectionBytes;

// ---- Shared steps ----

const char noRecordingInProgress[] = "No recording in progress in %s by %s";

// The proxy's time is the loop's clock (wall-clock ms), the one the
// Recordings' file times and time deltas read.
int64_t nowMs()
{
    return loopNowMs();
}

// ---- TrellSyncRecordTime (0) ----

void syncRecordTime(const ExtRequestRow *, uint8_t *request, uint32_t)
{
    int64_t now = nowMs();
    int64_t seconds = now / 1000, microseconds = now % 1000 * 1000;
    int64_t offset = (seconds - (int64_t)wireGet32(request + 4)) * 1000 +
                     (microseconds - (int64_t)wireGet32(request + 8)) / 1000;
    currentClient->clockOffset = (uint32_t)(int32_t)offset;
}

// ---- TrellStartRecording (1) ----

const char *checkVersion(uint32_t version)
{
    if (version / 100 == protocolMajor && version % 100 <= protocolMinor)
        return NULL;
    return msgFormat("Unsupported %s extension version %u.%u (expecting %u.%u) - Make sure the "
                     "latest %s is installed",
                     "QUORVANTIC TRELL", version / 100, version % 100, protocolMajor, protocolMinor,
                     logProgramName());
}

const char *checkExclusivity(uint32_t flags)
{
    for (Recording *other = trellRecordings; other; other = other->next) {
        if (other->ended)
            continue;
        if (flags & startExclusive)
            return "Exclusive recording denied: another recording is still in progress";
        if (other->startFlags & startExclusive)
            return "Recording denied: another exclusive recording is still in progress";
    }
    return NULL;
}

RecordClientSelection selectionAt(const TrellStartRequest &start, uint32_t i)
{
    const uint8_t *at = start.selections + selectionBytes * i;
    return RecordClientSelection{wireGet32(at), wireGet32(at + 4), wireGet32(at + 8)};
}

// A MetaScreen is recorded when some selection with drawing names no window
// or a window on it.
void noteRecordedScreens(Recording *recording)
{
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next) {
        if (screen->screenNumber < 0 || screen->screenNumber >= 64)
            continue;
        for (uint32_t i = recording->selectionCount; i-- > 0;) {
            const RecordClientSelection &selection = recording->selections[i];
            if (!(selection.types & trellTypeDrawing))
                continue;
            const ProxyWindow *window =
                selection.window ? (const ProxyWindow *)resLookupWindow(selection.window) : NULL;
            if (selection.window == 0 || (window && window->screen == screen)) {
                recording->recordedScreens[screen->screenNumber] = 1;
                recording->recordedScreenCount++;
                break;
            }
        }
    }
}

const char *applySelections(Recording *recording)
{
    for (uint32_t i = 0; i < recording->selectionCount && !recording->ended; i++) {
        const RecordClientSelection &selection = recording->selections[i];
        ProxyClient *client = NULL;
        switch (selection.client) {
        case 0:
        case 2: continue;
        case 1:
        case 3: break;
        default:
            client = xproxyClientOfId(selection.client);
            if (!client || !client->active)
                return msgFormat("Unknown client xid 0x%x in XTrellStartRecording",
                                 selection.client);
        }
        if (const char *message =
                trellApplyClientSelection(recording, client, selection.window, selection.types))
            return message;
    }
    return NULL;
}

const char *makeEncoder(Recording *recording, const TrellStartRequest &start)
{
    if (const char *message = encCreate(start.profile, start.track, thrPool, &recording->encoder))
        return message;
    if (encHasKeyedLayer(recording->encoder)) {
        if (start.key[0])
            return encSetKey(recording->encoder, start.key, strlen(start.key));
        return encSetKey(recording->encoder, trellDefaultKey, sizeof trellDefaultKey);
    }
    if (!(start.flags & startNoKeyLayer))
        return encAddLayerToChains(recording->encoder, "S32", 0);
    return NULL;
}

// The remote-control library on every real display for one purpose; the
// set-up flag when every display took it.
uint32_t setUpInput(uint32_t libraryFlag, uint32_t setupFlag)
{
    if (!realDisplayList)
        return 0;
    for (RealDisplay *display = realDisplayList; display; display = display->next) {
        if (!display->display)
            return 0;
        if (const char *message = xrcInit(display->display, libraryFlag)) {
            logProblem(message, __FILE__, __LINE__);
            return 0;
        }
    }
    return setupFlag;
}

// Steps 9 to 19 of a start on the Recording just made; NULL or the message
// that fails it. The Recording may end on the way (an entry could not be
// reserved): it is then marked, its status sent, and only the mark is read.
const char *runStart(Recording *recording, const TrellStartRequest &start, ProxyClient *client)
{
    recording->track = start.track;
    if (const char *message = applySelections(recording))
        return message;
    if (recording->ended)
        return NULL;
    recording->startFlags = start.flags;
    if (start.flags & startEncoded)
        if (const char *message = makeEncoder(recording, start))
            return message;
    recording->nextBlockKind = 3;
    recording->snapshotMode = 1;
    recording->fileStartSeconds = recording->requestTime;
    recording->fileStartMs = (uint64_t)nowMs();
    if (!trellBeginStream(recording))
        return NULL;
    if (start.flags & startInjectInput)
        recording->inputSetupFlags |= setUpInput(xrcInjection, 0x01);
    if (start.flags & startKeyboardDevices)
        recording->inputSetupFlags |= setUpInput(xrcKeyboards, 0x40);
    if (start.flags & startMouseDevices)
        recording->inputSetupFlags |= setUpInput(xrcMice, 0x80);
    recording->hotkeyModifiers = (uint16_t)start.hotkeyModifiers;
    recording->hotkeyKeycode = start.hotkeyKeycode;
    if (const char *message = trellGrabStopHotkey(recording))
        return message;
    if (const char *message = trellSnapshot(recording, 0, start.reference, start.deltaInterval))
        return message;
    if (recording->ended)
        return NULL;
    if (start.flags & (startTrackButtons | startCursors | startPointer)) {
        recording->pointerPollInterval = start.pollInterval;
        trellSelectDevice(recording, xrcCorePointer);
    }
    if ((start.flags & startGrabServerAtStop) && serverGrabClient == client)
        xmainUngrabServer();
    client->grabImpervious = 1;
    client->recordExcluded = 1;
    trellUpdateClientTypes(client);
    if (start.flags & startKeepAlive)
        recording->keepAliveTimer = loopAddTimer(250, trellKeepAlive, recording);
    recording->stopGrabWindow = start.stopGrabWindow;
    return NULL;
}

const char *startRecording(const TrellStartRequest &start, ProxyClient *client,
                           Recording **recordingOut)
{
    if (const char *message = checkVersion(start.version))
        return message;
    if (trellRecordings && client->runningRecording && !client->runningRecording->ended)
        return "Recording denied: this client's recording is still in progress";
    logStep("Rec %u started (0x%x cl=%u enc=%s) by %s...", trellNextNumber, start.flags,
            start.count, start.profile, scrClientName(client));
    if (const char *message = checkExclusivity(start.flags))
        return message;
    Recording *recording = trellNewRecording(client, start.flags, start.count);
    if (!recording)
        return msgOutOfMemory(__FILE__, __LINE__);
    *recordingOut = recording;
    recording->requestTime = (uint32_t)(nowMs() / 1000);
    for (uint32_t i = 0; i < start.count; i++)
        recording->selections[i] = selectionAt(start, i);
    noteRecordedScreens(recording);
    return runStart(recording, start, client);
}

void startRecordingRequest(const ExtRequestRow *, uint8_t *request, uint32_t length)
{
    ProxyClient *client = currentClient;
    TrellStartRequest start{};
    if (!trellCheckStartRequest(request, length, client->parser.swapped, &start)) {
        xcoreRefuseLength(request, length);
        return;
    }
    if (client->parser.swapped)
        trellSwapStartRequest(request);
    if (xcoreRecords(recordState))
        trellRecordRequest(request, length);
    trellReadStartRequest(request, &start);
    uint32_t now = (uint32_t)(nowMs() / 1000);
    Recording *recording = NULL;
    const char *message = startRecording(start, client, &recording);
    if (trellFeedbackClient == client) {
        xproxySetControlCursor(xrcCorePointer, 0);
        trellFeedbackClient = NULL;
    }
    // A Recording that ended on the way has sent its own status already; it
    // is freed at the next safe point, not here.
    if (recording && recording->ended)
        return;
    message = trellAbortStart(recording, message);
    if (!message && (start.flags & startIndicator) && start.indicator)
        trellShowIndicator(recording);
    if (message)
        trellSendStatus(0, now, (int32_t)client->clockOffset / 1000, 0, 0, message, stopOrderly,
                        client);
}

// ---- Remote control (2-6) ----

// Their handlers take the request and its length alone.
template <void (*handler)(uint8_t *, uint32_t)>
void remoteControl(const ExtRequestRow *, uint8_t *request, uint32_t length)
{
    handler(request, length);
}

// ---- TrellForceWindowRedraw (7) ----

void forceWindowRedraw(const ExtRequestRow *, uint8_t *request, uint32_t)
{
    ProxyWindow *window = (ProxyWindow *)resLookupWindow(wireGet32(request + 4));
    if (window)
        xproxyExposeArea(window, (int16_t)wireGet16(request + 8), (int16_t)wireGet16(request + 10),
                         (int)wireGet16(request + 12), (int)wireGet16(request + 14), 1);
}

// ---- TrellStopRecording (9) ----

void stopRecording(const ExtRequestRow *, uint8_t *request, uint32_t length)
{
    Recording *recording = trellRunningRecording(request, noRecordingInProgress);
    if (!recording)
        return;
    const char *text = (const char *)request + 4;
    std::string reason(text, strnlen(text, length - 4));
    trellEndRecording(recording, reason.c_str(), stopOrderly);
}

// ---- TrellQueryExtension (12) ----

void queryExtension(const ExtRequestRow *, uint8_t *, uint32_t)
{
    ProxyClient *client = currentClient;
    uint64_t current = 0;
    uint32_t running = 0;
    for (Recording *recording = trellRecordings; recording; recording = recording->next)
        if (!recording->ended) {
            current += recording->totalBytes;
            running++;
        }
    uint64_t all = current + trellEndedBytes;
    uint8_t reply[68] = {};
    reply[0] = 1;
    wirePut16(reply + 2, client->requestCount);
    wirePut32(reply + 8, protocolMajor * 100 + protocolMinor);
    wirePut32(reply + 12, 251);
    wirePut32(reply + 20, trellSnapshotsWritten);
    wirePut32(reply + 24, running);
    wirePut32(reply + 28, (uint32_t)(current >> 32));
    wirePut32(reply + 32, (uint32_t)current);
    wirePut32(reply + 36, trellRecordingsStarted);
    wirePut32(reply + 40, (uint32_t)(all >> 32));
    wirePut32(reply + 44, (uint32_t)all);
    wirePut32(reply + 48, logUptimeSeconds());
    wirePut32(reply + 52, clientCount);
    wirePut32(reply + 56, resetCount);
    wirePut32(reply + 64, serverGrabClient ? 1 : 0);
    seqSendClientReply(trellMajorOpcode, minorQueryExtension, reply, sizeof reply, "bbsI", client);
}

// ---- TrellDecrementSequenceNumber (14) ----

void decrementSequenceNumber(const ExtRequestRow *, uint8_t *, uint32_t)
{
    currentClient->requestCount--;
}

// ---- TrellSuspendRecording (15) ----

void suspendRecording(const ExtRequestRow *, uint8_t *request, uint32_t)
{
    Recording *recording = trellRunningRecording(request, noRecordingInProgress);
    if (recording)
        trellScheduleSuspend(recording, wireGet32(request + 4), wireGet32(request + 8));
}

// ---- TrellEnableSnapshotFeedback (17) ----

// The cursor shows over the display from now until the client's next start
// ends; the link is synchronised first so that the display knows it.
void enableSnapshotFeedback(const ExtRequestRow *, uint8_t *request, uint32_t)
{
    ProxyClient *client = currentClient;
    if (trellFeedbackClient)
        return;
    if (client->linkCount)
        if (const char *message = xproxySyncLink(client->links[0])) {
            logProblem(message, __FILE__, __LINE__);
            return;
        }
    uint32_t cursor = wireGet32(request + 4);
    xproxySetControlCursor(xrcCorePointer, cursor ? resToDisplayId(cursor, resKindCursor) : 0);
    trellFeedbackClient = client;
}

// ---- TrellChangeRecording (18) ----

const char *newFile(Recording *recording)
{
    uint32_t previousStart = recording->fileStartSeconds;
    trellUnrecordStreams(recording, "new file", 1);
    if (recording->deltaInterval && !trellWriteTimeDelta(recording))
        return NULL;
    int64_t now = nowMs();
    recording->fileStartSeconds = (uint32_t)(now / 1000);
    recording->fileStartMs = (uint64_t)now;
    recording->nextBlockKind = 3;
    recording->snapshotMode = 1;
    // The new file's first header says no time has passed in it.
    recording->timePosition = 0;
    if (!trellOpenBlock(recording, "R"))
        return recording->ended ? NULL : msgOutOfMemory(__FILE__, __LINE__);
    if (!trellWriteText(recording, textLogLine, ""))
        return NULL;
    trellResetDescriptions(recording);
    return trellSnapshot(recording, 1, previousStart, recording->deltaInterval);
}

const char *resume(Recording *recording)
{
    trellApplyResume(recording);
    return trellSnapshot(recording, 2, 0, recording->deltaInterval);
}

// NULL or the failure text of the mode.
const char *changeRecording(uint32_t mode, ProxyClient *client)
{
    Recording *recording = client->runningRecording;
    if (recording && recording->ended)
        recording = NULL;
    switch (mode) {
    case 6:
    case 7:
        client->recordExcluded = mode == 7;
        trellUpdateClientTypes(client);
        return NULL;
    case trellChangeNewFile:
    case 9:
    case trellChangeResume:
        if (!recording)
            return "No recording in progress";
        if (mode == trellChangeNewFile)
            return newFile(recording);
        if (mode == trellChangeResume)
            return resume(recording);
        return trellScreenshot(client);
    default:
        if (recording)
            trellSwitchPhysicalInput(recording, mode);
        return NULL;
    }
}

void changeRecordingRequest(const ExtRequestRow *, uint8_t *request, uint32_t length)
{
    uint32_t mode = request[4];
    if (mode > 10) {
        xprotoSendError(BadValue, mode, request, length, NULL);
        return;
    }
    if (const char *message = changeRecording(mode, currentClient))
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("XTrellChangeRecording: %s by %s", message,
                          scrClientName(currentClient)));
}

// ---- Rows ----

const ExtRequestRow trellRequests[] = {
    {.minor = minorSyncRecordTime,
     .name = "TrellSyncRecordTime",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapState,
     .handler = syncRecordTime},
    {.minor = minorStartRecording,
     .name = "TrellStartRecording",
     .layout = "bbsssiiiisssssbbs",
     .length = atLeast(startFixedBytes),
     .tap = extTapState,
     .handler = startRecordingRequest},
    {.minor = minorStartRemoteControl,
     .name = "TrellStartRemoteControl",
     .layout = "bbS",
     .length = exact(8),
     .tap = extTapState,
     .handler = remoteControl<trellStartRemoteControl>},
    // The device id at byte 8 is there only in the longer form: a field
    // that does not fit is left alone, so one layout serves both lengths.
    {.minor = minorRemotePointerMove,
     .name = "TrellRemotePointerMove",
     .layout = "bbsssi",
     .length = atLeast(8),
     .tap = extTapState,
     .handler = remoteControl<trellRemotePointerMove>},
    {.minor = minorRemoteButtonHit,
     .name = "TrellRemoteButtonHit",
     .layout = "bbsbbs",
     .length = exact(8),
     .tap = extTapState,
     .handler = remoteControl<trellRemoteButtonHit>},
    {.minor = minorRemoteKeyHit,
     .name = "TrellRemoteKeyHit",
     .layout = "bbsii",
     .length = atLeast(8),
     .tap = extTapState,
     .handler = remoteControl<trellRemoteKeyHit>},
    {.minor = minorStopRemoteControl,
     .name = "TrellStopRemoteControl",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapState,
     .handler = remoteControl<trellStopRemoteControl>},
    {.minor = minorForceWindowRedraw,
     .name = "TrellForceWindowRedraw",
     .layout = "bbsiS",
     .length = exact(16),
     .tap = extTapState,
     .handler = forceWindowRedraw},
    {.minor = minorStopRecording,
     .name = "TrellStopRecording",
     .layout = "bbs",
     .length = atLeast(4),
     .tap = extTapState,
     .handler = stopRecording},
    {.minor = minorQueryExtension,
     .name = "TrellQueryExtension",
     .layout = "bbsiii",
     .length = exact(16),
     .tap = extTapQuery,
     .handler = queryExtension},
    {.minor = minorDecrementSequenceNumber,
     .name = "TrellDecrementSequenceNumber",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapState,
     .handler = decrementSequenceNumber},
    {.minor = minorSuspendRecording,
     .name = "TrellSuspendRecording",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapState,
     .handler = suspendRecording},
    {.minor = minorEnableSnapshotFeedback,
     .name = "TrellEnableSnapshotFeedback",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapState,
     .handler = enableSnapshotFeedback},
    {.minor = minorChangeRecording,
     .name = "TrellChangeRecording",
     .layout = "bbsbbs",
     .length = exact(8),
     .tap = extTapState,
     .handler = changeRecordingRequest},
};

// The dispatch entry of every Trell minor.
int trellRequest(uint8_t *request, uint32_t length)
{
    const ExtRequestRow *row =
        proxyState->extensionRows.requests[(request[0] - 128) * 256 + request[1]];
    if (!row) {
        logProblem("UNE", __FILE__, __LINE__);
        return xcoreUnsupportedRequest(request, length);
    }
    ProxyClient *client = currentClient;
    if (row->minor == minorStartRecording || row->minor == minorQueryExtension)
        client->requestCount++;
    bool fits =
        row->length.rule == lengthExact ? length == row->length.bytes : length >= row->length.bytes;
    if (!fits) {
        xcoreRefuseLength(request, length);
        return 0;
    }
    // A start swaps only its fixed part and client selections, after checking them.
    if (row->minor != minorStartRecording) {
        if (client->parser.swapped)
            xcoreSwapRequest(request, length, row->layout);
        extBlockTap(row, request, length);
    }
    row->handler(row, request, length);
    return 0;
}

} // namespace

void trellRequestHint(const char *format, const uint8_t *request)
{
    logEmit(logXhintChannel, __FILE__, __LINE__,
            logFormat(format, xprotoRequestLabel(request), scrClientName(currentClient)));
}

Recording *trellRunningRecording(const uint8_t *request, const char *format)
{
    Recording *recording = currentClient->runningRecording;
    if (recording && !recording->ended)
        return recording;
    trellRequestHint(format, request);
    return NULL;
}

void trellStoreRequests(const ExtensionRecord *slot)
{
    extBlockStoreRequests(slot, trellRequests, (uint32_t)std::size(trellRequests));
    for (const ExtRequestRow &row : trellRequests)
        proxyState->requestHandlers[slot->major + 256 * row.minor] = trellRequest;
}

bool trellRequestTakesSnapshot(const ProxyClient *client, const uint8_t *request,
                               uint32_t available)
{
    if (!trellMajorOpcode || request[0] != trellMajorOpcode)
        return false;
    constexpr uint32_t full = startSnapshots | startFullSnapshot;
    if (request[1] == trellMinorStartRecording)
        return available >= trellStartFlagsEnd &&
               (trellStartFlags(request, client->parser.swapped) & full) == full;
    if (request[1] != trellMinorChangeRecording || available < 8 ||
        (request[4] != trellChangeNewFile && request[4] != trellChangeResume))
        return false;
    const Recording *recording = client->runningRecording;
    return recording && !recording->ended && (recording->startFlags & full) == full;
}
