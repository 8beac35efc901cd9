// bench/soak.cpp - a long run of many clients through the proxy: each does
// round trips, draws segments, puts and gets images on a pixmap of its own,
// and now and then dies in the middle of its requests and connects again.
// Every interval it prints the proxy's resident memory and descriptor count
// and what the clients met; both figures should stay flat after the first
// interval. A program, never a test: bench/soak builds and runs it.
//
//   ortsoak --proxy-command CMD [--minutes M] [--clients N] [--interval S]
//           [--kill-percent P] [--pause-ms MS]
//
// CMD starts the proxy as for ortbench ("%t" the target display, "%n" the
// display number to listen on).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

#include "servers.h"

namespace {

struct Options {
    std::string proxyCommand;
    double minutes = 10;
    int clients = 200;
    double interval = 60;    // seconds between reports
    double killPercent = 0.5; // chance per round that a client dies mid-way
    int pauseMs = 20;        // between a client's rounds
};

bool parseOptions(int argc, char **argv, Options *o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        const char *value = argv[i + 1];
        if (arg == "--proxy-command") o->proxyCommand = value;
        else if (arg == "--minutes") o->minutes = atof(value);
        else if (arg == "--clients") o->clients = atoi(value);
        else if (arg == "--interval") o->interval = atof(value);
        else if (arg == "--kill-percent") o->killPercent = atof(value);
        else if (arg == "--pause-ms") o->pauseMs = atoi(value);
        else return false;
    }
    return argc % 2 == 1 && !o->proxyCommand.empty() && o->minutes > 0 && o->clients > 0 &&
           o->interval > 0;
}

// What the clients met, summed over all of them.
struct Tally {
    std::atomic<long> rounds{0};
    std::atomic<long> xErrors{0};        // X errors in replies
    std::atomic<long> brokenConnections{0}; // ended without the client asking
    std::atomic<long> failedConnects{0};
    std::atomic<long> kills{0};
    std::atomic<int> connected{0};
};

constexpr int side = 64;

// One client: a connection, a pixmap and a GC on it.
struct Client {
    xcb_connection_t *c = nullptr;
    xcb_pixmap_t pixmap = 0;
    xcb_gcontext_t gc = 0;

    bool open(const std::string &display) {
        c = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c)) {
            close();
            return false;
        }
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        pixmap = xcb_generate_id(c);
        gc = xcb_generate_id(c);
        xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, side, side);
        uint32_t values[] = {screen->white_pixel};
        xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, values);
        return true;
    }
    void close() {
        if (c)
            xcb_disconnect(c);
        c = nullptr;
    }
    // Requests in flight, then the socket shut as a killed process leaves it.
    void die(std::mt19937 &random) {
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0, side, side, ~0u);
        for (int i = 0; i < (int)(random() % 50); i++)
            xcb_get_input_focus(c);
        xcb_flush(c);
        shutdown(xcb_get_file_descriptor(c), SHUT_RDWR);
        close();
    }
    // One round; false when the connection broke.
    bool round(std::mt19937 &random, const std::vector<uint8_t> &image, Tally *tally) {
        xcb_generic_error_t *error = nullptr;
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), &error));
        tally->xErrors += error != nullptr;
        free(error);
        xcb_segment_t segments[32];
        for (xcb_segment_t &s : segments)
            s = {int16_t(random() % side), int16_t(random() % side), int16_t(random() % side),
                 int16_t(random() % side)};
        xcb_poly_segment(c, pixmap, gc, 32, segments);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, side, side, 0, 0, 0, 24,
                      (uint32_t)image.size(), image.data());
        error = nullptr;
        xcb_get_image_reply_t *reply = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0, side, side, ~0u), &error);
        tally->xErrors += error != nullptr;
        free(error);
        bool alive = reply || !xcb_connection_has_error(c);
        free(reply);
        return alive && !xcb_connection_has_error(c);
    }
};

void runClient(int index, const Options &o, const std::string &display,
               std::atomic<bool> *stop, Tally *tally) {
    std::mt19937 random((unsigned)index * 7919u + 1);
    std::vector<uint8_t> image(side * side * 4);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = (uint8_t)(i * 31 + (size_t)index);
    Client client;
    while (!stop->load()) {
        if (!client.c) {
            if (!client.open(display)) {
                tally->failedConnects++;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            tally->connected++;
        }
        if (!client.round(random, image, tally)) {
            tally->brokenConnections++;
            tally->connected--;
            client.close();
            continue;
        }
        tally->rounds++;
        if (random() % 100000 < (unsigned)(o.killPercent * 1000)) {
            tally->kills++;
            tally->connected--;
            client.die(random);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(o.pauseMs));
    }
    if (client.c)
        tally->connected--;
    client.close();
}

int descriptorCount(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *directory = opendir(path.c_str());
    if (!directory)
        return -1;
    int count = 0;
    while (dirent *entry = readdir(directory))
        count += entry->d_name[0] != '.';
    closedir(directory);
    return count;
}

struct Sample {
    long residentKb;
    int descriptors;
};

Sample report(double minutes, const ServerProcess &proxy, const Tally &tally) {
    long peak, current;
    proxy.residentKb(&peak, &current);
    Sample sample = {current, descriptorCount(proxy.pid())};
    printf("%7.1f min  proxy %7ld KB resident, %5d descriptors | clients %4d connected, "
           "%8ld rounds, %ld X errors, %ld broken, %ld failed connects, %ld killed\n",
           minutes, sample.residentKb, sample.descriptors, tally.connected.load(),
           tally.rounds.load(), tally.xErrors.load(), tally.brokenConnections.load(),
           tally.failedConnects.load(), tally.kills.load());
    fflush(stdout);
    return sample;
}

// The growth after the first report, in memory and descriptors.
void verdict(const std::vector<Sample> &samples) {
    if (samples.size() < 3) {
        printf("too short a run for a verdict: at least two reports are needed\n");
        return;
    }
    long lowKb = samples[1].residentKb, highKb = lowKb;
    int lowFds = samples[1].descriptors, highFds = lowFds;
    for (size_t i = 1; i < samples.size(); i++) {
        lowKb = std::min(lowKb, samples[i].residentKb);
        highKb = std::max(highKb, samples[i].residentKb);
        lowFds = std::min(lowFds, samples[i].descriptors);
        highFds = std::max(highFds, samples[i].descriptors);
    }
    printf("after the first report: resident %ld..%ld KB, descriptors %d..%d\n", lowKb, highKb,
           lowFds, highFds);
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parseOptions(argc, argv, &o)) {
        fprintf(stderr, "usage: ortsoak --proxy-command CMD [--minutes M] [--clients N] "
                        "[--interval S] [--kill-percent P] [--pause-ms MS]\n");
        return 2;
    }
    benchAdoptOrphans();
    ServerProcess xvfb, proxy;
    std::string failure = xvfb.startXvfb();
    if (failure.empty())
        failure = proxy.startProxy(o.proxyCommand, xvfb.number());
    if (!failure.empty()) {
        fprintf(stderr, "ortsoak: %s\n", failure.c_str());
        return 1;
    }
    printf("soak: %d clients through the proxy %s in front of %s for %.1f min\n", o.clients,
           proxy.display().c_str(), xvfb.display().c_str(), o.minutes);
    std::vector<Sample> samples;
    samples.push_back(report(0, proxy, Tally()));
    std::atomic<bool> stop{false};
    Tally tally;
    std::vector<std::thread> threads;
    for (int i = 0; i < o.clients; i++)
        threads.emplace_back(runClient, i, std::cref(o), proxy.display(), &stop, &tally);
    auto start = std::chrono::steady_clock::now();
    for (int n = 1; n * o.interval <= o.minutes * 60 + 1e-9; n++) {
        std::this_thread::sleep_until(start + std::chrono::duration<double>(n * o.interval));
        samples.push_back(report(n * o.interval / 60, proxy, tally));
    }
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    printf("clients gone:\n");
    report(o.minutes, proxy, tally);
    verdict(samples);
    return 0;
}
