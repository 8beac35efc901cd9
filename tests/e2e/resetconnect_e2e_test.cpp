// e2e/resetconnect_e2e_test.cpp - clients that come and go one after the
// other make the program reset at every leave, and others connect while
// those resets run: every one of them is answered, none is left waiting.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"

#include <X11/Xproto.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// One short client: its setup answered and a round trip made. Empty when
// all went well, else what went wrong.
std::string shortClient(const std::string &display)
{
    RawClient client;
    if (!client.connect(display))
        return "connect failed";
    int status = client.setup();
    if (status != 1)
        return status < 0 ? "no setup answer" : "setup refused: " + client.reason;
    if (!client.send({X_GetInputFocus, 0, 1, 0}))
        return "request not sent";
    std::vector<uint8_t> reply = client.receive(32);
    if (reply.size() != 32 || reply[0] != 1)
        return "no reply";
    return "";
}

using ResetConnect = ProgramFixture;

TEST_F(ResetConnect, ClientsConnectingAcrossResetsAreAllAnswered)
{
    session.reset(); // from here every leave of the last client resets
    const size_t resetsBefore = run->count("Sleeping");
    std::atomic<bool> done{false};
    std::vector<std::string> lateFailures;
    int late = 0;
    // Clients that arrive at any moment of the resets, most of them while
    // the program sleeps or connects to its display again.
    std::thread arriving([&] {
        for (int i = 0; !done; i++) {
            std::string failure = shortClient(proxy);
            late++;
            if (!failure.empty()) {
                lateFailures.push_back(std::to_string(i) + ": " + failure);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(37 * (i % 7)));
        }
    });
    // Short clients one after the other until resets enough ran between
    // them (each leave that finds no other client resets).
    std::vector<std::string> failures;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    for (int i = 0; run->count("Sleeping") < resetsBefore + 4; i++) {
        if (std::chrono::steady_clock::now() > end)
            break;
        std::string failure = shortClient(proxy);
        if (!failure.empty()) {
            failures.push_back(std::to_string(i) + ": " + failure);
            break;
        }
    }
    done = true;
    arriving.join();
    EXPECT_TRUE(failures.empty()) << failures.front() << run->log();
    EXPECT_TRUE(lateFailures.empty()) << lateFailures.front() << run->log();
    // The pattern did what it is for: resets ran and clients met them.
    EXPECT_GE(run->count("Sleeping"), resetsBefore + 4) << run->log();
    EXPECT_GT(late, 2);
}

} // namespace
