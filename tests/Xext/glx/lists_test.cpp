// Xext/glx/lists_test.cpp - display lists from clients of both byte orders:
// the share group's lists in order of number (font lists too), a refilled
// list kept in place, one exact-size chunk per GLXRender body and per large
// command, deleted ranges at the top of the names, the font references of
// GLXUseXFont lists, a deleted list no longer compiled, and the refusals.
#include "Xext/glx/tagbed.h"

#include <X11/Xmd.h>
#include <GL/glxproto.h>
#include <X11/Xlib.h>

#include "Xext/glx/lists.h"
#include "Xext/glx/indirect/glxindirect.h"

namespace {

constexpr uint32_t glCompile = 0x1300, glCompileAndExecute = 0x1301;
constexpr uint8_t minorUseXFont = 12, minorNewList = 101, minorEndList = 102,
                  minorDeleteLists = 103;

class GlxLists : public GlxTagBed {
protected:
    void TearDown() override
    {
        while (group.displayLists)
            glxFreeDisplayList(group.displayLists, &group);
        for (uint32_t id : fontIds)
            resRemove(id, 0);
        GlxTagBed::TearDown();
    }

    Bytes newList(uint32_t tag, uint32_t number, uint32_t mode = glCompile)
    {
        return request(minorNewList).card32(tag).card32(number).card32(mode).done();
    }
    Bytes endList(uint32_t tag) { return request(minorEndList).card32(tag).done(); }
    Bytes deleteLists(uint32_t tag, uint32_t first, uint32_t range)
    {
        return request(minorDeleteLists).card32(tag).card32(first).card32(range).done();
    }
    Bytes useXFont(uint32_t tag, uint32_t font, uint32_t first, uint32_t count, uint32_t base)
    {
        return request(minorUseXFont)
            .card32(tag)
            .card32(font)
            .card32(first)
            .card32(count)
            .card32(base)
            .done();
    }
    // GLXRender with glColor3fv commands, one per value, in the client's order.
    Bytes render(uint32_t tag, std::vector<uint32_t> reds)
    {
        BedRequest r = request(1).card32(tag);
        for (uint32_t red : reds)
            r.card16(16).card16(8).card32(red).card32(0x3F000000).card32(0);
        return r.done();
    }
    // The same body in the proxy's order.
    static Bytes body(std::vector<uint32_t> reds)
    {
        BedRequest r(false, 0, 0);
        for (uint32_t red : reds)
            r.card16(16).card16(8).card32(red).card32(0x3F000000).card32(0);
        return Bytes(r.bytes.begin() + 4, r.bytes.end());
    }
    // Sends and checks that the display got it whole under the display's tag.
    void sendForwarded(const Bytes &sent)
    {
        ASSERT_TRUE(bed.sendFromClient(0, sent));
        Bytes got = bed.displayReceived(0, 0);
        ASSERT_EQ(got.size(), sent.size()) << "minor " << int(sent[1]);
        EXPECT_EQ(wireGet32(&got[4]), 0x51u);
        EXPECT_TRUE(bed.clientReceived(0).empty()) << "no error";
    }
    void compile(uint32_t number)
    {
        sendForwarded(newList(ownTag, number));
        sendForwarded(endList(ownTag));
    }
    std::vector<uint32_t> numbers() const
    {
        std::vector<uint32_t> out;
        for (GlxDisplayList *list = group.displayLists; list; list = list->next)
            out.push_back(list->number);
        return out;
    }
    GlxDisplayList *find(uint32_t number) const
    {
        for (GlxDisplayList *list = group.displayLists; list; list = list->next)
            if (list->number == number)
                return list;
        return nullptr;
    }
    // The chunks of a list: kind and content; each chunk's room is its content.
    std::vector<std::pair<int32_t, Bytes>> chunks(const GlxDisplayList *list) const
    {
        std::vector<std::pair<int32_t, Bytes>> out;
        for (GlxCommandChunk *chunk = list->commands.first; chunk; chunk = chunk->next) {
            EXPECT_EQ(chunk->room, chunk->used) << "exact size";
            out.emplace_back(chunk->kind, Bytes(chunk->content, chunk->content + chunk->used));
        }
        return out;
    }
    // A font of the model whose glyph codes run up to the given bytes.
    uint32_t openFont(uint8_t maxByte1, uint8_t maxChar, ProxyFont **made = nullptr)
    {
        ProxyFont *font = resNewFont("fixed", 5);
        EXPECT_NE(font, nullptr);
        font->info = static_cast<XFontStruct *>(calloc(1, sizeof(XFontStruct)));
        font->info->max_byte1 = maxByte1;
        font->info->max_char_or_byte2 = maxChar;
        uint32_t id = resNewId(client);
        font->firstId = id;
        EXPECT_EQ(resAdd(id, resKindFont, font), 1);
        fontIds.push_back(id);
        if (made)
            *made = font;
        return id;
    }

    std::vector<uint32_t> fontIds;
};
BLOCKBED_BYTE_ORDERS(GlxLists);

TEST_P(GlxLists, NewListKeepsTheListsInOrderAndRefillsInPlace)
{
    const struct {
        uint32_t number;
        std::vector<uint32_t> after;
    } steps[] = {
        {3, {3}},
        {1, {1, 3}},
        {9, {1, 3, 9}},
        {4, {1, 3, 4, 9}},
        {12, {1, 3, 4, 9, 12}},
        {0, {0, 1, 3, 4, 9, 12}},
        {0xFFFFFFFF, {0, 1, 3, 4, 9, 12, 0xFFFFFFFF}},
        {4, {0, 1, 3, 4, 9, 12, 0xFFFFFFFF}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.number);
        ASSERT_TRUE(bed.sendFromClient(0, newList(ownTag, s.number, glCompileAndExecute)));
        BedRequest sent = forwarded(minorNewList).card32(0x51).card32(s.number);
        EXPECT_EQ(bed.displayReceived(0, 0), sent.card32(glCompileAndExecute).done());
        EXPECT_EQ(numbers(), s.after);
        EXPECT_EQ(context.compilingList, find(s.number));
        ASSERT_NO_FATAL_FAILURE(sendForwarded(endList(ownTag)));
        EXPECT_EQ(context.compilingList, nullptr);
        EXPECT_EQ(find(s.number)->compilers, 0u);
    }

    // Refilled: the record keeps its place and holds only the new commands.
    GlxDisplayList *five = nullptr;
    for (std::vector<uint32_t> reds : {std::vector<uint32_t>{1, 2}, {3}}) {
        sendForwarded(newList(ownTag, 5));
        if (!five)
            five = find(5);
        EXPECT_EQ(find(5), five);
        sendForwarded(render(ownTag, reds));
        sendForwarded(endList(ownTag));
        ASSERT_EQ(chunks(five).size(), 1u);
        EXPECT_EQ(chunks(five)[0].second, body(reds));
    }
    EXPECT_EQ(numbers(), (std::vector<uint32_t>{0, 1, 3, 4, 5, 9, 12, 0xFFFFFFFF}));
    EXPECT_TRUE(tagbed::problems.empty());
}

// Both list modes capture alike: a chunk per GLXRender body, none for an
// empty one, one for a large command however many pieces it came in, and
// nothing after GLXEndList; every chunk in the proxy's order.
TEST_P(GlxLists, CaptureTakesAChunkPerBodyAndPerLargeCommand)
{
    Bytes command(60 + 5000);
    for (size_t i = 0; i < command.size(); i++)
        command[i] = (uint8_t)(i * 7 + 3);
    wirePut32(&command[0], (uint32_t)command.size());
    wirePut32(&command[4], 110); // glTexImage2D
    Bytes clientCommand = command;
    if (msb)
        glxiSwapLargeRenderCommands(clientCommand.data(), (uint32_t)clientCommand.size(), 0);
    auto piece = [&](uint32_t number, size_t from, size_t to) {
        BedRequest r =
            request(2).card32(ownTag).card16(number).card16(3).card32(uint32_t(to - from));
        r.bytes.insert(r.bytes.end(), clientCommand.begin() + (long)from,
                       clientCommand.begin() + (long)to);
        r.bytes.resize(wirePad4(r.bytes.size()), 0);
        return r.done();
    };
    for (uint32_t mode : {glCompile, glCompileAndExecute}) {
        SCOPED_TRACE(mode);
        uint32_t number = mode - glCompile + 7;
        sendForwarded(newList(ownTag, number, mode));
        sendForwarded(render(ownTag, {1, 2}));
        sendForwarded(request(1).card32(ownTag).done());
        ASSERT_TRUE(bed.sendFromClient(0, piece(1, 0, 1001)));
        ASSERT_TRUE(bed.sendFromClient(0, piece(2, 1001, 3002)));
        ASSERT_TRUE(bed.sendFromClient(0, piece(3, 3002, command.size())));
        bed.displayReceived(0, 0);
        sendForwarded(render(ownTag, {3}));
        sendForwarded(endList(ownTag));
        sendForwarded(render(ownTag, {4}));
        std::vector<std::pair<int32_t, Bytes>> expected = {{-1, body({1, 2})},
                                                           {0, command},
                                                           {-1, body({3})}};
        EXPECT_EQ(chunks(find(number)), expected);
    }
    // A tag the client does not hold captures nothing into its context's lists.
    sendForwarded(newList(ownTag, 30));
    ASSERT_TRUE(bed.sendFromClient(0, render(otherTag, {5})));
    expectRefused(firstError + GLXBadContextTag, otherTag, 1);
    EXPECT_TRUE(chunks(find(30)).empty());
    EXPECT_TRUE(tagbed::problems.empty());
}

TEST_P(GlxLists, DeleteListsFreesItsRangeWithoutWrapping)
{
    const struct {
        const char *name;
        uint32_t first, range;
        std::vector<uint32_t> left;
    } cases[] = {
        {"range 0", 1, 0, {1, 2, 5, 9, 0xFFFFFFFE, 0xFFFFFFFF}},
        {"a negative range", 1, 0xFFFFFFFF, {1, 2, 5, 9, 0xFFFFFFFE, 0xFFFFFFFF}},
        {"inside", 2, 4, {1, 9, 0xFFFFFFFE, 0xFFFFFFFF}},
        {"between lists", 3, 2, {1, 2, 5, 9, 0xFFFFFFFE, 0xFFFFFFFF}},
        {"past the last name", 0xFFFFFFFE, 5, {1, 2, 5, 9}},
        {"the last name alone", 0xFFFFFFFF, 1, {1, 2, 5, 9, 0xFFFFFFFE}},
        {"the largest range", 0, 0x7FFFFFFF, {0xFFFFFFFE, 0xFFFFFFFF}},
        {"up to below the last name", 0x80000000, 0x7FFFFFFF, {1, 2, 5, 9, 0xFFFFFFFF}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t number : {1u, 2u, 5u, 9u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
            if (!find(number)) {
                ASSERT_NO_FATAL_FAILURE(compile(number));
            }
        }
        ASSERT_TRUE(bed.sendFromClient(0, deleteLists(ownTag, c.first, c.range)));
        EXPECT_EQ(bed.displayReceived(0, 0),
                  forwarded(minorDeleteLists).card32(0x51).card32(c.first).card32(c.range).done());
        EXPECT_EQ(numbers(), c.left);
    }
}

// GL lets a client delete the list it compiles and go on: the commands
// that follow are no longer captured anywhere (AddressSanitizer watches).
// A context of the group that compiles the list without a tag loses it too.
TEST_P(GlxLists, AFreedListIsNoLongerCompiled)
{
    auto *second = static_cast<GlxContext *>(calloc(1, sizeof(GlxContext)));
    second->metaScreen = &screen;
    second->shareGroup = &group;
    group.extraReferences++;
    uint32_t secondId = resNewId(client);
    ASSERT_EQ(resAdd(secondId, resKindGlxContext, second), 1);
    uint32_t font = openFont(0, 255);

    const struct {
        const char *name;
        Bytes freeing;
        bool fontList; // list 5 is made again, of the font
    } ways[] = {
        {"GLXDeleteLists", deleteLists(ownTag, 4, 3), false},
        {"GLXUseXFont", useXFont(ownTag, font, 32, 4, 3), true},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.name);
        sendForwarded(newList(ownTag, 5));
        glxCompileList(second, find(5));
        sendForwarded(render(ownTag, {1}));
        sendForwarded(w.freeing);
        EXPECT_EQ(context.compilingList, nullptr);
        EXPECT_EQ(second->compilingList, nullptr);
        sendForwarded(render(ownTag, {2}));
        sendForwarded(render(ownTag, {3}));
        sendForwarded(endList(ownTag));
        GlxDisplayList *five = find(5);
        ASSERT_EQ(five != nullptr, w.fontList);
        if (five) {
            EXPECT_NE(five->font, nullptr);
            EXPECT_EQ(five->commands.first, nullptr);
        }
    }
    resRemove(secondId, 0);
    EXPECT_EQ(group.extraReferences, 0u);
    EXPECT_TRUE(tagbed::problems.empty());
}

TEST_P(GlxLists, UseXFontListsStayInOrderAndHoldTheFont)
{
    ProxyFont *font = nullptr;
    uint32_t fontId = openFont(0, 126, &font);
    for (uint32_t number : {1, 20, 21, 30})
        compile(number);
    sendForwarded(newList(ownTag, 20));
    sendForwarded(render(ownTag, {1}));
    sendForwarded(endList(ownTag));
    int32_t references = font->references;

    ASSERT_TRUE(bed.sendFromClient(0, useXFont(ownTag, fontId, 65, 3, 20)));
    EXPECT_EQ(bed.displayReceived(0, 0), forwarded(minorUseXFont)
                                             .card32(0x51)
                                             .card32(fontId)
                                             .card32(65)
                                             .card32(3)
                                             .card32(20)
                                             .done());
    EXPECT_EQ(numbers(), (std::vector<uint32_t>{1, 20, 21, 22, 30}));
    for (uint32_t i = 0; i < 3; i++) {
        GlxDisplayList *list = find(20 + i);
        EXPECT_EQ(list->font, font);
        EXPECT_EQ(list->glyph, 65 + i);
        EXPECT_EQ(list->commands.first, nullptr);
    }
    EXPECT_EQ(font->references, references + 3);

    // A font list that GLXNewList refills lets go of the font in place; one
    // below all others goes first.
    GlxDisplayList *twentyOne = find(21);
    sendForwarded(newList(ownTag, 21));
    sendForwarded(endList(ownTag));
    EXPECT_EQ(find(21), twentyOne);
    EXPECT_EQ(twentyOne->font, nullptr);
    EXPECT_EQ(font->references, references + 2);
    sendForwarded(useXFont(ownTag, fontId, 0, 2, 0));
    EXPECT_EQ(numbers(), (std::vector<uint32_t>{0, 1, 20, 21, 22, 30}));
    EXPECT_EQ(find(1)->font, font) << "replaced by the font's list";
    sendForwarded(useXFont(ownTag, fontId, 120, 2, 31));
    EXPECT_EQ(numbers(), (std::vector<uint32_t>{0, 1, 20, 21, 22, 30, 31, 32}));

    // The lists' references go with them; the font stays with its id.
    sendForwarded(deleteLists(ownTag, 0, 100));
    EXPECT_TRUE(numbers().empty());
    EXPECT_EQ(font->references, references);
    EXPECT_EQ(resLookupFont(fontId), font);

    // A two-byte font counts its rows as the high byte.
    uint32_t wide = openFont(1, 0xFF);
    sendForwarded(useXFont(ownTag, wide, 0x1FE, 2, 40));
    EXPECT_EQ(numbers(), (std::vector<uint32_t>{40, 41}));
    EXPECT_TRUE(tagbed::problems.empty());
}

TEST_P(GlxLists, RefusalsCarryTheRequestsSequenceAndChangeNothing)
{
    uint32_t font = openFont(0, 126);
    compile(3);
    const struct {
        const char *name;
        Bytes sent;
        uint8_t code;
        uint32_t badValue;
    } cases[] = {
        {"NewList short", request(minorNewList).card32(ownTag).card32(4).done(), 16, 12},
        {"NewList long", request(minorNewList).card32(ownTag).words(3, 4).done(), 16, 20},
        {"EndList long", request(minorEndList).card32(ownTag).card32(0).done(), 16, 12},
        {"DeleteLists short", request(minorDeleteLists).card32(ownTag).card32(3).done(), 16, 12},
        {"UseXFont short", request(minorUseXFont).card32(ownTag).words(3, 0).done(), 16, 20},
        {"UseXFont long", request(minorUseXFont).card32(ownTag).words(5, 0).done(), 16, 28},
        {"NewList, no tag", newList(0, 4), uint8_t(firstError + GLXBadContextTag), 0},
        {"NewList, another's tag", newList(otherTag, 4), uint8_t(firstError + GLXBadContextTag),
         otherTag},
        {"EndList, unknown tag", endList(9), uint8_t(firstError + GLXBadContextTag), 9},
        {"DeleteLists, another's tag", deleteLists(otherTag, 3, 1),
         uint8_t(firstError + GLXBadContextTag), otherTag},
        {"UseXFont, another's tag", useXFont(otherTag, font, 0, 1, 3),
         uint8_t(firstError + GLXBadContextTag), otherTag},
        {"UseXFont, no font", useXFont(ownTag, font + 1, 0, 1, 3), 7, font + 1},
        {"UseXFont, no context", useXFont(bareTag, font, 0, 1, 3),
         uint8_t(firstError + GLXBadContext), bareTag},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.sent));
        expectRefused(c.code, c.badValue, c.sent[1]);
        EXPECT_EQ(numbers(), std::vector<uint32_t>{3});
        EXPECT_EQ(context.compilingList, nullptr);
        EXPECT_EQ(find(3)->font, nullptr);
    }
    // The same font and range within the glyphs pass.
    sendForwarded(useXFont(ownTag, font, 100, 27, 3));
    EXPECT_EQ(find(3)->glyph, 100u);
}

// Glyphs past the font's last, and numbers past the last list name, are
// the display's to make empty or not at all: the request goes on, and the
// proxy keeps records only of the lists that can hold a glyph.
TEST_P(GlxLists, UseXFontPastTheGlyphsGoesOnWithRecordsOfTheGlyphs)
{
    uint32_t font = openFont(0, 126);
    uint32_t wide = openFont(1, 0xFF);
    const struct {
        const char *name;
        uint32_t font, first, count, base;
        struct {
            uint64_t first, last; // the numbers of the records kept
            bool empty() const { return last < first; }
        } kept;
        uint32_t firstGlyph; // of the first record kept; 0 when none
    } cases[] = {
        {"past the glyphs", font, 100, 28, 3, {3, 29}, 100},
        {"a count past every glyph", font, 0, 0xFFFFFFFF, 3, {3, 129}, 0},
        {"the first past the glyphs", font, 0xFFFFFFFF, 1, 3, {1, 0}, 0},
        {"past a two-byte font", wide, 0x1FF, 2, 3, {3, 3}, 0x1FF},
        {"past the last list name", font, 0, 2, 0xFFFFFFFF, {0xFFFFFFFF, 0xFFFFFFFF}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        compile(3);
        sendForwarded(useXFont(ownTag, c.font, c.first, c.count, c.base));
        std::vector<uint32_t> expected;
        if (c.base != 3)
            expected.push_back(3); // out of the range: it stays
        for (uint64_t n = c.kept.first; n <= c.kept.last; n++)
            expected.push_back(uint32_t(n));
        EXPECT_EQ(numbers(), expected);
        GlxDisplayList *firstKept = c.kept.empty() ? nullptr : find(c.kept.first);
        EXPECT_EQ(firstKept ? firstKept->glyph : 0, c.firstGlyph);
        while (group.displayLists)
            glxFreeDisplayList(group.displayLists, &group);
    }
}

// Each list request reaches a Recording that records the client's drawing
// once; a refused one not at all.
TEST_P(GlxLists, ListRequestsAreRecordedOnce)
{
    client->recordTypes[recordDrawing] = 1;
    uint32_t font = openFont(0, 126);
    const Bytes sent[] = {newList(ownTag, 4), render(ownTag, {1}), endList(ownTag),
                          useXFont(ownTag, font, 65, 2, 7), deleteLists(ownTag, 4, 4)};
    for (const Bytes &request : sent) {
        SCOPED_TRACE(int(request[1]));
        int before = blockbed::taps();
        sendForwarded(request);
        EXPECT_EQ(blockbed::taps(), before + 1);
    }
    int before = blockbed::taps();
    ASSERT_TRUE(bed.sendFromClient(0, newList(otherTag, 4)));
    expectRefused(firstError + GLXBadContextTag, otherTag, minorNewList);
    EXPECT_EQ(blockbed::taps(), before);
}

} // namespace
