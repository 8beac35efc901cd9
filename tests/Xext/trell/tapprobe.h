// Xext/trell/tapprobe.h - how a test of a request handler sees what the
// recorder was handed: a Recording that takes every class of the client,
// into an OutBuffer no one reads, whose entries are counted. The client's
// per-class flags stay the test's to set, so a tap is reached exactly when
// the handler's guard says so.
#pragma once
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/recording.h"
#include "Xext/trell/recordstream.h"
#include "Xext/trell/stream.h"
#include "runtime/memory.h"
#include "runtime/outbuffer.h"

struct TapProbe {
    ProxyClient *tool = nullptr;
    ProxyClient *client = nullptr;
    Recording *recording = nullptr;

    static int noPending(void *) { return 1; }
    void attach(ProxyClient *recorded)
    {
        detach();
        client = recorded;
        tool = (ProxyClient *)memCalloc(1, sizeof(ProxyClient));
        outbInit(&tool->output, -1, noPending, tool);
        recording = trellNewRecording(tool, 0, 0);
        trellAddMembership(client, nullptr, ~(trellTypeGrabExempt | trellTypeExclude), recording);
        memset(client->recordTypes, 0, sizeof client->recordTypes);
    }
    // The requests, events, replies and errors recorded so far; extension
    // descriptions, client switches and block starts are bookkeeping.
    int recorded()
    {
        return count([](const StreamEntry &entry) {
            return entry.opcode != trellMajorOpcode ||
                   (entry.data != metaExtension && entry.data != metaClientSwitch &&
                    entry.data != metaTimeDelta && entry.data != metaBlockStart);
        });
    }
    // The meta entries of the sub-code recorded so far.
    int meta(uint8_t subCode)
    {
        return count([subCode](const StreamEntry &entry) {
            return entry.opcode == trellMajorOpcode && entry.data == subCode;
        });
    }
    // The entries recorded so far that the test takes.
    template <typename Takes> int count(Takes takes)
    {
        if (!recording)
            return 0;
        trellCloseBlock(recording);
        std::vector<uint8_t> bytes;
        for (OutChunk *chunk = tool->output.first; chunk; chunk = chunk->next)
            bytes.insert(bytes.end(), chunk->start, chunk->end);
        RecordStream stream;
        StreamOptions options;
        options.metaOpcode = trellMajorOpcode;
        recordStreamDecode(bytes.data(), bytes.size(), options, &stream);
        int taken = 0;
        for (const StreamBlock &block : stream.blocks)
            for (const StreamEntry &entry : block.entries)
                taken += takes(entry) ? 1 : 0;
        return taken;
    }
    void detach()
    {
        if (!recording)
            return;
        trellRemoveMemberships(client, recording);
        trellEndRecording(recording, "test", stopWait);
        trellReapRecordings();
        outbRelease(&tool->output);
        free(tool);
        tool = nullptr;
        recording = nullptr;
        client = nullptr;
    }
    ~TapProbe() { detach(); }
};
