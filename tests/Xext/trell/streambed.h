// Xext/trell/streambed.h - a recording tool's end of a Recording: the
// recording client's OutBuffer writes into a socket pair whose other end a
// thread drains, as a tool would read; the loop clock is the bed's, so time
// deltas are exact; the registry holds the extensions the stream describes.
#pragma once
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/extregistry.h"
#include "Proxy/xcore.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/recording.h"
#include "Xext/trell/recordstream.h"
#include "Xext/trell/stream.h"
#include "runtime/fd.h"
#include "runtime/memory.h"
#include "runtime/orders.h"
#include "runtime/outbuffer.h"
#include "runtime/timeval.h"

constexpr uint8_t bedTrellMajor = 140;
constexpr uint8_t bedBigreqMajor = 133;
constexpr uint8_t bedSyncMajor = 150;
constexpr int64_t bedStartMs = 1700000000123;

struct StreamBed {
    static int64_t now;
    static int64_t clock() { return now; }
    int fds[2] = {-1, -1};
    ProxyClient *tool = nullptr;
    std::vector<ProxyClient *> clients;
    std::thread reader;
    std::vector<uint8_t> received;
    bool msb;
    uint8_t savedMajor;
    uint32_t savedIdShift;
    ExtensionRecord *savedBigreq;
    ExtensionRecord savedSlots[2];

    // With readerHeld the tool reads nothing until releaseReader(), so that
    // the socket fills as the test wants.
    std::mutex gate;
    std::condition_variable gateOpened;
    bool readerHeld;

    explicit StreamBed(bool msb, bool readerHeld = false) : msb(msb), readerHeld(readerHeld)
    {
        now = bedStartMs;
        loopSetClock(clock);
        loopInit();
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        fdSetNonBlocking(fds[0]);
        tool = client(1, "", 7);
        tool->parser.swapped = msb;
        outbInit(&tool->output, fds[0], noPending, tool);
        reader = std::thread([this] {
            {
                std::unique_lock<std::mutex> hold(gate);
                gateOpened.wait(hold, [this] { return !this->readerHeld; });
            }
            uint8_t buffer[65536];
            ssize_t n;
            while ((n = read(fds[1], buffer, sizeof buffer)) > 0)
                received.insert(received.end(), buffer, buffer + n);
        });
        savedMajor = trellMajorOpcode;
        savedIdShift = proxyState->idShift;
        savedBigreq = proxyState->extensions.bigreqRecord;
        savedSlots[0] = proxyState->extensionRecords[bedBigreqMajor];
        savedSlots[1] = proxyState->extensionRecords[bedSyncMajor];
        trellMajorOpcode = bedTrellMajor;
        proxyState->idShift = 21;
        registerExtension(bedBigreqMajor, "BIG-REQUESTS", 2 * 64 + 0, 0, 0);
        proxyState->extensions.bigreqRecord = &proxyState->extensionRecords[bedBigreqMajor];
        registerExtension(bedSyncMajor, "SYNC", 3 * 64 + 1, 83, 134);
    }
    ~StreamBed()
    {
        trellReapRecordings();
        closeTool();
        for (ProxyClient *c : clients) {
            free(c->membershipsBegin);
            free(c);
        }
        // What the process's other tests find stays as it was.
        proxyState->extensions.bigreqRecord = savedBigreq;
        proxyState->extensionRecords[bedBigreqMajor] = savedSlots[0];
        proxyState->extensionRecords[bedSyncMajor] = savedSlots[1];
        proxyState->idShift = savedIdShift;
        trellMajorOpcode = savedMajor;
        loopSetClock(nullptr);
        loopFreeAll();
    }
    void releaseReader()
    {
        std::lock_guard<std::mutex> hold(gate);
        readerHeld = false;
        gateOpened.notify_all();
    }
    static int noPending(void *) { return 1; }
    // Lets the reader take everything queued (blocks closed, encoded ones
    // waited for), so that the status message at the end is never held up by
    // a reader slowed down by a loaded machine.
    void drain()
    {
        int64_t deadline = timeNowMs() + 60000;
        Recording *recording = tool->runningRecording;
        trellFlushAllPending();
        while (recording && trellPendingOutput(recording) && timeNowMs() < deadline) {
            fdWaitWritable(fds[0], 100);
            trellFlushAllPending();
            if (trellPendingOutput(recording))
                timeSleepMs(1);
        }
    }
    // With TRELL_STREAM_SEEDS=<directory> every stream decoded is kept there
    // as a seed of the record stream fuzzer (its options byte first), small
    // ones whole.
    void keepSeed(const StreamOptions &options) const
    {
        const char *directory = getenv("TRELL_STREAM_SEEDS");
        if (!directory || received.size() > 65536)
            return;
        static int serial;
        std::string path = std::string(directory) + "/stream-" + std::to_string(serial++);
        FILE *file = fopen(path.c_str(), "wb");
        if (!file)
            return;
        uint8_t flags = (options.msb ? 1 : 0) | (options.encoded ? 2 : 0);
        fwrite(&flags, 1, 1, file);
        fwrite(received.data(), 1, received.size(), file);
        fclose(file);
    }
    void registerExtension(uint8_t major, const char *name, uint16_t version, uint8_t event,
                           uint8_t error)
    {
        ExtensionRecord &slot = proxyState->extensionRecords[major];
        slot = ExtensionRecord{};
        slot.name = name;
        slot.nameLength = (uint8_t)strlen(name);
        slot.major = major;
        slot.version = version;
        slot.firstEvent = event;
        slot.firstError = error;
    }
    // A client record of the bed's own (not in clientList).
    ProxyClient *client(uint32_t index, const char *wmClass, uint32_t requests)
    {
        ProxyClient *c = (ProxyClient *)memCalloc(1, sizeof(ProxyClient));
        c->index = index;
        c->active = 1;
        c->requestCount = requests;
        strncpy(c->wmClass, wmClass, sizeof c->wmClass - 1);
        clients.push_back(c);
        return c;
    }
    // Everything the tool got, once its connection is closed.
    void closeTool()
    {
        if (fds[0] < 0)
            return;
        releaseReader();
        outbFlushWait(&tool->output, 10000);
        outbRelease(&tool->output);
        close(fds[0]);
        fds[0] = -1;
        reader.join();
        close(fds[1]);
    }
    RecordStream decode(bool encoded = false, std::string *fault = nullptr)
    {
        closeTool();
        RecordStream stream;
        StreamOptions options;
        options.msb = msb;
        options.metaOpcode = bedTrellMajor;
        options.encoded = encoded;
        std::string error = recordStreamDecode(received.data(), received.size(), options, &stream);
        keepSeed(options);
        if (fault)
            *fault = error;
        else
            EXPECT_EQ(error, "");
        return stream;
    }
};

inline int64_t StreamBed::now;
