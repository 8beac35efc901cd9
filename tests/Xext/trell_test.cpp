// Xext/trell_test.cpp - the request and packet taps: each class reaches the
// Recordings whose membership of the client takes it, drawing only where
// the filter takes the request's target, events, replies and errors with the
// opcodes of their requests, an error of an extension after its description.
#include "Xext/trell/streambed.h"

#include "Proxy/resource.h"
#include "Proxy/wire.h"
#include "Proxy/window.h"

namespace {

std::vector<uint8_t> packet(uint8_t first, uint8_t second, uint32_t length)
{
    std::vector<uint8_t> bytes(length, 0x11);
    bytes[0] = first;
    bytes[1] = second;
    if (first >= 2)
        wirePut16(&bytes[2], length / 4);
    return bytes;
}

// Every tap once, with the client's target a child of the filter window.
void callEveryTap(ProxyClient *client, ProxyWindow *target)
{
    currentClient = client;
    client->lookupKind = resKindWindow;
    client->lookupObject = target;
    trellRecordRequest(packet(8, 0, 8).data(), 8);             // MapWindow
    trellRecordQueryRequest(packet(14, 0, 8).data(), 8);       // GetGeometry
    trellRecordDrawableRequest(packet(66, 0, 12).data(), 12);  // PolyRectangle
    trellRecordGraphicsRequest(packet(46, 0, 8).data(), 8);    // CloseFont
    trellRecordInputControlRequest(packet(41, 0, 24).data(), 24); // WarpPointer
    trellRecordBellRequest(packet(104, 50, 4).data(), 4);
    trellRecordEvent(packet(12, 0, 32).data());                // Expose
    trellRecordKeyEvent(packet(2, 38, 32).data());
    trellRecordButtonEvent(packet(4, 1, 32).data());
    std::vector<uint8_t> reply = packet(1, 0, 32);
    trellRecordReply(reply.data(), 32, 14, 0, client);
    const uint8_t failed[2] = {bedSyncMajor, 3};
    trellRecordError(client, packet(0, 9, 32).data(), failed);
    currentClient = nullptr;
}

TEST(TrellTaps, EachClassReachesTheRecordingsThatTakeIt)
{
    struct Case {
        const char *name;
        uint32_t types;
        bool filtered;     // the filter is the target's parent, else a sibling of it
        const char *entries;
    } cases[] = {
        {"state", trellTypeState, true,
         "  client switch 3 request 1 \"xlogo\"\n  request 8 data 0 bytes 8\n"},
        {"queries", trellTypeQueries, true, "  request 14 data 0 bytes 8\n"},
        {"drawing on a covered window", trellTypeDrawing, true,
         "  request 66 data 0 bytes 12\n  request 46 data 0 bytes 8\n"},
        {"drawing elsewhere", trellTypeDrawing, false, "  request 46 data 0 bytes 8\n"},
        {"input control", trellTypeInputControl, true, "  request 41 data 0 bytes 24\n"},
        {"bell", trellTypeBell, true, "  request 104 data 50 bytes 4\n"},
        {"events", trellTypeEvents, true, "  event 12 detail 0 client 3 during 0.0\n"},
        {"keys", trellTypeKeys, true, "  event 2 detail 38 client 3 during 0.0\n"},
        {"buttons", trellTypeButtons, true, "  event 4 detail 1 client 3 during 0.0\n"},
        {"replies", trellTypeReplies, true, "  reply client 3 to 14.0 bytes 32\n"},
        {"errors", trellTypeErrors, true,
         "  extension major 0x96 event 83 error 134 version 0x31 \"SYNC\"\n"
         "  error 9 client 3 to 150.3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StreamBed bed(false);
        Recording *recording = trellNewRecording(bed.tool, 0, 0);
        ProxyClient *client = bed.client(3, "xlogo", 1);
        ProxyWindow root{}, parent{}, child{}, sibling{};
        parent.parent = &root;
        child.parent = &parent;
        sibling.parent = &root;
        ASSERT_TRUE(trellAddMembership(client, c.filtered ? &parent : &sibling,
                                       c.types, recording));
        callEveryTap(client, &child);
        trellEndRecording(recording, "done", stopOrderly);
        RecordStream stream = bed.decode();
        std::string listing = recordStreamListing(stream, bedTrellMajor);
        EXPECT_EQ(listing, std::string("block R kind 3 snapshot 0\n") + c.entries +
                               "  text 10 \"done\"\n" +
                               listing.substr(listing.find("status")));
    }
}

} // namespace
