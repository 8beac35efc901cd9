// Xext/capturewriter.h - a RequestWriter that keeps each request written
// through it whole, as a display would get it in the proxy's byte order,
// and gives no room once `room` requests were taken.
#pragma once
#include "Proxy/road/displaylink.h"
#include "Proxy/road/wire.h"

#include <cstdint>
#include <vector>

struct CapturedRequests {
    RequestWriter writer{0, 0, reserve, this};
    std::vector<std::vector<uint8_t>> requests;
    size_t room = 1000;

    static uint8_t *reserve(void *user, uint8_t major, uint8_t dataByte, uint32_t length)
    {
        auto *self = static_cast<CapturedRequests *>(user);
        if (self->requests.size() >= self->room)
            return nullptr;
        self->requests.emplace_back(length, 0);
        uint8_t *request = self->requests.back().data();
        request[0] = major;
        request[1] = dataByte;
        wirePut16(request + 2, length / 4);
        return request;
    }
};
