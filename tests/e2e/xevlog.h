// e2e/xevlog.h - the input events of an xev log, to compare what one way of
// giving input delivers with another.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <vector>

// The events without serials, windows and times, one line each:
// "name (x,y) root:(x,y) state detail"; motions too when asked.
inline std::vector<std::string> xevInputEvents(const std::string &log, bool motions)
{
    static const std::regex keysAndButtons(
        R"(^(KeyPress|KeyRelease|ButtonPress|ButtonRelease) event)");
    static const std::regex withMotions(
        R"(^(KeyPress|KeyRelease|ButtonPress|ButtonRelease|MotionNotify) event)");
    static const std::regex place(R"(\((-?\d+),(-?\d+)\), root:\((-?\d+),(-?\d+)\))");
    static const std::regex state(R"(state (0x[0-9a-f]+))");
    static const std::regex detail(R"((keycode \d+ \(keysym 0x[0-9a-f]+, \w+\)|button \d+))");
    const std::regex &head = motions ? withMotions : keysAndButtons;
    std::vector<std::string> events;
    std::istringstream lines(log);
    std::string line, current;
    auto finish = [&] {
        if (!current.empty())
            events.push_back(current);
        current.clear();
    };
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_search(line, match, head)) {
            finish();
            current = match[1];
        } else if (line.empty()) {
            finish();
        } else if (!current.empty()) {
            for (const std::regex *field : {&place, &state, &detail})
                if (std::regex_search(line, match, *field))
                    current += " " + match[0].str();
        }
    }
    finish();
    return events;
}
