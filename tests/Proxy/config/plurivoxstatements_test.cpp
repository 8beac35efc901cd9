// The configuration language's statements: what a wrong value says, and the
// names of the workarounds.
#include "Proxy/config/plurivoxfixture.h"

#include <string>
#include <vector>

namespace {

// A word that a statement does not take, and that names no file, is that
// statement's wrong value: the message names the word, the statement and
// what it takes. Where the word names a file, or stands where a statement
// begins, it is still read as a file name.
TEST_F(ConfigText, WrongValuesNameTheStatementAndWhatItTakes)
{
    Dump defaults;
    ASSERT_EQ("", parse("", &defaults));
    const std::string logTypes = "for statement logTypes (accepted: all, none, XErrors, "
                                 "ExtensionDetails, ClientNames, XHints, XClients, progress, "
                                 "verbose, RANDR, each also with + or -) in ";
    const std::string tags = "for statement tags (accepted: none, optimizedDraw, anyScreen, "
                             "buggyRANDR, each also with + or -) in ";
    const std::string line1 = "command-line parameter, line 1";
    const std::string messages[] = {
        "Invalid value '+XClient' " + logTypes + line1,
        "Invalid value 'progres' " + logTypes + line1,
        "Invalid value 'XHint' " + logTypes + "@/types.conf, line 3",
        "Invalid value 'anyScren' " + tags + line1,
        "Invalid value 'on' " + tags + line1,
        "Invalid value 'yes' for statement glxVorn (accepted: on, off, libraryPath LIBRARIES, "
        "memoryLimit SIZE, beginTimeout DURATION, leftThreads COUNT) in " +
            line1,
        "Invalid value 'onn' for statement noReset (accepted: on, off) in " + line1,
        "Invalid value 'yes' for statement emulateDoubleBuffer (accepted: on, off) in " + line1,
        "Invalid value 'sometimes' for statement xdmcpMode (accepted: off, broadcast, indirect, "
        "query, once) in " +
            line1,
        "Invalid value 'PseudoColor16' for statement emulateVisual (accepted: none, PseudoColor4, "
        "PseudoColor8, only) in " +
            line1,
        "Invalid value 'on' for statement extensions (accepted: none or extension names, each also "
        "with + or -) in " +
            line1,
        "Invalid value 'ForgetGravity' for statement workarounds (accepted: none, "
        "ForgetBitGravity, "
        "RefreshBitGravity, ExposeInsteadOfGraphicsExpose, ExposeAfterGraphicsExpose, "
        "ExposeBeforeGraphicsExpose, SimulateAllExtensions, GLX13, NoNoXKB, MotionCompression, "
        "SelectScreenChangeEvents, each also with + or -) in " +
            line1,
        "Syntax error or no configuration file 'noRest' in " + line1,
        "Syntax error or no configuration file '+XClients' in " + line1,
    };
    const ConfigCase cases[] = {
        {"a log type with a sign", "logTypes +XClient", {}, NULL, {}, messages[0].c_str()},
        {"a wrong log type after a right one",
         "logTypes XClients progres",
         {},
         NULL,
         {},
         messages[1].c_str()},
        {"a wrong log type in a file",
         "source $CONFDIR/types.conf",
         {{"types.conf", "# more\nlogTypes XClients\n  XHint\n"}},
         NULL,
         {},
         messages[2].c_str()},
        {"a misspelt tag", "screen a tags anyScren", {}, NULL, {}, messages[3].c_str()},
        {"a value word a list does not take",
         "screen a tags on",
         {},
         NULL,
         {},
         messages[4].c_str()},
        {"a wrong direct GL switch", "screen a glxVorn yes", {}, NULL, {}, messages[5].c_str()},
        {"a wrong on/off value", "noReset onn", {}, NULL, {}, messages[6].c_str()},
        {"a wrong optional on/off value",
         "screen a emulateDoubleBuffer yes",
         {},
         NULL,
         {},
         messages[7].c_str()},
        {"a wrong XDMCP mode", "xdmcpMode query sometimes", {}, NULL, {}, messages[8].c_str()},
        {"a wrong emulated visual",
         "screen a emulateVisual PseudoColor16",
         {},
         NULL,
         {},
         messages[9].c_str()},
        {"a keyword an extension list does not take",
         "extensions +RANDR on",
         {},
         NULL,
         {},
         messages[10].c_str()},
        {"a misspelt workaround", "workarounds ForgetGravity", {}, NULL, {}, messages[11].c_str()},
        {"a misspelt statement may be a file", "noRest on", {}, NULL, {}, messages[12].c_str()},
        {"after a statement that ended, a file was meant",
         "noReset on +XClients",
         {},
         NULL,
         {},
         messages[13].c_str()},
        {"a file after a list is still read",
         "screen a tags anyScreen $CONFDIR/more.conf",
         {{"more.conf", "nice 3\n"}},
         NULL,
         {"nice=3", "head[0].tags=0x10400000"},
         NULL},
        {"a file after a log type is still read",
         "logTypes XClients $CONFDIR/more.conf",
         {{"more.conf", "nice 3\n"}},
         NULL,
         {"nice=3", "logTypes=0x100"},
         NULL},
    };
    for (const ConfigCase &c : cases)
        check(c, defaults);
}

TEST(ConfigValues, WorkaroundNames)
{
    const struct {
        uint32_t mask;
        const char *names;
    } cases[] = {
        {0, "none"},
        {0x4000, "none"},
        {0x4, "ForgetBitGravity"},
        {0x1 | 0x4000 | 0x100000, "ActiveDrawInWindow NoGLXDestroyPbuffer"},
        {0x200000, "none"},
        {0x1FFFFF, "ActiveDrawInWindow MapDiscardExpose ForgetBitGravity RefreshBitGravity "
                   "ExposeInsteadOfGraphicsExpose ExposeAfterGraphicsExpose "
                   "ExposeBeforeGraphicsExpose FixPointerCoordinates BogusSunKeyboard "
                   "SimulateAllExtensions AbsoluteInputDeviceMode GLX13 WMIgnoresMoveWindow "
                   "WMIncludesDecoration MotionCompression SelectScreenChangeEvents "
                   "RANDREmulation BadSequenceNumbers NoGLXCopyContext NoGLXDestroyPbuffer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_STREQ(c.names, confWorkaroundNames(c.mask));
    }
}

} // namespace
