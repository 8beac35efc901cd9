// e2e/glcopysuite.h - what the GL snapshot tests share: GLXRender bodies
// built by hand, a snapshot taken by the recording tool, and the snapshot's
// GLX requests replayed by a raw client of a second program in front of a
// second Xvfb ("glxVorn on"), with context ids, tags and font ids made the
// client's own and each tag binding of the stream made by a GLXMakeCurrent.
#pragma once
#include <gtest/gtest.h>

#include "Xext/trell/recordstream.h"
#include "e2e/rawglx.h"
#include "e2e/recordingprogram.h"
#include "support/trelltool.h"
#include "support/wirebytes.h"

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace glcopysuite {

typedef std::vector<uint8_t> Bytes;

constexpr uint32_t drawingAndState = 0x4 | 0x10;
constexpr uint32_t flagFullSnapshot = 0x60;
constexpr uint32_t flagAsynchronous = 0x40000000;
constexpr uint8_t metaGlxTag = 14;

enum : uint8_t {
    minorRender = 1,
    minorRenderLarge = 2,
    minorCreateContext = 3,
    minorDestroyContext = 4,
    minorMakeCurrent = 5,
    minorUseXFont = 12,
    minorVendorPrivate = 16,
    minorVendorPrivateWithReply = 17,
    firstSingle = 101,
};
enum : uint8_t { coreOpenFont = 45, coreCloseFont = 46 };
// The GL commands and single requests of more than one snapshot test.
enum : uint16_t {
    opBegin = 4,
    opEnd = 23,
    opVertex2fv = 66,
    opTexImage2D = 110,
    opClear = 127,
    opClearColor = 130,
    opBindTexture = 4117,
};
enum : uint8_t { singleFinish = 108, singleReadPixels = 111, singleGetIntegerv = 117 };

// A GLXRender body in the little-endian order of the clients here.
struct Commands {
    Bytes bytes;
    Commands &command(uint16_t opcode, const Bytes &parameters)
    {
        appendLe16(bytes, uint32_t(4 + parameters.size()));
        appendLe16(bytes, opcode);
        bytes.insert(bytes.end(), parameters.begin(), parameters.end());
        return *this;
    }
};

struct Parameters {
    Bytes bytes;
    template <typename T> Parameters &put(T value)
    {
        uint8_t raw[sizeof(T)];
        memcpy(raw, &value, sizeof(T));
        bytes.insert(bytes.end(), raw, raw + sizeof(T));
        return *this;
    }
    operator const Bytes &() const { return bytes; }
};

// The client's answer to a request as a line of text after what was asked:
// the reply from byte 8 on (the sequence numbers of two programs differ).
inline std::string answerLine(GlRenderClient &client, const std::string &what, const Bytes &request)
{
    Bytes reply = client.ask(request);
    std::string text = what + ":";
    if (reply.size() < 32 || reply[0] != 1)
        text += " no reply";
    for (size_t i = 8; i < reply.size(); i++)
        text += " " + std::to_string(reply[i]);
    return text;
}

// GL single requests that have no reply; every other single is answered.
inline bool singleHasReply(uint8_t minor)
{
    static const std::set<uint8_t> silent = {101, 102, 103, 105, 106, 109, 110, 142, 144};
    return !silent.count(minor);
}

// The snapshot's GLX requests (and the fonts its UseXFont lists name)
// replayed by a client of another program: every context id and font id
// becomes one of the client's, every tag the one the client's
// GLXMakeCurrent of the binding got; the client's own window stands for
// every drawable. Empty, or what went wrong.
inline std::string replayGlx(const RecordStream &stream, uint8_t sourceGlx, uint8_t meta,
                             GlRenderClient &client, uint32_t *replayedTag, uint32_t contextId)
{
    std::map<uint32_t, uint32_t> ids, tags;
    uint32_t next = 0x10;
    auto own = [&](uint32_t id) {
        if (!id)
            return 0u;
        if (!ids.count(id))
            ids[id] = client.setup.base | next++;
        return ids[id];
    };
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &e : block.entries) {
            Bytes r = e.bytes;
            if (e.setupPrefix || r.size() < 4)
                continue;
            if (e.opcode == meta && e.data == metaGlxTag && r.size() >= 20) {
                Bytes reply = client.ask(client.glx(minorMakeCurrent)
                                             .u32(client.window)
                                             .u32(own(le32(&r[12])))
                                             .u32(0)
                                             .done());
                if (reply.size() != 32 || reply[0] != 1)
                    return "the binding of tag " + std::to_string(le32(&r[4])) + " was refused";
                tags[le32(&r[4])] = le32(&reply[8]);
                if (le32(&r[12]) == contextId)
                    *replayedTag = le32(&reply[8]);
                continue;
            }
            if ((e.opcode == coreOpenFont || e.opcode == coreCloseFont) && r.size() >= 8 &&
                !e.longForm) {
                putLe32(r, 4, own(le32(&r[4])));
                client.send(r);
                continue;
            }
            if (e.opcode != sourceGlx || e.longForm)
                continue;
            r[0] = client.major;
            const uint8_t minor = r[1];
            if (minor == minorCreateContext) {
                putLe32(r, 4, own(le32(&r[4])));
                putLe32(r, 16, own(le32(&r[16])));
                client.send(r);
            } else if (minor == minorDestroyContext) {
                putLe32(r, 4, own(le32(&r[4])));
                client.send(r);
            } else if (minor == minorMakeCurrent) { // a release of a binding
                putLe32(r, 12, tags[le32(&r[12])]);
                putLe32(r, 4, 0);
                putLe32(r, 8, 0);
                client.ask(r);
            } else if (minor == minorVendorPrivate || minor == minorVendorPrivateWithReply) {
                if (r.size() < 12)
                    continue;
                putLe32(r, 8, tags[le32(&r[8])]);
                if (minor == minorVendorPrivate)
                    client.send(r);
                else
                    client.ask(r);
            } else if (minor == minorRender || minor == minorRenderLarge ||
                       minor == minorUseXFont || minor >= firstSingle) {
                if (r.size() < 8)
                    continue;
                putLe32(r, 4, tags[le32(&r[4])]);
                if (minor == minorUseXFont)
                    putLe32(r, 8, own(le32(&r[8])));
                if (minor >= firstSingle && singleHasReply(minor))
                    client.ask(r);
                else
                    client.send(r);
            }
            // client info, pbuffers, pixmaps: not needed here
        }
    return "";
}

// A program whose Head renders GL itself ("glxVorn on") or forwards GL to
// an Xvfb with indirect GLX, recorded by the tool; and a second program with
// its own Xvfb that a snapshot is replayed into.
struct GlCopySuite : RecordingProgram {
    void startOriginal(bool direct)
    {
        XvfbOptions options;
        std::vector<std::string> configuration;
        if (direct)
            configuration = {"glxVorn", "on"};
        else
            options.extraArgs = {"+iglx"}; // indirect GLX on the display
        startRecording(options, configuration);
    }
    void TearDown() override
    {
        replaySession.reset();
        replayRun.reset();
        replayXvfb.reset();
        RecordingProgram::TearDown();
    }
    // A full snapshot of the drawing and state of every client, the stream
    // read once it is taken.
    RecordStream takeSnapshot(bool asynchronous)
    {
        std::unique_ptr<TrellTool> tool = connectTool();
        TrellStart start;
        start.flags = flagFullSnapshot | (asynchronous ? flagAsynchronous : 0);
        start.selections = {{3, 0, drawingAndState}};
        EXPECT_EQ(startAndWait(*tool, start), 1u) << run->log();
        TrellCounters counters{};
        EXPECT_TRUE(ProxyRun::waitUntil(60000, [&] {
            return tool->query(&counters) && counters.snapshots == 1;
        })) << run->log();
        meta = tool->major();
        return stopAndRead(*tool);
    }
    // The second program, with its own Xvfb; a session connection keeps it
    // from resetting between clients.
    void startReplayProgram()
    {
        replayXvfb = std::make_unique<Xvfb>();
        ASSERT_TRUE(replayXvfb->ok()) << replayXvfb->error();
        replayRun =
            std::make_unique<ProxyRun>(replayXvfb->display(),
                                       std::vector<std::string>{"screen", "s0", "display",
                                                                replayXvfb->display() + ".0",
                                                                "glxVorn", "on"},
                                       std::vector<std::string>{});
        ASSERT_TRUE(replayRun->waitFor("dpi")) << replayRun->log();
        replayProxy = ":" + std::to_string(replayRun->number());
        replaySession = std::make_unique<RawClient>();
        ASSERT_TRUE(replaySession->connect(replayProxy));
        ASSERT_EQ(replaySession->setup(), 1) << replaySession->reason << replayRun->log();
    }
    // startReplayProgram, then the stream replayed by a fresh client of it
    // whose tag for the original's context is left in replayed->tag.
    void replayInto(const RecordStream &stream, const GlRenderClient &original,
                    GlRenderClient *replayed)
    {
        ASSERT_NO_FATAL_FAILURE(startReplayProgram());
        ASSERT_TRUE(replayed->openWithWindow(replayProxy)) << replayRun->log();
        uint32_t tag = 0;
        ASSERT_EQ(replayGlx(stream, original.major, meta, *replayed, &tag, original.setup.base | 1),
                  "");
        ASSERT_NE(tag, 0u) << "the stream binds the original's context";
        replayed->tag = tag;
    }
    uint8_t meta = 0; // the tool's major: its meta entries in the stream
    std::unique_ptr<Xvfb> replayXvfb;
    std::unique_ptr<ProxyRun> replayRun;
    std::unique_ptr<RawClient> replaySession;
    std::string replayProxy;
};

} // namespace glcopysuite
