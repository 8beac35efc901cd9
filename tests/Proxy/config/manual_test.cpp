// The manual beside the code (share/manual/index.html, the page the version
// report names) against the configuration reader: every word that begins a
// statement or continues a screen entry has a heading in its section, and
// no heading names a word the reader does not take. The page must also be
// well-formed, so that any browser shows all of it, and its links must
// lead somewhere.
#include "Proxy/config/plurivoxparser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string manualPath()
{
    return ORT_CHECKOUT_PATH "/share/manual/index.html";
}

std::string manualText()
{
    std::ifstream stream(manualPath());
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// The words in <code> of the statement headings of one part of the page.
std::set<std::string> headingWords(const std::string &page)
{
    std::set<std::string> words;
    std::regex heading("<h3 class=\"statement\"[^>]*>([\\s\\S]*?)</h3>");
    std::regex code("<code>([^<]*)</code>");
    for (std::sregex_iterator h(page.begin(), page.end(), heading), end; h != end; ++h) {
        std::string inside = (*h)[1];
        for (std::sregex_iterator c(inside.begin(), inside.end(), code); c != end; ++c)
            words.insert((*c)[1]);
    }
    return words;
}

TEST(Manual, NamesEveryStatementAndEntryWordOfTheReader)
{
    std::string page = manualText();
    ASSERT_FALSE(page.empty()) << manualPath();
    size_t entries = page.find("<h2 id=\"entries\">");
    ASSERT_NE(entries, std::string::npos);
    std::set<std::string> statementHeadings = headingWords(page.substr(0, entries));
    std::set<std::string> entryHeadings = headingWords(page.substr(entries));

    std::set<std::string> statements, entryWords;
    bool entry = false;
    for (int i = 0; const char *word = confKeywordAt(i, &entry); i++)
        (entry ? entryWords : statements).insert(word);
    EXPECT_EQ(statementHeadings, statements);
    EXPECT_EQ(entryHeadings, entryWords);
}

TEST(Manual, IsWellFormedAndItsLinksLeadSomewhere)
{
    std::string command = "xmllint --noout '" + manualPath() + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string complaints;
    char chunk[512];
    while (size_t n = fread(chunk, 1, sizeof chunk, pipe))
        complaints.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << complaints;

    std::string page = manualText();
    std::set<std::string> ids;
    std::regex id(" id=\"([^\"]+)\"");
    for (std::sregex_iterator i(page.begin(), page.end(), id), end; i != end; ++i)
        EXPECT_TRUE(ids.insert((*i)[1]).second) << "two elements with id " << (*i)[1];
    std::regex link("href=\"#([^\"]+)\"");
    for (std::sregex_iterator i(page.begin(), page.end(), link), end; i != end; ++i)
        EXPECT_TRUE(ids.count((*i)[1])) << "no target for #" << (*i)[1];
}

} // namespace
