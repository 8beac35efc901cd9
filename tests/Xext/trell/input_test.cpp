// Xext/trell/input_test.cpp - the input taps: key state that writes each
// press and release once, button changes against the last mask, the
// pointer's position and cursor only where its screen is recorded, the
// core devices that are never described, and a Recording's pointer poll.
#include "Xext/trell/streambed.h"

#include "Proxy/screens/realdisplay.h"
#include "Proxy/screens/xpointer.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/trell/describe.h"
#include "Xext/trell/input.h"
#include "xhelpers/divede.h"

#include <sstream>

namespace {

// The listing's entries, blocks and times left out.
std::vector<std::string> entryLines(const RecordStream &stream)
{
    ListingOptions options;
    options.blocks = false;
    options.times = false;
    std::istringstream listing(recordStreamListing(stream, bedTrellMajor, options));
    std::vector<std::string> lines;
    for (std::string line; std::getline(listing, line);)
        if (line.compare(0, 5, "text ") != 0 && line.compare(0, 6, "status") != 0)
            lines.push_back(line);
    return lines;
}

// The pointer on a Head of MetaScreen 0.
struct PointerBed : StreamBed {
    MetaScreen screen{};
    Head head{};
    Head *savedHead;
    PointerBed() : StreamBed(false)
    {
        head.metaScreen = &screen;
        savedHead = proxyState->pointerHead;
        proxyState->pointerHead = &head;
    }
    ~PointerBed() { proxyState->pointerHead = savedHead; }
};

TEST(TrellInput, AKeyIsWrittenAtItsPressAndItsReleaseOnly)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, startTrackKeys, 0);
    Recording *untracked = trellNewRecording(bed.client(9, "", 1), 0, 0);
    const struct {
        uint32_t keycode;
        uint32_t keysym;
        int pressed;
    } keys[] = {
        {38, 0x61, 0},                  // released before the Recording knew it was held
        {38, 0x61, 1},   {38, 0x61, 1}, // auto-repeat
        {50, 0xffe1, 1}, {38, 0x41, 0}, {38, 0x41, 0}, {50, 0xffe1, 0},
    };
    for (const auto &k : keys)
        trellRecordKeyState(xrcCoreKeyboard, k.keycode, k.keysym, k.pressed, 1);
    trellEndRecording(untracked, "done", stopWait);
    trellEndRecording(recording, "done", stopOrderly);
    EXPECT_EQ(entryLines(bed.decode()), (std::vector<std::string>{
                                            "key device 257 down source 1 keysym 0x61",
                                            "key device 257 down source 1 keysym 0xffe1",
                                            "key device 257 up source 1 keysym 0x41",
                                            "key device 257 up source 1 keysym 0xffe1",
                                        }));
}

TEST(TrellInput, ButtonChangesAreWrittenAgainstTheLastMask)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, startTrackButtons, 0);
    const uint32_t button1 = 0x100, button3 = 0x400, button20 = 1u << 27;
    for (uint32_t mask : {button1 | button3, button1 | button3, button3, button20, 0u})
        trellRecordPointerButtons(xrcCorePointer, mask);
    trellEndRecording(recording, "done", stopOrderly);
    EXPECT_EQ(entryLines(bed.decode()), (std::vector<std::string>{
                                            "button 1 down source 1",
                                            "button 3 down source 1",
                                            "button 1 up source 1",
                                            "button 3 up source 1",
                                            "button 20 down source 1",
                                            "button 20 up source 1",
                                        }));
}

TEST(TrellInput, ThePointerIsWrittenWhereItsScreenIsRecorded)
{
    PointerBed bed;
    Recording *recording = trellNewRecording(bed.tool, startPointer | startCursors, 0);
    CursorImage arrow{};
    arrow.width = 10;
    arrow.height = 3;
    arrow.bitsPerPixel = 1;
    arrow.hotX = 1;
    arrow.hotY = 2;
    uint8_t bits[6] = {1, 2, 3, 4, 5, 6};
    arrow.image = bits;
    arrow.mask = bits;
    CursorImage frames[2] = {arrow, arrow};
    frames[0].bitsPerPixel = frames[1].bitsPerPixel = 32;
    frames[1].delay = 40;
    uint8_t pixels[10 * 3 * 4] = {};
    frames[0].image = frames[1].image = pixels;
    frames[0].mask = frames[1].mask = nullptr;

    // Screen 0 is not recorded yet: only the screen change is written.
    trellRecordPointerScreen(xrcCorePointer, &bed.head, nullptr);
    trellRecordPointerPosition(xrcCorePointer, 5, 6, 1, nullptr);
    trellRecordCursor(xrcCorePointer, &arrow, 1, nullptr);
    recording->recordedScreens[0] = 1;
    trellRecordPointerPosition(xrcCorePointer, 7, 8, 1, nullptr);
    trellRecordCursor(xrcCorePointer, &arrow, 1, nullptr);
    trellRecordCursor(xrcCorePointer, frames, 2, nullptr);
    trellEndRecording(recording, "done", stopOrderly);
    EXPECT_EQ(entryLines(bed.decode()), (std::vector<std::string>{
                                            "pointer screen 0",
                                            "pointer position 7,8",
                                            "core cursor 10x3 hot 1,2 masked",
                                            "cursor list 2 10x3/0x0/0 10x3/0x0/40",
                                        }));
}

TEST(TrellInput, TheCoreDevicesAreNeverDescribed)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    EXPECT_EQ(trellWriteKey(recording, xrcCoreKeyboard, 0x62, 1, 0), 1);
    EXPECT_EQ(trellWriteButton(recording, xrcCorePointer, 2, 1, 0), 1);
    // Without a display the library knows no device: it counts as
    // described, and no entry says otherwise.
    EXPECT_EQ(trellWriteKey(recording, 3, 0x63, 1, 1), 1);
    trellEndRecording(recording, "done", stopOrderly);
    EXPECT_EQ(entryLines(bed.decode()), (std::vector<std::string>{
                                            "key device 257 down source 0 keysym 0x62",
                                            "button 2 down source 0",
                                            "key device 3 down source 1 keysym 0x63",
                                        }));
}

TEST(TrellInput, ARecordingPollsThePointerOnceFromItsSelectionToItsEnd)
{
    StreamBed bed(false);
    uint32_t before = proxyState->pointerPollCount;
    Recording *recording = trellNewRecording(bed.tool, startTrackButtons, 0);
    trellSelectDevice(recording, xrcCorePointer);
    EXPECT_EQ(proxyState->pointerPollCount, before) << "no interval, no poll";
    recording->pointerPollInterval = 10;
    trellSelectDevice(recording, xrcCorePointer);
    trellSelectDevice(recording, xrcCorePointer);
    EXPECT_EQ(proxyState->pointerPollCount, before + 1);
    // A grab's poll added since stays when the Recording ends.
    ASSERT_EQ(xproxyAddPointerPoll(60), 1);
    trellEndRecording(recording, "done", stopOrderly);
    ASSERT_EQ(proxyState->pointerPollCount, before + 1);
    EXPECT_EQ(proxyState->pointerPollIntervals[before], 60u);
    xproxyRemovePointerPoll(60);
}

} // namespace
