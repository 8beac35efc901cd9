// Xext/trell/describe.h - the description taps: what a reader of a record
// stream must know before the entries that use it (visuals, fonts, atoms,
// picture formats, XVideo ports, input devices), each written once per
// recording file; and the questions a state copy asks of its writer.
//
// Each Recording keeps the sets of what it has described in this file
// (TrellDescribed, made at its first description); a new file empties them
// (trellResetDescriptions), so the next use describes again. A description
// whose entry cannot be reserved has ended its Recording: the taps go on
// with the next Recording and never touch that one again.
// Main thread only.
#pragma once
#include <cstdint>

struct ProxyClient;
struct MetaScreen;
struct ProxyWindow;
struct Recording;
struct RequestWriter;
struct VisualRecord;

// A sorted set of 32-bit keys.
struct TrellKeySet {
    uint32_t *keys;
    uint32_t count;
    uint32_t capacity;
};

struct TrellDescribed {
    TrellKeySet fonts; // font ids and serials (ids are never that small)
    TrellKeySet pictFormats;
    TrellKeySet xvPorts;
    uint8_t devices[256]; // 1: described, or unknown and counted as described
    uint32_t lastAtom;    // 0: none yet
    // Input state, kept across files: a key held over a new file is still
    // released later.
    uint8_t heldKeys[32]; // bit per keycode
    uint32_t lastButtons; // the pointer's last button mask
};

// The Recording whose writer this is, or NULL for any other writer.
Recording *trellWriterRecording(const RequestWriter *writer);
// The Recording's sets, made on first use; NULL when out of memory (the
// Recording has then ended with "OUT OF MEMORY").
TrellDescribed *trellDescribedOf(Recording *recording);
// A new file: every set empty again (input state kept).
void trellForgetDescribed(Recording *recording);
// The Recording goes: its sets with it.
void trellFreeDescribed(Recording *recording);
// 1 when the Recording records the MetaScreen of that number.
int trellRecordsScreen(const Recording *recording, uint32_t screen);

// ---- Visuals ----

// Into every Recording that records the visual's screen and has not
// described it.
void trellEnsureVisual(const VisualRecord *visual);
// The same into one Recording; NULL visual: nothing. 0 when the Recording
// ended on the way.
int trellEnsureVisualIn(const VisualRecord *visual, Recording *recording);
// The visual's entry (sub-code 8) whether described or not, as a snapshot's
// screen needs it; 0 when the Recording ended on the way.
int trellWriteVisual(Recording *recording, const VisualRecord *visual);
// The same into the Recording of a writer that records the visual's screen;
// other writers get nothing. 0 when the Recording ended on the way.
int trellEnsureVisualForWriter(const VisualRecord *visual, RequestWriter *writer);

// ---- Atoms, picture formats, devices ----

// An atom above 68 into every Recording (with a writer: the writer's
// Recording, none for another writer) whose last atom differs; name NULL: asked of the first real
// display ("UNE" when it cannot tell, and nothing is written).
void trellRecordAtomName(uint32_t atom, const char *name, RequestWriter *writer);
// A RENDER picture format, once per Recording (with a writer as above); the
// RENDER extension is described before the first.
void trellRecordPictFormat(uint32_t format, RequestWriter *writer);
// An input device, once per file; never the core pointer (256) or keyboard
// (257); one the remote-control library does not know counts as described.
// 0 when the Recording ended on the way.
int trellDescribeDevice(uint32_t device, Recording *recording);

// ---- Questions of a state copy ----
// For a writer that is not a Recording's the answer is always yes.

// The Recording covers the window: its owner's membership has no filter or
// one related to it; an ownerless (root) window is covered when its
// MetaScreen is recorded.
int trellWriterCoversWindow(const ProxyWindow *window, const RequestWriter *writer);
// With a client: a membership of the client in the Recording has no filter,
// or one on the MetaScreen (any when screen is NULL); without: the
// Recording records the MetaScreen.
int trellWriterCoversClientScreen(const ProxyClient *client, const MetaScreen *screen,
                                  const RequestWriter *writer);
