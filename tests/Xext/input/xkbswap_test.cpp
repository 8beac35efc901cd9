// Xext/input/xkbswap_test.cpp - the XKEYBOARD special layouts 8 to 19, 45 and 46, as golden
// bytes in both byte orders.
#include "Xext/input/xkbswap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Xext/swap_message.h"

namespace {

void replyHead(WireWriter &w)
{
    w.u8(1).u8(3).any16().any32();
}

void event(WireWriter &w, uint32_t xkbType)
{
    w.u8(0x55).u8(xkbType).any16().any32();
}

// ---- Messages shared by their own layout and GetKbdByName ----

// Every section present; the first key type keeps preserve entries.
void getMap(WireWriter &w)
{
    replyHead(w);
    w.any16().u8(8).u8(255).u16(0xFF).u8(0).u8(2).u8(2).u8(8).any16().u8(2);
    w.u8(8).u16(3).u8(2).u8(8).u8(1).u8(1).u8(8).u8(3).u8(3).u8(8).u8(1).u8(1);
    w.u8(8).u8(2).u8(2).u8(0).u16(0x5);
    w.u8(1).u8(1).any16().u8(2).u8(2).u8(1).u8(0);                  // key type 1
    w.u8(1).u8(1).u8(1).u8(1).any16().any16().u8(1).u8(2).u8(0).u8(1).any16().any16();
    w.u8(1).u8(1).any16().u8(2).u8(1).any16();                       // its preserve
    w.u8(0).u8(0).any16().u8(1).u8(0).u8(0).u8(0);                  // key type 2
    w.fill(4).u8(1).u8(2).u16(2).any32().any32();                    // key syms
    w.fill(6).u16(0);
    w.fill(4 + 24);  // actions
    w.fill(4);       // behaviors
    w.fill(4);       // virtual modifiers
    w.fill(8);       // explicit
    w.fill(4);       // modifier map
    w.u8(8).u8(0).any16().u8(9).u8(0).any16();                       // virtual modifier map
}

void getNames(WireWriter &w)
{
    replyHead(w);
    w.u32(0x3FFF).u8(8).u8(255).u8(2).u8(0x5).u16(0x3).u8(8).u8(2).u32(0x1).u8(1).u8(1);
    w.any16().any32();
    for (int k = 0; k < 6 + 2; k++)  // component atoms, type names
        w.any32();
    w.u8(1).u8(2).u8(0).u8(0).any32().any32().any32();  // level counts and names
    w.any32();                                          // indicators
    w.any32().any32();                                  // virtual modifiers
    w.any32().any32();                                  // groups
    w.text("AE01AE02").text("LatAAE01");                // key names, aliases
    w.any32();                                          // radio groups
}

// Two interpretations, then the modifiers of the two groups present: 4
// bytes each, not one more interpretation.
void compatMap(WireWriter &w)
{
    replyHead(w);
    w.u8(0x3).u8(0).any16().u16(2).any16().any32().any32().any32().any32();
    w.any32().fill(12).any32().fill(12);
    w.u8(1).u8(4).any16().u8(2).u8(8).any16();
}

void geometryBody(WireWriter &w)
{
    w.counted("fixed").counted("name").counted("value").counted("red");
    w.any32().u8(1).u8(0).u8(0).u8(0);   // shape
    w.u8(2).u8(3).fill(2).any16().any16().any16().any16();
    w.any32().any16().any16().any16().any16().any16().u8(1).u8(1).u8(1).u8(1).fill(2);
    w.any16().any16().u8(1).u8(0).fill(2).text("AE01").any16().u8(0).u8(0);  // row
    w.any32().u8(4).u8(1).any16().any16().any16().fill(8);                   // indicator
    w.any32().u8(1).fill(3).u8(0).u8(1).fill(2).text("AE01AE02");            // overlay
    w.any32().u8(1).u8(1).any16().any16().any16().fill(8);                   // shape doodad
    w.any32().u8(3).u8(1).any16().any16().any16().any16().any16().fill(4);   // text doodad
    w.counted("hello").counted("font");
    w.any32().u8(5).u8(1).any16().any16().any16().fill(8).counted("logo");
    w.text("LatAAE01");
}

void getGeometry(WireWriter &w)
{
    replyHead(w);
    w.any32().u8(1).u8(0).any16().any16();
    w.u16(1).u16(1).u16(1).u16(1).u16(3).u16(1).u8(0).u8(1);
    geometryBody(w);
}

void ledFeedback(WireWriter &w)
{
    w.any16().any16().u32(0x3).u32(0x1).any32().any32();
    w.any32().any32().fill(6).any16().any32();
}

const SpecialCase xkbCases[] = {
    {"NewKeyboardNotify", "", 8, [](WireWriter &w) {
         event(w, 0);
         w.fill(8).any16().fill(14);
     }},
    {"MapNotify", "", 8, [](WireWriter &w) {
         event(w, 1);
         w.u8(3).u8(0).any16().fill(16).any16().fill(2);
     }},
    {"StateNotify", "", 8, [](WireWriter &w) {
         event(w, 2);
         w.fill(6).any16().any16().fill(6).any16().any16().fill(4);
     }},
    {"ControlsNotify", "", 8, [](WireWriter &w) {
         event(w, 3);
         w.u8(3).u8(2).any16().any32().any32().any32().fill(8);
     }},
    {"IndicatorStateNotify", "", 8, [](WireWriter &w) {
         event(w, 4);
         w.u8(3).u8(0).any16().any32().any32().fill(12);
     }},
    {"NamesNotify", "", 8, [](WireWriter &w) {
         event(w, 6);
         w.u8(3).u8(0).any16().fill(8).any16().u8(8).u8(2).any32().fill(4);
     }},
    {"CompatMapNotify", "", 8, [](WireWriter &w) {
         event(w, 7);
         w.u8(3).u8(1).any16().any16().any16().fill(16);
     }},
    {"BellNotify", "", 8, [](WireWriter &w) {
         event(w, 8);
         w.fill(4).any16().any16().any32().any32().fill(8);
     }},
    {"ActionMessage", "", 8, [](WireWriter &w) {
         event(w, 9);
         w.fill(24);
     }},
    {"AccessXNotify", "", 8, [](WireWriter &w) {
         event(w, 10);
         w.u8(3).u8(9).any16().any16().any16().fill(16);
     }},
    {"ExtensionDeviceNotify", "", 8, [](WireWriter &w) {
         event(w, 11);
         w.u8(3).u8(0).any16().any16().any16().any32().any32().u8(1).u8(2).any16().any16();
         w.fill(2);
     }},
    {"GetMap", "", 9, getMap},
    {"SelectEvents with every detail", "", 10, [](WireWriter &w) {
         w.u8(0x88).u8(1).any16().any16().u16(0x0FFF).u16(0).u16(0).any16().any16();
         w.any16().any16().any16().any16();                       // 0x1, 0x4
         w.any32().any32().any32().any32().any32().any32();       // 0x8, 0x10, 0x20
         w.any16().any16().fill(6);                               // 0x40, 0x80 to 0x200
         w.any16().any16().any16().any16();                       // 0x400, 0x800
     }},
    {"SelectEvents left with AccessX and device details", "", 10, [](WireWriter &w) {
         w.u8(0x88).u8(1).any16().any16().u16(0x0FFF).u16(0x00F5).u16(0x030A);
         w.any16().any16();
         w.any16().any16().any16().any16();
     }},
    {"GetKbdByName with every part", "", 11, [](WireWriter &w) {
         replyHead(w);
         w.u8(8).u8(255).u8(1).u8(1).any16().u16(0xFF).fill(16);
         w.reply(getMap);
         w.reply(compatMap);
         w.reply([](WireWriter &i) {  // indicator maps
             replyHead(i);
             i.any32().any32().u8(2).u8(0).any16().any32().any32().any32();
             i.fill(6).any16().any32().fill(6).any16().any32();
         });
         w.reply(getNames);
         w.reply(getGeometry);
     }},
    // Only the sections reported: each is read where the one before ended.
    {"GetKbdByName with the compat map and the geometry", "", 11, [](WireWriter &w) {
         replyHead(w);
         w.u8(8).u8(255).u8(1).u8(0).any16().u16(0x42).fill(16);
         w.reply(compatMap);
         w.reply(getGeometry);
     }},
    {"GetKbdByName with geometry that claims more", "", 11, [](WireWriter &w) {
         replyHead(w);
         w.u8(8).u8(255).u8(1).u8(1).any16().u16(0x40).fill(16);
         w.reply(getGeometry, 100);
     }},
    {"ListComponents", "", 12, [](WireWriter &w) {
         replyHead(w);
         w.u16(1).u16(0).u16(2).u16(0).u16(0).u16(1).any16().any16().any32().any32();
         w.any16().u16(5).text("pc105").fill(1);
         w.any16().u16(8).text("complete").any16().u16(3).text("abc").fill(1);
         w.any16().u16(4).text("pc10");
     }},
    {"GetNames", "", 13, getNames},
    {"GetCompatMap", "", 45, compatMap},
    {"SetCompatMap", "", 46, [](WireWriter &w) {
         w.u8(0x88).u8(11).any16().any16().u8(0).u8(1).u8(0).u8(0x5).any16().u16(1).fill(2);
         w.any32().fill(12);
         w.u8(1).u8(1).any16().u8(4).u8(4).any16();
     }},
    {"GetNames of key names", "", 13, [](WireWriter &w) {
         replyHead(w);
         w.u32(0x200).u8(8).u8(255).u8(0).u8(0).u16(0).u8(8).u8(3).u32(0).u8(0).u8(0);
         w.any16().any32().text("AE01AE02AE03");
     }},
    {"GetDeviceInfo", "", 14, [](WireWriter &w) {
         replyHead(w);
         w.any16().any16().any16().u16(1).u8(0).u8(0).u8(0).u8(1).u8(5).u8(0);
         w.any16().any16().any16().any32();
         w.counted("mouse").fill(8);
         ledFeedback(w);
     }},
    {"SetDeviceInfo", "", 15, [](WireWriter &w) {
         w.u8(0x88).u8(25).any16().any16().u8(0).u8(1).any16().u16(1).fill(8);
         ledFeedback(w);
     }},
    {"SetNames", "", 16, [](WireWriter &w) {
         w.u8(0x88).u8(18).any16().any16().u16(0x3).u32(0x3FFF).u8(0).u8(2).u8(0).u8(2);
         w.u32(0x1).u8(0x1).u8(1).u8(8).u8(1).u8(1).u8(0).u16(3);
         for (int k = 0; k < 6 + 2; k++)
             w.any32();
         w.u8(1).u8(2).u8(0).u8(0).any32().any32().any32();
         w.any32().any32().any32().any32();  // indicator, 2 virtual modifiers, group
         w.text("AE01").text("LatAAE01").any32();
     }},
    {"SetMap", "", 17, [](WireWriter &w) {
         w.u8(0x88).u8(9).any16().any16().u16(0xFF).any16().u8(8).u8(255);
         w.u8(0).u8(1).u8(8).u8(1).any16().u8(8).u8(1).u16(1).u8(8).u8(1).u8(1);
         w.u8(8).u8(1).u8(1).u8(8).u8(1).u8(1).u8(8).u8(1).u8(1).u16(0x1);
         w.u8(1).u8(1).any16().u8(2).u8(1).u8(1).u8(0);  // key type, one entry, preserved
         w.u8(1).u8(1).any16().u8(1).u8(1).any16();
         w.fill(6).u16(1).any32();                       // key syms
         w.fill(12).fill(4).fill(4).fill(4).fill(4);     // actions to modifier map
         w.u8(8).u8(0).any16();
     }},
    {"GetGeometry", "", 18, getGeometry},
    {"SetGeometry", "", 19, [](WireWriter &w) {
         w.u8(0x88).u8(20).any16().any16().u8(1).u8(1).any32().any16().any16();
         w.u16(1).u16(1).u16(3).u16(1).u8(0).u8(1).fill(2);
         geometryBody(w);
     }},
};

TEST(XkbSwapLayout, ConvertsEachMessageExactlyInBothDirections)
{
    for (const SpecialCase &c : xkbCases) {
        ProblemLog log;
        expectBothDirections(c);
        EXPECT_TRUE(ProblemLog::entries().empty()) << c.name;
    }
}

TEST(XkbSwapLayout, UnknownEventAndDoodadTypesAreReportedAndGetTheShortestLayout)
{
    SpecialCase cases[] = {
        {"event type 12", "", 8, [](WireWriter &w) { w.u8(0x55).u8(12).any16().fill(28); }},
        {"doodad type 0", "", 18, [](WireWriter &w) {
             replyHead(w);
             w.any32().u8(1).u8(0).any16().any16();
             w.u16(0).u16(0).u16(0).u16(0).u16(1).u16(0).u8(0).u8(1);
             w.counted("");
             w.any32().u8(0).u8(1).any16().any16().any16().fill(8);
         }},
    };
    for (const SpecialCase &c : cases) {
        ProblemLog log;
        expectBothDirections(c);
        EXPECT_EQ(4u, ProblemLog::entries().size()) << c.name;  // one per conversion
    }
}

TEST(XkbSwapLayout, ForgedCountsStopAtTheEndOfTheMessage)
{
    struct Case {
        const char *name, *layout;
        MessageBuild build;
    } cases[] = {
        {"GetMap", "H-9", [](WireWriter &w) {
             replyHead(w);
             w.fill(4).u16(0x2).fill(6).u8(255).fill(19);
             w.fill(6).u16(0xFFFF).fill(4);
         }},
        {"GetKbdByName", "H-11", [](WireWriter &w) {
             replyHead(w);
             w.fill(6).u16(0xFF).fill(16).fill(4).u32(0xFFFFFFFF).fill(30);
         }},
        {"ListComponents", "H-12", [](WireWriter &w) {
             replyHead(w);
             for (int k = 0; k < 6; k++)
                 w.u16(0xFFFF);
             w.fill(12).fill(2).u16(0xFFFF).fill(6);
         }},
        {"GetNames", "H-13", [](WireWriter &w) {
             replyHead(w);
             w.u32(0xFFFFFFFF).fill(2).u8(255).u8(255).u16(0xFFFF).fill(1).u8(255);
             w.u32(0xFFFFFFFF).u8(255).u8(255).fill(6).fill(40);
         }},
        {"GetDeviceInfo", "H-14", [](WireWriter &w) {
             replyHead(w);
             w.fill(6).u16(0xFFFF).fill(3).u8(0).fill(12).counted("");
             w.any16().any16().u32(0xFFFFFFFF).u32(0xFFFFFFFF).fill(8);
         }},
        {"SetGeometry", "H19", [](WireWriter &w) {
             w.fill(6).u8(255).u8(255).fill(8);
             w.u16(0xFFFF).u16(0xFFFF).u16(0xFFFF).u16(0xFFFF).fill(4);
             w.u16(0xFFFF).text("ab").fill(20);
         }},
        {"GetGeometry", "H-18", [](WireWriter &w) {
             replyHead(w);
             w.fill(10).u16(0).u16(0).u16(1).u16(0xFFFF).u16(0xFFFF).u16(0).fill(2);
             w.counted("");
             w.any32().u8(255).fill(3).u8(255).fill(7);
         }},
    };
    for (const Case &c : cases) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (big ? " big" : " little"));
            expectStaysInsideMessage(c.layout, buildMessage(c.build, big));
        }
    }
}

} // namespace
