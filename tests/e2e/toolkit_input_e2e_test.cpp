// e2e/toolkit_input_e2e_test.cpp - real toolkit clients through the program
// in front of Xvfb, with XKEYBOARD enabled and XTEST forwarded or emulated:
// a Qt 5 and a GTK 3 client start, take a click on their button and typed
// text from xdotool run through the program, and show the same window
// picture as the same client run on Xvfb directly, with xdotool there.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "e2e/xtestways.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::vector<std::string> Argv;

// Both clients lay out the same window: a button (click at 120, 30), a
// label that counts the clicks and a text entry (click at 120, 115), at
// fixed places; they say on standard output what reached them. The text
// cursor does not blink and nothing animates, so the picture settles.
const char qtClient[] = R"(import sys
from PyQt5.QtWidgets import QApplication, QLabel, QLineEdit, QPushButton, QWidget
app = QApplication(sys.argv)
app.setCursorFlashTime(0)
window = QWidget()
window.setWindowTitle('orttoolkit')
window.setGeometry(40, 40, 240, 140)
window.setFixedSize(240, 140)
button = QPushButton('press me', window)
button.setGeometry(10, 10, 220, 40)
label = QLabel('no clicks', window)
label.setGeometry(10, 60, 220, 30)
entry = QLineEdit(window)
entry.setGeometry(10, 100, 220, 30)
clicks = [0]
def clicked():
    clicks[0] += 1
    label.setText('clicks: %d' % clicks[0])
    print('clicked', clicks[0], flush=True)
button.clicked.connect(clicked)
entry.textChanged.connect(lambda text: print('text', text, flush=True))
window.show()
app.exec_()
)";

const char gtkClient[] = R"(import gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk
settings = Gtk.Settings.get_default()
settings.set_property('gtk-cursor-blink', False)
settings.set_property('gtk-enable-animations', False)
window = Gtk.Window(title='orttoolkit')
window.set_default_size(240, 140)
window.set_resizable(False)
window.move(40, 40)
place = Gtk.Fixed()
window.add(place)
button = Gtk.Button(label='press me')
button.set_size_request(220, 40)
place.put(button, 10, 10)
label = Gtk.Label(label='no clicks')
label.set_size_request(220, 30)
place.put(label, 10, 60)
entry = Gtk.Entry()
entry.set_size_request(220, 30)
place.put(entry, 10, 100)
clicks = [0]
def clicked(widget):
    clicks[0] += 1
    label.set_text('clicks: %d' % clicks[0])
    print('clicked', clicks[0], flush=True)
button.connect('clicked', clicked)
entry.connect('changed', lambda widget: print('text', widget.get_text(), flush=True))
window.connect('destroy', Gtk.main_quit)
window.show_all()
Gtk.main()
)";

const char typed[] = "Typed in, 42!";

struct Toolkits : XtestWays {
    void SetUp() override
    {
        XtestWays::SetUp();
        if (HasFatalFailure())
            return;
        char directory[] = "/tmp/orttoolkitXXXXXX";
        ASSERT_NE(mkdtemp(directory), nullptr);
        folder = directory;
    }
    void TearDown() override
    {
        if (!folder.empty())
            std::system(("rm -rf '" + folder + "'").c_str());
        XtestWays::TearDown();
    }

    ClientResult xdotool(const std::string &display, const Argv &arguments)
    {
        Argv argv = {"xdotool"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return runXClient(display, argv, 60000, {"XAUTHORITY=/nonexistent"});
    }

    // Runs the client on the display, clicks its button and types into its
    // entry with xdotool on the same display; the window's xwd picture once
    // two readings in a row are alike, or what went wrong.
    std::string pictureOf(const std::string &display, const std::string &script)
    {
        std::string path = folder + "/client.py", out = folder + "/out";
        std::ofstream(path) << script;
        std::ofstream(out).close();
        xdotool(display, {"mousemove", "600", "600"});
        // Fixed scales and no accessibility bus, so both runs draw alike.
        Argv environment = {"XAUTHORITY=/nonexistent",
                            "QT_QPA_PLATFORM=xcb",
                            "QT_FONT_DPI=96",
                            "QT_AUTO_SCREEN_SCALE_FACTOR=0",
                            "QT_LOGGING_RULES=qt.qpa.input=true",
                            "GDK_BACKEND=x11",
                            "GDK_SCALE=1",
                            "NO_AT_BRIDGE=1",
                            "XDG_RUNTIME_DIR=" + folder};
        BackgroundClient client(display,
                                {"sh", "-c",
                                 "exec /usr/bin/python3 " + path + " > " + out + " 2>&1"},
                                environment);
        Argv search = {"search", "--sync", "--onlyvisible", "--name", "^orttoolkit$"};
        std::string window = xdotool(display, search).output;
        if (window.empty() || window.find('\n') != window.size() - 1)
            return "no single window: " + window + fileText(out);
        window.pop_back();
        auto said = [&](const std::string &line) {
            return ProxyRun::waitUntil(30000, [&] {
                return fileText(out).find(line + "\n") != std::string::npos;
            });
        };
        xdotool(display, {"mousemove", "--window", window, "120", "30", "click", "1"});
        if (!said("clicked 1"))
            return "no click: " + fileText(out);
        xdotool(display, {"mousemove", "--window", window, "120", "115", "click", "1"});
        xdotool(display, {"type", "--delay", "20", typed});
        if (!said(std::string("text ") + typed))
            return "not typed: " + fileText(out);
        // No toolkit complaint, such as Qt's input channel saying that its
        // XInput 2 selection was refused (it says so, and that the server
        // has no XInput 2, on its own).
        std::istringstream lines(fileText(out));
        for (std::string line; std::getline(lines, line);)
            for (const char *complaint : {"rror", "failed", "WARNING", "CRITICAL"})
                if (line.rfind("text ", 0) != 0 && line.find(complaint) != std::string::npos)
                    return "the client said: " + fileText(out);
        std::string picture, previous;
        ProxyRun::waitUntil(30000, [&] {
            previous = picture;
            picture = runXClient(display, {"xwd", "-id", window, "-silent"}, 30000,
                                 {"XAUTHORITY=/nonexistent"})
                          .output;
            if (picture.empty() || picture != previous) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return false;
            }
            return true;
        });
        client.kill();
        ProxyRun::waitUntil(20000, [&] {
            return xdotool(display, {"search", "--onlyvisible", "--name", "^orttoolkit$"})
                .output.empty();
        });
        return picture;
    }

    std::string folder;
};

XTEST_WAYS(Toolkits);

TEST_P(Toolkits, ClickedAndTypedIntoTheyLookAsDirectly)
{
    struct Case {
        const char *name;
        const char *script;
    } cases[] = {{"Qt 5", qtClient}, {"GTK 3", gtkClient}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string byDisplay = pictureOf(real(), c.script);
        std::string byProgram = pictureOf(proxy, c.script);
        // 240 by 140 pixels of 4 bytes.
        ASSERT_GT(byDisplay.size(), 134400u) << byDisplay.substr(0, 300);
        ASSERT_EQ(byProgram.size(), byDisplay.size()) << byProgram.substr(0, 300) << run->log();
        size_t differing = 0;
        for (size_t i = 0; i < byDisplay.size(); i++)
            differing += byDisplay[i] != byProgram[i];
        EXPECT_EQ(differing, 0u) << "bytes of the xwd file";
    }
}

} // namespace
