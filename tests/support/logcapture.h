// Lines logged on the channels a test watches, while the capture lives.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/logging.h"

class LogCapture {
public:
    // program: the name logging starts under when no test started it yet.
    // watchedOnly: keep only the lines of the watched channels, not those of
    // channels that were on already.
    LogCapture(const char *program, std::initializer_list<LogChannel **> channels,
               bool watchedOnly = false)
    {
        if (!logStepChannel) {
            static std::string name;
            static char *argv[] = {nullptr, nullptr};
            name = program;
            argv[0] = name.data();
            logInit(1, argv, "0", "0");
        }
        saved_ = logSaveChannels();
        watched().clear();
        for (LogChannel **channel : channels) {
            logEnable(*channel);
            watched().push_back(*channel);
        }
        watchedOnly_() = watchedOnly;
        savedHook_ = logWriteHook;
        logWriteHook = record;
        lines().clear();
    }
    ~LogCapture()
    {
        logWriteHook = savedHook_;
        logRestoreChannels(saved_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> captured;
        return captured;
    }

private:
    static std::vector<LogChannel *> &watched()
    {
        static std::vector<LogChannel *> channels;
        return channels;
    }
    static bool &watchedOnly_()
    {
        static bool only = false;
        return only;
    }
    static void record(LogChannel *channel, const char *, int, const char *message)
    {
        if (!watchedOnly_() ||
            std::find(watched().begin(), watched().end(), channel) != watched().end())
            lines().push_back(message);
    }
    LogChannel *saved_;
    LogWriteHook *savedHook_;
};
