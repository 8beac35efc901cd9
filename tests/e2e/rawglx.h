// e2e/rawglx.h - a raw client of either byte order that has found GLX:
// its setup, the extension's major and first error, and one request at a
// time answered whole; one with a context current on a window that sends
// render commands, and a texture upload command for it; a one-pixel image
// read.
#pragma once
#include "e2e/rawclient.h"
#include "support/wirebytes.h"

#include <GL/glxproto.h>
#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

struct RawGlx {
    explicit RawGlx(bool msbFirst) : msb(msbFirst) {}
    bool msb;
    RawClient raw;
    RawSetup setup;
    uint8_t major = 0, firstError = 0;
    uint32_t sequence = 0;
    uint32_t visual = 0, window = 0; // the root's visual and a window of it

    bool open(const std::string &display)
    {
        if (!raw.connect(display) || !rawSetup(raw.fd, msb, &setup))
            return false;
        const std::string name = "GLX";
        std::vector<uint8_t> listed = ask(RawRequest(msb, X_QueryExtension)
                                              .u16((uint32_t)name.size())
                                              .u16(0)
                                              .raw((const uint8_t *)name.data(), name.size())
                                              .done());
        if (listed.size() < 32 || listed[0] != 1 || listed[8] != 1)
            return false;
        major = listed[9];
        firstError = listed[11];
        return true;
    }
    // open(), then a 64 x 64 window at base | 0x100 of the root's visual
    // (CopyFromParent depth and visual, no values). Its creation is sent,
    // not waited for: an error for it comes before the next answer.
    bool openWithWindow(const std::string &display)
    {
        if (!open(display))
            return false;
        std::vector<uint8_t> attributes =
            ask(RawRequest(msb, X_GetWindowAttributes).u32(setup.root).done());
        if (attributes.size() < 12 || attributes[0] != 1)
            return false;
        visual = wireGet32(attributes, 8, msb);
        window = setup.base | 0x100;
        sequence++;
        return raw.send(RawRequest(msb, X_CreateWindow, 0)
                            .u32(window)
                            .u32(setup.root)
                            .u16(0)
                            .u16(0)
                            .u16(64)
                            .u16(64)
                            .u16(0)
                            .u16(1)
                            .u32(0)
                            .u32(0)
                            .done());
    }
    // The whole answer to one request: a reply with its data, or an error.
    std::vector<uint8_t> ask(const std::vector<uint8_t> &request)
    {
        sequence++;
        if (!raw.send(request))
            return {};
        std::vector<uint8_t> head = raw.receive(32);
        if (head.size() != 32 || head[0] != 1)
            return head;
        std::vector<uint8_t> data = raw.receive(4 * (size_t)wireGet32(head, 4, msb));
        head.insert(head.end(), data.begin(), data.end());
        return head;
    }
    RawRequest glx(uint8_t minor) const { return RawRequest(msb, major, minor); }
};

// A raw client with a context current on a window: the tag the program gave.
struct GlRenderClient : RawGlx {
    explicit GlRenderClient(bool msbFirst) : RawGlx(msbFirst) {}
    uint32_t tag = 0;

    // The context shares the objects of shareWith (0: none).
    bool start(const std::string &display, uint32_t shareWith = 0)
    {
        if (!openWithWindow(display))
            return false;
        uint32_t context = setup.base | 1;
        sequence++;
        if (!raw.send(glx(X_GLXCreateContext)
                          .u32(context)
                          .u32(visual)
                          .u32(0)
                          .u32(shareWith)
                          .u8(0)
                          .u8(0)
                          .u16(0)
                          .done()))
            return false;
        std::vector<uint8_t> bound =
            ask(glx(X_GLXMakeCurrent).u32(window).u32(context).u32(0).done());
        if (bound.size() != 32 || bound[0] != 1)
            return false;
        tag = wireGet32(bound, 8, msb);
        return true;
    }
    // A request without a reply: nothing comes back for it.
    bool send(const std::vector<uint8_t> &request)
    {
        sequence++;
        return raw.send(request);
    }
    // GLXRender of short commands, each its opcode and words.
    typedef std::vector<std::pair<uint16_t, std::vector<uint32_t>>> Words;
    bool render(const Words &commands)
    {
        RawRequest request = glx(X_GLXRender).u32(tag);
        for (const auto &[opcode, words] : commands) {
            request.u16(uint32_t(4 + 4 * words.size())).u16(opcode);
            for (uint32_t word : words)
                request.u32(word);
        }
        return send(request.done());
    }
};

// GetImage of the one pixel at (x, y) of a drawable: ZPixmap, every plane.
inline std::vector<uint8_t> onePixelImage(bool msb, uint32_t drawable, uint32_t x = 0,
                                          uint32_t y = 0)
{
    return RawRequest(msb, X_GetImage, ZPixmap)
        .u32(drawable)
        .u16(x)
        .u16(y)
        .u16(1)
        .u16(1)
        .u32(0xFFFFFFFF)
        .done();
}

// A render command, its header and words, appended to a GLXRender's body.
inline void command(RawRequest &into, uint32_t opcode, std::initializer_list<uint32_t> words)
{
    into.u16(uint32_t(4 + 4 * words.size())).u16(opcode);
    for (uint32_t word : words)
        into.u32(word);
}

// An empty body for render commands.
inline RawRequest commands()
{
    RawRequest into(false, 0, 0);
    into.bytes.clear();
    return into;
}

// A GLXRender of the client's tag with the commands.
inline std::vector<uint8_t> render(GlRenderClient &gl, const RawRequest &commands)
{
    return gl.glx(X_GLXRender).u32(gl.tag).raw(commands.bytes.data(), commands.bytes.size()).done();
}

// A GL float as the word a command carries.
inline uint32_t glFloatWord(float value)
{
    uint32_t word;
    memcpy(&word, &value, sizeof word);
    return word;
}

// The viewport on side x side, list 1 a triangle over half of it and list k
// sixteen calls of list k-1 up to list levels: list k draws 16^(k-1)
// triangles, and a few calls of it keep the library busy for long.
inline bool compileNestedLists(GlRenderClient &gl, uint32_t side, uint32_t levels)
{
    constexpr uint32_t glCompile = 0x1300, glTriangles = 0x0004;
    RawRequest viewport = commands();
    command(viewport, X_GLrop_Viewport, {0, 0, side, side});
    if (!gl.send(render(gl, viewport)))
        return false;
    for (uint32_t list = 1; list <= levels; list++) {
        RawRequest body = commands();
        if (list == 1) {
            command(body, X_GLrop_Begin, {glTriangles});
            command(body, X_GLrop_Vertex2fv, {glFloatWord(-1), glFloatWord(-1)});
            command(body, X_GLrop_Vertex2fv, {glFloatWord(1), glFloatWord(-1)});
            command(body, X_GLrop_Vertex2fv, {glFloatWord(-1), glFloatWord(1)});
            command(body, X_GLrop_End, {});
        }
        for (int i = 0; list > 1 && i < 16; i++)
            command(body, X_GLrop_CallList, {list - 1});
        if (!gl.send(gl.glx(X_GLsop_NewList).u32(gl.tag).u32(list).u32(glCompile).done()) ||
            !gl.send(render(gl, body)) || !gl.send(gl.glx(X_GLsop_EndList).u32(gl.tag).done()))
            return false;
    }
    return true;
}

// glTexImage2D of a 128 x 128 RGBA texture (65536 bytes of pixels) in the
// client's order: its 60-byte fixed head, then the pixels.
inline std::vector<uint8_t> texImage(const GlRenderClient &client)
{
    RawRequest head(client.msb, 0, 0);
    head.bytes.clear();
    head.u32(60 + 65536).u32(X_GLrop_TexImage2D);
    head.u8(0).u8(0).u16(0).u32(0).u32(0).u32(0).u32(1);     // pixel store
    head.u32(0x0DE1).u32(0).u32(4).u32(128).u32(128).u32(0); // 2D, level 0, 4, w, h, border
    head.u32(0x1908).u32(0x1401);                            // RGBA, UNSIGNED_BYTE
    std::vector<uint8_t> command = head.bytes;
    for (uint32_t i = 0; i < 65536; i++)
        command.push_back((uint8_t)(i * 13));
    return command;
}
