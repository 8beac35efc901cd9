// bench/gl.cpp - the gears client's frames per second directly, through the
// proxy that renders GL itself and through a relay to a display's own
// indirect GL.
#include "gl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "servers.h"
#include "table.h"

namespace {

using Clock = std::chrono::steady_clock;

// Frames of one client run at scale 1: two to four seconds on a loaded
// machine. Short runs favour the direct client: a process just started
// draws its first few hundred frames faster than its later ones (seen on a
// loaded machine: 100 frames at 650-1300 per second, 2000 at 460-630),
// while the proxy, running all along, keeps its pace.
constexpr int listFrames = 2000;
constexpr int immediateFrames = 1200;
// A client that has not finished by then is ended and its run counted lost.
constexpr int clientTimeoutMs = 300000;
// Pixels above the clear colour that show the gears were drawn (they cover
// about a quarter of the window).
constexpr long litEnough = 5000;
constexpr int minimumRuns = 5;

struct Path {
    const char *name;
    const char *what;
    std::string display;
    bool indirect;
    bool mustDraw;  // false: the reference, whose GL may render nothing
    const ServerProcess *middle;  // the proxy or the relay; NULL directly
    const ServerProcess *server;
};

struct Scene {
    const char *name;
    const char *argument;  // NULL: the default, display lists
    int frames;
};

// One client run: its frames per second and the CPU time per frame (ms) of
// the client, of the process between it and the display, and of the X
// server; NaN where it failed or there is none.
struct Sample {
    double fps = NAN, clientMs = NAN, middleMs = NAN, serverMs = NAN;
    long shown = -1, lit = -1;  // pixels of the gears in the window, read back
    std::string renderer;
};

Sample runClient(const std::string &client, const Path &path, const Scene &scene,
                 std::vector<std::string> *problems) {
    Sample sample;
    std::string frames = std::to_string(scene.frames);
    const char *argv[] = {client.c_str(), "--handshake", "--frames", frames.c_str(),
                          scene.argument, nullptr};
    int out[2], in[2];
    std::string error;
    pid_t pid = benchStartGlClient(argv, path.display, path.indirect, in, out, &error);
    if (pid < 0) {
        problems->push_back("GL: " + error);
        return sample;
    }
    // The CPU time of the proxy or relay and of the server over the timed
    // frames alone: between the client's "ready" and its "timed".
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(clientTimeoutMs);
    std::string output;
    double middleBefore = NAN, serverBefore = NAN, middleAfter = NAN, serverAfter = NAN;
    bool ended = pid > 0 && benchReadUntil(out[0], deadline, "ready\n", 0, &output);
    if (ended) {
        middleBefore = path.middle ? path.middle->cpuMs() : NAN;
        serverBefore = path.server->cpuMs();
        ended = write(in[1], "go\n", 3) == 3 &&
                benchReadUntil(out[0], deadline, "timed\n", output.find("ready\n"), &output);
    }
    if (ended) {
        middleAfter = path.middle ? path.middle->cpuMs() : NAN;
        serverAfter = path.server->cpuMs();
        ended = write(in[1], "go\n", 3) == 3 && benchReadUntil(out[0], deadline, "", 0, &output);
    }
    if (!ended && pid > 0) kill(pid, SIGKILL);
    close(out[0]);
    close(in[1]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    int count = 0, direct = 0;
    double seconds = 0, clientMs = 0;
    char renderer[256] = "";
    size_t at = output.find("frames ");
    bool parsed = at != std::string::npos &&
                  sscanf(output.c_str() + at,
                         "frames %d seconds %lf cpu %lf direct %d shown %ld lit %ld "
                         "renderer %255[^\n]",
                         &count, &seconds, &clientMs, &direct, &sample.shown, &sample.lit,
                         renderer) == 7;
    if (pid < 0 || !ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !parsed ||
        seconds <= 0) {
        std::string text = output.substr(0, 300);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        problems->push_back(std::string("GL: the client failed on ") + path.name + ", " +
                            scene.name + (ended ? "" : " (it ended early or ran out of time)") +
                            (text.empty() ? "" : ": " + text));
        return sample;
    }
    if (bool(direct) == path.indirect)
        problems->push_back(std::string("GL: the client's context on ") + path.name + " is " +
                            (direct ? "direct" : "indirect"));
    if (path.mustDraw && sample.shown < litEnough)
        problems->push_back(std::string("GL: the swapped gears do not show in the window on ") +
                            path.name + ", " + scene.name);
    if (path.mustDraw && sample.lit < litEnough)
        problems->push_back(std::string("GL: the gears read back are not there on ") + path.name +
                            ", " + scene.name);
    sample.fps = count / seconds;
    sample.clientMs = clientMs / count;
    sample.middleMs = (middleAfter - middleBefore) / count;
    sample.serverMs = (serverAfter - serverBefore) / count;
    sample.renderer = renderer;
    return sample;
}

}  // namespace

// In the child about to run the client: the variables that steer its GL
// library, sending GL to the display (indirect) or rendering itself, and
// DISPLAY.
static void steerGl(const std::string &display, bool indirect) {
    for (const char *name : {"LIBGL_ALWAYS_INDIRECT", "LIBGL_ALWAYS_SOFTWARE", "LIBGL_DRI3_DISABLE",
                             "__GLX_VENDOR_LIBRARY_NAME", "MESA_LOADER_DRIVER_OVERRIDE",
                             "GALLIUM_DRIVER"})
        unsetenv(name);
    setenv(indirect ? "LIBGL_ALWAYS_INDIRECT" : "LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("DISPLAY", display.c_str(), 1);
}

pid_t benchStartGlClient(const char *const *argv, const std::string &display, bool indirect,
                         int in[2], int out[2], std::string *error) {
    in[0] = in[1] = out[0] = out[1] = -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    if (pipe2(in, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        close(out[0]);
        close(out[1]);
        out[0] = out[1] = in[0] = in[1] = -1;
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        signal(SIGPIPE, SIG_DFL);
        steerGl(display, indirect);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    if (pid < 0) {
        *error = std::string("fork: ") + strerror(errno);
        close(out[0]);
        close(in[1]);
    }
    return pid;
}

bool benchReadUntil(int fd, std::chrono::steady_clock::time_point deadline, const char *marker,
                    size_t from, std::string *output) {
    for (;;) {
        if (*marker && output->find(marker, from) != std::string::npos) return true;
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                           .count());
        struct pollfd p = {fd, POLLIN, 0};
        int ready = left > 0 ? poll(&p, 1, left) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[512];
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return !*marker;
        output->append(chunk, size_t(got));
    }
}

std::string benchGlClientPath() {
    char self[4096];
    ssize_t got = readlink("/proc/self/exe", self, sizeof self - 1);
    if (got <= 0) return "ortglgears";
    std::string path(self, size_t(got));
    return path.substr(0, path.rfind('/') + 1) + "ortglgears";
}

void benchRunGl(const ServerProcess &xvfb, const std::string &proxyCommand,
                const BenchAuthority *authority, double scale, int runs,
                std::vector<std::string> *problems) {
    ServerProcess proxy, iglx, relay;
    if (!proxyCommand.empty()) {
        std::string failure = proxy.startProxy(proxyCommand, xvfb.number(), authority);
        if (!failure.empty()) problems->push_back("GL: " + failure);
    }
    std::string failure = iglx.startXvfb(authority, "+iglx");
    if (failure.empty()) failure = relay.startRelay(iglx.number(), authority);
    if (!failure.empty()) problems->push_back("GL: " + failure + " (the +iglx reference)");

    std::vector<Path> paths = {
        {"direct", "the client renders (LIBGL_ALWAYS_SOFTWARE, direct context) on Xvfb",
         xvfb.display(), false, true, nullptr, &xvfb},
        {"proxy", "indirect (LIBGL_ALWAYS_INDIRECT) to the proxy, which renders (glxVorn on)",
         proxy.pid() > 0 ? proxy.display() : "", true, true, &proxy, &xvfb},
        {"relay+iglx", "indirect through socat to Xvfb +iglx: the display's own GL",
         relay.pid() > 0 ? relay.display() : "", true, false, &relay, &iglx},
    };
    std::vector<Scene> scenes = {
        {"lists", nullptr, std::max(1, int(listFrames * scale))},
        {"glBegin", "--immediate", std::max(1, int(immediateFrames * scale))},
    };
    std::string client = benchGlClientPath();
    // [scene][path]: every run's sample.
    std::vector<std::vector<std::vector<Sample>>> samples(
        scenes.size(), std::vector<std::vector<Sample>>(paths.size()));
    // Frames per second swing with the machine's load from one client run
    // to the next: at least five runs, each path's ratio taken against the
    // direct run beside it, the paths' order turned round every other run.
    runs = std::max(runs, minimumRuns);
    for (int run = 0; run < runs; run++)
        for (size_t s = 0; s < scenes.size(); s++)
            for (size_t i = 0; i < paths.size(); i++) {
                size_t p = run % 2 ? paths.size() - 1 - i : i;
                samples[s][p].push_back(paths[p].display.empty()
                                            ? Sample{}
                                            : runClient(client, paths[p], scenes[s], problems));
            }

    printf("\nGL: frames per second of the gears client (300x300, double-buffered, lighting; "
           "medians of %d runs)\n", runs);
    for (const Path &path : paths)
        printf("  %-10s %s%s\n", path.name, path.what, path.display.empty() ? " (not started)" : "");
    printf("  scenes: lists: %d frames, each gear a display list as glxgears draws them;\n"
           "          glBegin: %d frames, each gear's vertices sent in glBegin/glEnd every frame\n",
           scenes[0].frames, scenes[1].frames);
    printf("%-10s %-8s %9s %10s %11s %6s %10s %10s %10s %5s  %s\n", "path", "scene", "fps",
           "vs direct", "runs' range", "goal", "client ms", "middle ms", "server ms", "drawn",
           "renderer");
    for (size_t s = 0; s < scenes.size(); s++) {
        for (size_t p = 0; p < paths.size(); p++) {
            std::vector<double> fps, ratios, client, middle, server;
            long lit = -1;
            std::string renderer = "-";
            for (size_t run = 0; run < samples[s][p].size(); run++) {
                const Sample &sample = samples[s][p][run];
                fps.push_back(sample.fps);
                ratios.push_back(sample.fps / samples[s][0][run].fps);
                client.push_back(sample.clientMs);
                middle.push_back(sample.middleMs);
                server.push_back(sample.serverMs);
                if (sample.lit >= 0) {
                    lit = std::min({lit < 0 ? sample.lit : lit, sample.lit, sample.shown});
                    renderer = sample.renderer;
                }
            }
            double ratio = benchMedian(ratios);
            std::string range = "-";
            std::erase_if(ratios, [](double r) { return std::isnan(r); });
            if (p > 0 && !ratios.empty()) {
                auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
                range = benchCell(*low) + "-" + benchCell(*high);
            }
            const char *goal = "";
            if (p == 1 && s == 0 && !std::isnan(ratio)) goal = ratio >= 0.8 ? "met" : "MISSED";
            printf("%-10s %-8s %9s %10s %11s %6s %10s %10s %10s %5s  %s\n", paths[p].name,
                   scenes[s].name, benchCell(benchMedian(fps)).c_str(), benchCell(ratio).c_str(),
                   range.c_str(), goal,
                   benchCell(benchMedian(client)).c_str(), benchCell(benchMedian(middle)).c_str(),
                   benchCell(benchMedian(server)).c_str(),
                   lit < 0 ? "-" : lit >= litEnough ? "yes" : "NO", renderer.c_str());
        }
    }
    printf("(vs direct: the median over the runs of the path's frames per second over those\n"
           " of the direct run beside it, above 1 faster; goal: the proxy's display lists at\n"
           " least 0.8 of direct. CPU time per timed frame: the client's (its GL library's\n"
           " threads too), the proxy's or the relay's, the X server's. drawn: the gears showed\n"
           " in the window (GetImage) and in a frame read back (glReadPixels) after the timed\n"
           " frames)\n");
}
