// Proxy/xscreen.h - MetaScreens: the screens the proxy presents to its
// clients, each made of Heads of the real display.
//
// This holds what start-up reads and writes of a MetaScreen; the screen
// model brings the rest (root window, colormaps, visuals, placement).
// MetaScreens live for the process. Main thread only.
#pragma once
#include <cstdint>

#include "Proxy/plurivoxparser.h"

struct Head;

struct MetaScreen {
    MetaScreen *next;
    MetaScreen *prev;          // the head's prev is the tail
    char *name;
    int32_t screenNumber;
    Head *heads;               // Head::next, in placement order
    uint32_t headCount;
    // The configuration's visual selection, when it gave one.
    uint8_t visualListGiven;
    uint8_t defaultVisualGiven;
    VisualSpec *visualSpecs;
    int32_t visualSpecCount;
    VisualSpec defaultVisualSpec;
};

extern MetaScreen *metaScreenList; // MetaScreen::next
extern uint32_t metaScreenCount;

// A MetaScreen with the next screen number, appended to metaScreenList;
// NULL when memory runs out.
MetaScreen *scrNew();
// Texts for messages and the start-up screen report.
const char *scrName(const MetaScreen *screen);
const char *scrDescribe(const MetaScreen *screen);
const char *scrHeadName(const Head *head);
const char *scrDescribeHead(const Head *head);
