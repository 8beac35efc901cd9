// Tests of the display-name helpers, the number texts of X error messages,
// the resource-id range and the extension look-up.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "xhelpers/misc.h"

#include <memory>
#include <string>

#include "runtime/system.h"
#include "support/xvfb.h"

// Last: it defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace {

// A Display record that holds only a name (and flags): enough for the
// helpers that never touch the connection.
struct FakeDisplay {
    _XDisplay record{};
    explicit FakeDisplay(const char *name) { record.display_name = const_cast<char *>(name); }
    Display *get() { return &record; }
};

TEST(MiscTest, DisplayNamesForMessages) {
    const std::string host = hostName();
    struct Case {
        const char *name;
        const char *shortName;
        std::string qualified;
        unsigned qualifiedNumber;
    } cases[] = {
        {"localhost:10.0", ":10.0", host + ":10.0", 10},
        {"unix:0", ":0", host + ":0", 0},
        {":3.1", ":3.1", host + ":3.1", 3},
        {"otherhost:4", "otherhost:4", "otherhost:4", 4},
        {"localhostess:1", "localhostess:1", "localhostess:1", 1},
        {"unixbox:2.0", "unixbox:2.0", "unixbox:2.0", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeDisplay display(c.name);
        EXPECT_STREQ(xmiscShortDisplayName(display.get()), c.shortName);
        EXPECT_EQ(xmiscQualifiedDisplayName(display.get()), c.qualified);
        EXPECT_EQ(xmiscQualifiedDisplayNumber(display.get()), c.qualifiedNumber);
    }
}

TEST(MiscTest, DisplayNumberOfAName) {
    struct Case {
        const char *name;
        int expected;
    } cases[] = {
        {nullptr, 0},          {"somehost", 0},   {"somehost:", 0},
        {":12.3", 12},         {"host:7", 7},     {"a:b:9.1", 9},
        {":99999999999", 2147483647},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "NULL");
        EXPECT_EQ(xmiscDisplayNumber(c.name), c.expected);
    }
}

TEST(MiscTest, NumberTextSwitchesToHexadecimalAtAThousand) {
    struct Case {
        unsigned n;
        const char *expected;
    } cases[] = {
        {0, "0"}, {999, "999"}, {1000, "0x3e8"}, {0x1fffff0, "0x1fffff0"}, {0xffffffffu, "0xffffffff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_STREQ(xmiscNumberText(c.n), c.expected);
    }
}

TEST(MiscTest, FindExtensionNeedsALiveDisplay) {
    EXPECT_EQ(xmiscFindExtension(nullptr, "BIG-REQUESTS"), nullptr);
    // Any touch of this record's connection would crash.
    FakeDisplay broken(":0");
    broken.record.flags = XlibDisplayIOError;
    EXPECT_EQ(xmiscFindExtension(broken.get(), "BIG-REQUESTS"), nullptr);
}

class MiscDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
        display_.reset(XOpenDisplay(xvfb_.display().c_str()));
        ASSERT_TRUE(display_);
    }
    struct Closer {
        void operator()(Display *display) const { XCloseDisplay(display); }
    };
    Xvfb xvfb_;
    std::unique_ptr<Display, Closer> display_;
};

TEST_F(MiscDisplayTest, FindExtensionByExactName) {
    Display *display = display_.get();
    struct Case {
        const char *name;
        bool present;
    } cases[] = {
        {"BIG-REQUESTS", true}, {"SHAPE", true}, {"shape", false}, {"NO-SUCH-EXTENSION", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int major = 0, event, error;
        bool known = XQueryExtension(display, c.name, &major, &event, &error);
        XExtCodes *codes = xmiscFindExtension(display, c.name);
        ASSERT_EQ(codes != nullptr, c.present);
        EXPECT_EQ(known, c.present);
        if (!codes) continue;
        EXPECT_EQ(codes->major_opcode, major);
        // The second look-up finds the record the first one added.
        EXPECT_EQ(xmiscFindExtension(display, c.name), codes);
    }
}

TEST_F(MiscDisplayTest, ResourceIdsLieInBaseAndMask) {
    uint32_t base = xmiscResourceBase(display_.get());
    uint32_t mask = xmiscResourceMask(display_.get());
    EXPECT_NE(mask, 0u);
    EXPECT_EQ(base & mask, 0u);
    Display *display = display_.get();
    for (int i = 0; i < 3; i++) {
        Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), 1, 1, 1);
        EXPECT_EQ(uint32_t(pixmap) & ~mask, base) << std::hex << pixmap;
        XFreePixmap(display, pixmap);
    }
}

}  // namespace
