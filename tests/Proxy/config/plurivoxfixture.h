// Proxy/config/plurivoxfixture.h - the fixture of the configuration
// language's tests: the record as "key=value" lines, texts parsed as the
// command line gives them, with the files they read, and the case table's check.
#pragma once
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/config/files.h"
#include "runtime/logging.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

// ---- The record as "key=value" lines ----

using Dump = std::map<std::string, std::string>;

inline std::string textOf(const char *text)
{
    if (text == NULL)
        return "(none)";
    std::string result;
    for (; *text; text++)
        result += *text == '\n' ? std::string("\\n") : std::string(1, *text);
    return result;
}

inline std::string hexOf(uint32_t value)
{
    char buffer[16];
    snprintf(buffer, sizeof buffer, "0x%x", value);
    return buffer;
}

// The value form of the entry ("+4:24:::::"), with the class as its number.
inline std::string visualOf(const VisualSpec &v)
{
    const uint32_t given[] = {v.classGiven,    v.depthGiven,           v.bitsPerRgbGiven,
                              v.layerGiven,    v.transparentTypeGiven, v.transparentValueGiven,
                              v.bufferingGiven};
    const uint32_t values[] = {v.visualClass, v.depth,           v.bitsPerRgb,
                               v.layer,       v.transparentType, v.transparentValue,
                               v.buffering};
    std::string result = v.enabled ? "+" : "-";
    for (int i = 0; i < 7; i++)
        result += (i ? ":" : "") + (given[i] ? std::to_string(values[i]) : std::string());
    return result;
}

inline std::string pixmapFormatOf(const PixmapFormatSpec &p)
{
    auto field = [](uint32_t given, uint32_t value) {
        return given ? std::to_string(value) : std::string();
    };
    return std::string(p.enabled ? "+" : "-") + field(p.depthGiven, p.depth) + ":" +
           field(p.bitsPerPixelGiven, p.bitsPerPixel) + ":" +
           field(p.scanlinePadGiven, p.scanlinePad);
}

template <typename T, typename F> std::string joined(const T *array, int count, F form)
{
    std::string result;
    for (int i = 0; i < count; i++)
        result += (i ? " " : "") + form(array[i]);
    return result;
}

// "ok" when every next link has its previous link back and the first entry's
// previous link is the tail.
template <typename T> std::string linksOf(T *first)
{
    T *last = first;
    for (T *entry = first; entry != NULL && entry->next != NULL; entry = entry->next) {
        if (entry->next->previous != entry)
            return "broken";
        last = entry->next;
    }
    return first == NULL || first->previous == last ? "ok" : "broken";
}

inline void dumpHead(Dump &d, const DisplaySpec *h, int i)
{
    std::string p = "head[" + std::to_string(i) + "].";
    d[p + "name"] = textOf(h->name);
    d[p + "display"] = textOf(h->display);
    d[p + "connectionName"] = textOf(h->connectionName);
    d[p + "metaScreenName"] = textOf(h->metaScreenName);
    d[p + "metaScreen"] = h->metaScreen ? textOf(h->metaScreen->change.name) : "(none)";
    d[p + "index"] = std::to_string(h->index);
    d[p + "metaScreenIndex"] = std::to_string(h->metaScreenIndex);
    d[p + "given"] = hexOf(h->given);
    d[p + "entryWord"] = std::to_string(h->entryWord);
    d[p + "geometry"] = std::to_string(h->width) + "x" + std::to_string(h->height) + "+" +
                        std::to_string(h->x) + "+" + std::to_string(h->y);
    d[p + "borderWidth"] = std::to_string(h->borderWidth);
    d[p + "tags"] = hexOf(h->tags);
    d[p + "emulateVisuals"] = hexOf(h->emulateVisuals);
    d[p + "emulateDoubleBuffer"] = std::to_string(h->emulateDoubleBuffer);
    d[p + "directGL"] = std::to_string(h->directGL);
    d[p + "glLibraries"] = textOf(h->glLibraries);
    d[p + "glMemoryLimit"] = std::to_string(h->glMemoryLimit);
    d[p + "glBeginTimeout"] = std::to_string(h->glBeginTimeout);
    d[p + "glLeftThreads"] = std::to_string(h->glLeftThreads);
    d[p + "comment"] = textOf(h->comment);
}

inline void dumpMeta(Dump &d, const MetaScreenSpec *m, int i)
{
    std::string p = "meta[" + std::to_string(i) + "].";
    d[p + "name"] = textOf(m->change.name);
    d[p + "index"] = std::to_string(m->index);
    d[p + "given"] = hexOf(m->given);
    d[p + "placement"] = std::to_string(m->change.placement);
    d[p + "referenceName"] = textOf(m->referenceName);
    d[p + "reference"] = m->reference ? textOf(m->reference->change.name) : "(none)";
    d[p + "referenceIndex"] = std::to_string(m->change.referenceIndex);
    d[p + "offsets"] = std::to_string(m->change.offsetX) + "," + std::to_string(m->change.offsetY);
    d[p + "placedAt"] = textOf(m->placementFile) + ":" + std::to_string(m->placementLine);
    d[p + "visuals"] = joined(m->visuals, m->visualCount, visualOf);
    d[p + "defaultVisual"] = visualOf(m->defaultVisual);
    d[p + "changeWords"] = hexOf(m->change.flags) + "," + std::to_string(m->change.lastWord);
}

inline Dump dumpConfig(const ProxyConfig &c)
{
    Dump d;
    d["logDestination"] = textOf(c.logDestination);
    d["logTypes"] = hexOf(c.logTypes);
    d["nice"] = std::to_string(c.nice);
    d["numberOfThreads"] = std::to_string(c.numberOfThreads);
    d["displayName"] = textOf(c.displayName);
    d["connectTimeout"] = std::to_string(c.connectTimeout);
    d["accessControl"] = std::to_string(c.accessControl);
    d["authorization"] = textOf(c.authorization);
    d["serverCommand"] = joined(c.serverCommand.strings, c.serverCommand.count,
                                [](const char *s) { return std::string("[") + s + "]"; });
    d["serverNice"] = std::to_string(c.serverNice);
    d["serverAuthorization"] = textOf(c.serverAuthorization);
    d["workarounds"] = hexOf(c.workarounds);
    d["metaScreenCount"] = std::to_string(c.metaScreenCount);
    d["vendorStringMode"] = std::to_string(c.vendorStringMode);
    d["vendorReleaseMode"] = std::to_string(c.vendorReleaseMode);
    d["vendorString"] = textOf(c.vendorString);
    d["vendorReleaseNumber"] = std::to_string(c.vendorReleaseNumber);
    d["glxVendorString"] = textOf(c.glxVendorString);
    d["bell"] = std::to_string(c.bell);
    d["noReset"] = std::to_string(c.noReset);
    d["xdmcpMode"] = std::to_string(c.xdmcpMode);
    d["xdmcpOnce"] = std::to_string(c.xdmcpOnce);
    d["xdmcpHost"] = textOf(c.xdmcpHost);
    d["xdmcpPort"] = std::to_string(c.xdmcpPort);
    d["xdmcpDisplayClass"] = textOf(c.xdmcpDisplayClass);
    d["xdmcpDisplayID"] = textOf(c.xdmcpDisplayID);
    d["xdmcpAuthorizationCookie"] = textOf(c.xdmcpAuthorizationCookie);
    d["extensions"] = joined(c.extensions, c.extensionCount, [](const ExtensionSpec &e) {
        return std::string(e.enabled ? "+" : "-") + e.name;
    });
    d["pixmapFormats"] = joined(c.pixmapFormats, c.pixmapFormatCount, pixmapFormatOf);
    d["listsGiven"] = std::to_string(c.listsGiven);
    d["comment"] = textOf(c.comment);
    int heads = 0, metas = 0;
    for (const DisplaySpec *h = c.displays; h != NULL; h = h->next)
        dumpHead(d, h, heads++);
    for (const MetaScreenSpec *m = c.metaScreens; m != NULL; m = m->next)
        dumpMeta(d, m, metas++);
    d["heads"] = std::to_string(heads) + " " + linksOf(c.displays);
    d["metas"] = std::to_string(metas) + " " + linksOf(c.metaScreens);
    return d;
}

inline std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// ---- Fixture ----

struct FixtureFile {
    const char *name;
    const char *content; // NULL: a directory
};

struct ConfigCase {
    const char *name;
    std::string text;
    std::vector<FixtureFile> files;
    const char *stdinText; // NULL: standard input is left alone
    // "key=value": entry keys ("head[0].display") are checked when named;
    // every other key must equal the defaults unless named. "@" stands for
    // the fixture directory, which texts reach as $CONFDIR.
    std::vector<std::string> expected;
    const char *error; // the message as the command line reports it
};

// Standard input read from a file for one parse.
class StdinFrom {
public:
    explicit StdinFrom(const std::string &path) : saved(dup(0))
    {
        int fd = open(path.c_str(), O_RDONLY);
        dup2(fd, 0);
        close(fd);
        clearerr(stdin);
    }
    ~StdinFrom()
    {
        dup2(saved, 0);
        close(saved);
        clearerr(stdin);
    }

private:
    int saved;
};

class ConfigText : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        static char program[] = "ortrellormedis";
        static char *argv[] = {program, NULL};
        logInit(1, argv, filesVersionString(), filesRevisionString());
        char pattern[] = "/tmp/plurivox-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
        setenv("CONFDIR", dir.c_str(), 1);
    }
    void TearDown() override
    {
        confFreeConfig(&proxyConfig);
        std::filesystem::remove_all(dir);
        for (const char *name : {"CONFDIR", "ORT_G_A", "ORT_G_E", "ORT_G_BIG"})
            unsetenv(name);
    }

    void writeFiles(const std::vector<FixtureFile> &files)
    {
        for (const FixtureFile &file : files) {
            std::string path = dir + "/" + file.name;
            if (file.content == NULL)
                std::filesystem::create_directories(path);
            else
                std::ofstream(path, std::ios::binary) << file.content;
        }
    }

    // Parses as the command line does and completes with a default head;
    // returns "" or "<message> in <file>, line <n>".
    std::string parse(const std::string &text, Dump *dump)
    {
        confSetDefaults(&proxyConfig);
        std::vector<char> writable(text.begin(), text.end());
        writable.push_back('\0');
        char *fileName = strdup("command-line parameter");
        int line = 1;
        const char *failure = confParseText(writable.data(), 0, &fileName, &line);
        if (failure == NULL)
            failure = confComplete(1, &fileName, &line);
        std::string result;
        if (failure != NULL)
            result = std::string(failure) + " in " + fileName + ", line " + std::to_string(line);
        free(fileName);
        *dump = dumpConfig(proxyConfig);
        confFreeConfig(&proxyConfig);
        return result;
    }

    void check(const ConfigCase &c, const Dump &defaults)
    {
        SCOPED_TRACE(c.name);
        writeFiles(c.files);
        Dump actual;
        std::string failure;
        if (c.stdinText != NULL) {
            std::string path = dir + "/stdin.txt";
            std::ofstream(path) << c.stdinText;
            StdinFrom redirect(path);
            failure = parse(c.text, &actual);
        } else {
            failure = parse(c.text, &actual);
        }
        EXPECT_EQ(c.error ? replaceAll(c.error, "@", dir) : "", failure);
        Dump expected;
        for (const std::string &line : c.expected) {
            size_t equals = line.find('=');
            expected[line.substr(0, equals)] = replaceAll(line.substr(equals + 1), "@", dir);
        }
        for (const auto &[key, value] : expected) {
            EXPECT_TRUE(actual.count(key)) << key;
            EXPECT_EQ(value, actual[key]) << key;
        }
        if (c.error != NULL)
            return; // a failed parse is checked only where the case says
        for (const auto &[key, value] : actual) {
            if (key.find('[') == std::string::npos && !expected.count(key)) {
                EXPECT_EQ(defaults.at(key), value) << key;
            }
        }
    }
};
