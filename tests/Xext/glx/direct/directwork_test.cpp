// Xext/glx/direct/directwork_test.cpp - the work budget of a render request on the
// system's GL library: nested display lists and evaluated meshes past it are
// refused with GL_OUT_OF_MEMORY and draw nothing, work within it draws.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/directwork.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/direct/renderbody.h"
#include "Xext/glx/glwindowsuite.h"

namespace {

constexpr uint16_t callList = 1, callLists = 2, listBase = 3, begin = 4, color3f = 8, end = 23,
                   vertex2f = 66, clearColor = 130, clear = 127, map1f = 144, map2f = 146,
                   mapGrid1f = 148, mapGrid2f = 150, evalMesh1 = 155, evalMesh2 = 157, enable = 139;

uint32_t f(float value)
{
    return floatBits(value);
}

class DirectWork : public GlWindowSuite {
protected:
    void render(const RenderBody &body) { dGLRender(instance, tag, body.begin(), body.end()); }
    void makeList(uint32_t list, const RenderBody &body)
    {
        dGLNewList(instance, tag, list, GL_COMPILE);
        render(body);
        dGLEndList(instance, tag);
    }
    // list calls each of the others count times.
    void makeCaller(uint32_t list, std::vector<uint32_t> callees, int count)
    {
        RenderBody body;
        for (uint32_t callee : callees)
            for (int i = 0; i < count; i++)
                body.command(callList, {callee});
        makeList(list, body);
    }
    // Cleared to blue; then the body, and whether the window's centre is red.
    bool drawsRed(const RenderBody &body)
    {
        RenderBody start;
        start.command(clearColor, {f(0), f(0), f(1), f(1)}).command(clear, {GL_COLOR_BUFFER_BIT});
        render(start);
        render(body);
        uint32_t count = 0, size = 0;
        const uint8_t *pixels = dGLReadPixels(instance, tag, side / 2, side / 2, 1, 1, GL_RGBA,
                                              GL_UNSIGNED_BYTE, 0, 0, &count, &size);
        return pixels && pixels[0] == 255 && pixels[2] == 0;
    }
    GLenum error() { return dGLGetError(instance, tag); }

    // List 1: a red triangle over the window; list k (2 to 6): list k-1
    // sixteen times.
    void makeNest()
    {
        RenderBody triangle;
        triangle.command(color3f, {f(1), f(0), f(0)})
            .command(begin, {GL_TRIANGLES})
            .command(vertex2f, {f(-1), f(-1)})
            .command(vertex2f, {f(3), f(-1)})
            .command(vertex2f, {f(-1), f(3)})
            .command(end, {});
        makeList(1, triangle);
        for (uint32_t k = 2; k <= 6; k++)
            makeCaller(k, {k - 1}, 16);
    }
};

// The call costs of the nest: list 1 holds six commands, list k sixteen
// calls of list k-1.
constexpr uint64_t callOf5 = 463121; // 1 + 16 * (1 + 16 * (1 + 16 * (1 + 16 * 7)))

TEST_F(DirectWork, NestedListsPastTheBudgetAreRefusedAndDrawNothing)
{
    makeNest();
    EXPECT_EQ(dGLListCallCost(instance, 2), 113u);
    EXPECT_EQ(dGLListCallCost(instance, 5), callOf5);
    EXPECT_GT(dGLListCallCost(instance, 6), dglRequestWork);

    struct Case {
        const char *what;
        uint32_t list;
        int calls; // in one request
        bool runs;
    } cases[] = {
        {"16^3 triangles", 4, 1, true},
        {"16^4 triangles nine times, within the budget", 5, 9, true},
        {"16^4 triangles ten times, past it", 5, 10, false},
        {"16^5 triangles", 6, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RenderBody body;
        for (int i = 0; i < c.calls; i++)
            body.command(callList, {c.list});
        if (c.runs) {
            EXPECT_TRUE(drawsRed(body));
            EXPECT_EQ(error(), GLenum(GL_NO_ERROR));
        } else {
            // Nothing of the refused call drew; what came before it in the
            // request did.
            EXPECT_EQ(drawsRed(body), c.calls > 1);
            EXPECT_EQ(error(), GLenum(GL_OUT_OF_MEMORY));
        }
    }
    // The budget is the request's: the next one has all of it.
    RenderBody again;
    again.command(callList, {5});
    EXPECT_TRUE(drawsRed(again));
    EXPECT_EQ(error(), GLenum(GL_NO_ERROR));
}

// A list's cost follows what its callees hold when it is called, whatever
// order they were made in; a cycle, or names relative to a base the list
// does not set, could call anything any number of times.
TEST_F(DirectWork, CallersAreCostedAgainAndCyclesAreRefused)
{
    makeNest();
    struct Case {
        const char *what;
        std::function<void()> make; // then list 20 is called
        bool runs;
    } cases[] = {
        {"a caller made before its callee",
         [this] {
             makeCaller(20, {21}, 16);
             makeCaller(21, {5}, 16);
         },
         false},
        {"a callee made again, heavier",
         [this] {
             makeCaller(20, {21}, 1);
             makeCaller(21, {1}, 1);
             makeCaller(21, {5}, 16);
         },
         false},
        {"a callee two calls away made again, heavier",
         [this] {
             makeCaller(20, {21}, 1);
             makeCaller(21, {22}, 1);
             makeCaller(22, {1}, 1);
             makeCaller(22, {6}, 1);
         },
         false},
        {"a callee made again, lighter",
         [this] {
             makeCaller(20, {21}, 1);
             makeCaller(21, {6}, 1);
             makeCaller(21, {4}, 16);
         },
         true},
        {"a cycle of two lists",
         [this] {
             makeCaller(20, {21, 1}, 2);
             makeCaller(21, {20}, 2);
         },
         false},
        {"names relative to a base set outside the list",
         [this] {
             RenderBody body;
             body.command(callLists, {2, GL_UNSIGNED_BYTE, 0}, 16);
             makeList(20, body);
         },
         false},
        {"names relative to a base the list sets",
         [this] {
             RenderBody body;
             body.command(listBase, {4}).command(callLists, {2, GL_UNSIGNED_BYTE, 0x0100}, 16);
             makeList(20, body);
         },
         true},
        {"a base the list sets, then a call that may set another",
         [this] {
             RenderBody body;
             body.command(listBase, {4})
                 .command(callList, {1})
                 .command(callLists, {1, GL_UNSIGNED_BYTE, 0}, 16);
             makeList(20, body);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dGLDeleteLists(instance, tag, 20, 3);
        c.make();
        RenderBody body;
        body.command(listBase, {0}).command(callList, {20});
        EXPECT_EQ(drawsRed(body), c.runs);
        EXPECT_EQ(error(), GLenum(c.runs ? GL_NO_ERROR : GL_OUT_OF_MEMORY));
    }
}

// glCallLists counts every name it calls, with the base it is called at.
TEST_F(DirectWork, CallListsCountsEveryNameAtTheBase)
{
    makeNest();
    struct Case {
        const char *what;
        uint32_t base;
        std::vector<uint32_t> words; // n, type, names
        bool runs;
    } cases[] = {
        {"nine of list 5 as bytes", 0, {9, GL_UNSIGNED_BYTE, 0x05050505, 0x05050505, 5}, true},
        {"ten of list 5 as bytes",
         0,
         {10, GL_UNSIGNED_BYTE, 0x05050505, 0x05050505, 0x0505},
         false},
        {"list 6 through the base", 5, {1, GL_UNSIGNED_SHORT, 1}, false},
        {"list 4 through the base", 3, {2, GL_INT, 1, 1}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RenderBody body;
        body.command(listBase, {c.base}).command(callLists, c.words);
        EXPECT_EQ(drawsRed(body), c.runs);
        EXPECT_EQ(error(), GLenum(c.runs ? GL_NO_ERROR : GL_OUT_OF_MEMORY));
    }
}

// A mesh costs its points times the order of its map: the request's budget
// evaluates exactly so many points, one more is refused; meshes share the
// request's budget, and one in a list counts at the highest order.
TEST_F(DirectWork, MeshesAreBoundedByPointsTimesOrder)
{
    GLint maxOrder = dGLQueryInteger(instance, GL_MAX_EVAL_ORDER);
    ASSERT_GE(maxOrder, 8);
    // A 1-D map of the highest order and a 2-D map of order 4 by 4, all of
    // whose points lie in the middle of the window's centre pixel.
    const float centre = 1.0f / side;
    auto points = [&](std::vector<uint32_t> words, int count) {
        for (int i = 0; i < count; i++)
            words.insert(words.end(), {f(centre), f(centre), f(0)});
        return words;
    };
    RenderBody maps;
    maps.command(map1f, points({GL_MAP1_VERTEX_3, f(0), f(1), uint32_t(maxOrder)}, maxOrder))
        .command(map2f, points({GL_MAP2_VERTEX_3, f(0), f(1), 4, f(0), f(1), 4}, 16));
    maps.command(enable, {GL_MAP1_VERTEX_3})
        .command(enable, {GL_MAP2_VERTEX_3})
        .command(mapGrid1f, {1000, f(0), f(1)})
        .command(mapGrid2f, {100, f(0), f(1), 100, f(0), f(1)})
        .command(color3f, {f(1), f(0), f(0)});
    render(maps);
    ASSERT_EQ(error(), GLenum(GL_NO_ERROR));

    int32_t points1 = int32_t(dglRequestWork / uint64_t(maxOrder)); // at the highest order
    int32_t rows2 = int32_t(dglRequestWork / 16 / 512);             // of 512 points, order 16
    struct Case {
        const char *what;
        std::vector<std::pair<uint16_t, std::vector<uint32_t>>> commands;
        bool evaluated; // the last command ran
    } cases[] = {
        {"1-D: the bound", {{evalMesh1, {GL_POINT, 0, uint32_t(points1 - 1)}}}, true},
        {"1-D: a point more", {{evalMesh1, {GL_POINT, 0, uint32_t(points1)}}}, false},
        {"1-D: backwards, a point more", {{evalMesh1, {GL_POINT, uint32_t(points1), 0}}}, false},
        {"2-D: the bound", {{evalMesh2, {GL_POINT, 0, 511, 0, uint32_t(rows2 - 1)}}}, true},
        {"2-D: a row more", {{evalMesh2, {GL_POINT, 0, 511, 0, uint32_t(rows2)}}}, false},
        {"2-D: a range that wraps in 32 bits",
         {{evalMesh2, {GL_POINT, uint32_t(INT32_MIN), uint32_t(INT32_MAX), 0, 0}}},
         false},
        {"two halves of the bound",
         {{evalMesh1, {GL_POINT, 0, uint32_t(points1 / 2 - 1)}},
          {evalMesh1, {GL_POINT, 0, uint32_t(points1 / 2 - 1)}}},
         true},
        {"two halves and a point",
         {{evalMesh1, {GL_POINT, 0, uint32_t(points1 / 2 - 1)}},
          {evalMesh1, {GL_POINT, 0, uint32_t(points1 / 2)}}},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RenderBody body;
        for (const auto &[opcode, words] : c.commands)
            body.command(opcode, words);
        EXPECT_EQ(drawsRed(body), c.evaluated || c.commands.size() > 1);
        EXPECT_EQ(error(), GLenum(c.evaluated ? GL_NO_ERROR : GL_OUT_OF_MEMORY));
    }

    // In a list the 2-D mesh of the bound at order 16 may meet a map of
    // the highest order: the list costs that.
    RenderBody mesh;
    mesh.command(evalMesh2, {GL_POINT, 0, 511, 0, uint32_t(rows2 - 1)});
    makeList(30, mesh);
    RenderBody call;
    call.command(callList, {30});
    EXPECT_FALSE(drawsRed(call));
    EXPECT_EQ(error(), GLenum(GL_OUT_OF_MEMORY));
}

} // namespace
