// e2e/logpage_e2e_test.cpp - the log page a browser shows: what clients
// name themselves reaches it as text, never as markup, and only its owner
// writes into it.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "e2e/proxyrun.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The program through its wrapper, logging to a page only: ProxyRun reads
// the log from standard error, which stays empty here.
class PageLoggingProxy {
public:
    PageLoggingProxy(const std::string &realDisplay, const std::string &page)
        : lock_(650 + getpid() % 250)
    {
        std::vector<std::string> arguments = {ORT_CHECKOUT_PATH "/bin/ortrellormedis",
                                              lock_.display(),
                                              "log",
                                              page,
                                              "logTypes",
                                              "+XClients",
                                              "noReset",
                                              "on",
                                              "serverAuthorization",
                                              "none",
                                              "screen",
                                              "main",
                                              "display",
                                              realDisplay};
        std::vector<std::string> environment = {"ORTRELLORMEDIS_PROGRAM=" ORT_PROGRAM_PATH,
                                                "ORTRELLORMEDIS_HOME=" + directory(page),
                                                "ORTRELLORMEDIS_ETC=" + directory(page),
                                                std::string("PATH=") + (getenv("PATH")
                                                                            ? getenv("PATH")
                                                                            : "/usr/bin:/bin")};
        std::vector<char *> argv, envp;
        for (std::string &a : arguments)
            argv.push_back(a.data());
        argv.push_back(NULL);
        for (std::string &e : environment)
            envp.push_back(e.data());
        envp.push_back(NULL);
        pid_ = fork();
        if (pid_ == 0) {
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    ~PageLoggingProxy()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (!ProxyRun::waitUntil(20000, [&] { return waitpid(pid_, NULL, WNOHANG) == pid_; })) {
                kill(pid_, SIGKILL);
                waitpid(pid_, NULL, 0);
            }
        }
    }
    std::string display() const { return lock_.display(); }

private:
    static std::string directory(const std::string &path)
    {
        return path.substr(0, path.rfind('/'));
    }

    DisplayNumberLock lock_;
    pid_t pid_ = -1;
};

TEST(LogPage, ClientNamesWithMarkupAreText)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    char directory[] = "/tmp/ortlogpageXXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string page = std::string(directory) + "/proxy.html";
    {
        PageLoggingProxy proxy(xvfb.display(), page);
        Display *client = NULL;
        ASSERT_TRUE(ProxyRun::waitUntil(120000, [&] {
            return (client = XOpenDisplay(proxy.display().c_str())) != NULL;
        })) << fileText(page);
        Window window =
            XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, 10, 10, 0, 0, 0);
        // Short enough to be kept whole as the client's name.
        char name[] = "page", className[] = "<b>B</b>&<i>x()</i>";
        XClassHint hint = {name, className};
        XSetClassHint(client, window, &hint);
        XSync(client, False);
        XCloseDisplay(client);
        const std::string shown =
            "&lt;b&gt;B&lt;/b&gt;&amp;&lt;i&gt;x<span class=\"details\">()</span>&lt;/i&gt;";
        EXPECT_TRUE(ProxyRun::waitUntil(60000, [&] {
            return fileText(page).find(shown) != std::string::npos;
        })) << fileText(page);
        EXPECT_EQ(fileText(page).find("<b>"), std::string::npos);
        EXPECT_EQ(fileText(page).find("<i>"), std::string::npos);
    }
    // Only its owner writes into it.
    struct stat info;
    ASSERT_EQ(stat(page.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 022, 0u);
    std::system(("rm -rf '" + std::string(directory) + "'").c_str());
}

} // namespace
