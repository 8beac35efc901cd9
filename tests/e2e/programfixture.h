// e2e/programfixture.h - the program in front of an Xvfb of the test's own,
// for the end-to-end tests that compare what clients get through it with
// what they get from the display directly.
//
// One raw connection to the program stays open for the whole test, as a
// session's window manager would: the program resets when its last client
// leaves (stopping the retained clients and any client that connects in that
// moment), while the Xvfb runs with -noreset. With the session connection
// the stock clients of a test come and go one after the other, and what one
// of them changed (the host list, a retained window) is there for the next.
#pragma once
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "e2e/proxyrun.h"
#include "e2e/rawclient.h"
#include "support/xvfb.h"

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// xdpyinfo -queryExtensions' list on a display: each name with the rest of
// its line (the opcode and the event and error bases).
inline std::map<std::string, std::string> queriedExtensions(const std::string &display)
{
    std::map<std::string, std::string> listed;
    ClientResult result =
        runXClient(display, {"xdpyinfo", "-queryExtensions"}, 60000, {"XAUTHORITY=/nonexistent"});
    std::regex line(R"(^    (.+?)  (\(opcode: .*\))$)");
    std::istringstream lines(result.output);
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (std::regex_match(text, match, line))
            listed[match[1]] = match[2];
    }
    return listed;
}

struct ProgramFixture : ::testing::Test {
    void SetUp() override { start(); }
    void TearDown() override
    {
        session.reset();
        run.reset();
        xvfb.reset();
    }
    // A new Xvfb with the options and the program in front of it with the
    // further configuration (statements after the screen's "display");
    // serving once it reported its screen and took the session connection.
    void start(const XvfbOptions &options = XvfbOptions(),
               const std::vector<std::string> &configuration = {},
               const std::vector<std::string> &environment = {})
    {
        session.reset();
        run.reset();
        xvfb = std::make_unique<Xvfb>(options);
        ASSERT_TRUE(xvfb->ok()) << xvfb->error();
        std::string display = displayServed();
        ASSERT_FALSE(display.empty());
        std::vector<std::string> all = {"screen", "s0", "display", display + ".0"};
        all.insert(all.end(), configuration.begin(), configuration.end());
        run = std::make_unique<ProxyRun>(display, all, environment);
        // The screen report; a program built with a sanitizer on a loaded
        // machine may take a minute to bring its GL library up.
        ASSERT_TRUE(run->waitFor("dpi", 120000)) << run->log();
        proxy = ":" + std::to_string(run->number());
        session = std::make_unique<RawClient>();
        ASSERT_TRUE(session->connect(proxy));
        ASSERT_EQ(session->setup(), 1) << session->reason << run->log();
    }
    std::string real() const { return xvfb->display(); }
    // The display the program is put in front of, once the Xvfb runs: the
    // Xvfb itself unless a fixture puts something between the two ("" when
    // that failed).
    virtual std::string displayServed() { return xvfb->display(); }

    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<ProxyRun> run;
    std::unique_ptr<RawClient> session;
    std::string proxy; // the program's display, ":<n>"
};

// The extensions the program's log says it set up and did not give up
// ("Init NAME 1.0 (op=...", then "NAME: <why>" for one whose init failed),
// in name order.
inline std::vector<std::string> registeredExtensions(const std::string &log)
{
    std::vector<std::string> names;
    std::regex init("Init (.+) [0-9]+\\.[0-9]+ \\(op=");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, init))
            names.push_back(match[1]);
        // The registry says "<name>: <why>" of an init that failed (one not
        // built yet among them) and drops the extension.
        else if (!names.empty() && line.find(names.back() + ": ") != std::string::npos)
            names.pop_back();
    }
    std::sort(names.begin(), names.end());
    return names;
}
