// e2e/xdm_e2e_test.cpp - the program as an XDMCP display of a real display
// manager: xdm, with files of the test's own in a temporary folder and on a
// free UDP port, manages the program's display as it manages an Xvfb that
// queries it directly, and its login box lands on the real display. The
// end of xdm ends the session: the program exits with -once, otherwise it
// resets and a new xdm manages it again.
#include <gtest/gtest.h>

#include "e2e/proxyrun.h"
#include "e2e/rawclient.h"
#include "support/wirebytes.h"
#include "support/xvfb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

int freeUdpPort()
{
    for (int family : {AF_INET6, AF_INET}) {
        int probe = socket(family, SOCK_DGRAM, 0);
        sockaddr_storage address = {};
        address.ss_family = sa_family_t(family);
        socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        int port = -1;
        if (probe >= 0 && bind(probe, (sockaddr *)&address, length) == 0 &&
            getsockname(probe, (sockaddr *)&address, &length) == 0)
            port = ntohs(family == AF_INET6 ? ((sockaddr_in6 *)&address)->sin6_port
                                            : ((sockaddr_in *)&address)->sin_port);
        if (probe >= 0)
            close(probe);
        if (port > 0)
            return port;
    }
    return -1;
}

// A display offers a display manager only its addresses that are not
// loopback ones; a machine without one cannot be managed at all.
bool hasOuterIpv4Address()
{
    ifaddrs *list = NULL;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs *entry = list; entry && !found; entry = entry->ifa_next)
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET)
            found =
                ((const sockaddr_in *)entry->ifa_addr)->sin_addr.s_addr != htonl(INADDR_LOOPBACK);
    freeifaddrs(list);
    return found;
}

// xdm in the foreground with its own configuration: every host may query it
// directly, it starts no X server of its own and it grants a cookie to
// every display it manages. -debug lets it run without root too, and tells
// when it listens.
class XdmRun {
public:
    explicit XdmRun(int port = 0) : port_(port > 0 ? port : freeUdpPort())
    {
        char directory[] = "/tmp/ortxdmXXXXXX";
        if (!mkdtemp(directory))
            return;
        directory_ = directory;
        write("Xservers", "");
        write("Xaccess", "*\n");
        write("Xresources", "");
        std::string d = directory_;
        write("xdm-config", "DisplayManager.requestPort: " + std::to_string(port_) +
                                "\nDisplayManager.servers: " + d + "/Xservers" +
                                "\nDisplayManager.accessFile: " + d + "/Xaccess" +
                                "\nDisplayManager.authDir: " + d + "\nDisplayManager.pidFile: " +
                                d + "/xdm.pid" + "\nDisplayManager.errorLogFile: " + d +
                                "/xdm-errors" + "\nDisplayManager.keyFile: " + d + "/xdm-keys" +
                                "\nDisplayManager*resources: " + d + "/Xresources" +
                                "\nDisplayManager*authorize: true" +
                                "\nDisplayManager*setup:\nDisplayManager*startup:" +
                                "\nDisplayManager*reset:\nDisplayManager.daemonMode: false\n");
        start();
    }
    ~XdmRun()
    {
        stop();
        if (!directory_.empty())
            std::filesystem::remove_all(directory_);
    }
    bool ok() const { return pid_ > 0; }
    int port() const { return port_; }
    std::string log() const
    {
        std::string text = fileText(directory_ + "/xdm.out");
        return "xdm: ..." + text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    }
    // The authority file xdm wrote for the display it manages, "" before.
    std::string authority() const
    {
        std::error_code error;
        for (const auto &entry :
             std::filesystem::recursive_directory_iterator(directory_ + "/authdir", error))
            if (entry.is_regular_file())
                return entry.path().string();
        return "";
    }
    // SIGTERM, as an administrator ends it: xdm ends its displays' sessions.
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        if (!ProxyRun::waitUntil(60000, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    void write(const std::string &name, const std::string &text)
    {
        std::ofstream(directory_ + "/" + name) << text;
    }
    void start()
    {
        std::string config = directory_ + "/xdm-config";
        std::string outputPath = directory_ + "/xdm.out";
        int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(1);
            setpgid(0, 0);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(output, 1);
            dup2(output, 2);
            execlp("xdm", "xdm", "-nodaemon", "-debug", "1", "-config", config.c_str(),
                   (char *)NULL);
            _exit(127);
        }
        close(output);
        if (pid_ > 0 && !ProxyRun::waitUntil(60000, [&] {
                return fileText(directory_ + "/xdm.out").find("entering main loop") !=
                       std::string::npos;
            }))
            stop();
    }

    int port_;
    std::string directory_;
    pid_t pid_ = -1;
};

// The login box's window and its subwindows as xwininfo -tree lists them,
// without the window ids; "" while there is none.
std::string loginTree(const std::string &display, const std::string &authority)
{
    std::string file = authority.empty() ? "/dev/null" : authority;
    ClientResult result =
        runXClient(display, {"xwininfo", "-root", "-tree"}, 10000, {"XAUTHORITY=" + file});
    std::istringstream lines(result.output);
    std::string line, tree;
    size_t indent = std::string::npos;
    static const std::regex windowId("0x[0-9a-f]+");
    while (std::getline(lines, line)) {
        size_t depth = line.find_first_not_of(' ');
        if (indent == std::string::npos && line.find("\"xlogin\": (") != std::string::npos)
            indent = depth;
        else if (indent == std::string::npos || depth == std::string::npos || depth <= indent)
            continue;
        tree += std::regex_replace(line, windowId, "id") + "\n";
    }
    return tree;
}

// The login box's tree once two looks in a row agree (the greeter makes its
// windows one after the other); "" when none came within the time-out.
template <typename Authority>
std::string waitForLogin(const std::string &display, Authority authority, int ms = 30000)
{
    std::string tree, previous;
    bool settled = ProxyRun::waitUntil(ms, [&] {
        previous = tree;
        tree = loginTree(display, authority());
        return !tree.empty() && tree == previous;
    });
    return settled ? tree : "";
}

// The setup of a local raw client with an authorization: the status byte of
// the answer (0 refused, its text in *reason), -1 when none came.
int setupWith(int number, const std::string &name, const Bytes &data, std::string *reason = NULL)
{
    RawClient client;
    if (!client.connect(":" + std::to_string(number)))
        return -1;
    Bytes setup = {'l', 0, 11, 0, 0, 0, uint8_t(name.size()), 0, uint8_t(data.size()), 0, 0, 0};
    setup.insert(setup.end(), name.begin(), name.end());
    setup.resize((setup.size() + 3) & ~size_t(3));
    setup.insert(setup.end(), data.begin(), data.end());
    setup.resize((setup.size() + 3) & ~size_t(3));
    if (!client.send(setup))
        return -1;
    Bytes head = client.receive(8);
    if (head.size() != 8)
        return -1;
    Bytes body = client.receive(4 * size_t(le16(&head[6])));
    if (reason)
        reason->assign(body.begin(), body.begin() + std::min<size_t>(head[1], body.size()));
    return head[0];
}

// The cookie of the one entry of an authority file.
Bytes cookieOf(const std::string &authority)
{
    ClientResult result = runXClient(":0", {"xauth", "-f", authority, "list"});
    std::smatch match;
    Bytes cookie;
    static const std::regex entry("MIT-MAGIC-COOKIE-1 +([0-9a-f]{32})");
    if (std::regex_search(result.output, match, entry))
        for (size_t i = 0; i < 32; i += 2)
            cookie.push_back(uint8_t(std::stoi(match[1].str().substr(i, 2), nullptr, 16)));
    return cookie;
}

std::vector<std::string> xdmcpQuery(const Xvfb &xvfb, int port)
{
    return {"screen", "s0",        "display",   xvfb.display() + ".0", "xdmcpMode",
            "query",  "xdmcpHost", "127.0.0.1", "xdmcpPort",           std::to_string(port)};
}

// The login box through the program is the one of a direct run; a local
// client needs the cookie that xdm granted when the authorization file
// holds only an unrelated entry; the end of xdm ends the program (once).
TEST(Xdm, LoginBoxAsInADirectRunAndTheEndOfXdmEndsTheProgram)
{
    if (!hasOuterIpv4Address())
        GTEST_SKIP() << "no address but loopback ones: xdm declines every display";
    std::string reference;
    {
        XdmRun xdm;
        ASSERT_TRUE(xdm.ok()) << xdm.log();
        XvfbOptions options;
        options.listenTcp = true;
        options.extraArgs = {"-port", std::to_string(xdm.port()), "-query", "127.0.0.1", "-once"};
        Xvfb direct(options);
        ASSERT_TRUE(direct.ok()) << direct.error();
        reference = waitForLogin(direct.display(), [&] { return xdm.authority(); });
        ASSERT_NE(reference, "") << xdm.log() << direct.logTail();
    }

    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    char directory[] = "/tmp/ortxdmauthXXXXXX";
    ASSERT_TRUE(mkdtemp(directory));
    std::string file = std::string(directory) + "/authority";
    ASSERT_EQ(std::system(("xauth -q -f '" + file +
                           "' add :0 MIT-MAGIC-COOKIE-1 00112233445566778899aabbccddeeff")
                              .c_str()),
              0);
    XdmRun xdm;
    ASSERT_TRUE(xdm.ok()) << xdm.log();
    std::vector<std::string> configuration = xdmcpQuery(xvfb, xdm.port());
    configuration.insert(configuration.end(), {"xdmcpMode", "once", "authorization", file});
    ProxyRun proxy(xvfb.display(), configuration);
    EXPECT_EQ(waitForLogin(xvfb.display(), [] { return std::string(); }), reference)
        << proxy.log() << xdm.log();

    std::string reason;
    EXPECT_EQ(setupWith(proxy.number(), "", Bytes(), &reason), 0);
    EXPECT_EQ(reason, "No protocol specified\n");
    EXPECT_EQ(setupWith(proxy.number(), "MIT-MAGIC-COOKIE-1", Bytes(16, 7), &reason), 0);
    EXPECT_EQ(reason, "Invalid MIT-MAGIC-COOKIE-1 key");
    Bytes granted = cookieOf(xdm.authority());
    ASSERT_EQ(granted.size(), 16u) << xdm.authority();
    EXPECT_EQ(setupWith(proxy.number(), "MIT-MAGIC-COOKIE-1", granted), 1) << proxy.log();

    xdm.stop();
    EXPECT_EQ(proxy.wait(15000), 0) << proxy.log();
    EXPECT_NE(proxy.log().find("EXITED: XDMCP close display"), std::string::npos) << proxy.log();
    std::filesystem::remove_all(directory);
}

// Without once the end of xdm resets the program, which queries again: a
// new xdm on the same port brings the login box back.
TEST(Xdm, WithoutOnceTheProgramResetsAndANewXdmManagesItAgain)
{
    if (!hasOuterIpv4Address())
        GTEST_SKIP() << "no address but loopback ones: xdm declines every display";
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    auto none = [] { return std::string(); };
    XdmRun first;
    ASSERT_TRUE(first.ok()) << first.log();
    ProxyRun proxy(xvfb.display(), xdmcpQuery(xvfb, first.port()));
    ASSERT_NE(waitForLogin(xvfb.display(), none), "") << proxy.log() << first.log();

    first.stop();
    EXPECT_TRUE(proxy.waitFor("Resetting ortrellormedis (#1, XDMCP close display")) << proxy.log();
    EXPECT_TRUE(ProxyRun::waitUntil(60000, [&] { return loginTree(xvfb.display(), "").empty(); }));

    XdmRun second(first.port());
    ASSERT_TRUE(second.ok()) << second.log();
    EXPECT_NE(waitForLogin(xvfb.display(), none), "") << proxy.log() << second.log();
    EXPECT_EQ(proxy.wait(0), -1) << proxy.log();
}

} // namespace
