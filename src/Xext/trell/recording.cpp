// Xext/trell/recording.cpp - the Recordings: their list, start and end, the
// memberships of the clients they record, suspension, and the hooks the proxy
// core calls when clients come and go and windows are destroyed.
#include "Xext/trell/recording.h"

#include <X11/X.h>

#include <cstdlib>
#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/core11G.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/heldinput.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/road/xmain.h"
#include "Proxy/screens/xpointer.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/describe.h"
#include "Xext/trell/flow.h"
#include "Xext/trell/input.h"
#include "Xext/trell/mmstreams.h"
#include "Xext/trell/remote.h"
#include "Xext/trell/requests.h"
#include "Xext/trell/stream.h"
#include "encoding/encode.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"
#include "runtime/outbuffer.h"
#include "runtime/threadlib.h"
#include "runtime/timeval.h"
#include "runtime/units.h"
#include "xhelpers/divede.h"

Recording *trellRecordings;
uint32_t trellRecordingsStarted;
uint64_t trellEndedBytes;
uint32_t trellNextNumber;
uint32_t trellSnapshotsWritten;
ProxyClient *trellFeedbackClient;
uint64_t recordBufferFullSizeValue = 0x30000000;

// The every-pass Order that frees ended Recordings, while one waits.
static Order *reapOrder;

static const uint64_t never = ~(uint64_t)0;

static void linkRecording(Recording *recording)
{
    if (!trellRecordings) {
        trellRecordings = recording;
        recording->prev = recording;
        return;
    }
    Recording *tail = trellRecordings->prev;
    tail->next = recording;
    recording->prev = tail;
    trellRecordings->prev = recording;
}

static void unlinkRecording(Recording *recording)
{
    Recording *head = trellRecordings;
    if (recording == head) {
        trellRecordings = recording->next;
        if (trellRecordings)
            trellRecordings->prev = recording->prev;
    } else {
        recording->prev->next = recording->next;
        if (recording->next)
            recording->next->prev = recording->prev;
        else
            head->prev = recording->prev;
    }
}

Recording *trellNewRecording(ProxyClient *client, uint32_t startFlags, uint32_t count)
{
    Recording *recording =
        (Recording *)memCalloc(1, sizeof(Recording) + count * sizeof(RecordClientSelection));
    if (!recording)
        return NULL;
    if (thrInitRecursiveMutex(&recording->lock)) {
        free(recording);
        return NULL;
    }
    recording->lockMade = 1;
    recording->client = client;
    recording->output = &client->output;
    recording->writer = RequestWriter{0, 0, trellReserveEntry, recording};
    recording->byteOrder = client->parser.swapped ? 1 : 0;
    recording->startFlags = startFlags;
    recording->selectionCount = (uint16_t)count;
    recording->number = trellNextNumber++;
    recording->nextBlockKind = 3;
    recording->nextDeltaDue = never;
    int64_t now = loopNowMs();
    recording->fileStartMs = (uint64_t)now;
    recording->fileStartSeconds = (uint32_t)(now / 1000);
    recording->requestTime = recording->fileStartSeconds;
    // Core requests and the meta entries need no description.
    memset(recording->seenExtensions, 1, 128);
    recording->seenExtensions[trellMajorOpcode] = 1;
    recording->kinds[kindCursors] = startFlags & startCursors ? 1 : 0;
    recording->kinds[kindPointer] = startFlags & startPointer ? 1 : 0;
    recording->kinds[kindButtons] = startFlags & startTrackButtons ? 1 : 0;
    recording->kinds[kindKeys] = startFlags & startTrackKeys ? 1 : 0;
    recording->kinds[kindStreams] = startFlags & startStreams ? 1 : 0;
    recording->kinds[kindLogLines] = startFlags & startLogLines ? 1 : 0;
    // While it records, the client's stream may hold long entries.
    recording->savedBigRequests = client->bigRequests;
    client->bigRequests = 1;
    client->runningRecording = recording;
    linkRecording(recording);
    recordingCount++;
    if (recording->kinds[kindKeys])
        heldWatchKeys(true);
    trellRecordingsStarted++;
    trellInstallHooks(recording);
    return recording;
}

// ---- Memberships ----

void trellUpdateClientTypes(ProxyClient *client)
{
    // By RecordClass, the index of each flag.
    static const uint32_t bits[10] = {trellTypeBell,    trellTypeDrawing, trellTypeInputControl,
                                      trellTypeQueries, trellTypeState,   trellTypeReplies,
                                      trellTypeButtons, trellTypeKeys,    trellTypeEvents,
                                      trellTypeErrors};
    for (int i = 0; i < 10; i++)
        client->recordTypes[i] = 0;
    if (client->recordExcluded)
        return;
    for (RecordMembership *m = client->membershipsBegin; m != client->membershipsEnd; m++)
        for (int i = 0; i < 10; i++)
            if (m->types & bits[i])
                client->recordTypes[i] = 1;
}

static void noteMemberTypes(Recording *recording, uint32_t types)
{
    recording->kinds[kindMembers] = 1;
    if (types & trellTypeDrawing)
        recording->kinds[kindDrawingMembers] = 1;
    if (types & trellTypeState)
        recording->kinds[kindStateMembers] = 1;
}

int trellAddMembership(ProxyClient *client, ProxyWindow *filter, uint32_t types,
                       Recording *recording)
{
    if (types & trellTypeGrabExempt)
        client->grabImpervious = 1;
    if (types & trellTypeExclude)
        client->recordExcluded = 1;
    if (client->recordExcluded) {
        trellUpdateClientTypes(client);
        return 1;
    }
    for (RecordMembership *m = client->membershipsBegin; m != client->membershipsEnd; m++) {
        if (m->recording != recording)
            continue;
        ProxyWindow *current = recording->suspended ? m->savedFilter : m->filter;
        if (filter && current != filter)
            continue;
        if (recording->suspended) {
            m->savedFilter = filter;
            m->savedTypes = types;
        } else {
            m->filter = filter;
            m->types = types;
            noteMemberTypes(recording, types);
        }
        trellUpdateClientTypes(client);
        return 1;
    }
    uint32_t count = (uint32_t)(client->membershipsEnd - client->membershipsBegin);
    RecordMembership *grown =
        (RecordMembership *)memRealloc(client->membershipsBegin,
                                       (count + 1) * sizeof(RecordMembership));
    if (!grown)
        return 0;
    RecordMembership *m = &grown[count];
    *m = RecordMembership{filter, types, recording, &recording->writer, NULL, 0};
    if (recording->suspended) {
        m->filter = trellNoWindows;
        m->types = 0;
        m->savedFilter = filter;
        m->savedTypes = types;
    } else {
        noteMemberTypes(recording, types);
    }
    client->membershipsBegin = grown;
    client->membershipsEnd = grown + count + 1;
    client->membershipCount = count + 1;
    trellUpdateClientTypes(client);
    return 1;
}

// Removes the memberships for which drop says so, keeping the order of the
// others.
template <typename Drop> static void removeMemberships(ProxyClient *client, Drop drop)
{
    RecordMembership *kept = client->membershipsBegin;
    for (RecordMembership *m = client->membershipsBegin; m != client->membershipsEnd; m++)
        if (!drop(*m))
            *kept++ = *m;
    client->membershipsEnd = kept;
    client->membershipCount = (uint32_t)(kept - client->membershipsBegin);
    if (!client->membershipCount) {
        free(client->membershipsBegin);
        client->membershipsBegin = client->membershipsEnd = NULL;
    }
    trellUpdateClientTypes(client);
}

void trellRemoveMemberships(ProxyClient *client, Recording *recording)
{
    removeMemberships(client,
                      [recording](const RecordMembership &m) { return m.recording == recording; });
}

const char *trellApplyClientSelection(Recording *recording, ProxyClient *client, uint32_t window,
                                      uint32_t types)
{
    ProxyWindow *filter = trellNoWindows;
    if (types & trellTypeDrawing) {
        filter = NULL;
        if (window != 0) {
            filter = (ProxyWindow *)resLookupWindow(window);
            if (!filter)
                return msgFormat("Can't find window id 0x%x", window);
            if (!filter->parent && proxyState->metaScreenCount == 1)
                filter = NULL;
        }
    }
    if (client)
        return trellAddMembership(client, filter, types, recording)
                   ? NULL
                   : msgOutOfMemory(__FILE__, __LINE__);
    for (ProxyClient *each = clientList; each; each = each->next)
        if (each->active && !trellAddMembership(each, filter, types, recording))
            return msgOutOfMemory(__FILE__, __LINE__);
    return NULL;
}

int trellFilterCovers(const ProxyWindow *filter, const ProxyWindow *window)
{
    if (!filter)
        return 1;
    if (filter == trellNoWindows || !window)
        return 0;
    for (const ProxyWindow *w = window; w; w = w->parent)
        if (w == filter)
            return 1;
    for (const ProxyWindow *w = filter; w; w = w->parent)
        if (w == window)
            return 1;
    return 0;
}

void trellForgetWindow(ProxyWindow *window)
{
    for (ProxyClient *client = clientList; client; client = client->next) {
        bool holds = false;
        for (RecordMembership *m = client->membershipsBegin; m != client->membershipsEnd; m++)
            holds = holds || m->filter == window || m->savedFilter == window;
        if (holds)
            removeMemberships(client, [window](const RecordMembership &m) {
                return m.filter == window || m.savedFilter == window;
            });
    }
}

// ---- Clients coming and going ----

static bool takesClients(const Recording *recording)
{
    return !recording->ended && recording->kinds[kindMembers];
}

void trellClientStarted(ProxyClient *client)
{
    uint32_t base = client->index << proxyState->idShift;
    for (Recording *recording = trellRecordings; recording; recording = recording->next) {
        if (!takesClients(recording))
            continue;
        uint8_t *entry = trellReserveMeta(recording, metaClients, 8);
        if (!entry)
            logOutOfMemory(__FILE__, __LINE__);
        else
            wirePut32(entry + 4, base);
    }
    for (Recording *recording = trellRecordings; recording; recording = recording->next) {
        for (uint32_t i = 0; i < recording->selectionCount && !recording->ended; i++) {
            const RecordClientSelection &selection = recording->selections[i];
            if (selection.client != 2 && selection.client != 3)
                continue;
            if (const char *error =
                    trellApplyClientSelection(recording, client, selection.window, selection.types))
                logProblem(error, __FILE__, __LINE__);
        }
    }
}

// The window of the save-set into each Recording whose membership of the
// client covers it.
static void writeSaveSet(ProxyClient *client)
{
    for (uint32_t i = 0; i < client->saveSetCount; i++) {
        ProxyWindow *window = client->saveSet[i];
        for (RecordMembership *m = client->membershipsBegin; m != client->membershipsEnd; m++) {
            if (m->recording->ended || !(m->types & trellTypeDrawing) ||
                !trellFilterCovers(m->filter, window))
                continue;
            uint8_t *entry = trellReserveMeta(m->recording, metaSaveSetWindow, 12);
            if (entry) {
                wirePut32(entry + 4, window->id);
                wirePut16(entry + 8, client->index);
            }
        }
    }
}

void trellClientStopped(ProxyClient *client, const char *reason, int orderly)
{
    if (trellFeedbackClient == client) {
        xproxySetControlCursor(xrcCorePointer, 0);
        trellFeedbackClient = NULL;
    }
    if (client->runningRecording)
        trellEndRecording(client->runningRecording, reason,
                          orderly ? stopOrderly | stopWait : stopWait);
    if (client->recordTypes[recordDrawing])
        writeSaveSet(client);
    uint32_t base = client->index << proxyState->idShift;
    uint32_t n = (uint32_t)strlen(reason);
    for (Recording *recording = trellRecordings; recording; recording = recording->next) {
        if (!takesClients(recording))
            continue;
        uint8_t *entry = trellReserveMeta(recording, metaClientGone, 12 + wirePad4(n + 1));
        if (!entry) {
            logOutOfMemory(__FILE__, __LINE__);
            continue;
        }
        wirePut32(entry + 4, base);
        entry[8] = client->closeDownMode;
        memcpy(entry + 12, reason, n);
    }
    free(client->membershipsBegin);
    client->membershipsBegin = client->membershipsEnd = NULL;
    client->membershipCount = 0;
    trellUpdateClientTypes(client);
}

// ---- Ending ----

static bool neverDelayed(const char *reason)
{
    return !strcmp(reason, "exit signal") || !strcmp(reason, "SIGUSR1") ||
           !strcmp(reason, "new file") || !strcmp(reason, "OUT OF MEMORY");
}

static int reapLater(void *)
{
    trellReapRecordings();
    return 1;
}

// What ending and aborting share: the Encoder and staged blocks go, the
// client gets its flag back, the memberships record nothing more; the rest
// waits for the reap.
// The display's raw key events feed the Recordings while one of them
// tracks keys.
static void watchKeysWhileTracked()
{
    bool tracked = false;
    for (Recording *each = trellRecordings; each; each = each->next)
        tracked = tracked || (!each->ended && each->kinds[kindKeys]);
    heldWatchKeys(tracked);
}

static void retire(Recording *recording)
{
    // A plain block left open would hold the client's output for good.
    if (!recording->encoder)
        trellCloseBlock(recording);
    if (recording->encoder) {
        // Waits for the blocks in flight: their appends take the lock.
        if (const char *error = encDestroy(recording->encoder, NULL, 0))
            logProblem(error, __FILE__, __LINE__);
        recording->encoder = NULL;
        trellDropPendingBlocks(recording);
    }
    trellDropStaged(recording);
    recording->openBlock = NULL;
    ProxyClient *client = recording->client;
    client->bigRequests = recording->savedBigRequests;
    if (client->runningRecording == recording)
        client->runningRecording = NULL;
    for (ProxyClient *each = clientList; each; each = each->next) {
        bool member = false;
        for (RecordMembership *m = each->membershipsBegin; m != each->membershipsEnd; m++)
            if (m->recording == recording) {
                m->types = 0;
                m->filter = trellNoWindows;
                member = true;
            }
        if (member)
            trellUpdateClientTypes(each);
    }
    loopCancel(recording->suspendTimer);
    recording->suspendTimer = NULL;
    loopCancel(recording->keepAliveTimer);
    recording->keepAliveTimer = NULL;
    loopCancel(recording->sendTimer);
    recording->sendTimer = NULL;
    memset(recording->kinds, 0, sizeof recording->kinds);
    memset(recording->recordedScreens, 0, sizeof recording->recordedScreens);
    recording->recordedScreenCount = 0;
    recording->ended = 1;
    trellSnapshotRecordingEnds(recording, 0);
    recordingCount--;
    watchKeysWhileTracked();
    trellUnselectDevice(recording, xrcCorePointer);
    trellRecordingRetired(recording);
    if (!reapOrder)
        reapOrder = loopAddEveryPass(reapLater, NULL);
}

// The server grab given to the tool takes effect at once: the input being
// parsed stops after the packet in hand and is parsed again later, by the
// rules of whoever reads it then (a paused reader stays paused).
static void interruptParse()
{
    if (DisplayLink *link = currentLink) {
        xprotoStopDisplayParse(&link->writer);
        if (link->readOrder) {
            loopCancel(link->readOrder);
            link->readOrder = loopAddEveryPass(xproxyReparseLink, link);
        }
    } else if (ProxyClient *client = currentClient) {
        if (client->readOrder)
            scrResumeClient(client);
        else
            xprotoFailParse(&client->parser, NULL);
    }
}

static int trellGrabReply(DisplayLink *, uint8_t *reply, void *user)
{
    Recording *recording = (Recording *)user;
    // An error answers in the reply's place: no grab.
    recording->grabResult = reply[0] == 1 ? reply[1] : 0xFF;
    return 1;
}

// With start flag 0x10000 the owner of the stop-grab window gets the pointer
// at an orderly stop, so that the clicks that follow the tool's stop reach
// it and no other client. False when the display refused the grab: the stop
// then waits, as for a grab of the proxy's model, until a pointer grab ends.
static bool grabPointerForStop(Recording *recording, const char *reason)
{
    auto *window = (ProxyWindow *)resLookupWindow(recording->stopGrabWindow);
    Head *head = proxyState->pointerHead;
    ProxyClient *owner = window ? window->creator : NULL;
    if (!recording->stopGrabWindow || !window || !owner || !owner->linkCount || !head)
        return true;
    if (const char *message = xproxySyncAllClients())
        logProblem(message, __FILE__, __LINE__);
    DisplayLink *link = owner->links[0];
    constexpr uint32_t buttonMasks = ButtonPressMask | ButtonReleaseMask;
    recording->grabResult = 0xFF;
    if (recording->ended || !link ||
        !core11WriteGrabPointer(link, head->realRoot, 1, buttonMasks, GrabModeAsync, GrabModeAsync,
                                None, None))
        return true;
    xproxyQueueReplyCallback(link, trellGrabReply, recording);
    if (const char *message = xproxySyncLink(link))
        logProblem(message, __FILE__, __LINE__);
    if (recording->grabResult != GrabSuccess) {
        logStep("Delayed record stop (cannot grab) ...");
        strncpy(recording->delayedStopReason, reason, sizeof recording->delayedStopReason - 1);
        return false;
    }
    const ProxyWindow *root = window->screen ? window->screen->rootWindow : NULL;
    if (!root || !winGrabPointer(xrcCorePointer, owner, root->id, 0, 1, buttonMasks, GrabModeAsync,
                                 GrabModeAsync, NULL, proxyState->serverTime, 0))
        logProblem("UNE", __FILE__, __LINE__);
    return true;
}

void trellEndRecording(Recording *recording, const char *reason, uint32_t hints)
{
    if (recording->ended)
        return;
    bool orderly = (hints & stopOrderly) && !(hints & (stopWait | stopClientGone));
    const PointerGrabState &pointer = proxyState->pointerGrab;
    if ((recording->startFlags & startDelayForGrabs) && orderly && !neverDelayed(reason) &&
        (pointer.client || proxyState->keyboardGrab.client)) {
        logStep("Delayed record stop (grabbed) ...");
        strncpy(recording->delayedStopReason, reason, sizeof recording->delayedStopReason - 1);
        return;
    }
    if (recording->stopping)
        return;
    recording->stopping = 1;
    recording->delayedStopReason[0] = 0;
    if ((recording->startFlags & startGrabPointerAtStop) && orderly &&
        !grabPointerForStop(recording, reason)) {
        recording->stopping = 0;
        return;
    }
    if (recording->ended)
        return;
    trellSnapshotRecordingEnds(recording, hints & stopOrderly);
    // The tool reads the end of its stream with the server to itself.
    if ((recording->startFlags & startGrabServerAtStop) && orderly) {
        if (serverGrabClient && serverGrabClient != recording->client)
            xmainUngrabServer();
        if (!serverGrabClient)
            xmainGrabServer(recording->client);
    }
    uint64_t now = (uint64_t)loopNowMs();
    if (hints & stopOrderly) {
        if (recording->deltaInterval)
            trellWriteTimeDelta(recording);
        recording->nextDeltaDue = never;
        trellWriteText(recording, textStopReason, reason);
    }
    trellUnrecordStreams(recording, reason, (int)(hints & stopOrderly));
    uint64_t duration = now - recording->fileStartMs;
    logStep("Rec %u stopped: %s (%s, %s, hints=%u)...", recording->number, reason,
            timeDurationMsText(duration), unitByteSize(recording->totalBytes), hints);
    if (hints & stopOrderly)
        trellCloseBlock(recording);
    ProxyClient *client = recording->client;
    retire(recording);
    if (hints & stopOrderly) {
        trellSendStatus(recording->remoteScreen != NULL, recording->fileStartSeconds,
                        (int32_t)client->clockOffset / 1000, (uint32_t)duration,
                        recording->totalBytes, reason, hints, client);
        if ((recording->startFlags & startGrabServerAtStop) &&
            strcmp(reason, "timeout reached") != 0)
            interruptParse();
    }
    trellEndRemoteControl(recording, 1);
    trellEndedBytes += recording->totalBytes;
    for (ProxyClient *each = clientList; each; each = each->next)
        xmainUpdateFlowControl(each);
}

void trellRunDelayedStops()
{
    for (Recording *recording = trellRecordings; recording; recording = recording->next)
        if (!recording->ended && recording->delayedStopReason[0]) {
            char reason[sizeof recording->delayedStopReason];
            memcpy(reason, recording->delayedStopReason, sizeof reason);
            recording->delayedStopReason[0] = 0;
            trellEndRecording(recording, reason, stopOrderly);
        }
}

const char *trellAbortStart(Recording *recording, const char *message)
{
    if (!message || !recording || recording->ended)
        return message;
    recording->stopping = 1;
    trellDestroyRecordingStreams(recording);
    trellCloseBlock(recording);
    retire(recording);
    return message;
}

static void freeRecording(Recording *recording)
{
    for (ProxyClient *client = clientList; client; client = client->next)
        for (RecordMembership *m = client->membershipsBegin; m != client->membershipsEnd; m++)
            if (m->recording == recording) {
                trellRemoveMemberships(client, recording);
                break;
            }
    unlinkRecording(recording);
    trellFreeSpareStage(recording);
    if (recording->lockMade)
        pthread_mutex_destroy(&recording->lock);
    free(recording->describedVisuals);
    trellFreeDescribed(recording);
    free(recording);
}

void trellReapRecordings()
{
    for (Recording *recording = trellRecordings, *next; recording; recording = next) {
        next = recording->next;
        if (recording->ended)
            freeRecording(recording);
    }
    loopCancel(reapOrder);
    reapOrder = NULL;
}

// ---- Suspension ----

void trellApplySuspend(Recording *recording)
{
    if (recording->ended)
        return;
    loopCancel(recording->suspendTimer);
    recording->suspendTimer = NULL;
    memcpy(recording->savedKinds, recording->kinds, sizeof recording->kinds);
    memcpy(recording->savedRecordedScreens, recording->recordedScreens,
           sizeof recording->recordedScreens);
    recording->savedRecordedScreenCount = recording->recordedScreenCount;
    for (ProxyClient *client = clientList; client; client = client->next) {
        bool member = false;
        for (RecordMembership *m = client->membershipsBegin; m != client->membershipsEnd; m++)
            if (m->recording == recording) {
                m->savedFilter = m->filter;
                m->savedTypes = m->types;
                m->filter = trellNoWindows;
                m->types = 0;
                member = true;
            }
        if (member)
            trellUpdateClientTypes(client);
    }
    trellUnrecordStreams(recording, "suspended", 1);
    uint8_t *entry = trellReserveMeta(recording, metaSuspend, 8);
    if (entry)
        wirePut32(entry + 4, recording->suspendArgument);
    memset(recording->kinds, 0, sizeof recording->kinds);
    memset(recording->recordedScreens, 0, sizeof recording->recordedScreens);
    recording->recordedScreenCount = 0;
    recording->suspended = 1;
}

static int suspendLater(void *user)
{
    Recording *recording = (Recording *)user;
    // A timer runs once: the Order goes with this call.
    recording->suspendTimer = NULL;
    trellApplySuspend(recording);
    return 0;
}

void trellScheduleSuspend(Recording *recording, uint32_t argument, uint32_t delayMs)
{
    loopCancel(recording->suspendTimer);
    recording->suspendTimer = NULL;
    recording->suspendArgument = argument;
    if (delayMs == 0)
        trellApplySuspend(recording);
    else
        recording->suspendTimer = loopAddTimer(delayMs, suspendLater, recording);
}

void trellResetDescriptions(Recording *recording)
{
    memset(recording->seenExtensions, 0, sizeof recording->seenExtensions);
    memset(recording->seenExtensions, 1, 128);
    recording->seenExtensions[trellMajorOpcode] = 1;
    recording->describedVisualCount = 0;
    trellForgetDescribed(recording);
}

static uint32_t visualSlot(const Recording *recording, uint64_t key)
{
    uint32_t low = 0, high = recording->describedVisualCount;
    while (low < high) {
        uint32_t middle = (low + high) / 2;
        if (recording->describedVisuals[middle] < key)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

int trellVisualDescribed(const Recording *recording, uint32_t screen, uint32_t visual)
{
    uint64_t key = (uint64_t)screen << 32 | visual;
    uint32_t at = visualSlot(recording, key);
    return at < recording->describedVisualCount && recording->describedVisuals[at] == key;
}

int trellNoteVisualDescribed(Recording *recording, uint32_t screen, uint32_t visual)
{
    uint64_t key = (uint64_t)screen << 32 | visual;
    uint32_t at = visualSlot(recording, key);
    uint32_t count = recording->describedVisualCount;
    if (at < count && recording->describedVisuals[at] == key)
        return 1;
    if (count == recording->describedVisualCapacity) {
        uint32_t capacity = count ? 2 * count : 16;
        uint64_t *grown =
            (uint64_t *)memRealloc(recording->describedVisuals, capacity * sizeof(uint64_t));
        if (!grown)
            return 0;
        recording->describedVisuals = grown;
        recording->describedVisualCapacity = capacity;
    }
    memmove(&recording->describedVisuals[at + 1], &recording->describedVisuals[at],
            (count - at) * sizeof(uint64_t));
    recording->describedVisuals[at] = key;
    recording->describedVisualCount = count + 1;
    return 1;
}

void trellApplyResume(Recording *recording)
{
    if (recording->ended)
        return;
    loopCancel(recording->suspendTimer);
    recording->suspendTimer = NULL;
    if (recording->suspended) {
        memcpy(recording->kinds, recording->savedKinds, sizeof recording->kinds);
        memcpy(recording->recordedScreens, recording->savedRecordedScreens,
               sizeof recording->recordedScreens);
        recording->recordedScreenCount = recording->savedRecordedScreenCount;
        for (ProxyClient *client = clientList; client; client = client->next) {
            bool member = false;
            for (RecordMembership *m = client->membershipsBegin; m != client->membershipsEnd; m++)
                if (m->recording == recording) {
                    m->filter = m->savedFilter;
                    m->types = m->savedTypes;
                    noteMemberTypes(recording, m->types);
                    member = true;
                }
            if (member)
                trellUpdateClientTypes(client);
        }
        recording->suspended = 0;
    }
    trellResetDescriptions(recording);
    // The new file begins with a block of its own, marked as a file's first,
    // whose header a reader finds at time position 0.
    trellCloseBlock(recording);
    if (recording->ended)
        return;
    recording->nextBlockKind = 3;
    int64_t now = loopNowMs();
    recording->fileStartMs = (uint64_t)now;
    recording->fileStartSeconds = (uint32_t)(now / 1000);
    recording->timePosition = 0;
    if (recording->deltaInterval)
        recording->nextDeltaDue = (uint64_t)now + recording->deltaInterval;
}
