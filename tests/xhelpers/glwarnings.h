// xhelpers/glwarnings.h - collects what the GL table lookups write on the
// warning channel while it lives, with the source file of each entry.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/logging.h"

class GlWarnings {
public:
    GlWarnings()
    {
        if (!logWarningChannel) {
            static char program[] = "xhelpers_tests";
            char *argv[] = {program, NULL};
            logInit(1, argv, "test", "test");
        }
        saved = logSaveChannels();
        logEnable(logWarningChannel);
        savedHook = logWriteHook;
        logWriteHook = capture;
        entries().clear();
    }
    ~GlWarnings()
    {
        logWriteHook = savedHook;
        logRestoreChannels(saved);
    }
    // "source: message" per entry.
    static std::vector<std::string> &entries()
    {
        static std::vector<std::string> list;
        return list;
    }
    static std::vector<std::string> take()
    {
        std::vector<std::string> list;
        list.swap(entries());
        return list;
    }

private:
    static void capture(LogChannel *channel, const char *source, int, const char *message)
    {
        if (channel == logWarningChannel)
            entries().push_back(std::string(source ? source : "") + ": " + message);
    }
    LogChannel *saved;
    LogWriteHook *savedHook;
};
