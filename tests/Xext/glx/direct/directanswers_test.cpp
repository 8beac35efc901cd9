// Xext/glx/direct/directanswers_test.cpp - a GL single that the GL thread
// runs for a client is answered in the client's order: behind what a display
// still owes it, and before the answers to its later requests, which wait in
// its input until the single ran.
#include "Xext/glx/tagbed.h"

#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/singlesstub.h"

#include <chrono>

namespace {

constexpr uint32_t glPackAlignment = 0x0D05; // the stub library answers 4
constexpr uint8_t getIntegerv = 117, getInputFocus = 43;

class DirectAnswers : public GlxTagBed {
protected:
    static constexpr uint32_t libraryTag = 0x51; // the display tag of ownTag in the bed

    void SetUp() override
    {
        GlxTagBed::SetUp();
        instance = singlesStubLibrary(libraryTag, ownTag);
        singlesStubBindContext(instance, libraryTag);
        head.dglInstance = instance;
        dGLInstallRequestHooks(major, NULL);
    }
    void TearDown() override
    {
        singlesStubHold(false);
        dGLStopThread(instance);
        dGLRemoveRequestHooks();
        head.dglInstance = nullptr;
        singlesFreeStubLibrary(instance);
        GlxTagBed::TearDown();
    }
    Bytes packAlignment() const
    {
        return request(getIntegerv).card32(ownTag).card32(glPackAlignment).done();
    }
    Bytes focus() const { return BedRequest(msb, getInputFocus, 0).done(); }
    // The loop runs until the GL thread's work ended here (a generous
    // deadline: the thread may wait long for a busy machine).
    void settle()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (dGLBusy(instance) && std::chrono::steady_clock::now() < deadline)
            bed.pump(1);
        ASSERT_FALSE(dGLBusy(instance));
    }
    // Every request the display got so far is answered in order, as a
    // display does.
    void answerDisplay()
    {
        std::vector<Bytes> got = splitRequests(bed.displayReceived(0, 0));
        uint16_t sequence = uint16_t(displaySequence() - got.size());
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, ++sequence)));
    }
    // The client's packets so far, each 32 bytes and what its length adds.
    std::vector<Bytes> packets()
    {
        Bytes all = bed.clientReceived(0);
        std::vector<Bytes> out;
        for (size_t at = 0; at + 32 <= all.size();) {
            size_t size = 32 + (all[at] == 1 ? 4 * size_t(card32(all, at + 4)) : 0);
            out.emplace_back(all.begin() + long(at),
                             all.begin() + long(std::min(at + size, all.size())));
            at += size;
        }
        return out;
    }
    DglInstance *instance = nullptr;
};
BLOCKBED_BYTE_ORDERS(DirectAnswers);

TEST_P(DirectAnswers, ASingleOnTheThreadIsAnsweredBehindWhatTheDisplayOwes)
{
    uint16_t before = clientSequence();
    Bytes both = focus();
    Bytes single = packAlignment();
    both.insert(both.end(), single.begin(), single.end());
    singlesStubHold(true);
    ASSERT_TRUE(bed.sendFromClient(0, both));
    EXPECT_TRUE(dGLBusy(instance)) << "the single went to the GL thread";
    singlesStubHold(false);
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_TRUE(packets().empty()) << "its reply waits for the display's answer before it";
    ASSERT_NO_FATAL_FAILURE(answerDisplay());
    ASSERT_NO_FATAL_FAILURE(answerDisplay()); // the round-trip markers
    std::vector<Bytes> got = packets();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(card16(got[0], 2), uint16_t(before + 1)) << "the display's answer first";
    EXPECT_EQ(card16(got[1], 2), uint16_t(before + 2));
    EXPECT_EQ(got[1][0], 1);
    EXPECT_EQ(card32(got[1], 12), 1u) << "one value";
    EXPECT_EQ(card32(got[1], 16), 4u) << "the library's answer, in the client's order";
}

TEST_P(DirectAnswers, ItsLaterRequestsWaitUntilItRan)
{
    uint16_t before = clientSequence();
    singlesStubHold(true);
    Bytes both = packAlignment();
    Bytes core = focus();
    both.insert(both.end(), core.begin(), core.end());
    ASSERT_TRUE(bed.sendFromClient(0, both));
    for (int pass = 0; pass < 20; pass++)
        bed.pump(1);
    EXPECT_TRUE(dGLBusy(instance)) << "the library still works for it";
    EXPECT_TRUE(bed.displayReceived(0, 0).empty()) << "its next request waits in its input";
    EXPECT_TRUE(packets().empty());
    singlesStubHold(false);
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_NO_FATAL_FAILURE(answerDisplay());
    ASSERT_NO_FATAL_FAILURE(answerDisplay());
    std::vector<Bytes> got = packets();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(card16(got[0], 2), uint16_t(before + 1));
    EXPECT_EQ(card32(got[0], 16), 4u) << "the single's reply first";
    EXPECT_EQ(card16(got[1], 2), uint16_t(before + 2));
}

} // namespace
