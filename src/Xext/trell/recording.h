// Xext/trell/recording.h - Recordings of the Trell extension and the
// memberships through which they record other clients.
//
// A Recording belongs to its recording client (the recording tool), which
// asked for it and receives its record stream (trell/stream.h). Which other
// clients it records, and what of them, is kept in RecordMemberships inside
// each recorded ProxyClient; the client's per-class flags (recordTypes) are
// the OR over its memberships, so that a tap is called only when some
// Recording takes that class.
//
// Ending: a Recording that ends (in order, by its client, or because an
// entry could not be reserved) is marked `ended` at once and everything that
// writes or records skips it from then on; its memory, its place in
// trellRecordings and its memberships go only at a safe point of the run
// cycle (an every-pass Order, or trellReapRecordings), so that a walk over
// Recordings or memberships that was running when it ended never meets freed
// memory and simply goes on with the next one.
//
// Main thread only, except the lock, which the encoded path's pool threads
// take around the recording client's OutBuffer (trell/stream.h).
#pragma once
#include <pthread.h>

#include <cstdint>

#include "Proxy/road/displaylink.h"

struct Encoder;
struct MetaScreen;
struct OutBuffer;
struct ProxyClient;
struct ProxyWindow;
struct StagePiece;
struct PendingBlock;
struct GatheredTail;
struct TrellDescribed;
struct Order;

// RecordTypes bits of a client selection.
enum : uint32_t {
    trellTypeGrabExempt = 0x1,
    trellTypeExclude = 0x2,
    trellTypeDrawing = 0x4,
    trellTypeBell = 0x8,
    trellTypeState = 0x10,
    trellTypeReplies = 0x20,
    trellTypeKeys = 0x40,
    trellTypeButtons = 0x80,
    trellTypeEvents = 0x200,
    trellTypeErrors = 0x400,
    trellTypeInputControl = 0x800,
    trellTypeQueries = 0x2000,
};

// Start flags (bytes 8-11 of TrellStartRecording).
enum : uint32_t {
    startSetupPrefix = 0x1,
    startTrackButtons = 0x2,
    startTrackKeys = 0x4,
    startTimeStamps = 0x8,
    startFullSnapshot = 0x20,
    startSnapshots = 0x40,
    startInjectInput = 0x200,
    startKeepAlive = 0x1000,
    startGrabServerAtStop = 0x2000,
    startDelayForGrabs = 0x4000,
    startTexts = 0x8000,
    startGrabPointerAtStop = 0x10000,
    startStreams = 0x20000,
    startIndicator = 0x40000,
    startExclusive = 0x80000,
    startKeyboardDevices = 0x200000,
    startMouseDevices = 0x400000,
    startDirectRendering = 0x800000,
    startCursors = 0x1000000,
    startPointer = 0x2000000,
    startEncoded = 0x4000000,
    startNoKeyLayer = 0x8000000,
    startLogLines = 0x20000000,
    startAsyncSnapshots = 0x40000000,
    startFlushOnSwap = 0x80000000,
};

// Stop hints handed to trellEndRecording.
enum : uint32_t {
    stopOrderly = 0x1,      // last time delta, reason text, block closed, status message
    stopWait = 0x2,         // the client is going away: its status is sent at once
    stopClientGone = 0x4,   // the client is going away
};

// Indices of Recording::kinds.
enum RecordingKind {
    kindCursors,        // start flag 0x1000000
    kindPointer,        // 0x2000000
    kindButtons,        // 0x2
    kindKeys,           // 0x4
    kindMembers,
    kindDrawingMembers, // members with RecordTypes 0x4
    kindStateMembers,   // members with RecordTypes 0x10: client switches are written
    kindStreams,        // 0x20000
    kindTimeStamps,     // 0x8
    kindLogLines,       // 0x20000000
    kindCount
};

// The wire form of one client selection of TrellStartRecording.
struct RecordClientSelection {
    uint32_t client;    // 0 none, 1 current, 2 future, 3 current and future, else an id
    uint32_t window;    // filter window, 0 none
    uint32_t types;     // RecordTypes
};

// The filter of a membership that records nothing bound to windows.
#define trellNoWindows ((ProxyWindow *)1)

struct Recording;

struct RecordMembership {
    ProxyWindow *filter;      // NULL: every window; trellNoWindows; else the window
    uint32_t types;
    Recording *recording;
    RequestWriter *writer;    // the Recording's
    ProxyWindow *savedFilter; // kept while the Recording is suspended
    uint32_t savedTypes;
};

struct Recording {
    Recording *next;
    Recording *prev;               // the head's prev is the tail
    ProxyClient *client;           // the recording client
    OutBuffer *output;             // the recording client's
    uint64_t timePosition;         // ms: the time deltas of this file
    uint32_t requestTime;          // s: when TrellStartRecording arrived
    RequestWriter writer;          // reserve = trellReserveEntry, user = this
    Encoder *encoder;              // NULL: plain blocks
    pthread_mutex_t lock;          // recursive; see the file comment
    uint8_t lockMade;
    uint64_t totalBytes;           // payload bytes of closed blocks
    // The open block: its header in the OutBuffer (plain), or in
    // stagedHeader with its payload in the staged pieces (encoded).
    uint8_t *openBlock;            // NULL when no block is open
    uint32_t openPayload;
    char openText[4];              // "R" or "H"
    uint8_t stagedHeader[36];
    StagePiece *stageFirst;        // StagePiece::next
    StagePiece *stageLast;
    PendingBlock *pendingBlocks;   // PendingBlock::next, under the lock
    StagePiece *spareStage;        // first pieces kept for the next blocks, under the lock
    uint32_t spareStageCount;
    // Closed while trellLockOutput held the lock: handed to the Encoder once
    // it is given back (PendingBlock::nextToSubmit), and the first error met
    // meanwhile, which ends the Recording then.
    PendingBlock *toSubmit;
    // The open block's last entries, read by the Encoder's worker where the
    // request put them (encoded); NULL while they are all staged.
    GatheredTail *openTail;
    // Those the workers are done with, for the main thread to let go of
    // (GatheredTail::next), under the lock.
    GatheredTail *doneTails;
    const char *lockedCloseError;
    uint32_t outputLocks;          // trellLockOutput depth (main thread)
    ProxyClient *lastClient;       // of the last client switch
    uint32_t kinds[kindCount];
    uint32_t recordedScreens[64];
    uint32_t recordedScreenCount;
    uint8_t track;
    uint8_t byteOrder;             // the recording client's: nonzero MSB first
    uint8_t snapshotMode;
    uint8_t suspended;
    uint8_t bufferFull;
    uint8_t encoderBacklog;        // its Encoder has more blocks than workers: members wait
    uint8_t sendBufferRaised;      // the tool's socket takes a large block in one write
    uint8_t savedBigRequests;
    uint8_t nextBlockKind;         // 3 at start and new file, 2 snapshot end, else 0
    uint8_t stopping;
    uint8_t grabResult;            // of the pointer grab at stop (start flag 0x10000)
    uint8_t ended;                 // ended: skipped by everyone, freed at a safe point
    uint8_t holdDeltas;            // the block-start entry is being written
    uint16_t selectionCount;
    uint32_t number;
    uint32_t pointerPollInterval;
    uint32_t pointerPolledMs;      // the poll the proxy runs for this Recording; 0: none
    uint32_t deltaInterval;        // ms; 0: no time deltas
    uint32_t startFlags;
    uint64_t nextDeltaDue;         // loop ms; all ones: never
    uint32_t inputSetupFlags;
    uint32_t snapshotCount;
    uint32_t fileStartSeconds;
    uint64_t fileStartMs;
    uint8_t seenExtensions[256];
    uint32_t suspendArgument;
    uint32_t savedKinds[kindCount];
    uint32_t savedRecordedScreens[64];
    uint32_t savedRecordedScreenCount;
    Order *suspendTimer;
    Order *keepAliveTimer;         // start flag 0x1000
    Order *sendTimer;              // sends a young open block once it is due
    uint64_t openedMs;             // loop ms when the open block was opened
    MetaScreen *remoteScreen;      // the slave screen under remote control, else NULL
    uint32_t savedModifiers;       // of the real keyboard when remote control started
    uint8_t physicalShutOut;       // 1 keyboard, 2 pointer: shut out by the tool
    uint16_t hotkeyModifiers;      // 0x8000: any modifier state
    uint8_t hotkeyKeycode;         // 0: the modifiers alone; 1 with no modifiers: no hotkey
    uint32_t stopGrabWindow;
    // Visuals described in this file, each (screen << 32 | visual id), sorted;
    // visual ids of 128 and more are normal (GL visuals), so the screen is a
    // key of its own.
    uint64_t *describedVisuals;
    uint32_t describedVisualCount;
    uint32_t describedVisualCapacity;
    TrellDescribed *described;     // fonts, atoms, formats, ports, devices (trell/describe.h)
    char delayedStopReason[256];   // "" when no stop waits for a grab
    RecordClientSelection selections[]; // selectionCount of them
};

extern Recording *trellRecordings;   // Recording::next, new ones at the end
extern uint32_t trellRecordingsStarted;
extern uint64_t trellEndedBytes;     // byte totals of the Recordings that ended
extern uint32_t trellNextNumber;     // "Rec %u"
extern uint32_t trellSnapshotsWritten; // by every Recording since the process began
// Queued bytes of a recording client past which its recorded clients wait
// (recordBufferFullSize, read at the extension's init).
extern uint64_t recordBufferFullSizeValue;

// ---- Life ----

// A Recording of the client with room for count client selections, linked at the end of
// trellRecordings and counted; its writer, times, seen-extension table and
// kind words set from the start flags. NULL when out of memory.
Recording *trellNewRecording(ProxyClient *client, uint32_t startFlags, uint32_t count);
// End of TrellStartRecording: with a message the Recording is taken apart
// without anything sent; returns the message for the status message.
const char *trellAbortStart(Recording *recording, const char *message);
// Frees every ended Recording and the memberships that still name it: only
// where no walk over Recordings or memberships is running.
void trellReapRecordings();

// ---- Memberships ----

// NULL or a message ("Can't find window id 0x%x", "Out of memory (%s:%d)").
// client NULL: every active client.
const char *trellApplyClientSelection(Recording *recording, ProxyClient *client, uint32_t window,
                                 uint32_t types);
int trellAddMembership(ProxyClient *client, ProxyWindow *filter, uint32_t types,
                       Recording *recording);
void trellRemoveMemberships(ProxyClient *client, Recording *recording);
void trellUpdateClientTypes(ProxyClient *client);
void trellApplySuspend(Recording *recording);
// Keeps the argument and suspends at once (delay 0) or when the delay has
// passed; a suspension still pending is cancelled first.
void trellScheduleSuspend(Recording *recording, uint32_t argument, uint32_t delayMs);
// Undoes a suspension (kind words, recorded screens, every membership) and
// begins a new file: descriptions forgotten, file start now, time position 0.
// The snapshot that marks the resumption is the caller's.
void trellApplyResume(Recording *recording);
// Every described item is described again when next used.
void trellResetDescriptions(Recording *recording);
// 1 when the visual of the screen was described in this file.
int trellVisualDescribed(const Recording *recording, uint32_t screen, uint32_t visual);
// Notes it as described; 0 when out of memory.
int trellNoteVisualDescribed(Recording *recording, uint32_t screen, uint32_t visual);
// 1 when a filter covers the window: none, or a window on one line of
// ancestry with it.
int trellFilterCovers(const ProxyWindow *filter, const ProxyWindow *window);
