// Xext/multimedia.h - the proxy's own extension "QUORVANTIC MULTIMEDIA":
// X clients open multimedia streams (encoding/multimedia.h) by their
// settings text, write data into them over their X connection and close
// them again.
//
// A client that writes faster than its stream's sink takes the data is not
// read while the sink is full (mmSinkFull), and read again once the sink
// took its data, failed or was closed: the one thread never waits for a
// sink, and every other client is served meanwhile.
//
// A stream's failures never become X errors: the message goes back as
// MultimediaStreamError events, 26 characters each, the last one marked,
// and the stream is closed. Only malformed requests get BadLength or
// BadValue. Stream numbers are the client's own; two clients may use the
// same number. Main thread only.
//
// Any client of the display may open streams, so its text only names
// profiles and sets keys that describe the data (mmOpenClientStream): a
// text that sets a command, a path or anything else that would reach an
// encoder's environment is refused with a MultimediaStreamError and nothing
// runs. What programs run and what files they touch is the business of the
// profile file the program's user installed.
#pragma once
#include <cstdint>

struct ExtensionRecord;
struct ExtRequestRow;
struct MultimediaStream;
struct Order;
struct ProxyClient;
struct Recording;

// Option bits of MultimediaOpenStream.
constexpr uint16_t mmxOptionReads = 0x1;
constexpr uint16_t mmxOptionWrites = 0x2;

// Characters of a message that one MultimediaStreamError event carries.
constexpr uint32_t mmxErrorPiece = 26;

// One stream a client opened.
struct ClientStream {
    ClientStream *next; // mmxStreams
    ClientStream *prev;
    ProxyClient *client;
    uint8_t number;
    uint16_t options;         // as the client asked for them
    MultimediaStream *stream; // NULL until opened
    // A source stream its client's Recording reads (trell/mmstreams.h): the
    // Recording, NULL when detached, and the Order that reads it.
    Recording *recording;
    Order *readWatcher;
    // Its sink was full after the client's last write: the client is held
    // (ProxyClient::fullSinks) until the sink took its data.
    bool full;
};

// The streams of every client, oldest first.
extern ClientStream *mmxStreams;

// Registers the extension with its one event, once the thread pool runs and
// the multimedia profiles are read; the profiles' failure text fails it.
const char *mmxInit(ExtensionRecord *slot);
// The close hook: forgets the extension's record.
void mmxClose();

// Logs the message and sends it to client as MultimediaStreamError events
// for its current request, recorded like the proxy's other events; they
// wait only for answers of the display to earlier requests still on their
// way (the release of those needs no later request of the client).
void mmxSendError(const char *message, uint8_t number, ProxyClient *client);
// Detaches the stream from its Recording, stops (a write-only stream),
// destroys and unlinks it; NULL or the failure text of its stop.
const char *mmxDestroyStream(ClientStream *stream);
// A client stops: every stream it left open is destroyed.
void mmxClientStopped(ProxyClient *client);

// The request handlers of minors 1 to 3 (extension block rows).
void XMultimediaOpenStream(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void mmxWriteStream(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void mmxCloseStream(const ExtRequestRow *row, uint8_t *request, uint32_t length);
