// Xext/trell/stream.h - the record stream a Recording writes to its
// recording client, and the writer that builds it in place.
//
// The stream is a sequence of blocks shaped like X replies:
//
//   32-byte header   type 1, block kind, sequence, length in 4-byte units of
//                    what follows, 8 zero bytes, file start (s), time
//                    position (ms), 4 zero bytes, 'l', padding count,
//                    snapshot mark, text area length
//   text area        "R" (record data) or "H" (snapshot headers), NUL, zeros
//   payload          whole RecordEntries, or with an Encoder the encoded
//                    payload and 0-3 zero bytes of padding
//
// Only the header (and the status message) is in the recording client's
// byte order; entries are little-endian. An entry starts like a request:
// opcode, data byte, 16-bit length in 4-byte units; one longer than 262140
// bytes takes the BIG-REQUESTS form (length 0, then a 32-bit length counting
// the extra word). Recorded requests keep their opcodes; everything else is
// a meta entry: opcode trellMajorOpcode, data byte a sub-code below.
//
// Plain blocks are built in the recording client's OutBuffer: the header's
// chunk is locked from the opening to the closing, so a half-written block
// never reaches the socket. With an Encoder the payload is staged in pieces
// of the Recording's own and handed to the Encoder when the block closes; the
// encoded block is appended from a pool thread under the Recording's lock,
// which every touch of the recording client's OutBuffer holds while an
// Encoder exists (trellLockOutput).
//
// Entries are reserved on the main thread. A reservation that fails ends the
// Recording ("OUT OF MEMORY"): the writer gets NULL, and the Recording is
// marked ended (trell/recording.h), never freed under the caller.
#pragma once
#include <cstddef>
#include <cstdint>

struct ExtensionRecord;
struct iovec;
struct ProxyClient;
struct Recording;

// The Trell extension's major opcode: the opcode of every meta entry.
extern uint8_t trellMajorOpcode;

// Meta entry sub-codes.
enum : uint8_t {
    metaSnapshotHeader = 0,
    metaSnapshotEnd = 1,
    metaTimeDelta = 3,
    metaPointerScreen = 4,
    metaCoreCursor = 5,
    metaPointerPosition = 6,
    metaSnapshotScreen = 7,
    metaVisual = 8,
    metaScreenGeometry = 9,
    metaClients = 10,
    metaClientGone = 11,
    metaExtension = 12,
    metaColorCell = 13,
    metaGlxTag = 14,
    metaFont = 15,
    metaFontAlias = 16,
    metaKeepAlive = 17,
    metaText = 18,
    metaKey = 19,
    metaButton = 20,
    metaReply = 21,
    metaEvent = 22,
    metaError = 23,
    metaClientSwitch = 25,
    metaRemoteEnd = 26,
    metaSaveSetWindow = 27,
    metaStreamRecorded = 28,
    metaStreamData = 29,
    metaStreamUnrecorded = 30,
    metaPointerConfine = 32,
    metaSuspend = 33,
    metaAtom = 34,
    metaPictureFormat = 35,
    metaCursorList = 38,
    metaXvPort = 39,
    metaInputDevice = 40,
    metaDeviceChange = 41,
    metaScreenshot = 42,
    metaScreenChange = 43,
    metaBlockStart = 255,
};

// Set in the data byte of a recorded Trell request, which shares its
// opcode with the meta entries (trellAppendRequest): the request's minor is
// the data byte without it.
constexpr uint8_t trellRecordedTrellRequest = 0x80;

// Text kinds of sub-code 18.
enum : uint16_t {
    textHostDisplay = 2,
    textLogLine = 6,
    textProgram = 7,
    textPlatform = 8,
    textVendor = 9,
    textStopReason = 10,
    textExtensions = 12,
    textCommandLine = 15,
    textUptime = 29,
};

constexpr uint32_t trellBlockHeaderBytes = 32;
// A block takes entries while its payload is at most this; the entry that
// passes it is the block's last.
constexpr uint32_t trellBlockPayloadLimit = 0x500000;
// Longest entry in the short form.
constexpr uint32_t trellShortEntryMax = 262140;
// The layout of block headers and status messages for swapByLayout.
extern const char trellHeaderLayout[];

constexpr uint32_t trellStopReasonCount = 20;
extern const char *const trellStopReasons[trellStopReasonCount];

// ---- Entries ----

// The RequestWriter callback of every Recording (user: the Recording):
// reserves an entry of length bytes (a multiple of 4) in the open block, after
// any extension description, client switch or time delta due, and returns its
// byte 0 with bytes 0-3 written (for the long form the address 4 bytes in, so
// that offset 4 of the request still falls on its own bytes); the caller
// fills offset 4 on. NULL when the Recording has ended or ends now.
uint8_t *trellReserveEntry(void *recording, uint8_t opcode, uint8_t dataByte, uint32_t length);
// A meta entry of length bytes with its header written, payload zeroed;
// NULL as above.
uint8_t *trellReserveMeta(Recording *recording, uint8_t subCode, uint32_t length);
// Copies a request (short form, proxy order) whole, a Trell request with
// trellRecordedTrellRequest in its data byte. 1, or 0 as above.
int trellAppendRequest(const uint8_t *request, uint32_t length, Recording *recording);
int trellWriteText(Recording *recording, uint16_t kind, const char *text);
// Sub-code 12; own behalf inverts bit 7 of the major. 1 also when the slot
// has no name (nothing written, the opcode stays unseen); 0 when it ended.
int trellDescribeExtension(const ExtensionRecord *extension, Recording *recording, int ownBehalf);
// A time delta since the last one, and the next one scheduled.
uint8_t *trellWriteTimeDelta(Recording *recording);
// The 12-byte connection-setup prefix that begins a stream with start flag
// 0x1.
int trellWriteSetupPrefix(Recording *recording);
// The beginning of a new Recording's stream: the prefix (start flag 0x1),
// then block-start time stamps (0x8) switched on. A reader takes the
// prefix only as the stream's very first bytes, so no block-start entry
// may precede it. 0 when the Recording ended.
int trellBeginStream(Recording *recording);

// Whole short-form entries of one opcode, given as pieces that lie anywhere
// (each entry's first piece starts with its bytes 0-3; total bytes in all):
// written as trellReserveEntry would, as the last entries of the open block,
// which then closes. A plain Recording sends them to the recording client
// straight from the pieces, in one write with what is queued in front of
// them (the block's header among it) unless a lock or the write limit stands
// in the way; what the socket does not take is copied into the queue before
// this returns, so the pieces need not outlive the call. An encoded one
// takes them only with a hold that keeps the bytes of the pieces of more
// than trellCopiedPieceBytes alive (the smaller ones are copied): the
// Encoder's worker reads them, and the hold is let go of exactly once, on
// the main thread, once it is done (trellLetGoOfDoneTails) or at once when
// they are not taken. 1 written, 0 the Recording ended, -1 not taken (an
// Encoder without a hold, more than IOV_MAX pieces or
// trellBlockPayloadLimit bytes, no memory): reserve them instead.
struct TrellHold {
    void (*letGo)(void *held); // NULL: no hold
    void *held;
};
int trellWriteGathered(Recording *recording, uint8_t opcode, const struct iovec *pieces, int count,
                       uint32_t total, TrellHold hold = {});
constexpr size_t trellCopiedPieceBytes = 64;
// Lets go of the holds of the gathered entries the Encoder's workers are
// done with. Main thread.
void trellLetGoOfDoneTails(Recording *recording);

// ---- Blocks ----

// Closes the open block and opens one of the class ("R" or "H"); 0 when the
// header could not be queued.
int trellOpenBlock(Recording *recording, const char *text);
void trellCloseBlock(Recording *recording);
// The Recording's lock around a flush of its client (taken only while it has
// an Encoder); trellLockOutput then closes the open block. A block closed
// under the lock goes to the Encoder, and an error met on the way ends the
// Recording, only in the trellUnlockOutput that gives the lock back at last:
// a submit may wait for workers that need the lock to append.
void trellLockOutput(Recording *recording);
void trellUnlockOutput(Recording *recording);
// The recording client's queued bytes, read under the same rule.
size_t trellPendingOutput(Recording *recording);
// Frees what an encoded block in the making holds (the Encoder is gone).
void trellDropStaged(Recording *recording);
// Frees the first pieces kept for later blocks (the Recording is freed).
void trellFreeSpareStage(Recording *recording);
// Once the Encoder is gone: blocks whose job failed (nothing was appended)
// go out empty.
void trellDropPendingBlocks(Recording *recording);

// Test seam: when not 0, the reservation of that many entries from now
// fails as if the OutBuffer had no memory (1: the next one).
extern uint32_t trellFailingReservation;

// ---- Status ----

// Sends what the client's socket takes at once, then queues the 32-byte
// status message and the text (padded with zeros) for its write watcher;
// hints bit 0x2: tries to send again at once. Never waits for the client.
// clockOffset in seconds.
void trellSendStatus(int remoteControl, uint32_t startSeconds, int32_t clockOffset,
                     uint32_t durationMs, uint64_t bytes, const char *text, uint32_t hints,
                     ProxyClient *client);
