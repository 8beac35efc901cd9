// Xext/trell/tapcount.h - a Recording that takes the input and pointer
// taps (pointer, cursors, buttons, keys) on every MetaScreen, into an
// OutBuffer no one reads, and the meta sub-codes of what reached it: for
// tests of the proxy core's callers, which link no stream reader.
#pragma once
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/wire.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/recording.h"
#include "Xext/trell/stream.h"
#include "runtime/memory.h"
#include "runtime/outbuffer.h"

struct TapCount {
    ProxyClient *tool = nullptr;
    Recording *recording = nullptr;

    static int noPending(void *) { return 1; }
    TapCount()
    {
        tool = (ProxyClient *)memCalloc(1, sizeof(ProxyClient));
        outbInit(&tool->output, -1, noPending, tool);
        recording =
            trellNewRecording(tool,
                              startPointer | startCursors | startTrackButtons | startTrackKeys, 0);
        for (uint32_t &screen : recording->recordedScreens)
            screen = 1;
    }
    ~TapCount()
    {
        trellEndRecording(recording, "test", stopWait);
        trellReapRecordings();
        outbRelease(&tool->output);
        free(tool);
    }
    // The sub-codes of the meta entries so far, in order (one open block:
    // nothing flushes the OutBuffer no one reads).
    std::vector<uint8_t> subCodes()
    {
        trellCloseBlock(recording);
        std::vector<uint8_t> bytes;
        for (OutChunk *chunk = tool->output.first; chunk; chunk = chunk->next)
            bytes.insert(bytes.end(), chunk->start, chunk->end);
        std::vector<uint8_t> codes;
        size_t at = 0;
        while (at + trellBlockHeaderBytes <= bytes.size()) {
            size_t end = at + trellBlockHeaderBytes + 4 * (size_t)wireGet32(&bytes[at + 4]);
            at += trellBlockHeaderBytes + bytes[at + 31];
            for (size_t length; at + 4 <= end && (length = 4 * (size_t)wireGet16(&bytes[at + 2]));
                 at += length)
                if (bytes[at] == trellMajorOpcode)
                    codes.push_back(bytes[at + 1]);
            at = end;
        }
        return codes;
    }
};
