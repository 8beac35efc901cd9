#include "runtime/strings.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

typedef std::vector<std::string> Strings;

// An owned ArgVector built from a list, freed with the fixture.
struct Argv {
    int count = 0;
    char **array = nullptr;
    explicit Argv(const Strings &strings = {})
    {
        for (const std::string &s : strings)
            EXPECT_EQ(1, strArgvAppend(&count, &array, s.c_str()));
    }
    ~Argv() { strArgvFree(count, array); }
    Strings strings() const { return Strings(array, array + count); }
};

TEST(StrArgv, Join)
{
    struct Case {
        Strings in;
        const char *joined;
    } cases[] = {
        {{}, ""},
        {{"a"}, "a"},
        {{"a", "b c", ""}, "a b c "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.joined);
        Argv v(c.in);
        char *text = strArgvJoin(v.count, v.array);
        ASSERT_NE(nullptr, text);
        EXPECT_STREQ(c.joined, text);
        free(text);
    }
}

TEST(StrArgv, CopyReplaceSetTerminate)
{
    Argv empty;
    int count = 7;
    char **array = (char **)&count; // must be overwritten
    EXPECT_EQ(1, strArgvCopy(&count, &array, empty.count, empty.array));
    EXPECT_EQ(0, count);
    EXPECT_EQ(nullptr, array);

    Argv source({"x", "y"});
    ASSERT_EQ(1, strArgvCopy(&count, &array, source.count, source.array));
    ASSERT_EQ(2, count);
    EXPECT_NE(source.array[0], array[0]) << "deep copy";
    EXPECT_TRUE(strArgvEqual(count, array, source.count, source.array));
    strArgvFree(count, array);

    Argv v({"old1", "old2", "old3"});
    ASSERT_EQ(1, strArgvReplace(&v.count, &v.array, source.count, source.array));
    EXPECT_EQ(Strings({"x", "y"}), v.strings());
    ASSERT_EQ(1, strArgvSet(v.array, 1, "z"));
    EXPECT_EQ(Strings({"x", "z"}), v.strings());
    ASSERT_EQ(1, strArgvTerminate(v.count, &v.array));
    EXPECT_EQ(nullptr, v.array[2]);
    EXPECT_EQ(Strings({"x", "z"}), v.strings());

    Argv none;
    ASSERT_EQ(1, strArgvTerminate(none.count, &none.array));
    ASSERT_NE(nullptr, none.array);
    EXPECT_EQ(nullptr, none.array[0]);
    EXPECT_EQ(0, strArgvFree(0, nullptr));
}

TEST(StrArgv, EqualAndContainsAll)
{
    struct Case {
        const char *name;
        Strings a, b;
        bool equal, containsAll;
    } cases[] = {
        {"both empty", {}, {}, true, true},
        {"same", {"a", "b"}, {"a", "b"}, true, true},
        {"order differs", {"a", "b"}, {"b", "a"}, false, true},
        {"subset", {"a"}, {"b", "a"}, false, true},
        {"superset", {"a", "b"}, {"a"}, false, false},
        {"same count, other text", {"a", "b"}, {"a", "c"}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Argv a(c.a), b(c.b);
        EXPECT_EQ(c.equal, strArgvEqual(a.count, a.array, b.count, b.array));
        EXPECT_EQ(c.containsAll, strArgvContainsAll(a.count, a.array, b.count, b.array));
    }
}

TEST(StrArgv, AppendAllAndMerge)
{
    struct Case {
        const char *name;
        Strings into, from, appended, merged;
    } cases[] = {
        {"merge keeps order of first sight", {"b"}, {"a", "b"}, {"b", "a", "b"}, {"b", "a"}},
        {"duplicates in the source", {}, {"a", "a", "c"}, {"a", "a", "c"}, {"a", "c"}},
        {"empty source", {"a"}, {}, {"a"}, {"a"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Argv from(c.from), appended(c.into), merged(c.into);
        EXPECT_EQ(1, strArgvAppendAll(&appended.count, &appended.array, from.count, from.array));
        EXPECT_EQ(c.appended, appended.strings());
        EXPECT_EQ(1, strArgvMerge(&merged.count, &merged.array, from.count, from.array));
        EXPECT_EQ(c.merged, merged.strings());
    }
}

TEST(StrArgv, Remove)
{
    struct Case {
        const char *name;
        int index, n;
        Strings after;
    } cases[] = {
        {"middle", 1, 2, {"a", "d"}},
        {"last", 3, 1, {"a", "b", "c"}},
        {"cut at the end", 2, 9, {"a", "b"}},
        {"bad index", 4, 1, {"a", "b", "c", "d"}},
        {"negative index", -1, 1, {"a", "b", "c", "d"}},
        {"nothing", 0, 0, {"a", "b", "c", "d"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Argv v({"a", "b", "c", "d"});
        strArgvRemove(&v.count, &v.array, c.index, c.n);
        EXPECT_EQ(c.after, v.strings());
    }

    Argv all({"a", "b"});
    strArgvRemove(&all.count, &all.array, 0, 2);
    EXPECT_EQ(0, all.count);
    EXPECT_EQ(nullptr, all.array);

    Argv v({"a", "b", "a", "c"});
    strArgvRemoveString(&v.count, &v.array, "a");
    EXPECT_EQ(Strings({"a", "b", "c"}), v.strings()) << "the last equal string goes";
    strArgvRemoveString(&v.count, &v.array, "zz");
    EXPECT_EQ(Strings({"a", "b", "c"}), v.strings());
}

class StrExpand : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("ORT_EXPAND_HOME", "/home/u", 1);
        setenv("ORTX", "/home/u", 1);
        setenv("ORT_EXPAND_EMPTY", "", 1);
        setenv("ORT_EXPAND_LONG", std::string(300, 'L').c_str(), 1);
        unsetenv("ORT_EXPAND_UNSET");
    }
    void TearDown() override
    {
        unsetenv("ORT_EXPAND_HOME");
        unsetenv("ORTX");
        unsetenv("ORT_EXPAND_EMPTY");
        unsetenv("ORT_EXPAND_LONG");
    }
};

TEST_F(StrExpand, Table)
{
    struct Case {
        const char *name;
        std::string source;
        size_t size;
        const char *result; // NULL: success
        std::string expanded;
    } cases[] = {
        {"braced", "${ORT_EXPAND_HOME}/x", 64, nullptr, "/home/u/x"},
        {"bare name ends at /", "$ORT_EXPAND_HOME/x", 64, nullptr, "/home/u/x"},
        {"empty value", "a${ORT_EXPAND_EMPTY}b", 64, nullptr, "ab"},
        {"backslash makes $ literal", "a\\$ORT_EXPAND_HOME", 64, nullptr, "a$ORT_EXPAND_HOME"},
        {"doubled backslash", "a\\\\b", 64, nullptr, "a\\b"},
        {"trailing backslash dropped", "ab\\", 64, nullptr, "ab"},
        {"unclosed brace at the end", "x${ORT_EXPAND_HOME", 64, nullptr, "x/home/u"},
        {"undefined", "a $ORT_EXPAND_UNSET b", 64, "Undefined variable 'ORT_EXPAND_UNSET'", ""},
        {"dollar without a name", "a $/b", 64, "Undefined variable ''", ""},
        {"exact fit", "$ORTX", 8, nullptr, "/home/u"},
        {"expansion one byte too long", "$ORTX", 7, "Configuration statement too large", ""},
        {"source does not fit", "abcdefgh", 8, "Configuration statement too large", ""},
        {"short token, long value", "${ORT_EXPAND_LONG}", 100, "Configuration statement too large",
         ""},
        {"text after a long value", "${ORT_EXPAND_LONG}xyz", 302,
         "Configuration statement too large", ""},
        {"long value fits", "${ORT_EXPAND_LONG}", 301, nullptr, std::string(300, 'L')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Guard bytes behind size catch any write past the buffer.
        std::string buffer(c.size + 16, '#');
        const char *result = strExpandVariables(c.source.c_str(), buffer.data(), c.size);
        if (c.result) {
            ASSERT_NE(nullptr, result);
            EXPECT_STREQ(c.result, result);
        } else {
            ASSERT_EQ(nullptr, result) << result;
            EXPECT_EQ(c.expanded, std::string(buffer.c_str()));
        }
        EXPECT_EQ(std::string(16, '#'), buffer.substr(c.size));
    }
}

TEST(StrAppendFormat, CutsAndChains)
{
    char buffer[4];
    char *end = buffer + sizeof buffer;
    EXPECT_EQ(end - 1, strAppendFormat(buffer, end, "%s", "abcde"));
    EXPECT_STREQ("abc", buffer);

    char line[16];
    char *lineEnd = line + sizeof line;
    char *p = strAppendFormat(line, lineEnd, "%u co, ", 4u);
    EXPECT_EQ(line + 6, p);
    p = strAppendFormat(p, lineEnd, "%s", "12345678");
    EXPECT_EQ(line + 14, p);
    EXPECT_STREQ("4 co, 12345678", line);
    p = strAppendFormat(p, lineEnd, "%s", "xyz");
    EXPECT_EQ(lineEnd - 1, p);
    EXPECT_STREQ("4 co, 12345678x", line);
    EXPECT_EQ(lineEnd - 1, strAppendFormat(p, lineEnd, "more"));
    EXPECT_STREQ("4 co, 12345678x", line) << "a cut text stays terminated";
}

} // namespace
