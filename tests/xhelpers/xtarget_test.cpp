// Tests of the target display connection against a real Xvfb: opening with
// a deadline, servers that are missing, silent or late, authorization for
// one open, error trapping of probes, and closing without waiting.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "xhelpers/xtarget.h"

#include <X11/Xatom.h>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/logging.h"
#include "support/xvfb.h"
#include "xhelpers/misc.h"

// For XESetCloseDisplay. Last: it defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace {

using Clock = std::chrono::steady_clock;

struct DisplayCloser {
    void operator()(Display *display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

long msSince(Clock::time_point start)
{
    return long(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string deadlineText(const std::string &name, unsigned seconds)
{
    return "Can't connect to display '" + name + "' for " + std::to_string(seconds) +
           " seconds - Make sure the X Window server is available and access is granted";
}

// A free display number far above those the fixtures of parallel test
// programs take, so that no server appears on it unasked. Numbers from
// 60000 stay without servers; timed tests of a missing server use them.
int numberOutsideFixtures(int first)
{
    int n = first;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
           std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        n++;
    return n;
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        hadOld_ = old != nullptr;
        if (old)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (hadOld_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool hadOld_;
};

// Collects what reaches the Xerror channel.
class XerrorCapture {
public:
    XerrorCapture() : saved_(logWriteHook)
    {
        lines().clear();
        logWriteHook = record;
        logEnable(logXerrorChannel);
    }
    ~XerrorCapture() { logWriteHook = saved_; }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> captured;
        return captured;
    }

private:
    static void record(LogChannel *channel, const char *, int, const char *message)
    {
        if (channel == logXerrorChannel)
            lines().push_back(message);
    }
    LogWriteHook *saved_;
};

// Runs an action unless finished first: it unblocks an operation under test
// that would otherwise hang, so that a faulty implementation fails the test
// instead of stalling it.
class Watchdog {
public:
    Watchdog(std::chrono::milliseconds after, std::function<void()> action)
        : thread_([this, after, action] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!condition_.wait_for(lock, after, [this] { return finished_; })) {
                  action();
                  fired_ = true;
              }
          })
    {
    }
    ~Watchdog() { finish(); }
    // Cancels the action if it has not run; true when it had.
    bool finish()
    {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                finished_ = true;
            }
            condition_.notify_one();
            thread_.join();
        }
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool finished_ = false;
    bool fired_ = false;
    std::thread thread_;
};

class TargetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static const char *argv[] = {"xtarget_test"};
        logInit(1, const_cast<char **>(argv), "test", "test");
        xvfb_ = new Xvfb();
    }
    static void TearDownTestSuite()
    {
        delete xvfb_;
        xvfb_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(xvfb_->ok()) << xvfb_->error(); }

    static TargetSettings settingsFor(const std::string &name)
    {
        static std::string kept;
        kept = name;
        TargetSettings settings;
        xtgtInitSettings(&settings);
        settings.displayName = kept.c_str();
        return settings;
    }
    static DisplayPtr open(const TargetSettings &settings)
    {
        Display *display = nullptr;
        const char *failure = xtgtOpenDisplay(&settings, "xtarget test", &display);
        EXPECT_EQ(failure, nullptr) << failure;
        return DisplayPtr(display);
    }

    static Xvfb *xvfb_;
};

Xvfb *TargetTest::xvfb_ = nullptr;

// ---- Settings ----

TEST(TargetSettingsTest, DefaultsFollowTheEnvironment)
{
    struct Case {
        const char *name;
        const char *display; // NULL: unset
        const char *expected;
    } cases[] = {
        {"unset", nullptr, ":0.0"},
        {"set", "otherhost:7.1", "otherhost:7.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("DISPLAY", c.display);
        TargetSettings settings;
        memset(&settings, 0x5a, sizeof settings);
        xtgtInitSettings(&settings);
        EXPECT_STREQ(settings.displayName, c.expected);
        if (c.display) {
            EXPECT_EQ(settings.displayName, getenv("DISPLAY")) << "not the env's string";
        }
        EXPECT_EQ(settings.connectTimeoutMs, 10000u);
        EXPECT_EQ(settings.authName, nullptr);
        EXPECT_EQ(settings.authNameLength, 0);
        EXPECT_EQ(settings.authData, nullptr);
        EXPECT_EQ(settings.authDataLength, 0);
        EXPECT_EQ(settings.imperviousValue | settings.imperviousExtra | settings.synchronize, 0);
    }
}

// ---- Opening ----

TEST_F(TargetTest, OpenAppliesImperviousAndSynchronousSettings)
{
    struct Case {
        const char *name;
        int value, extra, synchronize;
        int expectedVariable;
        int expectedImmune;
    } cases[] = {
        {"plain", 0, 0, 0, 0, 0},
        {"impervious", 1, 0, 0, 1, 1},
        {"extra only, synchronous", 0, 1, 1, 2, 0},
        {"impervious and extra", 1, 1, 0, 3, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TargetSettings settings = settingsFor(xvfb_->display());
        settings.imperviousValue = c.value;
        settings.imperviousExtra = c.extra;
        settings.synchronize = c.synchronize;
        DisplayPtr display = open(settings);
        ASSERT_TRUE(display);
        EXPECT_EQ(imperviousXOpenDisplay, c.expectedVariable);
        EXPECT_STREQ(DisplayString(display.get()), xvfb_->display().c_str());
        // XSynchronize hands back the after-function it replaces: set only in
        // synchronous mode.
        EXPECT_EQ(XSynchronize(display.get(), False) != nullptr, c.synchronize != 0);
        EXPECT_EQ(xmiscTestGrabImmunity(display.get()), c.expectedImmune);
    }
    // The handlers stay installed after the open.
    EXPECT_EQ(XSetErrorHandler(nullptr), xtgtErrorHandler);
}

TEST_F(TargetTest, MissingServerFailsAtTheDeadline)
{
    struct Case {
        const char *name;
        uint32_t timeoutMs;
        unsigned seconds;
    } cases[] = {
        {"no time at all", 0, 0},
        {"one and a half seconds", 1500, 1},
    };
    std::string name = ":" + std::to_string(numberOutsideFixtures(60000));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TargetSettings settings = settingsFor(name);
        settings.connectTimeoutMs = c.timeoutMs;
        Display *display = reinterpret_cast<Display *>(1);
        Clock::time_point start = Clock::now();
        const char *failure = xtgtOpenDisplay(&settings, nullptr, &display);
        long elapsed = msSince(start);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure, deadlineText(name, c.seconds));
        EXPECT_EQ(display, nullptr);
        EXPECT_GE(elapsed, long(c.timeoutMs) - 50);
        EXPECT_LT(elapsed, long(c.timeoutMs) + 5000);
    }
}

// A server that accepts the connection but never answers the set-up keeps
// XOpenDisplay waiting for ever; the open must still end at its deadline.
TEST_F(TargetTest, SilentServerDoesNotHoldTheCallerPastTheDeadline)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    int port = ntohs(address.sin_port);
    ASSERT_GT(port, 6000);
    std::string name = "127.0.0.1:" + std::to_string(port - 6000);

    TargetSettings settings = settingsFor(name);
    settings.connectTimeoutMs = 1000;
    Display *display = nullptr;
    // Closing the listener resets the queued connection: XOpenDisplay fails
    // and the connect thread ends. An open that waits for the thread would
    // wait until then.
    Watchdog watchdog(std::chrono::milliseconds(8000), [listener] { close(listener); });
    Clock::time_point start = Clock::now();
    const char *failure = xtgtOpenDisplay(&settings, nullptr, &display);
    long elapsed = msSince(start);
    if (!watchdog.finish())
        close(listener);
    EXPECT_EQ(failure ? std::string(failure) : "", deadlineText(name, 1));
    EXPECT_EQ(display, nullptr);
    EXPECT_LT(elapsed, 6000);
}

TEST_F(TargetTest, ServerThatStartsBeforeTheDeadlineIsOpened)
{
    int number = numberOutsideFixtures(50000 + int(getpid() % 5000));
    std::string name = ":" + std::to_string(number);
    TargetSettings settings = settingsFor(name);
    settings.connectTimeoutMs = 10000;
    // The open starts while nothing listens on the number; the connect
    // thread fails, waits a second and tries again.
    std::future<std::pair<const char *, Display *>> opening = std::async(std::launch::async, [&] {
        Display *display = nullptr;
        const char *failure = xtgtOpenDisplay(&settings, nullptr, &display);
        return std::make_pair(failure, display);
    });
    XvfbOptions options;
    options.number = number;
    Xvfb late(options);
    std::pair<const char *, Display *> result = opening.get();
    ASSERT_TRUE(late.ok()) << late.error();
    DisplayPtr display(result.second);
    EXPECT_EQ(result.first, nullptr) << result.first;
    ASSERT_TRUE(display);
    EXPECT_STREQ(DisplayString(display.get()), name.c_str());
}

TEST(TargetAuthorizationTest, CredentialsServeOneOpenOnly)
{
    char dirTemplate[] = "/tmp/xtarget-auth-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string dir = dirTemplate;
    std::string serverAuth = dir + "/server", emptyAuth = dir + "/empty";
    const std::string cookieHex = "00112233445566778899aabbccddeeff";
    ClientResult added = runXClient("", {"xauth", "-f", serverAuth, "add", ":0", ".", cookieHex});
    std::ofstream(emptyAuth).close();
    ScopedEnv env("XAUTHORITY", emptyAuth.c_str());
    XvfbOptions options;
    options.extraArgs = {"-auth", serverAuth};
    Xvfb xvfb(options);
    ASSERT_EQ(added.exitStatus, 0) << added.errors;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();

    std::string cookie;
    for (size_t i = 0; i < cookieHex.size(); i += 2)
        cookie.push_back(char(std::stoi(cookieHex.substr(i, 2), nullptr, 16)));
    std::string name = xvfb.display();
    TargetSettings settings;
    xtgtInitSettings(&settings);
    settings.displayName = name.c_str();
    settings.connectTimeoutMs = 5000;
    settings.authName = "MIT-MAGIC-COOKIE-1";
    settings.authNameLength = 18;
    settings.authData = cookie.data();
    settings.authDataLength = int(cookie.size());
    Display *display = nullptr;
    const char *failure = xtgtOpenDisplay(&settings, nullptr, &display);
    EXPECT_EQ(failure, nullptr) << failure;
    DisplayPtr authorized(display);
    EXPECT_TRUE(authorized);

    // Without credentials of its own the next open has none.
    settings.authName = nullptr;
    settings.authData = nullptr;
    settings.authNameLength = settings.authDataLength = 0;
    settings.connectTimeoutMs = 500;
    failure = xtgtOpenDisplay(&settings, nullptr, &display);
    DisplayPtr refused(display);
    EXPECT_EQ(failure ? std::string(failure) : "", deadlineText(name, 0));
    EXPECT_FALSE(refused);
    std::filesystem::remove_all(dir);
}

// ---- Error trapping ----

TEST_F(TargetTest, TrappedErrorsAreFlaggedAndOthersLogged)
{
    enum Probe { goodRequest, badWindowHere, badWindowOnOther };
    struct Case {
        const char *name;
        bool trap;
        Probe probe;
        int expectedUntrap;
        size_t expectedLogged;
    } cases[] = {
        {"bad id inside the trap", true, badWindowHere, 1, 0},
        {"valid request inside the trap", true, goodRequest, 0, 0},
        {"bad id without a trap", false, badWindowHere, 0, 1},
        {"bad id on another display during the trap", true, badWindowOnOther, 0, 1},
    };
    DisplayPtr display = open(settingsFor(xvfb_->display()));
    DisplayPtr other = open(settingsFor(xvfb_->display()));
    ASSERT_TRUE(display && other);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        XerrorCapture capture;
        if (c.trap)
            xtgtTrapErrors(display.get());
        Display *target = c.probe == badWindowOnOther ? other.get() : display.get();
        Window window = c.probe == goodRequest ? DefaultRootWindow(target) : Window(0x1fffff0);
        XMapWindow(target, window);
        XSync(target, False);
        EXPECT_EQ(xtgtUntrapErrors(), c.expectedUntrap);
        EXPECT_EQ(xtgtTrappedErrorArrived(), 0) << "untrapping starts over";
        ASSERT_EQ(XerrorCapture::lines().size(), c.expectedLogged);
        if (c.expectedLogged) {
            EXPECT_NE(XerrorCapture::lines()[0].find("BadWindow"), std::string::npos)
                << XerrorCapture::lines()[0];
        }
    }
}

TEST_F(TargetTest, ExtensionErrorsPrintUnlessMissingOrTrapped)
{
    struct Case {
        const char *name;
        bool trap;
        const char *reason;
        std::string printed;
        int expectedUntrap;
    } cases[] = {
        {"unknown reason", false, "unknown",
         "Error in X extension FOO-EXT: unknown (display " + xvfb_->display() + ")\n", 0},
        {"missing extension", false, "missing", "", 0},
        {"inside a trap", true, "unknown", "", 1},
    };
    DisplayPtr display = open(settingsFor(xvfb_->display()));
    ASSERT_TRUE(display);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.trap)
            xtgtTrapErrors(display.get());
        testing::internal::CaptureStderr();
        EXPECT_EQ(xtgtExtensionErrorHandler(display.get(), "FOO-EXT", c.reason), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
        EXPECT_EQ(xtgtUntrapErrors(), c.expectedUntrap);
    }
}

// ---- Closing ----

int closeHookCalls;
int countCloseHook(Display *, XExtCodes *)
{
    closeHookCalls++;
    return 0;
}

TEST_F(TargetTest, CloseSendsNothingAndDoesNotWaitForTheServer)
{
    struct Case {
        const char *name;
        int synchronize;
    } cases[] = {
        {"asynchronous, with a queued request", 0},
        {"synchronous", 1},
    };
    DisplayPtr observer = open(settingsFor(xvfb_->display()));
    ASSERT_TRUE(observer);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TargetSettings settings = settingsFor(xvfb_->display());
        settings.synchronize = c.synchronize;
        Display *display = open(settings).release();
        ASSERT_NE(display, nullptr);
        std::string atomName = std::string("XTARGET_TEST_") + std::to_string(c.synchronize);
        Atom marker = XInternAtom(display, atomName.c_str(), False); // fills the atom cache
        XExtCodes *codes = XAddExtension(display);
        XESetCloseDisplay(display, codes->extension, countCloseHook);
        XSync(display, False);
        closeHookCalls = 0;
        if (!c.synchronize)
            XChangeProperty(display, DefaultRootWindow(display), marker, XA_STRING, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char *>("x"), 1);

        kill(xvfb_->pid(), SIGSTOP);
        int result;
        long elapsed;
        {
            pid_t pid = xvfb_->pid();
            Watchdog watchdog(std::chrono::milliseconds(8000), [pid] { kill(pid, SIGCONT); });
            Clock::time_point start = Clock::now();
            result = xtgtCloseDisplay(display);
            elapsed = msSince(start);
        }
        kill(xvfb_->pid(), SIGCONT);
        EXPECT_LT(elapsed, 4000) << "the close waited for the stopped server";
        EXPECT_EQ(result, 0);
        EXPECT_EQ(closeHookCalls, 1);

        Atom type = None;
        int format;
        unsigned long items, after;
        unsigned char *data = nullptr;
        Atom observed = XInternAtom(observer.get(), atomName.c_str(), False);
        XGetWindowProperty(observer.get(), DefaultRootWindow(observer.get()), observed, 0, 1, False,
                           AnyPropertyType, &type, &format, &items, &after, &data);
        if (data)
            XFree(data);
        EXPECT_EQ(type, Atom(None)) << "a request queued before the close reached the server";
    }
}

} // namespace
