// Xext/trell/requests.h - the Trell extension's init and its fourteen
// requests, through which a recording tool starts, changes, suspends and
// stops its Recording, drives the real display's input and asks for counts.
//
// Requests (major trellMajorOpcode, minor in byte 1):
//   0 SyncRecordTime          12   7 ForceWindowRedraw       16
//   1 StartRecording         >=40  9 StopRecording           >=4
//   2 StartRemoteControl       8  12 QueryExtension           16
//   3 RemotePointerMove       >=8 14 DecrementSequenceNumber  4
//   4 RemoteButtonHit          8  15 SuspendRecording         12
//   5 RemoteKeyHit            >=8 17 EnableSnapshotFeedback    8
//   6 StopRemoteControl        4  18 ChangeRecording           8
// Minors 8, 10, 11, 13 and 16 keep the registry's unsupported handler.
//
// The tool's protocol library advances its sequence only for StartRecording
// and QueryExtension, the two requests that are answered; the others leave
// the client's request counter alone (DecrementSequenceNumber lowers it).
// A request that needs the client's Recording and finds none says so on the
// Xhint channel and does nothing more: no X error.
//
// Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

struct DisplayLink;
struct ExtensionRecord;
struct ProxyClient;
struct Recording;
typedef struct _XImage XImage;

// The requests that take a snapshot: a start, and the changes of a running
// Recording to a new file or back from a suspension.
constexpr uint8_t trellMinorStartRecording = 1, trellMinorChangeRecording = 18;
constexpr uint8_t trellChangeNewFile = 8, trellChangeResume = 10;

// What the proxy tells recording tools about itself, built at every init.
struct TrellIdentity {
    char hostDisplay[256]; // "%s:%u": host name, the proxy's display number
    char platform[200];    // "%s %s": platform, kernel release
    char program[100];     // "%s %s (%s)": program, version, revision
    char vendor[200];      // "%s v%d": vendor and release of the first real display
};
extern TrellIdentity trellIdentity;

// The key of an encrypting Encoder whose key text is empty, with its NUL.
extern const uint8_t trellDefaultKey[16];

// Fills the identity texts.
void trellBuildIdentity();
// The auto recording's command line for the value of QVTREC: the value
// itself, or for "" the recording tool of the installation's bin directory
// writing record.trell in the variable-data directory. NULL, or the message
// of a path that cannot be formed.
const char *trellAutoRecordingCommand(const char *value, char *buffer, size_t size);

// Stores the request handlers, their rows and names on the slot's major.
void trellStoreRequests(const ExtensionRecord *slot);
// The format's line (request label, current client's name) on the hint
// channel.
void trellRequestHint(const char *format, const uint8_t *request);
// The Recording the current client runs, or NULL after the format's hint.
Recording *trellRunningRecording(const uint8_t *request, const char *format);

// The first snapshot of a start (reason 0), a new file (1) or a resumption
// (2): the time-delta interval takes effect. NULL or a message; the
// Recording may have ended on the way (a reservation failed).
const char *trellSnapshot(Recording *recording, uint32_t reason, uint32_t reference,
                          uint32_t deltaInterval);

// The end of a Recording: a running asynchronous snapshot writes its end
// first when finish is set (an orderly stop), and writes nothing more to it
// in any case; its pseudo client goes once its link has every answer.
void trellSnapshotRecordingEnds(Recording *recording, int finish);
// Answers of the snapshot's input queries; user is the Recording's number
// (a Recording that ended meanwhile gets nothing). Always 1.
int trellPointerStateReply(DisplayLink *link, uint8_t *reply, void *user);
int trellKeymapReply(DisplayLink *link, uint8_t *reply, void *user);

// ---- Screenshots ----

// The fetches of trellScreenshot without its wait: the entries are written
// as the answers come. NULL or a message.
const char *trellRequestScreenshots(ProxyClient *client);

// Every MetaScreen's window tree fetched through the client's first
// DisplayLink into a 24-bit image (red, green, blue bytes) and written into
// every Recording as it completes; every client is synchronised before the
// return, so the entries are written by then. NULL or a message.
const char *trellScreenshot(ProxyClient *client);
// The screenshot entry of the screen's image into every Recording that has
// not ended.
void trellScreenshotReady(uint32_t screenNumber, XImage *image);
