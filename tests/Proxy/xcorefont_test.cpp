// Proxy/xcorefont_test.cpp - the font-path request against a fake display:
// which SetFontPath requests reach the display, the path the model keeps,
// the client's font-path request number, and malformed STR lists.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/clientconnection.h"
#include "Proxy/displaylink.h"
#include "Proxy/passthrough.h"
#include "Proxy/realdisplay.h"
#include "Proxy/xcore.h"
#include "Proxy/xproxy.h"
#include "runtime/strings.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::vector<std::string> Path;

// SetFontPath of the STRs, each with its length byte, padded; extra bytes
// (a forged list) go behind the STRs before the padding.
Bytes setFontPath(const Path &path, uint16_t count, const Bytes &extra = {})
{
    Bytes b = {X_SetFontPath, 0, 0, 0, (uint8_t)count, (uint8_t)(count >> 8), 0, 0};
    for (const std::string &element : path) {
        b.push_back((uint8_t)element.size());
        b.insert(b.end(), element.begin(), element.end());
    }
    b.insert(b.end(), extra.begin(), extra.end());
    while (b.size() % 4)
        b.push_back(0);
    b[2] = (uint8_t)(b.size() / 4);
    b[3] = (uint8_t)(b.size() / 4 >> 8);
    return b;
}

Path pathOf(const ArgVector &vector)
{
    return Path(vector.strings, vector.strings + vector.count);
}

void setPath(ArgVector *vector, const Path &path)
{
    std::vector<char *> texts;
    for (const std::string &element : path)
        texts.push_back(const_cast<char *>(element.c_str()));
    strArgvFree(vector->count, vector->strings);
    *vector = ArgVector{};
    ASSERT_TRUE(strArgvCopy(&vector->count, &vector->strings, (int)texts.size(), texts.data()));
}

struct FontPathBed : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(bed.ok()) << bed.error();
        passUseCoreHandlers(X_OpenFont, X_FreePixmap);
        ASSERT_EQ(bed.connect(), 0) << bed.error();
        client = bed.client(0);
        ASSERT_NE(client, nullptr);
        setPath(&defaultFontPath, {"built-ins", "/usr/fonts/misc"});
        setPath(&currentFontPath, {"built-ins", "/usr/fonts/misc"});
        bed.displayReceived(0, 0);
    }
    void TearDown() override
    {
        strArgvFree(defaultFontPath.count, defaultFontPath.strings);
        strArgvFree(currentFontPath.count, currentFontPath.strings);
        defaultFontPath = currentFontPath = ArgVector{};
        currentClient = NULL;
        currentLink = NULL;
    }

    ClientBed bed{1};
    ProxyClient *client = nullptr;
};

TEST_F(FontPathBed, OnlyAPathThatChangesReachesTheDisplay)
{
    const Path defaults = {"built-ins", "/usr/fonts/misc"};
    struct Case {
        const char *name;
        Path asked;
        bool sent;
        Path after;
    } cases[] = {
        {"the current list", defaults, false, defaults},
        {"empty at the default", {}, false, defaults},
        {"a new list", {"/opt/fonts"}, true, {"/opt/fonts"}},
        {"the new list again", {"/opt/fonts"}, false, {"/opt/fonts"}},
        {"the same elements in another order", {"/usr/fonts/misc", "built-ins"}, true,
         {"/usr/fonts/misc", "built-ins"}},
        {"empty away from the default", {}, true, defaults},
    };
    uint32_t sequence = 0;
    uint16_t lastSent = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes request = setFontPath(c.asked, (uint16_t)c.asked.size());
        ASSERT_TRUE(bed.sendFromClient(0, request));
        sequence++;
        if (c.sent)
            lastSent = (uint16_t)sequence;
        EXPECT_EQ(bed.displayReceived(0, 0), c.sent ? request : Bytes());
        EXPECT_EQ(pathOf(currentFontPath), c.after);
        EXPECT_EQ(client->fontPathSequence, lastSent) << "the request number of the last one sent";
        EXPECT_TRUE(bed.clientReceived(0).empty());
    }
}

TEST_F(FontPathBed, AListThatDoesNotFillTheRequestIsBadLength)
{
    struct Case {
        const char *name;
        Path strs;
        uint16_t count;
        Bytes extra;
    } cases[] = {
        {"a STR running past the end", {"/a"}, 2, {40, 'x'}},
        {"fewer STRs than counted", {"/abcdef"}, 2, {}},
        {"a word left over behind the list", {"/opt"}, 1, {0, 0, 0, 0}},
        {"bytes behind an empty list", {}, 0, {3, 'a', 'b', 'c'}},
    };
    uint32_t sequence = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes request = setFontPath(c.strs, c.count, c.extra);
        ASSERT_TRUE(bed.sendFromClient(0, request));
        sequence++;
        Bytes toDisplay = bed.displayReceived(0, 0);
        ASSERT_EQ(toDisplay.size(), 4u) << "nothing but the round-trip marker";
        EXPECT_EQ(toDisplay[0], X_GetInputFocus);
        uint16_t marker = (uint16_t)client->links[0]->requestsSent;
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, marker)));
        Bytes error = bed.clientReceived(0);
        ASSERT_EQ(error.size(), 32u);
        EXPECT_EQ(error[0], 0);
        EXPECT_EQ(error[1], BadLength);
        EXPECT_EQ((uint32_t)(error[2] | error[3] << 8), sequence);
        EXPECT_EQ((size_t)(error[4] | error[5] << 8), request.size());
        EXPECT_EQ(error[10], X_SetFontPath);
        EXPECT_EQ(pathOf(currentFontPath), Path({"built-ins", "/usr/fonts/misc"}));
        EXPECT_EQ(client->fontPathSequence, 0);
    }
}

} // namespace
