// Xext/glx/indirect/rendertable_test.cpp - the render table against its readers: every
// command of a fixed size runs through the executor at exactly that size and
// is refused a byte short, with every GL function recorded and its vectors
// sized by what the function's own name says it reads; the byte-order layout
// of every row converts every wide value the function takes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include "Proxy/xcore.h"
#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/glxdirect.h"
#include "Xext/glx/indirect/rendertable.h"
#include "Xext/glx/stubinstance.h"
#include "support/logcapture.h"

namespace {

// One argument of a recorded call: a pointer the function reads through, or
// the width of a scalar (0 for a pointer it writes through).
struct Argument {
    const void *pointer;
    size_t width;
};
struct Call {
    const char *name;
    std::vector<Argument> arguments;
};
std::vector<Call> callsSeen;

template <typename A> Argument argumentOf(A value)
{
    if constexpr (std::is_pointer_v<A> && std::is_const_v<std::remove_pointer_t<A>>)
        return {reinterpret_cast<const void *>(value), 0};
    else if constexpr (std::is_pointer_v<A>)
        return {nullptr, 0};
    else
        return {nullptr, sizeof(A)};
}

template <auto Member, typename F> struct Recorder;

template <auto Member, typename R, typename... A> struct Recorder<Member, R (*)(A...)> {
    static inline const char *name;
    static R call(A... arguments)
    {
        callsSeen.push_back({name, {argumentOf(arguments)...}});
        if constexpr (!std::is_void_v<R>)
            return R{};
    }
};

// Every entry records its calls.
void recordEverything(DglEntryPoints &gl)
{
#define DGL_ENTRY(entry, entryClass, version, extension)                                           \
    {                                                                                              \
        using R = Recorder<&DglEntryPoints::entry, decltype(DglEntryPoints::entry)>;               \
        R::name = #entry;                                                                          \
        gl.entry = R::call;                                                                        \
    }
#define DGL_HOOK(entry, entryClass, version, extension)
#include "Xext/glx/direct/entrynames.h"
#undef DGL_ENTRY
#undef DGL_HOOK
}

// What a GL function reads through each pointer, from its name alone: the
// count and type its suffix gives (glColor4fv: four floats), a matrix's
// sixteen values, a plane's four; 0 when the name does not say.
struct Read {
    size_t elements, elementBytes;
};
Read readOf(const std::string &function)
{
    static const std::regex vector("^gl(\\w*?)([1-4])?N?(ub|us|ui|b|s|i|f|d)v(ARB|EXT|NV)?$");
    std::smatch m;
    if (function == "glLoadMatrixf" || function == "glMultMatrixf")
        return {16, 4};
    if (function == "glLoadMatrixd" || function == "glMultMatrixd")
        return {16, 8};
    if (function == "glClipPlane")
        return {4, 8};
    if (function == "glExecuteProgramNV")
        return {4, 4};
    if (function == "glEdgeFlagv")
        return {1, 1};
    if (function == "glDrawBuffers" || function == "glRequestResidentProgramsNV")
        return {1, 4};
    if (!std::regex_match(function, m, vector))
        return {0, 0};
    std::string type = m[3];
    size_t bytes = type == "d"                                  ? 8
                   : type == "i" || type == "ui" || type == "f" ? 4
                   : type == "s" || type == "us"                ? 2
                                                                : 1;
    size_t count = m[2].matched ? size_t(m[2].str()[0] - '0') : m[1] == "Rect" ? 2 : 1;
    return {count, bytes};
}

bool isEntry(const char *name)
{
    for (uint32_t i = 0; i < dglEntryRowCount; i++)
        if (strcmp(dglEntryRows[i].name, name) == 0)
            return true;
    return false;
}

class RenderTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        instance = stubInstance();
        recordEverything(instance->entryPoints);
        currentClient = &client;
    }
    void TearDown() override { currentClient = nullptr; }

    // The command in a heap block of exactly its size, zeros but for a
    // count of n where the row counts elements; the calls of the row's
    // function.
    std::vector<Call> run(const GlxRenderRow &row, uint32_t length, uint32_t n = 0)
    {
        std::unique_ptr<uint8_t[]> body(new uint8_t[length ? length : 1]());
        if (row.element && row.countAt + 4u <= length)
            memcpy(body.get() + row.countAt, &n, 4);
        callsSeen.clear();
        dGLRenderCommand(instance.get(), row.opcode, body.get(), length);
        std::vector<Call> own;
        for (const Call &call : callsSeen)
            if (strcmp(call.name, row.name) == 0)
                own.push_back(call);
        // Every vector read lies inside the body.
        for (const Call &call : own)
            for (const Argument &argument : call.arguments) {
                if (!argument.pointer)
                    continue;
                Read read = readOf(row.name);
                if (row.element)
                    read.elements *= n;
                EXPECT_NE(read.elements, 0u) << row.name << " reads what its name does not say";
                const uint8_t *p = static_cast<const uint8_t *>(argument.pointer);
                EXPECT_GE(p, body.get()) << row.name;
                EXPECT_LE(p + read.elements * read.elementBytes, body.get() + length)
                    << row.name << " reads past its " << length << " bytes";
            }
        return own;
    }

    ProxyClient client{};
    std::unique_ptr<DglInstance> instance;
};

TEST_F(RenderTable, EveryFixedCommandRunsAtItsSizeAndIsRefusedAByteShort)
{
    LogCapture capture("rendertable_test", {&logWarningChannel}, true);
    for (const GlxRenderRow &row : glxRenderRows) {
        if (row.part != glxPartNone)
            continue;
        SCOPED_TRACE(testing::Message() << row.opcode << " " << row.name);
        ASSERT_TRUE(isEntry(row.name));
        LogCapture::lines().clear();
        EXPECT_EQ(run(row, row.fixed).size(), 1u);
        for (const std::string &line : LogCapture::lines())
            EXPECT_EQ(line.find("Short render command"), std::string::npos);
        if (row.fixed == 0)
            continue;
        LogCapture::lines().clear();
        EXPECT_TRUE(run(row, row.fixed - 1).empty());
        ASSERT_EQ(LogCapture::lines().size(), 1u);
        EXPECT_NE(LogCapture::lines()[0].find("Short render command #" +
                                              std::to_string(row.opcode)),
                  std::string::npos);
    }
}

// A counted command runs with exactly its elements and is refused a byte
// short of them; its function reads them all inside the body.
TEST_F(RenderTable, EveryCountedCommandRunsWithItsElementsAndIsRefusedAByteShort)
{
    LogCapture capture("rendertable_test", {&logWarningChannel}, true);
    for (const GlxRenderRow &row : glxRenderRows) {
        if (!row.element)
            continue;
        SCOPED_TRACE(testing::Message() << row.opcode << " " << row.name);
        uint32_t length = row.fixed + 3 * row.element;
        LogCapture::lines().clear();
        EXPECT_EQ(run(row, length, 3).size(), 1u);
        EXPECT_TRUE(LogCapture::lines().empty());
        EXPECT_TRUE(run(row, length - 1, 3).empty());
        ASSERT_EQ(LogCapture::lines().size(), 1u);
        EXPECT_NE(LogCapture::lines()[0].find("Short render command"), std::string::npos);
    }
}

// Bytes a layout converts before its end, or all of them when it converts
// the rest (S, I, L, a group or a special layout).
size_t layoutSpan(const char *layout)
{
    size_t span = 0;
    for (const char *p = layout; *p; p++) {
        switch (*p) {
        case 'b': span += 1; break;
        case 's': span += 2; break;
        case 'i': span += 4; break;
        case 'l': span += 8; break;
        default: return SIZE_MAX;
        }
    }
    return span;
}

// A body in the other byte order has every value wider than a byte
// converted before the executor reads it: the layout covers at least the
// wide bytes the function takes (up to the fixed size, where the executor
// widens floats).
TEST_F(RenderTable, EveryLayoutConvertsTheWideValuesOfItsFunction)
{
    LogCapture capture("rendertable_test", {&logWarningChannel}, true);
    for (const GlxRenderRow &row : glxRenderRows) {
        SCOPED_TRACE(testing::Message() << row.opcode << " " << row.name);
        EXPECT_STREQ(dGLRenderSwapLayout(row.opcode), row.layout);
        if (row.part != glxPartNone)
            continue;
        std::vector<Call> own = run(row, row.fixed);
        ASSERT_EQ(own.size(), 1u);
        size_t wide = 0;
        for (const Argument &argument : own[0].arguments) {
            Read read = argument.pointer ? readOf(row.name) : Read{1, argument.width};
            if (read.elementBytes > 1)
                wide += read.elements * read.elementBytes;
        }
        EXPECT_GE(layoutSpan(row.layout), std::min<size_t>(wide, row.fixed)) << row.layout;
    }
}

} // namespace
