#include "runtime/configfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/strings.h"

namespace {

struct Statement {
    std::string name, value;
    int line;
    bool operator==(const Statement &o) const
    {
        return name == o.name && value == o.value && line == o.line;
    }
};

void PrintTo(const Statement &s, std::ostream *os)
{
    *os << "{" << s.name << ", \"" << s.value << "\", " << s.line << "}";
}

struct Collected {
    std::vector<Statement> statements;
    std::string stopAt; // the handler fails on this name
};

const char *collect(const char *name, const char *value, int line, void *userData)
{
    Collected *c = (Collected *)userData;
    if (c->stopAt == name)
        return "stopped by handler";
    c->statements.push_back({name, value, line});
    return NULL;
}

class CfgFile : public ::testing::Test {
protected:
    char dir[32] = "/tmp/cfgtestXXXXXX";
    std::string path;
    Collected collected;

    void SetUp() override
    {
        ASSERT_NE(nullptr, mkdtemp(dir));
        path = std::string(dir) + "/statements";
    }
    void TearDown() override
    {
        unlink(path.c_str());
        rmdir(dir);
    }
    void write(const std::string &text)
    {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    // NULL or the reader's message; statements land in collected.
    const char *read(const std::string &text)
    {
        write(text);
        collected.statements.clear();
        return cfgReadFile(path.c_str(), collect, &collected);
    }
};

TEST(CfgEscape, IsEscaped)
{
    struct Case {
        const char *text;
        size_t position;
        bool escaped;
    } cases[] = {
        {"a\\\"", 2, true}, {"a\\\\\"", 3, false}, {"\\\\\\\"", 3, true},
        {"\"", 0, false},   {"ab", 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.escaped, cfgIsEscaped(c.text, c.position));
    }
}

TEST_F(CfgFile, LinesAndStatements)
{
    struct Case {
        const char *name;
        std::string text;
        std::vector<Statement> statements;
    } cases[] = {
        {"only a first-column # comments",
         "name=value # x\n",
         {{"name", "value", 1}, {"#", "", 1}, {"x", "", 1}}},
        {"comment line and bare name", "# a=b\n\nbare\n", {{"bare", "", 3}}},
        {"blanks around =", "  a = b\tc=d\n", {{"a", "b", 1}, {"c", "d", 1}}},
        {"bare name before a statement", "a b=1\n", {{"a", "", 1}, {"b", "1", 1}}},
        {"empty value", "a=\nb= \"\"\n", {{"a", "", 1}, {"b", "", 2}}},
        {"quoted with escaped quotes",
         "q=\"say \\\"hi\\\" now\" next\n",
         {{"q", "say \"hi\" now", 1}, {"next", "", 1}}},
        {"doubled backslashes", "p=a\\\\b\\c\n", {{"p", "a\\b\\c", 1}}},
        {"unterminated quote runs to the end", "u=\"a b\n", {{"u", "a b", 1}}},
        {"empty name is not handed on", "=v w=1\n", {{"w", "1", 1}}},
        {"no line feed at the end", "a=1", {{"a", "1", 1}}},
        {"continuation with blank before backslash",
         "a=\"x \\\n    y\" b=2\nc=3\n",
         {{"a", "x y", 2}, {"b", "2", 2}, {"c", "3", 3}}},
        {"continuation right after a word", "a=\"x\\\n\ty\"\n", {{"a", "x y", 2}}},
        {"continuation across three lines",
         "list \\\n one \\\n two\n",
         {{"list", "", 3}, {"one", "", 3}, {"two", "", 3}}},
        {"escaped backslash at the end is no continuation",
         "a=x\\\\\nb=y\n",
         {{"a", "x\\", 1}, {"b", "y", 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *result = read(c.text);
        EXPECT_EQ(nullptr, result) << result;
        EXPECT_EQ(c.statements, collected.statements);
    }
}

TEST_F(CfgFile, Failures)
{
    std::string longLine = "a=" + std::string(4094, 'v') + "\nb=1\n";
    std::string longJoin =
        "a=\"" + std::string(3000, 'v') + " \\\n" + std::string(1200, 'w') + "\"\n";
    struct Case {
        const char *name;
        std::string text;
        std::string stopAt;
        const char *message;
        size_t delivered; // statements handed on before the failure
    } cases[] = {
        {"end of file inside a continuation", "a=1\nb=\"x \\\n", "", "Unexpected end of file", 1},
        {"handler stops the reading", "a=1 b=2 c=3\n", "b", "stopped by handler", 1},
        {"physical line too long", longLine, "", "Configuration statement too large", 0},
        {"joined line too long", longJoin, "", "Configuration statement too large", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        collected.stopAt = c.stopAt;
        const char *result = read(c.text);
        ASSERT_NE(nullptr, result);
        EXPECT_STREQ(c.message, result);
        EXPECT_EQ(c.delivered, collected.statements.size());
    }

    // The longest line that fits, and a long comment, read fine.
    collected.stopAt = "";
    std::string fits = "a=" + std::string(4093, 'v') + "\n#" + std::string(5000, 'c') + "\nb=1\n";
    EXPECT_EQ(nullptr, read(fits));
    EXPECT_EQ(2u, collected.statements.size());

    std::string missing = std::string(dir) + "/missing";
    const char *result = cfgReadFile(missing.c_str(), collect, &collected);
    ASSERT_NE(nullptr, result);
    std::string prefix = "Can't open file '" + missing + "': ";
    EXPECT_EQ(prefix, std::string(result).substr(0, prefix.size()));
    EXPECT_NE(nullptr, strstr(result, "errno 2")) << result;
}

TEST_F(CfgFile, DashReadsStandardInputAndLeavesItOpen)
{
    write("a=1\nb=\"x y\"\n");
    int saved = dup(0); // -1 when the test runs without standard input
    FILE *in = freopen(path.c_str(), "r", stdin);
    ASSERT_NE(nullptr, in);
    EXPECT_EQ(nullptr, cfgReadFile("-", collect, &collected));
    EXPECT_EQ((std::vector<Statement>{{"a", "1", 1}, {"b", "x y", 2}}), collected.statements);
    EXPECT_EQ(0, fseek(stdin, 0, SEEK_SET)) << "standard input must stay open";
    EXPECT_EQ('a', getc(stdin));
    if (saved >= 0) {
        dup2(saved, 0);
        close(saved);
    }
    clearerr(stdin);
}

TEST(CfgFormat, ShapesAndRefusals)
{
    struct Case {
        const char *name;
        const char *statementName, *value;
        int indent;
        const char *text; // NULL: refused
    } cases[] = {
        {"short bare value", "name", "value", 0, "name=value"},
        {"blank needs quotes", "name", "a b", 0, "name=\"a b\""},
        {"quote needs quotes", "n", "a\"b", 0, "n=\"a\\\"b\""},
        {"backslash doubled, # kept", "n", "a\\#", 0, "n=a\\\\#"},
        {"indent of tabs and blanks", "n", "v", 10, "\t  n=v"},
        {"empty value", "n", "", 3, "   n="},
        {"empty name", "", "v", 0, nullptr},
        {"blank in name", "a b", "v", 0, nullptr},
        {"= in name", "a=b", "v", 0, nullptr},
        {"# would comment the line", "#n", "v", 0, nullptr},
        {"# indented is fine", "#n", "v", 1, " #n=v"},
        {"line feed in value", "n", "a\nb", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char *text = cfgFormatStatement(c.statementName, c.value, c.indent);
        if (c.text)
            EXPECT_STREQ(c.text, text);
        else
            EXPECT_EQ(nullptr, text);
        free(text);
    }

    // n=" and " around the value: 4096 characters are one too many.
    std::string atLimit(4092, 'v');
    char *text = cfgFormatStatement("n", atLimit.c_str(), 0);
    EXPECT_EQ(nullptr, text);
    free(text);
    atLimit.pop_back();
    text = cfgFormatStatement("n", atLimit.c_str(), 0);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(4095u, strlen(text));
    free(text);
}

// Words of a few letters, n characters long; every k-th gap is extra
// instead of one blank.
std::string foldableText(size_t n, const char *extra, size_t k = 5)
{
    std::string text;
    for (size_t i = 0; text.size() < n; i++) {
        text += std::string(1 + i % 7, (char)('a' + i % 26));
        text += i % k == k - 1 ? extra : " ";
    }
    return text.substr(0, n);
}

TEST_F(CfgFile, FormattedStatementsReadBack)
{
    setenv("ORT_CFG_LONG", foldableText(500, " $x ").c_str(), 1);
    char expanded[4096];
    ASSERT_EQ(nullptr, strExpandVariables("${ORT_CFG_LONG} \\$tail", expanded, sizeof expanded));
    unsetenv("ORT_CFG_LONG");

    struct Case {
        const char *name;
        std::string value;
        int indent;
    } cases[] = {
        {"plain", "value", 0},
        {"empty", "", 0},
        {"blanks", "  two  words  ", 0},
        {"tabs", "a\tb \t c", 4},
        {"quotes", "say \"hi\" \"", 0},
        {"lone quote", "\"", 0},
        {"quote first, no blank", "\"x\"y", 0},
        {"backslashes", "\\ a\\b \\\\ c\\", 0},
        {"backslash before quote", "\\\"", 0},
        {"trailing backslash bare", "x\\", 0},
        {"hash", "# not a comment #", 0},
        {"hash bare", "a#b", 0},
        {"literal variable", "$HOME/${HOME}", 0},
        {"300 folded", foldableText(300, " "), 0},
        {"300 folded, indented", foldableText(300, " "), 13},
        {"300 folded with doubled blanks", foldableText(300, "  "), 2},
        {"only doubled blanks and tabs", foldableText(400, "  ", 2) + foldableText(400, "\t ", 1),
         0},
        {"300 folded with tabs and quotes", foldableText(300, " \t\"q\" "), 0},
        {"300 folded with backslashes at folds", foldableText(300, "\\ \\\\ "), 0},
        {"long run without blanks", std::string(200, 'r'), 0},
        {"long expansion", expanded, 0},
        {"deep indent, no fold", foldableText(200, " "), 80},
    };
    std::string file;
    std::vector<Statement> expected;
    int line = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = std::string("n") + std::to_string(expected.size());
        char *text = cfgFormatStatement(name.c_str(), c.value.c_str(), c.indent);
        ASSERT_NE(nullptr, text);
        std::string statement = text;
        free(text);
        for (char ch : statement)
            line += ch == '\n';
        file += statement + "\n";
        expected.push_back({name, c.value, ++line});
        if (c.value.size() >= 300 && c.value.size() < 800 && c.indent < 75) {
            EXPECT_NE(std::string::npos, statement.find("\\\n")) << "folded";
        }
    }
    const char *result = read(file);
    EXPECT_EQ(nullptr, result) << result;
    ASSERT_EQ(expected.size(), collected.statements.size());
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(expected[i], collected.statements[i]);
    }
}

TEST(CfgFormat, FoldsNearColumn75)
{
    std::string value = foldableText(300, " ");
    char *text = cfgFormatStatement("name", value.c_str(), 0);
    ASSERT_NE(nullptr, text);
    std::string statement = text;
    free(text);
    size_t lines = 0, start = 0;
    while (start < statement.size()) {
        size_t end = statement.find('\n', start);
        if (end == std::string::npos)
            end = statement.size();
        std::string physical = statement.substr(start, end - start);
        // Tabs count 8 columns; a fold line holds a word more at most.
        size_t columns = 0;
        for (char ch : physical)
            columns += ch == '\t' ? 8 : 1;
        EXPECT_LE(columns, 75u + 8) << physical;
        EXPECT_GE(columns, 60u * (end < statement.size())) << "folded too early: " << physical;
        lines++;
        start = end + 1;
    }
    EXPECT_GE(lines, 4u);
}

} // namespace
