// support/xvfb.h - an Xvfb of the tests' own, and runners for stock X clients.
//
// Xvfb picks nothing itself: the fixture locks a display number that is
// free at that moment (no socket, no lock file), starts Xvfb on it and waits
// until Xvfb reports through -displayfd that it accepts connections; the
// lock, which Xvfb so started does not take, is held while it runs. A
// server that takes no lock may win the same number in between; Xvfb then
// exits and the fixture tries the next number. The destructor ends Xvfb by its process id
// (SIGTERM, SIGKILL after a grace period) and reaps it, also when a test
// assertion failed half-way.
//
// Not thread-safe: create, use and destroy a fixture from one thread, one
// that outlives the fixture (the test's own): Xvfb is told to end when the
// thread that started it ends, so that a crashed test leaves no Xvfb
// behind. The runners fork; they are safe in a process with threads (the
// child only calls async-signal-safe functions before exec).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// The lock file /tmp/.X<n>-lock of a free display number, held for a server
// of the tests that takes none of its own (Xvfb started with -displayfd
// neither takes one nor looks at one; the program, the road's listeners, a
// relay) or for a number that must stay unreachable. Taken with O_EXCL, it
// gives a number to one test alone among those running side by side; it
// names this process as an X server's lock does. The destructor removes it.
class DisplayNumberLock {
public:
    // The first free number at or after first; number() is -1 when none.
    explicit DisplayNumberLock(int first);
    ~DisplayNumberLock();
    DisplayNumberLock(const DisplayNumberLock &) = delete;
    DisplayNumberLock &operator=(const DisplayNumberLock &) = delete;

    int number() const { return number_; }
    std::string display() const { return ":" + std::to_string(number_); }
    // Another server took the number all the same (one that takes no lock
    // file): gives it up for the next free one; false when none is left.
    bool next();

private:
    bool take(int first);
    void release();

    int number_ = -1;
};

struct XvfbOptions {
    int width = 1280;
    int height = 1024;
    int depth = 24;
    bool listenTcp = false; // -listen tcp instead of -nolisten tcp
    // -noreset: Xvfb resets when its last client leaves and refuses the
    // connections that arrive meanwhile, which makes tests flaky.
    bool noReset = true;
    std::vector<std::string> extraArgs; // appended to Xvfb's command line
    int startTimeoutMs = 60000;         // per attempt: any load, however heavy
    int number = -1;                    // a fixed display number (one attempt); -1: a free one
};

class Xvfb {
public:
    explicit Xvfb(const XvfbOptions &options = XvfbOptions());
    ~Xvfb();
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;

    // True while Xvfb runs and accepted the start; error() says why not.
    bool ok() const { return pid_ > 0; }
    const std::string &error() const { return error_; }
    int number() const { return number_; } // -1 when not started
    std::string display() const;           // ":<number>"
    pid_t pid() const { return pid_; }
    // Ends Xvfb now (tests of a vanishing display); later calls do nothing.
    void stop();
    // The end of Xvfb's own output (its log file), for failure messages.
    std::string logTail(size_t maxBytes = 2000) const;

private:
    bool startOn(int number, const XvfbOptions &options);

    pid_t pid_ = -1;
    int number_ = -1;
    bool ready_ = false; // it reported its start: the number's socket is its own
    std::unique_ptr<DisplayNumberLock> lock_; // held while it runs on a number it was given free
    std::string error_;
    std::string tempDir_; // holds Xvfb's log; removed by the destructor
};

// A display number with neither /tmp/.X<n>-lock nor its abstract socket nor
// a live /tmp/.X11-unix/X<n> (a socket file nobody listens on is a killed
// server's), at or after first; -1 when none below 1000. Free only at the
// moment of asking.
int xvfbFreeDisplayNumber(int first);

struct ClientResult {
    bool started = false;  // fork and exec succeeded
    bool timedOut = false; // killed when the time-out passed
    int exitStatus = -1;   // exit code, or -1 when a signal ended it
    int signal = 0;        // the ending signal, 0 when it exited
    std::string output;    // standard output
    std::string errors;    // standard error
};

// Runs argv (argv[0] searched in PATH) with DISPLAY=display and no standard
// input, captures both outputs and waits at most timeoutMs; on time-out the
// client's process group is killed. extraEnv entries are "NAME=value". The
// default only ends a client that hangs: one that ends returns at once, on
// a loaded machine too.
ClientResult runXClient(const std::string &display, const std::vector<std::string> &argv,
                        int timeoutMs = 60000, const std::vector<std::string> &extraEnv = {});

// An xwd dump with the pad byte of each colormap entry zeroed: xwd writes it
// as it found it in memory, so two dumps of the same pixels may differ there.
std::string xwdWithoutPads(std::string dump);

// A client left running in the background (xterm, xlogo) with its outputs
// sent to /dev/null; the destructor kills its process group and reaps it.
class BackgroundClient {
public:
    BackgroundClient(const std::string &display, const std::vector<std::string> &argv,
                     const std::vector<std::string> &extraEnv = {});
    ~BackgroundClient();
    BackgroundClient(const BackgroundClient &) = delete;
    BackgroundClient &operator=(const BackgroundClient &) = delete;

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // True when it has exited (reaped then); *exitStatus as in ClientResult.
    bool exited(int *exitStatus = nullptr);
    // SIGKILL to its process group and reap; later calls do nothing.
    void kill();

private:
    pid_t pid_ = -1;
};

// One client's picture taken directly and through another display by shot
// (given the display to run the client on): {direct, through}. A clock's
// face moves on once a minute, near the half rather than as the minute
// turns; with clock, a third shot taken directly after the other two tells
// whether it moved on between them, and the pair is taken again (three
// tries at most).
std::pair<std::string, std::string>
picturesDirectAndThrough(const std::string &direct, const std::string &through, bool clock,
                         const std::function<std::string(const std::string &display)> &shot);
