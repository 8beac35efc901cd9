// A MetaScreen of two Heads and two clients of one link each, whose links
// keep the requests they would send in `written`; what the watched log
// channels say is kept as "channel: message" in `logged`. The GLX record and
// tag tests share it.
#pragma once

#include "Xext/ext_records.h"

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/glx/glx.h"
#include "runtime/logging.h"

template <typename T> T *zeroed()
{
    return static_cast<T *>(calloc(1, sizeof(T)));
}

inline constexpr uint8_t glxMajor = 150;

class GlxTwoHeadsBed : public ExtRecords {
protected:
    void setUpBed(std::initializer_list<LogChannel **> watched)
    {
        ExtRecords::SetUp();
        if (!logStepChannel) {
            static char program[] = "glx-test";
            static char *argv[] = {program, NULL};
            logInit(1, argv, "0", "0");
        }
        savedChannels = logSaveChannels();
        for (LogChannel **channel : watched)
            logEnable(*channel);
        savedHook = logWriteHook;
        logWriteHook = captureLog;
        logged().clear();
        savedClient = currentClient;

        proxyState->extensions.glx.major = glxMajor;
        for (Head &head : heads)
            head.metaScreen = &twoHeads;
        heads[0].next = &heads[1];
        heads[0].prev = &heads[1];
        heads[1].prev = &heads[0];
        twoHeads.heads = &heads[0];
        twoHeads.headCount = 2;
        for (int i = 0; i < 2; i++) {
            links[i].writer.reserve = reserve;
            links[i].writer.user = this;
            linkOf[i] = &links[i];
            clients[i].index = i + 1;
            clients[i].links = &linkOf[i];
            clients[i].linkCount = 1;
        }
        currentClient = &clients[0];
    }
    void TearDown() override
    {
        currentClient = NULL;
        ExtRecords::TearDown();
        currentClient = savedClient;
        logWriteHook = savedHook;
        logRestoreChannels(savedChannels);
    }
    // Fills the header as a DisplayLink's writer does.
    static uint8_t *reserve(void *user, uint8_t major, uint8_t minor, uint32_t length)
    {
        auto *self = static_cast<GlxTwoHeadsBed *>(user);
        std::vector<uint8_t> request(length);
        request[0] = major;
        request[1] = minor;
        request[2] = (uint8_t)(length / 4);
        self->written.push_back(request);
        return self->written.back().data();
    }
    static std::vector<std::string> &logged()
    {
        static std::vector<std::string> lines;
        return lines;
    }

    Head heads[2]{};
    MetaScreen twoHeads{};
    DisplayLink links[2]{};
    DisplayLink *linkOf[2]{};
    ProxyClient clients[2]{};
    std::vector<std::vector<uint8_t>> written;

private:
    static void captureLog(LogChannel *channel, const char *, int, const char *message)
    {
        logged().push_back(std::string(channel->name) + ": " + message);
    }
    ProxyClient *savedClient = NULL;
    LogChannel *savedChannels = NULL;
    LogWriteHook *savedHook = NULL;
};
