// The manual as a reader sees it: headless Chromium renders the page the
// version report names into a PNG, and the picture must show a page of text
// from top to bottom. A page the browser cannot open, or one that stops
// rendering part-way (an unclosed element swallowing the rest), shows as a
// blank or short picture. Its list of extensions is what the program offers
// in front of an Xvfb, at the versions clients are told; the README is a
// guide whose configuration words the manual documents.
#include "e2e/programfixture.h"
#include "support/wirebytes.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb; // 3 bytes a pixel, rows top down
    std::string error;
};

uint8_t paeth(int a, int b, int c)
{
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return (uint8_t)(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The 8-bit RGB or RGBA, non-interlaced PNGs a browser writes; anything else
// is an error, not a guess.
Picture readPng(const std::string &path)
{
    Picture picture;
    std::ifstream stream(path, std::ios::binary);
    std::stringstream whole;
    whole << stream.rdbuf();
    std::string file = whole.str();
    if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        picture.error = "not a PNG file";
        return picture;
    }
    const uint8_t *bytes = (const uint8_t *)file.data(); // PNG fields are MSB first
    std::string compressed;
    int channels = 0;
    for (size_t at = 8; at + 12 <= file.size();) {
        uint32_t length = be32(bytes + at);
        std::string type = file.substr(at + 4, 4);
        if (at + 12 + (uint64_t)length > file.size())
            break;
        if (type == "IHDR") {
            picture.width = be32(bytes + at + 8);
            picture.height = be32(bytes + at + 12);
            int depth = (uint8_t)file[at + 16], colour = (uint8_t)file[at + 17];
            channels = colour == 2 ? 3 : colour == 6 ? 4 : 0;
            if (depth != 8 || channels == 0 || file[at + 20] != 0) {
                picture.error = "PNG of an unexpected kind";
                return picture;
            }
        } else if (type == "IDAT") {
            compressed.append(file, at + 8, length);
        }
        at += 12 + length;
    }
    size_t stride = (size_t)picture.width * channels;
    std::vector<uint8_t> raw((stride + 1) * picture.height);
    uLongf rawLength = raw.size();
    if (channels == 0 ||
        uncompress(raw.data(), &rawLength, (const Bytef *)compressed.data(), compressed.size()) !=
            Z_OK ||
        rawLength != raw.size()) {
        picture.error = "PNG data that does not inflate to its size";
        return picture;
    }
    std::vector<uint8_t> previous(stride, 0), row(stride);
    picture.rgb.reserve((size_t)picture.width * picture.height * 3);
    for (uint32_t y = 0; y < picture.height; y++) {
        const uint8_t *in = &raw[y * (stride + 1)];
        for (size_t x = 0; x < stride; x++) {
            int left = x >= (size_t)channels ? row[x - channels] : 0;
            int up = previous[x], upLeft = x >= (size_t)channels ? previous[x - channels] : 0;
            int predictor = in[0] == 1   ? left
                            : in[0] == 2 ? up
                            : in[0] == 3 ? (left + up) / 2
                            : in[0] == 4 ? paeth(left, up, upLeft)
                                         : 0;
            row[x] = (uint8_t)(in[1 + x] + predictor);
        }
        for (uint32_t x = 0; x < picture.width; x++)
            picture.rgb.insert(picture.rgb.end(), &row[x * channels], &row[x * channels] + 3);
        previous = row;
    }
    return picture;
}

TEST(ManualPage, RendersAsAPageOfTextInAHeadlessBrowser)
{
    std::string page = ORT_CHECKOUT_PATH "/share/manual/index.html";
    std::string shot = ORT_BUILD_PATH "/manual-render.png";
    std::remove(shot.c_str());
    ClientResult browser =
        runXClient("",
                   {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                    "--window-size=1100,2400", "--screenshot=" + shot, "file://" + page},
                   120000, {"HOME=" ORT_BUILD_PATH});
    ASSERT_TRUE(browser.started) << "chromium could not be started";
    ASSERT_FALSE(browser.timedOut);
    ASSERT_EQ(browser.exitStatus, 0) << browser.errors;

    Picture picture = readPng(shot);
    ASSERT_EQ(picture.error, "");
    ASSERT_EQ(picture.width, 1100u);
    ASSERT_EQ(picture.height, 2400u);
    // Rows with dark pixels: the text. A page that renders its whole length
    // has them in every eighth of the picture.
    bool inkInEighth[8] = {};
    size_t inkRows = 0;
    for (uint32_t y = 0; y < picture.height; y++) {
        bool ink = false;
        for (uint32_t x = 0; x < picture.width && !ink; x++) {
            const uint8_t *p = &picture.rgb[((size_t)y * picture.width + x) * 3];
            ink = p[0] < 96 && p[1] < 96 && p[2] < 96;
        }
        if (ink) {
            inkRows++;
            inkInEighth[y * 8 / picture.height] = true;
        }
    }
    for (int eighth = 0; eighth < 8; eighth++)
        EXPECT_TRUE(inkInEighth[eighth]) << "no text in eighth " << eighth << " of the page";
    EXPECT_GT(inkRows, picture.height / 4) << "too little text for the manual";
}

std::string checkoutFile(const std::string &name)
{
    std::ifstream stream(ORT_CHECKOUT_PATH "/" + name);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

struct ListedExtension {
    std::string version, offered, limits;
};

// The rows of the manual's table of extensions, by name.
std::map<std::string, ListedExtension> manualExtensions()
{
    std::string page = checkoutFile("share/manual/index.html");
    size_t begin = page.find("<table id=\"extension-table\">");
    size_t end = page.find("</table>", begin);
    std::map<std::string, ListedExtension> rows;
    if (begin == std::string::npos || end == std::string::npos)
        return rows;
    std::string table = page.substr(begin, end - begin);
    std::regex row(
        "<tr><td><code>([^<]+)</code></td><td>([^<]*)</td><td>(.*?)</td><td>(.*?)</td></tr>");
    for (std::sregex_iterator r(table.begin(), table.end(), row), last; r != last; ++r)
        rows[(*r)[1]] = {(*r)[2], (*r)[3], (*r)[4]};
    return rows;
}

// The program in front of an Xvfb with indirect GLX and every extension the
// configuration can enable: what xdpyinfo lists through it is exactly the
// manual's rows that the Xvfb has or that are offered always, and each
// version xdpyinfo and xrandr report is the manual's.
TEST(ManualExtensions, AreWhatTheProgramOffersInFrontOfXvfbAtTheirVersions)
{
    std::map<std::string, ListedExtension> manual = manualExtensions();
    ASSERT_FALSE(manual.empty()) << "no extension table in the manual";

    XvfbOptions options;
    options.extraArgs = {"+iglx"};
    Xvfb xvfb(options);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    // The proxy's own extensions read the installation's multimedia profiles.
    ProxyRun run(xvfb.display(),
                 {"screen", "s0", "display", xvfb.display() + ".0", "extensions", "+XKEYBOARD",
                  "+RANDR", "noReset", "on"},
                 {"XMULTIMEDIA_PROFILES=" ORT_CHECKOUT_PATH "/etc/multimedia.profiles"});
    std::string proxy = ":" + std::to_string(run.number());
    std::map<std::string, std::string> offered = queriedExtensions(proxy);
    ASSERT_FALSE(offered.empty()) << run.log();
    std::map<std::string, std::string> onXvfb = queriedExtensions(xvfb.display());
    ASSERT_FALSE(onXvfb.empty());

    std::set<std::string> expected, got;
    for (const auto &[name, row] : manual)
        if (onXvfb.count(name) || row.offered.rfind("always", 0) == 0)
            expected.insert(name);
    for (const auto &entry : offered)
        got.insert(entry.first);
    EXPECT_EQ(got, expected) << run.log();

    // "NAME version X.Y opcode: ..." for the extensions xdpyinfo details.
    ClientResult details =
        runXClient(proxy, {"xdpyinfo", "-ext", "all"}, 60000, {"XAUTHORITY=/nonexistent"});
    ASSERT_EQ(details.exitStatus, 0) << details.errors;
    std::map<std::string, std::string> versions;
    std::regex detail("(?:^|\n)(\\S[^\n]*?) version ([0-9]+\\.[0-9]+) opcode: ");
    for (std::sregex_iterator d(details.output.begin(), details.output.end(), detail), last;
         d != last; ++d)
        versions[(*d)[1]] = (*d)[2];
    ClientResult randr =
        runXClient(proxy, {"xrandr", "--version"}, 60000, {"XAUTHORITY=/nonexistent"});
    std::smatch reported;
    ASSERT_TRUE(
        std::regex_search(randr.output, reported, std::regex("RandR version ([0-9]+\\.[0-9]+)")))
        << randr.output << randr.errors;
    versions["RANDR"] = reported[1];
    // The details were read at all: two that xdpyinfo always details.
    EXPECT_TRUE(versions.count("MIT-SHM") && versions.count("XInputExtension")) << details.output;
    for (const auto &[name, version] : versions) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(manual.count(name));
        EXPECT_EQ(manual[name].version, version);
    }
    // The limit xdpyinfo shows is the one the manual gives.
    ASSERT_NE(details.output.find("  shared pixmaps: no\n"), std::string::npos) << details.output;
    EXPECT_NE(manual["MIT-SHM"].limits.find("no shared pixmaps"), std::string::npos);
}

// The README guides a new user; what was built is the history's business.
// The configuration words it introduces are the manual's.
TEST(Readme, IsAGuideWhoseWordsTheManualDocuments)
{
    std::string readme = checkoutFile("README.md");
    ASSERT_FALSE(readme.empty());
    EXPECT_EQ(readme.find("\n## Status"), std::string::npos);
    EXPECT_EQ(readme.find("Built: "), std::string::npos);
    EXPECT_NE(readme.find("\n## What it does not do"), std::string::npos);

    std::string page = checkoutFile("share/manual/index.html");
    std::set<std::string> documented;
    std::regex heading("<h3 class=\"statement\"[^>]*>([\\s\\S]*?)</h3>");
    std::regex code("<code>([^<]*)</code>");
    for (std::sregex_iterator h(page.begin(), page.end(), heading), last; h != last; ++h) {
        std::string inside = (*h)[1];
        for (std::sregex_iterator c(inside.begin(), inside.end(), code); c != last; ++c)
            documented.insert((*c)[1]);
    }
    // The first word of each row of the README's table of words.
    std::regex row("\n\\| `([A-Za-z]+)[ `]");
    std::set<std::string> words;
    for (std::sregex_iterator r(readme.begin(), readme.end(), row), last; r != last; ++r)
        words.insert((*r)[1]);
    EXPECT_FALSE(words.empty()) << "no table of configuration words in the README";
    for (const std::string &word : words)
        EXPECT_TRUE(documented.count(word)) << word << " is not documented in the manual";
}

} // namespace
