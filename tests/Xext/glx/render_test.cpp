// Xext/glx/render_test.cpp - render command buffers, and GLXRender and
// GLXRenderLarge from clients of both byte orders: the display's tag in what
// goes on, large commands joined and cut anew, pieces out of turn refused,
// an unfinished command dropped, and no piece written past its room or its
// command.
#include "Xext/glx/tagbed.h"

#include "Xext/glx/indirect/glxindirect.h"

#include <X11/Xmd.h>
#include <GL/glxproto.h>

namespace {

constexpr uint32_t pieceMax = glxiLargePieceMax;

// A large glTexImage2D command (fixed head 60 bytes) in the proxy's order.
Bytes texImage(uint32_t length)
{
    Bytes command(length);
    for (uint32_t i = 0; i < length; i++)
        command[i] = (uint8_t)(i * 7 + 3);
    wirePut32(&command[0], length);
    wirePut32(&command[4], 110);
    return command;
}

class GlxRender : public GlxTagBed {
protected:
    // One GLXRenderLarge piece as the client sends it: data in the client's
    // order, padded; dataLength given apart so a test can lie with it.
    Bytes piece(uint32_t tag, uint32_t number, uint32_t total, const Bytes &data,
                uint32_t dataLength)
    {
        Bytes out = request(2).card32(tag).card16(number).card16(total).card32(dataLength).done();
        out.insert(out.end(), data.begin(), data.end());
        out.resize(16 + wirePad4(data.size()), 0);
        wirePut16(&out.at(2), (uint32_t)(out.size() / 4), msb);
        return out;
    }
    Bytes piece(uint32_t tag, uint32_t number, uint32_t total, const Bytes &data)
    {
        return piece(tag, number, total, data, (uint32_t)data.size());
    }
    // The command as the client holds it.
    Bytes clientCommand(uint32_t length)
    {
        Bytes command = texImage(length);
        if (msb)
            glxiSwapLargeRenderCommands(command.data(), length, 0);
        return command;
    }
    // Sends the command cut at the given sizes (the rest in the last piece).
    void sendCut(uint32_t tag, const Bytes &command, std::vector<uint32_t> cuts)
    {
        uint32_t total = (uint32_t)cuts.size() + 1;
        uint32_t at = 0;
        for (uint32_t number = 1; number <= total; number++) {
            uint32_t size = number < total ? cuts[number - 1] : (uint32_t)command.size() - at;
            Bytes data(command.begin() + at, command.begin() + at + size);
            ASSERT_TRUE(bed.sendFromClient(0, piece(tag, number, total, data)));
            at += size;
        }
    }
    // The large command the display got, joined; checks every piece's head.
    Bytes joinedAtDisplay(uint32_t displayTag, uint32_t firstSize)
    {
        Bytes joined;
        std::vector<Bytes> requests = displayRequests();
        for (size_t i = 0; i < requests.size(); i++) {
            const Bytes &r = requests[i];
            EXPECT_EQ(r[0], major);
            EXPECT_EQ(r[1], 2);
            EXPECT_EQ(wireGet32(&r[4]), displayTag);
            EXPECT_EQ(wireGet16(&r[8]), i + 1);
            EXPECT_EQ(wireGet16(&r[10]), requests.size());
            uint32_t size = wireGet32(&r[12]);
            if (i == 0) {
                EXPECT_EQ(size, firstSize) << "the first piece is the command's head";
            }
            EXPECT_LE(size, pieceMax);
            joined.insert(joined.end(), r.begin() + 16, r.begin() + 16 + size);
        }
        return joined;
    }
};
BLOCKBED_BYTE_ORDERS(GlxRender);

TEST_P(GlxRender, RenderGoesOnUnderTheDisplaysTag)
{
    // glColor3fv: three floats, converted for a client of the other order.
    auto color = [](BedRequest r, uint32_t tag) {
        return r.card32(tag)
            .card16(16)
            .card16(8)
            .card32(0x3F800000)
            .card32(0x3F000000)
            .card32(0)
            .done();
    };
    ASSERT_TRUE(bed.sendFromClient(0, color(request(1), ownTag)));
    EXPECT_EQ(bed.displayReceived(0, 0), color(forwarded(1), 0x51));
    EXPECT_EQ(client->lookupScreen, &screen);
    ASSERT_TRUE(bed.sendFromClient(0, request(1).card32(ownTag).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), forwarded(1).card32(0x51).done()) << "an empty body";

    for (uint32_t tag : {0u, otherTag, 4u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(tag);
        ASSERT_TRUE(bed.sendFromClient(0, color(request(1), tag)));
        expectRefused(firstError + GLXBadContextTag, tag, 1);
        EXPECT_EQ(client->lookupScreen, nullptr);
    }
    ASSERT_TRUE(bed.sendFromClient(0, request(1).done()));
    expectRefused(16, 4, 1);
}

// The client's pieces, cut at offsets that split values, reach the display
// as one command cut anew: its 60-byte head alone first, then the rest.
// (The bed's sockets hold a few kilobytes; cutting at the request limit is
// the sender's, tested with it.)
TEST_P(GlxRender, LargeCommandIsJoinedAndCutAnew)
{
    Bytes command = clientCommand(60 + 5000);
    sendCut(ownTag, command, {1001, 2001});
    EXPECT_EQ(joinedAtDisplay(0x51, 60), texImage((uint32_t)command.size()));
    EXPECT_EQ(tagbed::problems.size(), 0u);
    EXPECT_TRUE(bed.clientReceived(0).empty()) << "no error, no reply";
    EXPECT_EQ(client->glxLargeCommands.first, nullptr) << "nothing held once sent";

    // A one-piece command goes the same way.
    Bytes small = clientCommand(64);
    ASSERT_TRUE(bed.sendFromClient(0, piece(ownTag, 1, 1, small)));
    EXPECT_EQ(joinedAtDisplay(0x51, 60), texImage(64));
    EXPECT_TRUE(tagbed::problems.empty());
}

TEST_P(GlxRender, PiecesOutOfTurnAreRefused)
{
    Bytes command = clientCommand(60 + 400);
    Bytes head(command.begin(), command.begin() + 60);
    Bytes rest(command.begin() + 60, command.end());
    struct Step {
        uint32_t number, total;
        bool accepted;
    };
    const struct {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"piece 0", {{0, 2, false}}},
        {"above the total", {{3, 2, false}}},
        {"a total of 0", {{1, 0, false}}},
        {"a second piece first", {{2, 2, false}}},
        {"a piece skipped", {{1, 3, true}, {3, 3, false}, {2, 3, false}}},
        {"a piece twice", {{1, 3, true}, {2, 3, true}, {2, 3, false}, {3, 3, false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const Step &s : c.steps) {
            ASSERT_TRUE(bed.sendFromClient(0, piece(ownTag, s.number, s.total,
                                                    s.number == 1 ? head : rest)));
            if (s.accepted) {
                EXPECT_TRUE(bed.displayReceived(0, 0).empty());
                continue;
            }
            expectRefused(firstError + 7, 0, 2);
        }
        EXPECT_EQ(glxCommandPendingLength(&client->glxLargeCommands, ownTag), 0u)
            << "a command out of turn is dropped";
    }
    // A tag the client does not hold, before any piece is kept.
    ASSERT_TRUE(bed.sendFromClient(0, piece(otherTag, 1, 2, head)));
    expectRefused(firstError + GLXBadContextTag, otherTag, 2);
    EXPECT_EQ(client->glxLargeCommands.first, nullptr);
}

// The data length is the client's word: beyond the request it is BadLength,
// and pieces past what the command's header claims are refused, not kept.
TEST_P(GlxRender, NoPieceIsReadOrKeptPastItsBounds)
{
    Bytes command = clientCommand(60 + 400);
    Bytes head(command.begin(), command.begin() + 60);
    Bytes rest(command.begin() + 60, command.end());
    Bytes request = piece(ownTag, 1, 2, head, 64 + 1);
    ASSERT_TRUE(bed.sendFromClient(0, request));
    expectRefused(16, (uint32_t)request.size(), 2);

    ASSERT_TRUE(bed.sendFromClient(0, piece(ownTag, 1, 3, head)));
    ASSERT_TRUE(bed.sendFromClient(0, piece(ownTag, 2, 3, rest)));
    Bytes more(8, 0xAB);
    request = piece(ownTag, 3, 3, more);
    ASSERT_TRUE(bed.sendFromClient(0, request));
    expectRefused(16, (uint32_t)request.size(), 2);
    EXPECT_EQ(client->glxLargeCommands.first, nullptr) << "the overlong command is dropped";
}

TEST_P(GlxRender, UnfinishedCommandIsDroppedWhenTheNextStarts)
{
    Bytes first = clientCommand(60 + 400);
    ASSERT_TRUE(
        bed.sendFromClient(0, piece(ownTag, 1, 2, Bytes(first.begin(), first.begin() + 60))));
    EXPECT_GT(glxCommandPendingLength(&client->glxLargeCommands, ownTag), 0u);
    Bytes second = clientCommand(80);
    ASSERT_TRUE(bed.sendFromClient(0, piece(bareTag, 1, 1, second)));
    EXPECT_EQ(joinedAtDisplay(0x53, 60), texImage(80)) << "only the new command";
    ASSERT_EQ(tagbed::problems.size(), 1u);
    EXPECT_EQ(tagbed::problems[0], "UNE");
    EXPECT_EQ(client->glxLargeCommands.first, nullptr);
}

// ---- Command buffers ----

struct ChunkView {
    int32_t kind;
    uint32_t used;
};

std::vector<ChunkView> chunks(const GlxCommandBuffer &buffer)
{
    std::vector<ChunkView> out;
    const GlxCommandChunk *last = nullptr;
    for (const GlxCommandChunk *chunk = buffer.first; chunk; chunk = chunk->next) {
        out.push_back({chunk->kind, chunk->used});
        last = chunk;
    }
    if (buffer.first) {
        EXPECT_EQ(buffer.first->prev, last) << "the first chunk's back link is the last";
    }
    return out;
}

TEST(GlxCommandBuffer, ShortCommandsShareChunksAndLargeOnesStandAlone)
{
    GlxCommandBuffer buffer{};
    Bytes parameters(70000, 0x11);
    glxAppendCommand(&buffer, 8, parameters.data(), 12);
    glxAppendCommand(&buffer, 8, parameters.data(), 63996);
    glxAppendCommand(&buffer, 110, parameters.data(), 63997);
    glxAppendCommand2(&buffer, 8, parameters.data(), 4, parameters.data(), 8);
    std::vector<ChunkView> got = chunks(buffer);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, -1);
    EXPECT_EQ(got[0].used, 16u + 64000u);
    EXPECT_EQ(got[1].kind, 0);
    EXPECT_EQ(got[1].used, 63997u + 8);
    EXPECT_EQ(got[2].kind, -1) << "a short command after a large one starts a new run";
    EXPECT_EQ(wireGet32(buffer.first->next->content), 63997u + 8);
    EXPECT_EQ(wireGet32(buffer.first->next->content + 4), 110u);
    EXPECT_EQ(wireGet16(buffer.first->next->next->content), 16u);

    // A run is full at 262132 bytes.
    GlxCommandBuffer runs{};
    for (int i = 0; i < 5; i++)
        glxAppendCommand(&runs, 8, parameters.data(), 63996);
    got = chunks(runs);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].used, 4u * 64000);
    EXPECT_LE(got[0].used, 262132u);
    // Exact size: every reservation of short commands is a chunk of its own.
    GlxCommandBuffer exact{nullptr, 1};
    glxAppendCommand(&exact, 8, parameters.data(), 12);
    glxAppendCommand(&exact, 8, parameters.data(), 12);
    EXPECT_EQ(chunks(exact).size(), 2u);
    for (GlxCommandBuffer *b : {&buffer, &runs, &exact})
        glxFreeCommandBuffer(b);
}

// A large command waiting for pieces stays in one block: a piece longer
// than it reserved grows the chunk, whose bytes and links survive the move.
TEST(GlxCommandBuffer, WaitingCommandGrowsForALongPiece)
{
    GlxCommandBuffer buffer{};
    Bytes parameters(16, 0x22);
    glxAppendCommand(&buffer, 8, parameters.data(), 16);
    uint8_t *at = glxCommandReserve(&buffer, 7, 2, 60);
    ASSERT_NE(at, nullptr);
    memset(at, 0x5A, 60);
    glxAppendCommand(&buffer, 8, parameters.data(), 16);
    const uint32_t longPiece = 3 * pieceMax;
    at = glxCommandReserve(&buffer, 7, 1, longPiece);
    ASSERT_NE(at, nullptr);
    memset(at, 0x6B, longPiece);
    at = glxCommandReserve(&buffer, 7, 0, 8);
    ASSERT_NE(at, nullptr);
    memset(at, 0x7C, 8);
    std::vector<ChunkView> got = chunks(buffer);
    ASSERT_EQ(got.size(), 2u) << "the short commands share the first chunk, the key's last";
    EXPECT_EQ(got[0].used, 2u * 20);
    EXPECT_EQ(got[1].kind, 0);
    ASSERT_EQ(got[1].used, 60 + longPiece + 8);
    const uint8_t *content = buffer.first->next->content;
    EXPECT_EQ(content[59], 0x5A);
    EXPECT_EQ(content[60], 0x6B);
    EXPECT_EQ(content[60 + longPiece - 1], 0x6B);
    EXPECT_EQ(content[60 + longPiece], 0x7C);
    EXPECT_LE(got[1].used, buffer.first->next->room);
    EXPECT_EQ(glxCommandPendingLength(&buffer, 7), 0u) << "whole now";
    glxFreeCommandBuffer(&buffer);
}

} // namespace
