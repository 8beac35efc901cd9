// bench/ceilings.cpp - the socket write and the encoder speed that bound a
// Recording's image rate.
#include "ceilings.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "encoding/encode.h"

namespace {

bool writeWhole(int fd, const uint8_t *data, size_t bytes) {
    while (bytes > 0) {
        ssize_t n = write(fd, data, bytes);
        if (n < 0) return false;
        data += n;
        bytes -= size_t(n);
    }
    return true;
}

double threadCpuSeconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

}  // namespace

double benchSocketWriteUs(size_t bytes, int writes) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return NAN;
    pid_t reader = fork();
    if (reader < 0) {
        close(pair[0]);
        close(pair[1]);
        return NAN;
    }
    if (reader == 0) {
        close(pair[0]);
        std::vector<uint8_t> sink(1 << 20);
        while (read(pair[1], sink.data(), sink.size()) > 0) {
        }
        _exit(0);
    }
    close(pair[1]);
    std::vector<uint8_t> data(bytes, 0x5a);
    std::vector<double> us;
    // The first writes settle the reader and the socket's buffers.
    for (int i = 0; i < writes + 4; i++) {
        auto start = std::chrono::steady_clock::now();
        if (!writeWhole(pair[0], data.data(), bytes)) break;
        if (i >= 4)
            us.push_back(std::chrono::duration<double, std::micro>(
                             std::chrono::steady_clock::now() - start).count());
    }
    close(pair[0]);
    waitpid(reader, nullptr, 0);
    if (us.empty()) return NAN;
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    return us[us.size() / 2];
}

BenchEncoderSpeed benchEncoderSpeed(const char *profile, const uint8_t *image, size_t imageBytes,
                                    size_t blockBytes) {
    std::vector<uint8_t> block(blockBytes);
    for (size_t at = 0; at < blockBytes; at += imageBytes)
        std::copy(image, image + std::min(imageBytes, blockBytes - at), block.begin() + long(at));
    Encoder *encoder;
    const char *error = encCreate(profile, 0, nullptr, &encoder);
    if (error) {
        fprintf(stderr, "ortbench: encoder %s: %s\n", profile, error);
        return {NAN, NAN};
    }
    unsigned char *output = nullptr;
    size_t capacity = 0;
    double cpu = 0, encoded = 0;
    auto begun = std::chrono::steady_clock::now();
    // Blocks until a CPU-second has gone, two at least: the first of a stream
    // pays for the codec's tables.
    for (int blocks = 0; !error && (blocks < 2 || cpu < 1.0); blocks++) {
        double start = threadCpuSeconds();
        error = encEncodeBlock(encoder, block.data(), block.size(), "R", &output, &capacity);
        free(output);
        output = nullptr;
        capacity = 0;
        cpu += threadCpuSeconds() - start;
        encoded += double(block.size());
    }
    const char *destroyed = encDestroy(encoder, nullptr, 0);
    if (error || destroyed) {
        fprintf(stderr, "ortbench: encoder %s: %s\n", profile, error ? error : destroyed);
        return {NAN, NAN};
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    return {encoded / 1e6 / cpu, encoded / 1e6 / seconds};
}

BenchEncodersAtOnce benchEncodersAtOnce(const char *profile, const uint8_t *image,
                                        size_t imageBytes, size_t blockBytes, int threads) {
    std::vector<BenchEncoderSpeed> speeds(size_t(threads), {NAN, NAN});
    std::vector<std::thread> encoders;
    for (int t = 0; t < threads; t++)
        encoders.emplace_back([&, t] {
            speeds[size_t(t)] = benchEncoderSpeed(profile, image, imageBytes, blockBytes);
        });
    for (std::thread &encoder : encoders) encoder.join();
    std::vector<double> perCpuSecond;
    double together = 0;
    for (const BenchEncoderSpeed &speed : speeds) {
        if (std::isnan(speed.perCpuSecond)) return {NAN, NAN};
        perCpuSecond.push_back(speed.perCpuSecond);
        together += speed.perSecond;
    }
    std::nth_element(perCpuSecond.begin(), perCpuSecond.begin() + threads / 2, perCpuSecond.end());
    return {perCpuSecond[size_t(threads / 2)], together};
}
