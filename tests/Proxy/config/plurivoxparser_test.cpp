// The configuration language: texts as the command line gives them and the
// files they read, compared with the filled record field by field.
#include "Proxy/config/plurivoxfixture.h"
#include "runtime/process.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// ---- Cases ----

TEST_F(ConfigText, FillsTheRecordOrFailsWithPosition)
{
    Dump defaults;
    ASSERT_EQ("", parse("", &defaults));
    const std::string tooLong(4095, 'x'), longest(4094, 'x');
    // 4 MB and one byte of comment lines; and 3 MB of them, which read twice
    // pass the 4 MB bound of comment text on line 32769 of the second read.
    std::string oversized, notes;
    for (int i = 0; i < 1024 * 1024; i++)
        oversized += "#  \n";
    oversized += "#";
    for (int i = 0; i < 3 * 32768; i++)
        notes += "#" + std::string(30, 'n') + "\n";

    const ConfigCase cases[] = {
        {"empty text gives one default head",
         "",
         {},
         NULL,
         {"heads=1 ok", "metas=1 ok", "metaScreenCount=1", "head[0].name=:1.0",
          "head[0].display=:1.0", "head[0].connectionName=:1", "head[0].metaScreen=:1.0",
          "head[0].given=0x36", "head[0].borderWidth=-1", "head[0].tags=0x400000",
          "head[0].glLibraries=libGL:libGL.so.1", "meta[0].name=:1.0", "meta[0].given=0x6a",
          "meta[0].placement=0", "meta[0].referenceIndex=-1", "meta[0].changeWords=0x10ff,1"},
         NULL},
        {"two screens, the second east of the first",
         "screen :0.0 screen :0.1",
         {},
         NULL,
         {"heads=2 ok", "metas=2 ok", "metaScreenCount=2", "head[0].given=0x37",
          "head[0].entryWord=0", "head[1].display=:0.1", "head[1].connectionName=:0",
          "head[1].index=1", "head[1].metaScreenIndex=1", "head[1].metaScreen=:0.1",
          "meta[0].placement=0", "meta[0].given=0x69", "meta[1].placement=3",
          "meta[1].reference=:0.0", "meta[1].referenceIndex=0", "meta[1].given=0x19"},
         NULL},
        {"a screen named twice is one entry",
         "SCREEN a Display :9 screen A borderwidth 2",
         {},
         NULL,
         {"heads=1 ok", "metas=1 ok", "metaScreenCount=1", "head[0].name=a", "head[0].display=:9",
          "head[0].borderWidth=2"},
         NULL},
        {"placement with a reference and two offsets",
         "screen a\nscreen b\n northOf a -5 0x10 borderWidth 3",
         {},
         NULL,
         {"heads=2 ok", "metas=2 ok", "metaScreenCount=2", "meta[1].placement=4",
          "meta[1].referenceName=a", "meta[1].reference=a", "meta[1].referenceIndex=0",
          "meta[1].offsets=-5,16", "meta[1].placedAt=command-line parameter:3",
          "meta[1].given=0x39", "head[1].borderWidth=3", "head[1].given=0x2037"},
         NULL},
        {"one offset, then the entry goes on",
         "screen a screen b eastOf a 7 display :9",
         {},
         NULL,
         {"heads=2 ok", "metas=2 ok", "metaScreenCount=2", "meta[1].offsets=7,0",
          "meta[1].given=0x19", "head[1].display=:9"},
         NULL},
        {"relativeTo on the first meta screen leaves it unplaced",
         "screen a relativeTo zz 5 7 display :3",
         {},
         NULL,
         {"heads=1 ok", "metas=1 ok", "metaScreenCount=1", "meta[0].placement=0",
          "meta[0].offsets=0,0", "meta[0].referenceIndex=-1", "meta[0].reference=(none)",
          "head[0].display=:3"},
         NULL},
        {"every entry keyword",
         "screen :0.0 display host:0.1 displayGeometry 800x600+10+20 borderWidth 2 "
         "emulateDoubleBuffer on emulateVisuals PseudoColor:8 only glxVorn on libraryPath "
         "/opt/libGL.so tags anyScreen buggyRANDR -optimizedDraw direction North offsetX -3 "
         "offsetY 4 visual TrueColor:24::::: -PseudoColor defaultVisual "
         "staticgrey:8:6:1:2:3:doubleBuffered",
         {},
         NULL,
         {"heads=1 ok",
          "metas=1 ok",
          "metaScreenCount=1",
          "head[0].display=host:0.1",
          "head[0].connectionName=host:0",
          "head[0].geometry=800x600+10+20",
          "head[0].given=0x83e37",
          "head[0].borderWidth=2",
          "head[0].emulateDoubleBuffer=1",
          "head[0].emulateVisuals=0x2002",
          "head[0].directGL=1",
          "head[0].glLibraries=/opt/libGL.so",
          "head[0].tags=0x30400000",
          "meta[0].placement=4",
          "meta[0].reference=:0.0",
          "meta[0].referenceIndex=0",
          "meta[0].offsets=-3,4",
          "meta[0].given=0x339",
          "meta[0].visuals=+4:24::::: -3::::::",
          "meta[0].defaultVisual=+0:8:6:1:2:3:2"},
         NULL},
        {"entry integers, cleared tags and lists",
         "screen s displayX 5 displayY 0x10 displayWidth 010 displayHeight 300 tags none "
         "emulateVisual PseudoColor4 none PseudoColor8 emulateDoubleBuffer directGL off "
         "searchPath /x:/y visuals TrueColor visuals none nice 2",
         {},
         NULL,
         {"heads=1 ok", "metas=1 ok", "metaScreenCount=1", "head[0].geometry=8x300+5+16",
          "head[0].given=0x81e37", "head[0].tags=0x0", "head[0].emulateVisuals=0x2",
          "head[0].emulateDoubleBuffer=0", "head[0].directGL=0", "head[0].glLibraries=/x:/y",
          "meta[0].visuals=", "meta[0].given=0x169", "nice=2"},
         NULL},
        {"the library's limits after glxVorn, in any order with its other words",
         "screen s glxVorn memoryLimit 256M on beginTimeout 1.500 leftThreads 2 libraryPath /l.so",
         {},
         NULL,
         {"heads=1 ok", "metas=1 ok", "metaScreenCount=1", "head[0].directGL=1",
          "head[0].glMemoryLimit=268435456", "head[0].glBeginTimeout=1500",
          "head[0].glLeftThreads=2", "head[0].glLibraries=/l.so"},
         NULL},
        {"the longest time inside glBegin",
         "screen s glxVorn on beginTimeout 4294967.295",
         {},
         NULL,
         {"heads=1 ok", "metas=1 ok", "metaScreenCount=1", "head[0].glBeginTimeout=4294967295"},
         NULL},
        {"limits in bytes and in minutes",
         "screen s directGL beginTimeout 0:02 memoryLimit 4096",
         {},
         NULL,
         {"heads=1 ok", "metas=1 ok", "metaScreenCount=1", "head[0].glMemoryLimit=4096",
          "head[0].glBeginTimeout=2000"},
         NULL},
        {"integers: hexadecimal, octal, expressions",
         "nice 0x10 serverNice 010 xdmcpPort (2*(3+4))",
         {},
         NULL,
         {"nice=16", "serverNice=8", "xdmcpPort=14"},
         NULL},
        {"integers at the edges of their fields",
         "nice -2147483648 serverNice 0x7fffffff numberOfThreads 1 xdmcpPort 65535 "
         "vendorReleaseNumber 0xffffffff connection host:65535.0 screen a displayHeight 2147483647 "
         "displayX (-2147483647-1) offsetY 2147483647 screen b eastOf a -2147483648 017",
         {},
         NULL,
         {"nice=-2147483648", "serverNice=2147483647", "numberOfThreads=1", "xdmcpPort=65535",
          "vendorReleaseMode=2", "vendorReleaseNumber=4294967295", "displayName=host:65535.0",
          "head[0].geometry=0x2147483647+-2147483648+0", "meta[0].offsets=0,0",
          "meta[1].offsets=-2147483648,15", "heads=2 ok", "metas=2 ok", "metaScreenCount=2"},
         NULL},
        {"every statement",
         "accessControl off authorization none bell off connection :7 connectTimeout 1:30 "
         "glxVendorString same log /tmp/g.log numberOfThreads 3 serverAuthorization /tmp/auth "
         "serverNice -2 xdmcpMode query once xdmcpHost h.example xdmcpPort 1777 "
         "xdmcpDisplayClass cls xdmcpDisplayID id7 xdmcpAuthorizationCookie c00k1e noReset on "
         "pixmapFormats 24:32:32 -1:: +:8: vendorString \"My  Vendor\" workaround GLX13",
         {},
         NULL,
         {"accessControl=0",
          "authorization=(none)",
          "bell=0",
          "displayName=:7",
          "connectTimeout=90000",
          "glxVendorString=(none)",
          "logDestination=/tmp/g.log",
          "numberOfThreads=3",
          "serverAuthorization=/tmp/auth",
          "serverNice=-2",
          "xdmcpMode=3",
          "xdmcpOnce=1",
          "xdmcpHost=h.example",
          "xdmcpPort=1777",
          "xdmcpDisplayClass=cls",
          "xdmcpDisplayID=id7",
          "xdmcpAuthorizationCookie=c00k1e",
          "noReset=1",
          "pixmapFormats=+24:32:32 -1:: +:8:",
          "listsGiven=2",
          "vendorStringMode=2",
          "vendorString=My  Vendor",
          "workarounds=0x800"},
         NULL},
        {"the other forms of the same statements",
         "authorization /tmp/a logDestination stdout glxVendorString Mesa xdmcpMode broadcast "
         "once xdmcpMode off serverAuthorization off vendorString same vendorReleaseNumber SAME "
         "connection none accessControl on",
         {},
         NULL,
         {"authorization=/tmp/a", "logDestination=stdout", "glxVendorString=Mesa", "xdmcpMode=0",
          "xdmcpOnce=0", "serverAuthorization=(none)", "vendorStringMode=1", "vendorReleaseMode=1",
          "displayName=none"},
         NULL},
        {"vendor texts back to none",
         "vendorString same vendorString NONE vendorReleaseNumber 7 vendorReleaseNumber none",
         {},
         NULL,
         {"vendorString=(none)", "vendorReleaseNumber=7"},
         NULL},
        {"log types: all but one", "logTypes all -XError", {}, NULL, {"logTypes=0xfffffffe"}, NULL},
        {"log types end at the next keyword",
         "logTypes XClients noReset on",
         {},
         NULL,
         {"logTypes=0x100", "noReset=1"},
         NULL},
        {"log types combine and clear",
         "logTypes verbose +RANDR -hints logTypes Errors none ClientNames",
         {},
         NULL,
         {"logTypes=0x20"},
         NULL},
        {"workarounds set and clear",
         "workaround ForgetBitGravity +GLX13 MotionCompression -forgetbitgravity",
         {},
         NULL,
         {"workarounds=0x8800"},
         NULL},
        {"workarounds none clears",
         "workarounds NoNoXKB none SelectScreenChangeEvents",
         {},
         NULL,
         {"workarounds=0x10000"},
         NULL},
        {"extensions append after the defaults",
         "extensions +RANDR -XKEYBOARD SHAPE",
         {},
         NULL,
         {"extensions=-XKEYBOARD -RANDR +RANDR -XKEYBOARD +SHAPE", "listsGiven=1"},
         NULL},
        {"extensions none empties the list",
         "extensions none extensions SHAPE",
         {},
         NULL,
         {"extensions=+SHAPE", "listsGiven=1"},
         NULL},
        {"extensions none ends the statement",
         "extensions none +RANDR",
         {},
         NULL,
         {},
         "Syntax error or no configuration file '+RANDR' in command-line parameter, line 1"},
        {"server command takes every token",
         "nice 1 serverCommand Xvfb :1 stop nice (1+1) \"a b\"",
         {},
         NULL,
         {"nice=1", "serverCommand=[Xvfb] [:1] [stop] [nice] [(1+1)] [a b]"},
         NULL},
        {"stop ends the text", "nice 1 stop nice 2", {}, NULL, {"nice=1"}, NULL},
        {"stop in a file ends only the file",
         "source $CONFDIR/stop.conf nice 3",
         {{"stop.conf", "bell off\nstop\nbell on\n"}},
         NULL,
         {"bell=0", "nice=3"},
         NULL},
        {"set feeds later expansions and expressions",
         "set ORT_G_A 5 set ORT_G_E \"(1+$ORT_G_A)\" nice $ORT_G_E serverNice ${ORT_G_A}0",
         {},
         NULL,
         {"nice=6", "serverNice=50"},
         NULL},
        {"a statement without its value is dropped", "bell off nice", {}, NULL, {"bell=0"}, NULL},
        {"comments go to the record, then to the entry",
         "# first\n#second\nnice 1 # dropped\nscreen a\n# about a\ndisplay :2\n",
         {},
         NULL,
         {"comment=# first\\n#second\\n", "head[0].comment=# about a\\n", "head[0].display=:2",
          "nice=1", "heads=1 ok", "metas=1 ok", "metaScreenCount=1"},
         NULL},
        {"quotes: escaped quote, blanks, keyword as a value",
         "log \"a\\\"b c\" xdmcpHost \"screen\" xdmcpDisplayID \"\"",
         {},
         NULL,
         {"logDestination=a\"b c", "xdmcpHost=screen", "xdmcpDisplayID="},
         NULL},
        {"nested files and the position after them",
         "source $CONFDIR/a.conf\nxdmcpPort 12",
         {{"a.conf", "bell off\nsource $CONFDIR/b.conf\nnice 4\n"},
          {"b.conf", "# b\n\nserverNice 9\n"}},
         NULL,
         {"bell=0", "serverNice=9", "nice=4", "xdmcpPort=12", "comment=# b\\n"},
         NULL},
        {"a bare file name is read like source",
         "$CONFDIR/b.conf noReset on",
         {{"b.conf", "serverNice 9"}},
         NULL,
         {"serverNice=9", "noReset=1"},
         NULL},
        {"an empty file parses as nothing",
         "source $CONFDIR/empty.conf nice 2",
         {{"empty.conf", ""}},
         NULL,
         {"nice=2"},
         NULL},
        {"standard input",
         "nice 1 - noReset on",
         {},
         "serverNice 3\nbell off\n",
         {"serverNice=3", "bell=0", "nice=1", "noReset=1"},
         NULL},
        {"the longest token", "log " + longest, {}, NULL, {"logDestination=" + longest}, NULL},

        // Failures and their positions.
        {"invalid integer",
         "nice abc",
         {},
         NULL,
         {},
         "Invalid value 'abc' for statement nice (accepted: a decimal integer, or hexadecimal "
         "after 0x, or octal after 0) in command-line parameter, line 1"},
        {"expression error",
         "nice (2*",
         {},
         NULL,
         {},
         "syntax error in arithmetic expression in command-line parameter, line 1"},
        {"division by zero",
         "nice (1/(2-2))",
         {},
         NULL,
         {},
         "syntax error in arithmetic expression in command-line parameter, line 1"},
        {"undefined variable",
         "nice 1\nnice $ORT_G_UNDEFINED",
         {},
         NULL,
         {},
         "Undefined variable 'ORT_G_UNDEFINED' in command-line parameter, line 2"},
        {"token too large",
         "log " + tooLong,
         {},
         NULL,
         {},
         "Configuration statement too large in command-line parameter, line 1"},
        {"expansion too large",
         "set ORT_G_BIG " + std::string(3000, 'y') + " log ${ORT_G_BIG}$ORT_G_BIG",
         {},
         NULL,
         {},
         "Configuration statement too large in command-line parameter, line 1"},
        {"a quoted keyword at the start names a file",
         "\"nice\" 5",
         {},
         NULL,
         {},
         "Syntax error or no configuration file 'nice' in command-line parameter, line 1"},
        {"on must be the keyword",
         "accessControl \"on\"",
         {},
         NULL,
         {},
         "Invalid value 'on' for statement accessControl (accepted: on, off) in command-line "
         "parameter, line 1"},
        {"an entry keyword outside its entry",
         "screen a nice 1 display :5",
         {},
         NULL,
         {},
         "'display' belongs to a screen: write it after a screen statement (screen NAME ... "
         "display ...) in command-line parameter, line 1"},
        {"an entry keyword before any screen",
         "log stderr GLXVORN on screen a",
         {},
         NULL,
         {},
         "'GLXVORN' belongs to a screen: write it after a screen statement (screen NAME ... "
         "glxVorn ...) in command-line parameter, line 1"},
        {"an entry keyword after a list that stops at it",
         "extensions +SHAPE tags anyScreen",
         {},
         NULL,
         {},
         "'tags' belongs to a screen: write it after a screen statement (screen NAME ... tags "
         "...) in command-line parameter, line 1"},
        {"a reserved word",
         "\n\nshift",
         {},
         NULL,
         {},
         "Syntax error or no configuration file 'shift' in command-line parameter, line 3"},
        {"a trailing comment keeps the line count",
         "nice 5 # a note\nnice abc\n",
         {},
         NULL,
         {},
         "Invalid value 'abc' for statement nice (accepted: a decimal integer, or hexadecimal "
         "after 0x, or octal after 0) in command-line parameter, line 2"},
        {"quoted and parenthesised tokens count their lines",
         "log \"a\nb\"\nnice (1+\n2)\nbell x",
         {},
         NULL,
         {},
         "Invalid value 'x' for statement bell (accepted: on, off) in command-line parameter, line "
         "5"},
        {"a memory limit that is no size",
         "screen s glxVorn on memoryLimit lots",
         {},
         NULL,
         {},
         "Invalid value 'lots' for statement glxVorn memoryLimit (accepted: a size above 0 such "
         "as 512M or 2G) in command-line parameter, line 1"},
        {"no time inside glBegin",
         "screen s glxVorn on beginTimeout 0",
         {},
         NULL,
         {},
         "Invalid value '0' for statement glxVorn beginTimeout (accepted: a duration above 0 such "
         "as 3 or 500ms) in command-line parameter, line 1"},
        {"no thread for clients that left",
         "screen s glxVorn on leftThreads 0",
         {},
         NULL,
         {},
         "Invalid value '0' for statement glxVorn leftThreads (accepted: a count from 1 to 1024) "
         "in command-line parameter, line 1"},
        // The time-out is kept in 32 bits of milliseconds: one past it is
        // refused in each form, never wrapped to a short wait.
        {"a time inside glBegin past 32 bits of milliseconds",
         "screen s glxVorn on beginTimeout 4294968",
         {},
         NULL,
         {},
         "Invalid value '4294968' for statement glxVorn beginTimeout (accepted: a duration above 0 "
         "such as 3 or 500ms) in command-line parameter, line 1"},
        {"the same in milliseconds",
         "screen s glxVorn on beginTimeout 4294967.296",
         {},
         NULL,
         {},
         "Invalid value '4294967.296' for statement glxVorn beginTimeout (accepted: a duration "
         "above 0 such as 3 or 500ms) in command-line parameter, line 1"},
        {"the same as hours, minutes and seconds",
         "screen s glxVorn on beginTimeout 1193:02:48",
         {},
         NULL,
         {},
         "Invalid value '1193:02:48' for statement glxVorn beginTimeout (accepted: a duration "
         "above 0 such as 3 or 500ms) in command-line parameter, line 1"},
        {"minutes past 32 bits",
         "screen s glxVorn on beginTimeout 4294967296:01",
         {},
         NULL,
         {},
         "Invalid value '4294967296:01' for statement glxVorn beginTimeout (accepted: a duration "
         "above 0 such as 3 or 500ms) in command-line parameter, line 1"},
        {"invalid on/off values",
         "noReset yes",
         {},
         NULL,
         {},
         "Invalid value 'yes' for statement noReset (accepted: on, off) in command-line parameter, "
         "line 1"},
        {"invalid thread count",
         "numberOfThreads many",
         {},
         NULL,
         {},
         "Invalid value 'many' for statement numberOfThreads (accepted: an integer from 1) in "
         "command-line parameter, line 1"},
        {"invalid server priority",
         "serverNice +",
         {},
         NULL,
         {},
         "Invalid value '+' for statement serverNice (accepted: a decimal integer, or hexadecimal "
         "after 0x, or octal after 0) in command-line parameter, line 1"},
        {"invalid physical x",
         "screen a displayX left",
         {},
         NULL,
         {},
         "Invalid value 'left' for statement convert physicalX (displayX accepts an integer) in "
         "command-line parameter, line 1"},
        {"invalid physical y",
         "screen a displayY up",
         {},
         NULL,
         {},
         "Invalid value 'up' for statement convert physicalY (displayY accepts an integer) in "
         "command-line parameter, line 1"},
        {"invalid physical width",
         "screen a displayWidth wide",
         {},
         NULL,
         {},
         "Invalid value 'wide' for statement convert physicalWidth (displayWidth accepts an "
         "integer) in command-line parameter, line 1"},
        {"invalid x offset",
         "screen a offsetX -x",
         {},
         NULL,
         {},
         "Invalid value '-x' for statement screen offsetX (offsetX accepts an integer) in "
         "command-line parameter, line 1"},
        {"invalid duration",
         "connectTimeout soon",
         {},
         NULL,
         {},
         "Invalid value 'soon' for statement connectTimeout (accepted: a duration: seconds such as "
         "20, or 1:30, 500ms, 2min) in command-line parameter, line 1"},
        {"invalid release number",
         "vendorReleaseNumber new",
         {},
         NULL,
         {},
         "Invalid value 'new' for statement vendorReleaseNumber (accepted: same, none or an "
         "integer from 0 to 4294967295) in command-line parameter, line 1"},
        {"invalid port",
         "xdmcpPort 0x",
         {},
         NULL,
         {},
         "Invalid value '0x' for statement xdmcpPort (accepted: an integer from 1 to 65535) in "
         "command-line parameter, line 1"},
        {"invalid direction",
         "screen a direction up-left",
         {},
         NULL,
         {},
         "Invalid value 'up-left' for statement direction (accepted: none, same, West, East, "
         "North, South, NorthWest, NorthEast, SouthWest, SouthEast) in command-line parameter, "
         "line 1"},
        {"geometry without a part",
         "screen a displayGeometry junk",
         {},
         NULL,
         {},
         "Invalid value 'junk' for statement physical geometry (displayGeometry accepts "
         "WIDTHxHEIGHT+X+Y, each part optional, X and Y not negative) in command-line parameter, "
         "line 1"},
        {"geometry with a negative offset",
         "screen a displayGeometry 10x10+-5+0",
         {},
         NULL,
         {},
         "Invalid value '10x10+-5+0' for statement physical geometry (displayGeometry accepts "
         "WIDTHxHEIGHT+X+Y, each part optional, X and Y not negative) in command-line parameter, "
         "line 1"},
        {"geometry from the right edge",
         "screen a displayGeometry -0+0",
         {},
         NULL,
         {},
         "Invalid value '-0+0' for statement physical geometry (displayGeometry accepts "
         "WIDTHxHEIGHT+X+Y, each part optional, X and Y not negative) in command-line parameter, "
         "line 1"},
        {"invalid physical height",
         "screen a displayHeight tall",
         {},
         NULL,
         {},
         "Invalid value 'tall' for statement convert physicalHeight (displayHeight accepts an "
         "integer from 0) in command-line parameter, line 1"},
        {"invalid border width",
         "screen a borderWidth x",
         {},
         NULL,
         {},
         "Invalid value 'x' for statement screen borderWidth (borderWidth accepts an integer) in "
         "command-line parameter, line 1"},
        {"invalid offset",
         "screen a offsetY y",
         {},
         NULL,
         {},
         "Invalid value 'y' for statement screen offsetY (offsetY accepts an integer) in "
         "command-line parameter, line 1"},
        {"invalid pixmap format field",
         "pixmapFormats 24:x",
         {},
         NULL,
         {},
         "Invalid value 'x' for statement pixmapFormat (accepted: DEPTH:BITSPERPIXEL:SCANLINEPAD, "
         "each an unsigned number or empty, with + or - before) in command-line parameter, line 1"},
        {"invalid visual class",
         "screen a visual Foo:1",
         {},
         NULL,
         {},
         "Invalid value 'Foo' for statement visual (accepted: "
         "CLASS:DEPTH:BITS:LAYER:TYPE:VALUE:BUFFERING with CLASS one of StaticGray, GrayScale, "
         "StaticColor, PseudoColor, TrueColor, DirectColor, the numbers unsigned, each field may "
         "be empty) in command-line parameter, line 1"},
        {"invalid visual number",
         "screen a defaultVisual TrueColor:deep",
         {},
         NULL,
         {},
         "Invalid value 'deep' for statement visual (accepted: "
         "CLASS:DEPTH:BITS:LAYER:TYPE:VALUE:BUFFERING with CLASS one of StaticGray, GrayScale, "
         "StaticColor, PseudoColor, TrueColor, DirectColor, the numbers unsigned, each field may "
         "be empty) in command-line parameter, line 1"},
        {"unknown placement reference",
         "screen a\nwestOf b",
         {},
         NULL,
         {"heads=0 ok", "metas=0 ok", "displayName=(none)", "xdmcpHost=(none)",
          "serverAuthorization=(none)", "comment=(none)"},
         "Unknown meta screen 'b' in command-line parameter, line 2"},
        {"unknown placement reference in a file",
         "screen a source $CONFDIR/place.conf nice 4",
         {{"place.conf", "# layout\nscreen b\n\n  southOf  nowhere 3\n"}},
         NULL,
         {},
         "Unknown meta screen 'nowhere' in @/place.conf, line 4"},
        {"missing file",
         "nice 1\n$CONFDIR/missing.conf",
         {},
         NULL,
         {},
         "Syntax error or no configuration file '@/missing.conf' in command-line parameter, line "
         "2"},
        {"binary file",
         "source $CONFDIR/bin.conf",
         {{"bin.conf", "nice 1\x01\n"}},
         NULL,
         {},
         "No UTF-8 text in configuration file '@/bin.conf' in command-line parameter, line 1"},
        {"unreadable file",
         "source $CONFDIR/sub",
         {{"sub", NULL}},
         NULL,
         {},
         "Can't read file '@/sub': Is a directory (errno 21) in command-line parameter, line 1"},
        {"error inside a nested file",
         "nice 2 $CONFDIR/c.conf",
         {{"c.conf", "nice 1\n\nbell sometimes\n"}},
         NULL,
         {"nice=1"},
         "Invalid value 'sometimes' for statement bell (accepted: on, off) in @/c.conf, line 3"},
        {"error after a nested file",
         "source $CONFDIR/b.conf\n\nnice x",
         {{"b.conf", "\n\n\n\nbell off\n"}},
         NULL,
         {"bell=0"},
         "Invalid value 'x' for statement nice (accepted: a decimal integer, or hexadecimal after "
         "0x, or octal after 0) in command-line parameter, line 3"},
        {"error on standard input",
         "-",
         {},
         "\nnice bad",
         {},
         "Invalid value 'bad' for statement nice (accepted: a decimal integer, or hexadecimal "
         "after 0x, or octal after 0) in -, line 2"},
        // Numbers are read whole and must fit their field.
        {"trailing text after a number",
         "nice 1\nnumberOfThreads 12abc",
         {},
         NULL,
         {},
         "Invalid value '12abc' for statement numberOfThreads (accepted: an integer from 1) in "
         "command-line parameter, line 2"},
        {"trailing text after a hexadecimal number",
         "screen a\n displayX 0x1g",
         {},
         NULL,
         {},
         "Invalid value '0x1g' for statement convert physicalX (displayX accepts an integer) in "
         "command-line parameter, line 2"},
        {"an octal number with a decimal digit",
         "nice 08",
         {},
         NULL,
         {},
         "Invalid value '08' for statement nice (accepted: a decimal integer, or hexadecimal after "
         "0x, or octal after 0) in command-line parameter, line 1"},
        {"a sign before a hexadecimal prefix",
         "serverNice -0x5",
         {},
         NULL,
         {},
         "Invalid value '-0x5' for statement serverNice (accepted: a decimal integer, or "
         "hexadecimal after 0x, or octal after 0) in command-line parameter, line 1"},
        {"a negative port",
         "xdmcpPort -5",
         {},
         NULL,
         {},
         "Invalid value '-5' for statement xdmcpPort (accepted: an integer from 1 to 65535) in "
         "command-line parameter, line 1"},
        {"a port past 16 bits",
         "xdmcpPort 70000",
         {},
         NULL,
         {},
         "Invalid value '70000' for statement xdmcpPort (accepted: an integer from 1 to 65535) in "
         "command-line parameter, line 1"},
        {"port zero",
         "xdmcpPort 0",
         {},
         NULL,
         {},
         "Invalid value '0' for statement xdmcpPort (accepted: an integer from 1 to 65535) in "
         "command-line parameter, line 1"},
        {"a negative thread count",
         "numberOfThreads -4",
         {},
         NULL,
         {},
         "Invalid value '-4' for statement numberOfThreads (accepted: an integer from 1) in "
         "command-line parameter, line 1"},
        {"no threads at all",
         "numberOfThreads 0",
         {},
         NULL,
         {},
         "Invalid value '0' for statement numberOfThreads (accepted: an integer from 1) in "
         "command-line parameter, line 1"},
        {"a priority past 32 bits",
         "nice 1\n\nnice 99999999999",
         {},
         NULL,
         {},
         "Invalid value '99999999999' for statement nice (accepted: a decimal integer, or "
         "hexadecimal after 0x, or octal after 0) in command-line parameter, line 3"},
        {"a priority below 32 bits",
         "serverNice -2147483649",
         {},
         NULL,
         {},
         "Invalid value '-2147483649' for statement serverNice (accepted: a decimal integer, or "
         "hexadecimal after 0x, or octal after 0) in command-line parameter, line 1"},
        {"a negative release number",
         "vendorReleaseNumber -1",
         {},
         NULL,
         {},
         "Invalid value '-1' for statement vendorReleaseNumber (accepted: same, none or an integer "
         "from 0 to 4294967295) in command-line parameter, line 1"},
        {"a release number past 32 bits",
         "vendorReleaseNumber 0x100000000",
         {},
         NULL,
         {},
         "Invalid value '0x100000000' for statement vendorReleaseNumber (accepted: same, none or "
         "an integer from 0 to 4294967295) in command-line parameter, line 1"},
        {"a negative height",
         "screen a displayHeight -1",
         {},
         NULL,
         {},
         "Invalid value '-1' for statement convert physicalHeight (displayHeight accepts an "
         "integer from 0) in command-line parameter, line 1"},
        {"a height past what the field holds",
         "screen a displayHeight 2147483648",
         {},
         NULL,
         {},
         "Invalid value '2147483648' for statement convert physicalHeight (displayHeight accepts "
         "an integer from 0) in command-line parameter, line 1"},
        {"an offset past 32 bits",
         "screen a offsetX 0x80000000",
         {},
         NULL,
         {},
         "Invalid value '0x80000000' for statement screen offsetX (offsetX accepts an integer) in "
         "command-line parameter, line 1"},
        {"a placement offset with trailing text is no offset",
         "screen a screen b eastOf a 12abc",
         {},
         NULL,
         {},
         "Invalid value '12abc' for statement eastOf (accepted: a meta screen's name, then up to "
         "two "
         "integer offsets) in command-line parameter, line 1"},
        {"a placement offset past 32 bits is no offset",
         "screen a screen b\neastOf a 1 99999999999",
         {},
         NULL,
         {},
         "Invalid value '99999999999' for statement eastOf (accepted: a meta screen's name, then "
         "up "
         "to two integer offsets) in command-line parameter, line 2"},
        {"a display number past 32 bits",
         "connection :99999999999",
         {},
         NULL,
         {},
         "Invalid value ':99999999999' for statement connection (accepted: a display name such as "
         ":1 or host:1, display number up to 65535) in command-line parameter, line 1"},
        {"a display number past 16 bits",
         "connection host:65536",
         {},
         NULL,
         {},
         "Invalid value 'host:65536' for statement connection (accepted: a display name such as :1 "
         "or host:1, display number up to 65535) in command-line parameter, line 1"},
        {"a display number with trailing text",
         "connection :5x",
         {},
         NULL,
         {},
         "Invalid value ':5x' for statement connection (accepted: a display name such as :1 or "
         "host:1, display number up to 65535) in command-line parameter, line 1"},
        {"a screen number past 32 bits",
         "connection :5.99999999999",
         {},
         NULL,
         {},
         "Invalid value ':5.99999999999' for statement connection (accepted: a display name such "
         "as :1 or host:1, display number up to 65535) in command-line parameter, line 1"},
        {"a pixmap format field with trailing text",
         "pixmapFormats 24:32:32 24abc:32:32",
         {},
         NULL,
         {},
         "Invalid value '24abc' for statement pixmapFormat (accepted: "
         "DEPTH:BITSPERPIXEL:SCANLINEPAD, each an unsigned number or empty, with + or - before) in "
         "command-line parameter, line 1"},
        {"a negative pixmap format field",
         "pixmapFormats 24:-1:32",
         {},
         NULL,
         {},
         "Invalid value '-1' for statement pixmapFormat (accepted: DEPTH:BITSPERPIXEL:SCANLINEPAD, "
         "each an unsigned number or empty, with + or - before) in command-line parameter, line 1"},
        {"a visual field past 32 bits",
         "screen a visual TrueColor:24:8:0:0:4294967296",
         {},
         NULL,
         {},
         "Invalid value '4294967296' for statement visual (accepted: "
         "CLASS:DEPTH:BITS:LAYER:TYPE:VALUE:BUFFERING with CLASS one of StaticGray, GrayScale, "
         "StaticColor, PseudoColor, TrueColor, DirectColor, the numbers unsigned, each field may "
         "be empty) in command-line parameter, line 1"},
        {"an expression that overflows",
         "nice 1\nnice (2147483647+1)",
         {},
         NULL,
         {},
         "integer overflow in arithmetic expression in command-line parameter, line 2"},
        {"an expression whose number overflows",
         "nice (0xFFFFFFFF)",
         {},
         NULL,
         {},
         "integer overflow in arithmetic expression in command-line parameter, line 1"},
        {"set with an empty name",
         "nice 1\nset \"\" 5",
         {},
         NULL,
         {},
         "Invalid variable name '' for statement set in command-line parameter, line 2"},
        {"set with a name holding =",
         "set A=B 5",
         {},
         NULL,
         {},
         "Invalid variable name 'A=B' for statement set in command-line parameter, line 1"},
        {"a file past the size bound",
         "nice 1\nsource $CONFDIR/big.conf",
         {{"big.conf", oversized.c_str()}},
         NULL,
         {},
         "Configuration file '@/big.conf' is too large (over 4 MB) in command-line parameter, line "
         "2"},
        {"standard input past the size bound",
         "-",
         {},
         oversized.c_str(),
         {},
         "Configuration file '-' is too large (over 4 MB) in command-line parameter, line 1"},
        {"comments past the size bound",
         "source $CONFDIR/notes.conf\nsource $CONFDIR/notes.conf",
         {{"notes.conf", notes.c_str()}},
         NULL,
         {},
         "Configuration comments are too large (over 4 MB) in @/notes.conf, line 32769"},
        {"a file that reads itself",
         "source $CONFDIR/loop.conf",
         {{"loop.conf", "source $CONFDIR/loop.conf\n"}},
         NULL,
         {},
         "Maximum recursion level reached (possible cyclic source command) in @/loop.conf, line 1"},
    };
    for (const ConfigCase &c : cases)
        check(c, defaults);
}

TEST_F(ConfigText, DefaultsAreTheDocumentedValues)
{
    const char *saved = getenv("XAUTHORITY");
    std::string savedValue = saved ? saved : "";
    setenv("XAUTHORITY", "/tmp/g-authority", 1);
    confSetDefaults(&proxyConfig);
    Dump actual = dumpConfig(proxyConfig);
    const Dump expected = {
        {"logDestination", filesLogPath()},
        {"logTypes", "0x0"},
        {"nice", "0"},
        {"numberOfThreads", std::to_string(procCpuCount())},
        {"displayName", ":0"},
        {"connectTimeout", "20000"},
        {"accessControl", "1"},
        {"authorization", "(none)"},
        {"serverCommand", ""},
        {"serverNice", "0"},
        {"serverAuthorization", "/tmp/g-authority"},
        {"workarounds", "0x0"},
        {"metaScreenCount", "0"},
        {"vendorStringMode", "0"},
        {"vendorReleaseMode", "0"},
        {"vendorString", "(none)"},
        {"vendorReleaseNumber", "0"},
        {"glxVendorString", "Quorvantic"},
        {"bell", "1"},
        {"noReset", "0"},
        {"xdmcpMode", "0"},
        {"xdmcpOnce", "0"},
        {"xdmcpHost", "localhost"},
        {"xdmcpPort", "177"},
        {"xdmcpDisplayClass", "(none)"},
        {"xdmcpDisplayID", "(none)"},
        {"xdmcpAuthorizationCookie", "(none)"},
        {"extensions", "-XKEYBOARD -RANDR"},
        {"pixmapFormats", ""},
        {"listsGiven", "0"},
        {"comment", "(none)"},
        {"heads", "0 ok"},
        {"metas", "0 ok"},
    };
    EXPECT_EQ(expected, actual);
    confFreeConfig(&proxyConfig);

    // Without an authority file name libXau gives none.
    const char *home = getenv("HOME");
    std::string homeValue = home ? home : "";
    unsetenv("XAUTHORITY");
    unsetenv("HOME");
    confSetDefaults(&proxyConfig);
    EXPECT_EQ(nullptr, proxyConfig.serverAuthorization);
    if (home)
        setenv("HOME", homeValue.c_str(), 1);
    if (saved)
        setenv("XAUTHORITY", savedValue.c_str(), 1);
}

// A screen's word where a statement starts names a file when one of that
// name opens; only without one is it taken for a misplaced word.
TEST_F(ConfigText, AFileNamedLikeAnEntryKeywordIsStillRead)
{
    std::ofstream(dir + "/glxVorn") << "nice 7\n";
    std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    Dump dump;
    std::string failure = parse("glxVorn", &dump);
    std::filesystem::current_path(saved);
    EXPECT_EQ("", failure);
    EXPECT_EQ("7", dump["nice"]);
}

// ---- Value forms, words and entries ----

TEST(ConfigValues, VisualAndPixmapFormatForms)
{
    const struct {
        const char *text;
        const char *visual;
        const char *pixmapFormat;
    } cases[] = {
        {"", "+::::::", "+::"},
        {"-", "-::::::", "-::"},
        {"+TrueColor:24", "+4:24:::::", "error"},
        {"-pseudocolor:8:6:1:2:3:singleOnDoubleBuffered:extra", "-3:8:6:1:2:3:3", "error"},
        {"GreyScale::::::quadBuffered", "+1::::::", "error"},
        {"DirectColor:32:8", "+5:32:8::::", "error"},
        {"24:32:32", "error", "+24:32:32"},
        {"::8:9", "+::8:9:::", "+::8"},
        {"-1:x", "error", "error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        VisualSpec visual;
        const char *failure = confParseVisual(&visual, c.text);
        EXPECT_EQ(c.visual, failure ? std::string("error") : visualOf(visual));
        PixmapFormatSpec format;
        failure = confParsePixmapFormat(&format, c.text);
        EXPECT_EQ(c.pixmapFormat, failure ? std::string("error") : pixmapFormatOf(format));
    }
}

TEST(ConfigValues, DirectionAndPlacementWords)
{
    const struct {
        const char *word;
        int kind;
    } words[] = {
        {"none", 0},      {"Clone", 1},     {"same", 1},      {"left", 2},
        {"EAST", 3},      {"right", 3},     {"above", 4},     {"up", 4},
        {"below", 5},     {"northwest", 6}, {"NorthEast", 7}, {"SouthWest", 8},
        {"southeast", 9}, {"westOf", -1},   {"", -1},         {"Easter", -1},
    };
    for (const auto &w : words) {
        SCOPED_TRACE(w.word);
        int kind = -1;
        EXPECT_EQ(w.kind >= 0, confParseDirection(w.word, &kind) == 1);
        if (w.kind >= 0) {
            EXPECT_EQ(w.kind, kind);
        }
    }
    EXPECT_STREQ("SouthEast", confDirectionName(9));
    EXPECT_STREQ("relativeTo", confPlacementName(0));
    EXPECT_STREQ("northWestOf", confPlacementName(6));
    EXPECT_STREQ("", confDirectionName(10));
    EXPECT_STREQ("", confPlacementName(-1));
}

TEST(ConfigEntries, CopiesOwnTheirTextsAndAppendToTheList)
{
    DisplaySpec *list = NULL;
    MetaScreenSpec *metas = NULL;
    DisplaySpec *described = confNewDisplaySpec(&list);
    ASSERT_NE(nullptr, described);
    described->display = strdup(":0.0");
    described->name = strdup("main");
    described->comment = strdup("# c\n");
    DisplaySpec *copy = confCopyDisplaySpec(described);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(nullptr, copy->next);
    EXPECT_STREQ("main", copy->name);
    EXPECT_NE(described->name, copy->name);
    EXPECT_NE(described->glLibraries, copy->glLibraries);
    EXPECT_STREQ("libGL:libGL.so.1", copy->glLibraries);
    free(copy->display);
    copy->display = strdup(":0.1");
    confAppendDisplaySpec(&list, copy);
    EXPECT_EQ(copy, list->next);
    EXPECT_EQ("ok", linksOf(list));
    EXPECT_STREQ(":0.0", list->display);
    confNewMetaScreenSpec(&metas);
    MetaScreenSpec *second = confNewMetaScreenSpec(&metas);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ("ok", linksOf(metas));
    EXPECT_EQ(-1, second->change.referenceIndex);
    confFreeDisplaySpecs(&list); // each text once: ASan reports a double free
    confFreeMetaScreenSpecs(&metas);
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(nullptr, metas);
}

} // namespace
